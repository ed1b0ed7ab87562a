// Two homes as two machines, linked by their bridges through a real nats-server with JetStream on
// loopback. Every server and bridge is a child of this test, ended on every path; every wait is
// bounded. Skipped, with the reason, when nats-server is not installed.
#include "owl/bridge.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kServerPath = "/usr/sbin/nats-server";

// A fresh private directory, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device random;
    path = fs::temp_directory_path() /
           ("nuv-bridge-test-" + std::to_string(random()) + "-" + std::to_string(::getpid()));
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
  }
  ~TempDir() {
    std::error_code ignored;  // a leftover in /tmp is no reason to fail a test
    fs::remove_all(path, ignored);
  }
};

// A loopback port nobody listened on a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// One message row of a spool, delivered or not.
struct Row {
  std::string from;
  std::string body;
};

// Every row of the perch's spool in the home, oldest first; empty when there is no spool yet.
std::vector<Row> spool_rows(const fs::path& home, const std::string& id) {
  const fs::path owlery = home / "owlery";
  if (!fs::exists(owlery / id / "spool.db")) return {};
  auto db = nuv::open_spool(nuv::path_from_utf8(id), owlery);
  if (!db) return {};
  auto rows =
      nuv::fetch_all<Row>(*db, "SELECT from_id, body FROM messages ORDER BY id",
                          [](const nuv::StoreRow& row) -> std::expected<Row, nuv::StoreError> {
                            return Row{*nuv::read_text(row, 0), *nuv::read_text(row, 1)};
                          });
  return rows ? *rows : std::vector<Row>{};
}

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kServerPath))
      GTEST_SKIP() << "nats-server is not installed (scripts/install-deps)";
    port_ = free_port();
    store_ = dir_.path / "store";
    for (const char* name : {"A", "B"}) {
      fs::create_directories(dir_.path / name);
      fs::permissions(dir_.path / name, fs::perms::owner_all);
    }
  }
  void TearDown() override {
    // Bridges before the server, each ended here on every path (a failed assertion included).
    for (auto& bridge : bridges_) end(bridge.second);
    end(server_);
  }

  fs::path home(const std::string& machine) const { return dir_.path / machine; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  static void end(std::unique_ptr<nuv_test::SpawnedProcess>& process) {
    if (!process) return;
    process->signal(SIGTERM);
    if (!process->wait_for_exit(10s)) process->kill();
    (void)process->wait_for_exit(5s);
    process.reset();
  }

  // Starts the server (with a user and password when given) and waits until it is ready.
  void start_server(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kServerPath, "-js",       "-sd", store_.string(),
                                  "-a",        "127.0.0.1", "-p",  std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server_extra_ = extra;
    server_ =
        std::make_unique<nuv_test::SpawnedProcess>(argv, std::map<std::string, std::string>{});
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      const auto line = server_->err_line(1s);
      if (line && line->find("Server is ready") != std::string::npos) return;
    }
    FAIL() << "nats-server did not get ready within 15 s";
  }
  void stop_server() { end(server_); }
  void restart_server() {
    stop_server();
    start_server(server_extra_);
  }

  // Starts `machine`'s bridge and waits for its ready record; false when it did not come.
  bool start_bridge(const std::string& machine, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{NUV_CLI_PATH, "bridge", "--nats", url(), "--machine", machine};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto& bridge = bridges_[machine];
    end(bridge);
    bridge = std::make_unique<nuv_test::SpawnedProcess>(
        argv, std::map<std::string, std::string>{{"NUV_HOME", home(machine).string()}});
    const auto line = bridge->out_line(20s);
    return line && line->find("\"bridge\":") != std::string::npos;
  }
  void stop_bridge(const std::string& machine) { end(bridges_[machine]); }
  nuv_test::SpawnedProcess& bridge(const std::string& machine) { return *bridges_[machine]; }

  nuv_test::ProcessResult nuv(const std::string& machine, std::vector<std::string> args) {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, {{"NUV_HOME", home(machine).string()}});
  }

  // Joins `id` in `machine`'s home, following this test's own process (so that it is live).
  void join(const std::string& machine, const std::string& id) {
    const auto joined = nuv(machine, {"join", id, "--pid", std::to_string(::getpid()),
                                      "--parent-pid", std::to_string(::getpid())});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
  }

  // Sends and expects the message taken (queued or sent).
  void send(const std::string& machine, const std::string& from, const std::string& to,
            const std::string& body) {
    const auto sent = nuv(machine, {"send", to, body, "--from", from});
    ASSERT_EQ(sent.exit_code, 0) << sent.out << sent.err;
    const auto status = nlohmann::json::parse(sent.out).value("status", "");
    ASSERT_TRUE(status == "queued" || status == "sent") << sent.out;
  }

  // Waits (bounded) until the perch holds at least `count` messages; returns them all.
  std::vector<Row> await_rows(const std::string& machine, const std::string& id, std::size_t count,
                              std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<Row> rows = spool_rows(home(machine), id);
    while (rows.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      rows = spool_rows(home(machine), id);
    }
    return rows;
  }

  // True when `machine`'s `list --remote` shows `id` of `of` within `limit` (or, with
  // `present` false, stops showing it).
  bool remote_listed(const std::string& machine, const std::string& of, const std::string& id,
                     bool present, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto listed = nuv(machine, {"list", "--remote"});
      const auto json = nlohmann::json::parse(listed.out, nullptr, false);
      bool found = false;
      for (const char* group : {"online", "offline"}) {
        if (!json.is_object() || !json.contains(group)) continue;
        for (const auto& entry : json[group]) {
          if (entry.value("id", "") == id && entry.value("machine", "") == of) found = true;
        }
      }
      if (found == present) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  TempDir dir_;
  fs::path store_;
  int port_ = 0;
  std::vector<std::string> server_extra_;
  std::unique_ptr<nuv_test::SpawnedProcess> server_;
  std::map<std::string, std::unique_ptr<nuv_test::SpawnedProcess>> bridges_;
};

