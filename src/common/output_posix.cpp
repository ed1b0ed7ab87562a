#include "common/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv {
namespace {

// How much one write may hand over. A pipe, a socket or a terminal that poll() calls writable
// has room for PIPE_BUF bytes at least, so a write of that size on the blocking descriptor does
// not wait; more could. A regular file never waits for room, and takes it all at once.
std::size_t write_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return std::size_t{1} << 30;
  return PIPE_BUF;
}

}  // namespace

bool write_stdout_unless_stopped(std::string_view bytes, const std::atomic<bool>& stop) {
  // The descriptor's own flags stay as they are: O_NONBLOCK would be set on a file description
  // that the process that started us may share (its terminal, its pipe).
  const int fd = STDOUT_FILENO;
  const std::size_t most = write_size(fd);
  while (!bytes.empty()) {
    if (stop.load()) return false;
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, kOutputWaitSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (entry.revents & POLLNVAL) != 0) return false;
    if (ready == 0) continue;  // no room yet
    // POLLERR and POLLHUP (a reader that went away) are left to the write, which then fails.
    const ssize_t put = ::write(fd, bytes.data(), std::min(bytes.size(), most));
    if (put < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace nuv
