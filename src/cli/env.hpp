// The environment and the standard streams as the front ends need them: UTF-8 text on every
// platform, and byte-exact standard input and output.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "owl/session.hpp"

namespace nuv::cli {

// The variable's value as UTF-8 text; nothing when it is unset or not valid Unicode.
// On Windows it is read through the wide API, so values outside the ANSI code page survive.
std::optional<std::string> env_utf8(const char* name);

// The same, with an empty value counting as unset.
std::optional<std::string> env_nonempty(const char* name);

// The owl a command acts for, by the one rule of owl/session.hpp: `given`, else NUV_OWL, else
// OWL, else the session of the agent running this process (the nearest process above it that
// is not a shell, the process the agent's SessionStart hook recorded). Nothing when no step
// answers; the error when the agent's session names several owls.
std::expected<std::optional<Identity>, std::string> command_owl(
    const std::optional<std::string>& given);

// command_owl for a command that another program runs on the agent's behalf (git running its
// pre-commit hook, with git and its shells between): when no step answers, the nearest
// ancestor process that a live perch names.
std::expected<std::optional<Identity>, std::string> delegated_command_owl(
    const std::optional<std::string>& given);

// The IdentityQuery of this process: NUV_OWL and OWL from the environment, nothing else.
IdentityQuery environment_query();

// Puts standard input and output in binary mode (Windows would otherwise translate line ends
// and stop at ^Z) and, on POSIX, ignores SIGPIPE so that a reader going away is an error on
// the write instead of the end of the process.
void use_binary_stdio();

// Standard input up to its end, or up to the point where it holds one complete JSON value, or
// what arrived until `limit` passed: a writer that never closes the pipe cannot hold us.
std::string read_stdin_json(std::chrono::milliseconds limit);

}  // namespace nuv::cli
