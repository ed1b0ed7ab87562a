#include "owl/stop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "common/files.hpp"
#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// How long an owl asked to end gets before it is forced.
constexpr auto kTerminationPause = std::chrono::milliseconds(500);

// The session cache holds a line per session: a larger cap than a record's, still a cap.
constexpr std::size_t kSessionCacheLimit = std::size_t{16} << 20;

// A rewrite takes milliseconds; a temporary file this old was left by one that was interrupted.
constexpr auto kAbandonedRewriteAge = std::chrono::minutes(1);

// Removes a file or a symbolic link (the link itself); a real directory is left alone.
void remove_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || fs::is_directory(status)) return;
  fs::remove(path, error);  // ignored: a file that is already gone or cannot go stays as it is
}

// Removes a whole perch. Only a directory is removed: a plain file in the owlery (the registry,
// the session cache) is never a perch, and a symbolic link is removed as a link, never followed.
void remove_perch(const fs::path& perch) {
  std::error_code error;
  const fs::file_status link = fs::symlink_status(perch, error);
  if (error) return;
  if (fs::is_symlink(link)) {
    if (is_dir(perch)) fs::remove(perch, error);
    return;
  }
  if (fs::is_directory(link)) fs::remove_all(perch, error);  // ignored, as every clean-up failure
}

// What removing `perch` whole discards: its pending messages, when its spool holds any or
// cannot be counted. A linked perch loses only its link, and a linked spool nothing.
std::optional<StopDiscard> pending_discard(const fs::path& perch) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(perch, error)) ||
      !fs::is_regular_file(fs::symlink_status(perch / "spool.db", error))) {
    return std::nullopt;
  }
  const fs::path id = perch.filename();
  StopDiscard discard{.id = path_text(id), .pending = std::nullopt, .error = {}};
  if (const auto pending = pending_count(id, perch.parent_path())) {
    if (*pending == 0) return std::nullopt;
    discard.pending = *pending;
  } else {
    discard.error = pending.error().message;
  }
  return discard;
}

// A perch with a record that is not Working is tidied; any other is removed whole, and what
// that discards is added to `discarded`.
void settle_perch(const fs::path& perch, std::vector<StopDiscard>& discarded) {
  const std::optional<InfoJson> record = read_info(perch);
  if (record && record->state != OwlState::Working) {
    clean_perch(perch);
  } else {
    if (auto discard = pending_discard(perch)) discarded.push_back(std::move(*discard));
    remove_perch(perch);
  }
}

bool has_msg_extension(const fs::path& name) {
  const auto& text = name.native();
  const std::size_t dot = text.rfind('.');
  // No dot, or only a leading one (".msg"), means no extension.
  if (dot == text.npos || dot == 0) return false;
  const auto extension = text.substr(dot + 1);
  return extension.size() == 3 && extension[0] == 'm' && extension[1] == 's' && extension[2] == 'g';
}

// The owlery's directories (symbolic links followed), by real path, in listing order.
std::vector<fs::path> perch_dirs(const fs::path& owlery) {
  std::vector<fs::path> dirs;
  std::error_code error;
  fs::directory_iterator it(owlery, error);
  if (error) return dirs;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (is_dir(it->path())) dirs.push_back(it->path());
  }
  return dirs;
}

// The process an owl's record names, and the latest start time it may have to be that owl's.
struct OwlProcess {
  std::uint32_t pid = 0;
  std::optional<std::int64_t> started_by;
};

// Nothing when the record names no numeric pid (none, a text pid, an owl that has left).
std::optional<OwlProcess> owl_process(const fs::path& perch) {
  const std::optional<InfoJson> record = read_info(perch);
  if (!record) return std::nullopt;
  const auto* pid = std::get_if<std::uint32_t>(&record->pid);
  if (pid == nullptr) return std::nullopt;
  // The record is written after its process starts; one that started later has a reused pid.
  return OwlProcess{.pid = *pid, .started_by = owl_start_limit(record->started)};
}

// Whether `pid` is the process running this stop or one of its ancestors.
bool runs_caller(std::uint32_t pid, const std::vector<std::uint32_t>& lineage) {
  return std::ranges::find(lineage, pid) != lineage.end();
}

