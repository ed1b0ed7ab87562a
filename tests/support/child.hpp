// Child processes that a test starts and owns: a running one for a pid that is alive, and
// one that was started and reaped for a pid that is dead. Tests signal only these.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nuv_test {

// How a child ended. On POSIX `by_signal` tells a signal number from an exit status in
// `value`; on Windows `by_signal` is false and `value` is the exit code.
struct ChildExit {
  bool by_signal = false;
  int value = 0;
};

// A long-lived child that waits for input on a pipe only this object writes to, so it also
// ends by itself when the test process dies. POSIX: /bin/cat; Windows: cmd.exe.
// The destructor kills the child if it still runs and reaps it.
class ChildProcess {
 public:
  // Starts the child, or says why it could not.
  static std::expected<ChildProcess, std::string> start();

#ifndef _WIN32
  // Starts the program at `path` with `args` in the same way: its standard input is the pipe
  // only this object writes to, its output goes nowhere.
  static std::expected<ChildProcess, std::string> start_program(
      const std::string& path, const std::vector<std::string>& args);
#endif

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }

  // Waits up to `limit` for the child to end (by itself or because someone ended it) and
  // reaps it, so its pid is free afterwards. Nothing when it still runs after `limit`.
  std::optional<ChildExit> wait_for_exit(std::chrono::milliseconds limit);

  // Kills the child if it still runs and reaps it; afterwards no process of ours has pid().
  void kill_and_reap();

 private:
  ChildProcess() = default;
  void close_input();
  void release();

  std::uint32_t pid_ = 0;
  bool reaped_ = true;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE
  void* input_ = nullptr;    // HANDLE, write end of the child's stdin pipe
#else
  int input_ = -1;  // write end of the child's stdin pipe
#endif
};

// The pid of a child that was started, killed and reaped: no process has it until the
// system hands the number out again.
std::expected<std::uint32_t, std::string> dead_pid();

// The pid of the test process itself.
std::uint32_t current_pid();

#ifdef __linux__
// A running child process with a second thread, and that thread's id (which is no process id).
struct ThreadedChild {
  ChildProcess process;
  std::uint32_t thread_id = 0;
};

// Starts a ThreadedChild and waits (bounded) until it has told its thread's id.
std::expected<ThreadedChild, std::string> start_threaded_child();
#endif

// True when the process that started this one is alive. An owl joined with the default pids
// follows that process; under Wine a test started from a Unix shell has no live Windows parent.
bool parent_of_this_process_is_alive();

}  // namespace nuv_test
