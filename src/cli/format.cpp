#include "cli/format.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace nuv::cli {
namespace {

// Text from outside (perch names, ids, finding texts) as it may reach a terminal: valid UTF-8,
// with every C0 control, DEL and C1 control written as \xNN, so that a name holding ESC [2J
// shows as such instead of clearing the screen.
std::string shown(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    // C1 controls U+0080..U+009F are the two bytes C2 80..C2 9F in valid UTF-8.
    const bool c1 =
        c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
    if (c1) c = static_cast<unsigned char>(valid[++i]);
    if (c < 0x20 || c == 0x7F || c1) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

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

}  // namespace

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
  }
  return {};
}

std::string stop_text(const StopOutcome& o) {
  if (o.stopped.empty()) return "No perches to stop.\n";
  if (o.mode == StopMode::Single) return "Stopped " + shown(o.stopped.front()) + ".\n";
  return "Stopped " + std::to_string(o.stopped.size()) +
         (o.stopped.size() == 1 ? " perch: " : " perches: ") + shown(join(o.stopped)) + ".\n";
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
          {shown(e.id), shown(e.state), std::to_string(e.pending), e.online ? "yes" : "no"});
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
