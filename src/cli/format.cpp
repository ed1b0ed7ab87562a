#include "cli/format.hpp"

#include <algorithm>
#include <cstddef>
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

}  // namespace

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
