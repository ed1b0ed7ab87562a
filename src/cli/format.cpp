/*
 * Renders outcome records as terminal text. Every string from outside passes through shown or
 * printable. These first make the text valid UTF-8, then escape control code points, so nothing
 * can drive the terminal. Column widths come from decoding code points with next_code_point and
 * classifying them as zero-width, wide or normal. width feeds pad and the table alignment in
 * list_text and the cut in short_dir. Timestamps go through local_time, which falls back to raw
 * seconds when conversion fails.
 */
#include "cli/format.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace nuv::cli {
namespace {

// The code point at the start of `text`, which is valid UTF-8, and its length in bytes.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
  };
  const char32_t lead = byte(0);
  // The length is read from the lead byte alone. Below 0x80 is ASCII, below 0xE0 is two bytes,
  // below 0xF0 is three, and anything higher is four.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length > text.size()) length = 1;  // cannot happen for valid text; never reads past it
  char32_t code = length == 1   ? lead
                  : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F
                                : lead & 0x07;
  // Each continuation byte adds six bits. For "é" (C3 A9): the lead gives 0xC3 & 0x1F = 0x03, then
  // (0x03 << 6) | (0xA9 & 0x3F) = 0xE9.
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return {code, length};
}

// Marks that combine with the character before them and take no column of their own.
bool is_zero_width(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
         (c >= 0x0591 && c <= 0x05BD) || (c >= 0x0610 && c <= 0x061A) ||
         (c >= 0x064B && c <= 0x065F) ||
         (c >= 0x0E31 && c <= 0x0E3A && c != 0x0E32 && c != 0x0E33) ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF ||
         (c >= 0xE0100 && c <= 0xE01EF);
}

// East Asian Wide and Fullwidth characters, and the emoji terminals draw two columns wide.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
         (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Columns that valid UTF-8 text takes on a terminal: two for wide characters, none for
// combining marks, one for the rest. Enough to line up ids in a table.
std::size_t width(std::string_view text) {
  std::size_t columns = 0;
  while (!text.empty()) {
    const auto [code, length] = next_code_point(text);
    // For example "日本a" takes 2 + 2 + 1 = 5 columns.
    columns += is_zero_width(code) ? 0 : is_wide(code) ? 2 : 1;
    text.remove_prefix(length);
  }
  return columns;
}

void pad(std::string& out, std::string_view text, std::size_t column) {
  out += text;
  // The min keeps the subtraction from wrapping when the text is already wider than the column;
  // then no space is added. A column of 6 and a width of 4 gives two spaces.
  out.append(column - std::min(column, width(text)), ' ');
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes only between items; an empty list gives an empty string.
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Valid UTF-8 with every control character (C0, DEL, C1) shown as \xNN, so that a message
// cannot move the cursor, change colours or retitle the terminal. With `keep_newlines`, line
// feeds and tabs stay as they are.
std::string printable(std::string_view text, bool keep_newlines) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // By code point: the bytes 0x80..0x9F inside a multibyte character are no C1 controls.
  for (std::string_view rest = valid; !rest.empty();) {
    const auto [code, length] = next_code_point(rest);
    // Tests the decoded value, so a continuation byte such as 0x85 inside "…" is never taken for a
    // C1 control.
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (control && !(keep_newlines && (code == '\n' || code == '\t'))) {
      char escaped[8];
      // The code is at most 0x9F here, so it always prints as two hex digits. "\x" plus two digits
      // and the NUL fit the 8 bytes.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(rest.substr(0, length));
    }
    rest.remove_prefix(length);
  }
  return out;
}

// Text from outside (perch names, ids, finding texts) on one line: a name holding ESC [2J shows
// as such instead of clearing the screen.
std::string shown(std::string_view text) { return printable(text, false); }

// `seconds` since the epoch as local "YYYY-MM-DD HH:MM:SS" and the zone: "UTC" where local time
// is UTC, else the offset ("+01:00").
std::string local_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
#ifdef _WIN32
  const bool ok = localtime_s(&parts, &t) == 0;
#else
  const bool ok = localtime_r(&t, &parts) != nullptr;
#endif
  // If the conversion to local time fails, the raw seconds are shown instead of a date.
  if (!ok) return std::to_string(seconds);
  char text[32];
  char zone[16];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0 ||
      std::strftime(zone, sizeof zone, "%z", &parts) != 5)
    return std::to_string(seconds);
  const std::string offset(zone);
  if (offset == "+0000" || offset == "-0000") return std::string(text) + " UTC";
  // "+0100" becomes "+01:00": the sign and hours, a colon, then the minutes.
  return std::string(text) + " " + offset.substr(0, 3) + ":" + offset.substr(3);
}

}  // namespace

