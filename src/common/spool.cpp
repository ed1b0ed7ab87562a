#include "common/spool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "common/owlery.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Other components of the tool create the same table and read its text back from
// sqlite_master, so the layout of this statement (12 and 8 spaces) is part of the format.
constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Spools made before these columns existed get them here; on every current file both fail
// with "duplicate column name" and change nothing.
constexpr std::array<std::string_view, 2> kUpgrades = {
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kPendingCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// The pending rule of kPendingCount, oldest first. LIMIT -1 means no limit. The casts keep a
// row that another writer stored with an odd storage class readable instead of stuck.
constexpr std::string_view kPeekPending =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) "
    "FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2";
// The pending rule of kPeekPending for the one message numbered ?2.
constexpr std::string_view kPeekOne =
    "SELECT id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER) "
    "FROM messages WHERE id = ?2 AND delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr std::string_view kTakePending =
    "UPDATE messages SET delivered = 1 WHERE id IN ("
    "SELECT id FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2) "
    "RETURNING id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER)";
constexpr std::string_view kMessageCount = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kBodyLengthTotal = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";

// nuv's own tables beside `messages` (see enqueue_keyed_message), made by the first write that
// needs one of them.
constexpr std::string_view kCreateOwnTables =
    "CREATE TABLE IF NOT EXISTS message_keys (key TEXT PRIMARY KEY, message_id INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS message_keys_by_message ON message_keys (message_id);"
    "CREATE TABLE IF NOT EXISTS message_meta (message_id INTEGER PRIMARY KEY, reply_to TEXT, "
    "verified INTEGER NOT NULL DEFAULT 0, person INTEGER NOT NULL DEFAULT 0, "
    "stored_at_us INTEGER, awaits_reply INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS message_receipts (message_id INTEGER PRIMARY KEY, read_at INTEGER "
    "NOT NULL)";
// The time a reader took a message: the first taking counts.
constexpr std::string_view kReceiptsOfIds =
    "INSERT OR IGNORE INTO message_receipts (message_id, read_at) "
    "SELECT value, ?2 FROM json_each(?1)";

constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
// The same budget as the connections' busy timeout: a spool that nobody has committed to for
// this long is taken to be stuck.
constexpr auto kRetryBudget = std::chrono::milliseconds(5000);
// The longest an operation waits in all while other writers keep committing ahead of it.
constexpr auto kLongestWait = std::chrono::seconds(60);

std::atomic<std::uint64_t> operations_retried{0};
std::atomic<std::uint64_t> attempts_retried{0};

bool is_busy(const StoreError& error) {
  return error.kind == StoreErrorKind::Sqlite &&
         (error.code == kSqliteBusy || error.code == kSqliteLocked);
}

// A short random pause that grows with the attempt number (1 ms up to 32 ms), so that
// processes that collided do not collide again in step.
void back_off(int attempt, Clock::time_point deadline) {
  thread_local std::minstd_rand random(std::random_device{}());
  const int ceiling = 1 << std::min(attempt, 5);
  auto pause = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, ceiling)(random));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::this_thread::sleep_for(std::min(pause, std::max(left, std::chrono::milliseconds(0))));
}

// What every commit to a spool changes: the size or the time of its WAL file or of the file
// itself (a checkpoint writes the file and empties or removes the WAL). Read without a lock.
struct SpoolMark {
  std::uintmax_t sizes[2] = {0, 0};
  fs::file_time_type times[2] = {};
  bool operator==(const SpoolMark&) const = default;
  fs::file_time_type newest() const { return std::max(times[0], times[1]); }
};

// A file's size and modification time; a missing file reads as size 0 at the clock's epoch.
void read_size_and_time(const fs::path& file, std::uintmax_t& size, fs::file_time_type& time) {
  std::error_code ec;
  size = fs::file_size(file, ec);
  if (ec) size = 0;
  time = fs::last_write_time(file, ec);
  if (ec) time = fs::file_time_type{};
}

SpoolMark spool_mark(const fs::path& spool) {
  SpoolMark mark;
  fs::path files[2] = {spool, spool};
  files[1] += "-wal";
  for (int i = 0; i < 2; ++i) read_size_and_time(files[i], mark.sizes[i], mark.times[i]);
  return mark;
}

