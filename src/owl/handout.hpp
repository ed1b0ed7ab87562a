// The one way every reader (inbox, the hooks, the listener, the MCP inbox) hands messages out of a
// perch's spool:
// 1. open a hand-out of the perch: its consumer lock is held from here on (a listener holds the
//    lock for its whole life and opens its hand-out without taking it again);
// 2. choose the pending messages, and prove before anything is handed over that they can be
//    marked delivered now (the spool writable, room on its disk, its write lock obtainable);
// 3. the reader hands them over (writes and flushes them, or answers with them); a failed
//    hand-over leaves them pending;
// 4. only then mark them delivered.
// A mark that fails keeps the numbers in the hand-out: every later mark of the same hand-out tries
// them again, and no later choice of it hands them out again. A message left unmarked when the
// reader ends stays pending, and the next reader hands it out again under the same number, as
// after a reader killed between steps 3 and 4.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch_lock.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"

namespace nuv {

// One consumer per perch at a time: the consumer lock of perch `id` (whose directory exists),
// waiting a few seconds for a holder that takes messages and lets go. Errors name the holder:
// "<id> is read by its listener (pid N); one consumer per perch at a time" at once when the
// perch's own live listener holds it, else "<id> is being read by pid N" after the wait, or
// the failure to open the lock file.
std::expected<FileLock, std::string> lock_perch_for_reading(std::string_view id);

// An open hand-out of one perch. Move-only: it holds the perch's consumer lock.
struct OpenHandout {
  std::string id;
  std::filesystem::path owlery;
  std::filesystem::path perch;           // the perch directory's name below `owlery`
  FileLock consumer;                     // not held by a listener's hand-out: the listener holds it
  std::optional<StoreConnection> spool;  // kept from a choice to the mark that follows it
  std::vector<std::int64_t> unmarked;    // handed out, not yet marked: never chosen again
};

// Which pending messages a hand-out chooses.
struct HandoutChoice {
  std::optional<std::size_t> limit;     // at most this many, oldest first (all without one)
  std::optional<std::int64_t> message;  // only the pending message of this number
};

// Opens a hand-out of perch `id` under its consumer lock. Errors: "invalid perch id: <id>",
// "no perch <id>" (nothing is created), or lock_perch_for_reading's.
std::expected<OpenHandout, std::string> open_handout(std::string_view id);

// The hand-out of a reader that holds perch `id`'s consumer lock itself (a listener).
OpenHandout held_handout(std::string_view id);

// The pending messages of `choice`, oldest first, without those handed out and still unmarked;
// when there are any, marking them is proved possible first (step 2). Changes nothing. Errors:
// "cannot read the messages in <spool>: <why>", "cannot mark messages read in <spool>: <why>;
// nothing was handed out", and for a numbered message "no pending message N for <id>".
std::expected<std::vector<SpoolMessage>, std::string> choose_handout(OpenHandout& handout,
                                                                     const HandoutChoice& choice);

// Marks the messages `handed` delivered, with every earlier message of the hand-out still
// unmarked, in one transaction (step 4). On failure they are all kept as unmarked and the error
// names them: "messages 3, 4 were handed out but not marked read (<why>); a later reader may hand
// them out again under the same numbers" ("message 3 was" for one).
std::expected<void, std::string> mark_handed(OpenHandout& handout,
                                             std::span<const std::int64_t> handed);

// The messages a long-running reader (an MCP server) handed out over several calls and could not
// mark yet. Shared by its calls: each seeds its hand-out with these numbers, so no call of that
// reader hands them out again and each retries their mark, and leaves behind what is still
// unmarked. Read and written under the perch's consumer lock and this mutex.
struct UnmarkedLedger {
  std::mutex mutex;
  std::vector<std::int64_t> ids;
};

// What a reader waiting for messages waits for, and what ends its wait besides them.
struct HandoutWait {
  HandoutChoice choice;
  // The wait's bound; a deadline already passed makes one look.
  std::chrono::steady_clock::time_point deadline;
  // Ends the wait early when it becomes true.
  const std::atomic<bool>* cancel = nullptr;
  // Asked before every look and at least every `still_every` while waiting: false ends the
  // wait (the reason to wait is gone: the owl went offline, its agent ended, a newer waiter).
  std::function<bool()> still;
  std::chrono::milliseconds still_every{250};
  // Whether a choice is worth waking for; without it any message is.
  std::function<bool(const std::vector<SpoolMessage>&)> worth;
  // A perch whose consumer lock another reader holds counts as empty until the deadline,
  // instead of ending the wait with the lock's error.
  bool busy_is_empty = false;
  // A reader that makes many calls: what its earlier calls handed out and could not mark,
  // read under the consumer lock at each look, so that it is never chosen again.
  UnmarkedLedger* unmarked = nullptr;
};

// The hand-out a wait ended with: open, its consumer lock held, for the reader to hand the
// messages over and then mark them (mark_handed).
struct WaitedHandout {
  OpenHandout handout;
  std::vector<SpoolMessage> messages;  // worth waking for; empty when the wait timed out
};

// Every reader's one wait for messages: watches perch `id`'s spool files (never a busy look at
// the database) and looks through a hand-out when they change, until the choice of
// `wait.choice` is worth waking for, and returns it with its open hand-out, so that each
// message is handed out once whoever else reads the perch. The hand-out's lock is held only for
// a look, never while waiting. At the deadline, the last look's hand-out with no messages.
// Nothing when cancel (seen after the first look, which is always made) or still() end the wait
// first, or a busy perch (busy_is_empty) at the deadline. Errors: open_handout's and choose_handout's.
std::expected<std::optional<WaitedHandout>, std::string> wait_for_handout(std::string_view id,
                                                                          const HandoutWait& wait);

}  // namespace nuv
