// What a sender is told is what happened: every message reported sent or queued is stored
// exactly once, in the perch it names, with its sender, whatever the listener is doing. Each
// row disturbs a real listener (a child process of this test, in a fresh home) the way users
// do: a locked spool, a stopped process, an output nobody reads, every connection taken, a
// leave with a connection waiting, a body too large, another owl on the port, a program that
// writes a plain frame, a body that looks like a sender line.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/frame.hpp"
#include "common/home_id.hpp"
#include "common/net.hpp"
#include "common/owlery.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Longer than a sender waits for a listener's word that it stored a message (3 s): a spool held
// this long makes every sender give up waiting and store the message itself. Nothing waits
// for this time to pass; it is how long the lock is held.
constexpr auto kLongerThanTheSendersWait = 4s;

// Longer than a reader waits for the spool's write lock before giving a step up (5 s without a
// commit): a spool held this long makes a listener's mark fail.
constexpr auto kLongerThanTheBusyWait = 6500ms;

// Longer bodies are sent through standard input (see Delivery::send).
constexpr std::size_t kLongestArgument = 16384;

// A message as a sender reported it sent or queued: where it must be, from whom.
struct Expected {
  std::string perch;
  std::string from;
  std::string body;
};

struct Row {
  std::string from;
  std::string body;
};

std::vector<Row> spool_rows(const std::string& id) {
  auto db = nuv::open_spool(nuv::path_from_utf8(id), nuv::owlery_dir());
  if (!db) return {};
  auto rows =
      nuv::fetch_all<Row>(*db, "SELECT from_id, body FROM messages ORDER BY id",
                          [](const nuv::StoreRow& row) -> std::expected<Row, nuv::StoreError> {
                            return Row{*nuv::read_text(row, 0), *nuv::read_text(row, 1)};
                          });
  return rows ? *rows : std::vector<Row>{};
}

#ifdef __linux__
// The number of connections waiting in the accept queue of the loopback listening socket on
// `port`, from the kernel's table (a listening socket's receive queue is its accept queue).
std::optional<int> accept_queue_length(std::uint16_t port) {
  const auto table = nuv::read_text_file("/proc/net/tcp", nuv::kTcpTableSizeLimit);
  if (!table) return std::nullopt;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::size_t start = 0;
  while (start < table->size()) {
    const std::size_t end = std::min(table->find('\n', start), table->size());
    const std::string line = table->substr(start, end - start);
    start = end + 1;
    char row_local[64], row_remote[64], state[8], queues[64];
    if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s %63s", row_local, row_remote, state,
                    queues) != 4) {
      continue;
    }
    if (std::string_view(row_local) != local || std::string_view(state) != "0A") continue;
    const char* colon = std::strchr(queues, ':');
    if (colon == nullptr) return std::nullopt;
    return static_cast<int>(std::strtol(colon + 1, nullptr, 16));
  }
  return std::nullopt;
}
#endif

// One row's world: a fresh home, bob listening in it, and what the row adds.
class Delivery {
 public:
  std::map<std::string, std::string> env() const {
    // OWL empty: a send without --from has no sender whatever the calling shell set.
    return {{"NUV_HOME", nuv::path_text(home_.path())}, {"OWL", ""}};
  }

