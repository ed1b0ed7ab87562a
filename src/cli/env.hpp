// The environment and the standard streams as the front ends need them: UTF-8 text on every
// platform, and byte-exact standard input and output.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace nuv::cli {

// The variable's value as UTF-8 text; nothing when it is unset or not valid Unicode.
// On Windows it is read through the wide API, so values outside the ANSI code page survive.
std::optional<std::string> env_utf8(const char* name);

// The same, with an empty value counting as unset.
std::optional<std::string> env_nonempty(const char* name);

// Puts standard input and output in binary mode (Windows would otherwise translate line ends
// and stop at ^Z) and, on POSIX, ignores SIGPIPE so that a reader going away is an error on
// the write instead of the end of the process.
void use_binary_stdio();

// Standard input up to its end, or up to the point where it holds one complete JSON value, or
// what arrived until `limit` passed: a writer that never closes the pipe cannot hold us.
std::string read_stdin_json(std::chrono::milliseconds limit);

}  // namespace nuv::cli
