// stop: end one owl or all of them and tidy their perches.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/outcomes.hpp"

namespace nuv {

// A perch that stop removed whole while its spool held pending messages: how many went with
// it, or why they could not be counted. Not part of the outcome, whose form scripts read: the
// command line says it on standard error.
struct StopDiscard {
  std::string id;
  std::optional<std::int64_t> pending;  // nothing when the spool could not be counted
  std::string error;                    // why not, then
};

// An owl's process that stop names to the person: the perch, the pid, and the name of the
// program it runs (empty when the system does not tell).
struct StopProcess {
  std::string id;
  std::uint32_t pid = 0;
  std::string command;
};

// What stop tells the person besides its outcome, whose form scripts read: the command line
// says these on standard error.
struct StopNotes {
  // Perches removed whole while their spools held pending messages (see StopDiscard).
  std::vector<StopDiscard> discarded;
  // Owls whose process is the one running stop or one of its ancestors (a shell that joined and
  // then ran stop, the agent above it): never signalled, their perches left as they are, and
  // absent from the outcome's list. Each is an owl that stop left running.
  std::vector<StopProcess> spared;
  // The one id given named no perch; the outcome names it all the same.
  bool no_perch = false;
};

// With `all`, stops every perch (the id is ignored); else the perch `id`. The process a record
// names is asked to end first (SIGTERM on POSIX) and forced when it still runs: stop of one
// waits up to 500 ms for it, stop of all forces in its second pass. A process that started
// more than a few seconds after the record's `started` time is never signalled, nor the
// process that runs stop or any of its ancestors (see StopNotes::spared). A perch without a
// usable record (or a working owl's) is removed whole. `notes`, when given, receives what the
// person is told besides the outcome. Error texts: "stop requires an ID or --all" without
// either, "invalid perch id: <id>" (nothing done).
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all,
                                                    StopNotes* notes = nullptr);

// What stop with the same arguments would do, changing nothing: the perches it would stop, the
// processes it would end, those it would spare, and whether a single id names no perch.
struct StopPlan {
  std::vector<std::string> perches;
  std::vector<StopProcess> ending;
  std::vector<StopProcess> spared;
  bool no_perch = false;
  StopMode mode = StopMode::Single;
};

// The plan of stop_result(id, all); the same errors, and nothing is touched.
std::expected<StopPlan, std::string> stop_plan(std::optional<std::string_view> id, bool all);

// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; every failure is ignored.
void clean_perch(const std::filesystem::path& perch);

// Drops the lines of the owlery's .session-cache that end with a tab and `id`.
void forget_session(std::string_view id);

// The cache text without the lines that end with a tab and `id`; each kept line ends with one
// line feed (a carriage return before a line feed belongs to the old ending).
std::string forget_session_lines(std::string_view text, std::string_view id);

}  // namespace nuv