// Bodies "<prefix>0".."<prefix>n-1" sent from A's `from` to B:bob, one command each.
void expect_once_in_order(const std::vector<Row>& rows, const std::string& from,
                          const std::string& prefix, int count) {
  std::vector<std::string> bodies;
  for (const Row& row : rows) {
    if (row.from == from && row.body.starts_with(prefix)) bodies.push_back(row.body);
  }
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(count)) << "from " << from;
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(bodies[i], prefix + std::to_string(i)) << "from " << from;
}

TEST_F(BridgeTest, WithoutARunningBridgeARemoteAddressIsNoPerch) {
  const auto sent = nuv("A", {"send", "B:bob", "hello"});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(sent.out).value("status", ""), "no_perch") << sent.out;
  EXPECT_FALSE(fs::exists(home("A") / "bridge" / "outbox"));
}

TEST_F(BridgeTest, AConversationBothWays) {
  start_server();
  ASSERT_TRUE(start_bridge("A"));
  ASSERT_TRUE(start_bridge("B"));
  join("A", "alice");
  join("B", "bob");
  send("A", "alice", "B:bob", "hello bob");
  auto at_bob = await_rows("B", "bob", 1);
  ASSERT_EQ(at_bob.size(), 1u);
  EXPECT_EQ(at_bob[0].from, "A:alice");
  EXPECT_EQ(at_bob[0].body, "hello bob");
  // bob answers the sender he saw.
  send("B", "bob", at_bob[0].from, "hello alice");
  auto at_alice = await_rows("A", "alice", 1);
  ASSERT_EQ(at_alice.size(), 1u);
  EXPECT_EQ(at_alice[0].from, "B:bob");
  EXPECT_EQ(at_alice[0].body, "hello alice");
  // The default list stays this home's own.
  const auto listed = nuv("A", {"list"});
  EXPECT_EQ(listed.out.find("\"machine\""), std::string::npos) << listed.out;
  // SIGTERM ends a bridge cleanly.
  bridge("B").signal(SIGTERM);
  EXPECT_EQ(bridge("B").wait_for_exit(10s), std::optional<int>(0));
}

