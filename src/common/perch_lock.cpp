#include "common/perch_lock.hpp"

#include <thread>
#include <utility>

namespace nuv {

namespace lock_detail {
// The platform halves (perch_lock_posix.cpp, perch_lock_win.cpp).
void close_lock_handle(std::intptr_t handle) noexcept;
}  // namespace lock_detail

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) lock_detail::close_lock_handle(handle_);
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != kNone) lock_detail::close_lock_handle(handle_);
}

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& file,
                                             std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto lock = try_lock_file(file);
    if (lock || lock.error().kind != LockErrorKind::Held || Clock::now() >= deadline) return lock;
    // The OS has no bounded wait for these locks that works on both platforms; holders keep
    // them for milliseconds (one take of messages) or for good (a listener), so a short poll
    // costs little.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::filesystem::path consumer_lock_path(const std::filesystem::path& perch_directory) {
  return perch_directory / ".consumer.lock";
}

std::filesystem::path claim_lock_path(const std::filesystem::path& perch_directory) {
  return perch_directory / ".claim.lock";
}

}  // namespace nuv
