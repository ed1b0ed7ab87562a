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
                                                    std::string_view body);

// Writes one frame: a 4-byte big-endian payload length, then the payload
// ("__REPLY_TO__:<from>\n" when `from` is not empty, then body and "\n").
// Fails with value_too_large, writing nothing, when the payload does not fit the prefix.
std::error_code write_frame(TcpStream& stream, std::string_view from, std::string_view body);

}  // namespace nuv
