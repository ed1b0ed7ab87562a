// Runs a program the test owns to completion and captures what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nuv_test {

struct ProcessResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program's path) with `env` added to (or replacing in) the
// current environment, `input` on its standard input, and waits for it.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::string& input = {});

#ifndef _WIN32
// What posix_spawn takes: `argv`, and the current environment with `env` added or replacing,
// as NUL-terminated pointer arrays into strings the record owns. A move hands over the
// vectors' buffers whole, so the pointers stay valid; a copy would not, hence none.
struct SpawnVectors {
  SpawnVectors() = default;
  SpawnVectors(const SpawnVectors&) = delete;
  SpawnVectors& operator=(const SpawnVectors&) = delete;
  SpawnVectors(SpawnVectors&&) = default;
  SpawnVectors& operator=(SpawnVectors&&) = default;
  std::vector<std::string> env_strings;
  std::vector<std::string> args;
  std::vector<char*> envp;
  std::vector<char*> argp;
};
SpawnVectors spawn_vectors(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env);
#endif

}  // namespace nuv_test
