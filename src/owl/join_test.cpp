#include "owl/join.hpp"

#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/inbox.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

JoinRequest request_for(std::string id, std::uint32_t pid) {
  JoinRequest request;
  request.id = std::move(id);
  request.pid = pid;
  return request;
}

TEST(Join, WritesTheRecordThenReadyAndTheLayout) {
  nuv_test::TempHome home;
  auto owl = nuv_test::ChildProcess::start();
  ASSERT_OK(owl);
  JoinRequest request = request_for("alice", owl->pid());
  request.state = OwlState::Working;
  request.session_id = "s1";
  const auto joined = join_result(request);
  ASSERT_OK(joined);
  EXPECT_EQ(joined->owl_id, "alice");
  EXPECT_TRUE(joined->is_live);
  for (const char* dir : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    EXPECT_TRUE(is_dir(home.path() / dir)) << dir;
  }
  const fs::path perch = home.path() / "owlery" / "alice";
  EXPECT_TRUE(path_exists(perch / "ready"));
  const auto info = read_info(perch);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->owl_id, "alice");
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), owl->pid());
  EXPECT_EQ(info->parent_pid, std::nullopt);  // --pid alone records no parent
  EXPECT_EQ(info->state, OwlState::Working);
  EXPECT_EQ(info->session_id, "s1");
  EXPECT_EQ(info->mode, "cli");
  EXPECT_EQ(info->started.size(), 20u);  // 2026-12-16T08:50:12Z
  EXPECT_EQ(info->started.back(), 'Z');
  EXPECT_TRUE(whoami_result("alice").is_live);

  owl->kill_and_reap();
  EXPECT_FALSE(whoami_result("alice").is_live);
}

TEST(Join, DefaultPidIsTheParentOfThisProcessAndItsParent) {
  nuv_test::TempHome home;
  JoinRequest request;
  request.id = "me";
  ASSERT_OK(join_result(request));
  const auto info = read_info(home.path() / "owlery" / "me");
  ASSERT_TRUE(info.has_value());
  const auto parent = parent_process_id(current_process_id());
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), *parent);
  EXPECT_EQ(info->parent_pid, parent_process_id(*parent));
}

TEST(Join, ALiveIdHeldByAnotherProcessIsRefusedUnlessForced) {
  nuv_test::TempHome home;
  auto first = nuv_test::ChildProcess::start();
  auto second = nuv_test::ChildProcess::start();
  ASSERT_OK(first);
  ASSERT_OK(second);
  ASSERT_OK(join_result(request_for("bob", first->pid())));
  const fs::path perch = home.path() / "owlery" / "bob";
  const auto before = nuv_test::tree_snapshot(perch);

  const auto refused = join_result(request_for("bob", second->pid()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bob is already live (pid " + std::to_string(first->pid()) +
                                 "); use --force to take it over, or `nuv leave bob` first");
  EXPECT_EQ(nuv_test::tree_snapshot(perch), before);

  ASSERT_OK(join_result(request_for("bob", first->pid())));  // the same pid refreshes

  JoinRequest forced = request_for("bob", second->pid());
  forced.force = true;
  ASSERT_OK(join_result(forced));
  EXPECT_EQ(read_info_pid(perch), second->pid());

  // A holder that has gone leaves the id free for anyone.
  second->kill_and_reap();
  ASSERT_OK(join_result(request_for("bob", first->pid())));
  EXPECT_EQ(read_info_pid(perch), first->pid());
}

TEST(Join, InvalidIdsCreateNothing) {
  nuv_test::TempHome home;
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
    const auto result = join_result(request_for(id, current_process_id()));
    ASSERT_FALSE(result) << id;
    EXPECT_EQ(result.error(), std::string("invalid perch id: ") + id);
  }
  EXPECT_TRUE(nuv_test::tree_snapshot(home.path()).empty());
}

TEST(Join, AMalformedRecordIsRewritten) {
  nuv_test::TempHome home;
  const fs::path perch = home.path() / "owlery" / "c";
  nuv_test::write_file(perch / "info.json", "{\"owl_id\":");
  nuv_test::write_file(perch / "ready", "");
  ASSERT_OK(join_result(request_for("c", current_process_id())));
  EXPECT_EQ(read_info_pid(perch), current_process_id());
}

TEST(Leave, RemovesReadyAndRegistryRowAndKeepsTheRest) {
  nuv_test::TempHome home;
  ASSERT_OK(join_result(request_for("d", current_process_id())));
  const fs::path owlery = home.path() / "owlery";
  ASSERT_OK(enqueue(path_from_utf8("d"), "e", "kept", owlery));
  nuv_test::register_agent(owlery, "d", "127.0.0.1:1", current_process_id());
  const auto left = leave_result("d");
  ASSERT_OK(left);
  EXPECT_EQ(left->owl_id, "d");
  EXPECT_FALSE(left->is_live);
  EXPECT_FALSE(path_exists(owlery / "d" / "ready"));
  EXPECT_TRUE(path_exists(owlery / "d" / "info.json"));
  EXPECT_EQ(registry_lookup_pid("d", owlery), std::nullopt);
  EXPECT_EQ(pending_count(path_from_utf8("d"), owlery).value_or(-1), 1);

  EXPECT_EQ(leave_result("nobody").error(), "no perch nobody");
  EXPECT_EQ(leave_result("a/b").error(), "invalid perch id: a/b");
}

TEST(Inbox, MissingPerchIsAnErrorAndCreatesNothing) {
  nuv_test::TempHome home;
  (void)owlery_dir();
  const auto before = nuv_test::tree_snapshot(home.path());
  EXPECT_EQ(inbox_result("ghost", {}).error(), "no perch ghost");
  EXPECT_EQ(inbox_result("..", {}).error(), "invalid perch id: ..");
  EXPECT_EQ(nuv_test::tree_snapshot(home.path()), before);
}

TEST(Inbox, PeekLeavesAndTakeMarks) {
  nuv_test::TempHome home;
  ASSERT_OK(join_result(request_for("f", current_process_id())));
  const fs::path owlery = home.path() / "owlery";
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_OK(enqueue(path_from_utf8("f"), "g", body, owlery));
  }
  InboxRequest peek;
  peek.peek = true;
  EXPECT_EQ(inbox_result("f", peek)->messages.size(), 3u);
  InboxRequest take_two;
  take_two.limit = 2;
  const auto two = inbox_result("f", take_two);
  ASSERT_OK(two);
  ASSERT_EQ(two->messages.size(), 2u);
  EXPECT_EQ(two->messages[0].body, "one");
  EXPECT_EQ(two->messages[1].body, "two");
  const auto rest = inbox_result("f", {});
  ASSERT_OK(rest);
  ASSERT_EQ(rest->messages.size(), 1u);
  EXPECT_EQ(rest->messages[0].body, "three");
  EXPECT_TRUE(inbox_result("f", {})->messages.empty());
}

TEST(Inbox, ASpoolThatIsNotADatabaseIsReportedAndLeftAlone) {
  nuv_test::TempHome home;
  const fs::path perch = home.path() / "owlery" / "h";
  nuv_test::write_file(perch / "spool.db", std::string(4096, 'x'));
  const auto before = nuv_test::tree_snapshot(perch);
  const auto result = inbox_result("h", {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not a database"), std::string::npos) << result.error();
  // The reader's consumer lock is the one file it adds; everything else stays as it was.
  auto after = nuv_test::tree_snapshot(perch);
  std::erase_if(after, [](const std::string& entry) { return entry.starts_with(".consumer.lock"); });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace nuv
