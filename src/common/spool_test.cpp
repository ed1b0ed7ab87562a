/*
 * Exercises the per-perch spool end to end through its public calls, checking the results against
 * what a separate SQLite connection reads straight from spool.db. The Spool fixture gives each
 * test a fresh temporary home whose owlery directory is created lazily by the spool calls
 * themselves. Small helpers map raw rows into Message and run the test's own SQL, which lets tests
 * plant rows that the public API would never write. Further tests cover the pending rule at the
 * second boundaries, schema upgrades, path errors, busy-lock waiting, concurrent writers and
 * takers, and change waiting.
 */
#include "common/spool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using nuv_test::ScopedCurrentDir;
using nuv_test::ScopedEnv;
using nuv_test::TempHome;

// The text SQLite keeps in sqlite_master for the messages table (it drops IF NOT EXISTS).
constexpr std::string_view kStoredSchema =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Mirrors every column of the messages table in stored order, so a test can see fields such as
// ttl_seconds and deferred that SpoolMessage does not carry.
struct Message {
  std::int64_t id;
  std::string from_id;
  std::string body;
  std::int64_t created_at;
  std::int64_t ttl_seconds;
  std::int64_t delivered;
  std::int64_t deferred;
};

// Expects the seven columns in the order of the SELECT in messages_of. Any read error ends the
// mapping and becomes the row's error.
const RowMapping<Message> kMessage = [](const StoreRow& row) -> std::expected<Message, StoreError> {
  std::int64_t numbers[7] = {};
  // The numbers array is indexed by column. Slots 1 and 2 stay zero because those columns are text
  // and are read separately below.
  for (int i : {0, 3, 4, 5, 6}) {
    auto value = read_int64(row, i);
    if (!value) return std::unexpected(value.error());
    numbers[i] = *value;
  }
  auto from = read_text(row, 1);
  if (!from) return std::unexpected(from.error());
  auto body = read_text(row, 2);
  if (!body) return std::unexpected(body.error());
  return Message{numbers[0], *from, *body, numbers[3], numbers[4], numbers[5], numbers[6]};
};

const RowMapping<std::string> kText = [](const StoreRow& row) { return read_text(row, 0); };

// Every row of the perch's spool, read through a connection of our own.
std::vector<Message> messages_of(const fs::path& spool_file) {
  // Any open or query failure yields an empty vector rather than an error. A test that expects
  // rows then fails on the size check instead of crashing.
  auto db = open_connection(spool_file);
  if (!db) return {};
  auto rows = fetch_all<Message>(*db,
                                 "SELECT id, from_id, body, created_at, ttl_seconds, delivered, "
                                 "deferred FROM messages ORDER BY id",
                                 kMessage);
  return rows ? *rows : std::vector<Message>{};
}

// Column names come in table order, so the comparison in the upgrade test also checks where the
// added columns landed.
std::vector<std::string> column_names(const fs::path& spool_file) {
  auto db = open_connection(spool_file);
  if (!db) return {};
  auto names = fetch_all<std::string>(*db, "SELECT name FROM pragma_table_info('messages')",
                                      [](const StoreRow& row) { return read_text(row, 0); });
  return names ? *names : std::vector<std::string>{};
}

// Reads the whole file as raw bytes. A missing file gives an empty string.
std::string file_contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets its own TempHome, and the owlery path below it does not exist until a spool call
// creates it.
class Spool : public testing::Test {
 protected:
  fs::path owlery() const { return temp_.path() / "owlery"; }
  fs::path spool_file(std::string_view perch) const {
    return owlery() / path_from_utf8(perch) / "spool.db";
  }
  // Runs SQL of the test's own on a perch's spool (creating it first).
  void exec(std::string_view perch, std::string_view sql) {
    // open_spool runs first so the messages table exists before the test's SQL touches it. An
    // ASSERT failure here returns from exec only, and the calling test goes on.
    ASSERT_OK(open_spool(path_from_utf8(perch), owlery()));
    auto db = open_connection(spool_file(perch));
    ASSERT_OK(db);
    ASSERT_OK(run_script(*db, sql));
  }

