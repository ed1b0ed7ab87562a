// The platform's side of texts and files: path names as UTF-8, whole-file reads, markers.
#include "common/text.hpp"

#include <array>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd_posix.hpp"

namespace nuv {

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) return std::nullopt;
  return native;
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. The
  // kind of file is then judged on the open descriptor, so it cannot change in between.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // The file may grow while it is read; the cap holds for what is read, not what was seen.
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool write_empty_marker(const std::filesystem::path& path,
                        std::optional<std::int64_t> modified_at) {
  // Whatever stands there and is not a regular file (a link, a FIFO, a device, a directory)
  // stays untouched: opening a link would truncate the file it names, opening a FIFO waits.
  struct stat before {};
  if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return false;
  // O_NOFOLLOW and the check on the descriptor close the gap between lstat and open.
  const UniqueFd file(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.get() < 0) return false;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  // A new modification time every time, also for a marker that is already empty: watchers of
  // the marker (a listener, a waiting inbox) tell one write from the next by it.
  if (opened.st_size != 0 && ::ftruncate(file.get(), 0) != 0) return false;
  if (!modified_at) return opened.st_size != 0 || ::futimens(file.get(), nullptr) == 0;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*modified_at), 0}};
  return ::futimens(file.get(), times) == 0;
}

std::optional<std::int64_t> marker_time(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtime);
}

}  // namespace nuv
