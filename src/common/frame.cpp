/*
 * Builds and takes apart nuv's framed messages: a 4-byte big-endian length, then a payload of
 * optional key, sender and meta lines and a body ending in one line feed. The encoders sum the
 * payload size in 64 bits and refuse any total the 32-bit prefix cannot describe. On receipt,
 * take_message_key, parse_frame_payload and take_message_meta peel the lines off in that order.
 * FrameDecoder keeps a partial prefix or payload between feed calls, so payloads come out whole
 * whatever chunks the stream arrives in.
 */
#include "common/frame.hpp"

#include <algorithm>
#include <limits>
#include <random>

#include "common/text.hpp"

namespace nuv {
namespace {

// Each header is matched case-sensitively with starts_with, and the line it begins ends at the
// first line feed after it.
constexpr std::string_view kReplyTo = "__REPLY_TO__:";
constexpr std::string_view kKeyHeader = "__NUV_KEY__:";
constexpr std::string_view kMetaHeader = "__NUV_META__:";

// "__NUV_META__:<reply>:<flags>\n", or nothing when there is nothing to say and the body
// cannot pass for a meta line.
std::string meta_line(const MessageMeta& meta, std::string_view body) {
  // A body that itself starts with "__NUV_META__:" still gets a line, here "__NUV_META__::\n". The
  // receiver strips that empty line and leaves the body's own line as body text.
  if (!meta.reply_to && !meta.verified && !meta.from_person && !meta.awaits_reply &&
      !body.starts_with(kMetaHeader))
    return {};
  std::string line(kMetaHeader);
  if (meta.reply_to) line += *meta.reply_to;
  line.push_back(':');
  // Flags are written in the fixed order v, p, a, and the reader accepts any order. Example:
  // verified and awaiting, with no reply key, gives "__NUV_META__::va\n".
  if (meta.verified) line.push_back('v');
  if (meta.from_person) line.push_back('p');
  if (meta.awaits_reply) line.push_back('a');
  line.push_back('\n');
  return line;
}

// A payload buffer grows with what arrives rather than with what the prefix promises, so a
// peer cannot make the listener reserve 16 MiB per connection by sending four bytes.
constexpr std::size_t kInitialReserve = 64 * 1024;

}  // namespace

std::optional<std::uint32_t> frame_payload_size(std::size_t from_size, std::size_t body_size) {
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // Each term is checked before it is added, so nothing here can wrap around.
  std::uint64_t size = 0;
  if (from_size > 0) {
    if (from_size > kLimit) return std::nullopt;
    // "__REPLY_TO__:" is 13 bytes, plus the id and its line feed. An empty id adds nothing because
    // no sender line is written for it.
    size = kReplyTo.size() + std::uint64_t{from_size} + 1;
  }
  // The final +1 is the body's line feed. Example: sender "a1" and body "hi" give 13 + 2 + 1 + 2 +
  // 1 = 19. A total of exactly 2^32 - 1 still fits.
  if (body_size > kLimit || size + body_size + 1 > kLimit) return std::nullopt;
  return static_cast<std::uint32_t>(size + body_size + 1);
}

std::optional<std::string> encode_frame(std::string_view from, std::string_view body) {
  const std::optional<std::uint32_t> length = frame_payload_size(from.size(), body.size());
  if (!length) return std::nullopt;
  std::string frame;
  frame.reserve(4 + std::size_t{*length});
  // The most significant byte goes first, the same order in which FrameDecoder::feed shifts the
  // prefix bytes back together.
  frame.push_back(static_cast<char>((*length >> 24) & 0xFF));
  frame.push_back(static_cast<char>((*length >> 16) & 0xFF));
  frame.push_back(static_cast<char>((*length >> 8) & 0xFF));
  frame.push_back(static_cast<char>(*length & 0xFF));
  // An empty sender writes no line, matching frame_payload_size, which counts none for it.
  if (!from.empty()) {
    frame.append(kReplyTo);
    frame.append(from);
    frame.push_back('\n');
  }
  frame.append(body);
  frame.push_back('\n');
  return frame;
}

std::string greeting_line(std::string_view id, std::string_view home_id) {
  std::string line(kGreetingPrefix);
  line.append(id);
  if (!home_id.empty()) line.append(" ").append(home_id);
  line.push_back('\n');
  return line;
}

std::string stored_line(std::string_view key) {
  std::string line(kStoredPrefix);
  line.append(key);
  line.push_back('\n');
  return line;
}

std::string refused_line(std::string_view reason) {
  std::string line(kRefusedPrefix);
  line.append(reason);
  line.push_back('\n');
  return line;
}

std::string new_message_key() {
  // std::random_device reads the system's source (getrandom or /dev/urandom, rand_s on
  // Windows): keys of two processes started in the same instant must still differ.
  thread_local std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  key.reserve(kMessageKeySize);
  // Each 32-bit draw gives 8 hex digits, lowest nibble first. 32 digits take exactly 4 draws, so
  // the loop never overshoots kMessageKeySize.
  while (key.size() < kMessageKeySize) {
    std::uint32_t bits = source();
    for (int i = 0; i < 8; ++i, bits >>= 4) key.push_back(kDigits[bits & 0xF]);
  }
  return key;
}

bool is_message_key(std::string_view text) {
  // Only lowercase digits pass, so a key in upper case is refused. take_message_key and
  // take_message_meta both rely on this check.
  return text.size() == kMessageKeySize && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> encode_keyed_frame(std::string_view key, std::string_view from,
                                              std::string_view body, const MessageMeta& meta) {
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  const std::string meta_text = meta_line(meta, body);
  // "__NUV_KEY__:" is 12 bytes, plus the key and a line feed. Then come 13 for "__REPLY_TO__:",
  // the sender and a line feed (written even when empty), the meta line, the body and the body's
  // line feed.
  const std::uint64_t size = std::uint64_t{kKeyHeader.size()} + key.size() + 1 + kReplyTo.size() +
                             from.size() + 1 + meta_text.size() + body.size() + 1;
  if (from.size() > kLimit || body.size() > kLimit || size > kLimit) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(size);
  std::string frame;
  frame.reserve(4 + std::size_t{length});
  frame.push_back(static_cast<char>((length >> 24) & 0xFF));
  frame.push_back(static_cast<char>((length >> 16) & 0xFF));
  frame.push_back(static_cast<char>((length >> 8) & 0xFF));
  frame.push_back(static_cast<char>(length & 0xFF));
  // The lines are written in the order a receiver takes them off: key, sender, meta, body.
  frame.append(kKeyHeader).append(key).push_back('\n');
  frame.append(kReplyTo).append(from).push_back('\n');
  frame.append(meta_text);
  frame.append(body).push_back('\n');
  return frame;
}

std::optional<MessageMeta> take_message_meta(std::string& body) {
  // Runs on the body that parse_frame_payload returns, after the key and sender lines are gone.
  if (!body.starts_with(kMetaHeader)) return std::nullopt;
  const std::size_t line_end = body.find('\n');
  // A meta header without a line feed is left as body text.
  if (line_end == std::string::npos) return std::nullopt;
  const std::string_view line =
      std::string_view(body).substr(kMetaHeader.size(), line_end - kMetaHeader.size());
  // The first colon splits the reply key from the flags. Any later colon lands in the flags and
  // fails the flag check below.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view reply = line.substr(0, colon);
  const std::string_view flags = line.substr(colon + 1);
  // An empty reply key is allowed and means no reply_to. Any other must be a full 32-digit
  // lowercase key.
  if (!reply.empty() && !is_message_key(reply)) return std::nullopt;
  // Empty flags are allowed, and a repeated letter counts once. Example: "__NUV_META__::pa\nhi"
  // gives from_person and awaits_reply with no reply_to, and leaves "hi".
  if (flags.find_first_not_of("vpa") != std::string_view::npos) return std::nullopt;
  MessageMeta meta;
  if (!reply.empty()) meta.reply_to = std::string(reply);
  meta.verified = flags.find('v') != std::string_view::npos;
  meta.from_person = flags.find('p') != std::string_view::npos;
  meta.awaits_reply = flags.find('a') != std::string_view::npos;
  // The body changes only here, once every check has passed: the meta line and its line feed go.
  body.erase(0, line_end + 1);
  return meta;
}

std::optional<std::string> take_message_key(std::string_view& payload) {
  if (!payload.starts_with(kKeyHeader)) return std::nullopt;
  // substr clamps its count to what is there, so a payload that is too short yields a key under 32
  // digits, which is_message_key refuses.
  const std::string_view key = payload.substr(kKeyHeader.size(), kMessageKeySize);
  const std::size_t end = kKeyHeader.size() + kMessageKeySize;
  // The size test comes before payload[end], so the byte after the key is only read when it
  // exists. That byte must be a line feed.
  if (!is_message_key(key) || payload.size() <= end || payload[end] != '\n') return std::nullopt;
  std::string taken(key);
  // Only the key line is removed, leaving the sender line first for parse_frame_payload.
  payload.remove_prefix(end + 1);
  return taken;
}

FramePayload parse_frame_payload(std::string_view payload) {
  std::string_view from;
  if (payload.starts_with(kReplyTo)) {
    const std::size_t line_end = payload.find('\n');
    // A sender header without a line feed removes nothing, and the whole payload becomes the body.
    if (line_end != std::string_view::npos) {
      from = payload.substr(kReplyTo.size(), line_end - kReplyTo.size());
      payload.remove_prefix(line_end + 1);
    }
  }
  // Only one final line feed is dropped: "two\nlines\n\n" keeps "two\nlines\n".
  if (payload.ends_with('\n')) payload.remove_suffix(1);
  return FramePayload{to_valid_utf8(from), to_valid_utf8(payload)};
}

FrameDecoder::Status FrameDecoder::feed(std::span<const char> bytes,
                                        std::vector<std::string>& payloads) {
  // Once failed, every later call returns TooLarge without reading anything, valid bytes included.
  if (failed_) return Status::TooLarge;
  while (!bytes.empty()) {
    if (!reading_payload_) {
      // The 4 prefix bytes may arrive across several calls; header_size_ counts how many are held.
      const std::size_t take = std::min(bytes.size(), sizeof header_ - header_size_);
      for (std::size_t i = 0; i < take; ++i) {
        header_[header_size_++] = static_cast<unsigned char>(bytes[i]);
      }
      bytes = bytes.subspan(take);
      // Fewer than 4 prefix bytes so far, and bytes is now empty, so wait for the next call.
      if (header_size_ < sizeof header_) break;
      expected_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                  (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      header_size_ = 0;
      // A length equal to max_payload_ passes and one more is refused. Example: with a maximum of
      // 16, length 16 passes and 17 fails.
      if (expected_ > max_payload_) {
        failed_ = true;
        return Status::TooLarge;
      }
      reading_payload_ = true;
      payload_.clear();
      // At most 64 KiB is reserved. A length of 0 reserves nothing, and the step below completes
      // it at once as an empty payload.
      payload_.reserve(std::min<std::size_t>(expected_, kInitialReserve));
    }
    // Takes no more than this payload still needs, so the bytes of a following frame stay in bytes
    // for the next turn of the loop.
    const std::size_t take = std::min<std::size_t>(bytes.size(), expected_ - payload_.size());
    payload_.append(bytes.data(), take);
    bytes = bytes.subspan(take);
    if (payload_.size() == expected_) {
      // After the move, payload_ is reset to a fresh string so the next frame starts from a known
      // empty state.
      payloads.push_back(std::move(payload_));
      payload_ = std::string();
      reading_payload_ = false;
    }
  }
  // Ok is also returned while a frame is still unfinished; mid_frame tells the caller that.
  return Status::Ok;
}

}  // namespace nuv
