#include <cstdlib>

#include "cli/env.hpp"
#include "cli/setup_os.hpp"

namespace nuv::cli {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  // Linux names the executable here; elsewhere the link is absent and the caller says so.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> user_home() {
  const auto home = env_nonempty("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(*home);
}

bool set_env_utf8(const char* name, const std::string& value) {
  return ::setenv(name, value.c_str(), 1) == 0;
}

}  // namespace nuv::cli
