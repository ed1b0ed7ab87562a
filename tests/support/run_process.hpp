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

}  // namespace nuv_test
