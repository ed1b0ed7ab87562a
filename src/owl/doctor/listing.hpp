// Directory listing for the doctor's checks, which walk the owlery and the status directory.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace nuv::doctor_detail {

// The entries of `dir` in the order the platform lists them, or nothing when the listing
// cannot be started. A failure part-way ends the list with what was read so far.
std::optional<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir);

}  // namespace nuv::doctor_detail
