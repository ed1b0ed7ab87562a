// Process liveness and termination, and the rule that calls a perch live.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

struct InfoJson;

// True when a process with this id exists right now and may be queried; false for pid 0,
// for pids that are not valid on this platform, for the id of a thread that is not its
// process's own (Linux), and on any failure.
bool is_process_alive(std::uint32_t pid);

// Ends the process abnormally without waiting; every failure is silent.
// Never signals a process group or "every process" (pid 0, or one above INT_MAX on POSIX),
// nor the process that owns a thread whose id was given (Linux).
void terminate_process(std::uint32_t pid);

// When the process `pid` started, in whole seconds since the Unix epoch (rounded down), or
// nothing when it is gone or the system does not tell (Linux: /proc; Windows: GetProcessTimes).
std::optional<std::int64_t> process_start_time(std::uint32_t pid);

// How stop ends an owl's process. POSIX: Ask sends SIGTERM, so that a listener can remove its
// registry row and ready file; Force sends SIGKILL. Windows ends the process at once either way
// (TerminateProcess), having no signal a console-less owl would receive.
enum class Ending { Ask, Force };

// Ends the process `pid` as `how` says, unless it started later than `started_by` (seconds since
// the Unix epoch): then the pid was handed out again after its owl's record was written and
// names an unrelated process. With Ask and a `grace` above zero it waits up to `grace` for the
// process to end and forces what still runs. The same safety as terminate_process (no process
// groups, no threads; Linux pins the process with a pidfd, so a pid reused between the check
// and the signal is never hit); every failure is silent.
void end_process(std::uint32_t pid, Ending how, std::optional<std::int64_t> started_by,
                 std::chrono::milliseconds grace);

// The id of the process that started `pid` (Linux: /proc/<pid>/stat; Windows: a Toolhelp
// snapshot), or nothing when the process is gone or the system does not tell.
std::optional<std::uint32_t> parent_process_id(std::uint32_t pid);

// The id of the calling process.
std::uint32_t current_process_id();

// This process and every ancestor of it, nearest first, as far as the system tells (Linux:
// /proc; Windows: a Toolhelp snapshot, whose parent ids may name a process that has since
// ended and left its id to another: such a stranger is listed too, which only spares it).
std::vector<std::uint32_t> caller_lineage();

// The name of the program that process `pid` runs, as the system reports it (Linux: the
// command name of /proc/<pid>/comm, at most 15 bytes; Windows: the executable's file name from
// a Toolhelp snapshot, "cmd.exe"), or nothing when the process is gone or the system does not
// tell.
std::optional<std::string> process_name(std::uint32_t pid);

// True for the names of the command shells that agent hosts run hook commands through: sh,
// bash, dash, zsh, fish, cmd, powershell and pwsh, with or without ".exe", in any case.
bool is_shell_name(std::string_view name);

// The process that runs the calling one, passing over command shells: the nearest ancestor of
// this process whose name is not a shell's. When no name can be read, or every ancestor up to
// the top is a shell, the parent of this process. Nothing when this process has no known parent.
std::optional<std::uint32_t> nearest_non_shell_ancestor();

// True when `pid` is a zombie: a process that has ended and waits to be reaped (Linux: state Z
// in /proc/<pid>/stat). False everywhere else, also where the system does not tell; on Windows
// is_process_alive already calls an ended process dead.
bool is_zombie_process(std::uint32_t pid);

// How much later than its record's `started` time an owl's process may seem to have started:
// start times are read in whole seconds, and a record may be written a little early.
inline constexpr std::chrono::seconds kOwlStartSlack{5};

// The latest start time, in seconds since the Unix epoch, that a process may have to be the
// owl whose record says `started` (or that owl's parent): `started` plus kOwlStartSlack.
// Nothing when `started` is not an RFC 3339 time.
std::optional<std::int64_t> owl_start_limit(std::string_view started);

// The one rule of life for an owl's process: `pid` is alive, is not a zombie, and started no
// later than `started_by` (from owl_start_limit), so that a pid handed to a newer process does
// not count. Without `started_by`, or where the system does not tell when `pid` started, the
// start is not looked at.
bool is_owl_process_alive(std::uint32_t pid, std::optional<std::int64_t> started_by);

// The process that keeps the owl of the record in `perch_directory` alive by the rule above:
// the record's pid when it counts, else its parent_pid when that counts (both against the
// record's `started`). Nothing when neither does.
std::optional<std::uint32_t> owl_holder(const std::filesystem::path& perch_directory);

// The same for a record already read.
std::optional<std::uint32_t> owl_holder(const InfoJson& record);

// The perch's ready file exists, and info.json names no numeric pid, or its owl has a holder
// (owl_holder). Only for valid perch ids.
bool is_perch_live(std::string_view id);

// The same rule for a perch directory given by its real path.
bool is_perch_dir_live(const std::filesystem::path& perch_directory);

}  // namespace nuv