std::string one_line(std::string_view text) { return shown(text); }

std::string whoami_text(const WhoamiOutcome& o) {
  return shown(o.owl_id) + (o.is_live ? " is live.\n" : " is not live.\n");
}

std::string message_text(const SpoolMessage& m) {
  std::string out = "From " + shown(m.from.empty() ? "(no sender)" : m.from) + " at " +
                    local_time(m.created_at) + ":\n  ";
  // After each newline in the body, two spaces are added so that every continuation line keeps the
  // indent of the first.
  for (const char c : printable(m.body, true)) {
    out += c;
    if (c == '\n') out += "  ";
  }
  out += '\n';
  if (m.from.empty())
    out += "  (no reply can reach its sender: a sender signs with OWL=<its id> or --from)\n";
  return out;
}

std::string log_text(const LogEntry& e) {
  // Depth is capped at 8, so a reply is never indented more than 16 spaces.
  const std::string indent(2 * std::min<std::size_t>(e.depth, 8), ' ');
  std::string out = indent + local_time(e.created_at) + "  " +
                    shown(e.from.empty() ? "(no sender)" : e.from) + " -> " + shown(e.to) + "  ";
  if (e.read) {
    // A read entry without a read time just shows "read".
    out += e.read_at ? "read " + local_time(*e.read_at) : "read";
  } else {
    out += "unread";
  }
  if (e.from_person) out += "  person";
  if (!e.verified) out += "  unverified";
  out += '\n' + indent + "    ";
  for (const char c : printable(e.body, true)) {
    out += c;
    // Continuation lines of the body get the entry's indent plus four spaces, matching the first
    // body line.
    if (c == '\n') out += indent + "    ";
  }
  out += '\n';
  return out;
}

std::string inbox_text(const InboxOutcome& o) {
  if (o.messages.empty()) return "No messages for " + shown(o.owl_id) + ".\n";
  std::string out;
  for (const auto& m : o.messages) {
    // message_text already ends in a newline, so this extra one leaves a blank line between
    // messages.
    if (!out.empty()) out += '\n';
    out += message_text(m);
  }
  return out;
}

std::string ring_text(const RingOutcome& o, bool target_live, std::string_view waited) {
  const std::string target = shown(o.target);
  switch (o.status) {
    case RingStatus::SentAndReplied: {
      std::string out = printable(o.reply.value_or(""), true);
      // An answer without a trailing newline gets one. A missing reply becomes a single "\n".
      if (!out.ends_with('\n')) out += '\n';
      return out;
    }
    case RingStatus::Queued:
      // A Queued ring reads differently when the target is live: the question arrived but was not
      // answered in time.
      if (target_live) {
        return "No answer from " + target + " within " + std::string(waited) +
               " s; the question is delivered.\n";
      }
      return "Queued for " + target + " (not live; it will read the question later).\n";
    case RingStatus::NoPerch:
      return "No perch named " + target + "; nothing sent.\n";
    case RingStatus::EmptyMessage:
      return "Empty message; nothing sent to " + target + ".\n";
    case RingStatus::Unconfirmed:
      return "Unconfirmed: the question went to " + target +
             "'s listener, which did not confirm it, and it could not be stored; it may still "
             "arrive. No answer within " +
             std::string(waited) + " s.\n";
  }
  // Reached only when the status matches none of the cases.
  return {};
}