  nuv_test::ProcessResult nuv(std::vector<std::string> args) const {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env());
  }

  // Starts `nuv listen id` and waits for its "listening on" line; the address it names. With
  // `home`, the listener runs in that home instead of the row's.
  std::string listen(const std::string& id, std::unique_ptr<nuv_test::SpawnedProcess>& process,
                     std::vector<std::string> extra = {},
                     std::optional<fs::path> home = std::nullopt) const {
    std::vector<std::string> args = {NUV_CLI_PATH, "listen", id};
    args.insert(args.end(), extra.begin(), extra.end());
    auto environment = env();
    if (home) environment["NUV_HOME"] = nuv::path_text(*home);
    process = std::make_unique<nuv_test::SpawnedProcess>(args, environment);
    const auto line = process->err_line(10s);
    const std::string prefix = "nuv: " + id + " listening on ";
    if (!line || !line->starts_with(prefix)) {
      ADD_FAILURE() << "no listening line: " << line.value_or("<none>");
      return {};
    }
    return line->substr(prefix.size());
  }

  // `nuv send` to `perch`, which must report sent or queued; the message as expected there.
  Expected send(const std::string& perch, const std::string& from, const std::string& body) const {
    // A large body goes through standard input: a Windows command line holds 32767
    // characters at most, and Wine cuts a longer one short instead of refusing it.
    const bool through_input = body.size() > kLongestArgument;
    std::vector<std::string> args = {NUV_CLI_PATH, "send", perch, through_input ? "-" : body};
    if (!from.empty()) args.insert(args.end(), {"--from", from});
    const auto sent = nuv_test::run_process(args, env(), through_input ? body : std::string());
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    const bool told = sent.out.find("\"status\":\"sent\"") != std::string::npos ||
                      sent.out.find("\"status\":\"queued\"") != std::string::npos;
    EXPECT_TRUE(told) << sent.out << sent.err;
    return Expected{perch, from, body};
  }

  // Reads one line bob printed (within 20 s) and counts it; false when none came.
  bool read_printed() {
    const auto line = bob->out_line(20s);
    if (!line) return false;
    const auto json = nlohmann::json::parse(*line);
    const std::string body = json["body"];
    ++printed[body];
    printed_from[body] = json["from"];
    return true;
  }

  // A message sent and seen through: printed and marked delivered. Bob is then idle, holding no
  // lock on its spool, so that stopping it cannot stop every writer of the spool with it.
  Expected settle() {
    Expected message = send("bob", "alice", "settling");
    EXPECT_TRUE(read_printed());
    bool marked = false;
    for (int i = 0; i < 500 && !marked; ++i) {
      auto pending = nuv::peek_pending(nuv::path_from_utf8("bob"), nuv::owlery_dir(), 1);
      marked = pending && pending->empty();
      if (!marked) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(marked);
    return message;
  }

  // Every expected message is stored once in its perch with its sender, and in no other perch;
  // while bob runs, each of bob's is printed once with its sender (which also waits for bob to
  // have stored what it received without a word back, such as a plain frame).
  void check(const std::vector<Expected>& expected) {
    if (bob_prints) {
      const auto all_printed = [&] {
        for (const Expected& message : expected) {
          if (message.perch == "bob" && printed[message.body] == 0) return false;
        }
        return true;
      };
      while (!all_printed() && read_printed()) {
      }
      for (const Expected& message : expected) {
        if (message.perch != "bob") continue;
        EXPECT_EQ(printed[message.body], 1) << "printed: " << message.body.substr(0, 40);
        EXPECT_EQ(printed_from[message.body], message.from) << message.body.substr(0, 40);
      }
    }
    for (const Expected& message : expected) {
      for (const std::string perch : {"bob", "carol"}) {
        int copies = 0;
        for (const Row& row : spool_rows(perch)) {
          if (row.body != message.body) continue;
          ++copies;
          EXPECT_EQ(row.from, message.from) << message.body.substr(0, 40);
        }
        EXPECT_EQ(copies, perch == message.perch ? 1 : 0)
            << "in " << perch << ": " << message.body.substr(0, 40);
      }
    }
  }

  nuv_test::TempHome home_;
  std::unique_ptr<nuv_test::SpawnedProcess> bob;
  std::string bob_address;
  std::unique_ptr<nuv_test::SpawnedProcess> carol;
  bool bob_prints = true;              // false once a row has ended bob
  std::map<std::string, int> printed;  // bob's lines so far, by body
  std::map<std::string, std::string> printed_from;
};

struct FaultCase {
  const char* name;
  std::vector<std::string> bob_args;  // more arguments of bob's `nuv listen`
  // Disturbs bob and sends; what the senders were told was sent or queued.
  std::function<std::vector<Expected>(Delivery&)> run;
};

