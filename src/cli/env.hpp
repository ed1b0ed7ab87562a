// The environment and the standard streams as the front ends need them: UTF-8 text on every
// platform, and byte-exact standard input and output.
#pragma once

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

}  // namespace nuv::cli
