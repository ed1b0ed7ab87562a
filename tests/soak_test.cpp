// A soak of delivery with the built tool as real processes in a fresh home: four senders send
// to bob, whose listener is stopped and resumed, killed and restarted, and taken over with
// --force; to carol, read by a loop of `inbox --wait`; and to dave (as frank), read at once by
// an MCP server's inbox tool, killed and restarted in every round, and by a loop of rings from
// dave to frank, each of which takes an answer from frank. Every message a sender was told is
// sent or queued must be stored once, in the perch it names, from its sender, and handed out
// exactly once by a listener, an inbox run, an MCP reply or a ring, the one exception being the
// message a reader killed with SIGKILL had handed over and not yet marked (counted and bounded).
// Every process the test starts is its own child: SpawnedProcess kills and reaps it in its
// destructor, and the Listeners guard ends the listeners and joins their readers on every path.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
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

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "tests/support/child.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
// To bob; every fourth iteration also one to carol. Under a sanitizer every nuv process starts
// and runs several times slower, so fewer messages keep the soak within its bound there; the
// faults it provokes (stops, kills, takeovers) are the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPerSender = 50;
#else
constexpr int kPerSender = 200;
#endif

// Each sender's i-th message goes to bob, and every fourth (i % 4 == 3) to carol as well, and
// every fourth (i % 4 == 1) to dave as well.
constexpr std::size_t messages_per_sender() {
  std::size_t count = 0;
  for (int i = 0; i < kPerSender; ++i) count += 1 + (i % 4 == 3 ? 1 : 0) + (i % 4 == 1 ? 1 : 0);
  return count;
}

constexpr int kStops = 4;  // rounds of chaos that begin with a SIGSTOP

struct Row {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  bool delivered = false;
};

std::vector<Row> spool_rows(const std::string& perch) {
  auto db = nuv::open_spool(nuv::path_from_utf8(perch), nuv::owlery_dir());
  if (!db) return {};
  auto rows =
      nuv::fetch_all<Row>(*db, "SELECT id, from_id, body, delivered FROM messages ORDER BY id",
                          [](const nuv::StoreRow& row) -> std::expected<Row, nuv::StoreError> {
                            return Row{*nuv::read_int64(row, 0), *nuv::read_text(row, 1),
                                       *nuv::read_text(row, 2), *nuv::read_int64(row, 3) != 0};
                          });
  return rows ? *rows : std::vector<Row>{};
}

std::size_t pending(const std::string& perch) {
  std::size_t count = 0;
  for (const Row& row : spool_rows(perch)) count += row.delivered ? 0 : 1;
  return count;
}

// True once the perch's spool holds no pending message, waiting up to `limit`.
bool drained(const std::string& perch, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pending(perch) == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A ring's outcome carries the answer's body, not its number.
constexpr std::int64_t kNoId = -1;

// A message as a reader handed it out.
struct HandedOut {
  std::string perch;
  std::int64_t id = 0;  // kNoId for a ring's answer
  std::string from;
  std::string body;
  std::string by;  // which process printed it
};

// What a short-lived command printed, with every wait bounded: a command that does not end
// within the limit is killed by the SpawnedProcess destructor and reported as exit -2.
struct CommandRun {
  int exit_code = -2;
  std::string out;
  std::string err;
};

class Soak : public testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"NUV_HOME", nuv::path_text(home_.path())}};
  }

  std::unique_ptr<nuv_test::SpawnedProcess> spawn(std::vector<std::string> args) const {
    args.insert(args.begin(), NUV_CLI_PATH);
    return std::make_unique<nuv_test::SpawnedProcess>(args, env());
  }

  // Runs a command whose output is one line (a record), which fits the pipe: read first, then
  // reaped.
  CommandRun run(std::vector<std::string> args) const {
    auto process = spawn(std::move(args));
    CommandRun result;
    result.out = process->out_line(30s).value_or("");
    if (const auto code = process->wait_for_exit(30s)) result.exit_code = *code;
    while (const auto line = process->err_line(1s)) result.err += *line + "\n";
    return result;
  }

  nuv_test::TempHome home_;
};

