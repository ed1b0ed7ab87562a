// nuv listen and nuv ring end to end: the built tool run as processes against a fresh home,
// talking over loopback. Every listener is a child of this test and ends on every path.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/frame.hpp"
#include "common/info.hpp"
#include "common/net.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/send.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Row {
  std::int64_t id = 0;
  std::string from;
  std::string body;
  std::int64_t delivered = 0;
};

// Every row of a perch's spool, in id order, read with plain SQL.
std::vector<Row> spool_rows(const std::string& id) {
  auto db = nuv::open_spool(nuv::path_from_utf8(id), nuv::owlery_dir());
  if (!db) return {};
  auto rows =
      nuv::fetch_all<Row>(*db, "SELECT id, from_id, body, delivered FROM messages ORDER BY id",
                          [](const nuv::StoreRow& row) -> std::expected<Row, nuv::StoreError> {
                            return Row{*nuv::read_int64(row, 0), *nuv::read_text(row, 1),
                                       *nuv::read_text(row, 2), *nuv::read_int64(row, 3)};
                          });
  return rows ? *rows : std::vector<Row>{};
}

class ListenCli : public testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"NUV_HOME", nuv::path_text(home_.path())}};
  }

  nuv_test::ProcessResult nuv(std::vector<std::string> args) const {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env());
  }

  // Starts `nuv listen id` and waits for its "listening on" line; the address it names.
  std::string listen(const std::string& id, std::unique_ptr<nuv_test::SpawnedProcess>& process,
                     std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {NUV_CLI_PATH, "listen", id};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<nuv_test::SpawnedProcess>(args, env());
    const auto line = process->err_line(10s);
    const std::string prefix = "nuv: " + id + " listening on ";
    if (!line || !line->starts_with(prefix)) {
      ADD_FAILURE() << "no listening line: " << line.value_or("<none>");
      return {};
    }
    return line->substr(prefix.size());
  }

  // Ends a listener the polite way and expects it to finish with exit 0: SIGTERM or SIGINT on
  // POSIX; on Windows, where a console event cannot reach a child without a console, the poison
  // file `nuv stop` writes.
  static void end_politely(nuv_test::SpawnedProcess& listener, const std::string& id,
                           [[maybe_unused]] int signal_number) {
#ifdef _WIN32
    std::ofstream(nuv::perch_dir(id) / "poison").put('\n');
#else
    listener.signal(signal_number);
#endif
    EXPECT_EQ(listener.wait_for_exit(10s), 0) << id;
  }

  nuv_test::TempHome home_;
};

TEST_F(ListenCli, PrintsStoresAndMarksWhatSendDelivers) {
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  const std::string address = listen("bob", listener);
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(nuv::registry_lookup_address("bob", nuv::owlery_dir()), address);

  const auto listed = nuv({"list"});
  EXPECT_NE(listed.out.find(R"({"id":"bob","pending":0,"state":"listener","online":true)"),
            std::string::npos)
      << listed.out;

  struct Case {
    std::vector<std::string> args;
    const char* from;
    const char* body;
  };
  const Case cases[] = {
      {{"send", "bob", "hello", "there", "--from", "alice"}, "alice", "hello there"},
      {{"send", "bob", "  no sender  "}, "", "no sender"},
      {{"send", "bob", "caf\xc3\xa9 \"quoted\"", "--from", "carol"},
       "carol",
       "caf\xc3\xa9 \"quoted\""}};
  for (const Case& c : cases) {
    const auto sent = nuv(c.args);
    EXPECT_EQ(sent.out, "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n") << sent.err;
  }
  std::vector<Row> rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto line = listener->out_line(10s);
    ASSERT_TRUE(line.has_value()) << "message " << i << " was not printed";
    const auto message = nlohmann::json::parse(*line);
    EXPECT_EQ(message["from"], cases[i].from);
    EXPECT_EQ(message["body"], cases[i].body);
    EXPECT_EQ(message["id"], static_cast<std::int64_t>(i + 1));
  }
  // Marked right after printing; a look may come just before the last mark.
  for (int i = 0; i < 100; ++i) {
    rows = spool_rows("bob");
    if (rows.size() == 3 && rows.back().delivered == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  // The listener stored each message once; the senders stored nothing.
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].from, cases[i].from);
    EXPECT_EQ(rows[i].body, cases[i].body);
    EXPECT_EQ(rows[i].delivered, 1);
  }
  const auto doctor = nuv({"doctor"});
  EXPECT_NE(doctor.out.find("\"1 entries, all healthy\""), std::string::npos) << doctor.out;

  end_politely(*listener, "bob", SIGTERM);
  EXPECT_FALSE(fs::exists(nuv::ready_path("bob")));
  EXPECT_EQ(nuv::registry_lookup_address("bob", nuv::owlery_dir()), std::nullopt);
}

