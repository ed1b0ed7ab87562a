// Text and file-name helpers shared by every module: UTF-8 validation, the
// lossy text form of file names, Unicode white-space trimming, and the small
// file-system questions whose failures all mean "no".
#pragma once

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

// A path from UTF-8 text, on every platform (std::filesystem would use the ANSI code page on Windows).
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text; parts that are not valid text become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path as exact UTF-8 text, or nothing when it cannot be written as UTF-8.
std::optional<std::string> path_utf8(const std::filesystem::path& path);

// True when the file system can report metadata for `path` (following links); any failure is false.
bool path_exists(const std::filesystem::path& path);

// True when `path` is a directory (following links); any failure is false.
bool is_dir(const std::filesystem::path& path);

// The whole file as text, or nothing when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace nuv
