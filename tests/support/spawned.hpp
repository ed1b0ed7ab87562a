// A long-running child process the test starts and owns (a listener, say), whose standard
// output and error the test reads line by line with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_test {

class SpawnedProcess {
 public:
  // Starts `argv` (argv[0] a path) with `env` added to the environment and nothing as its input
  // (/dev/null, NUL), or with `with_input` a pipe that write_input feeds. Output that the test
  // does not read stays in the pipe, which fills up.
  SpawnedProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env, bool with_input = false);
  ~SpawnedProcess();  // kills the child if it still runs, and reaps it
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  int pid() const { return pid_; }

  // The next line of standard output (without its line end), or nothing when none came within
  // `limit` or the output ended.
  std::optional<std::string> out_line(std::chrono::milliseconds limit);
  // The same for standard error.
  std::optional<std::string> err_line(std::chrono::milliseconds limit);

  // Writes `text` whole to the child's input (started `with_input`); false when it could not
  // (the child is gone, or the input was closed). On POSIX the test process ignores SIGPIPE
  // from then on, so that a child gone away is a failed write.
  bool write_input(std::string_view text);
  // Ends the child's input: it reads end of file.
  void close_input();
  // Closes the test's end of the child's standard output: the child's later writes fail.
  void close_output();

#ifndef _WIN32
  // Sends a signal to the child (only while it has not been reaped).
  void signal(int number);
#endif

  // Ends the child at once, as SIGKILL or TerminateProcess does (only while it has not been
  // reaped); wait_for_exit then gives kKilled.
  void kill();

  // Waits up to `limit` for the child to exit and reaps it: its exit status (kKilled when a
  // signal ended it on POSIX), nothing when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  // What wait_for_exit gives for a child ended abruptly: by kill(), and also by `nuv stop`
  // (a signal on POSIX, TerminateProcess with exit code 1 on Windows).
#ifdef _WIN32
  static constexpr int kKilled = 1;
#else
  static constexpr int kKilled = -1;
#endif

 private:
#ifdef _WIN32
  using Pipe = void*;  // HANDLE
  static constexpr Pipe kNoPipe = nullptr;
  void* process_ = nullptr;  // HANDLE
#else
  using Pipe = int;
  static constexpr Pipe kNoPipe = -1;
#endif
  std::optional<std::string> line(Pipe& pipe, std::string& buffer, std::chrono::milliseconds limit);

  int pid_ = -1;
  bool reaped_ = false;
  Pipe in_ = kNoPipe;
  Pipe out_ = kNoPipe;
  Pipe err_ = kNoPipe;
  std::string out_buffer_;
  std::string err_buffer_;
};

}  // namespace nuv_test
