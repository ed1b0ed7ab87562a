// The life of a reservation around its holder: renewed while the holder works, gone soon after
// it stops; waited for, and its end told to the owls it refused.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/reserve.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/spool_check.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool holds(const std::string& owl, const std::string& path) {
  const auto listed = nuv::reservations_result(path, {});
  if (!listed) return false;
  for (const auto& held : listed->reservations)
    if (held.holder == owl) return true;
  return false;
}

// A holder whose agent keeps calling tools keeps a short lease well past its length; once the
// calls stop, the lease runs out. Both hooks renew: the one before a tool and the one after.
TEST(ReservationRenewal, ToolCallsKeepItAndStoppingLosesIt) {
  nuv_test::TempHome home;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_OK(keeper);
  for (const char* id : {"worker", "idler"}) {
    nuv::JoinRequest join;
    join.id = id;
    join.pid = keeper->pid();
    ASSERT_OK(nuv::join_result(join));
  }
  const std::string base = nuv::path_text(fs::weakly_canonical(home.path()));
  constexpr std::int64_t kLease = 3;
  for (const char* id : {"worker", "idler"}) {
    nuv::ReserveRequest request;
    request.owl_id = id;
    request.paths = {base + "/" + id + ".cpp"};
    request.ttl_seconds = kLease;
    request.reason = "kept";
    ASSERT_OK(nuv::reserve_result(request));
  }
  const std::string worker_file = base + "/worker.cpp";
  const std::string idler_file = base + "/idler.cpp";
  const nlohmann::json pre = {{"hook_event_name", "PreToolUse"},
                              {"session_id", "s-renewal"},
                              {"cwd", base},
                              {"tool_name", "Read"},
                              {"tool_input", {{"file_path", base + "/x.txt"}}}};
  const nlohmann::json post = {{"hook_event_name", "PostToolUse"},
                               {"session_id", "s-renewal"},
                               {"cwd", base},
                               {"tool_name", "Read"},
                               {"tool_input", {{"file_path", base + "/x.txt"}}},
                               {"tool_response", "ok"}};
  const std::map<std::string, std::string> as_worker = {{"OWL", "worker"}};
  // Twice the lease, calling a tool about three times a second.
  const auto working_until = Clock::now() + std::chrono::seconds(2 * kLease);
  int calls = 0;
  while (Clock::now() < working_until) {
    const bool before = calls++ % 2 == 0;
    const auto r = nuv_test::run_process({NUV_CLI_PATH, "hook", before ? "pre-tool" : "post-tool"},
                                         as_worker, (before ? pre : post).dump());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(holds("worker", worker_file)) << "after " << calls << " tool calls";
  EXPECT_FALSE(holds("idler", idler_file)) << "the idle owl's lease ran out";
  const auto listed = nuv::reservations_result(worker_file, {});
  ASSERT_OK(listed);
  ASSERT_EQ(listed->reservations.size(), 1u);
  EXPECT_EQ(listed->reservations[0].reason, "kept");

  // Stopped: within the lease (and a second of rounding) it is gone.
  const auto deadline = Clock::now() + std::chrono::seconds(kLease + 2);
  while (holds("worker", worker_file) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(holds("worker", worker_file));
}

// Renewal keeps the reason unless a new one is given, and renews nothing that is not due.
TEST(ReservationRenewal, KeepsTheReasonAndWritesOnlyWhenDue) {
  nuv_test::TempHome home;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_OK(keeper);
  nuv::JoinRequest join;
  join.id = "alice";
  join.pid = keeper->pid();
  ASSERT_OK(nuv::join_result(join));
  const std::string file = nuv::path_text(fs::weakly_canonical(home.path()) / "a.cpp");
  nuv::ReserveRequest request;
  request.owl_id = "alice";
  request.paths = {file};
  request.reason = "first";
  ASSERT_OK(nuv::reserve_result(request));
  request.reason = "";
  ASSERT_OK(nuv::reserve_result(request));
  auto listed = nuv::reservations_result(file, {});
  ASSERT_OK(listed);
  ASSERT_EQ(listed->reservations.size(), 1u);
  EXPECT_EQ(listed->reservations[0].reason, "first");
  request.reason = "second";
  ASSERT_OK(nuv::reserve_result(request));
  listed = nuv::reservations_result(file, {});
  ASSERT_OK(listed);
  EXPECT_EQ(listed->reservations[0].reason, "second");
  // Just granted for an hour: nothing is due.
  const auto renewed = nuv::renew_reservations("alice", 1000);
  ASSERT_OK(renewed);
  EXPECT_FALSE(*renewed);
  const auto nobody = nuv::renew_reservations("bob", 1000);
  ASSERT_OK(nobody);
  EXPECT_FALSE(*nobody);
}

struct Holders {
  nuv_test::ChildProcess alice_process;
  nuv_test::ChildProcess bob_process;
};

// alice and bob, each kept alive by a child process of their own.
Holders join_alice_and_bob() {
  auto a = nuv_test::ChildProcess::start();
  auto b = nuv_test::ChildProcess::start();
  if (!a || !b) throw std::runtime_error("cannot start a child");
  for (const auto& [id, pid] : {std::pair{"alice", a->pid()}, std::pair{"bob", b->pid()}}) {
    nuv::JoinRequest join;
    join.id = id;
    join.pid = pid;
    if (auto joined = nuv::join_result(join); !joined) throw std::runtime_error(joined.error());
  }
  return Holders{std::move(*a), std::move(*b)};
}

void reserve_as(const std::string& id, const std::string& path, const std::string& reason) {
  nuv::ReserveRequest request;
  request.owl_id = id;
  request.paths = {path};
  request.reason = reason;
  const auto done = nuv::reserve_result(request);
  ASSERT_OK(done);
  ASSERT_TRUE(done->conflicts.empty());
}

// The refusals of `owl` on record, waiting for their notice.
std::int64_t denials_of(const std::string& owl) {
  auto db = nuv::open_read_only(nuv::reservations_path(), 1000);
  if (!db) return -1;
  std::int64_t count = -1;
  const nuv::StoreParam params[] = {std::string_view(owl)};
  auto read = nuv::fetch_rows(*db, "SELECT count(*) FROM denials WHERE denied = ?1", params, false,
                              [&](const nuv::StoreRow& row) {
                                count = nuv::read_int64(row, 0).value_or(-1);
                                return false;
                              });
  return read ? count : -1;
}

enum class HolderEnd { Releases, Dies, Stays, WaiterAskedToEnd };

// reserve --wait: granted (exit 0) as soon as the holder releases or dies; at the deadline, or
// when asked to end, exit 1 and nothing granted.
TEST(ReserveWait, GrantedWhenTheHolderGoesElseExitOne) {
  struct Case {
    const char* name;
    HolderEnd end;
    const char* wait;
    int exit_code;
  };
  const Case cases[] = {
      {"holder releases", HolderEnd::Releases, "60", 0},
      {"holder dies", HolderEnd::Dies, "60", 0},
      {"deadline", HolderEnd::Stays, "1", 1},
#ifndef _WIN32
      {"asked to end", HolderEnd::WaiterAskedToEnd, "60", 1},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuv_test::TempHome home;
    Holders owls = join_alice_and_bob();
    const std::string file = nuv::path_text(fs::weakly_canonical(home.path()) / "w.cpp");
    reserve_as("alice", file, "busy");
    nuv_test::SpawnedProcess waiter(
        {NUV_CLI_PATH, "reserve", file, "--wait", c.wait, "--id", "bob"}, {});
    // The waiter has been refused at least once before the holder goes: its denial is on record.
    const auto refused_by = Clock::now() + std::chrono::seconds(20);
    while (denials_of("bob") == 0 && Clock::now() < refused_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(denials_of("bob"), 1) << "the waiter was never refused";
    switch (c.end) {
      case HolderEnd::Releases:
        ASSERT_OK(nuv::release_result("alice", {file}, false, {}));
        break;
      case HolderEnd::Dies:
        owls.alice_process.kill_and_reap();
        break;
      case HolderEnd::Stays:
        break;
      case HolderEnd::WaiterAskedToEnd:
#ifndef _WIN32
        waiter.signal(SIGTERM);
#endif
        break;
    }
    const auto code = waiter.wait_for_exit(std::chrono::seconds(30));
    ASSERT_TRUE(code.has_value()) << "the waiter did not end within 30 s";
    EXPECT_EQ(*code, c.exit_code);
    EXPECT_EQ(holds("bob", file), c.exit_code == 0);
  }
}

// An owl refused a path hears once, through its mailbox, when the reservation in the way ends.
TEST(ReserveWait, TheRefusedOwlIsToldWhenItIsFree) {
  struct Case {
    const char* name;
    HolderEnd end;
    const char* says;
  };
  const Case cases[] = {
      {"released", HolderEnd::Releases, "was released"},
      {"holder died", HolderEnd::Dies, "its owl is gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuv_test::TempHome home;
    Holders owls = join_alice_and_bob();
    auto carol_process = nuv_test::ChildProcess::start();
    ASSERT_OK(carol_process);
    nuv::JoinRequest carol;
    carol.id = "carol";
    carol.pid = carol_process->pid();
    ASSERT_OK(nuv::join_result(carol));
    const std::string file = nuv::path_text(fs::weakly_canonical(home.path()) / "n.cpp");
    reserve_as("alice", file, "busy");
    nuv::ReserveRequest ask;
    ask.owl_id = "bob";
    ask.paths = {file};
    for (int i = 0; i < 2; ++i) {  // asked twice, told once
      const auto refused = nuv::reserve_result(ask);
      ASSERT_OK(refused);
      ASSERT_EQ(refused->conflicts.size(), 1u);
    }
    EXPECT_EQ(denials_of("bob"), 1);
    if (c.end == HolderEnd::Releases) {
      ASSERT_OK(nuv::release_result("alice", {file}, false, {}));
    } else {
      owls.alice_process.kill_and_reap();
      // The death is seen by the next owl that writes to the store.
      reserve_as("carol", nuv::path_text(fs::weakly_canonical(home.path()) / "other.cpp"), "");
    }
    // Anything later that touches the store sends nothing more.
    reserve_as("carol", nuv::path_text(fs::weakly_canonical(home.path()) / "third.cpp"), "");
    EXPECT_EQ(denials_of("bob"), 0);
    const auto messages = nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob"));
    ASSERT_EQ(messages.size(), 1u);
    // The notice names the path as reservations store it ("/" separators on Windows too).
    const auto stored = nuv::normalise_reservation_path(file, fs::current_path());
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_NE(messages[0].body.find(*stored), std::string::npos) << messages[0].body;
    EXPECT_NE(messages[0].body.find("alice"), std::string::npos) << messages[0].body;
    EXPECT_NE(messages[0].body.find(c.says), std::string::npos) << messages[0].body;
    EXPECT_FALSE(fs::exists(nuv_test::spool_path(home.path(), "carol")) &&
                 !nuv_test::read_messages(nuv_test::spool_path(home.path(), "carol")).empty());
  }
}

// The edit guard fails open on a store it cannot read, but says so in one line.
TEST(PreToolGuardFailingOpen, SaysSoOnStandardError) {
  nuv_test::TempHome home;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_OK(keeper);
  nuv::JoinRequest join;
  join.id = "alice";
  join.pid = keeper->pid();
  ASSERT_OK(nuv::join_result(join));
  const std::string base = nuv::path_text(fs::weakly_canonical(home.path()));
  reserve_as("alice", base + "/a.cpp", "");
  const nlohmann::json edit = {
      {"hook_event_name", "PreToolUse"},
      {"session_id", "s-open"},
      {"cwd", base},
      {"tool_name", "Edit"},
      {"tool_input", {{"file_path", base + "/a.cpp"}, {"old_string", "a"}, {"new_string", "b"}}}};
  const std::map<std::string, std::string> as_bob = {{"OWL", "bob"}};
  const auto denied =
      nuv_test::run_process({NUV_CLI_PATH, "hook", "pre-tool"}, as_bob, edit.dump());
  EXPECT_NE(denied.out.find("deny"), std::string::npos) << denied.out;
  auto locker = nuv::open_connection(nuv::reservations_path());
  ASSERT_OK(locker);
  ASSERT_OK(nuv::run_script(*locker,
                            "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                            "DELETE FROM claims WHERE 0"));
  const auto open = nuv_test::run_process({NUV_CLI_PATH, "hook", "pre-tool"}, as_bob, edit.dump());
  EXPECT_EQ(open.exit_code, 0);
  EXPECT_EQ(open.out, "");
  EXPECT_EQ(std::count(open.err.begin(), open.err.end(), '\n'), 1) << open.err;
  EXPECT_NE(open.err.find("not checked"), std::string::npos) << open.err;
}

}  // namespace
