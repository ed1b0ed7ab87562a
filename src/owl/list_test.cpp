#include "owl/list.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr bool kPosixNames = false;  // no symbolic links or non-UTF-8 names under test there
#else
constexpr bool kPosixNames = true;
#endif

// "b" sorts after "B" and "a" only where names keep their case; where they do not, "b" and "B"
// are one directory, and "ba" takes its place in the order.
const std::string kLowerB = kPosixNames ? "b" : "ba";

// The perch whose real name is not valid UTF-8, and how list shows it.
const std::string kRawName = "\xff\xfe";
const std::string kRawText = "\uFFFD\uFFFD";

struct Expected {
  std::uint64_t pending;
  const char* state;
  bool is_live;
};

// What list must show for each perch it lists, whatever the filters.
const std::map<std::string, Expected> kEntries = {
    {"B", {3, "listener", false}},
    {"a", {0, "capsule", false}},
    {kLowerB, {0, "live", true}},
    {"bad-info", {0, "unknown", false}},
    {"gone", {0, "live", true}},
    {"linked", {0, "listener", false}},
    {"orphan-parent", {0, "live", true}},
    {"psyche", {0, "psyche", false}},
    {"ready-no-info", {0, "unknown", false}},
    {"sleeping", {1, "listener", false}},
    // SQLite takes only UTF-8 paths, so this perch's count fails and shows as 0.
    {kRawText, {0, "listener", false}},
};

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = nuv_test::ChildProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    child_.emplace(std::move(*started));
    const auto dead = nuv_test::dead_pid();
    ASSERT_TRUE(dead.has_value()) << dead.error();
    dead_ = *dead;
    owlery_ = owlery_dir();
  }

  // A perch with an optional ready file and an optional record.
  fs::path perch(const fs::path& name, bool ready, const char* state,
                 std::optional<std::uint32_t> pid,
                 std::optional<std::uint32_t> parent_pid = std::nullopt) {
    const fs::path dir = owlery_ / name;
    fs::create_directories(dir);
    if (ready) nuv_test::write_file(dir / "ready", "");
    if (state != nullptr) nuv_test::write_info(dir, state, pid, parent_pid);
    return dir;
  }

  void populate() {
    const std::uint32_t live = child_->pid();
    // Created out of order: the listing must sort them.
    perch(kLowerB, true, "live", live);
    perch("a", true, "capsule", live);
    perch("B", true, "listener", live);
    perch("ready-no-info", true, nullptr, std::nullopt);
    nuv_test::write_file(perch("bad-info", true, nullptr, std::nullopt) / "info.json", "{\"pid\":");
    perch("bare", false, nullptr, std::nullopt);
    perch("working", true, "working", live);
    perch("spine", true, "spine", live);
    perch("touch", true, "touch", live);
    perch("psyche", true, "psyche", live);
    perch("sleeping", false, "listener", live);
    perch("gone", true, "live", dead_);
    perch("orphan-parent", true, "live", dead_, live);
    nuv_test::write_file(owlery_ / "plain.txt", "not a perch");
    nuv_test::write_file(owlery_ / ".session-cache", "s\tB\n");
    nuv_test::register_agent(owlery_, "B", "127.0.0.1:1", live);

    const std::int64_t now = unix_now();
    nuv_test::add_spool_rows(owlery_, "B",
                             {
                                 {"x", "waiting", 1, 0, 0},
                                 {"x", "negative ttl never expires", 1, -5, 0},
                                 {"x", "within its ttl", now, 3600, 0},
                                 {"x", "delivered", now, 0, 1},
                                 {"x", "expired", now - 100, 10, 0},
                             });
    nuv_test::add_spool_rows(owlery_, "sleeping", {{"x", "one", now, 0, 0}});

    if (kPosixNames) {
      // A perch that is a symbolic link to a directory outside the owlery counts as a perch.
      const fs::path outside = home_.path() / "elsewhere";
      fs::create_directories(outside);
      nuv_test::write_file(outside / "ready", "");
      nuv_test::write_info(outside, "listener", live);
      fs::create_directory_symlink(outside, owlery_ / "linked");
      // A name that is not UTF-8 is reached through its real bytes, never its text form.
      perch(kRawName, true, "listener", live);
      // A symbolic link to a plain file is no perch.
      fs::create_symlink(owlery_ / "plain.txt", owlery_ / "link-to-file");
    }
  }

  std::optional<nuv_test::ChildProcess> child_;
  std::uint32_t dead_ = 0;
  nuv_test::TempHome home_;
  fs::path owlery_;
};

