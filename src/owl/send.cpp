#include "owl/send.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "common/home_id.hpp"
#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/bridge.hpp"

namespace nuv {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(2);
// A listener greets as soon as it accepts: its accepting thread never waits on anything else.
// No greeting in this time means a stopped or wedged listener, or none of nuv's.
constexpr auto kGreetingWait = std::chrono::seconds(2);
// From the frame's last byte to the listener's word that it stored it (a spool commit, the
// consumer's line and its mark). A listener slower than this has its message stored by the
// sender instead, under the same key.
constexpr auto kStoredWait = std::chrono::seconds(3);
// The longest the frame's writing may stand still.
constexpr auto kWriteStall = std::chrono::seconds(3);

// How far one attempt over TCP got.
enum class TcpRoad {
  NotTried,   // no byte of the frame went out, or the listener refused it: the spool takes it
  Confirmed,  // the target's listener stored it
  Unsure,     // some or all of the frame went out without the listener's word: stored by key
};

void drop_if_dead(std::string_view target, const std::filesystem::path& owlery) {
  const std::optional<std::uint32_t> pid = registry_lookup_pid(target, owlery);
  if (pid && !is_owl_process_alive(*pid, std::nullopt)) {
    (void)registry_remove(target, owlery);  // best effort: the spool takes the message anyway
  }
}

// Tries the registered address of `target`: the listener there must greet as the target's
// own in this home, or it gets nothing. On a failed connection or a greeting that is not the
// target's, a registration whose process has died is dropped.
TcpRoad deliver_over_tcp(std::string_view target, std::string_view key, std::string_view from,
                         std::string_view body, const MessageMeta& meta,
                         const std::filesystem::path& owlery) {
  const std::optional<std::string> address = registry_lookup_address(target, owlery);
  if (!address) return TcpRoad::NotTried;
  const auto endpoint = parse_socket_address(*address);
  if (!endpoint) return TcpRoad::NotTried;  // a host name or junk: never resolved, never connected
  // Without the home's id no listener can be told to be this home's own: the spool, which the
  // target's listener watches, takes the message.
  const auto home = home_id();
  if (!home) return TcpRoad::NotTried;
  auto stream = connect_tcp(*endpoint, kConnectTimeout);
  if (!stream) {
    drop_if_dead(target, owlery);
    return TcpRoad::NotTried;
  }
  std::string received;
  const auto greeting = read_line_within(**stream, received, kMaxExchangeLine, kGreetingWait);
  std::string expected = greeting_line(target, *home);
  expected.pop_back();  // the line feed, which read_line_within does not return
  if (!greeting || *greeting != expected) {
    // Another owl on a port the target once had (of this home or of another), another program,
    // a full or a stopped listener: whichever it is, a registration naming a dead process is
    // stale.
    drop_if_dead(target, owlery);
    return TcpRoad::NotTried;
  }
  const std::optional<std::string> frame = encode_keyed_frame(key, from, body, meta);
  if (!frame) return TcpRoad::NotTried;
  std::size_t written = 0;
  if (write_all_within(**stream, *frame, kWriteStall, &written)) {
    // Bytes the system took may reach the listener and be stored by it later; none, and the
    // listener cannot have the message.
    return written > 0 ? TcpRoad::Unsure : TcpRoad::NotTried;
  }
  const auto answer = read_line_within(**stream, received, kMaxExchangeLine, kStoredWait);
  if (answer && *answer == std::string(kStoredPrefix) + std::string(key)) return TcpRoad::Confirmed;
  // A refusal (a listener far behind, or one that could not store it) drops the frame for good.
  if (answer && answer->starts_with(kRefusedPrefix)) return TcpRoad::NotTried;
  return TcpRoad::Unsure;
}

// Into the outbox, which the running bridge publishes: Sent when the owl was live on its machine
// as last heard, else Queued.
std::expected<SendOutcome, std::string> send_remote(const RemoteAddress& to, std::string_view from,
                                                    std::string_view body) {
  const std::string target = remote_address_text(to);
  const std::string_view trimmed = trim_unicode_space(body);
  if (trimmed.empty()) return SendOutcome{target, SendStatus::EmptyMessage, false};
  if (auto stored = outbox_enqueue(to, from, trimmed); !stored) {
    return std::unexpected("message to " + to_valid_utf8(target) +
                           " was neither delivered nor stored: cannot store the message in the "
                           "bridge's outbox: " +
                           stored.error().message);
  }
  for (const RemoteOwl& owl : remote_owls()) {
    if (owl.machine == to.machine && owl.id == to.id && owl.live) {
      return SendOutcome{target, SendStatus::Sent, false};
    }
  }
  return SendOutcome{target, SendStatus::Queued, true};
}

}  // namespace

