// ring: send a question and wait for the answer to come back into the asker's spool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "owl/outcomes.hpp"

namespace nuv {

// Hands a ring's answer over (prints and flushes it, say) while the asker's consumer lock is
// held, before the answer is marked delivered. False leaves the answer pending in the asker's
// inbox and fails the call.
using RingHandOver = std::function<bool(const RingOutcome&)>;

// Sends `body` from `from` to `target` as send does, then, when the target is live, waits up to
// `timeout` for a message from `target` to arrive in `from`'s spool after the question and takes
// it: SentAndReplied with its body. The answer is claimed under `from`'s consumer lock (two
// rings never take the same one), given to `hand_over` when there is one, and marked delivered
// only after that; a ring that dies in between leaves the answer pending in `from`'s inbox.
// NoPerch and EmptyMessage as send decides them; Queued when the target is not live (at once)
// or no answer came in time; Unconfirmed when send was unconfirmed (the question went to the
// listener without its word and could not be stored) and no answer came in time. Errors:
// "no perch <from>" when the asker has no perch for the answer to land in, send's error when
// the question was neither delivered nor stored, "cannot hand the answer over; it stays
// pending in <from>'s inbox" when `hand_over` returned false, and "answer handed over but not
// marked delivered: <why>". `cancel`, when it becomes true, ends the wait early as a time-out
// does (Queued); once it is seen under the consumer lock no answer is taken or handed over.
// A question that ring_ask sent, whose answer ring_answer looks for.
struct RingQuestion {
  std::string target;
  std::string from;
  RingOutcome outcome;     // the ring's outcome while no answer has come
  bool awaits = false;     // false: `outcome` is final (no perch, a blank message, queued)
  std::int64_t after = 0;  // the answer is numbered above this in `from`'s spool
  std::int64_t since = 0;  // and stored at this time or later
  std::string key;         // the question's key: the answer is the target's reply to it
};

// ring_result's first half: checks the asker's perch and consumer lock and sends the question.
// Its errors.
std::expected<RingQuestion, std::string> ring_ask(std::string_view target, std::string_view from,
                                                  std::string_view body);

// One look, without waiting, for the answer to `question`: taken, handed over and marked as
// ring_result does, or nothing yet (also when the consumer lock is busy, or when `cancel` is
// seen under the lock). ring_result's errors of a hand-over or a mark.
std::expected<std::optional<RingOutcome>, std::string> ring_answer(
    const RingQuestion& question, const std::atomic<bool>* cancel = nullptr,
    const RingHandOver& hand_over = {});

std::expected<RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                    std::string_view body,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel = nullptr,
                                                    const RingHandOver& hand_over = {});

}  // namespace nuv
