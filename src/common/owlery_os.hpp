// The platform's side of finding and making the home: environment variables read as the system
// keeps them, the home directory made private, and where a home lies when the Windows
// variables are missing. One file per platform (owlery_posix.cpp, owlery_win.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuv::owlery_os {

// What one environment variable holds: nothing, something that is not text, or a path.
struct EnvValue {
  enum class State { Unset, NotUnicode, Set } state = State::Unset;
  std::filesystem::path value;  // only for Set; may be empty
};

// The variable `name` (ASCII). POSIX: its bytes, valid UTF-8 or NotUnicode. Windows: read
// through the wide API, so that values outside the ANSI code page survive; an unpaired
// surrogate is NotUnicode.
EnvValue read_env(std::string_view name);

// Set and not empty.
bool usable(const EnvValue& env);

// Why a variable was passed over ("NAME is not set", "... is not valid Unicode", "... is
// empty"), for the cause of a fatal message.
std::string why_unusable(std::string_view name, const EnvValue& env);

// Creates the home `dir` with its missing parents. POSIX: the home itself is made 0700 (it
// holds every message and the registry); Windows: the profile it lies in is the user's own.
// An error when it could not be made (which may mean another process made it first).
std::error_code make_home_directory(const std::filesystem::path& dir);

// Where the home lies when neither NUV_HOME, LOCALAPPDATA nor USERPROFILE gives it. POSIX: the
// XDG data directory (absolute only), then ~/.local/share; Windows has none. Throws FatalError
// naming every variable it passed over.
std::filesystem::path home_path_beyond_windows_variables(const EnvValue& local_app_data,
                                                         const EnvValue& user_profile);

}  // namespace nuv::owlery_os