TEST_F(BridgeTest, TwentyMessagesWhileTheReceivingBridgeIsAwayArriveOnceInOrder) {
  start_server();
  ASSERT_TRUE(start_bridge("A"));
  ASSERT_TRUE(start_bridge("B"));
  join("A", "alice");
  join("B", "bob");
  stop_bridge("B");
  for (int i = 0; i < 20; ++i) send("A", "alice", "B:bob", "m" + std::to_string(i));
  // Nothing reached bob while his machine's bridge was away.
  EXPECT_TRUE(spool_rows(home("B"), "bob").empty());
  ASSERT_TRUE(start_bridge("B"));
  const auto rows = await_rows("B", "bob", 20);
  std::this_thread::sleep_for(1s);  // a late duplicate would show up here
  expect_once_in_order(spool_rows(home("B"), "bob"), "A:alice", "m", 20);
  EXPECT_EQ(spool_rows(home("B"), "bob").size(), 20u);
  (void)rows;
}

TEST_F(BridgeTest, AServerRestartBetweenTwoBatchesLosesAndDoublesNothing) {
  start_server();
  ASSERT_TRUE(start_bridge("A"));
  ASSERT_TRUE(start_bridge("B"));
  join("A", "alice");
  join("B", "bob");
  for (int i = 0; i < 10; ++i) send("A", "alice", "B:bob", "m" + std::to_string(i));
  // Ended at once, whatever is in flight; the second batch is sent while it is down.
  stop_server();
  for (int i = 10; i < 20; ++i) send("A", "alice", "B:bob", "m" + std::to_string(i));
  start_server();
  await_rows("B", "bob", 20, 60s);
  std::this_thread::sleep_for(1s);
  const auto rows = spool_rows(home("B"), "bob");
  EXPECT_EQ(rows.size(), 20u);
  expect_once_in_order(rows, "A:alice", "m", 20);
}

TEST_F(BridgeTest, PresenceIsListedWhileTheBridgeRunsAndGoneWithin10Seconds) {
  start_server();
  ASSERT_TRUE(start_bridge("A"));
  ASSERT_TRUE(start_bridge("B"));
  join("B", "bob");
  ASSERT_TRUE(remote_listed("A", "B", "bob", true, 10s));
  // bob is live on B as last heard: a message to him is sent, not merely queued.
  const auto sent = nuv("A", {"send", "B:bob", "are you there", "--from", "alice"});
  EXPECT_EQ(nlohmann::json::parse(sent.out).value("status", ""), "sent") << sent.out;
  // Killed: nothing is taken back on its way out, the entry has to expire.
  bridge("B").kill();
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(remote_listed("A", "B", "bob", false, 10s));
  EXPECT_LE(std::chrono::steady_clock::now() - killed_at, 10s);
}

TEST_F(BridgeTest, MessagesForNoLocalOwlOrClaimingTheReceiversNameAreDropped) {
  start_server();
  ASSERT_TRUE(start_bridge("B"));
  join("B", "bob");
  // Published straight to B's subject, as another client of the same account could.
  natsConnection* connection = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&connection, url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, connection, nullptr), NATS_OK);
  const auto publish = [&](const char* machine, const char* to, const std::string& key) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsMsg_Create(&msg, "nuv.42.in", nullptr, "forged", 6), NATS_OK);
    natsMsgHeader_Set(msg, "Nuv-To", to);
    natsMsgHeader_Set(msg, "Nuv-Machine", machine);
    natsMsgHeader_Set(msg, "Nuv-From", "mallory");
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MsgId = key.c_str();
    EXPECT_EQ(js_PublishMsg(nullptr, js, msg, &options, nullptr), NATS_OK);
    natsMsg_Destroy(msg);
  };
  publish("B", "bob", std::string(32, 'a'));     // claims the receiver's own name
  publish("C", "nobody", std::string(32, 'b'));  // no such owl on B
  publish("C", "bob", std::string(32, 'c'));     // a fair one, to know the others were seen
  const auto rows = await_rows("B", "bob", 1);
  std::this_thread::sleep_for(1s);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  ASSERT_EQ(spool_rows(home("B"), "bob").size(), 1u);
  EXPECT_EQ(rows[0].from, "C:mallory");
  EXPECT_FALSE(fs::exists(home("B") / "owlery" / "nobody"));
}

