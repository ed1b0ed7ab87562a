#include "common/process.hpp"

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

// The ready file makes a perch live at all; the recorded pids can only take that away.
// info.json is read once per pid on purpose: each question is answered from the disk afresh.
bool live_by_rule(const std::filesystem::path& ready, const std::filesystem::path& perch) {
  if (!path_exists(ready)) return false;
  const auto pid = read_info_pid(perch);
  if (!pid) return true;
  if (is_process_alive(*pid)) return true;
  const auto parent_pid = read_info_parent_pid(perch);
  return parent_pid && is_process_alive(*parent_pid);
}

}  // namespace

bool is_perch_live(std::string_view id) {
  // One look for the home and the owlery serves both paths.
  const std::filesystem::path perch = perch_dir(id);
  return live_by_rule(perch / "ready", perch);
}

bool is_perch_dir_live(const std::filesystem::path& perch_directory) {
  return live_by_rule(perch_directory / "ready", perch_directory);
}

}  // namespace nuv
