// The owl's mailbox: read (and take) the messages waiting in its spool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/handout.hpp"
#include "owl/outcomes.hpp"

namespace nuv {

struct InboxRequest {
  // Only look: mark nothing delivered.
  bool peek = false;
  // When nothing is pending, wait up to this long for something to arrive.
  std::chrono::milliseconds wait{0};
  // At most this many messages (all without one).
  std::optional<std::size_t> limit;
  // Only the pending message of this number (then `wait` and `limit` are not used).
  std::optional<std::int64_t> message;
  // Ends a wait early when it becomes true (set from a signal handler, for example).
  const std::atomic<bool>* cancel = nullptr;
  // Hands the outcome over (prints and flushes it, say) before its messages are marked
  // delivered, while the perch's consumer lock is held; called once per successful call, also
  // with no messages. False leaves the messages pending and fails the call. Without it the
  // messages are marked before inbox_result returns them.
  std::function<bool(const InboxOutcome&)> hand_over;
  // A reader that makes many calls keeps its unmarked messages here across them (see
  // UnmarkedLedger); without one, a call's unmarked messages are forgotten when it returns.
  UnmarkedLedger* unmarked = nullptr;
};

// The pending messages of perch `id`, oldest first. Without `peek` they are chosen, handed over
// and marked delivered through a hand-out (see handout.hpp), so each is handed out once in all,
// and a reader that dies before marking leaves them to the next. Errors: "invalid perch id:
// <id>", "no perch <id>" (nothing is created), the hand-out's errors (the lock's, a spool that
// cannot be read or marked, "no pending message N for <id>", messages handed over but not
// marked), or a failed hand-over.
std::expected<InboxOutcome, std::string> inbox_result(std::string_view id,
                                                      const InboxRequest& request);

}  // namespace nuv
