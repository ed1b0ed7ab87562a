// One consumer per perch, takeover and joining, with the built tool run as real processes
// against a fresh home: every message is handed out exactly once, and the perch has one owner.
// Every process a case starts is its own child and ends on every path (SpawnedProcess and
// ChildProcess kill and reap in their destructors).
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/perch_lock.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/log.hpp"
#include "owl/send.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/temp_home.hpp"

#ifndef _WIN32
#include "tests/support/fifo.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// id -> delivered of every row of a perch's spool, read with plain SQL.
std::map<std::int64_t, std::int64_t> delivered_flags(const std::string& id) {
  std::map<std::int64_t, std::int64_t> flags;
  auto db = nuv::open_spool(nuv::path_from_utf8(id), nuv::owlery_dir());
  if (!db) return flags;
  using Pair = std::pair<std::int64_t, std::int64_t>;
  auto rows =
      nuv::fetch_all<Pair>(*db, "SELECT id, delivered FROM messages ORDER BY id",
                           [](const nuv::StoreRow& row) -> std::expected<Pair, nuv::StoreError> {
                             return Pair{*nuv::read_int64(row, 0), *nuv::read_int64(row, 1)};
                           });
  if (rows)
    for (const auto& [row, delivered] : *rows) flags[row] = delivered;
  return flags;
}

// True once every row of the perch's spool is marked delivered, waiting up to 60 s: a reader
// marks a message just after handing it over.
bool all_delivered(const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    bool all = true;
    for (const auto& [row, delivered] : delivered_flags(id)) all = all && delivered != 0;
    if (all || std::chrono::steady_clock::now() >= deadline) return all;
    std::this_thread::sleep_for(20ms);
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Consumers : public testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"NUV_HOME", nuv::path_text(home_.path())}};
  }

  nuv_test::ProcessResult nuv(std::vector<std::string> args) const {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env());
  }

  std::unique_ptr<nuv_test::SpawnedProcess> spawn(std::vector<std::string> args) const {
    args.insert(args.begin(), NUV_CLI_PATH);
    return std::make_unique<nuv_test::SpawnedProcess>(args, env());
  }

  // Starts `nuv listen id` and waits for its "listening on" line, which comes once it holds
  // the perch; null (after a failure is recorded) when it did not come.
  std::unique_ptr<nuv_test::SpawnedProcess> listen(const std::string& id,
                                                   std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"listen", id};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = spawn(args);
    const auto line = process->err_line(20s);
    if (!line || !line->starts_with("nuv: " + id + " listening on ")) {
      ADD_FAILURE() << "no listening line: " << line.value_or("<none>");
      return nullptr;
    }
    return process;
  }

  // The bodies a listener prints, until `count` came or none came within the wait.
  static std::vector<std::string> bodies(nuv_test::SpawnedProcess& listener, std::size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count) {
      const auto line = listener.out_line(20s);
      if (!line) break;
      seen.push_back(nlohmann::json::parse(*line).at("body").get<std::string>());
    }
    return seen;
  }

  // Ends a listener the polite way and expects exit 0: SIGTERM on POSIX; on Windows, where a
  // console event cannot reach a child without a console, the poison file.
  static void end_politely(nuv_test::SpawnedProcess& listener, const std::string& id) {
#ifdef _WIN32
    std::ofstream(nuv::perch_dir(id) / "poison").put('\n');
#else
    listener.signal(SIGTERM);
#endif
    EXPECT_EQ(listener.wait_for_exit(20s), 0) << id;
  }

  nuv_test::TempHome home_;
};

