#include "common/owlery.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "common/owlery_os.hpp"
#include "common/text.hpp"

namespace nuv {

namespace owlery_os {

bool usable(const EnvValue& env) { return env.state == EnvValue::State::Set && !env.value.empty(); }

std::string why_unusable(std::string_view name, const EnvValue& env) {
  switch (env.state) {
    case EnvValue::State::Unset:
      return std::string(name) + " is not set";
    case EnvValue::State::NotUnicode:
      return std::string(name) + " is not valid Unicode";
    case EnvValue::State::Set:
      break;
  }
  return std::string(name) + " is empty";
}

}  // namespace owlery_os

namespace {

namespace fs = std::filesystem;

using owlery_os::EnvValue;
using owlery_os::read_env;
using owlery_os::usable;

// Creates `dir` with its missing parents unless something already exists there.
// Another thread or process may create it at the same moment; that counts as success.
void ensure_dir(const fs::path& dir, std::string_view fatal_message) {
  if (path_exists(dir)) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !is_dir(dir)) {
    throw FatalError(fatal_message, path_text(dir) + ": " + ec.message());
  }
}

// Creates the home like ensure_dir, but on POSIX the home itself (not its missing parents) is
// made 0700: it holds every message and the registry, which other users of the machine must
// not read. A home that exists already keeps the mode its owner gave it. (On Windows the home
// lies in the user's own profile, which other users cannot read.)
void ensure_home(const fs::path& dir, std::string_view fatal_message) {
  if (path_exists(dir)) return;
  const std::error_code ec = owlery_os::make_home_directory(dir);
  if (ec && !is_dir(dir)) {
    throw FatalError(fatal_message, path_text(dir) + ": " + ec.message());
  }
}

fs::path home_path_from_fallbacks() {
  const EnvValue local_app_data = read_env("LOCALAPPDATA");
  if (usable(local_app_data)) return local_app_data.value / "nuv";

  // An empty USERPROFILE is taken as it is: the home becomes AppData/Local/nuv
  // below the current directory.
  const EnvValue user_profile = read_env("USERPROFILE");
  if (user_profile.state == EnvValue::State::Set) {
    return user_profile.value / "AppData" / "Local" / "nuv";
  }

  return owlery_os::home_path_beyond_windows_variables(local_app_data, user_profile);
}

fs::path sub_dir(std::string_view name, std::string_view fatal_message) {
  fs::path dir = home_dir() / name;
  ensure_dir(dir, fatal_message);
  return dir;
}

// The id joined below the owlery; an invalid id never reaches the file system.
fs::path perch_path(std::string_view id) {
  if (!is_valid_perch_id(id)) {
    throw std::invalid_argument("not a valid perch id: " + to_valid_utf8(id));
  }
  return owlery_dir() / path_from_utf8(id);
}

}  // namespace

FatalError::FatalError(std::string_view message, std::string_view cause)
    : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}

fs::path home_dir() {
  const EnvValue nuv_home = read_env("NUV_HOME");
  if (usable(nuv_home)) {
    ensure_home(nuv_home.value, "Failed to create NUV_HOME directory");
    return nuv_home.value;
  }
  fs::path home = home_path_from_fallbacks();
  ensure_home(home, "Failed to create nuv home directory");
  return home;
}

fs::path owlery_dir() { return sub_dir("owlery", "Failed to create owlery directory"); }

fs::path status_dir() { return sub_dir("status", "Failed to create status directory"); }

fs::path perch_dir(std::string_view id) { return perch_path(id); }

fs::path ready_path(std::string_view id) { return perch_path(id) / "ready"; }

bool env_is_text(std::string_view name) { return read_env(name).state == EnvValue::State::Set; }

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `base` (the name before its first dot, trailing spaces dropped) is one of the
// device names Win32 resolves in every directory.
bool is_windows_device_name(std::string_view base) {
  std::string upper;
  for (const char c : base) upper += ascii_upper(c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // U+00B9, U+00B2 and U+00B3 in UTF-8: the superscript digits of Latin-1.
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

// Win32 drops a trailing dot or space of a path component ("bob." opens "bob", "..." opens
// the directory itself), opens a device for a reserved name and refuses or expands the
// wildcard and redirection characters: an id like that would reach another file than its
// own perch.
bool is_windows_safe_name(std::string_view id) {
  if (id.back() == '.' || id.back() == ' ') return false;
  for (const char c : id) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  if (id.find_first_of("<>\"|?*") != std::string_view::npos) return false;
  std::string_view base = id.substr(0, id.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return !is_windows_device_name(base);
}

}  // namespace

bool is_valid_perch_id(std::string_view id, IdRules rules) {
  if (id.empty() || id == "." || id == "..") return false;
  // Every file system the tool runs on takes a name this long (255 bytes on POSIX, 255 UTF-16
  // units on Windows) with room for the names derived from it.
  if (id.size() > kMaxPerchIdBytes) return false;
  if (id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return rules == IdRules::Posix || is_windows_safe_name(id);
}

bool is_valid_perch_id(std::string_view id) { return is_valid_perch_id(id, kPlatformIdRules); }

}  // namespace nuv