  TempHome temp_;
};

// A read-only count is still the first operation here, and it must build the directory, the file,
// the table in WAL mode and no extra index.
TEST_F(Spool, PendingCountCreatesAnEmptySpoolWithTheExactSchema) {
  EXPECT_FALSE(path_exists(owlery()));
  // The owlery is missing at this point, so a zero count also shows that creation did not fail.
  auto pending = pending_count("p", owlery());
  ASSERT_OK(pending);
  EXPECT_EQ(*pending, 0);
  EXPECT_TRUE(is_dir(owlery() / "p"));

  auto db = open_connection(spool_file("p"));
  ASSERT_OK(db);
  auto schema = fetch_one<std::string>(
      *db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'", {}, kText);
  ASSERT_OK(schema);
  EXPECT_EQ(*schema, kStoredSchema);
  auto tables = fetch_all<std::string>(
      *db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') ORDER BY name", kText);
  ASSERT_OK(tables);
  // AUTOINCREMENT keeps its high-water mark in sqlite_sequence; there is no other index.
  EXPECT_EQ(*tables, (std::vector<std::string>{"messages", "sqlite_sequence"}));
  // On a failed fetch, value_or gives "?", and the comparison then fails visibly.
  auto mode = fetch_one<std::string>(*db, "PRAGMA journal_mode", {}, kText);
  EXPECT_EQ(mode.value_or("?"), "wal");
}

// Covers three different first operations, one per perch. Each must leave a table with all seven
// columns.
TEST_F(Spool, EveryOperationCreatesTheSpoolWhenItComesFirst) {
  ASSERT_OK(spool_stats("a", owlery()));
  ASSERT_OK(enqueue("b", "me", "hi", owlery()));
  ASSERT_OK(open_spool("c", owlery()));
  for (std::string_view perch : {"a", "b", "c"}) {
    EXPECT_EQ(column_names(spool_file(perch)).size(), 7u) << perch;
  }
}

// The first body holds quotes and SQL text to show that it is bound as data and stored byte for
// byte.
TEST_F(Spool, EnqueueStoresEachMessageUnchangedAndWritesTheMarker) {
  const std::int64_t before = unix_now();
  ASSERT_OK(enqueue("p", "sender", "  first 'quoted'; DROP TABLE messages; --  ", owlery()));
  const fs::path marker = owlery() / "p" / ".has-messages";
  EXPECT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  { std::ofstream(marker) << "left by someone"; }
  // The marker was given content just before this call, so a zero size afterwards proves that
  // enqueue truncates it rather than only creating it when missing.
  ASSERT_OK(enqueue("p", "\xc3\xbc", "", owlery()));
  const std::int64_t after = unix_now();
  EXPECT_EQ(fs::file_size(marker), 0u);  // truncated again

  const auto rows = messages_of(spool_file("p"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].id, rows[1].id);
  EXPECT_EQ(rows[0].from_id, "sender");
  EXPECT_EQ(rows[0].body, "  first 'quoted'; DROP TABLE messages; --  ");
  EXPECT_EQ(rows[1].from_id, "\xc3\xbc");
  EXPECT_EQ(rows[1].body, "");
  for (const Message& m : rows) {
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, after);
    EXPECT_EQ(m.ttl_seconds, 0);
    EXPECT_EQ(m.delivered, 0);
    EXPECT_EQ(m.deferred, 0);
  }
}

// Ids 1 and 2 are deleted before the third enqueue. AUTOINCREMENT's remembered high-water mark
// still makes the new id 3, not 1.
TEST_F(Spool, IdsAreNeverReused) {
  ASSERT_OK(enqueue("p", "a", "1", owlery()));
  ASSERT_OK(enqueue("p", "a", "2", owlery()));
  exec("p", "DELETE FROM messages");
  ASSERT_OK(enqueue("p", "a", "3", owlery()));
  const auto rows = messages_of(spool_file("p"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 3);
}

// LENGTH counts characters, not bytes. Here 3 + 2 = 5, and after a body of two characters the
// total is 7.
TEST_F(Spool, StatsCountEveryRowAndCharactersOfBodies) {
  auto empty = spool_stats("p", owlery());
  ASSERT_OK(empty);
  EXPECT_EQ(empty->message_count, 0);
  EXPECT_EQ(empty->body_length_total, 0);

  ASSERT_OK(enqueue("p", "a", "abc", owlery()));
  ASSERT_OK(enqueue("p", "a", "de", owlery()));
  auto two = spool_stats("p", owlery());
  ASSERT_OK(two);
  EXPECT_EQ(two->message_count, 2);
  EXPECT_EQ(two->body_length_total, 5);

  // Marking the first two delivered leaves them counted by spool_stats but not by pending_count,
  // hence the 3 and the 1 below.
  exec("p", "UPDATE messages SET delivered = 1");
  ASSERT_OK(enqueue("p", "a", "\xc3\xbc\xe2\x82\xac", owlery()));  // two characters, five bytes
  auto three = spool_stats("p", owlery());
  ASSERT_OK(three);
  EXPECT_EQ(three->message_count, 3);
  EXPECT_EQ(three->body_length_total, 7);
  EXPECT_EQ(pending_count("p", owlery()).value_or(-1), 1);
}

// One row relative to the current second, and whether it counts as pending.
struct PendingCase {
  // Each case's name becomes the parameterised test's name through the generator at
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  std::int64_t age;  // now - created_at
  std::int64_t ttl_seconds;
  std::int64_t delivered;
  std::int64_t deferred;
  bool pending;
};

// Together the cases pin the rule with created = now - age. A positive ttl expires the row only
// once created + ttl is below now, so 60/60 gives now and is pending while 61/60 gives now - 1 and
// is not. A ttl of zero or below never expires, any non-zero delivered excludes the row, and
// deferred does not matter.
const PendingCase kPendingCases[] = {
    {"LifetimeEndsThisSecond", 60, 60, 0, 0, true},
    {"LifetimeEndedASecondAgo", 61, 60, 0, 0, false},
    {"NoLifetime", 1000000, 0, 0, 0, true},
    {"NegativeLifetime", 1000000, -5, 0, 0, true},
    {"Fresh", 0, 60, 0, 0, true},
    {"FromTheFuture", -30, 5, 0, 0, true},
    {"Delivered", 0, 0, 1, 0, false},
    {"DeliveredAnyNonZero", 0, 0, -2, 0, false},
    {"DeferredStillCounts", 10, 0, 0, 1, true},
};

class PendingRule : public testing::TestWithParam<PendingCase> {};

// The case uses its own TempHome instead of the fixture, because TestWithParam is not derived from
// Spool.
TEST_P(PendingRule, CountsUndeliveredUnexpiredMessages) {
  const PendingCase& c = GetParam();
  TempHome temp;
  const fs::path owlery = temp.path() / "owlery";
  ASSERT_OK(open_spool("p", owlery));
  auto db = open_connection(owlery / "p" / "spool.db");
  ASSERT_OK(db);
  // The boundary cases depend on the second the count is taken in; try again if the clock
  // ticked between writing the row and counting.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Clears the previous attempt's row so the count sees exactly one row.
    ASSERT_OK(run_script(*db, "DELETE FROM messages"));
    const std::int64_t now = unix_now();
    const StoreParam params[] = {now - c.age, c.ttl_seconds, c.delivered, c.deferred};
    ASSERT_OK(run_statement(*db,
                            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                            "delivered, deferred) VALUES ('a', 'b', ?1, ?2, ?3, ?4)",
                            params));
    auto pending = pending_count("p", owlery);
    // If the second changed between taking now and counting, a boundary case such as 60/60 could
    // have been judged against the next second. The attempt is then discarded without checking its
    // result.
    if (unix_now() != now) continue;
    ASSERT_OK(pending);
    EXPECT_EQ(*pending, c.pending ? 1 : 0);
    return;
  }
  FAIL() << "the clock kept ticking during every attempt";
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingRule, testing::ValuesIn(kPendingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds spools in two older table shapes and lets the spool calls add the missing columns. The
// existing rows must read 0 in each added column through its DEFAULT.
TEST_F(Spool, OpeningUpgradesATableWithoutTheNewerColumns) {
  struct Case {
    const char* perch;
    const char* create;
  };
  const Case cases[] = {
      {"neither",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"},
      {"no-deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
       "delivered INTEGER NOT NULL DEFAULT 0)"},
  };
  for (const Case& c : cases) {
    fs::create_directories(owlery() / c.perch);
    {
      auto db = open_connection(spool_file(c.perch));
      ASSERT_OK(db);
      // The perch directory exists already, so open_connection creates only the file and the
      // old-shaped table.
      ASSERT_OK(run_script(*db, c.create));
      ASSERT_OK(
          run_script(*db,
                     "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1);"
                     "INSERT INTO messages (from_id, body, created_at) VALUES ('b', 'y', 2);"));
    }
    // A second open meets a table that already has every column. Its upgrade attempts then fail,
    // that failure is ignored, and the count and columns must stay the same.
    for (int open = 0; open < 2; ++open) {
      auto pending = pending_count(c.perch, owlery());
      ASSERT_OK(pending);
      EXPECT_EQ(*pending, 2) << c.perch;
      EXPECT_EQ(column_names(spool_file(c.perch)),
                (std::vector<std::string>{"id", "from_id", "body", "created_at", "ttl_seconds",
                                          "delivered", "deferred"}))
          << c.perch;
      const auto rows = messages_of(spool_file(c.perch));
      ASSERT_EQ(rows.size(), 2u);
      for (const Message& m : rows) {
        EXPECT_EQ(m.delivered, 0);
        EXPECT_EQ(m.deferred, 0);
      }
    }
    // A write after the upgrade shows the upgraded table accepts enqueue's insert.
    ASSERT_OK(enqueue(c.perch, "c", "z", owlery()));
    EXPECT_EQ(messages_of(spool_file(c.perch)).size(), 3u);
  }
}

// A plain file stands where the owlery directory should be, so creating the perch directory fails
// before SQLite is reached. The same failure is reported as Io for both a reader and a writer.
TEST_F(Spool, APerchDirectoryThatCannotBeCreatedIsAnIoError) {
  { std::ofstream(owlery()) << "not a directory"; }
  auto pending = pending_count("p", owlery());
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, StoreErrorKind::Io);
  EXPECT_FALSE(pending.error().message.empty());
  auto stored = enqueue("p", "a", "b", owlery());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, StoreErrorKind::Io);
}

// Here the owlery is a directory and only the perch is a file. Directory creation does not report
// an error, and SQLite fails to open p/spool.db with code 14, whose message names the full path.
TEST_F(Spool, AFileWhereThePerchDirectoryBelongsCannotBeOpened) {
  fs::create_directories(owlery());
  { std::ofstream(owlery() / "p") << "not a directory"; }
  auto stats = spool_stats("p", owlery());
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(stats.error().code, 14);  // SQLITE_CANTOPEN
  EXPECT_EQ(stats.error().message,
            "unable to open database file: " + path_text(owlery() / "p" / "spool.db"));
  auto stored = enqueue("p", "a", "b", owlery());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, 14);
  // The file standing in the perch's place must keep its content after the failed enqueue.
  EXPECT_EQ(file_contents(owlery() / "p"), "not a directory");
}

// NUV_HOME comes from outside; a relative one that looks like a URI must still name plain
// directories, with SQLite's locking in force.
TEST_F(Spool, AUriLikeHomeIsUsedAsAPlainRelativeDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold ':' or '?', so no home path reads as a URI";
#endif
  // A relative NUV_HOME is resolved against the current directory, which is pinned to the temp
  // home for the test's duration.
  const ScopedCurrentDir cwd(temp_.path());
  const ScopedEnv home("NUV_HOME", "file:x?nolock=1");
  ASSERT_OK(enqueue("p", "a", "hello", owlery_dir()));
  ASSERT_OK(enqueue("p", "a", "again", owlery_dir()));
  EXPECT_EQ(pending_count("p", owlery_dir()).value_or(-1), 2);
  // The spool must sit under a directory literally named by the whole NUV_HOME text.
  const fs::path spool = temp_.path() / "file:x?nolock=1" / "owlery" / "p" / "spool.db";
  EXPECT_TRUE(fs::is_regular_file(spool));
  EXPECT_TRUE(
      fs::is_regular_file(temp_.path() / "file:x?nolock=1" / "owlery" / "p" / ".has-messages"));
  EXPECT_EQ(messages_of(spool).size(), 2u);
  // No directory x appears, so the text was not read as a URI naming the file x with its query.
  EXPECT_FALSE(path_exists(temp_.path() / "x"));
}

// Six writers each store 25 distinct bodies while a watcher keeps counting. Nothing takes
// messages, so the pending count may only rise, and at the end each of the 150 bodies must appear
// exactly once.
TEST_F(Spool, ThreadsEnqueueingTogetherStoreEveryMessageOnce) {
  constexpr int kWriters = 6;
  constexpr int kMessagesEach = 25;
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  const auto record = [&](const std::string& text) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(text);
  };
  std::atomic<bool> writing{true};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int m = 0; m < kMessagesEach; ++m) {
          const std::string body = std::to_string(w) + "-" + std::to_string(m);
          if (auto stored = enqueue("shared", "t", body, owlery()); !stored) {
            record(stored.error().message);
          }
        }
      });
    }
    // This watcher polls the count about every millisecond until the writers finish, recording any
    // error or any drop in the count.
    threads.emplace_back([&] {
      std::int64_t last = 0;
      while (writing.load()) {
        auto pending = pending_count("shared", owlery());
        if (!pending) {
          record(pending.error().message);
        } else if (*pending < last) {
          record("pending count went down");
        } else {
          last = *pending;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Only the writers are joined explicitly. The watcher stops after writing turns false and is
    // joined when the jthread vector is destroyed at the end of the block.
    for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
    writing = false;
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  std::map<std::string, int> seen;
  for (const Message& m : messages_of(spool_file("shared"))) ++seen[m.body];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kMessagesEach));
  for (const auto& [body, times] : seen) EXPECT_EQ(times, 1) << body;
}

// A writer of our own that holds the spool's write lock for `hold`, committing one row every
// `every` and taking the lock again at once (or never committing when `every` is zero).
void hold_write_lock(const fs::path& spool_file, std::chrono::milliseconds hold,
                     std::chrono::milliseconds every, int& committed) {
  // Uses a plain connection of its own, so none of the spool's retry logic applies to this writer.
  auto db = open_connection(spool_file);
  ASSERT_OK(db);
  const auto until = std::chrono::steady_clock::now() + hold;
  // BEGIN IMMEDIATE takes the write lock at once, so every other writer is blocked from here on.
  ASSERT_OK(run_script(*db, "BEGIN IMMEDIATE"));
  while (std::chrono::steady_clock::now() < until) {
    // When every is zero, the thread sleeps the whole hold and then leaves the loop. The lock is
    // held with no commit until the final COMMIT.
    std::this_thread::sleep_for(every.count() > 0 ? every : hold);
    if (every.count() == 0) break;
    // Committing and at once beginning again releases the lock only briefly. Each commit counts as
    // progress toward the waiting enqueue's 5000 ms limit.
    ASSERT_OK(run_script(*db,
                         "INSERT INTO messages (from_id, body, created_at) VALUES ('w', 'x', 0);"
                         "COMMIT; BEGIN IMMEDIATE"));
    ++committed;
  }
  // Ends the last transaction. Only rows inserted in the loop are counted in committed.
  ASSERT_OK(run_script(*db, "COMMIT"));
}

// The other writer holds the lock for 6.5 s and commits every 100 ms. The queued enqueue runs past
// 5000 ms in total, yet never goes 5000 ms without seeing a commit, so it must succeed once the
// lock is free.
TEST_F(Spool, AWriterQueuedBehindOthersThatKeepCommittingWaitsPastTheBusyTimeout) {
  ASSERT_OK(open_spool("busy", owlery()));
  int committed = 0;
  std::jthread other([&] {
    hold_write_lock(spool_file("busy"), std::chrono::milliseconds(6500),
                    std::chrono::milliseconds(100), committed);
  });
  // The pause lets the other thread take the lock before enqueue starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto stored = enqueue("busy", "queued", "behind the others", owlery());
  other.join();
  ASSERT_OK(stored);
  const auto rows = messages_of(spool_file("busy"));
  // Rows hold every row the other writer committed plus the queued message, which is stored
  // exactly once.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(committed) + 1);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const Message& m) { return m.body == "behind the others"; }),
            1);
}