// Runs one whole spool operation (open, statements, close) and starts it again while it fails
// with SQLITE_BUSY or SQLITE_LOCKED. SQLite answers some lock conflicts at once without
// waiting in the busy handler: switching a brand-new file to WAL while another connection
// holds a read lock on it is one. A step that failed busy committed nothing, so a repeated
// INSERT cannot store a message twice.
//
// It gives up once 5000 ms pass in which nobody committed to the spool. While other writers
// keep committing, this one is queued behind them rather than stuck: SQLite's busy handler
// does not serve waiters in order, and with many writers on one spool one of them can lose
// every race for the lock for longer than 5000 ms. Such a wait goes on, up to 60 s in all.
// The spool's files are looked at only when a wait reaches its end, never on the way there.
template <class Attempt>
auto with_busy_retry(const fs::path& spool, Attempt attempt) -> decltype(attempt()) {
  const auto started = Clock::now();
  const auto started_on_file_clock = fs::file_time_type::clock::now();
  auto deadline = started + kRetryBudget;
  std::optional<SpoolMark> mark;  // taken when the first wait ends
  for (int round = 0;; ++round) {
    auto result = attempt();
    if (result || !is_busy(result.error())) return result;
    const auto now = Clock::now();
    if (now >= deadline) {
      const SpoolMark seen = spool_mark(spool);
      const bool progressed = mark ? seen != *mark : seen.newest() > started_on_file_clock;
      if (!progressed || now - started >= kLongestWait) return result;
      mark = seen;
      deadline = now + kRetryBudget;
    }
    if (round == 0) operations_retried.fetch_add(1, std::memory_order_relaxed);
    attempts_retried.fetch_add(1, std::memory_order_relaxed);
    back_off(round, deadline);
  }
}

fs::path spool_file(const fs::path& perch, const fs::path& owlery) {
  return owlery / perch / "spool.db";
}

std::expected<StoreConnection, StoreError> open_spool_once(const fs::path& perch,
                                                           const fs::path& owlery) {
  const fs::path dir = owlery / perch;
  if (!path_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A directory made by another thread or process in the meantime is as good as ours.
    if (ec && !is_dir(dir))
      return std::unexpected(StoreError{StoreErrorKind::Io, 0, 0, ec.message()});
  }
  auto db = open_store(dir / "spool.db", kCreateMessages);
  if (!db) return db;
  for (const std::string_view upgrade : kUpgrades) {
    (void)run_script(*db, upgrade);  // ignored: fails harmlessly once the column exists
  }
  return db;
}

const RowMapping<std::int64_t> kFirstColumn = [](const StoreRow& row) {
  return read_int64(row, 0);
};

std::expected<SpoolMessage, StoreError> read_message(const StoreRow& row) {
  SpoolMessage message;
  auto id = read_int64(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto from = read_text_lossy(row, 1);
  if (!from) return std::unexpected(std::move(from.error()));
  auto body = read_text_lossy(row, 2);
  if (!body) return std::unexpected(std::move(body.error()));
  auto created_at = read_int64(row, 3);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return SpoolMessage{*id, std::move(*from), std::move(*body), *created_at};
}

// LIMIT's bound for `limit`: -1 for none.
std::int64_t limit_bound(std::optional<std::size_t> limit) {
  return limit ? static_cast<std::int64_t>(std::min<std::size_t>(*limit, INT64_MAX)) : -1;
}

// Runs `sql` (a peek or the take statement, with the time as ?1 and `second` as ?2) and maps
// every row it yields. The first row
// that cannot be read fails the whole call; inside a transaction that rolls the marking back.
std::expected<std::vector<SpoolMessage>, StoreError> read_messages(StoreConnection& db,
                                                                   std::string_view sql,
                                                                   std::int64_t second) {
  const StoreParam params[] = {unix_now(), second};
  std::vector<SpoolMessage> messages;
  std::optional<StoreError> bad_row;
  auto status = fetch_rows(db, sql, params, false, [&](const StoreRow& row) {
    auto message = read_message(row);
    if (!message) {
      bad_row = std::move(message.error());
      return false;
    }
    messages.push_back(std::move(*message));
    return true;
  });
  if (!status) return std::unexpected(std::move(status.error()));
  if (bad_row) return std::unexpected(std::move(*bad_row));
  // RETURNING yields rows in no promised order.
  std::ranges::sort(messages, {}, &SpoolMessage::id);
  if (auto annotated = annotate_messages(db, messages); !annotated)
    return std::unexpected(std::move(annotated.error()));
  return messages;
}

// Records now as the time the messages were taken, in the open write transaction on `db`.
std::expected<void, StoreError> note_receipts(StoreConnection& db,
                                              const std::vector<SpoolMessage>& messages) {
  if (messages.empty()) return {};
  std::string list = "[";
  for (const SpoolMessage& message : messages) {
    if (list.size() > 1) list.push_back(',');
    list += std::to_string(message.id);
  }
  list.push_back(']');
  if (auto created = run_script(db, kCreateOwnTables); !created) return created;
  const StoreParam params[] = {std::string_view(list), unix_now()};
  if (auto noted = run_statement(db, kReceiptsOfIds, params); !noted)
    return std::unexpected(std::move(noted.error()));
  return {};
}

// A reader never makes a perch: stop may be removing it, and an inbox for a missing perch
// is an error, not a new mailbox.
std::expected<StoreConnection, StoreError> open_existing_spool(const fs::path& perch,
                                                               const fs::path& owlery) {
  const fs::path dir = owlery / perch;
  if (!is_dir(dir)) {
    return std::unexpected(
        StoreError{StoreErrorKind::Io, 0, 0, "no perch directory: " + path_text(dir)});
  }
  auto db = open_store(dir / "spool.db", kCreateMessages);
  if (!db) return db;
  for (const std::string_view upgrade : kUpgrades) {
    (void)run_script(*db, upgrade);  // ignored: fails harmlessly once the column exists
  }
  return db;
}

constexpr auto kWaitTick = std::chrono::milliseconds(50);

}  // namespace

