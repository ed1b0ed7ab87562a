#include "common/home_id.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "common/frame.hpp"
#include "common/text.hpp"
#include "common/unique_fd_posix.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

std::string failure(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path_text(path) + ": " + std::generic_category().message(error);
}

// Opens a new file for writing; never through a link, never one that exists.
int create_new(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                0644);
}

// Writes all of `text` and flushes it to the disk; errno tells why when false.
bool write_durably(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return ::fsync(fd) == 0;
}

// File systems that cannot make a second name for a file (FAT, some FUSE file systems).
bool no_hard_links(int error) {
  return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS ||
         error == EMLINK;
}

// The fallback for such file systems: the file is made in place, and removed again when its
// text cannot be written whole.
std::expected<bool, std::string> create_in_place(const fs::path& path, std::string_view text) {
  const UniqueFd file(create_new(path));
  if (file.get() < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(failure("cannot create", path, errno));
  }
  if (!write_durably(file.get(), text)) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(failure("cannot write", path, error));
  }
  return true;
}

}  // namespace

std::expected<bool, std::string> create_file_once(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary += ".tmp-" + new_message_key();
  {
    const UniqueFd file(create_new(temporary));
    if (file.get() < 0) return std::unexpected(failure("cannot create", temporary, errno));
    if (!write_durably(file.get(), text)) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return std::unexpected(failure("cannot write", temporary, error));
    }
  }
  // link() never replaces: of processes racing to make the file, exactly one succeeds.
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temporary.c_str());  // only its second name: a linked file lives on at `path`
  if (linked == 0) return true;
  if (error == EEXIST) return false;
  if (no_hard_links(error)) return create_in_place(path, text);
  return std::unexpected(failure("cannot create", path, error));
}

}  // namespace nuv
