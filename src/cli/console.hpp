// What the command line asks of the console it runs in, one file per platform
// (console_posix.cpp, console_win.cpp).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nuv::cli {

// Whether standard output (standard input) is a terminal rather than a pipe or a file.
bool stdout_is_terminal();
bool stdin_is_terminal();

// Whether the terminal can draw a full-screen view: POSIX asks TERM (set, and not "dumb");
// Windows' console always can once both ends are a console.
bool terminal_can_draw();

// All of standard input, as bytes (Windows: read in binary mode, no CR LF translation).
std::string read_stdin();

// The command line as UTF-8 words. On Windows argv is in the ANSI code page, which cannot hold
// every id or body; the wide command line can.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// From now on Ctrl-C and a request to end (SIGINT and SIGTERM; console control events on
// Windows) set `flag` instead of ending the process, and a reader that stops reading our output
// makes a write fail instead of killing us (SIGPIPE ignored). `flag` must outlive the process.
void catch_stop_requests(std::atomic<bool>& flag);

// From now on every file and directory this process creates is private to the user, whatever
// the umask it was started with: POSIX sets the umask to 077 (SQLite's -wal, -shm and -journal
// files take the database file's mode, so they follow). Windows does nothing: a new file
// inherits the ACL of its directory, which under the user's profile admits only the user,
// SYSTEM and the administrators.
void keep_created_files_private();

// The permission bits of `dir` when other users may enter or read it (POSIX: any group or other
// bit); nothing when only the owner may, when it cannot be looked at, and always on Windows,
// where an ACL, not a mode, says who may.
std::optional<unsigned> reachable_by_others(const std::filesystem::path& dir);

}  // namespace nuv::cli
