// Windows only: starting a child with the handles it is to use as its standard streams.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "tests/support/win_handle.hpp"

namespace nuv_test {

// A pipe whose `child` end is inherited and whose `parent` end is not.
void make_pipe(Handle& child, Handle& parent, bool child_reads);

// Starts `argv` (argv[0] the program's path) with `env` added to (or replacing in) this
// process's environment and the three handles as its standard streams, which are all it
// inherits. The process handle; throws when the process cannot be started.
Handle start_process(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, HANDLE input, HANDLE output,
                     HANDLE error);

}  // namespace nuv_test
