// listen: an owl that takes messages over TCP, stores each in its spool and prints it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/frame.hpp"

namespace nuv {

// What a listener is and how it treats its connections.
struct ListenRequest {
  std::string id;
  std::string address = "127.0.0.1";  // a loopback address: 127.0.0.0/8 or ::1
  std::uint16_t port = 0;             // 0: any free port
  std::uint32_t max_frame = kDefaultMaxFramePayload;
  bool force = false;  // take the perch even while another live process holds it
  std::chrono::milliseconds frame_timeout{10'000};  // from a frame's first byte to its last
  std::chrono::milliseconds idle_timeout{30'000};   // a connection that sends nothing
  std::size_t max_connections = 64;                 // more wait in the accept queue
  // Set (by a signal handler, say) to end the listener cleanly.
  const std::atomic<bool>* cancel = nullptr;
  // Called once the listener is registered and ready, with its socket-address text.
  std::function<void(std::string_view address)> on_listening;
  // Writes one line (a message's JSON and a line feed) where the consumer reads it, flushed.
  // False when it could not be written: the message then stays pending and the listener ends.
  // It must give up (false) soon after `stop` is set, also while the consumer reads nothing
  // (see write_stdout_unless_stopped): the listener is ending, and the message stays pending.
  std::function<bool(std::string_view line, const std::atomic<bool>& stop)> print;
  // Reports a problem that does not end the listener (one line, no line feed).
  std::function<void(std::string_view text)> warn;
};

enum class ListenErrorKind {
  Usage,   // the request itself is wrong (an address that is not loopback)
  Failed,  // the perch, the port, the registry or the output failed
};

struct ListenError {
  ListenErrorKind kind = ListenErrorKind::Failed;
  std::string message;
};

// Claims the perch as a listener (pid = this process), binds the address, enters itself in the
// registry, prints what is already pending, then stores, prints and marks delivered every
// message that comes over TCP or lands in its spool, until `cancel` is set, a poison file
// appears in its perch or its ready file goes. Then it removes its ready file and its registry
// row (each only while it still names this process) and returns, within moments also while
// its print waits on a consumer that reads nothing. Its greeting names the perch and the home
// (home_id); a listener that cannot read the home's id warns and greets without it, and then
// receives only what senders store in the spool.
std::expected<void, ListenError> listen_run(const ListenRequest& request);

}  // namespace nuv
