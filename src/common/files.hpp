// Whole-file replacement: the one way nuv rewrites a file that others may read at any moment
// (an owl's info.json, a host's settings, the session cache, the hook waiter's pid).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace nuv {

// Writes `text` to a fresh file beside `target` and moves it over `target` in one step, so a
// reader sees the old file whole or the new one whole, never a part. The new file is private
// (owner read/write) while it is written and then gets `mode` when one is given (it stays
// private otherwise). `target` itself is replaced, never followed: a caller that means to write
// through a symbolic link passes the link's target.
// Errors name the file: "cannot write <temporary>", "cannot set the mode of <temporary>: ...",
// "cannot replace <target>: ...". Nothing is left beside `target` on any failure but a crash.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view text,
                                                       std::optional<std::filesystem::perms> mode);

// Whether `name` is the name of a temporary file that write_file_atomically makes for a file
// named `target_name` (one that a crash may leave behind).
bool is_rewrite_leftover(const std::filesystem::path& name,
                         const std::filesystem::path& target_name);

// Moves `from` over `to` in one step, replacing `to` when it exists (POSIX rename; Windows
// MoveFileExW with MOVEFILE_REPLACE_EXISTING, tried again for a short while when refused because
// another process has `to` open for a moment).
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace nuv