TEST_F(Consumers, AListenerHandsEachMessageOutOnceAndOtherReadersAreRefused) {
  auto listener = listen("bob");
  ASSERT_NE(listener, nullptr);
  const std::string refusal =
      "bob is read by its listener (pid " + std::to_string(listener->pid()) + ")";

  // A reader keeps trying while messages arrive by both roads, TCP and the spool.
  std::atomic<bool> done{false};
  std::mutex runs_mutex;
  std::vector<nuv_test::ProcessResult> runs;
  std::thread reader([&] {
    while (!done.load()) {
      auto run = nuv({"inbox", "bob", "--wait", "1"});
      const std::lock_guard lock(runs_mutex);
      runs.push_back(std::move(run));
      std::this_thread::sleep_for(20ms);
    }
  });
  constexpr int kMessages = 40;
  std::vector<std::string> sent;
  for (int i = 0; i < kMessages; ++i) {
    const std::string body = "message " + std::to_string(i);
    sent.push_back(body);
    if (i % 2 == 0) {
      EXPECT_EQ(nuv({"send", "bob", body}).exit_code, 0);
    } else {
      EXPECT_TRUE(nuv::enqueue(nuv::path_from_utf8("bob"), "", body, nuv::owlery_dir()));
    }
  }
  const std::vector<std::string> printed = bodies(*listener, kMessages);
  done.store(true);
  reader.join();

  std::multiset<std::string> once(printed.begin(), printed.end());
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(kMessages));
  for (const std::string& body : sent) EXPECT_EQ(once.count(body), 1u) << body;
  ASSERT_FALSE(runs.empty());
  for (const auto& run : runs) {
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_EQ(run.out, "");  // nothing handed out here
    EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
  }
  EXPECT_TRUE(all_delivered("bob"));

  // Ringing from a perch its listener reads would wait for an answer it can never take.
  EXPECT_TRUE(
      nuv::enqueue(nuv::path_from_utf8("carol"), "", "make carol's perch", nuv::owlery_dir()));
  const auto ring = nuv({"ring", "carol", "question", "--from", "bob"});
  EXPECT_EQ(ring.exit_code, 1);
  EXPECT_NE(ring.err.find(refusal), std::string::npos) << ring.err;
  EXPECT_EQ(delivered_flags("carol").size(), 1u);  // the question was not sent
  end_politely(*listener, "bob");
}

TEST_F(Consumers, ATakenOverListenerLetsGoAndNothingIsPrintedTwice) {
  const fs::path bob = nuv::path_from_utf8("bob");
  auto first = listen("bob");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(nuv::enqueue(bob, "", "before", nuv::owlery_dir()));
  EXPECT_EQ(bodies(*first, 1), std::vector<std::string>{"before"});

  // The new listener says it listens only once the old one has let go of the perch.
  auto second = listen("bob", {"--force"});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->wait_for_exit(20s), 0);
  EXPECT_EQ(nuv::read_info_pid(nuv::perch_dir("bob")), static_cast<std::uint32_t>(second->pid()));
  EXPECT_TRUE(fs::exists(nuv::ready_path("bob")));  // the old one left the new one's files alone
  EXPECT_EQ(nuv::registry_lookup_pid("bob", nuv::owlery_dir()),
            static_cast<std::uint32_t>(second->pid()));

  for (int i = 0; i < 6; ++i) {
    const std::string body = "after " + std::to_string(i);
    if (i % 2 == 0) {
      EXPECT_EQ(nuv({"send", "bob", body}).exit_code, 0);
    } else {
      EXPECT_TRUE(nuv::enqueue(bob, "", body, nuv::owlery_dir()));
    }
  }
  // The two roads may cross: order is not asserted, only that each came once.
  const std::vector<std::string> printed = bodies(*second, 6);
  EXPECT_EQ(std::multiset<std::string>(printed.begin(), printed.end()),
            (std::multiset<std::string>{"after 0", "after 1", "after 2", "after 3", "after 4",
                                        "after 5"}));
  EXPECT_EQ(first->out_line(200ms), std::nullopt);  // the old one printed nothing more

  // A join --force ends the listener's hold the same way; its row goes with it, the new
  // owner's ready file stays.
  auto owner = nuv_test::ChildProcess::start();
  ASSERT_TRUE(owner.has_value()) << owner.error();
  const auto joined = nuv({"join", "bob", "--force", "--pid", std::to_string(owner->pid())});
  EXPECT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_EQ(second->wait_for_exit(20s), 0);
  EXPECT_TRUE(fs::exists(nuv::ready_path("bob")));
  EXPECT_EQ(nuv::read_info_pid(nuv::perch_dir("bob")), owner->pid());
  EXPECT_EQ(nuv::registry_lookup_pid("bob", nuv::owlery_dir()), std::nullopt);
  EXPECT_TRUE(all_delivered("bob"));
}

