#include "common/process.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "common/unique_fd_posix.hpp"

#ifdef __linux__
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>

#include "common/process_posix.hpp"
#include "common/unique_fd_posix.hpp"
#endif

namespace nuv {
namespace {

static_assert(std::is_signed_v<pid_t>, "kill() reads negative pids as process groups");

// The whole of a small /proc file, or nothing. Read with read(2): the process may end while its
// file is read, and the read then fails (ESRCH), which a std::filebuf would report by throwing
// through any iterator over it.
std::optional<std::string> read_proc_file(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > (std::size_t{1} << 20)) return std::nullopt;  // no /proc file we read
  }
}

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

enum class PidfdOpen { Process, NoProcess, Unavailable };

// pidfd_open(pid, 0) refuses a thread that is not its group's leader (EINVAL; ENOENT on newer
// kernels) and a pid that is not in use (ESRCH). Any other failure (ENOSYS on kernels before 5.3,
// EPERM from a seccomp filter, EMFILE) leaves the question to /proc.
PidfdOpen open_pidfd(pid_t pid, std::optional<UniqueFd>& fd) {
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
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

// The decimal number at the start of `text`, or nothing.
template <typename Number>
std::optional<Number> leading_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The system's boot time in seconds since the epoch: the btime line of /proc/stat.
std::optional<std::int64_t> boot_time() {
  const auto stat = read_proc_file("/proc/stat");
  if (!stat) return std::nullopt;
  constexpr std::string_view kKey = "\nbtime ";
  const std::size_t at = stat->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  return leading_number<std::int64_t>(std::string_view(*stat).substr(at + kKey.size()));
}

// True when `pid` (whose /proc entry is read now) started after `started_by`. Unknown start
// times never forbid: the record's pid is then all there is to go by, as before start times
// were looked at.
bool started_after(pid_t pid, std::optional<std::int64_t> started_by) {
  if (!started_by) return false;
  const auto started = process_start_time(static_cast<std::uint32_t>(pid));
  return started && *started > *started_by;
}

// Waits up to `limit` for the process behind `pidfd` to end; true when it has.
bool wait_for_pidfd(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool send_by_pidfd(int pidfd, int signal_number) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
#else
  (void)pidfd;
  (void)signal_number;
  errno = ENOSYS;
  return false;
#endif
}

#endif

// Waits up to `limit` for `pid` to be gone, looking every few milliseconds: the way where no
// descriptor can be waited on. A process that has ended but is not yet reaped still counts.
bool wait_by_polling(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!is_process_alive(pid)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

#ifdef __linux__

namespace process_detail {

std::optional<bool> alive_by_pidfd(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return false;
  std::optional<UniqueFd> fd;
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
  std::optional<UniqueFd> fd;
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

std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return std::nullopt;
  const auto stat = read_proc_file("/proc/" + std::to_string(*target) + "/stat");
  if (!stat) return std::nullopt;
  // The fields are counted from the last ')': the command before it may hold anything. The
  // start time (in clock ticks since boot) is the 22nd field, the 20th after the command.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  for (int field = 0; field < 20; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);  // the first step takes the space after ')'
  }
  const auto ticks = leading_number<std::uint64_t>(rest);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto booted = boot_time();
  if (!ticks || ticks_per_second <= 0 || !booted) return std::nullopt;
  return *booted + static_cast<std::int64_t>(*ticks / static_cast<std::uint64_t>(ticks_per_second));
}

bool is_zombie_process(std::uint32_t pid) {
  const auto target = single_process(pid);
  if (!target) return false;
  const auto stat = read_proc_file("/proc/" + std::to_string(*target) + "/stat");
  if (!stat) return false;
  // "<pid> (<command>) <state> ...": the command may hold anything, so the state is the letter
  // after the last ')'.
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

void end_process(std::uint32_t pid, Ending how, std::optional<std::int64_t> started_by,
                 std::chrono::milliseconds grace) {
  const auto target = single_process(pid);
  if (!target) return;
  const int signal_number = how == Ending::Ask ? SIGTERM : SIGKILL;
  const bool then_force = how == Ending::Ask && grace.count() > 0;
  std::optional<UniqueFd> fd;
  switch (open_pidfd(*target, fd)) {
    case PidfdOpen::NoProcess:
      return;
    case PidfdOpen::Process:
      // The descriptor is opened before the start time is read: were the process to end and its
      // pid be handed out in between, the start time read would be the newcomer's, which is
      // later still, and nothing would be sent.
      if (started_after(*target, started_by)) return;
      if (send_by_pidfd(fd->get(), signal_number)) {
        if (then_force && !wait_for_pidfd(fd->get(), grace))
          (void)send_by_pidfd(fd->get(), SIGKILL);
        return;
      }
      if (errno != ENOSYS) return;  // ignored: the process may be ending already
      break;
    case PidfdOpen::Unavailable:
      break;
  }
  // Without pidfds: only a confirmed thread-group leader that started in time is signalled.
  const auto tgid = thread_group_of(*target);
  if (!tgid || *tgid != *target || started_after(*target, started_by)) return;
  if (::kill(*target, signal_number) != 0) return;  // ignored: gone already or not ours
  if (then_force && !wait_by_polling(pid, grace) && !started_after(*target, started_by)) {
    (void)::kill(*target, SIGKILL);
  }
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

// No portable way to learn it here: the record's pid is all there is to go by.
std::optional<std::int64_t> process_start_time(std::uint32_t) { return std::nullopt; }

// No portable way to tell here: kill() answers alike for a zombie.
bool is_zombie_process(std::uint32_t) { return false; }

void end_process(std::uint32_t pid, Ending how, std::optional<std::int64_t>,
                 std::chrono::milliseconds grace) {
  const auto target = single_process(pid);
  if (!target) return;
  if (::kill(*target, how == Ending::Ask ? SIGTERM : SIGKILL) != 0) return;  // gone, not ours
  if (how == Ending::Ask && grace.count() > 0 && !wait_by_polling(pid, grace)) {
    (void)::kill(*target, SIGKILL);
  }
}

#endif

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
  if (!single_process(pid)) return std::nullopt;
  // "<pid> (<command>) <state> <ppid> ...": the command may hold spaces and parentheses,
  // so the fields are counted from the last ')'.
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& stat = *read;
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
  auto read = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  if (!read) return std::nullopt;
  std::string name = std::move(*read);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
#else
  (void)pid;
  return std::nullopt;  // no /proc here: the caller keeps to the plain parent
#endif
}

}  // namespace nuv