StopProcess named_process(const fs::path& perch, std::uint32_t pid) {
  return StopProcess{
      .id = path_text(perch.filename()), .pid = pid, .command = process_name(pid).value_or("")};
}

// The owl of `perch` when its process still counts as the owl's and is the caller or one of its
// ancestors: ending it would end the person's own shell or agent, so the owl is left whole.
std::optional<StopProcess> spared_owl(const fs::path& perch,
                                      const std::vector<std::uint32_t>& lineage) {
  const auto owl = owl_process(perch);
  if (!owl || !runs_caller(owl->pid, lineage) || !is_owl_process_alive(owl->pid, owl->started_by))
    return std::nullopt;
  return named_process(perch, owl->pid);
}

// The caller's own lineage is never signalled, whatever the record says by the time of the
// signal: the spared check before it may have read an older record.
void end_owl(const fs::path& perch, Ending how, std::chrono::milliseconds grace,
             const std::vector<std::uint32_t>& lineage) {
  if (const auto owl = owl_process(perch); owl && !runs_caller(owl->pid, lineage))
    end_process(owl->pid, how, owl->started_by, grace);
}

void end_all(const fs::path& owlery, Ending how, const std::vector<std::uint32_t>& lineage) {
  for (const fs::path& perch : perch_dirs(owlery))
    end_owl(perch, how, std::chrono::milliseconds(0), lineage);
}

StopOutcome stop_one(std::string_view id, StopNotes& notes) {
  const fs::path perch = perch_dir(id);
  const std::vector<std::uint32_t> lineage = caller_lineage();
  notes.no_perch = !is_dir(perch);
  if (auto spared = spared_owl(perch, lineage)) {
    notes.spared.push_back(std::move(*spared));
    return StopOutcome{.stopped = {}, .mode = StopMode::Single};
  }
  end_owl(perch, Ending::Ask, kTerminationPause, lineage);
  // Fails quietly when there is no perch directory, which is then not created.
  (void)write_empty_marker(perch / "poison");
  // Ignored: the owl is ended all the same, a dead owl's entries deny nothing, and the next
  // join of the id starts a new life, which ends them then.
  (void)end_owl_holdings(id);
  forget_session(id);
  settle_perch(perch, notes.discarded);
  return StopOutcome{.stopped = {std::string(id)}, .mode = StopMode::Single};
}

StopOutcome stop_all(StopNotes& notes) {
  const fs::path owlery = owlery_dir();
  const std::vector<std::uint32_t> lineage = caller_lineage();
  std::vector<fs::path> spared_names;
  for (const fs::path& perch : perch_dirs(owlery)) {
    if (auto spared = spared_owl(perch, lineage)) {
      notes.spared.push_back(std::move(*spared));
      spared_names.push_back(perch.filename());
    }
  }
  end_all(owlery, Ending::Ask, lineage);
  std::this_thread::sleep_for(kTerminationPause);
  // What still runs after the pause is forced. The pids are read afresh: an owl may have
  // restarted under a new one.
  end_all(owlery, Ending::Force, lineage);
  // A directory of that name is no cache: the clean-up pass below treats it as a perch. A
  // spared owl keeps its lines, so the others' are then dropped one by one.
  if (spared_names.empty()) remove_file(owlery / ".session-cache");
  StopOutcome outcome{.stopped = {}, .mode = StopMode::All};
  for (const fs::path& perch : perch_dirs(owlery)) {
    if (std::ranges::find(spared_names, perch.filename()) != spared_names.end()) continue;
    settle_perch(perch, notes.discarded);
    outcome.stopped.push_back(path_text(perch.filename()));
    (void)end_owl_holdings(outcome.stopped.back());  // ignored, as for one owl
    if (!spared_names.empty()) forget_session(outcome.stopped.back());
  }
  return outcome;
}

