#include "common/process.hpp"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <type_traits>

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

void terminate_process(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return;
  // Ignored: the process may be gone already or not ours. Nothing waits for it to end.
  (void)::kill(*target, SIGKILL);
}

}  // namespace nuv
