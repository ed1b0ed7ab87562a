#include "owl/join.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <variant>

#include "common/owlery.hpp"
#include "common/perch_lock.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Now as RFC 3339 UTC text to the second, e.g. "2026-12-16T08:50:12Z".
std::string rfc3339_now() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::optional<std::string> current_directory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return path_text(cwd);
}

std::string invalid_id(std::string_view id) { return "invalid perch id: " + to_valid_utf8(id); }

// How long a join waits for another join of the same id to finish its claim.
constexpr auto kClaimWait = std::chrono::seconds(10);

// True when `ancestor` started `pid`, or started a process that started it, and so on. pid 1
// (init) is everyone's ancestor and counts as no one's; the walk is bounded because pids are
// reused and a chain of recorded parents may loop.
bool is_ancestor(std::uint32_t ancestor, std::uint32_t pid) {
  if (ancestor <= 1) return false;
  std::uint32_t at = pid;
  for (int step = 0; step < 64; ++step) {
    const auto parent = parent_process_id(at);
    if (!parent || *parent <= 1 || *parent == at) return false;
    if (*parent == ancestor) return true;
    at = *parent;
  }
  return false;
}

// The live process that holds a perch that is live right now by the live-perch rule (its pid,
// else its parent_pid).
std::optional<std::uint32_t> live_holder(const fs::path& perch) {
  if (!is_perch_dir_live(perch)) return std::nullopt;
  return owl_holder(perch);
}

// True when `claimant` carries on the life of the owl that `holder` keeps: it is that process
// or one of its descendants (a shell or an agent that joined and then starts a listener hands
// the perch on to its own descendant, and joining again from the same shell changes nothing).
bool continues_life(std::uint32_t holder, std::uint32_t claimant) {
  return holder == claimant || is_ancestor(holder, claimant);
}

// Rewrites the record so that it names no process any more. The process the owl ran under
// lives on as something else (the shell, or a keeper that served many owls), and stop must not
// end it on behalf of an owl that is gone. Without a readable record there is nothing to undo.
std::expected<void, std::string> record_departure(const fs::path& perch) {
  std::optional<InfoJson> info = read_info(perch);
  if (!info) return {};
  info->pid = std::string(kLeftPid);
  info->parent_pid.reset();
  return write_info(perch, *info);
}

