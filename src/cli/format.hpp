// The readable (--format text) forms of the outcome records, for people at a terminal.
#pragma once

#include <string>

#include "owl/outcomes.hpp"

namespace nuv::cli {

// One plain sentence and a newline.
std::string send_text(const SendOutcome& outcome);
std::string stop_text(const StopOutcome& outcome);
std::string whoami_text(const WhoamiOutcome& outcome);

// One block per message: the sender and the local time on one line, then the body indented by
// two spaces; a short line when there is none. Control characters are shown escaped.
std::string inbox_text(const InboxOutcome& outcome);

// An aligned table of id, state, pending and online; a short line when there is no perch.
std::string list_text(const ListOutcome& outcome);

// One line per finding with a pass/warn/fail mark, then a summary line with the three counts.
// `colour` adds ANSI colours to the marks.
std::string doctor_text(const DoctorOutcome& outcome, bool colour);

}  // namespace nuv::cli