TEST_F(BridgeTest, WrongCredentialsAreRefused) {
  start_server({"--user", "nuv", "--pass", "right-secret"});
  std::ofstream(dir_.path / "wrong") << "wrong-secret\n";
  std::ofstream(dir_.path / "right") << "right-secret\n";
  EXPECT_FALSE(
      start_bridge("A", {"--user", "nuv", "--password-file", (dir_.path / "wrong").string()}));
  const auto code = bridge("A").wait_for_exit(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const auto said = bridge("A").err_line(1s);
  ASSERT_TRUE(said.has_value());
  EXPECT_NE(said->find("refused"), std::string::npos) << *said;
  // The same server takes the right password, read from its file.
  EXPECT_TRUE(
      start_bridge("A", {"--user", "nuv", "--password-file", (dir_.path / "right").string()}));
}

// 4 senders on A to bob on B while A's bridge, the server and B's bridge are each stopped and
// started once. NUV_BRIDGE_SOAK_MESSAGES sets the messages per sender (200 for the full soak).
TEST_F(BridgeTest, SoakFourSendersWhileEverythingRestarts) {
  int per_sender = 20;
  if (const char* size = std::getenv("NUV_BRIDGE_SOAK_MESSAGES")) per_sender = std::atoi(size);
  ASSERT_GE(per_sender, 4);
  start_server();
  ASSERT_TRUE(start_bridge("A"));
  ASSERT_TRUE(start_bridge("B"));
  join("B", "bob");
  const std::vector<std::string> senders{"s1", "s2", "s3", "s4"};
  for (const auto& sender : senders) join("A", sender);
  const int rounds = 4;
  int sent = 0;
  for (int round = 0; round < rounds; ++round) {
    const int until = round == rounds - 1 ? per_sender : per_sender * (round + 1) / rounds;
    std::vector<std::thread> threads;
    std::vector<int> failures(senders.size(), 0);
    for (std::size_t s = 0; s < senders.size(); ++s) {
      threads.emplace_back([&, s, from = sent, until] {
        for (int i = from; i < until; ++i) {
          const auto result = nuv_test::run_process(
              {NUV_CLI_PATH, "send", "B:bob", "x" + std::to_string(i), "--from", senders[s]},
              {{"NUV_HOME", home("A").string()}});
          if (result.exit_code != 0) ++failures[s];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int failed : failures) ASSERT_EQ(failed, 0);
    sent = until;
    if (round == 0) {
      ASSERT_TRUE(start_bridge("A"));  // stopped and started again
    }
    if (round == 1) {
      restart_server();
    }
    if (round == 2) {
      bridge("B").kill();  // not even a clean end
      ASSERT_TRUE(start_bridge("B"));
    }
  }
  const std::size_t total = senders.size() * static_cast<std::size_t>(per_sender);
  await_rows("B", "bob", total, 120s);
  std::this_thread::sleep_for(1s);
  const auto rows = spool_rows(home("B"), "bob");
  EXPECT_EQ(rows.size(), total);
  for (const auto& sender : senders) expect_once_in_order(rows, "A:" + sender, "x", per_sender);
}

}  // namespace