// The lock is held for 7 s with no commit at all. The enqueue must give up with SQLITE_BUSY once
// its 5000 ms pass in which nobody committed.
TEST_F(Spool, ALockThatNobodyCommitsUnderFailsBusyAfterTheBudget) {
  ASSERT_OK(open_spool("stuck", owlery()));
  int committed = 0;
  std::jthread other([&] {
    hold_write_lock(spool_file("stuck"), std::chrono::milliseconds(7000),
                    std::chrono::milliseconds(0), committed);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Timing starts about 200 ms after the lock was taken, so the lock's release falls near 6800 ms
  // on this clock, which is the bound checked below.
  const auto began = std::chrono::steady_clock::now();
  const auto stored = enqueue("stuck", "blocked", "never stored", owlery());
  const auto waited = std::chrono::steady_clock::now() - began;
  other.join();
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(stored.error().code, 5) << stored.error().message;  // SQLITE_BUSY
  EXPECT_GE(waited, std::chrono::milliseconds(5000));
  EXPECT_LT(waited, std::chrono::milliseconds(6800));  // it did not wait for the lock to go
  EXPECT_TRUE(messages_of(spool_file("stuck")).empty());
}

// The pending rule decides what take returns: expired and delivered rows stay, and each taken
// row is marked delivered; peek returns the same and changes nothing.
TEST_F(Spool, TakeReturnsPendingOldestFirstAndMarksExactlyThose) {
  // Rows cover each rule: one with no lifetime, one expired long ago (created 100, ttl 10), one
  // already delivered, one more with no lifetime, and one with a negative ttl. Only a, d and e are
  // pending.
  exec("t",
       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
       "('a', 'one', 100, 0, 0), ('b', 'old', 100, 10, 0), ('c', 'done', 100, 0, 1), "
       "('d', 'two', 200, 0, 0), ('e', 'three', 300, -5, 0)");
  const fs::path perch = path_from_utf8("t");
  const auto bodies = [](const std::vector<SpoolMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.from + ":" + m.body);
    return out;
  };
  // Ordered by age, created 100, 200 and 300, which the take and peek results must follow.
  const std::vector<std::string> pending = {"a:one", "d:two", "e:three"};
  auto peeked = peek_pending(perch, owlery(), std::nullopt);
  ASSERT_OK(peeked);
  EXPECT_EQ(bodies(*peeked), pending);
  auto peek_one = peek_pending(perch, owlery(), 1);
  ASSERT_OK(peek_one);
  EXPECT_EQ(bodies(*peek_one), std::vector<std::string>{"a:one"});
  EXPECT_EQ(pending_count(perch, owlery()).value_or(-1), 3);

  // With a limit of 2, the two oldest pending rows are taken. The next unlimited take gets only
  // the rest, and a third take finds nothing.
  auto first = take_pending(perch, owlery(), 2);
  ASSERT_OK(first);
  EXPECT_EQ(bodies(*first), (std::vector<std::string>{"a:one", "d:two"}));
  EXPECT_EQ((*first)[0].created_at, 100);
  EXPECT_LT((*first)[0].id, (*first)[1].id);
  auto rest = take_pending(perch, owlery(), std::nullopt);
  ASSERT_OK(rest);
  EXPECT_EQ(bodies(*rest), std::vector<std::string>{"e:three"});
  auto none = take_pending(perch, owlery(), std::nullopt);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  std::vector<std::int64_t> delivered;
  for (const auto& m : messages_of(spool_file("t"))) delivered.push_back(m.delivered);
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 0, 1, 1, 1}));  // the expired one stays
}

