// The owl's mailbox: read (and take) the messages waiting in its spool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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
};

// The pending messages of perch `id`, oldest first; without `peek` they are marked delivered
// as they are read, so each is returned once in all. Errors: "invalid perch id: <id>",
// "no perch <id>" (nothing is created), or the spool's error text.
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