// Bob's listeners, each with a thread that reads its output while it runs, so that no
// listener ever waits on a full pipe. The destructor kills what still runs, which ends every
// reader at the end of its output, and joins them before their processes go.
class Listeners {
 public:
  using Spawn = std::function<std::unique_ptr<nuv_test::SpawnedProcess>(std::vector<std::string>)>;
  explicit Listeners(Spawn spawn) : spawn_(std::move(spawn)) {}
  ~Listeners() {
    for (auto& process : processes_) process->kill();
    for (auto& reader : readers_) reader.join();
  }
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  // Starts `nuv listen bob` with `extra`; the error when its listening line did not come.
  std::optional<std::string> start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"listen", "bob"};
    args.insert(args.end(), extra.begin(), extra.end());
    processes_.push_back(spawn_(args));
    nuv_test::SpawnedProcess* process = processes_.back().get();
    const auto line = process->err_line(20s);
    const std::string by = "listener " + std::to_string(processes_.size()) + " (pid " +
                           std::to_string(process->pid()) + ")";
    labels_.push_back(by);
    readers_.emplace_back([this, process, by] {
      // A line cut short by a kill is not returned: it was never handed out whole. Ends when
      // the output ends (the listener exited) or nothing came for a long time.
      while (const auto text = process->out_line(60s)) {
        HandedOut out{"bob", 0, "", "", by};
        try {
          const auto json = nlohmann::json::parse(*text);
          out.id = json.at("id").get<std::int64_t>();
          out.from = json.at("from").get<std::string>();
          out.body = json.at("body").get<std::string>();
        } catch (const std::exception&) {
          out.body = "<unparsable line> " + *text;
        }
        const std::lock_guard lock(mutex_);
        handed_.push_back(std::move(out));
      }
    });
    if (!line || !line->starts_with("nuv: bob listening on ")) return line.value_or("<no line>");
    return std::nullopt;
  }

  nuv_test::SpawnedProcess& current() { return *processes_.back(); }
  // Kills the current listener with SIGKILL and waits for it; true when it ended so.
  bool kill_current() {
    killed_.push_back(labels_.back());
    processes_.back()->kill();
    return processes_.back()->wait_for_exit(20s) == nuv_test::SpawnedProcess::kKilled;
  }
  const std::vector<std::string>& killed() const { return killed_; }
  nuv_test::SpawnedProcess& previous() { return *processes_[processes_.size() - 2]; }
  std::size_t count() const { return processes_.size(); }

  // Ends every listener (the last one with SIGTERM, as Ctrl-C would), joins the readers and
  // gives what they read.
  std::vector<HandedOut> finish() {
    if (!processes_.empty()) {
      processes_.back()->signal(SIGCONT);
      processes_.back()->signal(SIGTERM);
      EXPECT_EQ(processes_.back()->wait_for_exit(20s), 0) << "the last listener";
    }
    for (auto& process : processes_) process->kill();
    for (auto& reader : readers_) reader.join();
    readers_.clear();
    for (std::size_t i = 0; i < processes_.size(); ++i)
      while (const auto line = processes_[i]->err_line(1s))
        ADD_FAILURE() << labels_[i] << " warned: " << *line;
    const std::lock_guard lock(mutex_);
    return handed_;
  }

 private:
  Spawn spawn_;
  std::vector<std::unique_ptr<nuv_test::SpawnedProcess>> processes_;
  std::vector<std::thread> readers_;
  std::vector<std::string> labels_;
  std::vector<std::string> killed_;
  std::mutex mutex_;
  std::vector<HandedOut> handed_;
};