std::string send_text(const SendOutcome& o) {
  const std::string target = shown(o.target);
  switch (o.status) {
    case SendStatus::Sent:
      return "Sent to " + target + ".\n";
    case SendStatus::Queued:
      return "Queued for " + target + " (not live; it will read it later).\n";
    case SendStatus::NoPerch:
      return "No perch named " + target + "; nothing sent.\n";
    case SendStatus::EmptyMessage:
      return "Empty message; nothing sent to " + target + ".\n";
    case SendStatus::Unconfirmed:
      return "Unconfirmed: the message went to " + target +
             "'s listener, which did not confirm it, and it could not be stored; it may still "
             "arrive, so sending it again may deliver it twice.\n";
  }
  return {};
}

std::string stop_text(const StopOutcome& o) {
  if (o.stopped.empty()) return "No perches to stop.\n";
  // Single mode names only the first stopped perch.
  if (o.mode == StopMode::Single) return "Stopped " + shown(o.stopped.front()) + ".\n";
  return "Stopped " + std::to_string(o.stopped.size()) +
         (o.stopped.size() == 1 ? " perch: " : " perches: ") + shown(join(o.stopped)) + ".\n";
}

std::string spared_text(const StopProcess& p) {
  std::string out = shown(p.id) + ": not stopped: its process " + std::to_string(p.pid);
  if (!p.command.empty()) out += " (" + shown(p.command) + ")";
  return out + " runs this stop; end it yourself, or run stop from elsewhere";
}

std::string stop_plan_text(const StopPlan& plan) {
  if (plan.perches.empty() && plan.spared.empty()) return "Nothing to stop.\n";
  std::string out;
  if (!plan.perches.empty()) {
    out += "Would stop " + shown(join(plan.perches));
    // no_perch adds a note that no perch has the requested name.
    out += plan.no_perch ? " (no perch of that name).\n" : ".\n";
  }
  for (const StopProcess& p : plan.ending) {
    out += "Would end pid " + std::to_string(p.pid);
    if (!p.command.empty()) out += " (" + shown(p.command) + ")";
    out += " of " + shown(p.id) + ".\n";
  }
  // spared_text ends without a period, so the plan line adds its own.
  for (const StopProcess& p : plan.spared) out += "Would spare " + spared_text(p) + ".\n";
  return out;
}

std::string stop_plan_json(const StopPlan& plan) {
  const auto processes = [](const std::vector<StopProcess>& list) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const StopProcess& p : list)
      array.push_back({{"id", p.id}, {"pid", p.pid}, {"command", p.command}});
    return array;
  };
  const nlohmann::ordered_json out = {
      {"dry_run", true},
      {"mode", std::string(wire_name(plan.mode))},
      {"stopped", plan.perches},
      {"ending", processes(plan.ending)},
      {"spared", processes(plan.spared)},
  };
  // A program name need not be UTF-8: its bad bytes become U+FFFD rather than an exception.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string doctor_next_step_text() {
  return "Nothing has joined this home yet, so its layout is still missing. Next: connect an "
         "agent host with 'nuv setup claude' (or codex, gemini), or join by hand with 'nuv join "
         "ID'; then run 'nuv doctor' again.\n";
}

