// The two ways Linux tells a process from a thread, exposed so that tests can run both:
// is_process_alive and terminate_process use a pidfd and fall back to /proc where there is none.
#pragma once

#include <cstdint>
#include <optional>

namespace nuv::process_detail {

// Whether `pid` is a process (a thread-group leader) that exists, asked through pidfd_open;
// nothing when pidfds are not available here (an old kernel, a sandbox that refuses the call).
std::optional<bool> alive_by_pidfd(std::uint32_t pid);

// The same from kill(pid, 0) and the Tgid line of /proc/<pid>/status.
bool alive_by_proc(std::uint32_t pid);

// SIGKILL through a pidfd, so that the pid cannot be reused between the check and the signal.
// False when pidfds are not available here and nothing was done.
bool kill_by_pidfd(std::uint32_t pid);

// SIGKILL with kill() once /proc/<pid>/status shows `pid` to be a process, never a thread.
void kill_by_proc(std::uint32_t pid);

}  // namespace nuv::process_detail
