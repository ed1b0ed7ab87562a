#include "common/perch_lock.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_handle_win.hpp"

namespace nuv {

namespace lock_detail {
void close_lock_handle(std::intptr_t handle) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}
}  // namespace lock_detail

namespace {

// Windows byte-range locks are mandatory: a locked range cannot be read through another
// handle. The lock therefore covers one byte far beyond the pid text, which stays readable.
constexpr DWORD kLockOffsetHigh = 1;  // 4 GiB

LockError failure(const std::filesystem::path& file, DWORD error) {
  return LockError{LockErrorKind::Failed, std::nullopt,
                   "cannot lock " + path_text(file) + ": " +
                       std::system_category().message(static_cast<int>(error))};
}

std::optional<std::uint32_t> written_pid(HANDLE file) {
  char text[16];
  OVERLAPPED at{};
  DWORD got = 0;
  if (!ReadFile(file, text, sizeof text, &got, &at) || got == 0) return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || end == text || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<FileLock, LockError> try_lock_file(const std::filesystem::path& file) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link planted at the name itself, which is then
  // refused, instead of the file it points to. The handle is not inherited by children.
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
  if (!handle) return std::unexpected(failure(file, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return std::unexpected(failure(file, GetLastError()));
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return std::unexpected(failure(file, ERROR_INVALID_PARAMETER));
  }
  // The lock belongs to this handle; the system releases it when the handle closes, also when
  // the process ends in any way.
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                  &range)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
      return std::unexpected(LockError{LockErrorKind::Held, written_pid(handle.get()),
                                       path_text(file) + " is held by another process"});
    }
    return std::unexpected(failure(file, error));
  }
  // The pid is only for the messages of others: failing to write it is ignored.
  const std::string pid = std::to_string(current_process_id()) + "\n";
  LARGE_INTEGER start{};
  DWORD written = 0;
  if (SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN) && SetEndOfFile(handle.get()))
    (void)WriteFile(handle.get(), pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  return FileLock(reinterpret_cast<std::intptr_t>(handle.release()));
}

}  // namespace nuv
