/*
 * On POSIX, one rename call moves a file over another, replacing it.
 */
#include "common/files.hpp"

namespace nuv {

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

}  // namespace nuv
