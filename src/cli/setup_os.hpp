// The operating-system questions setup asks, one file per platform.
#pragma once

#include <filesystem>
#include <optional>

namespace nuv::cli {

// The absolute path of the running executable; nothing when the system will not say.
std::optional<std::filesystem::path> current_executable();

// The user's home: HOME on POSIX, USERPROFILE on Windows; nothing when unset or empty.
std::optional<std::filesystem::path> user_home();

}  // namespace nuv::cli
