#include "owl/join.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <variant>

#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/text.hpp"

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

// The numeric pid of a perch that is live right now by the live-perch rule and whose pid
// differs from `claimant`; that owl holds the id.
std::optional<std::uint32_t> other_live_holder(const fs::path& perch, std::uint32_t claimant) {
  if (!is_perch_dir_live(perch)) return std::nullopt;
  const auto holder = read_info_pid(perch);
  if (!holder || *holder == claimant) return std::nullopt;
  return holder;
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

std::expected<WhoamiOutcome, std::string> join_result(const JoinRequest& request) {
  if (!is_valid_perch_id(request.id)) return std::unexpected(invalid_id(request.id));

  std::optional<std::uint32_t> pid = request.pid;
  std::optional<std::uint32_t> parent_pid = request.parent_pid;
  if (!pid) {
    // This process ends as soon as the command is done; the shell that ran it is the owl.
    pid = parent_process_id(current_process_id());
    if (!pid)
      return std::unexpected(std::string("cannot tell which process started nuv; pass --pid"));
    if (!parent_pid) parent_pid = parent_process_id(*pid);
  }

  if (auto layout = ensure_home_layout(); !layout) return std::unexpected(layout.error());
  const fs::path perch = perch_dir(request.id);
  if (!request.force) {
    if (const auto holder = other_live_holder(perch, *pid)) {
      return std::unexpected(
          to_valid_utf8(request.id) + " is already live (pid " + std::to_string(*holder) +
          "); use --force to take it over, or `nuv leave " + to_valid_utf8(request.id) + "` first");
    }
  }
  if (!is_dir(perch)) {
    std::error_code ec;
    fs::create_directories(perch, ec);
    if (ec && !is_dir(perch))
      return std::unexpected("cannot create " + path_text(perch) + ": " + ec.message());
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
  const fs::path ready = perch / "ready";
  {
    std::ofstream marker(ready, std::ios::binary | std::ios::app);
    if (!marker) return std::unexpected("cannot create " + path_text(ready));
  }
  return WhoamiOutcome{request.id, is_perch_dir_live(perch)};
}

std::expected<WhoamiOutcome, std::string> leave_result(std::string_view id) {
  if (!is_valid_perch_id(id)) return std::unexpected(invalid_id(id));
  const fs::path perch = perch_dir(id);
  if (!path_exists(perch)) return std::unexpected("no perch " + to_valid_utf8(id));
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

WhoamiOutcome whoami_result(std::string_view id) {
  return WhoamiOutcome{std::string(id), is_valid_perch_id(id) && is_perch_live(id)};
}

}  // namespace nuv
