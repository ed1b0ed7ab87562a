#include "owl/stop.hpp"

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

void end_all(const fs::path& owlery, Ending how) {
  for (const fs::path& perch : perch_dirs(owlery)) {
    if (const auto owl = owl_process(perch))
      end_process(owl->pid, how, owl->started_by, std::chrono::milliseconds(0));
  }
}

StopOutcome stop_one(std::string_view id, std::vector<StopDiscard>& discarded) {
  const fs::path perch = perch_dir(id);
  if (const auto owl = owl_process(perch))
    end_process(owl->pid, Ending::Ask, owl->started_by, kTerminationPause);
  // Fails quietly when there is no perch directory, which is then not created.
  (void)write_empty_marker(perch / "poison");
  // Ignored: the owl is ended all the same, a dead owl's entries deny nothing, and the next
  // join of the id starts a new life, which ends them then.
  (void)end_owl_holdings(id);
  forget_session(id);
  settle_perch(perch, discarded);
  return StopOutcome{.stopped = {std::string(id)}, .mode = StopMode::Single};
}

StopOutcome stop_all(std::vector<StopDiscard>& discarded) {
  const fs::path owlery = owlery_dir();
  end_all(owlery, Ending::Ask);
  std::this_thread::sleep_for(kTerminationPause);
  // What still runs after the pause is forced. The pids are read afresh: an owl may have
  // restarted under a new one.
  end_all(owlery, Ending::Force);
  // A directory of that name is no cache: the clean-up pass below treats it as a perch.
  remove_file(owlery / ".session-cache");
  StopOutcome outcome{.stopped = {}, .mode = StopMode::All};
  for (const fs::path& perch : perch_dirs(owlery)) {
    settle_perch(perch, discarded);
    outcome.stopped.push_back(path_text(perch.filename()));
    (void)end_owl_holdings(outcome.stopped.back());  // ignored, as for one owl
  }
  return outcome;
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

std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all,
                                                    std::vector<StopDiscard>* discarded) {
  std::vector<StopDiscard> ignored;  // asked for by nobody
  std::vector<StopDiscard>& discards = discarded != nullptr ? *discarded : ignored;
  if (all) return stop_all(discards);
  if (!id) return std::unexpected(std::string("stop requires an ID or --all"));
  // An id that is not one plain name could reach outside the owlery; nothing is done for it.
  if (!is_valid_perch_id(*id)) return std::unexpected("invalid perch id: " + std::string(*id));
  return stop_one(*id, discards);
}

}  // namespace nuv