TEST_F(Consumers, TakeoversUnderLoadHandEachStoredMessageOutOnce) {
  // Each listener's output is read while it runs, so that no listener waits on a full pipe.
  std::mutex printed_mutex;
  std::multiset<std::int64_t> printed;
  std::vector<std::unique_ptr<nuv_test::SpawnedProcess>> listeners;
  std::vector<std::thread> readers;
  const auto start = [&](std::vector<std::string> extra) {
    listeners.push_back(listen("bob", std::move(extra)));
    if (listeners.back() == nullptr) return false;
    readers.emplace_back([&printed_mutex, &printed, process = listeners.back().get()] {
      // Ends when the listener's output ends (it exited) or nothing comes for a long time.
      while (const auto line = process->out_line(60s)) {
        const std::lock_guard lock(printed_mutex);
        printed.insert(nlohmann::json::parse(*line).at("id").get<std::int64_t>());
      }
    });
    return true;
  };
  const auto end = [&] {
    if (!listeners.empty() && listeners.back() != nullptr) end_politely(*listeners.back(), "bob");
    for (auto& reader : readers) reader.join();
  };
  if (!start({})) return end();

  // Two senders, by TCP (send) and by the spool alone, while the perch changes hands.
  constexpr int kPerSender = 100;
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 2; ++sender) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < kPerSender; ++i) {
        const std::string body = std::to_string(sender) + "/" + std::to_string(i);
        const bool ok =
            sender == 0 ? nuv::send_result("bob", "s0", body).has_value()
                        : nuv::enqueue(nuv::path_from_utf8("bob"), "s1", body, nuv::owlery_dir())
                              .has_value();
        if (!ok) failed.store(true);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  bool took_over = true;
  for (int takeover = 0; takeover < 4 && took_over; ++takeover) {
    std::this_thread::sleep_for(100ms);
    took_over = start({"--force"});
    if (took_over) {
      EXPECT_EQ(listeners[listeners.size() - 2]->wait_for_exit(60s), 0);
    }
  }
  for (auto& sender : senders) sender.join();
  EXPECT_TRUE(took_over);
  EXPECT_FALSE(failed.load());
  const bool delivered = all_delivered("bob");
  end();
  EXPECT_TRUE(delivered);

  // Every stored message was printed by exactly one listener.
  const auto rows = delivered_flags("bob");
  EXPECT_GE(rows.size(), static_cast<std::size_t>(kPerSender));  // the spool road loses none
  for (const auto& [id, flag] : rows) EXPECT_EQ(printed.count(id), 1u) << "message " << id;
  EXPECT_EQ(printed.size(), rows.size());
}

