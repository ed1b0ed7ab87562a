#include "cli/console.hpp"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string_view>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv::cli {
namespace {

// Where the signal handler reports; a lock-free atomic store is safe in a handler.
std::atomic<bool>* g_stop_flag = nullptr;

extern "C" void on_stop_signal(int) {
  if (g_stop_flag != nullptr) g_stop_flag->store(true);
}

}  // namespace

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) != 0; }

bool terminal_can_draw() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void catch_stop_requests(std::atomic<bool>& flag) {
  g_stop_flag = &flag;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A consumer that stops reading must not kill the listener: the write fails instead, and
  // the message stays pending.
  signal(SIGPIPE, SIG_IGN);
}

void keep_created_files_private() { ::umask(077); }

std::optional<unsigned> reachable_by_others(const std::filesystem::path& dir) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) return std::nullopt;
  const unsigned mode = static_cast<unsigned>(status.st_mode) & 07777u;
  if ((mode & 077u) == 0) return std::nullopt;
  return mode;
}

}  // namespace nuv::cli
