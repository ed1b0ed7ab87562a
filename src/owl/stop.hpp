// stop: end one owl or all of them and tidy their perches.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "owl/outcomes.hpp"

namespace nuv {

// With `all`, stops every perch (the id is ignored); else the perch `id`. The process a record
// names is asked to end first (SIGTERM on POSIX) and forced when it still runs: stop of one
// waits up to 500 ms for it, stop of all forces in its second pass. A process that started
// more than a few seconds after the record's `started` time is never signalled. Error texts:
// "stop requires an ID or --all" without either, "invalid perch id: <id>" (nothing done).
std::expected<StopOutcome, std::string> stop_result(std::optional<std::string_view> id, bool all);

// Removes ready, poison, .idle-ready, .has-messages and inbox/*.msg; every failure is ignored.
void clean_perch(const std::filesystem::path& perch);

// Drops the lines of the owlery's .session-cache that end with a tab and `id`.
void forget_session(std::string_view id);

// The cache text without the lines that end with a tab and `id`; each kept line ends with one
// line feed (a carriage return before a line feed belongs to the old ending).
std::string forget_session_lines(std::string_view text, std::string_view id);

}  // namespace nuv