// A reader killed while it hands a message over (its output a pipe that nobody reads and that
// the message overfills, so it blocks writing) leaves the message pending: nothing is marked
// before the hand-over is written whole. The next reader hands it out with the same id.
TEST_F(Consumers, AReaderKilledWhileHandingOverLeavesTheMessageToTheNext) {
  enum class Reader { Inbox, McpInbox, Ring };
  struct Case {
    const char* name;
    Reader reader;
    std::size_t size;  // of the body, larger than any pipe buffer
  };
  const Case cases[] = {
      {"inbox", Reader::Inbox, 1 << 20},
      {"ring", Reader::Ring, 100 << 10},           // a ring printing its answer
      {"mcp-inbox", Reader::McpInbox, 200 << 10},  // the MCP server's inbox tool
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string perch = c.name;  // the perch whose message is handed over
    fs::create_directories(nuv::perch_dir(perch));
    const std::string big(c.size, 'm');
    std::unique_ptr<nuv_test::SpawnedProcess> reader;
    std::optional<nuv_test::ChildProcess> target_owner;
    switch (c.reader) {
      case Reader::Inbox:
        ASSERT_TRUE(nuv::enqueue(nuv::path_from_utf8(perch), "alice", big, nuv::owlery_dir()));
        reader = spawn({"inbox", perch});
        break;
      case Reader::McpInbox: {
        ASSERT_TRUE(nuv::enqueue(nuv::path_from_utf8(perch), "alice", big, nuv::owlery_dir()));
        std::vector<std::string> args = {NUV_CLI_PATH, "mcp", "--id", perch};
        reader = std::make_unique<nuv_test::SpawnedProcess>(args, env(), true);
        ASSERT_TRUE(reader->write_input(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"inbox"}})"
            "\n"));
        break;
      }
      case Reader::Ring: {
        // The target is live (joined for a process the test owns) and answers by hand: once the
        // question is in its spool, the answer goes to the asker's.
        auto owner = nuv_test::ChildProcess::start();
        ASSERT_TRUE(owner.has_value()) << owner.error();
        target_owner.emplace(std::move(*owner));
        const auto joined =
            nuv({"join", "ring-target", "--pid", std::to_string(target_owner->pid())});
        ASSERT_EQ(joined.exit_code, 0) << joined.err;
        reader = spawn({"ring", "ring-target", "question", "--from", perch, "--timeout", "60"});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (delivered_flags("ring-target").empty() &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(20ms);
        ASSERT_EQ(delivered_flags("ring-target").size(), 1u) << "the question did not come";
        // The answer replies to the question, as a ring's answer must.
        nuv::LogQuery to_target;
        to_target.id = "ring-target";
        const auto asked = nuv::read_log(nuv::home_dir(), to_target);
        ASSERT_TRUE(asked.has_value() && !asked->empty()) << "the question is not in the log";
        const auto answered =
            nuv::send_result(perch, "ring-target", big, nuv::SendThread{asked->back().key});
        ASSERT_TRUE(answered.has_value()) << answered.error();
        break;
      }
    }

    // Stuck in its hand-over, the reader holds the perch and the message is not marked.
    bool holding = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!holding && delivered_flags(perch)[1] == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      {
        // The probe takes the lock when it is free: it must let go before the pause, or the
        // reader finds the test holding its perch.
        const auto probe = nuv::try_lock_file(nuv::consumer_lock_path(nuv::perch_dir(perch)));
        holding = !probe && probe.error().holder == static_cast<std::uint32_t>(reader->pid());
      }
      if (!holding) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(delivered_flags(perch).at(1), 0) << "marked before it was handed over";
    ASSERT_TRUE(holding) << reader->err_line(1s).value_or("");
    // Not caught in a short look: a while later it still holds the perch, stuck writing, and
    // has marked nothing. (A reader that marks first and writes after has let go by now.)
    std::this_thread::sleep_for(500ms);
    {
      const auto probe = nuv::try_lock_file(nuv::consumer_lock_path(nuv::perch_dir(perch)));
      EXPECT_TRUE(!probe && probe.error().holder == static_cast<std::uint32_t>(reader->pid()))
          << "the reader let go of the perch while its output was stuck";
    }
    EXPECT_EQ(delivered_flags(perch).at(1), 0) << "marked while its output was stuck";
    reader->kill();
    ASSERT_EQ(reader->wait_for_exit(20s), nuv_test::SpawnedProcess::kKilled);
    EXPECT_EQ(delivered_flags(perch).at(1), 0);

    const auto next = nuv({"inbox", perch});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    const auto outcome = nlohmann::json::parse(next.out);
    ASSERT_EQ(outcome.at("messages").size(), 1u);
    EXPECT_EQ(outcome["messages"][0]["id"], 1);
    EXPECT_EQ(outcome["messages"][0]["body"], big);
    EXPECT_EQ(delivered_flags(perch).at(1), 1);
    EXPECT_EQ(nlohmann::json::parse(nuv({"inbox", perch}).out).at("messages").size(), 0u);
  }
}

