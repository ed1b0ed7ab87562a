#include "cli/env.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#endif

#include "common/text.hpp"

namespace nuv::cli {

std::optional<std::string> env_utf8(const char* name) {
#ifdef _WIN32
  const std::wstring wide_name = std::filesystem::path(name).wstring();
  std::wstring buffer(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                               static_cast<DWORD>(buffer.size()));
    if (size == 0) {
      // Zero is both "not found" and "found but empty"; only the last error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < buffer.size()) {
      buffer.resize(size);
      break;
    }
    buffer.resize(size);  // too small: `size` counts the terminating NUL
  }
  // An unpaired surrogate has no UTF-8 form.
  return path_utf8(std::filesystem::path(buffer));
#else
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
#endif
}

std::optional<std::string> env_nonempty(const char* name) {
  auto value = env_utf8(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

void use_binary_stdio() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#else
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace nuv::cli
