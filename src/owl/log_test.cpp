#include "owl/log.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/frame.hpp"
#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stores one message from `from` in the spool of `to` under a fresh key, as a sender does.
std::string store(std::string_view to, std::string_view from, std::string_view body) {
  const std::string key = new_message_key();
  auto stored = enqueue_keyed(path_from_utf8(to), key, from, body, owlery_dir());
  EXPECT_TRUE(stored && *stored);
  return key;
}

std::vector<std::string> bodies(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const LogEntry& entry : entries) out.push_back(entry.body);
  return out;
}

TEST(Log, ShowsEveryMessageOfEveryPerchOldestFirstChangingNothing) {
  nuv_test::TempHome home;
  const std::string question =
      store("bob", "alice", "Is the build green? \xC3\xA9t\xC3\xA9 \xF0\x9F\xA6\x89");
  std::this_thread::sleep_for(2ms);
  const std::string answer = store("alice", "bob", "yes");
  std::this_thread::sleep_for(2ms);
  store("bob", "carol", "line one\nline two");
  // bob took his messages: they are read; alice's answer is still pending.
  auto taken = take_pending(path_from_utf8("bob"), owlery_dir(), std::nullopt);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  const auto before_bob = nuv_test::spool_rows(owlery_dir(), "bob");
  const auto before_alice = nuv_test::spool_rows(owlery_dir(), "alice");

  auto log = read_log(home.path(), {});
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(bodies(*log),
            (std::vector<std::string>{"Is the build green? \xC3\xA9t\xC3\xA9 \xF0\x9F\xA6\x89",
                                      "yes", "line one\nline two"}));
  EXPECT_EQ((*log)[0].key, question);
  EXPECT_EQ((*log)[0].from, "alice");
  EXPECT_EQ((*log)[0].to, "bob");
  EXPECT_TRUE((*log)[0].read);
  EXPECT_EQ((*log)[1].key, answer);
  EXPECT_EQ((*log)[1].to, "alice");
  EXPECT_FALSE((*log)[1].read);
  EXPECT_FALSE((*log)[1].read_at);
  EXPECT_EQ(nuv_test::spool_rows(owlery_dir(), "bob"), before_bob);
  EXPECT_EQ(nuv_test::spool_rows(owlery_dir(), "alice"), before_alice);
}

struct QueryCase {
  const char* name;
  LogQuery query;
  std::vector<std::string> bodies;
};

TEST(Log, NarrowsByOwlSinceAndLimit) {
  nuv_test::TempHome home;
  store("bob", "alice", "a1");
  std::this_thread::sleep_for(2ms);
  store("alice", "bob", "b1");
  std::this_thread::sleep_for(2ms);
  store("carol", "dave", "d1");
  std::this_thread::sleep_for(2ms);
  store("bob", "carol", "c1");
  const QueryCase cases[] = {
      {"to or from alice", {.id = "alice"}, {"a1", "b1"}},
      {"to or from carol", {.id = "carol"}, {"d1", "c1"}},
      {"nobody's", {.id = "erin"}, {}},
      {"newest two", {.limit = 2}, {"d1", "c1"}},
      {"none", {.limit = 0}, {}},
      {"from the future", {.since = unix_now() + 3600}, {}},
      {"since long ago", {.since = 0}, {"a1", "b1", "d1", "c1"}},
  };
  for (const QueryCase& c : cases) {
    auto log = read_log(home.path(), c.query);
    ASSERT_TRUE(log) << c.name << ": " << log.error();
    EXPECT_EQ(bodies(*log), c.bodies) << c.name;
  }
  EXPECT_FALSE(read_log(home.path(), {.id = "a/b"}));
  EXPECT_FALSE(read_log(home.path(), {.thread = "not a key"}));
}

TEST(Log, FollowReturnsWhatIsStoredAfterTheCursor) {
  nuv_test::TempHome home;
  store("bob", "alice", "before");
  LogCursor cursor;
  auto first = read_log(home.path(), {}, &cursor);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  std::atomic<bool> stop{false};
  std::jthread writer([] {
    std::this_thread::sleep_for(200ms);
    store("zed", "alice", "after");
  });
  const auto started = std::chrono::steady_clock::now();
  auto next = follow_log(home.path(), {}, cursor, started + 5s, &stop);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(bodies(*next), std::vector<std::string>{"after"});
  EXPECT_EQ((*next)[0].to, "zed");
  // Nothing more: the wait ends at its deadline with nothing.
  stop = true;
  auto none = follow_log(home.path(), {}, cursor, std::chrono::steady_clock::now() + 5s, &stop);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nuv