TEST_F(Consumers, AReaderThatCannotMarkWhatItPrintedSaysSoAndPrintsItOnce) {
  fs::create_directories(nuv::perch_dir("bob"));
  // The first is larger than a pipe holds: the reader's print waits until the test reads it.
  const std::string big = "big" + std::string(200000, '.');
  ASSERT_TRUE(nuv::enqueue(nuv::path_from_utf8("bob"), "alice", big, nuv::owlery_dir()));
  ASSERT_TRUE(nuv::enqueue(nuv::path_from_utf8("bob"), "alice", "small", nuv::owlery_dir()));
  auto reader = spawn({"inbox", "bob", "--format", "text"});
  // Its first line is out: both messages are chosen, and their marks are still to come.
  const auto first = reader->out_line(20s);
  ASSERT_TRUE(first.has_value());
  std::string printed = *first + "\n";
  std::optional<int> code;
  {
    auto db = nuv::open_spool(nuv::path_from_utf8("bob"), nuv::owlery_dir());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(nuv::run_script(*db, "BEGIN EXCLUSIVE").has_value());
    while (const auto line = reader->out_line(20s)) printed += *line + "\n";
    code = reader->wait_for_exit(30s);
    EXPECT_TRUE(nuv::run_script(*db, "COMMIT").has_value());
  }
  EXPECT_EQ(code, 1);
  const auto said = reader->err_line(1s);
  EXPECT_NE(said.value_or("").find("messages 1, 2 were handed out but not marked read"),
            std::string::npos)
      << said.value_or("<none>");
  EXPECT_EQ(occurrences(printed, big), 1u);
  EXPECT_EQ(occurrences(printed, "small"), 1u);
  // Left pending, and handed out again only by the next reader, under the same numbers.
  EXPECT_EQ(delivered_flags("bob"), (std::map<std::int64_t, std::int64_t>{{1, 0}, {2, 0}}));
  const auto next = nuv({"inbox", "bob"});
  ASSERT_EQ(next.exit_code, 0) << next.err;
  const auto outcome = nlohmann::json::parse(next.out);
  ASSERT_EQ(outcome.at("messages").size(), 2u);
  EXPECT_EQ(outcome["messages"][0]["id"], 1);
  EXPECT_EQ(outcome["messages"][1]["id"], 2);
  EXPECT_EQ(delivered_flags("bob"), (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 1}}));
}