std::string store_failure(std::string_view target, const StoreError& error) {
  return "cannot store the message in " + path_text(perch_dir(target) / "spool.db") + ": " +
         error.message;
}

std::error_code write_frame(TcpStream& stream, std::string_view from, std::string_view body) {
  // Prefix and payload leave in one buffer: two small writes would meet Nagle's algorithm
  // and the peer's delayed acknowledgement, holding the payload back for tens of milliseconds.
  const std::optional<std::string> frame = encode_frame(from, body);
  if (!frame) return std::make_error_code(std::errc::value_too_large);
  return write_all(stream, *frame);
}

MessageMeta sender_proof(std::string_view from) {
  MessageMeta meta;
  if (from.empty() || !is_valid_perch_id(from)) return meta;
  const std::vector<std::uint32_t> lineage = caller_lineage();
  const auto above_us = [&](const std::filesystem::path& perch) {
    const std::optional<std::uint32_t> pid = read_info_pid(perch);
    return pid && std::ranges::find(lineage, *pid) != lineage.end();
  };
  if (from != kPersonSender) {
    meta.verified = above_us(perch_dir(from));
    return meta;
  }
  // A person: no agent of this home runs above this process (a perch the person joined as
  // "person" in their own terminal may).
  meta.from_person = true;
  meta.verified = true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(owlery_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == path_from_utf8(kPersonSender)) continue;
    if (above_us(it->path())) meta.verified = false;
  }
  return meta;
}

std::expected<Handover, StoreError> deliver_message(std::string_view target, std::string_view from,
                                                    std::string_view body, std::string_view key,
                                                    const MessageMeta& meta) {
  const std::filesystem::path owlery = owlery_dir();
  switch (deliver_over_tcp(target, key, from, body, meta, owlery)) {
    case TcpRoad::Confirmed:
      return Handover::Confirmed;
    case TcpRoad::NotTried:
      // Keyed like every message nuv sends, so that a log and a reply can name it.
      if (auto stored = enqueue_keyed(path_from_utf8(target), key, from, body, owlery, meta);
          !stored) {
        return std::unexpected(std::move(stored.error()));
      }
      return Handover::Stored;
    case TcpRoad::Unsure:
      break;
  }
  // The listener may have stored it, or may store it later (a stopped one that wakes up with
  // the frame in its buffer): the key makes sure the perch keeps one copy.
  if (auto stored = enqueue_keyed(path_from_utf8(target), key, from, body, owlery, meta); !stored) {
    // Not an error: the frame is out, and the listener may still store it. A sender told
    // "failed" here would send again and might deliver it twice.
    return Handover::Unconfirmed;
  }
  return Handover::Stored;
}

std::expected<std::size_t, std::string> max_message_bytes() {
  // The top leaves room in a frame's 4-byte length for the key and sender lines.
  constexpr std::uint64_t kLargest = 4294900000;
  const char* raw = std::getenv("NUV_MAX_MESSAGE");
  if (raw == nullptr || *raw == '\0') return kDefaultMaxMessageBytes;
  const std::string_view text(raw);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > kLargest) {
    return std::unexpected(
        "NUV_MAX_MESSAGE must be a whole number of bytes from 1 to 4294900000, not " +
        to_valid_utf8(text));
  }
  return static_cast<std::size_t>(value);
}

