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

// With `all`, stops every perch (the id is ignored); else the perch `id`. The process a record
// names is asked to end first (SIGTERM on POSIX) and forced when it still runs: stop of one
// waits up to 500 ms for it, stop of all forces in its second pass. A process that started
// more than a few seconds after the record's `started` time is never signalled. A perch
// without a usable record (or a working owl's) is removed whole: `discarded`, when given,
// receives what that took with it (see StopDiscard). Error texts:
// "stop requires an ID or --all" without either, "invalid perch id: <id>" (nothing done).
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all,
                                                    std::vector<StopDiscard>* discarded = nullptr);

// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; every failure is ignored.
void clean_perch(const std::filesystem::path& perch);

// Drops the lines of the owlery's .session-cache that end with a tab and `id`.
void forget_session(std::string_view id);

// The cache text without the lines that end with a tab and `id`; each kept line ends with one
// line feed (a carriage return before a line feed belongs to the old ending).
std::string forget_session_lines(std::string_view text, std::string_view id);

}  // namespace nuv