const std::vector<FaultCase> kFaultCases = {
    {"spool locked longer than the sender waits",
     {},
     [](Delivery& t) {
       std::vector<Expected> sent;
       {
         // The test's own write lock on bob's spool: the listener can store nothing.
         auto db = nuv::open_spool(nuv::path_from_utf8("bob"), nuv::owlery_dir());
         EXPECT_TRUE(db.has_value());
         EXPECT_TRUE(nuv::run_script(*db, "BEGIN EXCLUSIVE").has_value());
         std::thread sender([&] { sent.push_back(t.send("bob", "alice", "while locked")); });
         std::this_thread::sleep_for(kLongerThanTheSendersWait);
         EXPECT_TRUE(nuv::run_script(*db, "COMMIT").has_value());
         sender.join();
       }
       sent.push_back(t.send("bob", "alice", "after the lock"));
       return sent;
     }},
    {"spool locked between printing a message and marking it",
     {},
     [](Delivery& t) {
       std::vector<Expected> sent = {t.settle()};
       // Larger than a pipe holds: the listener stores it and its print waits there until the
       // test reads it, with the mark still to come. A plain frame: its sender waits for no word.
       const std::string big = "big" + std::string(200000, '.');
       auto stream = nuv::connect_tcp(*nuv::parse_socket_address(t.bob_address), 2s);
       EXPECT_TRUE(stream.has_value());
       if (!stream) return sent;
       EXPECT_FALSE(nuv::write_all(**stream, *nuv::encode_frame("alice", big)));
       sent.push_back({"bob", "alice", big});
       for (int i = 0; i < 2000; ++i) {
         auto pending = nuv::peek_pending(nuv::path_from_utf8("bob"), nuv::owlery_dir(), 1);
         if (pending && pending->size() == 1) break;
         std::this_thread::sleep_for(10ms);
       }
       {
         auto db = nuv::open_spool(nuv::path_from_utf8("bob"), nuv::owlery_dir());
         EXPECT_TRUE(db.has_value());
         EXPECT_TRUE(nuv::run_script(*db, "BEGIN EXCLUSIVE").has_value());
         EXPECT_TRUE(t.read_printed());  // its print ends; its mark meets the lock and fails
         std::this_thread::sleep_for(kLongerThanTheBusyWait);
         EXPECT_TRUE(nuv::run_script(*db, "COMMIT").has_value());
       }
       // The listener said so, and marks it later without printing it again (the check counts
       // every line it printed).
       const auto warning = t.bob->err_line(20s);
       EXPECT_NE(warning.value_or("").find("not marked read"), std::string::npos)
           << warning.value_or("<none>");
       bool marked = false;
       for (int i = 0; i < 2000 && !marked; ++i) {
         auto pending = nuv::peek_pending(nuv::path_from_utf8("bob"), nuv::owlery_dir(), 1);
         marked = pending && pending->empty();
         if (!marked) std::this_thread::sleep_for(10ms);
       }
       EXPECT_TRUE(marked);
       EXPECT_TRUE(nuv::enqueue(nuv::path_from_utf8("bob"), "alice", "spooled after the mark",
                                nuv::owlery_dir()));
       sent.push_back({"bob", "alice", "spooled after the mark"});
       sent.push_back(t.send("bob", "alice", "sent after the mark"));
       return sent;
     }},
#ifndef _WIN32
    {"listener stopped while a message comes",
     {},
     [](Delivery& t) {
       std::vector<Expected> sent = {t.settle()};
       t.bob->signal(SIGSTOP);
       // The connection waits in the system's queue; nobody greets it.
       sent.push_back(t.send("bob", "alice", "while stopped"));
       t.bob->signal(SIGCONT);
       sent.push_back(t.send("bob", "alice", "after waking"));
       return sent;
     }},
    {"listener stopped with a whole frame unread, its sender storing it meanwhile",
     {},
     [](Delivery& t) {
       // The sender's own steps, with the listener stopped between the greeting and the
       // frame: the sender's wait for a word runs out and it stores the message by its key;
       // the listener wakes up with the frame in its buffer and stores nothing more.
       std::vector<Expected> sent = {t.settle()};
       auto stream = nuv::connect_tcp(*nuv::parse_socket_address(t.bob_address), 2s);
       EXPECT_TRUE(stream.has_value());
       if (!stream) return sent;
       std::string received;
       EXPECT_EQ(nuv::read_line_within(**stream, received, 4096, 10s),
                 "nuv/1 bob " + *nuv::home_id());
       t.bob->signal(SIGSTOP);
       const std::string key = nuv::new_message_key();
       EXPECT_FALSE(
           nuv::write_all_within(**stream, *nuv::encode_keyed_frame(key, "alice", "late"), 10s));
       // Stopped, it cannot answer.
       const auto early = nuv::read_line_within(**stream, received, 4096, 500ms);
       EXPECT_TRUE(!early && early.error() == std::errc::timed_out);
       const auto stored =
           nuv::enqueue_keyed(nuv::path_from_utf8("bob"), key, "alice", "late", nuv::owlery_dir());
       EXPECT_EQ(stored, true);
       t.bob->signal(SIGCONT);
       // Its word, late: the key was there, which is as good as stored.
       EXPECT_EQ(nuv::read_line_within(**stream, received, 4096, 10s), "stored " + key);
       sent.push_back({"bob", "alice", "late"});
       return sent;
     }},
#endif
    {"output nobody reads",
     {},
     [](Delivery& t) {
       // A Linux pipe holds about 64 KiB: the second line fills it and the listener's print
       // waits there, with the second message stored and the third waiting behind it (a
       // Windows pipe holds less: there the first line already fills it).
       std::vector<Expected> sent;
       for (const char tag : {'a', 'b', 'c'}) {
         sent.push_back(t.send("bob", "alice", std::string(1, tag) + std::string(40000, '.')));
       }
       return sent;  // the check reads the output afterwards
     }},
    {"every connection place held by an idle connection",
     {},
     [](Delivery& t) {
       const auto endpoint = nuv::parse_socket_address(t.bob_address);
       std::vector<std::unique_ptr<nuv::TcpStream>> idle;
       for (int i = 0; i < 64; ++i) {
         auto stream = nuv::connect_tcp(*endpoint, 2s);
         EXPECT_TRUE(stream.has_value());
         if (!stream) break;
         std::string received;  // greeted: the listener has taken it
         EXPECT_EQ(nuv::read_line_within(**stream, received, 4096, 10s),
                   "nuv/1 bob " + *nuv::home_id());
         idle.push_back(std::move(*stream));
       }
       return std::vector<Expected>{t.send("bob", "alice", "one too many")};
     }},
#ifdef __linux__
    {"leave while a connection waits in the queue",
     {},
     [](Delivery& t) {
       const auto port = nuv::parse_socket_address(t.bob_address)->port();
       std::vector<Expected> sent = {t.settle()};
       t.bob->signal(SIGSTOP);
       std::thread sender([&] { sent.push_back(t.send("bob", "alice", "queued at leave")); });
       // Bounded wait for the sender's connection to reach the queue.
       for (int i = 0; i < 500 && accept_queue_length(port).value_or(0) < 1; ++i) {
         std::this_thread::sleep_for(10ms);
       }
       const auto left = t.nuv({"leave", "bob"});
       EXPECT_EQ(left.exit_code, 0) << left.err;
       t.bob->signal(SIGCONT);
       sender.join();
       EXPECT_EQ(t.bob->wait_for_exit(10s), 0);
       t.bob_prints = false;
       return sent;
     }},
#endif
    {"a body longer than --max-frame",
     {"--max-frame", "65536"},
     [](Delivery& t) {
       return std::vector<Expected>{t.send("bob", "alice", "big" + std::string(70000, 'x')),
                                    t.send("bob", "alice", "small after it")};
     }},
    {"another owl listens on the registered port",
     {},
     [](Delivery& t) {
       const auto port = nuv::parse_socket_address(t.bob_address)->port();
       t.bob->kill();
       EXPECT_EQ(t.bob->wait_for_exit(10s), nuv_test::SpawnedProcess::kKilled);
       t.bob_prints = false;
       const std::string carol = t.listen("carol", t.carol, {"--port", std::to_string(port)});
       EXPECT_EQ(carol, t.bob_address);
       EXPECT_TRUE(nuv::registry_lookup_address("bob", nuv::owlery_dir()).has_value());
       std::vector<Expected> sent = {t.send("bob", "alice", "for bob only")};
       // bob's row named a dead process: gone with the first send that met another owl.
       EXPECT_EQ(nuv::registry_lookup_address("bob", nuv::owlery_dir()), std::nullopt);
       return sent;
     }},
    {"another home's owl of the same name listens on the registered port",
     {},
     [](Delivery& t) {
       // Home A's bob is killed with its registry row left; home B's bob takes the port.
       const auto port = nuv::parse_socket_address(t.bob_address)->port();
       t.bob->kill();
       EXPECT_EQ(t.bob->wait_for_exit(10s), nuv_test::SpawnedProcess::kKilled);
       t.bob_prints = false;
       const fs::path other = t.home_.path() / "other-home";
       std::unique_ptr<nuv_test::SpawnedProcess> other_bob;
       EXPECT_EQ(t.listen("bob", other_bob, {"--port", std::to_string(port)}, other),
                 t.bob_address);
       std::vector<Expected> sent = {t.send("bob", "alice", "for home A's bob only")};
       // A's row named a dead process: gone with the first send that met another home's owl.
       EXPECT_EQ(nuv::registry_lookup_address("bob", nuv::owlery_dir()), std::nullopt);
       // B's bob got nothing: the first line it prints is the message of its own home, sent
       // after A's, and its spool holds that one alone.
       const auto in_b = nuv_test::run_process(
           {NUV_CLI_PATH, "send", "bob", "for home B's bob", "--from", "dave"},
           {{"NUV_HOME", nuv::path_text(other)}, {"OWL", ""}});
       EXPECT_EQ(in_b.exit_code, 0) << in_b.err;
       const auto printed = other_bob->out_line(20s);
       EXPECT_TRUE(printed.has_value()) << "home B's bob printed nothing";
       EXPECT_EQ(nlohmann::json::parse(printed.value_or("{}")).value("body", ""),
                 "for home B's bob");
       std::vector<std::string> b_bodies;
       if (auto db = nuv::open_spool(nuv::path_from_utf8("bob"), other / "owlery")) {
         if (auto rows = nuv::fetch_all<std::string>(
                 *db, "SELECT body FROM messages",
                 [](const nuv::StoreRow& row) { return nuv::read_text(row, 0); })) {
           b_bodies = *rows;
         }
       }
       EXPECT_EQ(b_bodies, std::vector<std::string>{"for home B's bob"});
       return sent;
     }},
    {"output nobody reads and the spool locked past the sender's wait: unconfirmed, then once",
     {},
     [](Delivery& t) {
       // The first line fills the output (on Windows a smaller pipe is full already), so the
       // listener's print of the second waits; it answers nothing more.
       std::vector<Expected> sent = {t.send("bob", "alice", "a" + std::string(40000, '.')),
                                     t.send("bob", "alice", "b" + std::string(40000, '.'))};
       // The test's write lock on bob's spool, held until the sender has answered: it can
       // store nothing either. Its frame is out, so it must not say "failed".
       auto db = nuv::open_spool(nuv::path_from_utf8("bob"), nuv::owlery_dir());
       EXPECT_TRUE(db.has_value());
       EXPECT_TRUE(nuv::run_script(*db, "BEGIN EXCLUSIVE").has_value());
       const auto unsure = t.nuv({"send", "bob", "c: unconfirmed", "--from", "alice"});
       EXPECT_TRUE(nuv::run_script(*db, "COMMIT").has_value());
       EXPECT_EQ(unsure.exit_code, 3) << unsure.out << unsure.err;
       EXPECT_EQ(unsure.out, R"({"target":"bob","status":"unconfirmed","queued":false})"
                             "\n");
       EXPECT_NE(unsure.err.find("may still arrive"), std::string::npos) << unsure.err;
       // Once its output is read, the listener stores and prints it: once.
       sent.push_back({"bob", "alice", "c: unconfirmed"});
       return sent;
     }},
    {"a plain frame from another program",
     {},
     [](Delivery& t) {
       // It writes the frame without reading a word, and closes once the listener does.
       auto stream = nuv::connect_tcp(*nuv::parse_socket_address(t.bob_address), 2s);
       EXPECT_TRUE(stream.has_value());
       if (!stream) return std::vector<Expected>{};
       EXPECT_FALSE(nuv::write_all(**stream, *nuv::encode_frame("alice", "plain frame")));
       EXPECT_TRUE(nuv::finish_and_wait_for_close(**stream, 10s));
       return std::vector<Expected>{{"bob", "alice", "plain frame"}};
     }},
    {"an anonymous body that starts like a sender line",
     {},
     [](Delivery& t) {
       return std::vector<Expected>{t.send("bob", "", "__REPLY_TO__:carol\nnot from carol")};
     }},
};

class DeliveryFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(DeliveryFaults, EveryMessageReportedIsStoredOnceInItsPerchWithItsSender) {
  const FaultCase& row = GetParam();
  Delivery world;
  world.bob_address = world.listen("bob", world.bob, row.bob_args);
  ASSERT_FALSE(world.bob_address.empty());
  world.check(row.run(world));
  // The listeners end with `world`, killed if still running.
}

std::string row_name(const testing::TestParamInfo<FaultCase>& info) {
  std::string name;
  for (const char c : std::string_view(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryFaults, testing::ValuesIn(kFaultCases), row_name);

}  // namespace
