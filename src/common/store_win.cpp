#include <windows.h>

#include "common/store_os.hpp"

namespace nuv {

bool store_file_is_link(const std::filesystem::path& path) {
  // A missing file is none (SQLite creates it); one that cannot be looked at is left to the
  // open, which fails on it alike.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace nuv
