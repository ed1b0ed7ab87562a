#include "common/files.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <chrono>
#include <thread>

namespace nuv {

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // std::filesystem::rename may refuse an existing target on Windows; this replaces it. A file
  // that another process holds open for a moment (a reader's short look) refuses the move with
  // a sharing or access error until it lets go.
  constexpr int kTries = 20;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return {};
    error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::error_code(static_cast<int>(error), std::system_category());
}

}  // namespace nuv
