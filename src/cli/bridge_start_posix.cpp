/*
 * Starts nuv-bridge on Linux from the directory of the running executable, found through
 * /proc/self/exe, by replacing this process with execv. A build without NUV_HAS_BRIDGE only says
 * the bridge is unavailable.
 */
#include "cli/bridge_start.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <unistd.h>

namespace nuv::cli {

int start_bridge(const std::vector<std::string>& args) {
#ifndef NUV_HAS_BRIDGE
  (void)args;
  std::cerr << "nuv: bridge is not available in this build (it was built without the NATS "
               "client, libnats-dev)\n";
  return 1;
#else
  std::error_code error;
  // The program installed or built beside this very executable, never one found on PATH.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "nuv: cannot find this executable to start nuv-bridge: " << error.message()
              << '\n';
    return 1;
  }
  const std::string program = (self.parent_path() / "nuv-bridge").string();
  std::vector<char*> argv;
  // execv takes mutable char* words, so the name and a copy of args are kept here until the call;
  // argv[0] is the bare name, and the list ends with nullptr.
  std::string name = "nuv-bridge";
  argv.push_back(name.data());
  std::vector<std::string> words = args;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only when it fails, so errno says why.
  std::cerr << "nuv: cannot start " << program << ": " << std::strerror(errno) << '\n';
  return 1;
#endif
}

}  // namespace nuv::cli
