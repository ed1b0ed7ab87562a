/*
 * Tests the log against a temporary home: messages are stored directly or through send_result,
 * then read back with read_log, follow_log and sent_messages. The 2 ms sleeps between stores give
 * each message a later store time, so the expected order does not rest on the merge's tie-break.
 * store returns each message's fresh key for thread and key lookups, and bodies reduces a log to
 * its bodies for comparison.
 */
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
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/send.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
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
  // Both the outer result and the stored flag inside it must be true.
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
  // A body with multi-byte UTF-8 and an emoji, to show it comes back byte for byte.
  const std::string question =
      store("bob", "alice", "Is the build green? \xC3\xA9t\xC3\xA9 \xF0\x9F\xA6\x89");
  std::this_thread::sleep_for(2ms);
  const std::string answer = store("alice", "bob", "yes");
  std::this_thread::sleep_for(2ms);
  store("bob", "carol", "line one\nline two");
  // bob took his messages: they are read; alice's answer is still pending.
  auto taken = take_pending(path_from_utf8("bob"), owlery_dir(), std::nullopt);
  ASSERT_TRUE(taken);
  // bob's spool holds the question and carol's note, and both are taken.
  ASSERT_EQ(taken->size(), 2u);
  // Snapshots of the rows, to prove below that reading the log changed neither spool.
  const auto before_bob = nuv_test::spool_rows(owlery_dir(), "bob");
  const auto before_alice = nuv_test::spool_rows(owlery_dir(), "alice");

  auto log = read_log(home.path(), {});
  ASSERT_TRUE(log) << log.error();
  // The order is store order across spools: bob's spool, then alice's, then bob's again.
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
  // For "carol", d1 is to her and c1 is from her in bob's spool. For id bob and from carol, only
  // bob's own spool can match; every other spool would need a sender that is both bob and carol.
  const QueryCase cases[] = {
      {"to or from alice", {.id = "alice"}, {"a1", "b1"}},
      {"to or from carol", {.id = "carol"}, {"d1", "c1"}},
      {"nobody's", {.id = "erin"}, {}},
      {"sent by bob", {.from = "bob"}, {"b1"}},
      {"sent by carol, to or from bob", {.id = "bob", .from = "carol"}, {"c1"}},
      {"sent by dave, to or from alice", {.id = "alice", .from = "dave"}, {}},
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
  // An id with a slash is not a perch id, so the query is refused.
  EXPECT_FALSE(read_log(home.path(), {.id = "a/b"}));
  EXPECT_FALSE(read_log(home.path(), {.thread = "not a key"}));
}

TEST(Log, FollowReturnsWhatIsStoredAfterTheCursor) {
  nuv_test::TempHome home;
  store("bob", "alice", "before");
  LogCursor cursor;
  // The cursor now covers "before", so follow_log returns only what comes later.
  auto first = read_log(home.path(), {}, &cursor);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 1u);
  std::atomic<bool> stop{false};
  // The new message goes to a perch that does not exist yet, so the wait must notice the changed
  // set of perches.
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

TEST(Log, ShowsThreadsAndReceipts) {
  nuv_test::TempHome home;
  // Both perches exist, so the sends below find them.
  for (const char* id : {"alice", "bob"}) fs::create_directories(perch_dir(id));
  std::string question;
  // A new thread; the message's key comes back through the pointer and is used as the thread root.
  ASSERT_TRUE(
      send_result("bob", "alice", "Is the build green?", SendThread{std::nullopt, &question}));
  std::string answer;
  ASSERT_TRUE(send_result("alice", "bob", "Yes.", SendThread{question, &answer}));
  // Not a reply, so it is not part of the thread.
  ASSERT_TRUE(send_result("alice", "bob", "FYI: pushed my branch"));
  ASSERT_TRUE(send_result("bob", "alice", "Thanks", SendThread{answer}));
  // A reply naming something that is not a message key is refused.
  EXPECT_FALSE(send_result("bob", "alice", "x", SendThread{std::string("not-a-key")}));
  // A lower bound for the read_at times alice's take will record.
  const auto before = unix_now();
  ASSERT_TRUE(take_pending(path_from_utf8("alice"), owlery_dir(), std::nullopt));

  auto thread = read_log(home.path(), {.thread = question});
  ASSERT_TRUE(thread) << thread.error();
  // The FYI message is left out, since it answers nothing in the thread.
  EXPECT_EQ(bodies(*thread), (std::vector<std::string>{"Is the build green?", "Yes.", "Thanks"}));
  EXPECT_EQ((*thread)[1].reply_to, question);
  EXPECT_EQ((*thread)[1].depth, 1u);
  EXPECT_EQ((*thread)[2].depth, 2u);
  // alice took her two messages: their receipts say when; bob's are unread.
  auto all = read_log(home.path(), {});
  ASSERT_TRUE(all) << all.error();
  for (const LogEntry& entry : *all) {
    // alice took her messages, so only messages to alice are read and have a read_at.
    EXPECT_EQ(entry.read, entry.to == "alice") << entry.body;
    EXPECT_EQ(entry.read_at.has_value(), entry.to == "alice") << entry.body;
    if (entry.read_at) {
      EXPECT_GE(*entry.read_at, before);
    }
  }
}

