/*
 * Tests the bridge module against real files in a temporary home. They cover address parsing and
 * its round trip, the presence JSON round trip and the texts it refuses, and how send_result and
 * remote_owls change once this process holds the bridge lock. Each lock from lock_bridge stays in
 * scope to the end of its test, so bridge_running stays true for every later step.
 */
#include "owl/bridge.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/frame.hpp"
#include "owl/send.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

TEST(Bridge, RemoteAddressesAreOneColonBetweenTwoPerchIds) {
  struct Case {
    const char* text;
    bool remote;
  };
  // Only the first two parse and must print back exactly. The rest lack a half, have a second
  // colon, or have a half that is not a perch id.
  const Case cases[] = {
      {"B:bob", true},    {"my-box:agent.1", true}, {"bob", false},  {":bob", false},
      {"B:", false},      {"B:bob:x", false},       {"B:..", false}, {"../x:bob", false},
      {"a/b:bob", false}, {".:bob", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_remote_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.remote) << c.text;
    if (parsed) {
      EXPECT_EQ(remote_address_text(*parsed), c.text);
    }
  }
}

TEST(Bridge, PresenceRoundTripsAndRefusesWhatIsNotIt) {
  // State and live are independent: eve is "listener" and not live, and both must survive the
  // round trip.
  const std::vector<RemoteOwl> owls{{"B", "bob", "live", true}, {"B", "eve", "listener", false}};
  const auto parsed = parse_presence(presence_json("B", owls));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].machine, "B");
  EXPECT_EQ((*parsed)[0].id, "bob");
  EXPECT_TRUE((*parsed)[0].live);
  EXPECT_EQ((*parsed)[1].state, "listener");
  EXPECT_FALSE((*parsed)[1].live);
  // Each text fails a different check: not JSON, not an object, no machine, a machine containing a
  // colon, an owl id that is not a perch id, and owls that are not an array.
  const char* refused[] = {
      "",
      "[]",
      R"({"owls":[]})",
      R"({"machine":"a:b","owls":[]})",
      R"({"machine":"B","owls":[{"id":"../x"}]})",
      R"({"machine":"B","owls":{}})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_presence(text).has_value()) << text;
}

TEST(Bridge, ARemoteSendIsNoPerchUntilABridgeHoldsTheLock) {
  nuv_test::TempHome home;
  // NoPerch also queues nothing: the later outbox_pending finds exactly one message.
  auto before = send_result("B:bob", "alice", "hello");
  ASSERT_OK(before);
  EXPECT_EQ(before->status, SendStatus::NoPerch);
  EXPECT_FALSE(bridge_running());

  auto lock = lock_bridge();
  ASSERT_OK(lock);
  EXPECT_TRUE(bridge_running());
  // The body is trimmed, so "hello" is stored. A whitespace-only body gives EmptyMessage and is
  // not queued.
  auto queued = send_result("B:bob", "alice", "  hello  ");
  ASSERT_OK(queued);
  EXPECT_EQ(queued->status, SendStatus::Queued);
  EXPECT_EQ(queued->target, "B:bob");
  auto empty = send_result("B:bob", "alice", "  ");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->status, SendStatus::EmptyMessage);

  auto pending = outbox_pending(10);
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  const OutboxMessage& message = pending->front();
  EXPECT_TRUE(is_message_key(message.key));
  EXPECT_EQ(message.to.machine, "B");
  EXPECT_EQ(message.to.id, "bob");
  EXPECT_EQ(message.from, "alice");
  EXPECT_EQ(message.body, "hello");
  // Once marked done, the row no longer counts as pending.
  ASSERT_OK(outbox_done(message.id));
  auto after = outbox_pending(10);
  ASSERT_OK(after);
  EXPECT_TRUE(after->empty());
}

TEST(Bridge, RemoteOwlsAreListedOnlyWhileABridgeRuns) {
  nuv_test::TempHome home;
  // Writing the file needs no lock, but remote_owls ignores the file until the lock is held.
  ASSERT_OK(write_remote_owls({{"B", "bob", "live", true}}));
  EXPECT_TRUE(remote_owls().empty());  // a file a killed bridge left tells nothing
  auto lock = lock_bridge();
  ASSERT_OK(lock);
  const auto owls = remote_owls();
  ASSERT_EQ(owls.size(), 1u);
  EXPECT_EQ(owls[0].machine, "B");
  ListOutcome outcome;
  // No filters apply here, and bob's live flag puts him under online.
  append_remote_owls(outcome, false, false);
  ASSERT_EQ(outcome.online.size(), 1u);
  EXPECT_EQ(outcome.online[0].machine, "B");
  EXPECT_NE(to_json(outcome).find(R"("machine":"B")"), std::string::npos);
  // bob as last heard is live: a message to him is sent, not merely queued.
  auto sent = send_result("B:bob", "alice", "hi");
  ASSERT_OK(sent);
  EXPECT_EQ(sent->status, SendStatus::Sent);
}

}  // namespace
}  // namespace nuv
