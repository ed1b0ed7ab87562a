// Exclusive locks on files in a perch, held through an open handle and released by the
// operating system when that handle closes or its process ends, also by a crash or SIGKILL.
//
// Two locks live in every perch directory:
// - .consumer.lock: one consumer per perch at a time. Whatever hands messages out (a listener
//   for its whole life; inbox, the hooks, ring and the MCP inbox while they take messages)
//   holds it from choosing the messages until they are marked delivered.
// - .claim.lock: held by join around its look at the current owner and the writing of the
//   new record, so that of two joins of one id only one finds the perch free.
// A lock file is never removed while it may be held: a new file of the same name would be a
// second lock. The holder writes its pid into the file for the error messages of others.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nuv {

enum class LockErrorKind {
  Held,    // another open handle (another process, or another part of this one) holds it
  Failed,  // the lock file could not be opened or locked (not a regular file, no permission)
};

struct LockError {
  LockErrorKind kind = LockErrorKind::Failed;
  std::optional<std::uint32_t> holder;  // Held: the pid the holder wrote, when it could be read
  std::string message;
};

// One held lock; move-only, released when destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return handle_ != kNone; }

 private:
  friend std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path&);
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;  // a file descriptor on POSIX, a HANDLE on Windows
};

// Opens (creating it, mode 0600, never through a symbolic link) and locks `file` once,
// without waiting; the holder's pid is then written into it.
std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& file);

// The same, trying again every few milliseconds while it is Held, for up to `wait`.
std::expected<FileLock, LockError> lock_file(const std::filesystem::path& file,
                                             std::chrono::milliseconds wait);

// <perch_directory>/.consumer.lock
std::filesystem::path consumer_lock_path(const std::filesystem::path& perch_directory);

// <perch_directory>/.claim.lock
std::filesystem::path claim_lock_path(const std::filesystem::path& perch_directory);

}  // namespace nuv
