#include "owl/handout.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace nuv