TEST_F(ListenCli, NothingIsLostWhenAListenerDiesBetweenStoringAndPrinting) {
  ASSERT_TRUE(
      nuv::enqueue(nuv::path_from_utf8("bob"), "early", "waiting before", nuv::owlery_dir()));
  std::unique_ptr<nuv_test::SpawnedProcess> first;
  ASSERT_FALSE(listen("bob", first).empty());
  const auto pending = first->out_line(10s);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(nlohmann::json::parse(*pending)["body"], "waiting before");

  // Nobody reads the first listener's output any more: once a message fills its pipe, the
  // listener has stored it and hangs while printing. Killed there, it leaves it pending.
  const std::string big(256 * 1024, 'b');
  ASSERT_TRUE(nuv::send_result("bob", "alice", big));
  bool stored = false;
  for (int i = 0; i < 500 && !stored; ++i) {
    const auto rows = spool_rows("bob");
    stored = rows.size() == 2 && rows[1].body == big;
    if (!stored) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(stored);
  first->kill();
  ASSERT_EQ(first->wait_for_exit(10s), nuv_test::SpawnedProcess::kKilled);
  ASSERT_EQ(spool_rows("bob")[1].delivered, 0);

  // The first one's parent (this test) still runs, so the perch still counts as live.
  std::unique_ptr<nuv_test::SpawnedProcess> second;
  ASSERT_FALSE(listen("bob", second, {"--force"}).empty());
  const auto again = second->out_line(10s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(nlohmann::json::parse(*again)["body"], big);

  // A message that lands in the spool while it runs (a sender whose connection failed put it
  // there) is printed without a restart.
  ASSERT_TRUE(nuv::enqueue(nuv::path_from_utf8("bob"), "carol", "by the spool", nuv::owlery_dir()));
  const auto landed = second->out_line(3s);
  ASSERT_TRUE(landed.has_value()) << "a spooled message was not printed";
  EXPECT_EQ(nlohmann::json::parse(*landed)["body"], "by the spool");
  end_politely(*second, "bob", SIGINT);
}

TEST_F(ListenCli, ManySendersAtOnceLoseNothing) {
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  ASSERT_FALSE(listen("bob", listener).empty());
  constexpr int kSenders = 8;
  constexpr int kEach = 100;
  // The output is read while the senders run, as a consumer would: a pipe holds only so many
  // lines (a few kilobytes under Wine), and a listener blocked on printing closes nothing.
  std::vector<std::string> lines;
  std::thread reader([&] {
    while (lines.size() < static_cast<std::size_t>(kSenders * kEach)) {
      auto line = listener->out_line(20s);
      if (!line) return;
      lines.push_back(std::move(*line));
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, &failures] {
      for (int m = 0; m < kEach; ++m) {
        const auto sent = nuv::send_result("bob", "s" + std::to_string(s), std::to_string(m));
        if (!sent || sent->status != nuv::SendStatus::Sent) ++failures;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSenders * kEach)) << "not all printed";
  std::set<std::string> printed;
  for (const std::string& line : lines) {
    const auto message = nlohmann::json::parse(line);
    printed.insert(message["from"].get<std::string>() + "/" + message["body"].get<std::string>());
  }
  EXPECT_EQ(printed.size(), static_cast<std::size_t>(kSenders * kEach));
  end_politely(*listener, "bob", SIGTERM);
  const auto rows = spool_rows("bob");
  std::set<std::string> stored;
  for (const Row& row : rows) stored.insert(row.from + "/" + row.body);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kSenders * kEach));  // each stored once
  EXPECT_EQ(stored, printed);
}

TEST_F(ListenCli, BadFramesNeverStopItNorStoreAnything) {
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  const std::string address = listen("bob", listener, {"--max-frame", "65536"});
  ASSERT_FALSE(address.empty());
  const auto endpoint = nuv::parse_socket_address(address);
  ASSERT_TRUE(endpoint.has_value());
  const std::string good = *nuv::encode_frame("alice", "fine");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length above --max-frame", std::string("\x00\x01\x00\x01", 4) + "xxxx"},
      {"frame cut in the middle", good.substr(0, good.size() - 3)},
      {"nothing at all", ""},
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"the largest length", std::string("\xff\xff\xff\xff", 4) + "rest"},
  };
  std::vector<std::unique_ptr<nuv::TcpStream>> silent;  // held open while the next case runs
  for (const Case& c : cases) {
    auto stream = nuv::connect_tcp(*endpoint, 2s);
    ASSERT_TRUE(stream.has_value()) << c.name;
    if (c.bytes.empty()) {
      silent.push_back(std::move(*stream));
    } else {
      EXPECT_FALSE(nuv::write_all(**stream, c.bytes)) << c.name;
    }
  }
  // Still serving, and only the good frame was stored.
  const auto sent = nuv({"send", "bob", "after the junk", "--from", "alice"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  const auto line = listener->out_line(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(nlohmann::json::parse(*line)["body"], "after the junk");
  const auto rows = spool_rows("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body, "after the junk");
}

#ifndef _WIN32
TEST_F(ListenCli, ProcessesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a sender as another user";
  if (!fs::exists("/usr/bin/setpriv") || !fs::exists("/bin/bash")) {
    GTEST_SKIP() << "needs setpriv and bash to run a sender as nobody";
  }
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  const std::string address = listen("bob", listener);
  ASSERT_FALSE(address.empty());
  const auto endpoint = nuv::parse_socket_address(address);
  ASSERT_TRUE(endpoint.has_value());
  // bash's /dev/tcp as nobody writes one whole frame ("__REPLY_TO__:mallory\nhi\n", 24 bytes)
  // and keeps its socket open until the listener closes the connection, as send does, so the
  // listener finds the socket still owned by nobody. The listener may close the connection
  // before the frame is written; the write then fails, which changes nothing.
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(endpoint->port()) +
                             " && echo connected && { printf "
                             "'\\x00\\x00\\x00\\x18__REPLY_TO__:mallory\\nhi\\n' >&3; "
                             "timeout 10 cat <&3; } >/dev/null 2>&1; true";
  const auto intruder =
      nuv_test::run_process({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                             "--clear-groups", "/bin/bash", "-c", script},
                            {});
  ASSERT_EQ(intruder.out, "connected\n") << intruder.err;
  // The same frame from this user's process goes through, and is the only thing printed.
  auto stream = nuv::connect_tcp(*endpoint, 2s);
  ASSERT_TRUE(stream.has_value());
  ASSERT_FALSE(nuv::write_all(**stream, *nuv::encode_frame("alice", "hi")));
  EXPECT_TRUE(nuv::finish_and_wait_for_close(**stream, 10s));
  const auto line = listener->out_line(10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(nlohmann::json::parse(*line)["from"], "alice");
  const auto rows = spool_rows("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from, "alice");
}
#endif

TEST_F(ListenCli, StopEndsItAndLeavesTheRowLeaveEndsItWithItsRow) {
  std::unique_ptr<nuv_test::SpawnedProcess> stopped;
  ASSERT_FALSE(listen("bob", stopped).empty());
  EXPECT_EQ(nuv({"stop", "bob"}).exit_code, 0);
#ifdef _WIN32
  // Ended by its pid, abruptly: no signal reaches a console-less process there.
  EXPECT_EQ(stopped->wait_for_exit(10s), nuv_test::SpawnedProcess::kKilled);
  EXPECT_TRUE(nuv::registry_lookup_address("bob", nuv::owlery_dir()).has_value());
  const auto stale = nuv({"doctor"});
  EXPECT_NE(stale.out.find("\"0 alive, 1 stale\""), std::string::npos) << stale.out;
#else
  // Asked to end (SIGTERM), it ends as on Ctrl-C: exit 0, its registry row and ready file gone.
  EXPECT_EQ(stopped->wait_for_exit(10s), 0);
  EXPECT_EQ(nuv::registry_lookup_address("bob", nuv::owlery_dir()), std::nullopt);
  EXPECT_FALSE(fs::exists(nuv::ready_path("bob")));
  const auto clean = nuv({"doctor"});
  EXPECT_NE(clean.out.find(R"({"name":"registry","status":"pass","detail":"no entries"})"),
            std::string::npos)
      << clean.out;
#endif

  std::unique_ptr<nuv_test::SpawnedProcess> left;
  ASSERT_FALSE(listen("bob", left, {"--force"}).empty());
  // leave from another shell: the ready file and the registry row go, and the listener with them.
  const auto leave = nuv({"leave", "bob"});
  EXPECT_EQ(leave.exit_code, 0) << leave.err;
  EXPECT_EQ(left->wait_for_exit(10s), 0);
  EXPECT_EQ(nuv::registry_lookup_address("bob", nuv::owlery_dir()), std::nullopt);
  const auto doctor = nuv({"doctor"});
  EXPECT_NE(doctor.out.find(R"({"name":"registry","status":"pass","detail":"no entries"})"),
            std::string::npos)
      << doctor.out;
}

// A listener whose output nobody reads (a full pipe) still ends when told to, every way it can
// be told, with its registry row; the message it was printing stays pending, for the next
// reader. (Whether it ends quickly is a matter for the benchmarks: the bound here only keeps a
// stuck listener from stalling the suite.)
TEST_F(ListenCli, EndsWhileNobodyReadsItsOutputAndLeavesThatMessagePending) {
  enum class Ending { Signal, Leave, Stop, Takeover };
  struct Case {
    const char* id;
    Ending ending;
    int signal_number;  // for Ending::Signal
  };
  std::vector<Case> cases = {
      {"bob-leave", Ending::Leave, 0},
      {"bob-stop", Ending::Stop, 0},
      {"bob-takeover", Ending::Takeover, 0},
  };
#ifndef _WIN32
  cases.push_back({"bob-term", Ending::Signal, SIGTERM});
  cases.push_back({"bob-ctrl-c", Ending::Signal, SIGINT});
#endif
  const std::string small = "small, printed whole";
  // Larger than any pipe's buffer: its print waits for a reader that never comes.
  const std::string large = "large" + std::string(256 * 1024, '.');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::unique_ptr<nuv_test::SpawnedProcess> listener;
    ASSERT_FALSE(listen(c.id, listener).empty());
    const auto perch = nuv::path_from_utf8(c.id);
    ASSERT_TRUE(nuv::enqueue(perch, "alice", small, nuv::owlery_dir()));
    ASSERT_TRUE(nuv::enqueue(perch, "alice", large, nuv::owlery_dir()));
    // The small one printed and marked: the listener is at the large one, or about to be.
    bool small_marked = false;
    for (int i = 0; i < 500 && !small_marked; ++i) {
      const auto rows = spool_rows(c.id);
      small_marked = !rows.empty() && rows.front().delivered == 1;
      if (!small_marked) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(small_marked);

    std::unique_ptr<nuv_test::SpawnedProcess> successor;
    switch (c.ending) {
      case Ending::Signal:
#ifndef _WIN32
        listener->signal(c.signal_number);
#endif
        break;
      case Ending::Leave:
        EXPECT_EQ(nuv({"leave", c.id}).exit_code, 0);
        break;
      case Ending::Stop:
        EXPECT_EQ(nuv({"stop", c.id}).exit_code, 0);
        break;
      case Ending::Takeover:
        // It starts listening once the old one has let go of the perch.
        EXPECT_FALSE(listen(c.id, successor, {"--force"}).empty());
        break;
    }
    const auto ended = listener->wait_for_exit(5s);
    ASSERT_TRUE(ended.has_value()) << "the listener still runs";
#ifdef _WIN32
    // stop ends a process by its pid there, abruptly.
    EXPECT_EQ(*ended, c.ending == Ending::Stop ? nuv_test::SpawnedProcess::kKilled : 0);
#else
    // Ended by the request (SIGTERM first, for stop), not forced.
    EXPECT_EQ(*ended, 0);
#endif
    // Printed whole: the small one alone; the large one's line was never finished.
    const auto printed = listener->out_line(5s);
    ASSERT_TRUE(printed.has_value());
    EXPECT_EQ(nlohmann::json::parse(*printed).value("body", ""), small);
    EXPECT_EQ(listener->out_line(5s), std::nullopt);
    if (c.ending == Ending::Takeover) {
      // The next reader hands it out.
      const auto line = successor->out_line(20s);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(nlohmann::json::parse(*line).value("body", ""), large);
      end_politely(*successor, c.id, SIGTERM);
      continue;
    }
    const auto rows = spool_rows(c.id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].body, large);
    EXPECT_EQ(rows[1].delivered, 0) << "the message being printed was marked delivered";
#ifdef _WIN32
    if (c.ending == Ending::Stop) continue;  // ended abruptly: its row stays for send to drop
#endif
    EXPECT_EQ(nuv::registry_lookup_address(c.id, nuv::owlery_dir()), std::nullopt);
  }
}

// A shell (here this process) joined, then started a listener of its owl: when the listener
// ends, the owl is back as the shell joined it, not off line.
TEST_F(ListenCli, GivesThePerchBackToTheOwlJoinedFromItsShell) {
  nuv::JoinRequest join;
  join.id = "alice";
  join.pid = nuv::current_process_id();
  join.session_id = "s1";
  ASSERT_TRUE(nuv::join_result(join).has_value());
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  ASSERT_FALSE(listen("alice", listener).empty());
  const auto listening = nuv::read_info(nuv::perch_dir("alice"));
  ASSERT_TRUE(listening.has_value());
  EXPECT_EQ(listening->state, nuv::OwlState::Listener);
  end_politely(*listener, "alice", SIGTERM);

  const auto back = nuv::read_info(nuv::perch_dir("alice"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->state, nuv::OwlState::Live);
  EXPECT_EQ(std::get<std::uint32_t>(back->pid), nuv::current_process_id());
  EXPECT_EQ(back->session_id, "s1");
  EXPECT_TRUE(nuv::whoami_result("alice").is_live);
}

TEST_F(ListenCli, RingWaitsForTheAnswerOfAListeningOwl) {
  fs::create_directories(nuv::perch_dir("alice"));
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  ASSERT_FALSE(listen("bob", listener).empty());
  // The consumer of bob's output answers each question with a reply to its key.
  std::thread consumer([&] {
    const auto question = listener->out_line(20s);
    if (!question) return;
    const auto message = nlohmann::json::parse(*question);
    nuv({"send", message["from"], "yes to " + message["body"].get<std::string>(), "--from", "bob",
         "--reply-to", message.value("key", "")});
  });
  const auto rung = nuv({"ring", "bob", "are", "you", "there?", "--from", "alice"});
  consumer.join();
  EXPECT_EQ(rung.exit_code, 0) << rung.err;
  EXPECT_EQ(rung.out,
            "{\"target\":\"bob\",\"status\":\"sent_and_replied\",\"reply\":\"yes to are you "
            "there?\"}\n");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
  };
  fs::create_directories(nuv::perch_dir("carol"));  // exists, not live
  const Case cases[] = {
      {{"ring", "bob", "again?", "--from", "alice", "--timeout", "0.3"},
       0,
       "{\"target\":\"bob\",\"status\":\"queued\",\"reply\":null}\n"},
      {{"ring", "carol", "hi", "--from", "alice", "--timeout", "30"},
       0,
       "{\"target\":\"carol\",\"status\":\"queued\",\"reply\":null}\n"},
      {{"ring", "nobody", "hi", "--from", "alice"},
       1,
       "{\"target\":\"nobody\",\"status\":\"no_perch\",\"reply\":null}\n"},
      {{"ring", "bob", " \t ", "--from", "alice"},
       1,
       "{\"target\":\"bob\",\"status\":\"empty_message\",\"reply\":null}\n"},
      {{"ring", "bob", "hi", "--from", "ghost"}, 1, ""},
      {{"ring", "bob", "hi"}, 2, ""},
      // The text forms: what happened, in a sentence.
      {{"ring", "bob", "again?", "--from", "alice", "--timeout", "0.3", "--format", "text"},
       0,
       "No answer from bob within 0.3 s; the question is delivered.\n"},
      {{"ring", "carol", "hi", "--from", "alice", "--format", "text"},
       0,
       "Queued for carol (not live; it will read the question later).\n"},
      {{"ring", "nobody", "hi", "--from", "alice", "--format", "text"},
       1,
       "No perch named nobody; nothing sent.\n"},
  };
  for (const Case& c : cases) {
    const auto r = nuv(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
  }
}

// listen --format text prints each message as inbox does, a blank line after it.
TEST_F(ListenCli, TextFormPrintsOneBlockPerMessage) {
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  ASSERT_FALSE(listen("bob", listener, {"--format", "text"}).empty());
  for (const std::string body : {"first \U0001F989", "second\nline"}) {
    ASSERT_EQ(nuv({"send", "bob", body, "--from", "alice"}).exit_code, 0);
  }
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    const auto line = listener->out_line(10s);
    if (!line) break;
    lines.push_back(*line);
  }
  end_politely(*listener, "bob", SIGTERM);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[0].starts_with("From alice at ")) << lines[0];
  EXPECT_EQ(lines[1], "  first \U0001F989");
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(lines[3].starts_with("From alice at ")) << lines[3];
  EXPECT_EQ(lines[4], "  second");
  EXPECT_EQ(lines[5], "  line");
  EXPECT_EQ(lines[6], "");
}

#ifndef _WIN32
// A timeout far beyond a day waits (it is cut to a day, never overflows into no wait at all),
// and Ctrl-C ends the wait as it ends inbox's: the outcome so far, then exit 130.
TEST_F(ListenCli, RingWaitsAsToldAndCtrlCEndsItWith130) {
  fs::create_directories(nuv::perch_dir("alice"));
  std::unique_ptr<nuv_test::SpawnedProcess> listener;
  ASSERT_FALSE(listen("bob", listener).empty());
  nuv_test::SpawnedProcess ring(
      {NUV_CLI_PATH, "ring", "bob", "anyone?", "--from", "alice", "--timeout", "1e300"}, env());
  // The question has reached the listener, so ring is in its wait now.
  const auto question = listener->out_line(20s);
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(ring.wait_for_exit(500ms), std::nullopt) << "ring gave up at once";
  ring.signal(SIGINT);
  EXPECT_EQ(ring.wait_for_exit(10s), 130);
  EXPECT_EQ(ring.out_line(5s), R"({"target":"bob","status":"queued","reply":null})");
  end_politely(*listener, "bob", SIGTERM);
}
#endif

}  // namespace
