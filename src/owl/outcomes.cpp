/*
 * Builds the JSON text of command outcomes by appending to one string, each reserved from a size
 * estimate that only saves reallocations. append_text escapes any string that may carry user text
 * and repairs invalid UTF-8 first. append_name writes the fixed wire names of the enums unescaped.
 * append_message is shared by a single message and an inbox, and append_entries by both halves of
 * a list. Optional fields are either written as null or left out, depending on the record.
 */
#include "owl/outcomes.hpp"

#include <charconv>

#include "common/text.hpp"

namespace nuv {
namespace {

// The records are written straight into one buffer. A JSON library's document tree would cost
// an allocation per member and per value for records that are a few dozen bytes long.

// `text` as a JSON string: the quote, the backslash and the characters below U+0020 escaped
// (the usual short forms where JSON has them, else \u00XX in lower case), everything else
// unchanged. Bytes that are not valid UTF-8 are written as U+FFFD.
void append_text(std::string& out, std::string_view text) {
  bool plain_ascii = true;
  // Pure ASCII text skips the UTF-8 check entirely.
  for (const char c : text) plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
  if (!plain_ascii && !is_valid_utf8(text)) {
    // Invalid UTF-8 is repaired into a copy, and the copy is escaped instead.
    append_text(out, to_valid_utf8(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes needing no escape are appended in one piece instead of byte by byte.
  std::size_t copied = 0;  // text before this offset is already in `out`
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above, which are the parts of multi-byte characters, pass through
    // unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(copied, i - copied));
    copied = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  // The unescaped tail after the last escape.
  out.append(text.substr(copied));
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
  // 20 characters hold the largest 64-bit unsigned value, so to_chars cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_signed(std::string& out, std::int64_t value) {
  // 21 characters: a minus sign plus the 19 digits of the most negative 64-bit value.
  char digits[21];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_message(std::string& out, const SpoolMessage& m) {
  out.append("{\"id\":");
  append_signed(out, m.id);
  out.append(",\"from\":");
  append_text(out, m.from);
  out.append(",\"body\":");
  append_text(out, m.body);
  out.append(",\"created_at\":");
  append_signed(out, m.created_at);
  // What nuv knows of a message it sent, and only then: a message without a key has none.
  if (!m.key.empty()) {
    out.append(",\"key\":");
    append_text(out, m.key);
    out.append(",\"verified\":");
    out.append(m.meta.verified ? "true" : "false");
  }
  // The remaining fields appear only when set, so a plain message carries just the first four.
  if (m.meta.reply_to) {
    out.append(",\"reply_to\":");
    append_text(out, *m.meta.reply_to);
  }
  if (m.meta.from_person) out.append(",\"from_person\":true");
  if (m.meta.awaits_reply) out.append(",\"awaits_reply\":true");
  out.push_back('}');
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// A wire name needs no escaping.
void append_name(std::string& out, std::string_view name) {
  out.push_back('"');
  out.append(name);
  out.push_back('"');
}

void append_entries(std::string& out, const std::vector<ListEntry>& entries) {
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ListEntry& e = entries[i];
    // Every element but the first is preceded by a comma.
    out.append(i == 0 ? "{\"id\":" : ",{\"id\":");
    append_text(out, e.id);
    out.append(",\"pending\":");
    append_number(out, e.pending);
    out.append(",\"state\":");
    append_text(out, e.state);
    out.append(",\"online\":");
    append_bool(out, e.online);
    out.append(",\"is_live\":");
    append_bool(out, e.is_live);
    if (e.machine) {
      out.append(",\"machine\":");
      append_text(out, *e.machine);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

std::string_view wire_name(SendStatus status) {
  switch (status) {
    case SendStatus::Sent:
      return "sent";
    case SendStatus::Queued:
      return "queued";
    case SendStatus::NoPerch:
      return "no_perch";
    case SendStatus::EmptyMessage:
      return "empty_message";
    case SendStatus::Unconfirmed:
      return "unconfirmed";
  }
  // Reached only by a value outside the listed enumerators.
  return "no_perch";
}

std::string_view wire_name(RingStatus status) {
  switch (status) {
    case RingStatus::SentAndReplied:
      return "sent_and_replied";
    case RingStatus::Queued:
      return "queued";
    case RingStatus::NoPerch:
      return "no_perch";
    case RingStatus::EmptyMessage:
      return "empty_message";
    case RingStatus::Unconfirmed:
      return "unconfirmed";
  }
  return "no_perch";
}

// Every mode other than All is written as "single".
std::string_view wire_name(StopMode mode) { return mode == StopMode::All ? "all" : "single"; }

std::string to_json(const SendOutcome& o) {
  std::string out;
  // 48 covers the fixed keys and punctuation; only the target's length varies.
  out.reserve(48 + o.target.size());
  out.append("{\"target\":");
  append_text(out, o.target);
  out.append(",\"status\":");
  append_name(out, wire_name(o.status));
  out.append(",\"queued\":");
  append_bool(out, o.queued);
  out.push_back('}');
  return out;
}

std::string to_json(const RingOutcome& o) {
  std::string out;
  out.reserve(56 + o.target.size() + (o.reply ? o.reply->size() : 0));
  out.append("{\"target\":");
  append_text(out, o.target);
  out.append(",\"status\":");
  append_name(out, wire_name(o.status));
  out.append(",\"reply\":");
  // A missing reply is written as null, not left out.
  if (o.reply) {
    append_text(out, *o.reply);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

std::string to_json(const WhoamiOutcome& o) {
  std::string out;
  out.reserve(32 + o.owl_id.size());
  out.append("{\"owl_id\":");
  append_text(out, o.owl_id);
  out.append(",\"is_live\":");
  append_bool(out, o.is_live);
  out.push_back('}');
  return out;
}

std::string to_json(const ListOutcome& o) {
  std::string out;
  // 96 bytes per entry is a guess at a typical entry; longer entries just grow the string.
  out.reserve(32 + 96 * (o.online.size() + o.offline.size()));
  out.append("{\"online\":");
  append_entries(out, o.online);
  out.append(",\"offline\":");
  append_entries(out, o.offline);
  out.push_back('}');
  return out;
}

std::string to_json(const StopOutcome& o) {
  std::string out;
  out.reserve(32 + 24 * o.stopped.size());
  out.append("{\"stopped\":[");
  for (std::size_t i = 0; i < o.stopped.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_text(out, o.stopped[i]);
  }
  out.append("],\"mode\":");
  append_name(out, wire_name(o.mode));
  out.push_back('}');
  return out;
}

std::string to_json(const DoctorOutcome& o) {
  std::string out;
  out.reserve(96 + 96 * o.checks.size());
  out.append("{\"checks\":[");
  for (std::size_t i = 0; i < o.checks.size(); ++i) {
    const DoctorCheck& c = o.checks[i];
    out.append(i == 0 ? "{\"name\":" : ",{\"name\":");
    append_text(out, c.name);
    out.append(",\"status\":");
    append_text(out, c.status);
    out.append(",\"detail\":");
    append_text(out, c.detail);
    out.push_back('}');
  }
  out.append("],\"pass_count\":");
  append_number(out, o.pass_count);
  out.append(",\"warn_count\":");
  append_number(out, o.warn_count);
  out.append(",\"fail_count\":");
  append_number(out, o.fail_count);
  out.push_back('}');
  return out;
}

std::string to_json(const SpoolMessage& m) {
  std::string out;
  out.reserve(64 + m.from.size() + m.body.size());
  append_message(out, m);
  return out;
}

std::string to_json(const InboxOutcome& o) {
  std::size_t size = 40 + o.owl_id.size();
  // Sums the same per-message estimate used for a single message.
  for (const auto& m : o.messages) size += 64 + m.from.size() + m.body.size();
  std::string out;
  out.reserve(size);
  out.append("{\"owl_id\":");
  append_text(out, o.owl_id);
  out.append(",\"messages\":[");
  for (std::size_t i = 0; i < o.messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_message(out, o.messages[i]);
  }
  out.append("]}");
  return out;
}

std::string to_json(const LogEntry& e) {
  std::string out;
  out.reserve(192 + e.from.size() + e.to.size() + e.body.size());
  out.append("{\"key\":");
  // A message stored without a key is written with key null.
  if (e.key.empty()) {
    out.append("null");
  } else {
    append_text(out, e.key);
  }
  out.append(",\"from\":");
  append_text(out, e.from);
  out.append(",\"to\":");
  append_text(out, e.to);
  out.append(",\"body\":");
  append_text(out, e.body);
  out.append(",\"created_at\":");
  append_signed(out, e.created_at);
  out.append(",\"read\":");
  append_bool(out, e.read);
  out.append(",\"read_at\":");
  if (e.read_at) {
    append_signed(out, *e.read_at);
  } else {
    out.append("null");
  }
  out.append(",\"reply_to\":");
  if (e.reply_to) {
    append_text(out, *e.reply_to);
  } else {
    out.append("null");
  }
  out.append(",\"verified\":");
  append_bool(out, e.verified);
  out.append(",\"from_person\":");
  append_bool(out, e.from_person);
  // Neither depth nor number is written.
  out.push_back('}');
  return out;
}

}  // namespace nuv