namespace {

std::string age_text(std::int64_t seconds) {
  // A negative age counts as 0s. Each unit is truncated, so 5400 seconds shows as "1h" and 90 as
  // "1m".
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

// The directory as a person reads it in a column: the home as ~, at most 40 columns, cut in
// the middle where longer (the project's name at the end is what tells owls apart).
std::string short_dir(std::string_view dir) {
  std::string text = shown(dir);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    const std::string prefix = shown(home);
    if (text == prefix) {
      text = "~";
    } else if (text.starts_with(prefix) && text[prefix.size()] == '/') {
      text = "~" + text.substr(prefix.size());
    }
  }
  constexpr std::size_t kMost = 40;
  if (width(text) <= kMost) return text;
  // Cut by code points, so that no character is split.
  std::vector<std::string_view> points;
  for (std::string_view rest = text; !rest.empty();) {
    const auto [code, length] = next_code_point(rest);
    (void)code;
    points.push_back(rest.substr(0, length));
    rest.remove_prefix(length);
  }
  // A wide text may exceed 40 columns yet hold 40 code points or fewer; such text is returned
  // uncut.
  if (points.size() <= kMost) return text;
  std::string cut;
  for (std::size_t i = 0; i < 12; ++i) cut += points[i];
  cut += "...";
  // Keeps the first 12 and the last 25 code points around "...": 12 + 3 + 25 = 40 code points in
  // all.
  for (std::size_t i = points.size() - (kMost - 15); i < points.size(); ++i) cut += points[i];
  return cut;
}

}  // namespace

std::string list_text(const ListOutcome& o, std::optional<std::int64_t> now) {
  if (o.online.empty() && o.offline.empty()) return "No perches.\n";
  struct Row {
    std::string id, state, pending, online, age, dir;
  };
  std::vector<Row> rows{{"ID", "STATE", "PENDING", "ONLINE", "AGE", "DIRECTORY"}};
  // Online perches are listed before offline ones, each group in the order given.
  for (const auto* entries : {&o.online, &o.offline}) {
    for (const auto& e : *entries) {
      rows.push_back({shown(e.machine ? *e.machine + ":" + e.id : e.id), shown(e.state),
                      std::to_string(e.pending), e.online ? "yes" : "no",
                      now && e.started ? age_text(*now - *e.started) : "-",
                      e.cwd ? short_dir(*e.cwd) : "-"});
    }
  }
  // The header row is measured too, so each column is at least as wide as its heading. The
  // directory is last and needs no width.
  std::size_t id_w = 0, state_w = 0, pending_w = 0, online_w = 0, age_w = 0;
  for (const auto& r : rows) {
    id_w = std::max(id_w, width(r.id));
    state_w = std::max(state_w, width(r.state));
    pending_w = std::max(pending_w, width(r.pending));
    online_w = std::max(online_w, width(r.online));
    age_w = std::max(age_w, width(r.age));
  }
  std::string out;
  for (const auto& r : rows) {
    pad(out, r.id, id_w + 2);
    pad(out, r.state, state_w + 2);
    // Counts are right-aligned under their heading.
    out.append(pending_w - width(r.pending), ' ');
    out += r.pending;
    out += "  ";
    // Without `now`, ONLINE is the last column and gets no padding, and the AGE and DIRECTORY
    // headings are left out too.
    if (now) {
      pad(out, r.online, online_w + 2);
      pad(out, r.age, age_w + 2);
      out += r.dir;
    } else {
      out += r.online;
    }
    out += '\n';
  }
  return out;
}

std::string doctor_text(const DoctorOutcome& o, bool colour) {
  std::string out;
  for (const auto& c : o.checks) {
    std::string_view mark = "[????]";
    std::string_view ansi;
    if (c.status == "pass") mark = "[ ok ]", ansi = "\x1b[32m";
    if (c.status == "warn") mark = "[warn]", ansi = "\x1b[33m";
    if (c.status == "fail") mark = "[FAIL]", ansi = "\x1b[31m";
    if (colour && !ansi.empty()) {
      out += ansi;
      out += mark;
      // Resets the colour so that the name and detail print in the terminal's default.
      out += "\x1b[0m";
    } else {
      out += mark;
    }
    out += ' ';
    out += shown(c.name);
    out += ": ";
    out += shown(c.detail);
    out += '\n';
  }
  out += std::to_string(o.pass_count) + " passed, " + std::to_string(o.warn_count) +
         (o.warn_count == 1 ? " warning, " : " warnings, ") + std::to_string(o.fail_count) +
         " failed\n";
  return out;
}

}  // namespace nuv::cli
