#include <windows.h>
// After windows.h, which it needs.
#include <algorithm>
#include <string>
#include <system_error>

#include "common/frame.hpp"
#include "common/home_id.hpp"
#include "common/text.hpp"
#include "common/unique_handle_win.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

std::string failure(std::string_view what, const fs::path& path, DWORD error) {
  return std::string(what) + " " + path_text(path) + ": " +
         std::system_category().message(static_cast<int>(error));
}

// Writes all of `text` and flushes it to the disk; GetLastError tells why when false.
bool write_durably(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD put = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!WriteFile(file, text.data(), size, &put, nullptr)) return false;
    if (put == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    text.remove_prefix(put);
  }
  return FlushFileBuffers(file) != 0;
}

}  // namespace

std::expected<bool, std::string> create_file_once(const fs::path& path, std::string_view text) {
  fs::path temporary = path;
  temporary += L".tmp-";
  temporary += path_from_utf8(new_message_key());
  {
    // CREATE_NEW never opens what stands at the name, a link included.
    const UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      return std::unexpected(failure("cannot create", temporary, GetLastError()));
    }
    if (!write_durably(file.get(), text)) {
      const DWORD error = GetLastError();
      DeleteFileW(temporary.c_str());
      return std::unexpected(failure("cannot write", temporary, error));
    }
  }
  // Without MOVEFILE_REPLACE_EXISTING the rename refuses a name that is taken: of processes
  // racing to make the file, exactly one succeeds.
  if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD error = GetLastError();
  DeleteFileW(temporary.c_str());
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return std::unexpected(failure("cannot create", path, error));
}

}  // namespace nuv