TEST_F(Soak, EveryMessageIsStoredAndHandedOutOnceWhileTheListenerIsStoppedKilledAndTakenOver) {
  const auto started = Clock::now();
  // Carol's perch exists, with no owner: what is sent to her is queued in her spool.
  std::filesystem::create_directories(nuv::perch_dir("carol"));
  std::filesystem::create_directories(nuv::perch_dir("dave"));
  // Frank is live (joined for a process the test owns), so that rings to him wait for answers.
  auto frank_owner = nuv_test::ChildProcess::start();
  ASSERT_TRUE(frank_owner.has_value()) << frank_owner.error();
  const CommandRun frank_joined =
      run({"join", "frank", "--pid", std::to_string(frank_owner->pid())});
  ASSERT_EQ(frank_joined.exit_code, 0) << frank_joined.err;
  Listeners listeners([this](std::vector<std::string> args) { return spawn(args); });
  ASSERT_EQ(listeners.start({}), std::nullopt);

  // The messages each sender was told went out (sent or queued), and the sends that failed.
  struct Sent {
    std::string perch;
    std::string from;
    std::string body;
    std::string status;
  };
  std::mutex sent_mutex;
  std::vector<Sent> sent;
  std::vector<std::string> failures;
  std::atomic<int> senders_left{kSenders};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      const std::string from = "s" + std::to_string(s);
      for (int i = 0; i < kPerSender; ++i) {
        std::vector<std::string> perches = {"bob"};
        if (i % 4 == 3) perches.push_back("carol");
        if (i % 4 == 1) perches.push_back("dave");
        for (const std::string& perch : perches) {
          const std::string body = perch + " " + from + "/" + std::to_string(i);
          // Dave's messages are frank's answers, so that rings from dave to frank take them.
          const std::string as = perch == "dave" ? "frank" : from;
          const CommandRun result = run({"send", perch, body, "--from", as});
          std::string status;
          try {
            status = nlohmann::json::parse(result.out).at("status").get<std::string>();
          } catch (const std::exception&) {
          }
          const std::lock_guard lock(sent_mutex);
          if (result.exit_code == 0 && (status == "sent" || status == "queued")) {
            sent.push_back({perch, as, body, status});
          } else {
            failures.push_back(body + ": exit " + std::to_string(result.exit_code) + ", out " +
                               result.out + ", err " + result.err);
          }
        }
      }
      --senders_left;
    });
  }

  // Carol has no listener: a loop of inbox runs reads her perch until the senders are done and
  // her spool is empty.
  std::mutex inbox_mutex;
  std::vector<HandedOut> inbox_handed;
  std::vector<std::string> inbox_failures;
  std::atomic<bool> inbox_done{false};
  std::thread inbox([&] {
    int runs = 0;
    while (!inbox_done.load()) {
      const CommandRun result = run({"inbox", "carol", "--wait", "1"});
      ++runs;
      const std::lock_guard lock(inbox_mutex);
      try {
        const auto outcome = nlohmann::json::parse(result.out);
        for (const auto& m : outcome.at("messages")) {
          inbox_handed.push_back({"carol", m.at("id").get<std::int64_t>(),
                                  m.at("from").get<std::string>(), m.at("body").get<std::string>(),
                                  "inbox run " + std::to_string(runs)});
        }
      } catch (const std::exception&) {
        inbox_failures.push_back("exit " + std::to_string(result.exit_code) + ", out " +
                                 result.out + ", err " + result.err);
      }
    }
  });

  // Dave has no listener either: an MCP server acting for dave calls its inbox tool (one
  // message a call) over and over, and is killed and restarted in every chaos round, after it
  // was sent a call, so that it may die between its reply and the mark. Its output is read
  // whole after a kill: a reply written before the kill was handed out.
  std::atomic<bool> mcp_kill{false};
  std::vector<HandedOut> mcp_handed;
  std::vector<std::string> mcp_failures;
  std::vector<std::string> mcp_killed;
  std::atomic<bool> dave_done{false};
  std::thread mcp([&] {
    int servers = 0;
    std::unique_ptr<nuv_test::SpawnedProcess> server;
    std::string by;
    int call = 0;
    const auto take = [&](const std::string& line) {
      try {
        const auto reply = nlohmann::json::parse(line);
        if (!reply.contains("result") || reply["result"].value("isError", true)) {
          mcp_failures.push_back(by + ": " + line.substr(0, 300));
          return;
        }
        for (const auto& m : reply.at("result").at("structuredContent").at("messages")) {
          mcp_handed.push_back({"dave", m.at("id").get<std::int64_t>(),
                                m.at("from").get<std::string>(), m.at("body").get<std::string>(),
                                by});
        }
      } catch (const std::exception&) {
        mcp_failures.push_back(by + ": unparsable " + line.substr(0, 300));
      }
    };
    while (!dave_done.load()) {
      if (!server) {
        ++servers;
        server = std::make_unique<nuv_test::SpawnedProcess>(
            std::vector<std::string>{NUV_CLI_PATH, "mcp", "--id", "dave"}, env(), true);
        by = "mcp server " + std::to_string(servers) + " (pid " + std::to_string(server->pid()) +
             ")";
        const std::string initialize =
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
            R"("2025-11-25","capabilities":{},"clientInfo":{"name":"soak","version":"1"}}})"
            "\n";
        if (!server->write_input(initialize) || !server->out_line(60s)) {
          mcp_failures.push_back(by + ": no reply to initialize");
        }
      }
      const std::string request =
          nlohmann::json(
              {{"jsonrpc", "2.0"},
               {"id", ++call},
               {"method", "tools/call"},
               {"params", {{"name", "inbox"}, {"arguments", {{"wait_seconds", 1}, {"limit", 1}}}}}})
              .dump() +
          "\n";
      if (!server->write_input(request)) mcp_failures.push_back(by + ": the call was not written");
      if (mcp_kill.exchange(false)) {
        // A moment for the call to start, so that the kill may come during its hand-over.
        std::this_thread::sleep_for(std::chrono::milliseconds(call % 20));
        server->kill();
        mcp_killed.push_back(by);
        while (const auto line = server->out_line(5s)) take(*line);
        if (server->wait_for_exit(20s) != nuv_test::SpawnedProcess::kKilled)
          mcp_failures.push_back(by + ": did not end when killed");
        server.reset();
        continue;
      }
      if (const auto line = server->out_line(60s)) {
        take(*line);
      } else {
        mcp_failures.push_back(by + ": no reply to call " + std::to_string(call));
        server->kill();
        server.reset();
      }
    }
    if (server) {
      server->close_input();
      if (server->wait_for_exit(20s) != 0) mcp_failures.push_back(by + ": did not exit 0");
      while (const auto line = server->out_line(1s)) take(*line);
    }
  });

  // Rings from dave to frank take the messages frank sends to dave while they wait, racing the
  // MCP server for them.
  std::vector<HandedOut> ring_handed;
  std::vector<std::string> ring_failures;
  std::thread rings([&] {
    int runs = 0;
    while (!dave_done.load()) {
      const CommandRun result =
          run({"ring", "frank", "question", "--from", "dave", "--timeout", "1"});
      ++runs;
      try {
        const auto outcome = nlohmann::json::parse(result.out);
        if (outcome.at("status") == "sent_and_replied") {
          ring_handed.push_back({"dave", kNoId, "frank", outcome.at("reply").get<std::string>(),
                                 "ring run " + std::to_string(runs)});
        } else if (outcome.at("status") != "queued") {
          ring_failures.push_back(result.out);
        }
      } catch (const std::exception&) {
        ring_failures.push_back("exit " + std::to_string(result.exit_code) + ", out " + result.out +
                                ", err " + result.err);
      }
    }
  });

  // The chaos, in rounds while the senders run: stop for a while and resume; kill and restart
  // without --force (the perch names a dead pid, which must not hold it); take over with
  // --force while the previous listener runs, which must then let go and exit 0.
  std::vector<std::string> chaos_failures;
  int rounds = 0;
  while (senders_left.load() > 0 && chaos_failures.empty()) {
    ++rounds;
    std::this_thread::sleep_for(300ms);
    // A stopped listener holds every sender up to the length of the stop, so the stops are
    // few, in the first rounds: 1.5 to 3.5 s, the longest past a sender's wait for the
    // listener's word (3 s), after which the sender stores the message itself.
    if (rounds <= kStops) {
      listeners.current().signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 1000 * (rounds % 3)));
      listeners.current().signal(SIGCONT);
      std::this_thread::sleep_for(300ms);
    }

    mcp_kill.store(true);
    if (!listeners.kill_current()) chaos_failures.push_back("a killed listener did not end");
    if (auto error = listeners.start({}))
      chaos_failures.push_back("restart after a kill: " + *error);
    std::this_thread::sleep_for(300ms);

    if (auto error = listeners.start({"--force"})) {
      chaos_failures.push_back("takeover: " + *error);
    } else if (listeners.previous().wait_for_exit(20s) != 0) {
      chaos_failures.push_back("the listener taken over did not exit 0");
    }
  }
  for (auto& sender : senders) sender.join();
  const auto sent_in = std::chrono::duration<double>(Clock::now() - started).count();

  // Bounded drains: the last listener prints what is still pending, the inbox loop what is
  // pending for carol.
  EXPECT_TRUE(drained("bob", 30s)) << pending("bob") << " pending for bob";
  EXPECT_TRUE(drained("carol", 30s)) << pending("carol") << " pending for carol";
  EXPECT_TRUE(drained("dave", 30s)) << pending("dave") << " pending for dave";
  inbox_done.store(true);
  inbox.join();
  dave_done.store(true);
  mcp.join();
  rings.join();
  std::vector<HandedOut> handed = listeners.finish();
  handed.insert(handed.end(), inbox_handed.begin(), inbox_handed.end());
  handed.insert(handed.end(), mcp_handed.begin(), mcp_handed.end());
  handed.insert(handed.end(), ring_handed.begin(), ring_handed.end());

  EXPECT_EQ(chaos_failures, std::vector<std::string>{});
  EXPECT_GE(rounds, 2) << "the senders ended before the chaos had its say";
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(inbox_failures, std::vector<std::string>{});
  EXPECT_EQ(mcp_failures, std::vector<std::string>{});
  EXPECT_EQ(ring_failures, std::vector<std::string>{});
  ASSERT_EQ(sent.size() + failures.size(),
            static_cast<std::size_t>(kSenders) * messages_per_sender());

  // Stored once, where it was sent, from its sender; and nothing stored that nobody sent.
  std::map<std::string, Row> stored;  // "perch|body" -> row
  std::map<std::string, int> stored_count;
  for (const std::string perch : {"bob", "carol", "dave"}) {
    for (const Row& row : spool_rows(perch)) {
      const std::string key = perch + "|" + row.body;
      stored[key] = row;
      ++stored_count[key];
      EXPECT_TRUE(row.delivered) << perch << ": " << row.body;
    }
  }
  std::map<std::string, std::vector<HandedOut>> handed_by_key;
  for (const HandedOut& h : handed) handed_by_key[h.perch + "|" + h.body].push_back(h);
  // The last line each listener printed (its reader keeps them in order).
  std::map<std::string, std::string> last_line;  // listener -> perch|body
  for (const HandedOut& h : handed) last_line[h.by] = h.perch + "|" + h.body;
  std::set<std::string> killed(listeners.killed().begin(), listeners.killed().end());
  killed.insert(mcp_killed.begin(), mcp_killed.end());

  // A reader hands a message over, then marks it delivered: one killed by SIGKILL in between
  // leaves it pending, and the next reader hands it out again. That message, the last one the
  // killed reader handed over, is the only repeat allowed, one per kill; the next reader may be
  // killed in the same way too (an MCP server killed soon after it started). So every hand-out
  // of a message but one must be the last of a killed reader, each by another reader; the
  // repeats are counted.
  std::size_t again_after_kill = 0;
  std::size_t counted = 0;
  for (const Sent& message : sent) {
    const std::string key = message.perch + "|" + message.body;
    ++counted;
    EXPECT_EQ(stored_count[key], 1) << key << " (" << message.status << ")";
    if (stored_count[key] != 1) continue;
    const Row& row = stored.at(key);
    EXPECT_EQ(row.from, message.from) << key;
    const auto& outs = handed_by_key[key];
    std::set<std::string> readers;
    std::size_t last_of_killed = 0;
    std::string by;
    for (const HandedOut& h : outs) {
      readers.insert(h.by);
      if (killed.contains(h.by) && last_line[h.by] == key) ++last_of_killed;
      by += (by.empty() ? ", by " : " and by ") + h.by;
    }
    const bool killed_while_handing_on =
        outs.size() >= 2 && readers.size() == outs.size() && last_of_killed >= outs.size() - 1;
    if (killed_while_handing_on) again_after_kill += outs.size() - 1;
    EXPECT_TRUE(outs.size() == 1 || killed_while_handing_on)
        << key << " (message " << row.id << ") handed out " << outs.size() << " times" << by
        << "; its sender was told " << message.status;
    for (const HandedOut& h : outs) {
      if (h.id != kNoId) {
        EXPECT_EQ(h.id, row.id) << key << " by " << h.by;
      }
      EXPECT_EQ(h.from, message.from) << key << " by " << h.by;
    }
  }
  EXPECT_EQ(stored.size(), counted) << "stored messages nobody was told were sent";
  EXPECT_EQ(handed.size(), counted + again_after_kill) << "hand-outs of messages never sent";
  EXPECT_LE(again_after_kill, killed.size());

  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::size_t queued = 0;
  for (const Sent& message : sent) queued += message.status == "queued" ? 1 : 0;
  std::printf(
      "soak: %zu messages (%zu queued), %d chaos rounds, %zu listeners, %zu MCP servers killed, "
      "%zu handed out by MCP replies and %zu by rings, %zu handed out again after a kill, all "
      "sent in %.1f s, %.1f s in all\n",
      sent.size(), queued, rounds, listeners.count(), mcp_killed.size(), mcp_handed.size(),
      ring_handed.size(), again_after_kill, sent_in, seconds);
}

}  // namespace
