#include "owl/session.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/list.hpp"
#include "owl/reserve.hpp"
#include "owl/send.hpp"
#include "owl/stop.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// A start time well before any process a test starts: a live child under it is a reused pid.
constexpr std::string_view kLongAgo = "2020-01-01T00:00:00Z";

#ifndef _WIN32
// A child that has ended and is not reaped until this object goes: a zombie for its lifetime.
class Zombie {
 public:
  Zombie() {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(0);
    // Bounded: the child ends at once, and the kernel marks it a zombie moments later.
    for (int tries = 0; pid_ > 0 && tries < 500 && !is_zombie_process(pid()); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Zombie() {
    if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
  }
  Zombie(const Zombie&) = delete;
  Zombie& operator=(const Zombie&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};
#endif

// Writes the perch's record (state live) and its ready file.
void write_owl(std::string_view id, PidValue pid, std::string started,
               std::optional<std::uint32_t> parent_pid = std::nullopt,
               std::string session_id = "") {
  const fs::path perch = perch_dir(id);
  fs::create_directories(perch);
  InfoJson info;
  info.owl_id = std::string(id);
  info.started = std::move(started);
  info.mode = "test";
  info.pid = std::move(pid);
  info.session_id = std::move(session_id);
  info.state = OwlState::Live;
  info.parent_pid = parent_pid;
  ASSERT_OK(write_info(perch, info));
  nuv_test::write_file(perch / "ready", "");
}

enum class Life { Live, Dead, Zombie, ReusedPid, UnparsableStarted, LiveParent, ReusedParent };

struct LifeCase {
  const char* name;
  Life life;
};

void PrintTo(const LifeCase& row, std::ostream* out) { *out << row.name; }

class LivenessTable : public testing::TestWithParam<LifeCase> {};

// One owl in each state of life, asked about by every command that asks whether an owl lives:
// list, whoami, send, reserve and the edit guard give the one answer.
TEST_P(LivenessTable, EveryCommandGivesTheOneAnswer) {
  nuv_test::TempHome home;
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  const std::string now = nuv_test::now_rfc3339();
  // The guard's entry is made while the owl is live beyond doubt (this process, started now).
  write_owl("owl", current_process_id(), now);
  const std::string held = path_text(home.path() / "held.txt");
  ASSERT_OK(reserve_result(ReserveRequest{"owl", {held}, false, 600, "editing", {}}));

  bool expect_live = false;
#ifndef _WIN32
  std::optional<Zombie> zombie;
#endif
  switch (GetParam().life) {
    case Life::Live:
      write_owl("owl", child->pid(), now);
      expect_live = true;
      break;
    case Life::Dead: {
      const auto dead = nuv_test::dead_pid();
      ASSERT_OK(dead);
      write_owl("owl", *dead, now);
      break;
    }
    case Life::Zombie:
#ifdef _WIN32
      GTEST_SKIP() << "zombies are a POSIX notion";
#else
      zombie.emplace();
      ASSERT_TRUE(is_zombie_process(zombie->pid()));
      ASSERT_TRUE(is_process_alive(zombie->pid()));  // what made it count before
      write_owl("owl", zombie->pid(), now);
      break;
#endif
    case Life::ReusedPid:
      write_owl("owl", child->pid(), std::string(kLongAgo));
      // Where the system does not tell a process's start, the pid alone decides.
      expect_live = !process_start_time(child->pid()).has_value();
      break;
    case Life::UnparsableStarted:
      write_owl("owl", child->pid(), "not a time");
      expect_live = true;
      break;
    case Life::LiveParent: {
      const auto dead = nuv_test::dead_pid();
      ASSERT_OK(dead);
      write_owl("owl", *dead, now, child->pid());
      expect_live = true;
      break;
    }
    case Life::ReusedParent: {
      const auto dead = nuv_test::dead_pid();
      ASSERT_OK(dead);
      write_owl("owl", *dead, std::string(kLongAgo), child->pid());
      expect_live = !process_start_time(child->pid()).has_value();
      break;
    }
  }

  EXPECT_EQ(whoami_result("owl").is_live, expect_live) << "whoami";
  const ListOutcome listed = list_result(false, false, false);
  const auto& shelf = expect_live ? listed.online : listed.offline;
  EXPECT_TRUE(std::ranges::any_of(shelf, [](const ListEntry& e) { return e.id == "owl"; }))
      << "list";
  const auto sent = send_result("owl", "", "hello");
  ASSERT_OK(sent);
  EXPECT_EQ(sent->status, expect_live ? SendStatus::Sent : SendStatus::Queued) << "send";
  const auto hits = reservation_guard({held}, "other", "", 1000);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), expect_live ? 1u : 0u) << "guard";
  const auto reserved = reserve_result(
      ReserveRequest{"owl", {path_text(home.path() / "new.txt")}, false, 600, "", {}});
  EXPECT_EQ(reserved.has_value(), expect_live) << "reserve";
  EXPECT_EQ(owl_holder(perch_dir("owl")).has_value(), expect_live) << "holder";
}

INSTANTIATE_TEST_SUITE_P(Owls, LivenessTable,
                         testing::Values(LifeCase{"live", Life::Live}, LifeCase{"dead", Life::Dead},
                                         LifeCase{"zombie", Life::Zombie},
                                         LifeCase{"reused_pid", Life::ReusedPid},
                                         LifeCase{"unparsable_started", Life::UnparsableStarted},
                                         LifeCase{"live_parent", Life::LiveParent},
                                         LifeCase{"reused_parent", Life::ReusedParent}),
                         [](const auto& info) { return std::string(info.param.name); });

// How an owl's life ends before the same id joins again.
enum class Ending { Leave, Stop, Death };

struct EndingCase {
  const char* name;
  Ending ending;
};

void PrintTo(const EndingCase& row, std::ostream* out) { *out << row.name; }

class HoldingsEndWithLife : public testing::TestWithParam<EndingCase> {};

TEST_P(HoldingsEndWithLife, AJoinOfTheSameIdStartsWithNone) {
  nuv_test::TempHome home;
  auto first = nuv_test::ChildProcess::start();
  ASSERT_OK(first);
  JoinRequest join;
  join.id = "alice";
  join.pid = first->pid();
  ASSERT_OK(join_result(join));
  const std::string file = path_text(home.path() / "a.txt");
  ASSERT_OK(reserve_result(ReserveRequest{"alice", {file}, false, 600, "mine", {}}));
  const auto claimed = claim_result("alice", "task-1", 600, "");
  ASSERT_OK(claimed);
  ASSERT_TRUE(claimed->granted);

  switch (GetParam().ending) {
    case Ending::Leave:
      ASSERT_OK(leave_result("alice"));
      break;
    case Ending::Stop:
      ASSERT_OK(stop_result("alice", false));
      break;
    case Ending::Death:
      first->kill_and_reap();
      break;
  }
  auto second = nuv_test::ChildProcess::start();
  ASSERT_OK(second);
  join.pid = second->pid();
  ASSERT_OK(join_result(join));

  const auto listed = reservations_result(std::nullopt, {});
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->reservations.empty());
  EXPECT_TRUE(listed->claims.empty());
  // Another owl is not held back by what the earlier life had.
  auto bob = nuv_test::ChildProcess::start();
  ASSERT_OK(bob);
  join.id = "bob";
  join.pid = bob->pid();
  ASSERT_OK(join_result(join));
  const auto granted = reserve_result(ReserveRequest{"bob", {file}, false, 600, "", {}});
  ASSERT_OK(granted);
  EXPECT_TRUE(granted->conflicts.empty());
  const auto taken = claim_result("bob", "task-1", 600, "");
  ASSERT_OK(taken);
  EXPECT_TRUE(taken->granted);
}

