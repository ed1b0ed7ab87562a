#include "common/process.hpp"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace nuv {
namespace {

static_assert(std::is_signed_v<pid_t>, "kill() reads negative pids as process groups");

// kill() gives pids below 1 special meanings: 0 is our own process group and -1 every
// process we may signal. A pid taken from a file that is 0 or does not fit a positive
// pid_t (4294967295 would become -1) names no single process and never reaches kill().
std::optional<pid_t> single_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace

bool is_process_alive(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return false;
  // Signal 0 only asks; EPERM means the process exists but belongs to someone else.
  if (::kill(*target, 0) == 0) return true;
  return errno == EPERM;
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  if (!single_process(pid)) return std::nullopt;
  // "<pid> (<command>) <state> <ppid> ...": the command may hold spaces and parentheses,
  // so the fields are counted from the last ')'.
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  if (!file) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  // After ") " come the one-letter state and a space.
  const char* first = stat.data() + close + 4;
  const char* last = stat.data() + stat.size();
  std::uint32_t parent = 0;
  const auto [end, ec] = std::from_chars(first, last, parent);
  if (ec != std::errc() || end == first || (end != last && *end != ' ')) return std::nullopt;
  return parent;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void terminate_process(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return;
  // Ignored: the process may be gone already or not ours. Nothing waits for it to end.
  (void)::kill(*target, SIGKILL);
}

}  // namespace nuv
