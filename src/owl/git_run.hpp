// Running git for a command that needs what it prints, without a shell between.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace nuv {

// Runs `git -C <dir> <args...>` (git found on PATH) and returns its standard output; an error
// when it cannot be started or exits with a status other than 0.
std::expected<std::string, std::string> run_git(const std::vector<std::string>& args,
                                                const std::filesystem::path& dir);

}  // namespace nuv