// Writes the empty ready file. Whatever else stands at the name (a symbolic link, a FIFO) is
// removed first, never followed or opened: the perch is the claimant's now.
std::expected<void, std::string> write_ready(const fs::path& ready) {
  if (write_empty_marker(ready)) return {};
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(ready, ec);
  if (!ec && fs::is_directory(status))
    return std::unexpected("cannot create " + path_text(ready) + ": a directory is in the way");
  fs::remove(ready, ec);  // a link goes itself; what it names stays untouched
  if (ec) return std::unexpected("cannot replace " + path_text(ready) + ": " + ec.message());
  if (!write_empty_marker(ready)) return std::unexpected("cannot create " + path_text(ready));
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_home_layout() {
  const fs::path home = home_dir();
  (void)owlery_dir();
  (void)status_dir();
  for (const char* name : {"psyches/tracked", "pulses", "logs_latest"}) {
    const fs::path dir = home / fs::path(name);
    if (path_exists(dir)) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A directory made by someone else in the meantime is as good as ours.
    if (ec && !is_dir(dir))
      return std::unexpected("cannot create " + path_text(dir) + ": " + ec.message());
  }
  return {};
}

bool is_claimable_perch_id(std::string_view id) {
  return is_valid_perch_id(id) && !id.starts_with('.');
}

std::expected<WhoamiOutcome, std::string> join_result(const JoinRequest& request) {
  if (!is_claimable_perch_id(request.id)) return std::unexpected(invalid_id(request.id));
  if (request.pid && !is_process_alive(*request.pid)) {
    return std::unexpected("pid " + std::to_string(*request.pid) + " is not a live process");
  }

  std::optional<std::uint32_t> pid = request.pid;
  std::optional<std::uint32_t> parent_pid = request.parent_pid;
  if (!pid) {
    // This process ends as soon as the command is done; the shell that ran it is the owl. An
    // agent's shell ends soon too, and the agent above it keeps the owl live.
    pid = parent_process_id(current_process_id());
    if (!pid)
      return std::unexpected(std::string("cannot tell which process started nuv; pass --pid"));
    if (!parent_pid && !request.shell_alone) parent_pid = parent_process_id(*pid);
  }

  if (auto layout = ensure_home_layout(); !layout) return std::unexpected(layout.error());
  const fs::path perch = perch_dir(request.id);
  if (!is_dir(perch)) {
    std::error_code ec;
    fs::create_directories(perch, ec);
    if (ec && !is_dir(perch))
      return std::unexpected("cannot create " + path_text(perch) + ": " + ec.message());
  }
  // The look at the current holder and the writing of the new record are one step for every
  // other join: of two joins of one id at once, the second finds the first one's record.
  auto claim = lock_file(claim_lock_path(perch), kClaimWait);
  if (!claim) return std::unexpected(claim.error().message);
  const auto holder = live_holder(perch);
  const bool same_life = holder && continues_life(*holder, *pid);
  if (!request.force && holder && !same_life) {
    return std::unexpected(
        to_valid_utf8(request.id) + " is already live (pid " + std::to_string(*holder) +
        "); use --force to take it over, or `nuv leave " + to_valid_utf8(request.id) + "` first");
  }
  // A new life starts with nothing reserved or claimed: what the id held before (an owl that
  // died, or one taken over) is not this owl's. Done before the record is written, so that a
  // failure changes nothing.
  if (!same_life) {
    if (auto ended = end_owl_holdings(request.id); !ended) return std::unexpected(ended.error());
  }

  InfoJson info;
  info.owl_id = request.id;
  info.started = rfc3339_now();
  info.mode = request.mode;
  info.pid = *pid;
  info.session_id = request.session_id;
  info.state = request.state;
  info.parent_pid = parent_pid;
  info.cwd = current_directory();
  if (auto written = write_info(perch, info); !written) return std::unexpected(written.error());

  // The ready file comes last: whoever sees it finds the record complete.
  if (auto ready = write_ready(perch / "ready"); !ready) return std::unexpected(ready.error());
  return WhoamiOutcome{request.id, is_perch_dir_live(perch)};
}

std::expected<WhoamiOutcome, std::string> leave_result(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::unexpected(invalid_id(id));
  const fs::path perch = perch_dir(id);
  if (!path_exists(perch)) return std::unexpected("no perch " + to_valid_utf8(id));
  // First, so that a failure changes nothing: the reservations and claims end with this life.
  if (auto ended = end_owl_holdings(id); !ended) return std::unexpected(ended.error());
  std::error_code ec;
  fs::remove(perch / "ready", ec);
  if (ec)
    return std::unexpected("cannot remove " + path_text(perch / "ready") + ": " + ec.message());
  if (auto marked = record_departure(perch); !marked) return std::unexpected(marked.error());
  // Ignored: a registry that cannot be opened holds no row that anyone could read, and send
  // drops a row whose process is gone on its own. A home without a registry keeps none.
  const fs::path owlery = owlery_dir();
  if (path_exists(owlery / ".registry")) (void)registry_remove(id, owlery);
  return WhoamiOutcome{std::string(id), is_perch_dir_live(perch)};
}

bool give_perch_back(std::string_view id, std::uint32_t listener, const InfoJson& earlier) {
  if (!is_claimable_perch_id(id) || earlier.state == OwlState::Listener) return false;
  const auto holder = owl_holder(earlier);
  if (!holder || *holder == listener || !is_ancestor(*holder, listener)) return false;
  const fs::path perch = perch_dir(id);
  auto claim = lock_file(claim_lock_path(perch), kClaimWait);
  if (!claim || read_info_pid(perch) != listener) return false;
  return write_info(perch, earlier).has_value();
}

WhoamiOutcome whoami_result(std::string_view id) {
  return WhoamiOutcome{std::string(id), is_valid_perch_id(id) && is_perch_live(id)};
}

}  // namespace nuv
