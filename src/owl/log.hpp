// The conversation as a record: every message stored in a home's spools, delivered or not,
// oldest first, read without taking or marking anything. A spool is read through its own
// read-only connection; nothing in the home is created or changed by looking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace nuv {

// One stored message.
struct LogEntry {
  std::string key;   // its 32-hex message key; empty for a message stored without one
  std::string from;  // the sender as it wrote itself (may be empty)
  std::string to;    // the perch whose spool holds it
  std::string body;
  std::int64_t created_at = 0;          // Unix seconds, as the spool stored it
  bool read = false;                    // taken (marked delivered) by a reader
  std::optional<std::int64_t> read_at;  // Unix seconds when a reader took it, where known
  std::optional<std::string> reply_to;  // the key of the message this one answers
  bool verified = false;                // the sender was proved to be the owl it names
  bool from_person = false;             // sent by a person, not by an agent
  std::int64_t number = 0;              // its number in the spool of `to`
  std::size_t depth = 0;                // replies above it that this log has shown
};

// Which messages a log shows. Every field narrows; none given shows everything.
struct LogQuery {
  std::optional<std::string> id = std::nullopt;    // only messages to or from this owl
  std::optional<std::string> from = std::nullopt;  // only messages this owl sent
  std::optional<std::int64_t> since =
      std::nullopt;  // only messages created at this Unix second or later
  std::optional<std::size_t> limit =
      std::nullopt;  // only the newest this many (still oldest first)
  std::optional<std::string> thread = std::nullopt;  // only this message and every reply below it
};

// How far a log has been read: for a reader that goes on with follow_log. Filled by read_log.
struct LogCursor {
  std::map<std::string, std::int64_t> read_up_to;       // per perch: the largest number read
  std::unordered_map<std::string, std::size_t> depths;  // keys shown so far and their depth
  bool started = false;
};

// Every message of `query` in the spools of the home `home`, oldest first (by store time,
// spools merged as they are read), each passed to `on_entry` as it is read; reading ends early
// when `on_entry` returns false. With `cursor`, records how far every spool was read. A spool
// that cannot be read is left out. Errors: "invalid owl id: <id>", "invalid message key:
// <key>", or a spool that fails in the middle of being read.
std::expected<void, std::string> scan_log(const std::filesystem::path& home, const LogQuery& query,
                                          const std::function<bool(const LogEntry&)>& on_entry,
                                          LogCursor* cursor = nullptr);

// The newest `limit` messages `owl` sent (still oldest first), with what their receivers did
// with them (`read`, `read_at`); with `key`, only that message. Errors as scan_log's.
std::expected<std::vector<LogEntry>, std::string> sent_messages(
    const std::filesystem::path& home, const std::string& owl, std::size_t limit,
    const std::optional<std::string>& key = std::nullopt);

// scan_log's entries as one list.
std::expected<std::vector<LogEntry>, std::string> read_log(const std::filesystem::path& home,
                                                           const LogQuery& query,
                                                           LogCursor* cursor = nullptr);

// The messages of `query` stored after those `cursor` covers (its `limit` is not used), oldest
// first, and the cursor moved past them. When there are none yet, waits for a spool of the
// home to change (the file watch the listeners use, a look every 50 ms) until there are,
// `deadline` passes or *stop (when given) becomes true; then the list may be empty. A cursor
// never filled covers every message stored before the call.
std::expected<std::vector<LogEntry>, std::string> follow_log(
    const std::filesystem::path& home, const LogQuery& query, LogCursor& cursor,
    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* stop);

}  // namespace nuv
