// Building homes for the cross-module tests: the doctor's five subdirectories, perches with
// or without info.json and a ready file, and files of arbitrary content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_test {

// Creates owlery, status, psyches/tracked, pulses and logs_latest in `home`.
void make_layout(const std::filesystem::path& home);

// An info.json text in the compact form owls write. `pid_json` is the JSON value of the pid
// member as written (a number, or a quoted text).
std::string info_text(std::string_view id, std::string_view state, std::string_view pid_json);

// Creates the perch directory `id` in the owlery of `home`, with info.json holding `info`
// when given, and an empty ready file when `ready`. Returns the perch directory.
std::filesystem::path make_perch(const std::filesystem::path& home, std::string_view id,
                                 std::optional<std::string_view> info, bool ready);

// Writes `bytes` to `path`, replacing it; throws std::runtime_error on failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nuv_test