std::expected<StoreConnection, StoreError> open_spool(const fs::path& perch,
                                                      const fs::path& owlery) {
  return with_busy_retry(spool_file(perch, owlery), [&] { return open_spool_once(perch, owlery); });
}

std::expected<std::int64_t, StoreError> pending_count(const fs::path& perch,
                                                      const fs::path& owlery) {
  const fs::path spool = spool_file(perch, owlery);
  return with_busy_retry(spool, [&]() -> std::expected<std::int64_t, StoreError> {
    auto db = open_spool_once(perch, owlery);
    if (!db) return std::unexpected(std::move(db.error()));
    const StoreParam params[] = {unix_now()};
    return fetch_one<std::int64_t>(*db, kPendingCount, params, kFirstColumn);
  });
}

std::expected<void, StoreError> enqueue(const fs::path& perch, std::string_view from,
                                        std::string_view body, const fs::path& owlery) {
  const fs::path spool = spool_file(perch, owlery);
  auto stored = with_busy_retry(spool, [&]() -> std::expected<void, StoreError> {
    auto db = open_spool_once(perch, owlery);
    if (!db) return std::unexpected(std::move(db.error()));
    const StoreParam params[] = {from, body, unix_now(), std::int64_t{0}};
    auto inserted = run_statement(*db, kInsertMessage, params);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
  if (!stored) return stored;
  // Written only once the row is committed and the connection closed, so whoever sees the
  // marker finds the message. Failing to write it is ignored: the message is stored.
  (void)write_empty_marker(owlery / perch / ".has-messages");
  return {};
}

std::expected<SpoolStats, StoreError> spool_stats(const fs::path& perch, const fs::path& owlery) {
  return with_busy_retry(spool_file(perch, owlery), [&]() -> std::expected<SpoolStats, StoreError> {
    auto db = open_spool_once(perch, owlery);
    if (!db) return std::unexpected(std::move(db.error()));
    auto count = fetch_one<std::int64_t>(*db, kMessageCount, {}, kFirstColumn);
    if (!count) return std::unexpected(std::move(count.error()));
    auto length = fetch_one<std::int64_t>(*db, kBodyLengthTotal, {}, kFirstColumn);
    if (!length) return std::unexpected(std::move(length.error()));
    return SpoolStats{*count, *length};
  });
}

std::expected<std::vector<SpoolMessage>, StoreError> take_pending(
    const fs::path& perch, const fs::path& owlery, std::optional<std::size_t> limit) {
  return with_busy_retry(spool_file(perch, owlery),
                         [&]() -> std::expected<std::vector<SpoolMessage>, StoreError> {
                           auto db = open_existing_spool(perch, owlery);
                           if (!db) return std::unexpected(std::move(db.error()));
                           // Any failure below rolls back: nothing is marked that was not
                           // returned.
                           auto transaction = begin_write(*db);
                           if (!transaction) return std::unexpected(std::move(transaction.error()));
                           auto messages = read_messages(*db, kTakePending, limit_bound(limit));
                           if (!messages) return messages;
                           if (auto noted = note_receipts(*db, *messages); !noted)
                             return std::unexpected(std::move(noted.error()));
                           if (auto committed = transaction->commit(); !committed)
                             return std::unexpected(std::move(committed.error()));
                           return messages;
                         });
}

std::expected<std::vector<SpoolMessage>, StoreError> peek_pending(
    const fs::path& perch, const fs::path& owlery, std::optional<std::size_t> limit) {
  return with_busy_retry(spool_file(perch, owlery),
                         [&]() -> std::expected<std::vector<SpoolMessage>, StoreError> {
                           auto db = open_existing_spool(perch, owlery);
                           if (!db) return std::unexpected(std::move(db.error()));
                           return read_messages(*db, kPeekPending, limit_bound(limit));
                         });
}

namespace {

// One metadata query for a file's size and its modification time in the file system's finest
// unit. std::filesystem's time has whole seconds only in some standard libraries (MinGW's), and
// two commits in one second must still differ. A missing file reads as 0 and 0.
void read_size_and_stamp(const fs::path& file, std::uintmax_t& size, std::int64_t& stamp) {
  size = 0;
  stamp = 0;
#if defined(_WIN32)
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return;
  size = (std::uintmax_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  stamp = static_cast<std::int64_t>((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                    data.ftLastWriteTime.dwLowDateTime);
#else
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return;
  size = static_cast<std::uintmax_t>(info.st_size);
  stamp = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
#endif
}

}  // namespace

SpoolFilesMark spool_files_mark(const fs::path& perch, const fs::path& owlery) {
  SpoolFilesMark mark;
  const fs::path dir = owlery / perch;
  const fs::path files[3] = {dir / "spool.db", dir / "spool.db-wal", dir / ".has-messages"};
  for (int i = 0; i < 3; ++i) read_size_and_stamp(files[i], mark.sizes[i], mark.times[i]);
  return mark;
}

bool wait_for_spool_change(const fs::path& perch, const fs::path& owlery,
                           const SpoolFilesMark& since, Clock::time_point deadline,
                           const std::atomic<bool>* cancel) {
  for (;;) {
    if (spool_files_mark(perch, owlery) != since) return true;
    if (cancel != nullptr && cancel->load()) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kWaitTick, deadline - now));
  }
}

bool wait_for_spool_change(const fs::path& perch, const fs::path& owlery,
                           Clock::time_point deadline, const std::atomic<bool>* cancel) {
  return wait_for_spool_change(perch, owlery, spool_files_mark(perch, owlery), deadline, cancel);
}

std::int64_t unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch < decltype(since_epoch)::zero()) {
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(-since_epoch);
    throw FatalError("System clock before UNIX epoch",
                     "the clock reads " + std::to_string(before.count()) +
                         " seconds before 1970-01-01 00:00:00 UTC");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

SpoolRetryStats spool_retry_stats() {
  return SpoolRetryStats{operations_retried.load(std::memory_order_relaxed),
                         attempts_retried.load(std::memory_order_relaxed)};
}

namespace {

constexpr std::string_view kInsertMessageReturning =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, 0, 0) RETURNING id, created_at";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kHighWater = "SELECT COALESCE(MAX(id), 0) FROM messages";
// Kept apart from `messages`, whose layout other components share: one row per message that a
// ring took as its answer.
constexpr std::string_view kCreateRingClaims =
    "CREATE TABLE IF NOT EXISTS ring_claims (message_id INTEGER PRIMARY KEY)";
// Picking and recording are one statement and so one write transaction: of two processes that
// look at once, the second sees the first one's claim.
// Only a message that says it answers the question (its key, ?4) is the answer; with no key,
// any message from the target.
constexpr std::string_view kClaimReply =
    "INSERT INTO ring_claims (message_id) SELECT id FROM messages "
    "WHERE from_id = ?1 AND id > ?2 AND created_at >= ?3 AND delivered = 0 "
    "AND (?4 = '' OR id IN (SELECT message_id FROM message_meta WHERE reply_to = ?4)) "
    "AND id NOT IN (SELECT message_id FROM ring_claims) ORDER BY id LIMIT 1 "
    "RETURNING message_id";
constexpr std::string_view kSelectMessage =
    "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1";

}  // namespace

namespace {

// The (id, created_at) that an INSERT ... RETURNING id, created_at gives back.
std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> read_id_and_time(
    const StoreRow& row) {
  auto id = read_int64(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto created = read_int64(row, 1);
  if (!created) return std::unexpected(std::move(created.error()));
  return std::pair{*id, *created};
}

}  // namespace

std::expected<SpoolMessage, StoreError> enqueue_message(const fs::path& perch,
                                                        std::string_view from,
                                                        std::string_view body,
                                                        const fs::path& owlery) {
  return with_busy_retry(
      spool_file(perch, owlery), [&]() -> std::expected<SpoolMessage, StoreError> {
        auto db = open_spool_once(perch, owlery);
        if (!db) return std::unexpected(std::move(db.error()));
        const StoreParam params[] = {from, body, unix_now()};
        auto stored = fetch_one<std::pair<std::int64_t, std::int64_t>>(*db, kInsertMessageReturning,
                                                                       params, read_id_and_time);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return SpoolMessage{stored->first, std::string(from), std::string(body), stored->second};
      });
}

namespace {

// message_keys (in kCreateOwnTables) holds the key of every message that came with one, so
// that a message reaching the spool by two roads (the listener and the sender's fallback) is
// stored once.
// Beside it, message_meta holds what a log shows of a message that `messages` has no column
// for: which message it answers, whether its sender was proved, whether a person sent it, and
// its store time to the microsecond (messages of one second in two spools are shown in the
// order they were stored). The index on message_keys lets a log find each message's key
// without a scan.
// NULLIF keeps "no reply" NULL: a bound text cannot be.
constexpr std::string_view kInsertMeta =
    "INSERT INTO message_meta (message_id, reply_to, verified, person, stored_at_us, "
    "awaits_reply) VALUES (?1, NULLIF(?2, ''), ?3, ?4, ?5, ?6)";

std::int64_t unix_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
constexpr std::string_view kInsertUnlessKeyed =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "SELECT ?1, ?2, ?3, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM message_keys WHERE key = ?4) "
    "RETURNING id, created_at";
constexpr std::string_view kInsertKey =
    "INSERT INTO message_keys (key, message_id) VALUES (?1, ?2)";

}  // namespace

std::expected<std::optional<SpoolMessage>, StoreError> enqueue_keyed_message(
    const fs::path& perch, std::string_view key, std::string_view from, std::string_view body,
    const fs::path& owlery, const MessageMeta& meta) {
  using Result = std::expected<std::optional<SpoolMessage>, StoreError>;
  return with_busy_retry(spool_file(perch, owlery), [&]() -> Result {
    auto db = open_spool_once(perch, owlery);
    if (!db) return std::unexpected(std::move(db.error()));
    // The look for the key and the two inserts see one state of the spool: of two writers
    // with the same key, the second waits for the first one's commit and then finds its key.
    // Any failure below rolls back, so a retry starts from nothing.
    auto transaction = begin_write(*db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto created = run_script(*db, kCreateOwnTables); !created)
      return std::unexpected(std::move(created.error()));
    const StoreParam params[] = {from, body, unix_now(), key};
    auto stored = fetch_one<std::pair<std::int64_t, std::int64_t>>(*db, kInsertUnlessKeyed, params,
                                                                   read_id_and_time);
    if (!stored && stored.error().kind == StoreErrorKind::NoRows) {
      // The key is there: the message is stored already. Nothing was written.
      if (auto committed = transaction->commit(); !committed)
        return std::unexpected(std::move(committed.error()));
      return std::optional<SpoolMessage>();
    }
    if (!stored) return std::unexpected(std::move(stored.error()));
    const StoreParam key_params[] = {key, stored->first};
    if (auto keyed = run_statement(*db, kInsertKey, key_params); !keyed)
      return std::unexpected(std::move(keyed.error()));
    const std::string_view reply_to = meta.reply_to ? std::string_view(*meta.reply_to) : "";
    const StoreParam meta_params[] = {stored->first,
                                      reply_to,
                                      std::int64_t{meta.verified},
                                      std::int64_t{meta.from_person},
                                      unix_now_us(),
                                      std::int64_t{meta.awaits_reply}};
    if (auto noted = run_statement(*db, kInsertMeta, meta_params); !noted)
      return std::unexpected(std::move(noted.error()));
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(std::move(committed.error()));
    return std::optional<SpoolMessage>(SpoolMessage{stored->first, std::string(from),
                                                    std::string(body), stored->second,
                                                    std::string(key), meta});
  });
}

std::expected<bool, StoreError> enqueue_keyed(const fs::path& perch, std::string_view key,
                                              std::string_view from, std::string_view body,
                                              const fs::path& owlery, const MessageMeta& meta) {
  auto stored = enqueue_keyed_message(perch, key, from, body, owlery, meta);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return false;
  // As enqueue: written once the row is committed, its failure ignored.
  (void)write_empty_marker(owlery / perch / ".has-messages");
  return true;
}

std::expected<void, StoreError> mark_delivered(const fs::path& perch, const fs::path& owlery,
                                               std::int64_t id) {
  return with_busy_retry(spool_file(perch, owlery), [&]() -> std::expected<void, StoreError> {
    auto db = open_spool_once(perch, owlery);
    if (!db) return std::unexpected(std::move(db.error()));
    const StoreParam params[] = {id};
    auto updated = run_statement(*db, kMarkDelivered, params);
    if (!updated) return std::unexpected(std::move(updated.error()));
    return {};
  });
}

namespace {

// The probe's two steps: a pending row marked, then unmarked only when the first step marked it.
constexpr std::string_view kProbeMark =
    "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kProbeUnmark = "UPDATE messages SET delivered = 0 WHERE id = ?1";
// A probe changes nothing worth a wait for the disk; the mark that follows waits for both.
constexpr std::string_view kSyncOff = "PRAGMA synchronous = OFF";
constexpr std::string_view kSyncFull = "PRAGMA synchronous = FULL";
// The numbers travel as one bound JSON array, so that one statement marks them all.
constexpr std::string_view kMarkDeliveredIds =
    "UPDATE messages SET delivered = 1 WHERE id IN (SELECT value FROM json_each(?1))";

}  // namespace

std::expected<StoreConnection, StoreError> open_spool_for_reading(const fs::path& perch,
                                                                  const fs::path& owlery) {
  return with_busy_retry(spool_file(perch, owlery),
                         [&] { return open_existing_spool(perch, owlery); });
}

std::expected<std::vector<SpoolMessage>, StoreError> choose_pending(
    StoreConnection& db, const fs::path& perch, const fs::path& owlery,
    std::optional<std::size_t> limit, std::optional<std::int64_t> message) {
  return with_busy_retry(spool_file(perch, owlery), [&] {
    return message ? read_messages(db, kPeekOne, *message)
                   : read_messages(db, kPeekPending, limit_bound(limit));
  });
}

std::expected<void, StoreError> probe_marking(StoreConnection& db, const fs::path& perch,
                                              const fs::path& owlery, std::int64_t id) {
  return with_busy_retry(spool_file(perch, owlery), [&]() -> std::expected<void, StoreError> {
    if (auto off = run_script(db, kSyncOff); !off) return off;
    auto probed = [&]() -> std::expected<void, StoreError> {
      auto transaction = begin_write(db);
      if (!transaction) return std::unexpected(std::move(transaction.error()));
      const StoreParam params[] = {id};
      auto marked = run_statement(db, kProbeMark, params);
      if (!marked) return std::unexpected(std::move(marked.error()));
      if (*marked > 0) {
        if (auto unmarked = run_statement(db, kProbeUnmark, params); !unmarked)
          return std::unexpected(std::move(unmarked.error()));
      }
      return transaction->commit();
    }();
    if (auto full = run_script(db, kSyncFull); !full && probed) return full;
    return probed;
  });
}

std::expected<void, StoreError> mark_delivered_ids(StoreConnection& db, const fs::path& perch,
                                                   const fs::path& owlery,
                                                   std::span<const std::int64_t> ids) {
  if (ids.empty()) return {};
  std::string list = "[";
  for (const std::int64_t id : ids) {
    if (list.size() > 1) list.push_back(',');
    list += std::to_string(id);
  }
  list.push_back(']');
  // Marking is idempotent, so an attempt that failed busy is simply run again.
  return with_busy_retry(spool_file(perch, owlery), [&]() -> std::expected<void, StoreError> {
    auto transaction = begin_write(db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    const StoreParam params[] = {std::string_view(list), unix_now()};
    if (auto updated = run_statement(db, kMarkDeliveredIds, std::span(params, 1)); !updated)
      return std::unexpected(std::move(updated.error()));
    if (auto created = run_script(db, kCreateOwnTables); !created) return created;
    if (auto noted = run_statement(db, kReceiptsOfIds, params); !noted)
      return std::unexpected(std::move(noted.error()));
    return transaction->commit();
  });
}

std::expected<std::int64_t, StoreError> spool_high_water(const fs::path& perch,
                                                         const fs::path& owlery) {
  return with_busy_retry(spool_file(perch, owlery),
                         [&]() -> std::expected<std::int64_t, StoreError> {
                           auto db = open_spool_once(perch, owlery);
                           if (!db) return std::unexpected(std::move(db.error()));
                           return fetch_one<std::int64_t>(*db, kHighWater, {}, kFirstColumn);
                         });
}

std::expected<std::optional<SpoolMessage>, StoreError> claim_reply(
    const fs::path& perch, const fs::path& owlery, std::string_view from, std::int64_t after,
    std::int64_t since, std::string_view reply_to) {
  const fs::path spool = spool_file(perch, owlery);
  // The claim alone is retried when busy: once it has committed, the message is this caller's,
  // and repeating it would take a second one.
  auto claimed =
      with_busy_retry(spool, [&]() -> std::expected<std::optional<std::int64_t>, StoreError> {
        auto db = open_spool_once(perch, owlery);
        if (!db) return std::unexpected(std::move(db.error()));
        if (auto created = run_script(*db, kCreateRingClaims); !created) {
          return std::unexpected(std::move(created.error()));
        }
        if (auto created = run_script(*db, kCreateOwnTables); !created) {
          return std::unexpected(std::move(created.error()));
        }
        const StoreParam params[] = {from, after, since, reply_to};
        auto id = fetch_one<std::int64_t>(*db, kClaimReply, params, kFirstColumn);
        if (id) return std::optional<std::int64_t>(*id);
        if (id.error().kind == StoreErrorKind::NoRows) return std::optional<std::int64_t>();
        return std::unexpected(std::move(id.error()));
      });
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return std::optional<SpoolMessage>();
  using Result = std::expected<std::optional<SpoolMessage>, StoreError>;
  return with_busy_retry(spool, [&]() -> Result {
    auto db = open_spool_once(perch, owlery);
    if (!db) return std::unexpected(std::move(db.error()));
    const StoreParam params[] = {**claimed};
    auto message = fetch_one<SpoolMessage>(*db, kSelectMessage, params, read_message);
    if (!message) return std::unexpected(std::move(message.error()));
    std::vector<SpoolMessage> one{std::move(*message)};
    if (auto annotated = annotate_messages(*db, one); !annotated)
      return std::unexpected(std::move(annotated.error()));
    return std::optional<SpoolMessage>(std::move(one.front()));
  });
}

}  // namespace nuv

namespace nuv {
namespace {

// nuv's own tables beside `messages`, as a log reads them. A spool that has not got one yet (it
// is made by the first write that needs it) is read through an empty stand-in of the same shape
// in the connection's private temporary schema, so that one statement reads every spool and
// the spool itself is not touched.
struct OwnTable {
  std::string_view name;
  std::string_view stand_in;
};
constexpr OwnTable kOwnTables[] = {
    {"message_keys",
     "CREATE TEMP TABLE message_keys (key TEXT PRIMARY KEY, message_id INTEGER NOT NULL)"},
    {"message_meta",
     "CREATE TEMP TABLE message_meta (message_id INTEGER PRIMARY KEY, reply_to TEXT, "
     "verified INTEGER NOT NULL DEFAULT 0, person INTEGER NOT NULL DEFAULT 0, "
     "stored_at_us INTEGER, awaits_reply INTEGER NOT NULL DEFAULT 0)"},
    {"message_receipts",
     "CREATE TEMP TABLE message_receipts (message_id INTEGER PRIMARY KEY, read_at INTEGER NOT "
     "NULL)"},
};
constexpr std::string_view kHasTable =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";
// ?4 = 1 narrows to one sender.
constexpr std::string_view kLogRows =
    "SELECT m.id, CAST(m.from_id AS TEXT), CAST(m.body AS TEXT), CAST(m.created_at AS INTEGER), "
    "m.delivered, k.key, r.read_at, x.reply_to, x.verified, x.person, x.stored_at_us "
    "FROM messages m LEFT JOIN message_keys k ON k.message_id = m.id "
    "LEFT JOIN message_meta x ON x.message_id = m.id "
    "LEFT JOIN message_receipts r ON r.message_id = m.id "
    "WHERE m.id > ?1 AND m.id <= ?2 AND m.created_at >= ?3 AND (?4 = 0 OR m.from_id = ?5) "
    "ORDER BY m.id";
// How long a log reader waits for a writer's lock before it gives the spool up for this look.
constexpr int kLogBusyMs = 2000;

std::expected<StoreConnection, StoreError> open_log_connection(const fs::path& perch,
                                                               const fs::path& owlery) {
  auto db = open_read_only(spool_file(perch, owlery), kLogBusyMs);
  if (!db) return db;
  for (const OwnTable& table : kOwnTables) {
    const StoreParam params[] = {table.name};
    auto count = fetch_one<std::int64_t>(*db, kHasTable, params, kFirstColumn);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count > 0) continue;
    if (auto made = run_script(*db, table.stand_in); !made)
      return std::unexpected(std::move(made.error()));
  }
  return db;
}

std::optional<std::int64_t> optional_int(const StoreRow& row, int index) {
  if (is_null_column(row, index)) return std::nullopt;
  auto value = read_int64(row, index);
  if (!value) return std::nullopt;  // a value of another kind counts as unknown
  return *value;
}

std::optional<std::string> optional_text(const StoreRow& row, int index) {
  if (is_null_column(row, index)) return std::nullopt;
  auto value = read_text_lossy(row, index);
  if (!value) return std::nullopt;  // a value of another kind counts as unknown
  return std::move(*value);
}

}  // namespace

std::expected<SpoolLogReader, StoreError> open_spool_log(const fs::path& perch,
                                                         const fs::path& owlery,
                                                         const SpoolLogQuery& query) {
  auto db = open_log_connection(perch, owlery);
  if (!db) return std::unexpected(std::move(db.error()));
  SpoolLogReader reader{std::move(*db), {}};
  const std::string_view from = query.from ? std::string_view(*query.from) : std::string_view();
  const StoreParam params[] = {query.after, query.up_to, query.since,
                               std::int64_t{query.from ? 1 : 0}, from};
  auto rows = open_cursor(reader.db, kLogRows, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  reader.rows = std::move(*rows);
  return reader;
}

std::expected<std::optional<SpoolLogRow>, StoreError> next_spool_log_row(SpoolLogReader& reader) {
  auto stepped = step_cursor(reader.rows);
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::optional<SpoolLogRow>();
  const StoreRow row = cursor_row(reader.rows);
  auto message = read_message(row);
  if (!message) return std::unexpected(std::move(message.error()));
  SpoolLogRow out;
  out.id = message->id;
  out.from = std::move(message->from);
  out.body = std::move(message->body);
  out.created_at = message->created_at;
  out.delivered = optional_int(row, 4).value_or(0) != 0;
  out.key = optional_text(row, 5).value_or("");
  out.read_at = optional_int(row, 6);
  out.reply_to = optional_text(row, 7);
  out.verified = optional_int(row, 8).value_or(0) != 0;
  out.from_person = optional_int(row, 9).value_or(0) != 0;
  out.stored_at_us = optional_int(row, 10).value_or(out.created_at * 1'000'000);
  return std::optional<SpoolLogRow>(std::move(out));
}

std::expected<std::int64_t, StoreError> spool_log_high_water(const fs::path& perch,
                                                             const fs::path& owlery) {
  auto db = open_read_only(spool_file(perch, owlery), kLogBusyMs);
  if (!db) return std::unexpected(std::move(db.error()));
  return fetch_one<std::int64_t>(*db, kHighWater, {}, kFirstColumn);
}

namespace {

constexpr std::string_view kHasMeta =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'message_meta'";
constexpr std::string_view kMetaOfIds =
    "SELECT j.value, k.key, x.reply_to, x.verified, x.person, x.awaits_reply "
    "FROM json_each(?1) j LEFT JOIN message_keys k ON k.message_id = j.value "
    "LEFT JOIN message_meta x ON x.message_id = j.value";

}  // namespace

std::expected<void, StoreError> annotate_messages(StoreConnection& db,
                                                  std::vector<SpoolMessage>& messages) {
  if (messages.empty()) return {};
  // A spool that no keyed message has reached has neither table: nothing to add.
  auto has = fetch_one<std::int64_t>(db, kHasMeta, {}, kFirstColumn);
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has == 0) return {};
  std::string list = "[";
  for (const SpoolMessage& message : messages) {
    if (list.size() > 1) list.push_back(',');
    list += std::to_string(message.id);
  }
  list.push_back(']');
  const StoreParam params[] = {std::string_view(list)};
  return fetch_rows(db, kMetaOfIds, params, false, [&](const StoreRow& row) {
    const std::optional<std::int64_t> id = optional_int(row, 0);
    auto found = std::ranges::find(messages, id.value_or(0), &SpoolMessage::id);
    if (found == messages.end()) return true;
    found->key = optional_text(row, 1).value_or("");
    found->meta.reply_to = optional_text(row, 2);
    found->meta.verified = optional_int(row, 3).value_or(0) != 0;
    found->meta.from_person = optional_int(row, 4).value_or(0) != 0;
    found->meta.awaits_reply = optional_int(row, 5).value_or(0) != 0;
    return true;
  });
}

}  // namespace nuv
