// send: hand a message to a listening owl over TCP, or store it in its spool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/frame.hpp"
#include "common/net.hpp"
#include "common/store.hpp"
#include "owl/outcomes.hpp"

namespace nuv {

// NoPerch for an invalid or missing target, EmptyMessage for a blank body, else Sent (target
// live) or Queued (exists, not live) once the message was delivered or stored, and Unconfirmed
// when it went to the target's listener without its word and the spool could not store it (it
// may still arrive). An error text when it went nowhere (no byte reached a listener and the
// spool could not be written: it is never delivered later), the body is too large for one
// frame, or `from` is neither empty nor a perch id without a line feed.
std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body);

// Where a message stands in a conversation.
struct SendThread {
  std::optional<std::string> reply_to;  // the key of the message it answers
  std::string* sent_key = nullptr;      // when given, receives the key it is sent under
  bool awaits_reply = false;            // a question whose sender waits for the answer
};

// The same for a message that answers another; an error too for a reply_to that is no message
// key: "invalid message key: <text> (...)".
std::expected<SendOutcome, std::string> send_result(std::string_view target, std::string_view from,
                                                    std::string_view body,
                                                    const SendThread& thread);

// The sender word of a person at a terminal (not an agent): messages from it are shown as the
// person's. An owl may also be joined under this id, to give the person a mailbox for answers.
inline constexpr std::string_view kPersonSender = "person";

// What this process can prove about sending as `from`: verified when it descends from the
// process that owl `from`'s info.json names (the agent the owl belongs to); for the person word,
// from_person, and verified when no other owl of the home names a process above this one.
// Nothing for an empty or invalid sender.
MessageMeta sender_proof(std::string_view from);

// The largest message body taken unless NUV_MAX_MESSAGE says otherwise: 1 MiB.
inline constexpr std::size_t kDefaultMaxMessageBytes = std::size_t{1} << 20;

// The largest body a message may have, in bytes: NUV_MAX_MESSAGE when it is set to a whole
// number from 1 to 4294900000, else kDefaultMaxMessageBytes. Error text when the variable is set
// to anything else: "NUV_MAX_MESSAGE must be a whole number of bytes from 1 to 4294900000, not
// <value>".
std::expected<std::size_t, std::string> max_message_bytes();

// Nothing when `body` (as sent: without its surrounding blank space) fits the limit; else the
// refusal "the message to <target> is <n> bytes, over the limit of <limit> bytes
// (NUV_MAX_MESSAGE sets the limit); nothing was sent". Front ends ask before sending, so that a
// body over the limit is never stored; send_result itself takes any size a frame can carry.
std::optional<std::string> message_size_error(std::string_view target, std::string_view body,
                                              std::size_t limit);

// The largest frame payload that a body of `limit` bytes needs from the longest sender id, with
// its message key: what a listener should take by default. At least kMinMaxFramePayload, at most
// the largest payload a frame can describe.
std::uint32_t max_frame_for_message(std::size_t limit);

// "cannot store the message in <the target's spool.db>: <the store's message>": a store
// failure named with the file it concerns. Only for valid perch ids.
std::string store_failure(std::string_view target, const StoreError& error);

// How a message left its sender.
enum class Handover {
  Confirmed,    // the target's listener said it stored it
  Stored,       // the sender stored it in the target's spool
  Unconfirmed,  // some of its frame went to the listener, without a word; the spool failed
};

// Delivers over TCP when the target is registered at an address whose listener greets as the
// target in this home (home_id) and confirms that it stored the message; else stores the
// message in the spool (under the key it was sent with once the frame went out, so the perch
// keeps one copy whichever road stored it first). The error is the spool's, when the message
// went nowhere: no byte of it reached a listener.
std::expected<Handover, StoreError> deliver_message(std::string_view target, std::string_view from,
                                                    std::string_view body, std::string_view key,
                                                    const MessageMeta& meta);

// Writes one frame: a 4-byte big-endian payload length, then the payload
// ("__REPLY_TO__:<from>\n" when `from` is not empty, then body and "\n").
// Fails with value_too_large, writing nothing, when the payload does not fit the prefix.
std::error_code write_frame(TcpStream& stream, std::string_view from, std::string_view body);

}  // namespace nuv
