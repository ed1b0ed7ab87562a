/*
 * Windows versions of the setup helpers. They find the running executable through
 * GetModuleFileNameW, take the home from USERPROFILE, and write environment variables through the
 * wide API after turning UTF-8 text into wide strings.
 */
#include <string>

#include <windows.h>

#include "cli/env.hpp"
#include "cli/setup_os.hpp"
#include "common/text.hpp"

namespace nuv::cli {

std::optional<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A full buffer means the path may have been cut short, so the buffer doubles (260, then 520,
    // and so on) and the call is retried. Only a shorter length is a whole path.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::filesystem::path> user_home() {
  const auto home = env_nonempty("USERPROFILE");
  if (!home) return std::nullopt;
  return path_from_utf8(*home);
}

bool set_env_utf8(const char* name, const std::string& value) {
  // The environment is read back with GetEnvironmentVariableW (cli/env, the owlery), so it is
  // written with its wide twin.
  const std::wstring wide_name = path_from_utf8(name).wstring();
  const std::wstring wide_value = path_from_utf8(value).wstring();
  return SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) != 0;
}

}  // namespace nuv::cli
