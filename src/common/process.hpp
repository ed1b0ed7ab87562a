// Process liveness and termination, and the rule that calls a perch live.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nuv {

// True when a process with this id exists right now and may be queried; false for pid 0,
// for pids that are not valid on this platform, and on any failure.
bool is_process_alive(std::uint32_t pid);

// Ends the process abnormally without waiting; every failure is silent.
// Never signals a process group or "every process" (pid 0, or one above INT_MAX on POSIX).
void terminate_process(std::uint32_t pid);

// The id of the process that started `pid` (Linux: /proc/<pid>/stat; Windows: a Toolhelp
// snapshot), or nothing when the process is gone or the system does not tell.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_process_id();

// The perch's ready file exists, and info.json names no numeric pid, or that pid or its
// parent_pid is alive. Only for valid perch ids.
bool is_perch_live(std::string_view id);

// The same rule for a perch directory given by its real path.
bool is_perch_dir_live(const std::filesystem::path& perch_directory);

}  // namespace nuv
