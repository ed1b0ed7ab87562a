// The per-perch message spool: <owlery>/<perch>/spool.db with one table `messages`.
// Every operation opens its own connection and closes it before returning. An operation that
// meets SQLITE_BUSY or SQLITE_LOCKED is started again after a short random pause, for up to
// 5000 ms in all, before that error is returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame.hpp"
#include "common/store.hpp"

namespace nuv {

// Result of spool_stats.
struct SpoolStats {
  std::int64_t message_count = 0;      // every row, delivered or not
  std::int64_t body_length_total = 0;  // sum of LENGTH(body); 0 for an empty table
};

// `perch` is the perch directory's real name: one path component below `owlery`
// (callers with a text id pass path_from_utf8(id)).
// A spool that is busy or locked is waited for; an operation gives up with SQLITE_BUSY once
// 5000 ms pass in which nobody committed to the spool, and after 60 s in any case.

// Opens the perch's spool, creating the perch directory, the file and the table when missing,
// and runs the two column upgrades (their failure ignored).
std::expected<StoreConnection, StoreError> open_spool(const std::filesystem::path& perch,
                                                      const std::filesystem::path& owlery);

// Undelivered messages that have not expired at this second.
std::expected<std::int64_t, StoreError> pending_count(const std::filesystem::path& perch,
                                                      const std::filesystem::path& owlery);

// Stores one message (ttl 0, not deferred) and then writes the empty .has-messages marker.
std::expected<void, StoreError> enqueue(const std::filesystem::path& perch, std::string_view from,
                                        std::string_view body, const std::filesystem::path& owlery);

// Row count and body length total of the perch's spool.
std::expected<SpoolStats, StoreError> spool_stats(const std::filesystem::path& perch,
                                                  const std::filesystem::path& owlery);

// One pending message as the owl reads it from its spool.
struct SpoolMessage {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
  std::string key = {};   // its message key; empty when it came without one
  MessageMeta meta = {};  // what the spool's own tables know of it (all unset without a key)
};

// The pending messages (undelivered and unexpired, the rule of pending_count), oldest first,
// at most `limit` (all without one), each marked delivered in the same write transaction that
// selects it: two readers never both get a message, and no message is marked without being
// returned. Texts that are not valid UTF-8 come back with U+FFFD in place of the bad bytes.
// Creates neither the perch directory nor anything else but the spool file inside it; a
// missing perch directory is an Io error.
std::expected<std::vector<SpoolMessage>, StoreError> take_pending(
    const std::filesystem::path& perch, const std::filesystem::path& owlery,
    std::optional<std::size_t> limit);

// The same selection as take_pending, changing nothing.
std::expected<std::vector<SpoolMessage>, StoreError> peek_pending(
    const std::filesystem::path& perch, const std::filesystem::path& owlery,
    std::optional<std::size_t> limit);

// Sizes and modification times of the spool's files (spool.db, spool.db-wal, .has-messages);
// every commit and every enqueue changes at least one of them. Missing files read as empty.
// The times are the file system's own, to its finest unit (nanoseconds, or 100 ns on
// Windows): two commits in one second differ there even when no size changes.
struct SpoolFilesMark {
  std::uintmax_t sizes[3] = {0, 0, 0};
  std::int64_t times[3] = {0, 0, 0};
  bool operator==(const SpoolFilesMark&) const = default;
};
SpoolFilesMark spool_files_mark(const std::filesystem::path& perch,
                                const std::filesystem::path& owlery);

// Blocks until the spool's files differ from `since`, `deadline` passes or *cancel (when
// given) becomes true. Looks at file metadata every 50 ms and never opens the database.
// True when the files changed.
bool wait_for_spool_change(const std::filesystem::path& perch, const std::filesystem::path& owlery,
                           const SpoolFilesMark& since,
                           std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>* cancel);

// The same, from the files as they are when it is called.
bool wait_for_spool_change(const std::filesystem::path& perch, const std::filesystem::path& owlery,
                           std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>* cancel);

// Stores one message as enqueue does, but without the .has-messages marker, and returns it as
// stored (its id and time). For a receiver that hands the message on at once and then marks it.
std::expected<SpoolMessage, StoreError> enqueue_message(const std::filesystem::path& perch,
                                                        std::string_view from,
                                                        std::string_view body,
                                                        const std::filesystem::path& owlery);

// Stores one message under its key (see new_message_key) unless the spool already holds a
// message with that key: the message, its key and `meta` (with the store time in microseconds)
// are written in one transaction, to `messages` and to the spool's own tables `message_keys`
// and `message_meta` (made on first use, with `message_receipts`). The message as stored, or
// nothing when the key was there already. Writes no .has-messages marker.
std::expected<std::optional<SpoolMessage>, StoreError> enqueue_keyed_message(
    const std::filesystem::path& perch, std::string_view key, std::string_view from,
    std::string_view body, const std::filesystem::path& owlery, const MessageMeta& meta = {});

// The same for a sender: true when it stored the message (then the .has-messages marker is
// written, as enqueue writes it), false when the key was there already.
std::expected<bool, StoreError> enqueue_keyed(const std::filesystem::path& perch,
                                              std::string_view key, std::string_view from,
                                              std::string_view body,
                                              const std::filesystem::path& owlery,
                                              const MessageMeta& meta = {});

// Fills in `key` and `meta` of each message from the spool's own tables on `db`; messages
// those tables do not know stay as they are. Changes nothing in the spool.
std::expected<void, StoreError> annotate_messages(StoreConnection& db,
                                                  std::vector<SpoolMessage>& messages);

// Marks one message delivered; a message that is not there changes nothing.
std::expected<void, StoreError> mark_delivered(const std::filesystem::path& perch,
                                               const std::filesystem::path& owlery,
                                               std::int64_t id);

// A reader's own connection to the existing spool of the perch, kept from choosing messages to
// marking them: no transaction stays open in between, so writers never wait for the reader.
// Creates nothing; a missing perch directory is an Io error.
std::expected<StoreConnection, StoreError> open_spool_for_reading(
    const std::filesystem::path& perch, const std::filesystem::path& owlery);

// On `db`: the pending messages (the selection of peek_pending, at most `limit`), or with
// `message` only the pending message of that number (none when it is not pending). Changes
// nothing.
std::expected<std::vector<SpoolMessage>, StoreError> choose_pending(
    StoreConnection& db, const std::filesystem::path& perch, const std::filesystem::path& owlery,
    std::optional<std::size_t> limit, std::optional<std::int64_t> message);

// On `db`: whether message `id` could be marked delivered now, changing nothing. Its row is
// marked and unmarked again in one write transaction, committed without waiting for the disk;
// the error (SQLITE_READONLY, SQLITE_FULL, busy past the wait, ...) is the one marking would
// meet. A message that is not pending is not written.
std::expected<void, StoreError> probe_marking(StoreConnection& db,
                                              const std::filesystem::path& perch,
                                              const std::filesystem::path& owlery, std::int64_t id);

// On `db`: marks the messages numbered `ids` delivered, all in one transaction; numbers that are
// not there change nothing.
std::expected<void, StoreError> mark_delivered_ids(StoreConnection& db,
                                                   const std::filesystem::path& perch,
                                                   const std::filesystem::path& owlery,
                                                   std::span<const std::int64_t> ids);

// The largest message number the spool has handed out so far (0 for an empty spool): every
// message stored later has a larger one.
std::expected<std::int64_t, StoreError> spool_high_water(const std::filesystem::path& perch,
                                                         const std::filesystem::path& owlery);

// Takes the oldest undelivered message from `from` numbered above `after`, created at `since`
// or later and replying to the message keyed `reply_to` (any message when it is empty), that no
// earlier call has taken: it is recorded as taken (in the spool's
// ring_claims table, in the same statement that picks it, so two processes never take the same
// one) but not marked delivered. The caller marks it (mark_delivered) once it has handed it
// over; until then it stays pending in the perch's inbox, so a taker that dies in between
// leaves it to the perch's next reader. Nothing when there is none.
std::expected<std::optional<SpoolMessage>, StoreError> claim_reply(
    const std::filesystem::path& perch, const std::filesystem::path& owlery, std::string_view from,
    std::int64_t after, std::int64_t since, std::string_view reply_to);

// One stored message with what the spool's own tables know of it, for a log.
struct SpoolLogRow {
  std::int64_t id = 0;
  std::string key;  // empty when it came without one
  std::string from;
  std::string body;
  std::int64_t created_at = 0;
  bool delivered = false;
  std::optional<std::int64_t> read_at;
  std::optional<std::string> reply_to;
  bool verified = false;
  bool from_person = false;
  std::int64_t stored_at_us = 0;  // microseconds since 1970 where known, else created_at's
};

// Which rows of one spool a log reads.
struct SpoolLogQuery {
  std::int64_t after = 0;           // numbers above this
  std::int64_t up_to = INT64_MAX;   // and at most this
  std::int64_t since = 0;           // created at this second or later
  std::optional<std::string> from;  // only from this sender
};

// A log's reader of one spool: its read-only connection and the running statement (declared
// after the connection, so it is finalized first).
struct SpoolLogReader {
  StoreConnection db;
  StoreCursor rows;
};

// Opens the spool of `perch` read-only (creating nothing; a missing file is an error) and starts
// reading the rows of `query` in the order they were stored.
std::expected<SpoolLogReader, StoreError> open_spool_log(const std::filesystem::path& perch,
                                                         const std::filesystem::path& owlery,
                                                         const SpoolLogQuery& query);

// The reader's next row, nothing at the end, or the error that ended the reading.
std::expected<std::optional<SpoolLogRow>, StoreError> next_spool_log_row(SpoolLogReader& reader);

// The largest message number in the spool of `perch` (0 when empty), read without creating
// anything; an error when the spool file is missing or cannot be read.
std::expected<std::int64_t, StoreError> spool_log_high_water(const std::filesystem::path& perch,
                                                             const std::filesystem::path& owlery);

// Whole seconds since the UNIX epoch; throws FatalError "System clock before UNIX epoch".
std::int64_t unix_now();

// How often, in this process, a spool operation met SQLITE_BUSY or SQLITE_LOCKED and was
// started again: `operations` counts operations whose first attempt was busy (each would have
// failed without the retry), `attempts` every repeated attempt.
struct SpoolRetryStats {
  std::uint64_t operations = 0;
  std::uint64_t attempts = 0;
};
SpoolRetryStats spool_retry_stats();

}  // namespace nuv
