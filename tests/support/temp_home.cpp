#include "tests/support/temp_home.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "common/text.hpp"

namespace nuv_test {
namespace fs = std::filesystem;

#ifdef _WIN32

namespace {
std::wstring wide(std::string_view utf8) { return nuv::path_from_utf8(utf8).wstring(); }
}  // namespace

// The wide Win32 API, because the code under test reads the process environment through it
// (and the CRT's _putenv cannot set a variable to the empty string).
std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wname = wide(name);
  SetLastError(ERROR_SUCCESS);
  const DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD copied = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(copied);
  return nuv::path_text(fs::path(value));
}

void set_env(std::string_view name, std::optional<std::string_view> value) {
  const std::wstring wname = wide(name);
  BOOL ok = FALSE;
  if (value) {
    ok = SetEnvironmentVariableW(wname.c_str(), wide(*value).c_str());
  } else {
    ok = SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
  if (!ok && value)
    throw std::runtime_error("cannot set environment variable " + std::string(name));
}

#else

std::optional<std::string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::optional<std::string_view> value) {
  const std::string key(name);
  const int rc =
      value ? setenv(key.c_str(), std::string(*value).c_str(), 1) : unsetenv(key.c_str());
  if (rc != 0) throw std::runtime_error("cannot change environment variable " + key);
}

#endif

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string_view> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  try {
    set_env(name_, previous_);
  } catch (const std::exception&) {
    // Nothing sensible is left to do in a destructor.
  }
}

TempHome::TempHome() {
  std::random_device random;
  std::mt19937_64 generator((static_cast<std::uint64_t>(random()) << 32) ^ random());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / ("nuv-test-" + std::to_string(generator() % 1000000000000ULL));
    std::error_code ec;
    // create_directory is false without an error when the name is taken: try another one.
    if (fs::create_directory(candidate, ec) && !ec) {
      dir_ = fs::canonical(candidate);
      nuv_home_.emplace("NUV_HOME", nuv::path_text(dir_));
      return;
    }
    if (ec) throw fs::filesystem_error("cannot create a temporary home", candidate, ec);
  }
  throw std::runtime_error("cannot find a free name for a temporary home");
}

TempHome::~TempHome() {
  nuv_home_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);  // a leftover temp directory is not worth failing a test over
}

ScopedCurrentDir::ScopedCurrentDir(const fs::path& dir) : previous_(fs::current_path()) {
  fs::current_path(dir);
}

ScopedCurrentDir::~ScopedCurrentDir() {
  std::error_code ec;
  fs::current_path(previous_, ec);  // the previous directory may be gone; keep going
}

}  // namespace nuv_test
