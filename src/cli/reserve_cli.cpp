/*
 * Declares and runs the reservation subcommands over one shared ReserveOptions. Each add_* binds
 * CLI11 options and flags to its fields, so parsing fills them, and the matching run_* reads them
 * afterwards. The run_* then calls the reservation functions and prints the outcome, either as
 * JSON through to_json or as lines for people. Every failure goes to standard error as "nuv:
 * message" through fail, which also hands back the exit code.
 */
#include "cli/reserve_cli.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/console.hpp"
#include "cli/env.hpp"
#include "cli/setup_os.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"

namespace nuv::cli {
namespace {

// Exit codes: kUsage for a missing owl or words that do not go together; kFailed for an operation
// error, or for an outcome that is not a success (a conflict, a claim held by another, an
// unhealthy store).
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The words of whichever reservation command runs (only one is built per process).
struct ReserveOptions {
  std::vector<std::string> paths;
  std::optional<std::string> path;
  std::optional<std::string> id;
  std::string key;
  bool shared = false;
  bool all = false;
  bool check_staged = false;
  bool check = false;
  bool fix = false;
  std::int64_t ttl = kDefaultReservationTtl;
  std::string reason;
  std::optional<std::int64_t> wait;
  bool force = false;
};

// A function-local static, so every add_* binds to the same object and it outlives the parse; ttl
// starts at kDefaultReservationTtl when --ttl is not given.
ReserveOptions& options() {
  static ReserveOptions o;
  return o;
}

// Writes the text unchanged and flushes standard output at once.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Returns `code` so callers can end with return fail(...).
int fail(const std::string& message, int code) {
  std::cerr << "nuv: " << message << '\n';
  return code;
}

// The one rule of every front end: --id, else NUV_OWL, else OWL, else the agent's session. An
// agent session naming several owls is said on standard error and answers nothing.
std::optional<std::string> acting_owl() {
  // command_owl yields an error (printed here, then null), no owl (null with nothing printed,
  // because the caller's usage message explains it), or an owl whose id is moved out.
  auto found = command_owl(options().id);
  if (!found) {
    std::cerr << "nuv: " << found.error() << '\n';
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return std::move((*found)->id);
}

void add_id(CLI::App& app) {
  app.add_option("--id", options().id,
                 "Owl id (default: $NUV_OWL, else $OWL, else the agent session's owl)");
}

// CLI11 rejects a --ttl outside 1..kMaxReservationTtl at parse time, so run_* does not get a zero
// or negative lease from the command line.
void add_lease(CLI::App& app) {
  app.add_option("--ttl", options().ttl, "Seconds until it expires (default 3600, at most 86400)")
      ->check(CLI::Range(std::int64_t{1}, kMaxReservationTtl));
  app.add_option("--reason", options().reason, "Why, for whoever meets it");
}

std::string kind(bool exclusive) { return exclusive ? "exclusive" : "shared"; }

// One line per held reservation, for example "a.cpp  alice (exclusive) until <UTC time>: busy".
// The ": reason" part appears only when a reason was given, and the trailing newline lets lines be
// concatenated.
std::string held_line(const HeldReservation& held) {
  return held.path + "  " + held.holder + " (" + kind(held.exclusive) + ") until " +
         utc_text(held.expires_at) + (held.reason.empty() ? "" : ": " + held.reason) + "\n";
}

}  // namespace

void add_reserve(CLI::App& app) {
  app.add_option("PATH", options().paths, "Files, directories or globs (*, ?, **)")->required();
  add_id(app);
  app.add_flag("--shared", options().shared, "Let other owls hold it shared as well");
  app.add_flag("--force", options().force,
               "Reserve even the root, your home folder (or one above it) or a bare **");
  // --wait 0 is allowed: stop handling is set up, but the deadline is already reached, so only the
  // first attempt is made.
  app.add_option("--wait", options().wait,
                 "Wait up to SECONDS for the holders to release or go (exit 1 at the deadline)")
      ->check(CLI::Range(std::int64_t{0}, kMaxReservationTtl));
  add_lease(app);
}

int run_reserve(bool text) {
  const auto owl = acting_owl();
  if (!owl) return fail("reserve needs --id ID or OWL set", kUsage);
  ReserveRequest request;
  request.owl_id = *owl;
  request.paths = options().paths;
  request.shared = options().shared;
  request.ttl_seconds = options().ttl;
  request.reason = options().reason;
  request.force = options().force;
  // With no known home, an empty path is passed.
  request.user_home = user_home().value_or(std::filesystem::path());
  // A wait ends cleanly (exit 1, nothing granted) when asked to: set before the first attempt.
  static std::atomic<bool> asked_to_end{false};
  if (options().wait) catch_stop_requests(asked_to_end);
  auto result = reserve_result(request);
  // Waiting applies only when the first attempt succeeded with conflicts; an error from it ends at
  // once.
  if (options().wait && result && !result->conflicts.empty()) {
    // Asked again until granted: every attempt is one short transaction, so the holder's
    // release, leave or end (or the lease running out) is met within one pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options().wait);
    constexpr auto kPause = std::chrono::milliseconds(250);
    constexpr auto kStep = std::chrono::milliseconds(25);
    // For example, --wait 1 sets a deadline one second away. Each round pauses up to 250 ms, so
    // there are about four retries before now >= deadline; the last result still has conflicts,
    // and the command exits 1.
    while (result && !result->conflicts.empty() && !asked_to_end) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // The pause is cut at the deadline, so no retry starts after it.
      const auto next = std::min(deadline, now + kPause);
      // Sleeping in 25 ms steps lets a stop request end the wait within one step rather than a
      // whole pause.
      while (!asked_to_end && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(kStep);
      if (asked_to_end) break;
      // A failed retry turns result into an error, which ends the loop and is reported below with
      // exit 1.
      result = reserve_result(request);
    }
  }
  if (!result) return fail(result.error(), kFailed);
  // Notes go to standard error in both modes, so standard output holds only the JSON or the
  // report.
  for (const auto& note : result->notes) std::cerr << "nuv: " << note << '\n';
  if (!text) {
    print(to_json(*result) + "\n");
  } else {
    std::string out;
    for (const auto& g : result->granted)
      out += "reserved " + g.path + " (" + kind(g.exclusive) + ") until " + utc_text(g.expires_at) +
             "\n";
    for (const auto& c : result->conflicts) out += "conflict: " + held_line(c);
    if (!result->conflicts.empty()) out += "nothing was reserved\n";
    print(out);
  }
  return result->conflicts.empty() ? kOk : kFailed;
}

void add_release(CLI::App& app) {
  app.add_option("PATH", options().paths, "Paths as reserved");
  app.add_flag("--all", options().all, "Every reservation of this owl");
  add_id(app);
}

int run_release(bool text) {
  const auto owl = acting_owl();
  if (!owl) return fail("release needs --id ID or OWL set", kUsage);
  // Naming neither paths nor --all is a usage error, found before the store is touched.
  if (options().paths.empty() && !options().all)
    return fail("release needs a PATH or --all", kUsage);
  const auto result = release_result(*owl, options().paths, options().all, {});
  if (!result) return fail(result.error(), kFailed);
  if (!text) {
    print(to_json(*result) + "\n");
  } else {
    std::string out;
    for (const auto& path : result->released) out += "released " + path + "\n";
    // Releasing nothing replaces the whole text and still exits 0.
    if (result->released.empty()) out = "nothing to release\n";
    print(out);
  }
  return kOk;
}

void add_reservations(CLI::App& app) {
  app.add_option("PATH", options().path, "Only the reservations that cover this path");
  app.add_flag("--check-staged", options().check_staged,
               "The staged git files reserved by another live owl (exit 1 if any, or if "
               "reservations could not be checked)");
  app.add_flag("--check", options().check,
               "Check reservations.db: opens, intact, no entries of owls gone (exit 1 if not)");
  app.add_flag("--fix", options().fix, "With --check: remove the entries of owls gone");
  add_id(app);
}

int run_reservations(bool text) {
  // --check-staged is handled first and returns, so PATH, --check and --fix are not looked at on
  // this path.
  if (options().check_staged) {
    // Run from a commit hook, git and its shells stand between the agent and this process.
    const auto found = delegated_command_owl(options().id);
    if (!found) return fail("could not check the staged files: " + found.error(), kFailed);
    // When no owl is found, the check still runs, with an empty id as self.
    const std::string self = *found ? (*found)->id : std::string();
    const auto hits = staged_conflicts(self, {});
    if (!hits) return fail(hits.error(), kFailed);
    if (!text) {
      print(staged_json(*hits) + "\n");
    } else {
      std::string out;
      for (const auto& hit : *hits) out += hit.target + " is reserved: " + held_line(hit.held);
      print(out);
    }
    // Any hit exits 1, so a commit hook running this can stop the commit.
    return hits->empty() ? kOk : kFailed;
  }
  // --fix without --check is refused before any work.
  if (options().fix && !options().check) return fail("--fix goes with --check", kUsage);
  if (options().check) {
    if (options().check_staged || options().path)
      return fail("--check takes no PATH and no --check-staged", kUsage);
    const ReservationsHealth health = reservations_check(options().fix);
    if (!text) {
      print(to_json(health) + "\n");
    } else {
      std::string out = health.path + ": ";
      // A missing store is reported first and counts as nothing reserved. Integrity is read only
      // when the store was checked without a problem.
      if (!health.exists) {
        out += "not there (nothing is reserved)\n";
      } else if (!health.problem.empty()) {
        out += "could not be checked: " + health.problem + "\n";
      } else if (health.integrity != "ok") {
        out += "damaged: " + health.integrity + "\n";
      } else {
        out += "intact\n";
      }
      if (!health.departed.empty()) {
        std::string names;
        for (const auto& owl : health.departed) names += (names.empty() ? "" : ", ") + owl;
        // stale_entries counts entries while departed names owls, so "3 entries of owls gone (a,
        // b)" is possible. With --fix the line says they were removed; otherwise it gives the
        // command that removes them.
        out += std::to_string(health.stale_entries) + " entries of owls gone (" + names + ")" +
               (health.fixed ? ": removed\n" : "; nuv reservations --check --fix removes them\n");
      }
      print(out);
    }
    // The exit code follows health.healthy alone, not which line was printed.
    return health.healthy ? kOk : kFailed;
  }
  const auto result = reservations_result(options().path, {});
  if (!result) return fail(result.error(), kFailed);
  if (!text) {
    print(to_json(*result) + "\n");
  } else {
    std::string out;
    for (const auto& r : result->reservations) out += held_line(r);
    for (const auto& c : result->claims)
      out += "claim " + c.key + "  " + c.holder + " until " + utc_text(c.expires_at) +
             (c.reason.empty() ? "" : ": " + c.reason) + "\n";
    // Both lists empty gives the single line "no reservations".
    if (out.empty()) out = "no reservations\n";
    print(out);
  }
  return kOk;
}

void add_claim(CLI::App& app) {
  app.add_option("KEY", options().key, "The name to claim (a task, an issue number)")->required();
  add_id(app);
  add_lease(app);
}

int run_claim(bool text) {
  const auto owl = acting_owl();
  if (!owl) return fail("claim needs --id ID or OWL set", kUsage);
  const auto result = claim_result(*owl, options().key, options().ttl, options().reason);
  if (!result) return fail(result.error(), kFailed);
  if (!text) {
    print(to_json(*result) + "\n");
  } else if (result->granted) {
    print("claimed " + result->key + " until " + utc_text(result->expires_at) + "\n");
  } else {
    print(result->key + " is claimed by " + result->holder + " until " +
          utc_text(result->expires_at) + (result->reason.empty() ? "" : ": " + result->reason) +
          "\n");
  }
  // A claim held by another owl exits 1 even though the call itself succeeded.
  return result->granted ? kOk : kFailed;
}

void add_unclaim(CLI::App& app) {
  app.add_option("KEY", options().key, "The name to give up")->required();
  add_id(app);
}

int run_unclaim(bool text) {
  const auto owl = acting_owl();
  if (!owl) return fail("unclaim needs --id ID or OWL set", kUsage);
  const auto result = unclaim_result(*owl, options().key);
  if (!result) return fail(result.error(), kFailed);
  if (!text) {
    print(to_json(*result) + "\n");
  } else {
    print(result->released ? "released " + result->key + "\n"
                           : "no claim of " + result->key + " to release\n");
  }
  // Unclaiming a key with no claim prints so, but still exits 0.
  return kOk;
}

}  // namespace nuv::cli
