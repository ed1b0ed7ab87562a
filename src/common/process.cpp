#include "common/process.hpp"

#include <algorithm>
#include <variant>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"

namespace nuv {

// The parent outlives a shell or agent that ended without leaving; it started before the owl's
// record was written, so the same limit holds for it.
std::optional<std::uint32_t> owl_holder(const InfoJson& record) {
  const auto* pid = std::get_if<std::uint32_t>(&record.pid);
  const auto limit = owl_start_limit(record.started);
  if (pid != nullptr && is_owl_process_alive(*pid, limit)) return *pid;
  if (record.parent_pid && is_owl_process_alive(*record.parent_pid, limit))
    return *record.parent_pid;
  return std::nullopt;
}

namespace {

// The ready file makes a perch live at all; the recorded pids can only take that away.
// info.json is read afresh for each question.
bool live_by_rule(const std::filesystem::path& ready, const std::filesystem::path& perch) {
  if (!path_exists(ready)) return false;
  const auto record = read_info(perch);
  if (!record || !std::holds_alternative<std::uint32_t>(record->pid)) return true;
  return owl_holder(*record).has_value();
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

std::vector<std::uint32_t> caller_lineage() {
  std::vector<std::uint32_t> lineage{current_process_id()};
  // Real chains are a few dozen deep at most; the bound only guards against a cycle of reused
  // pids that a stale parent id could close.
  constexpr std::size_t kDeepest = 256;
  while (lineage.size() < kDeepest) {
    const auto parent = parent_process_id(lineage.back());
    if (!parent || *parent == 0 || std::ranges::find(lineage, *parent) != lineage.end()) break;
    lineage.push_back(*parent);
  }
  return lineage;
}

std::optional<std::int64_t> owl_start_limit(std::string_view started) {
  const auto seconds = started_seconds(started);
  if (!seconds) return std::nullopt;
  return *seconds + kOwlStartSlack.count();
}

bool is_owl_process_alive(std::uint32_t pid, std::optional<std::int64_t> started_by) {
  if (!is_process_alive(pid) || is_zombie_process(pid)) return false;
  if (!started_by) return true;
  // Read after the pid was found alive: were it reused in between, the newcomer started later
  // still and does not count.
  const auto start = process_start_time(pid);
  return !start || *start <= *started_by;
}

std::optional<std::uint32_t> owl_holder(const std::filesystem::path& perch_directory) {
  const auto record = read_info(perch_directory);
  if (!record) return std::nullopt;
  return owl_holder(*record);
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
