#include "cli/format.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace nuv::cli {
namespace {

// Display width of UTF-8 text, counted in code points; good enough to align ids.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void pad(std::string& out, std::string_view text, std::size_t column) {
  out += text;
  out.append(column - std::min(column, width(text)), ' ');
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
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
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    unsigned code = c;
    std::size_t length = 1;
    // C1 controls U+0080..U+009F arrive as the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      code = static_cast<unsigned char>(valid[i + 1]);
      length = 2;
    }
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (control && !(keep_newlines && (code == '\n' || code == '\t'))) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
      out += escaped;
    } else {
      out.append(valid, i, length);
    }
    i += length - 1;
  }
  return out;
}

// `seconds` since the epoch as local "YYYY-MM-DD HH:MM:SS".
std::string local_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
#ifdef _WIN32
  const bool ok = localtime_s(&parts, &t) == 0;
#else
  const bool ok = localtime_r(&t, &parts) != nullptr;
#endif
  if (!ok) return std::to_string(seconds);
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
    return std::to_string(seconds);
  return text;
}

}  // namespace

std::string whoami_text(const WhoamiOutcome& o) {
  return printable(o.owl_id, false) + (o.is_live ? " is live.\n" : " is not live.\n");
}

std::string inbox_text(const InboxOutcome& o) {
  if (o.messages.empty()) return "No messages for " + printable(o.owl_id, false) + ".\n";
  std::string out;
  for (const auto& m : o.messages) {
    if (!out.empty()) out += '\n';
    out += "From " + printable(m.from.empty() ? "(nobody)" : m.from, false) + " at " +
           local_time(m.created_at) + ":\n  ";
    for (const char c : printable(m.body, true)) {
      out += c;
      if (c == '\n') out += "  ";
    }
    out += '\n';
  }
  return out;
}

std::string send_text(const SendOutcome& o) {
  const std::string target = to_valid_utf8(o.target);
  switch (o.status) {
    case SendStatus::Sent:
      return "Sent to " + target + ".\n";
    case SendStatus::Queued:
      return "Queued for " + target + " (not live; it will read it later).\n";
    case SendStatus::NoPerch:
      return "No perch named " + target + "; nothing sent.\n";
    case SendStatus::EmptyMessage:
      return "Empty message; nothing sent to " + target + ".\n";
  }
  return {};
}

std::string stop_text(const StopOutcome& o) {
  if (o.stopped.empty()) return "No perches to stop.\n";
  if (o.mode == StopMode::Single) return "Stopped " + to_valid_utf8(o.stopped.front()) + ".\n";
  return "Stopped " + std::to_string(o.stopped.size()) +
         (o.stopped.size() == 1 ? " perch: " : " perches: ") + to_valid_utf8(join(o.stopped)) +
         ".\n";
}

std::string list_text(const ListOutcome& o) {
  if (o.online.empty() && o.offline.empty()) return "No perches.\n";
  struct Row {
    std::string id, state, pending, online;
  };
  std::vector<Row> rows{{"ID", "STATE", "PENDING", "ONLINE"}};
  for (const auto* entries : {&o.online, &o.offline}) {
    for (const auto& e : *entries) {
      rows.push_back(
          {to_valid_utf8(e.id), e.state, std::to_string(e.pending), e.online ? "yes" : "no"});
    }
  }
  std::size_t id_w = 0, state_w = 0, pending_w = 0;
  for (const auto& r : rows) {
    id_w = std::max(id_w, width(r.id));
    state_w = std::max(state_w, width(r.state));
    pending_w = std::max(pending_w, width(r.pending));
  }
  std::string out;
  for (const auto& r : rows) {
    pad(out, r.id, id_w + 2);
    pad(out, r.state, state_w + 2);
    // Counts are right-aligned under their heading.
    out.append(pending_w - width(r.pending), ' ');
    out += r.pending;
    out += "  ";
    out += r.online;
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
      out += "\x1b[0m";
    } else {
      out += mark;
    }
    out += ' ';
    out += to_valid_utf8(c.name);
    out += ": ";
    out += to_valid_utf8(c.detail);
    out += '\n';
  }
  out += std::to_string(o.pass_count) + " passed, " + std::to_string(o.warn_count) +
         (o.warn_count == 1 ? " warning, " : " warnings, ") + std::to_string(o.fail_count) +
         " failed\n";
  return out;
}

}  // namespace nuv::cli