std::optional<std::string> message_size_error(std::string_view target, std::string_view body,
                                              std::size_t limit) {
  const std::size_t size = trim_unicode_space(body).size();
  if (size <= limit) return std::nullopt;
  return "the message to " + to_valid_utf8(target) + " is " + std::to_string(size) +
         " bytes, over the limit of " + std::to_string(limit) +
         " bytes (NUV_MAX_MESSAGE sets the limit); nothing was sent";
}

std::uint32_t max_frame_for_message(std::size_t limit) {
  const std::string longest_id(kMaxPerchIdBytes, 'x');
  const std::string_view no_body;
  // The frame of an empty body measures the key and sender lines; the body adds its bytes.
  const MessageMeta fullest{new_message_key(), true, true, true};
  const auto lines = encode_keyed_frame(new_message_key(), longest_id, no_body, fullest);
  const std::uint64_t overhead = lines ? lines->size() - 4 : 0;
  const std::uint64_t payload = overhead + limit;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      payload, kMinMaxFramePayload, std::numeric_limits<std::uint32_t>::max()));
}

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body) {
  return send_result(target, from, body, SendThread{});
}

std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body,
                                                    const SendThread& thread) {
  if (thread.reply_to && !is_message_key(*thread.reply_to))
    return std::unexpected("invalid message key: " + to_valid_utf8(*thread.reply_to) +
                           " (32 lowercase hex digits, as a log shows it)");
  const SendOutcome no_perch{std::string(target), SendStatus::NoPerch, false};
  // The sender's id becomes the first line of the payload: a line feed in it would let the id
  // write lines of the body, or a body pose as another sender.
  if (!from.empty() && (!is_valid_perch_id(from) || from.find('\n') != std::string_view::npos)) {
    return std::unexpected("invalid sender id: " + to_valid_utf8(from) +
                           " (a perch id: one name, no line feed)");
  }
  // An owl of another machine is reached only through a running bridge; without one its address
  // is no perch id, as before bridges existed.
  if (const auto remote = parse_remote_address(target); remote && bridge_running()) {
    return send_remote(*remote, from, body);
  }
  // An id that is not one plain name could reach outside the owlery: it names no perch, and
  // nothing is looked at for it.
  if (!is_valid_perch_id(target)) return no_perch;
  const bool live = path_exists(ready_path(target)) && is_perch_live(target);
  if (!live && !path_exists(perch_dir(target))) return no_perch;
  const std::string_view trimmed = trim_unicode_space(body);
  if (trimmed.empty()) return SendOutcome{std::string(target), SendStatus::EmptyMessage, false};
  if (!frame_payload_size(from.size(), trimmed.size())) {
    return std::unexpected("message to " + to_valid_utf8(target) + " refused: a body of " +
                           std::to_string(trimmed.size()) +
                           " bytes does not fit one frame (payload limit 4294967295 bytes)");
  }
  MessageMeta meta = sender_proof(from);
  meta.reply_to = thread.reply_to;
  meta.awaits_reply = thread.awaits_reply;
  const std::string key = new_message_key();
  if (thread.sent_key != nullptr) *thread.sent_key = key;
  const auto delivered = deliver_message(target, from, trimmed, key, meta);
  if (!delivered) {
    return std::unexpected(
        "message to " + to_valid_utf8(target) +
        " was neither delivered nor stored: " + store_failure(target, delivered.error()));
  }
  if (*delivered == Handover::Unconfirmed) {
    return SendOutcome{std::string(target), SendStatus::Unconfirmed, false};
  }
  if (live) return SendOutcome{std::string(target), SendStatus::Sent, false};
  return SendOutcome{std::string(target), SendStatus::Queued, true};
}

}  // namespace nuv
