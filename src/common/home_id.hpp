// The home's id: a random name for one home, kept in the home for good. Listeners name it in
// their greeting, so that a sender can tell its own home's listener from another home's that
// listens on the port its registry names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuv {

// The file in the home that keeps the id: 32 lowercase hex digits and a line feed.
inline constexpr std::string_view kHomeIdFile = "home-id";

// The id of the home (home_dir()): 32 lowercase hex digits. Made on first use from the
// system's random source (as message keys are) and kept: a file already there is never
// replaced, whatever it holds, so every process of the home sees one id for as long as the
// file lives. The error says why there is no usable id: the file holds something else (it is
// left as it is; removing it makes a new id), or it cannot be read or made. Throws FatalError
// as home_dir() does.
std::expected<std::string, std::string> home_id();

// The id kept in `file`, made there when nothing stands at that name (the rules of home_id).
std::expected<std::string, std::string> home_id_in(const std::filesystem::path& file);

// Puts a new file holding `text` at `path` unless an entry (of any kind, also a dangling link)
// already stands there. The text is written to a new file beside it and flushed, then linked
// into place by a call that never replaces anything (a hard link on POSIX, a rename that refuses
// an existing name on Windows), so a reader finds the whole text or no file. On a POSIX file
// system without hard links the file is made in place instead, where a reader may find it
// empty for a moment. True when this call made it, false when an entry was there already, an
// error text when it could do neither.
std::expected<bool, std::string> create_file_once(const std::filesystem::path& path,
                                                  std::string_view text);

}  // namespace nuv