// What a sender asks when it wants to know whether its messages were read.
TEST(Log, SentMessagesAreTheSendersOwnWithTheirReceipts) {
  nuv_test::TempHome home;
  const std::string to_bob = store("bob", "alice", "to bob");
  std::this_thread::sleep_for(2ms);
  store("alice", "bob", "to alice");
  std::this_thread::sleep_for(2ms);
  const std::string to_carol = store("carol", "alice", "to carol");
  ASSERT_TRUE(take_pending(path_from_utf8("bob"), owlery_dir(), std::nullopt));

  // alice sent to bob and to carol; only bob has taken his mail.
  auto sent = sent_messages(home.path(), "alice", 20);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(bodies(*sent), (std::vector<std::string>{"to bob", "to carol"}));
  EXPECT_TRUE((*sent)[0].read);
  EXPECT_TRUE((*sent)[0].read_at.has_value());
  EXPECT_FALSE((*sent)[1].read);

  // With limit 1 only the newest sent message remains.
  auto newest = sent_messages(home.path(), "alice", 1);
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(bodies(*newest), std::vector<std::string>{"to carol"});
  auto one = sent_messages(home.path(), "alice", 20, to_bob);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(bodies(*one), std::vector<std::string>{"to bob"});
  // Another owl's key is not alice's message.
  auto other = sent_messages(home.path(), "bob", 20, to_carol);
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->empty());
  // Both a malformed key and an invalid owl id are errors, not empty lists.
  EXPECT_FALSE(sent_messages(home.path(), "alice", 20, std::string("nope")));
  EXPECT_FALSE(sent_messages(home.path(), "a/b", 20));
}

TEST(Log, VerifiedOnlyWhenTheSenderDescendsFromItsOwlsProcess) {
  nuv_test::TempHome home;
  // A separate process, which is not an ancestor of this test.
  auto stranger = nuv_test::ChildProcess::start();
  ASSERT_TRUE(stranger) << stranger.error();
  // alice's record names this test process, an ancestor of every send it makes; mallory's names
  // a process of its own that is no ancestor of ours; carol's names none.
  nuv_test::write_info(perch_dir("alice"), "live", current_process_id());
  nuv_test::write_info(perch_dir("mallory"), "live", stranger->pid());
  nuv_test::write_info(perch_dir("carol"), "live", std::nullopt);
  fs::create_directories(perch_dir("bob"));
  EXPECT_TRUE(sender_proof("alice").verified);
  EXPECT_FALSE(sender_proof("mallory").verified);
  EXPECT_FALSE(sender_proof("carol").verified);
  EXPECT_FALSE(sender_proof("").verified);
  // The person word: a person, but not proved one while an agent's owl names a process above.
  const MessageMeta person = sender_proof(std::string(kPersonSender));
  EXPECT_TRUE(person.from_person);
  EXPECT_FALSE(person.verified);
  // Each message's body is its sender's name; the log keeps their send order.
  for (const char* from : {"alice", "mallory"}) ASSERT_TRUE(send_result("bob", from, from));
  auto log = read_log(home.path(), {});
  ASSERT_TRUE(log) << log.error();
  ASSERT_EQ(log->size(), 2u);
  EXPECT_TRUE((*log)[0].verified);
  EXPECT_FALSE((*log)[1].verified);
  // Without alice's record above it, a send as the person is proved one.
  fs::remove_all(perch_dir("alice"));
  EXPECT_TRUE(sender_proof(std::string(kPersonSender)).verified);
}

}  // namespace
}  // namespace nuv
