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

#ifdef __linux__
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>

#include "common/process_posix.hpp"
#endif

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

// Signal 0 only asks; EPERM means the process exists but belongs to someone else.
bool exists_by_kill(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

#ifdef __linux__

// Linux hands out thread ids and process ids from one counter, and kill() accepts either:
// kill(tid, 0) succeeds for any thread, and kill(tid, SIGKILL) ends the whole process that
// owns the thread. A stale pid in a file is as likely to name a thread as a process, so only a
// thread-group leader counts as a process here.

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class PidfdOpen { Process, NoProcess, Unavailable };

// pidfd_open(pid, 0) refuses a thread that is not its group's leader (EINVAL; ENOENT on newer
// kernels) and a pid that is not in use (ESRCH). Any other failure (ENOSYS on kernels before 5.3,
// EPERM from a seccomp filter, EMFILE) leaves the question to /proc.
PidfdOpen open_pidfd(pid_t pid, std::optional<OwnedFd>& fd) {
#ifdef SYS_pidfd_open
  const long opened = ::syscall(SYS_pidfd_open, pid, 0);
  if (opened >= 0) {
    fd.emplace(static_cast<int>(opened));
    return PidfdOpen::Process;
  }
  if (errno == EINVAL || errno == ENOENT || errno == ESRCH) return PidfdOpen::NoProcess;
#else
  (void)pid;
  (void)fd;
#endif
  return PidfdOpen::Unavailable;
}

// The Tgid line of /proc/<pid>/status: the id of the process that owns thread `pid`.
// Nothing when the file cannot be read (no such thread, no /proc, a hidepid mount).
std::optional<pid_t> thread_group_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  // Tgid is among the first lines; 4 KiB holds it on every kernel.
  std::array<char, 4096> buffer;
  ssize_t got = 0;
  do {
    got = ::read(file.get(), buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  constexpr std::string_view kKey = "\nTgid:";
  const std::size_t at = text.find(kKey);
  if (at == text.npos) return std::nullopt;
  std::string_view rest = text.substr(at + kKey.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  pid_t tgid = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), tgid);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  return tgid;
}

#endif

}  // namespace

#ifdef __linux__

namespace process_detail {

std::optional<bool> alive_by_pidfd(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return false;
  std::optional<OwnedFd> fd;
  switch (open_pidfd(*target, fd)) {
    case PidfdOpen::Process:
      return true;
    case PidfdOpen::NoProcess:
      return false;
    case PidfdOpen::Unavailable:
      break;
  }
  return std::nullopt;
}

bool alive_by_proc(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target || !exists_by_kill(*target)) return false;
  // The id is in use. Where /proc cannot say whose it is, kill()'s answer stands: calling a
  // thread alive is the smaller harm, and terminate_process still never signals it.
  const auto tgid = thread_group_of(*target);
  return !tgid || *tgid == *target;
}

bool kill_by_pidfd(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return true;  // nothing to do, and nothing left for another way to do
  std::optional<OwnedFd> fd;
  switch (open_pidfd(*target, fd)) {
    case PidfdOpen::Process:
#ifdef SYS_pidfd_send_signal
      // Ignored: the process may be ending already. The descriptor pins this process, so
      // a reused pid can never be hit.
      if (::syscall(SYS_pidfd_send_signal, fd->get(), SIGKILL, nullptr, 0) == 0) return true;
      if (errno != ENOSYS) return true;
#endif
      return false;
    case PidfdOpen::NoProcess:
      return true;
    case PidfdOpen::Unavailable:
      break;
  }
  return false;
}

void kill_by_proc(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return;
  // Only a confirmed thread-group leader is signalled; an id /proc cannot vouch for is left.
  const auto tgid = thread_group_of(*target);
  if (!tgid || *tgid != *target) return;
  (void)::kill(*target, SIGKILL);  // ignored: the process may be gone already or not ours
}

}  // namespace process_detail

bool is_process_alive(std::uint32_t pid) {
  if (const auto answer = process_detail::alive_by_pidfd(pid)) return *answer;
  return process_detail::alive_by_proc(pid);
}

void terminate_process(std::uint32_t pid) {
  // Nothing waits for the process to end.
  if (!process_detail::kill_by_pidfd(pid)) process_detail::kill_by_proc(pid);
}

#else

bool is_process_alive(std::uint32_t pid) {
  const auto target = single_process(pid);
  return target && exists_by_kill(*target);
}

void terminate_process(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return;
  // Ignored: the process may be gone already or not ours. Nothing waits for it to end.
  (void)::kill(*target, SIGKILL);
}

#endif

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

std::optional<std::string> process_name(std::uint32_t pid) {
#ifdef __linux__
  if (!single_process(pid)) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm", std::ios::binary);
  if (!file) return std::nullopt;
  std::string name{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
#else
  (void)pid;
  return std::nullopt;  // no /proc here: the caller keeps to the plain parent
#endif
}

}  // namespace nuv
