// ring: send a question and wait for the answer to come back into the asker's spool.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "owl/outcomes.hpp"

namespace nuv {

// Sends `body` from `from` to `target` as send does, then, when the target is live, waits up to
// `timeout` for a message from `target` to arrive in `from`'s spool after the question and takes
// it: SentAndReplied with its body. NoPerch and EmptyMessage as send decides them; Queued when
// the target is not live (at once) or no answer came in time; Unconfirmed when send was
// unconfirmed (the question went to the listener without its word and could not be stored)
// and no answer came in time. Errors: "no perch <from>" when
// the asker has no perch for the answer to land in, and send's error when the question was
// neither delivered nor stored. `cancel`, when it becomes true, ends the wait early as a time-out
// does (Queued), and no answer is taken after it is seen.
std::expected<RingOutcome, std::string> ring_result(std::string_view target, std::string_view from,
                                                    std::string_view body,
                                                    std::chrono::milliseconds timeout,
                                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace nuv
