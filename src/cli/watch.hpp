// nuv watch: a live full-screen view for the person overseeing the owls (who is there, what
// they say to each other) with a line to send a message; plain followed text where the
// terminal cannot draw. It only ever reads the home: it never takes a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/outcomes.hpp"
#include "owl/reserve.hpp"

namespace nuv::cli {

// One row of the owls pane.
struct OwlRow {
  std::string id;
  std::string state;
  std::string cwd;  // shortened for a narrow column; empty when the record names none
  std::string age;  // since the owl started ("42s", "5m", "3h", "2d"); empty when unknown
  std::uint64_t pending = 0;
  std::size_t held = 0;  // reservations and claims the owl holds
  bool online = false;
};

// The rows of the owls pane: online owls first, each group in list's order; `now` in seconds
// since the Unix epoch. Ids, states and directories have their control characters escaped.
std::vector<OwlRow> owl_rows(const ListOutcome& owls, const ReservationsOutcome& held,
                             std::int64_t now);

// "42s", "5m", "3h" or "2d": the largest whole unit of a duration of `seconds` (0 or more).
std::string age_text(std::int64_t seconds);

// `path` cut to at most `columns` columns by dropping its leading part ("…/src/owl").
std::string short_path(std::string_view path, std::size_t columns);

// A typed send line, "TARGET BODY" (an optional @ before the target): the target and the
// body; nothing when the line has no target or no body.
struct SendLine {
  std::string target;
  std::string body;
};
std::optional<SendLine> parse_send_line(std::string_view line);

// Runs the view until `q` (or Ctrl-C) and gives the exit code: 0 when ended that way, 130 when
// a signal ended it, 1 when the followed text cannot be written or the home read. Messages
// typed on the send line go out through the normal send path from `from` (the person's sender
// word, or an owl id). Where standard output or input is no terminal, or
// the terminal cannot draw (TERM unset or dumb), prints the conversation as followed text
// instead until Ctrl-C.
int watch_main(const std::string& from);

}  // namespace nuv::cli
