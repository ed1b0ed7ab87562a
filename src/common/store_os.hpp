// The one question the store asks of the operating system before SQLite opens a file.
#pragma once

#include <filesystem>

namespace nuv {

// Windows: true when the entry at `path` itself is a reparse point (a symbolic link, a
// junction), which SQLite would open through there. POSIX: false without a look, as SQLite's
// NOFOLLOW refuses a link at the file on the open itself.
bool store_file_is_link(const std::filesystem::path& path);

}  // namespace nuv