// The stored body is text that is not valid UTF-8. Per take_pending's rule, it comes back with the
// replacement character's bytes in place of the bad byte and the other bytes kept.
TEST_F(Spool, TakeKeepsAMessageWithBrokenTextReadable) {
  exec("t",
       "INSERT INTO messages (from_id, body, created_at) VALUES ('a', CAST(X'61FF62' AS TEXT), 5)");
  auto taken = take_pending(path_from_utf8("t"), owlery(), std::nullopt);
  ASSERT_OK(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0].body,
            "a\xEF\xBF\xBD"
            "b");
}

// Peek and take on a perch that does not exist both fail with Io. Neither leaves a perch directory
// behind.
TEST_F(Spool, ReadersNeverCreateAPerch) {
  for (const bool take : {false, true}) {
    auto result = take ? take_pending(path_from_utf8("nobody"), owlery(), std::nullopt)
                       : peek_pending(path_from_utf8("nobody"), owlery(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StoreErrorKind::Io);
    EXPECT_FALSE(path_exists(owlery() / "nobody"));
  }
}

// Threads taking from one spool while others enqueue: every message comes out exactly once.
TEST_F(Spool, ConcurrentTakersGetEveryMessageExactlyOnce) {
  // Three senders store 60 bodies each while three takers take up to 5 at a time. Sorted, the
  // taken bodies must equal the full set, with none missing or repeated.
  const fs::path perch = path_from_utf8("race");
  ASSERT_OK(open_spool(perch, owlery()));
  constexpr int kSenders = 3, kEach = 60, kTakers = 3;
  std::atomic<int> senders_done{0};
  std::mutex mutex;
  std::vector<std::string> taken;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        (void)enqueue(perch, "s", std::to_string(s) + "-" + std::to_string(i), owlery());
      }
      ++senders_done;
    });
  }
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        // last_round is read before the take. An empty result after all senders had finished
        // therefore means nothing is left, and a failed take just goes round again.
        const bool last_round = senders_done.load() == kSenders;
        auto got = take_pending(perch, owlery(), 5);
        if (got) {
          std::lock_guard lock(mutex);
          for (auto& m : *got) taken.push_back(m.body);
        }
        if (last_round && got && got->empty()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> expected;
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach; ++i) expected.push_back(std::to_string(s) + "-" + std::to_string(i));
  std::ranges::sort(expected);
  std::ranges::sort(taken);
  EXPECT_EQ(taken, expected);
}

