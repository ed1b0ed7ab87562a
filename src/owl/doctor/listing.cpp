#include "owl/doctor/listing.hpp"

#include <system_error>

namespace nuv::doctor_detail {

std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an unreadable rest of the listing is left out, not reported
    entries.push_back(it->path());
  }
  return entries;
}

}  // namespace nuv::doctor_detail