// Adds what stop would do to `perch` to `plan`.
void plan_perch(const fs::path& perch, std::string id, const std::vector<std::uint32_t>& lineage,
                StopPlan& plan) {
  if (auto spared = spared_owl(perch, lineage)) {
    plan.spared.push_back(std::move(*spared));
    return;
  }
  if (const auto owl = owl_process(perch);
      owl && !runs_caller(owl->pid, lineage) && is_owl_process_alive(owl->pid, owl->started_by))
    plan.ending.push_back(named_process(perch, owl->pid));
  plan.perches.push_back(std::move(id));
}

// Removes the temporary files that interrupted rewrites of `target` left beside it. Recent ones
// are left alone: they may belong to a rewrite that another process is making right now.
void remove_abandoned_rewrites(const fs::path& target) {
  const auto now = fs::file_time_type::clock::now();
  std::error_code error;
  fs::directory_iterator it(target.parent_path(), error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const fs::path& entry = it->path();
    if (!is_rewrite_leftover(entry.filename(), target.filename())) continue;
    std::error_code ignored;
    const fs::file_status status = fs::symlink_status(entry, ignored);
    if (ignored || !fs::is_regular_file(status)) continue;
    const auto written = fs::last_write_time(entry, ignored);
    if (!ignored && now - written > kAbandonedRewriteAge) remove_file(entry);
  }
}

}  // namespace

void clean_perch(const fs::path& perch) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    remove_file(perch / marker);
  }
  std::error_code error;
  fs::directory_iterator it(perch / "inbox", error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (has_msg_extension(it->path().filename())) remove_file(it->path());
  }
}

std::string forget_session_lines(std::string_view text, std::string_view id) {
  std::string owned_suffix = "\t";
  owned_suffix.append(id);
  std::string kept;
  kept.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end + 1);
    // A carriage return right before a line feed is part of the line ending.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with(owned_suffix)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  return kept;
}

void forget_session(std::string_view id) {
  std::error_code error;
  // A linked cache is edited where it lies: replacing the link by a plain file would leave the
  // owl's lines in the file the link names, where the next reader still finds them.
  const fs::path cache = fs::canonical(owlery_dir() / ".session-cache", error);
  if (error) return;
  const std::optional<std::string> text = read_text_file(cache, kSessionCacheLimit);
  if (!text) return;
  const std::string kept = forget_session_lines(*text, id);
  const fs::perms mode = fs::status(cache, error).permissions();
  if (error) return;
  remove_abandoned_rewrites(cache);

  // Replaced whole, so that a crash halfway leaves the old file rather than a truncated one that
  // has lost other owls' lines; a private cache stays private. A failure keeps the old lines.
  (void)write_file_atomically(cache, kept, mode);
}

namespace {

// The checks stop_result and stop_plan share; nothing when the arguments are usable.
std::optional<std::string> stop_arguments_error(std::optional<std::string_view> id, bool all) {
  if (all) return std::nullopt;
  if (!id) return std::string("stop requires an ID or --all");
  // An id that is not one plain name could reach outside the owlery; nothing is done for it.
  if (!is_valid_perch_id(*id)) return "invalid perch id: " + std::string(*id);
  return std::nullopt;
}

}  // namespace

std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all,
                                                    StopNotes* notes) {
  StopNotes ignored;  // asked for by nobody
  StopNotes& said = notes != nullptr ? *notes : ignored;
  if (auto error = stop_arguments_error(id, all)) return std::unexpected(std::move(*error));
  if (all) return stop_all(said);
  return stop_one(*id, said);
}

std::expected<StopPlan, std::string> stop_plan(std::optional<std::string_view> id, bool all) {
  if (auto error = stop_arguments_error(id, all)) return std::unexpected(std::move(*error));
  const std::vector<std::uint32_t> lineage = caller_lineage();
  StopPlan plan;
  if (all) {
    plan.mode = StopMode::All;
    for (const fs::path& perch : perch_dirs(owlery_dir()))
      plan_perch(perch, path_text(perch.filename()), lineage, plan);
    return plan;
  }
  const fs::path perch = perch_dir(*id);
  plan.no_perch = !is_dir(perch);
  plan_perch(perch, std::string(*id), lineage, plan);
  return plan;
}

}  // namespace nuv
