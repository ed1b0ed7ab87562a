// The two operating-system questions setup asks, one file per platform.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace nuv::cli {

// The absolute path of the running executable; nothing when the system will not say.
std::optional<std::filesystem::path> current_executable();

// The user's home: HOME on POSIX, USERPROFILE on Windows; nothing when unset or empty.
std::optional<std::filesystem::path> user_home();

// Moves `from` over `to` in one step, replacing `to` when it exists.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nuv::cli
