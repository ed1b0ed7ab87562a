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

bool is_shell_name(std::string_view name) {
  std::string lowered;
  for (const char c : name) {
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (lowered.ends_with(".exe")) lowered.resize(lowered.size() - 4);
  constexpr std::string_view kShells[] = {"sh",   "bash", "dash",       "zsh",
                                          "fish", "cmd",  "powershell", "pwsh"};
  for (const auto shell : kShells) {
    if (lowered == shell) return true;
  }
  return false;
}

std::optional<std::uint32_t> nearest_non_shell_ancestor() {
  const auto parent = parent_process_id(current_process_id());
  if (!parent) return std::nullopt;
  // A chain of shells is short; the bound only guards against a cycle of reused pids.
  constexpr int kMostShells = 32;
  std::uint32_t pid = *parent;
  for (int step = 0; step < kMostShells; ++step) {
    const auto name = process_name(pid);
    if (!name) return parent;
    if (!is_shell_name(*name)) return pid;
    const auto next = parent_process_id(pid);
    // pid 1 (init) and 0 stand for "no parent of our own any more".
    if (!next || *next <= 1) return parent;
    pid = *next;
  }
  return parent;
}

bool is_perch_live(std::string_view id) {
  // One look for the home and the owlery serves both paths.
  const std::filesystem::path perch = perch_dir(id);
  return live_by_rule(perch / "ready", perch);
}

bool is_perch_dir_live(const std::filesystem::path& perch_directory) {
  return live_by_rule(perch_directory / "ready", perch_directory);
}

}  // namespace nuv
