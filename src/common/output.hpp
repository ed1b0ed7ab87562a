// Standard output for a process that must stay able to end while nobody reads what it writes
// (a listener whose output is a full pipe).
#pragma once

#include <atomic>
#include <string_view>

namespace nuv {

// Writes all of `bytes` to this process's standard output. While the output has no room (a
// pipe nobody reads), it waits in slices of at most kOutputWaitSlice and looks at `stop`
// between them; no single system call waits longer than that for room. True once every byte is
// out; false when a write failed, or when `stop` was set before every byte was out (a part may
// be out then). Bytes go out as they are: no line-end translation, on Windows either.
bool write_stdout_unless_stopped(std::string_view bytes, const std::atomic<bool>& stop);

// The longest a waiting write goes without looking at its stop flag, in milliseconds.
inline constexpr int kOutputWaitSliceMs = 50;

}  // namespace nuv
