// `nuv bridge`: hands the command line to the nuv-bridge program beside this executable, one file
// per platform (bridge_start_posix.cpp, bridge_start_win.cpp).
#pragma once

#include <string>
#include <vector>

namespace nuv::cli {

// Replaces this process with nuv-bridge and `args` (the words after "bridge"); returns only when
// that cannot be done, with the exit code after saying why on standard error. A build without
// the NATS client says "not available in this build" and returns 1.
int start_bridge(const std::vector<std::string>& args);

}  // namespace nuv::cli
