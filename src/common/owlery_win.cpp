#include <windows.h>

#include "common/owlery_os.hpp"
// After windows.h, which it needs.
#include <string>

#include "common/owlery.hpp"

namespace nuv::owlery_os {

namespace fs = std::filesystem;

EnvValue read_env(std::string_view name) {
  const std::wstring key(name.begin(), name.end());
  std::wstring buffer(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size =
        GetEnvironmentVariableW(key.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) {
      // Zero is both "not found" and "found but empty"; only the last error tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
      return {EnvValue::State::Set, fs::path()};
    }
    if (size < buffer.size()) {
      buffer.resize(size);
      break;
    }
    buffer.resize(size);  // too small: `size` counts the terminating NUL
  }
  // Valid Unicode here means no unpaired surrogate.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const wchar_t c = buffer[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < buffer.size() && buffer[i + 1] >= 0xDC00 && buffer[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return {EnvValue::State::NotUnicode, fs::path()};
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return {EnvValue::State::NotUnicode, fs::path()};
  }
  return {EnvValue::State::Set, fs::path(buffer)};
}

std::error_code make_home_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
}

fs::path home_path_beyond_windows_variables(const EnvValue&, const EnvValue& user_profile) {
  throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                   why_unusable("USERPROFILE", user_profile));
}

}  // namespace nuv::owlery_os
