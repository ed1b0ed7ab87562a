// Text and file-name helpers shared by every module: UTF-8 validation, the
// lossy text form of file names, Unicode white-space trimming, and the small
// file-system questions whose failures all mean "no".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed subsequence replaced by U+FFFD (maximal-subpart rule).
std::string to_valid_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode White_Space characters; inner ones stay.
std::string_view trim_unicode_space(std::string_view text);

// A path from UTF-8 text, on every platform (std::filesystem would use the ANSI code page on
// Windows).
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text; parts that are not valid text become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path as exact UTF-8 text, or nothing when it cannot be written as UTF-8.
std::optional<std::string> path_utf8(const std::filesystem::path& path);

// True when the file system can report metadata for `path` (following links); any failure is false.
bool path_exists(const std::filesystem::path& path);

// True when `path` is a directory (following links); any failure is false.
bool is_dir(const std::filesystem::path& path);

// Size cap for the small records other components leave (info.json, wrapper pid files):
// far above any real record, far below what a hostile file could make us hold.
inline constexpr std::size_t kRecordSizeLimit = std::size_t{1} << 20;

// The whole file as text, or nothing when it cannot be read, is not a regular file (a FIFO, a
// device, a directory, also behind a symbolic link), is larger than `limit` bytes or is not
// valid UTF-8. Never blocks on the file's kind: a FIFO is refused, not waited on.
std::optional<std::string> read_text_file(const std::filesystem::path& path,
                                          std::size_t limit = kRecordSizeLimit);

// Creates `path` as an empty file, or empties the regular file already there, and gives it a new
// modification time: now, or `modified_at` (Unix seconds) when given. A symbolic link is never
// followed and anything that is not a regular file is never opened for writing: both leave the
// entry as it is. False on any failure.
bool write_empty_marker(const std::filesystem::path& path,
                        std::optional<std::int64_t> modified_at = std::nullopt);

// The modification time (Unix seconds) of the regular file at `path`, not through a symbolic
// link; nothing when there is none.
std::optional<std::int64_t> marker_time(const std::filesystem::path& path);

// "2026-12-16 08:05:09 UTC" for a Unix time (seconds since 1970, UTC).
std::string utc_text(std::int64_t unix_seconds);

}  // namespace nuv