// `inbox ID --message N` beside a plain inbox, then beside a listener: every message is handed
// out by exactly one of them, or stays pending.
TEST_F(Consumers, ANumberedReadRacingOtherReadersHandsEachMessageOutOnce) {
  constexpr int kMessages = 12;
  const auto fill = [] {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kMessages; ++i) {
      auto stored = nuv::enqueue_message(nuv::path_from_utf8("bob"), "alice",
                                         "m" + std::to_string(i), nuv::owlery_dir());
      EXPECT_TRUE(stored.has_value());
      if (stored) ids.push_back(stored->id);
    }
    return ids;
  };
  // Handed-out ids of each successful run's outcome.
  const auto handed = [](const nuv_test::ProcessResult& run, std::multiset<std::int64_t>& out) {
    if (run.exit_code != 0) return;
    const auto outcome = nlohmann::json::parse(run.out);
    for (const auto& m : outcome.at("messages")) out.insert(m.at("id").get<std::int64_t>());
  };
  fs::create_directories(nuv::perch_dir("bob"));
  {
    const auto ids = fill();
    std::multiset<std::int64_t> out;
    std::mutex out_mutex;
    std::vector<std::thread> readers;
    for (const std::int64_t id : ids) {
      readers.emplace_back([&, id] {
        auto one = nuv({"inbox", "bob", "--message", std::to_string(id)});
        auto all = id % 3 == 0 ? nuv({"inbox", "bob", "--limit", "2"}) : nuv_test::ProcessResult{};
        const std::lock_guard lock(out_mutex);
        // Refused: taken by another reader already, or the perch kept past the reader's wait.
        if (one.exit_code != 0) {
          EXPECT_TRUE(one.err.find("no pending message " + std::to_string(id)) !=
                          std::string::npos ||
                      one.err.find("is being read by") != std::string::npos)
              << one.err;
        }
        handed(one, out);
        handed(all, out);
      });
    }
    for (auto& reader : readers) reader.join();
    const auto flags = delivered_flags("bob");
    for (const std::int64_t id : ids)
      EXPECT_EQ(out.count(id), static_cast<std::size_t>(flags.at(id))) << "message " << id;
  }
  {
    auto listener = listen("bob");
    ASSERT_NE(listener, nullptr);
    const auto ids = fill();
    std::vector<std::thread> readers;
    std::mutex out_mutex;
    std::vector<nuv_test::ProcessResult> runs;
    for (const std::int64_t id : ids) {
      readers.emplace_back([&, id] {
        auto run = nuv({"inbox", "bob", "--message", std::to_string(id)});
        const std::lock_guard lock(out_mutex);
        runs.push_back(std::move(run));
      });
    }
    for (auto& reader : readers) reader.join();
    for (const auto& run : runs) {
      EXPECT_EQ(run.exit_code, 1) << run.out;
      EXPECT_EQ(run.out, "");
    }
    std::vector<std::string> printed = bodies(*listener, ids.size());
    std::multiset<std::string> once(printed.begin(), printed.end());
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(once.count("m" + std::to_string(i)), 1u) << i;
    EXPECT_TRUE(all_delivered("bob"));
    end_politely(*listener, "bob");
  }
}

