// A long-running child process the test starts and owns (a listener, say), whose standard
// output and error the test reads line by line with a time limit. POSIX only.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv_test {

class SpawnedProcess {
 public:
  // Starts `argv` (argv[0] a path) with `env` added to the environment and /dev/null as its
  // input. Output that the test does not read stays in the pipe, which fills up.
  SpawnedProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env);
  ~SpawnedProcess();  // kills the child if it still runs, and reaps it
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  int pid() const { return pid_; }

  // The next line of standard output (without its line feed), or nothing when none came within
  // `limit` or the output ended.
  std::optional<std::string> out_line(std::chrono::milliseconds limit);
  // The same for standard error.
  std::optional<std::string> err_line(std::chrono::milliseconds limit);

  // Sends a signal to the child (only while it has not been reaped).
  void signal(int number);

  // Waits up to `limit` for the child to exit and reaps it: its exit status, -1 when a signal
  // ended it, nothing when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

 private:
  std::optional<std::string> line(int& fd, std::string& buffer, std::chrono::milliseconds limit);

  int pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
};

}  // namespace nuv_test
