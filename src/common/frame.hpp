// The message frame on a listener's TCP connections: a 4-byte big-endian payload length, then
// the payload. A payload that starts with "__REPLY_TO__:" carries the sender's id up to its
// first line feed; the message body follows and ends with one line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// The largest payload a listener takes unless told otherwise: 16 MiB.
inline constexpr std::uint32_t kDefaultMaxFramePayload = 16u * 1024 * 1024;
// The least a listener may be told to take: below it ordinary messages would be refused.
inline constexpr std::uint32_t kMinMaxFramePayload = 64u * 1024;

// The exchange between nuv's sender and nuv's listener, one line each way around one frame:
//   listener, on accepting:   "nuv/1 <perch id> <home id>\n"  (or "refused busy\n" and a close)
//   sender:                  a keyed frame (below)
//   listener, once stored:   "stored <key>\n"                (or "refused <reason>\n")
// The home id (32 hex digits, see home_id.hpp) tells apart owls of one name in two homes that
// met on one port. A listener that cannot read its home's id greets with "nuv/1 <perch id>\n"
// alone, as listeners before the home id did; a sender hands a frame to neither (it stores the
// message in the spool, which every listener watches). A sender that never reads these lines
// (another program writing a plain frame) is served as before: its frame is stored and the
// lines are left unread.
inline constexpr std::string_view kGreetingPrefix = "nuv/1 ";
inline constexpr std::string_view kStoredPrefix = "stored ";
inline constexpr std::string_view kRefusedPrefix = "refused ";
// The longest line either side sends: the greeting with the longest perch id.
inline constexpr std::size_t kMaxExchangeLine = 4096;

// "nuv/1 <id> <home id>\n", or "nuv/1 <id>\n" when `home_id` is empty.
std::string greeting_line(std::string_view id, std::string_view home_id);
// "stored <key>\n".
std::string stored_line(std::string_view key);
// "refused <reason>\n".
std::string refused_line(std::string_view reason);

// A message key: 32 lowercase hex digits (128 bits from the system's random source), naming one
// message on every road it takes, so that a perch stores it once.
inline constexpr std::size_t kMessageKeySize = 32;
std::string new_message_key();
bool is_message_key(std::string_view text);

// What nuv records of a message beside its sender and body: the thread and the sender's proof.
struct MessageMeta {
  std::optional<std::string> reply_to;  // the key of the message it answers
  bool verified = false;                // its sender was proved to be the owl (or person) it names
  bool from_person = false;             // a person sent it, not an agent
  bool awaits_reply = false;            // a question whose asker waits for the answer (a ring)
  bool operator==(const MessageMeta&) const = default;
};

// A keyed frame: a frame whose payload starts with "__NUV_KEY__:<key>\n" and always carries
// the sender line, empty when there is no sender ("__REPLY_TO__:\n"), so that a body cannot pass
// for a sender line. When `meta` says anything (or the body itself starts like a meta line), a
// meta line follows the sender line: "__NUV_META__:<reply key or nothing>:<flags>\n", flags "v"
// verified, "p" person and "a" awaits a reply. A listener that does not know the meta line keeps
// the sender and stores the line as the body's first. Nothing when the payload does not fit the
// prefix.
std::optional<std::string> encode_keyed_frame(std::string_view key, std::string_view from,
                                              std::string_view body, const MessageMeta& meta = {});

// Takes the meta line off the body of a keyed frame's parsed payload: its meta, or nothing
// (body unchanged) when the body does not start with a well-formed one.
std::optional<MessageMeta> take_message_meta(std::string& body);

// Takes the key line off a payload that starts with one; nothing (payload unchanged) otherwise.
std::optional<std::string> take_message_key(std::string_view& payload);

// The payload length for a sender id and a body of these sizes, or nothing when it is 2^32
// bytes or more and so cannot be described by the 4-byte prefix.
std::optional<std::uint32_t> frame_payload_size(std::size_t from_size, std::size_t body_size);

// The whole frame (prefix and payload) for a sender id (none when empty) and a body, or nothing
// when the payload does not fit the prefix.
std::optional<std::string> encode_frame(std::string_view from, std::string_view body);

// A payload taken apart. Without the header (or when the header has no line feed) the whole
// payload is the body and `from` is empty. The body loses one final line feed, if it has one.
// Bytes that are not valid UTF-8 become U+FFFD in both parts.
struct FramePayload {
  std::string from;
  std::string body;
};
FramePayload parse_frame_payload(std::string_view payload);

// Cuts a byte stream into payloads, whatever pieces the stream arrives in. A length above
// `max_payload` is an error that ends the stream: nothing after it is read.
class FrameDecoder {
 public:
  enum class Status { Ok, TooLarge };

  explicit FrameDecoder(std::uint32_t max_payload) : max_payload_(max_payload) {}

  // Appends every payload that `bytes` completes to `payloads`. After TooLarge the decoder
  // stays failed and takes nothing more.
  Status feed(std::span<const char> bytes, std::vector<std::string>& payloads);

  // True while some bytes of an unfinished frame are held.
  bool mid_frame() const { return header_size_ > 0 || reading_payload_; }

 private:
  std::uint32_t max_payload_;
  bool failed_ = false;
  unsigned char header_[4] = {};
  std::size_t header_size_ = 0;
  bool reading_payload_ = false;
  std::uint32_t expected_ = 0;
  std::string payload_;
};

}  // namespace nuv