TEST_F(Consumers, OfConcurrentJoinsOfOneIdExactlyOneWins) {
  constexpr int kJoiners = 8;
  constexpr int kRounds = 20;
  // Distinct live pids for the joiners to claim the perch for.
  std::vector<nuv_test::ChildProcess> owners;
  for (int i = 0; i < kJoiners; ++i) {
    auto child = nuv_test::ChildProcess::start();
    ASSERT_TRUE(child.has_value()) << child.error();
    owners.push_back(std::move(*child));
  }
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<nuv_test::SpawnedProcess>> joins;
    for (const auto& owner : owners)
      joins.push_back(spawn({"join", "race", "--pid", std::to_string(owner.pid())}));
    int winners = 0;
    std::uint32_t winner = 0;
    for (int i = 0; i < kJoiners; ++i) {
      const auto code = joins[i]->wait_for_exit(60s);
      ASSERT_TRUE(code.has_value()) << "a join did not end";
      ASSERT_TRUE(*code == 0 || *code == 1) << *code;
      if (*code == 0) {
        ++winners;
        winner = owners[i].pid();
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(nuv::read_info_pid(nuv::perch_dir("race")), winner) << "round " << round;
    ASSERT_EQ(nuv({"leave", "race"}).exit_code, 0);
  }
}

TEST_F(Consumers, BadIdsAndDeadPidsAreRefused) {
  const auto dead = nuv_test::dead_pid();
  ASSERT_TRUE(dead.has_value()) << dead.error();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"join", ".registry"}, "invalid perch id: .registry"},
      {{"join", ".registry-wal"}, "invalid perch id: .registry-wal"},
      {{"join", ".hidden"}, "invalid perch id: .hidden"},
      {{"listen", ".registry"}, "invalid perch id: .registry"},
      {{"listen", "a/b"}, "invalid perch id: a/b"},
      {{"join", "bob", "--pid", std::to_string(*dead)},
       "pid " + std::to_string(*dead) + " is not a live process"},
  };
  for (const Case& c : cases) {
    const auto run = nuv(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[1];
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  for (const char* name : {".registry", ".registry-wal", ".hidden", "bob"})
    EXPECT_FALSE(fs::exists(nuv::owlery_dir() / name)) << name;
}

TEST_F(Consumers, AListenerIsLiveByItsOwnProcessAndFollowsItsOwnJoin) {
  // This test process joins, then starts the listener: the holder is the listener's parent.
  const auto joined = nuv({"join", "bob", "--pid", std::to_string(nuv_test::current_pid())});
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  auto listener = listen("bob");
  ASSERT_NE(listener, nullptr);
  const auto info = nuv::read_info(nuv::perch_dir("bob"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(std::get<std::uint32_t>(info->pid), static_cast<std::uint32_t>(listener->pid()));
  EXPECT_EQ(info->parent_pid, std::nullopt);

  // Killed, it goes off line with its process, although its parent (this test) still runs.
  listener->kill();
  ASSERT_EQ(listener->wait_for_exit(20s), nuv_test::SpawnedProcess::kKilled);
  // On Windows a process object lives while a handle to it is open, and counts as alive; Wine
  // lets the object go a moment after the last handle closes.
  listener.reset();
  bool offline = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!offline && std::chrono::steady_clock::now() < deadline) {
    offline = nuv({"whoami", "--id", "bob"}).out.find(R"("is_live":false)") != std::string::npos;
    if (!offline) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(offline);
  auto owner = nuv_test::ChildProcess::start();
  ASSERT_TRUE(owner.has_value()) << owner.error();
  const auto again = nuv({"join", "bob", "--pid", std::to_string(owner->pid())});
  EXPECT_EQ(again.exit_code, 0) << again.err;

  // The same rule does not let a stranger in: another live owner keeps the perch.
  auto stranger = nuv_test::ChildProcess::start();
  ASSERT_TRUE(stranger.has_value()) << stranger.error();
  const auto refused = nuv({"join", "bob", "--pid", std::to_string(stranger->pid())});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("bob is already live (pid " + std::to_string(owner->pid()) + ")"),
            std::string::npos)
      << refused.err;
}

TEST_F(Consumers, TheSpoolMarkerGetsANewTimeAtEveryStore) {
  const fs::path bob = nuv::path_from_utf8("bob");
  ASSERT_TRUE(nuv::enqueue(bob, "", "one", nuv::owlery_dir()));
  const fs::path marker = nuv::owlery_dir() / bob / ".has-messages";
  const auto old = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(marker, old);
  ASSERT_TRUE(nuv::enqueue(bob, "", "two", nuv::owlery_dir()));
  EXPECT_GT(fs::last_write_time(marker), old + 30min);
  EXPECT_EQ(fs::file_size(marker), 0u);
}

#ifndef _WIN32
TEST_F(Consumers, JoinReplacesAFifoOrALinkAtReadyWithoutFollowingIt) {
  const fs::path outside = home_.path() / "outside";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& ready, const fs::path& outside);
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& ready, const fs::path&) { nuv_test::make_fifo(ready); }},
      {"link",
       [](const fs::path& ready, const fs::path& target) { fs::create_symlink(target, ready); }}};
  for (const Case& c : cases) {
    fs::create_directories(nuv::perch_dir("bob"));
    c.plant(nuv::ready_path("bob"), outside);
    auto join = spawn({"join", "bob"});
    const auto code = join->wait_for_exit(20s);  // the destructor ends one that hangs
    ASSERT_EQ(code, 0) << c.name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(nuv::ready_path("bob")))) << c.name;
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    fs::remove(nuv::ready_path("bob"));
  }
}
#endif

}  // namespace