// Covers three exits: the deadline passing with no change, cancel already set, and a real change
// after an enqueue.
TEST_F(Spool, WaitForChangeWakesOnEnqueueAndTimesOutOtherwise) {
  const fs::path perch = path_from_utf8("w");
  ASSERT_OK(open_spool(perch, owlery()));
  const auto start = std::chrono::steady_clock::now();
  // Nothing writes in these 150 ms, so the wait must time out and report false.
  EXPECT_FALSE(
      wait_for_spool_change(perch, owlery(), start + std::chrono::milliseconds(150), nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  std::atomic<bool> cancel{true};
  // The deadline is an hour away, but cancel is already true, so the wait must return false
  // without waiting that hour.
  EXPECT_FALSE(wait_for_spool_change(perch, owlery(), start + std::chrono::hours(1), &cancel));

  // The mark is taken before the enqueue. The wait then compares against files from before the
  // write and sees the change even though the enqueue finished first.
  const SpoolFilesMark mark = spool_files_mark(perch, owlery());
  ASSERT_OK(enqueue(perch, "x", "y", owlery()));
  EXPECT_TRUE(wait_for_spool_change(
      perch, owlery(), mark, std::chrono::steady_clock::now() + std::chrono::seconds(30), nullptr));
}

// Brackets unix_now between two truncated readings of the system clock, taken before and after the
// call.
TEST(SpoolClock, UnixNowIsTheSystemClockInWholeSeconds) {
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = seconds();
  const std::int64_t now = unix_now();
  const std::int64_t after = seconds();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1'600'000'000);  // later than September 2020
}

}  // namespace
}  // namespace nuv
