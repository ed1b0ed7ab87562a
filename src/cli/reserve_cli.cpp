#include "cli/reserve_cli.hpp"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/env.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"

namespace nuv::cli {
namespace {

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
  std::int64_t ttl = kDefaultReservationTtl;
  std::string reason;
};

ReserveOptions& options() {
  static ReserveOptions o;
  return o;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::string& message, int code) {
  std::cerr << "nuv: " << message << '\n';
  return code;
}

// The one rule of every front end: --id, else NUV_OWL, else OWL, else the agent's session. An
// agent session naming several owls is said on standard error and answers nothing.
std::optional<std::string> acting_owl() {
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

void add_lease(CLI::App& app) {
  app.add_option("--ttl", options().ttl, "Seconds until it expires (default 3600, at most 86400)")
      ->check(CLI::Range(std::int64_t{1}, kMaxReservationTtl));
  app.add_option("--reason", options().reason, "Why, for whoever meets it");
}

std::string kind(bool exclusive) { return exclusive ? "exclusive" : "shared"; }

std::string held_line(const HeldReservation& held) {
  return held.path + "  " + held.holder + " (" + kind(held.exclusive) + ") until " +
         utc_text(held.expires_at) + (held.reason.empty() ? "" : ": " + held.reason) + "\n";
}

}  // namespace

void add_reserve(CLI::App& app) {
  app.add_option("PATH", options().paths, "Files, directories or globs (*, ?, **)")->required();
  add_id(app);
  app.add_flag("--shared", options().shared, "Let other owls hold it shared as well");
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
  const auto result = reserve_result(request);
  if (!result) return fail(result.error(), kFailed);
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
  if (options().paths.empty() && !options().all)
    return fail("release needs a PATH or --all", kUsage);
  const auto result = release_result(*owl, options().paths, options().all, {});
  if (!result) return fail(result.error(), kFailed);
  if (!text) {
    print(to_json(*result) + "\n");
  } else {
    std::string out;
    for (const auto& path : result->released) out += "released " + path + "\n";
    if (result->released.empty()) out = "nothing to release\n";
    print(out);
  }
  return kOk;
}

void add_reservations(CLI::App& app) {
  app.add_option("PATH", options().path, "Only the reservations that cover this path");
  app.add_flag("--check-staged", options().check_staged,
               "The staged git files reserved by another live owl (exit 1 if any)");
  add_id(app);
}

int run_reservations(bool text) {
  if (options().check_staged) {
    const auto owl = acting_owl();
    const auto hits = staged_conflicts(owl.value_or(""), {});
    if (!hits) return fail(hits.error(), kFailed);
    if (!text) {
      print(staged_json(*hits) + "\n");
    } else {
      std::string out;
      for (const auto& hit : *hits) out += hit.target + " is reserved: " + held_line(hit.held);
      print(out);
    }
    return hits->empty() ? kOk : kFailed;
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
  return kOk;
}

}  // namespace nuv::cli
