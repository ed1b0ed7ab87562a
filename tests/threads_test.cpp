// send, list, stop and the doctor on several threads of one process against one home, as the
// test harness runs its cases. Built into every preset; under the tsan preset it is the test
// that shows the library shares nothing between threads unguarded.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "owl/commands.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/scenario.hpp"
#include "tests/support/spool_check.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Threads, SendListStopAndDoctorTogetherOnOneHome) {
  nuv_test::TempHome home;
  nuv_test::make_layout(home.path());
  // Owls whose record names no process (a text pid), so that stop signals nothing: "keep-*"
  // survive every stop with their spools, "drop-*" have no record and are removed whole.
  std::vector<std::string> keep;
  std::vector<std::string> drop;
  for (int i = 0; i < 3; ++i) {
    keep.push_back("keep-" + std::to_string(i));
    nuv_test::make_perch(home.path(), keep.back(),
                         nuv_test::info_text(keep.back(), "listener", "\"none\""), true);
    drop.push_back("drop-" + std::to_string(i));
    nuv_test::make_perch(home.path(), drop.back(), std::nullopt, true);
  }
  nuv_test::write_bytes(home.path() / "owlery" / ".session-cache",
                        "a\tkeep-0\r\nb\tdrop-1\r\nc\tdrop-2\n");

  struct Sent {
    std::string target;
    std::string body;
    std::expected<nuv::SendOutcome, std::string> result;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<std::string> problems;
  auto problem = [&](std::string text) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(text));
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Sent> mine;
      for (int k = 0; k < 60; ++k) {
        const auto& ids = k % 2 == 0 ? keep : drop;
        const std::string target = ids[static_cast<std::size_t>(k / 2 + t) % ids.size()];
        std::string body = "thread " + std::to_string(t) + " message " + std::to_string(k);
        auto result = nuv::send_result(target, "threads", body);
        mine.push_back({target, std::move(body), std::move(result)});
      }
      std::lock_guard lock(mutex);
      for (auto& one : mine) sent.push_back(std::move(one));
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 15; ++k) {
      const auto listed = nuv::list_result(false, false, false);
      std::vector<std::string> ids;
      for (const auto& entry : listed.online) ids.push_back(entry.id);
      if (!std::is_sorted(ids.begin(), ids.end()) ||
          std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
        problem("list returned unsorted or repeated ids");
      }
      for (const auto& entry : listed.offline) {
        if (entry.state == "unknown") problem("an offline entry without a record: " + entry.id);
      }
    }
  });
  threads.emplace_back([&] {
    for (int k = 0; k < 8; ++k) {
      const auto report = nuv::doctor_result(k == 7);
      if (report.checks.size() < 4 ||
          report.pass_count + report.warn_count + report.fail_count != report.checks.size()) {
        problem("doctor counts do not add up");
      }
      if (report.checks[0].name != "nuv layout" || report.checks[1].name != "env vars") {
        problem("doctor checks out of order");
      }
    }
  });
  threads.emplace_back([&] {
    for (const auto& id : drop) {
      const auto outcome = nuv::stop_result(id, false);
      if (!outcome || outcome->stopped != std::vector<std::string>{id}) {
        problem("stop of " + id + " did not report it");
      }
    }
    const auto all = nuv::stop_result(std::nullopt, true);
    if (!all || all->mode != nuv::StopMode::All) problem("stop of all failed");
  });
  for (auto& thread : threads) thread.join();

  for (const auto& text : problems) ADD_FAILURE() << text;
  std::map<std::string, std::set<std::string>> spooled;
  for (const auto& id : keep) {
    const auto spool = nuv_test::spool_path(home.path(), id);
    ASSERT_EQ(nuv_test::integrity_check(spool), "ok");
    for (const auto& message : nuv_test::read_messages(spool)) spooled[id].insert(message.body);
  }
  int stored_for_kept = 0;
  for (const auto& one : sent) {
    // A perch that stop removes whole can vanish under a send that is writing its spool; that
    // send says so in its documented words. Sends to kept owls always succeed.
    if (!one.result && one.target.starts_with("drop-")) {
      EXPECT_EQ(one.result.error().rfind(
                    "message to " + one.target + " was neither delivered nor stored: ", 0),
                0u)
          << one.result.error();
      continue;
    }
    ASSERT_TRUE(one.result.has_value()) << one.target << ": " << one.result.error();
    EXPECT_NE(one.result->status, nuv::SendStatus::EmptyMessage);
    const bool stored = one.result->status == nuv::SendStatus::Sent ||
                        one.result->status == nuv::SendStatus::Queued;
    if (stored && spooled.contains(one.target)) {
      ++stored_for_kept;
      EXPECT_TRUE(spooled[one.target].contains(one.body)) << one.body << " is not in its spool";
    }
  }
  EXPECT_EQ(stored_for_kept, 90);  // every send to a kept owl reaches its spool
  EXPECT_EQ(sent.size(), 180u);
  for (const auto& id : keep) EXPECT_TRUE(fs::exists(home.path() / "owlery" / id / "info.json"));
  EXPECT_FALSE(fs::exists(home.path() / "owlery" / ".session-cache"));
}

}  // namespace
