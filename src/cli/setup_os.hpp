// The operating-system questions setup asks, one file per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nuv::cli {

// The absolute path of the running executable; nothing when the system will not say.
std::optional<std::filesystem::path> current_executable();

// The user's home: HOME on POSIX, USERPROFILE on Windows; nothing when unset or empty.
std::optional<std::filesystem::path> user_home();

// Sets the variable for this process and the processes it starts; false when the system
// refuses. On Windows the value goes through the wide API, so any Unicode survives.
bool set_env_utf8(const char* name, const std::string& value);

}  // namespace nuv::cli
