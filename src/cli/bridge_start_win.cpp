#include "cli/bridge_start.hpp"

#include <iostream>

namespace nuv::cli {

// The NATS client Debian ships is built for Linux alone, so the Windows build has no bridge.
int start_bridge(const std::vector<std::string>& args) {
  (void)args;
  std::cerr << "nuv: bridge is not available in this build (the Windows build has no NATS "
               "client)\n";
  return 1;
}

}  // namespace nuv::cli