INSTANTIATE_TEST_SUITE_P(Endings, HoldingsEndWithLife,
                         testing::Values(EndingCase{"leave", Ending::Leave},
                                         EndingCase{"stop", Ending::Stop},
                                         EndingCase{"death", Ending::Death}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HoldingsEndWithLife, JoiningAgainFromTheSameProcessKeepsThem) {
  nuv_test::TempHome home;
  JoinRequest join;
  join.id = "alice";
  join.pid = current_process_id();
  ASSERT_OK(join_result(join));
  const std::string file = path_text(home.path() / "a.txt");
  ASSERT_OK(reserve_result(ReserveRequest{"alice", {file}, false, 600, "", {}}));
  ASSERT_OK(join_result(join));  // the same life: a hook's SessionStart after /clear, say
  const auto listed = reservations_result(std::nullopt, {});
  ASSERT_OK(listed);
  EXPECT_EQ(listed->reservations.size(), 1u);
}

TEST(JoinByHand, TheShellAloneKeepsTheOwl) {
  nuv_test::TempHome home;
  JoinRequest join;
  join.id = "me";
  join.shell_alone = true;
  ASSERT_OK(join_result(join));
  const auto info = read_info(perch_dir("me"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), parent_process_id(current_process_id()));
  EXPECT_EQ(info->parent_pid, std::nullopt);
}

TEST(GivePerchBack, OnlyToAnOwlThatStillLivesAboveTheListener) {
  nuv_test::TempHome home;
  // This process joined; the listener is its child, which replaced the record.
  write_owl("alice", current_process_id(), nuv_test::now_rfc3339(), std::nullopt, "s1");
  const auto earlier = read_info(perch_dir("alice"));
  ASSERT_TRUE(earlier.has_value());
  auto listener = nuv_test::ChildProcess::start();
  ASSERT_OK(listener);
  write_owl("alice", listener->pid(), nuv_test::now_rfc3339());
  EXPECT_TRUE(give_perch_back("alice", listener->pid(), *earlier));
  const auto back = read_info(perch_dir("alice"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<std::uint32_t>(back->pid), current_process_id());
  EXPECT_EQ(back->session_id, "s1");
  EXPECT_TRUE(whoami_result("alice").is_live);

  // Not over a record that names someone else by now, nor to an owl that is not above it.
  EXPECT_FALSE(give_perch_back("alice", listener->pid(), *earlier));
  auto other = nuv_test::ChildProcess::start();
  ASSERT_OK(other);
  InfoJson unrelated = *earlier;
  unrelated.pid = other->pid();
  write_owl("alice", listener->pid(), nuv_test::now_rfc3339());
  EXPECT_FALSE(give_perch_back("alice", listener->pid(), unrelated));
  const auto dead = nuv_test::dead_pid();
  ASSERT_OK(dead);
  InfoJson gone = *earlier;
  gone.pid = *dead;
  EXPECT_FALSE(give_perch_back("alice", listener->pid(), gone));
  EXPECT_EQ(std::get<std::uint32_t>(read_info(perch_dir("alice"))->pid), listener->pid());
}

// The one rule, step by step: each row adds an answer and names the one that must win.
struct IdentityCase {
  const char* name;
  std::optional<std::string> given;
  std::optional<std::string> nuv_owl;
  std::optional<std::string> owl;
  bool with_session = false;
  std::optional<std::string> expected;
  IdentitySource source = IdentitySource::Given;
};

void PrintTo(const IdentityCase& row, std::ostream* out) { *out << row.name; }

class IdentityRule : public testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityRule, FirstAnswerWins) {
  nuv_test::TempHome home;
  // The session's own perch, under a name no folder would give it, and a perch of the agent.
  write_owl("proj-abc", current_process_id(), nuv_test::now_rfc3339(), std::nullopt, "sess-1");
  const IdentityCase& row = GetParam();
  IdentityQuery query{row.given, row.nuv_owl, row.owl, row.with_session ? "sess-1" : "",
                      std::nullopt};
  const auto found = which_owl(query);
  ASSERT_OK(found);
  if (!row.expected) {
    EXPECT_FALSE(found->has_value());
    return;
  }
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, *row.expected);
  EXPECT_EQ((*found)->source, row.source);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IdentityRule,
    testing::Values(
        IdentityCase{"given", "g", "n", "o", true, "g", IdentitySource::Given},
        IdentityCase{"nuv_owl_before_owl", {}, "n", "o", true, "n", IdentitySource::Environment},
        IdentityCase{"owl", {}, {}, "o", true, "o", IdentitySource::Environment},
        IdentityCase{"empty_values_are_unset", "", "", "", true, "proj-abc",
                     IdentitySource::Session},
        IdentityCase{"session", {}, {}, {}, true, "proj-abc", IdentitySource::Session},
        IdentityCase{"nothing", {}, {}, {}, false, std::nullopt, IdentitySource::Given}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityRule, TheAgentsOneLiveOwlOrAnError) {
  nuv_test::TempHome home;
  auto agent = nuv_test::ChildProcess::start();
  ASSERT_OK(agent);
  const std::string now = nuv_test::now_rfc3339();
  EXPECT_EQ(*session_owl("", agent->pid()), std::nullopt);
  write_owl("a", agent->pid(), now);
  EXPECT_EQ(*session_owl("", agent->pid()), "a");
  // A shell the agent ran joined by itself: its parent is the agent.
  const auto dead = nuv_test::dead_pid();
  ASSERT_OK(dead);
  write_owl("b", *dead, now, agent->pid());
  const auto two = session_owl("", agent->pid());
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(two.error().find("a, b"), std::string::npos) << two.error();
  // The session id names one of them, whatever else the agent holds.
  write_owl("b", *dead, now, agent->pid(), "s9");
  EXPECT_EQ(*session_owl("s9", agent->pid()), "b");
}

// A host session's owl is found again by its agent process after a clear: only a live perch
// that a session joined (a session id), of the same host, naming the agent as its pid.
TEST(IdentityRule, TheAgentsEarlierSessionOfTheSameHost) {
  nuv_test::TempHome home;
  auto agent = nuv_test::ChildProcess::start();
  ASSERT_OK(agent);
  const auto dead = nuv_test::dead_pid();
  ASSERT_OK(dead);
  const std::string now = nuv_test::now_rfc3339();
  write_owl("by-hand", agent->pid(), now);                      // no session id
  write_owl("child-of-agent", *dead, now, agent->pid(), "s0");  // the agent only its parent
  write_owl("gone", *dead, now, std::nullopt, "s1");            // another, ended agent
  EXPECT_EQ(agent_session_owl(agent->pid(), "test"), std::nullopt);
  write_owl("proj-s2", agent->pid(), now, std::nullopt, "s2");
  EXPECT_EQ(agent_session_owl(agent->pid(), "test"), "proj-s2");
  EXPECT_EQ(agent_session_owl(agent->pid(), "codex"), std::nullopt);  // another host's mode
}

}  // namespace
}  // namespace nuv
