// The readable (--format text) forms of the outcome records, for people at a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "owl/outcomes.hpp"
#include "owl/stop.hpp"

namespace nuv::cli {

// `text` on one line with every control character shown escaped as \xNN: for words from the
// command line or the disk that go into a message.
std::string one_line(std::string_view text);

// One plain sentence and a newline.
std::string send_text(const SendOutcome& outcome);
std::string stop_text(const StopOutcome& outcome);
std::string whoami_text(const WhoamiOutcome& outcome);

// One message: the sender and the local time with its zone on one line, then the body indented
// by two spaces. Control characters (C0, DEL, C1; by code point) are shown escaped as \xNN. A
// message without a sender shows "(no sender)" and ends with a line saying how a sender signs.
std::string message_text(const SpoolMessage& message);

// One log entry for people: a line with the local time, "sender -> target", the read mark
// ("read <time>" or "unread") and the sender's marks ("person", "unverified"), then the body
// indented by four spaces; a reply (depth > 0) is indented two more spaces per level. Control
// characters are shown escaped as in message_text.
std::string log_text(const LogEntry& entry);

// One message_text block per message, a blank line between them; a short line when there is none.
std::string inbox_text(const InboxOutcome& outcome);

// The answer as it came (controls escaped); else one sentence: for a Queued outcome whose
// target is live, that no answer came within `waited` seconds and the question is delivered.
std::string ring_text(const RingOutcome& outcome, bool target_live, std::string_view waited);

// What stop --dry-run would do: one line for the perches it would stop, one per process it would
// end ("pid 123 (sleep) of bob") and one per owl it would spare; "Nothing to stop." when none.
std::string stop_plan_text(const StopPlan& plan);

// The plan as one compact JSON object: {"dry_run":true,"mode":..,"stopped":[ids],
// "ending":[{"id","pid","command"}],"spared":[..]}.
std::string stop_plan_json(const StopPlan& plan);

// The standard-error line for an owl that stop spared because its process runs stop.
std::string spared_text(const StopProcess& spared);

// What a person does next on a home that nothing has joined yet (after the doctor's findings).
std::string doctor_next_step_text();

// An aligned table (by display width: wide characters count two columns, combining marks none)
// of id, state, pending and online; a short line when there is no perch.
// With `now` (Unix seconds), also each owl's working directory (the user's home shown as ~,
// a long one cut in the middle) and its age ("45s", "12m", "3h", "2d").
std::string list_text(const ListOutcome& outcome, std::optional<std::int64_t> now = std::nullopt);

// One line per finding with a pass/warn/fail mark, then a summary line with the three counts.
// `colour` adds ANSI colours to the marks.
std::string doctor_text(const DoctorOutcome& outcome, bool colour);

}  // namespace nuv::cli
