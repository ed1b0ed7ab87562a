#include "common/perch_lock.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd_posix.hpp"

namespace nuv {

namespace lock_detail {
void close_lock_handle(std::intptr_t handle) noexcept { ::close(static_cast<int>(handle)); }
}  // namespace lock_detail

namespace {

LockError failure(const std::filesystem::path& file, int error) {
  return LockError{
      LockErrorKind::Failed, std::nullopt,
      "cannot lock " + path_text(file) + ": " + std::generic_category().message(error)};
}

// The pid the holder wrote at the start of the file; nothing while it has not written it yet.
std::optional<std::uint32_t> written_pid(int fd) {
  char text[16];
  const ssize_t got = ::pread(fd, text, sizeof text, 0);
  if (got <= 0) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || end == text || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& file) {
  // O_NOFOLLOW: a link planted at the name must not make us create or lock a file elsewhere.
  // O_NONBLOCK: a FIFO planted there must not hang the open; it is refused just below.
  UniqueFd fd(::open(file.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) return std::unexpected(failure(file, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(failure(file, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(failure(file, EINVAL));
  // flock locks belong to the open file description: a second open of the same file, in this
  // process or another, conflicts, and the kernel drops the lock when the last descriptor of
  // this open closes, at exit or on a crash. O_CLOEXEC keeps children from inheriting it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(LockError{LockErrorKind::Held, written_pid(fd.get()),
                                       path_text(file) + " is held by another process"});
    }
    return std::unexpected(failure(file, errno));
  }
  // The pid is only for the messages of others: failing to write it is ignored.
  const std::string pid = std::to_string(current_process_id()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return FileLock(fd.release());
}

}  // namespace nuv
