#include "owl/handout.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

std::vector<std::int64_t> ids_of(const std::vector<SpoolMessage>& messages) {
  std::vector<std::int64_t> ids;
  for (const SpoolMessage& message : messages) ids.push_back(message.id);
  return ids;
}

std::vector<std::int64_t> pending_ids() {
  auto pending = peek_pending(path_from_utf8("h"), owlery_dir(), std::nullopt);
  return pending ? ids_of(*pending) : std::vector<std::int64_t>{99};
}

class Handouts : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* body : {"one", "two", "three", "four"})
      ASSERT_OK(enqueue(path_from_utf8("h"), "g", body, owlery_dir()));
  }
  nuv_test::TempHome home_;
};

TEST_F(Handouts, ChoosesWithoutChangingAndMarksOnlyWhatItIsGiven) {
  auto handout = open_handout("h");
  ASSERT_OK(handout);
  struct Case {
    HandoutChoice choice;
    std::vector<std::int64_t> chosen;
  };
  const Case cases[] = {
      {{}, {1, 2, 3, 4}},
      {{2, std::nullopt}, {1, 2}},
      {{std::nullopt, 3}, {3}},
  };
  for (const Case& c : cases) {
    const auto chosen = choose_handout(*handout, c.choice);
    ASSERT_OK(chosen);
    EXPECT_EQ(ids_of(*chosen), c.chosen);
    EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));  // the probe changed nothing
  }
  const std::int64_t handed[] = {1, 3};
  ASSERT_OK(mark_handed(*handout, handed));
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{2, 4}));
  EXPECT_TRUE(handout->unmarked.empty());
  EXPECT_EQ(choose_handout(*handout, {std::nullopt, 3}).error(), "no pending message 3 for h");
}

TEST_F(Handouts, MessagesLeftUnmarkedAreNeverChosenAgainAndMarkedWithTheNext) {
  auto handout = open_handout("h");
  ASSERT_OK(handout);
  // As a failed mark leaves them.
  handout->unmarked = {1, 2};
  const auto chosen = choose_handout(*handout, {2, std::nullopt});
  ASSERT_OK(chosen);
  EXPECT_EQ(ids_of(*chosen),
            (std::vector<std::int64_t>{3, 4}));  // the limit is not used up by them
  EXPECT_EQ(choose_handout(*handout, {std::nullopt, 1}).error(), "no pending message 1 for h");
  const std::int64_t handed[] = {3};
  ASSERT_OK(mark_handed(*handout, handed));
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(handout->unmarked.empty());
}

TEST_F(Handouts, OneReaderAtATimeAndNoPerchIsAnError) {
  auto first = open_handout("h");
  ASSERT_OK(first);
  // Held by this very process: the second waits its few seconds, then names the holder.
  const auto second = open_handout("h");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("h is being read by pid"), std::string::npos) << second.error();
  EXPECT_EQ(open_handout("ghost").error(), "no perch ghost");
  EXPECT_EQ(open_handout("..").error(), "invalid perch id: ..");
  EXPECT_FALSE(fs::exists(owlery_dir() / "ghost"));
}

// A wait ends with what is worth waking for, or at its deadline with an open hand-out and
// nothing, or when called off after its first look; what it returns is not chosen again until
// it is marked.
TEST_F(Handouts, AWaitEndsWithWhatIsWorthItOrAtItsDeadlineOrWhenCalledOff) {
  const std::atomic<bool> called_off{true};
  struct Case {
    const char* name;
    bool worth_it;
    const std::atomic<bool>* cancel;
    bool ends_with_handout;
    std::vector<std::int64_t> messages;
  };
  const Case cases[] = {
      {"worth it", true, nullptr, true, {1, 2}},
      {"deadline", false, nullptr, true, {}},
      {"called off", false, &called_off, false, {}},
  };
  for (const Case& c : cases) {
    HandoutWait wait;
    wait.choice = {2, std::nullopt};
    wait.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    wait.cancel = c.cancel;
    wait.worth = [&](const std::vector<SpoolMessage>&) { return c.worth_it; };
    const auto waited = wait_for_handout("h", wait);
    ASSERT_OK(waited);
    ASSERT_EQ(waited->has_value(), c.ends_with_handout) << c.name;
    if (*waited) {
      EXPECT_EQ(ids_of((*waited)->messages), c.messages) << c.name;
    }
  }
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));  // nothing was marked
}

TEST_F(Handouts, AMessageStoredDuringAWaitEndsIt) {
  auto first = open_handout("h");
  ASSERT_OK(first);
  const std::int64_t all[] = {1, 2, 3, 4};
  ASSERT_OK(mark_handed(*first, all));
  first = std::unexpected(std::string("let go"));  // the lock goes before the wait
  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)enqueue(path_from_utf8("h"), "g", "five", owlery_dir());
  });
  HandoutWait wait;
  wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto waited = wait_for_handout("h", wait);
  writer.join();
  ASSERT_OK(waited);
  ASSERT_TRUE(waited->has_value());
  EXPECT_EQ(ids_of((*waited)->messages), (std::vector<std::int64_t>{5}));
  const std::int64_t five[] = {5};
  ASSERT_OK(mark_handed((*waited)->handout, five));
  EXPECT_TRUE(pending_ids().empty());
}

}  // namespace
}  // namespace nuv