std::vector<std::string> ids(const std::vector<ListEntry>& entries) {
  std::vector<std::string> out;
  for (const ListEntry& entry : entries) out.push_back(entry.id);
  return out;
}

TEST_F(ListTest, EmptyOwleryListsNothing) {
  for (const bool flag : {false, true}) {
    const ListOutcome outcome = list_result(flag, false, flag);
    EXPECT_TRUE(outcome.online.empty());
    EXPECT_TRUE(outcome.offline.empty());
  }
}

struct FilterCase {
  bool online_only;
  bool live_only;
  bool include_psyche;
  std::vector<std::string> online;
  std::vector<std::string> offline;
};

TEST_F(ListTest, FiltersSortsAndCounts) {
  populate();
  // Byte order: "B" (0x42) before "a", and the name starting with 0xFF last.
  std::vector<std::string> all_online = {
      "B", "a", kLowerB, "bad-info", "orphan-parent", "ready-no-info"};
  std::vector<std::string> with_psyche = {
      "B", "a", kLowerB, "bad-info", "orphan-parent", "psyche", "ready-no-info"};
  if (kPosixNames) {
    all_online.insert(all_online.begin() + 4, "linked");
    all_online.push_back(kRawText);
    with_psyche.insert(with_psyche.begin() + 4, "linked");
    with_psyche.push_back(kRawText);
  }
  const FilterCase cases[] = {
      {false, false, false, all_online, {"gone", "sleeping"}},
      {true, false, false, all_online, {}},
      {false, false, true, with_psyche, {"gone", "sleeping"}},
      {true, false, true, with_psyche, {}},
      {false, true, false, {kLowerB, "orphan-parent"}, {"gone"}},
      {false, true, true, {kLowerB, "orphan-parent"}, {"gone"}},
      {true, true, true, {kLowerB, "orphan-parent"}, {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "online_only " << c.online_only << ", live_only "
                                      << c.live_only << ", include_psyche " << c.include_psyche);
    const ListOutcome outcome = list_result(c.online_only, c.live_only, c.include_psyche);
    EXPECT_EQ(ids(outcome.online), c.online);
    EXPECT_EQ(ids(outcome.offline), c.offline);
    for (const auto* array : {&outcome.online, &outcome.offline}) {
      for (const ListEntry& entry : *array) {
        SCOPED_TRACE(entry.id);
        const auto expected = kEntries.find(entry.id);
        ASSERT_NE(expected, kEntries.end());
        EXPECT_EQ(entry.pending, expected->second.pending);
        EXPECT_EQ(entry.state, expected->second.state);
        EXPECT_EQ(entry.is_live, expected->second.is_live);
        EXPECT_EQ(entry.online, array == &outcome.online);
      }
    }
  }

  // Only listed perches had their spool opened; skipped ones were not touched at all.
  for (const char* skipped : {"bare", "working", "spine", "touch"}) {
    EXPECT_FALSE(fs::exists(owlery_ / skipped / "spool.db")) << skipped;
  }
  EXPECT_TRUE(fs::exists(owlery_ / "a" / "spool.db"));
  EXPECT_EQ(nuv_test::read_file(owlery_ / "plain.txt"), "not a perch");
  if (kPosixNames) {
    // The text form of the odd name never became a directory of its own.
    EXPECT_FALSE(fs::exists(owlery_ / path_from_utf8(kRawText)));
  }
}

TEST_F(ListTest, ProcessesDecideWhetherAReadyPerchIsOnline) {
  const std::uint32_t live = child_->pid();
  perch("dead-pid", true, "live", dead_);
  perch("dead-pid-live-parent", true, "live", dead_, live);
  perch("dead-pid-dead-parent", true, "live", dead_, dead_);
  perch("pid-zero", true, "listener", 0);
  perch("text-pid", true, "listener", std::nullopt);
  perch("no-ready-live-pid", false, "listener", live);
  const ListOutcome outcome = list_result(false, false, false);
  EXPECT_EQ(ids(outcome.online), (std::vector<std::string>{"dead-pid-live-parent", "text-pid"}));
  EXPECT_EQ(ids(outcome.offline), (std::vector<std::string>{"dead-pid", "dead-pid-dead-parent",
                                                            "no-ready-live-pid", "pid-zero"}));

  // Ending the owl's process takes the perch offline.
  child_->kill_and_reap();
  perch("was-live", true, "listener", child_->pid());
  const ListOutcome after = list_result(true, false, false);
  EXPECT_EQ(ids(after.online), (std::vector<std::string>{"text-pid"}));
}
}  // namespace
}  // namespace nuv
