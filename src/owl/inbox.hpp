// The owl's mailbox: read (and take) the messages waiting in its spool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/perch_lock.hpp"
#include "owl/outcomes.hpp"

namespace nuv {

struct InboxRequest {
  // Only look: mark nothing delivered.
  bool peek = false;
  // When nothing is pending, wait up to this long for something to arrive.
  std::chrono::milliseconds wait{0};
  // At most this many messages (all without one).
  std::optional<std::size_t> limit;
  // Ends a wait early when it becomes true (set from a signal handler, for example).
  const std::atomic<bool>* cancel = nullptr;
  // Hands the outcome over (prints and flushes it, say) before its messages are marked
  // delivered, while the perch's consumer lock is held; called once per successful call, also
  // with no messages. False leaves the messages pending and fails the call. Without it the
  // messages are marked before inbox_result returns them.
  std::function<bool(const InboxOutcome&)> hand_over;
};

// One consumer per perch at a time: the consumer lock of perch `id` (whose directory exists),
// waiting a few seconds for a holder that takes messages and lets go. Errors name the holder:
// "<id> is read by its listener (pid N); one consumer per perch at a time" at once when the
// perch's own live listener holds it, else "<id> is being read by pid N" after the wait, or
// the failure to open the lock file.
std::expected<FileLock, std::string> lock_perch_for_reading(std::string_view id);

// The pending messages of perch `id`, oldest first. Without `peek` they are chosen, handed over
// and marked delivered under the perch's consumer lock, so each is handed out once in all,
// and a reader that dies before marking leaves them to the next. Errors: "invalid perch id:
// <id>", "no perch <id>" (nothing is created), the lock's errors (lock_perch_for_reading),
// a failed hand-over, or the spool's error text.
std::expected<InboxOutcome, std::string> inbox_result(std::string_view id,
                                                      const InboxRequest& request);

// The pending message numbered `message` of perch `id`, changing nothing: an outcome with that
// one message. Errors as inbox_result's, and "no pending message N for <id>".
std::expected<InboxOutcome, std::string> inbox_message_result(std::string_view id,
                                                              std::int64_t message);

// Marks the message numbered `message` of perch `id` read (one that is not there changes
// nothing). Errors as inbox_result's.
std::expected<void, std::string> inbox_mark_read(std::string_view id, std::int64_t message);

}  // namespace nuv
