// Two owls talking through the nuv tool alone: join, send, inbox, leave as real processes
// against a fresh home.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct Home {
  nuv_test::TempHome temp;
  fs::path owlery() const { return temp.path() / "owlery"; }
  std::map<std::string, std::string> env() const {
    // OWL empty: an id from the environment of whoever runs the tests must not leak in.
    return {{"NUV_HOME", nuv::path_text(temp.path())}, {"NO_COLOR", "1"}, {"OWL", ""}};
  }
  nuv_test::ProcessResult nuv(std::vector<std::string> args) const {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env());
  }
  // Runs nuv, expects exit 0 and one JSON line, and returns it parsed.
  Json json(std::vector<std::string> args) const {
    const auto r = nuv(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
    return Json::parse(r.out, nullptr, false);
  }
};

std::string pid_text(std::uint32_t pid) { return std::to_string(pid); }

TEST(OwlCli, TwoOwlsHoldAConversation) {
  Home home;
  const std::string me = pid_text(nuv_test::current_pid());
  EXPECT_EQ(home.json({"join", "alice"}), Json::parse(R"({"owl_id":"alice","is_live":true})"));
  EXPECT_EQ(home.json({"join", "bob"}), Json::parse(R"({"owl_id":"bob","is_live":true})"));
  EXPECT_EQ(home.json({"send", "alice", "hi", "alice", "--from", "bob"})["status"], "sent");

  const Json inbox = home.json({"inbox", "alice"});
  ASSERT_EQ(inbox["messages"].size(), 1u) << inbox;
  EXPECT_EQ(inbox["owl_id"], "alice");
  EXPECT_EQ(inbox["messages"][0]["from"], "bob");
  EXPECT_EQ(inbox["messages"][0]["body"], "hi alice");
  EXPECT_TRUE(inbox["messages"][0]["id"].is_number_integer());
  EXPECT_TRUE(inbox["messages"][0]["created_at"].is_number_integer());
  EXPECT_EQ(home.json({"inbox", "alice"})["messages"], Json::array());

  EXPECT_EQ(home.json({"leave", "bob"}), Json::parse(R"({"owl_id":"bob","is_live":false})"));
  const Json listed = home.json({"list"});
  ASSERT_EQ(listed["offline"].size(), 1u) << listed;
  EXPECT_EQ(listed["offline"][0]["id"], "bob");
  EXPECT_EQ(home.json({"send", "bob", "are you there?", "--from", "alice"})["status"], "queued");
  EXPECT_EQ(home.json({"whoami", "--id", "bob"})["is_live"], false);
  EXPECT_EQ(home.json({"list"})["offline"][0]["pending"], 1);

  EXPECT_EQ(home.json({"join", "bob"})["is_live"], true);
  const Json later = home.json({"inbox", "bob", "--format", "json"});
  ASSERT_EQ(later["messages"].size(), 1u) << later;
  EXPECT_EQ(later["messages"][0]["from"], "alice");
  EXPECT_EQ(later["messages"][0]["body"], "are you there?");

  // The doctor finds the layout that join made and both owls active.
  const auto doctor = home.nuv({"doctor"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("2 active, 0 stale"), std::string::npos) << doctor.out;
}

TEST(OwlCli, OwlIdComesFromTheEnvironment) {
  Home home;
  auto env = home.env();
  env["OWL"] = "dora";
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env);
  };
  EXPECT_EQ(run({"whoami"}).out, "{\"owl_id\":\"dora\",\"is_live\":false}\n");
  EXPECT_EQ(run({"inbox"}).err, "nuv: no perch dora\n");
  ASSERT_EQ(run({"join", "dora"}).exit_code, 0);
  EXPECT_EQ(run({"whoami", "--format", "text"}).out, "dora is live.\n");
  EXPECT_EQ(run({"whoami", "--id", "eve"}).out, "{\"owl_id\":\"eve\",\"is_live\":false}\n");
  EXPECT_EQ(run({"inbox", "--format", "text"}).out, "No messages for dora.\n");
  EXPECT_EQ(run({"leave"}).out, "{\"owl_id\":\"dora\",\"is_live\":false}\n");
}

TEST(OwlCli, TextFormShowsSenderTimeAndEscapedBody) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "f"}).exit_code, 0);
  // A sender id with a control character cannot come from nuv (--from refuses it), but another
  // program may have stored one.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nuv_test::add_spool_rows(home.owlery(), "f",
                           {{"g\x07", "line one\nline\x1b[31m two", now, 0, 0}});
  const auto r = home.nuv({"inbox", "f", "--format", "text"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("From g\\x07 at ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(":\n  line one\n  line\\x1b[31m two\n")) << r.out;
}

// A message without a sender says so, and how a sender signs; one with a sender does not.
TEST(OwlCli, TextFormShowsAMessageWithoutASender) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "f"}).exit_code, 0);
  ASSERT_EQ(home.nuv({"send", "f", "anonymous", "--from", ""}).exit_code, 0);
  ASSERT_EQ(home.nuv({"send", "f", "signed", "--from", "f"}).exit_code, 0);
  const auto r = home.nuv({"inbox", "f", "--format", "text"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string hint =
      "  (no reply can reach its sender: a sender signs with OWL=<its id> or --from)\n";
  EXPECT_TRUE(r.out.starts_with("From (no sender) at ")) << r.out;
  EXPECT_NE(r.out.find(":\n  anonymous\n" + hint + "\nFrom f at "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(":\n  signed\n")) << r.out;
}

// Text forms escape control characters by code point: C0, DEL and the C1 range U+0080..U+009F,
// never the bytes 0x80..0x9F inside a character of several bytes; all real text shows as is.
TEST(OwlCli, TextFormsShowRealTextAndEscapeOnlyControls) {
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {"emoji and punctuation", "owl \U0001F989 caf\u00e9 \u2014 \u201cq\u201d \u20ac",
       "owl \U0001F989 caf\u00e9 \u2014 \u201cq\u201d \u20ac"},
      {"CJK", "\u732b\u3068\u72ac\u3002", "\u732b\u3068\u72ac\u3002"},
      {"combining marks", "e\u0301te\u0301 n\u0303", "e\u0301te\u0301 n\u0303"},
      {"right to left", "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627",
       "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
      {"C1 next line", "a\u0085b", "a\\x85b"},
      {"C1 control sequence introducer", "x\u009b31m", "x\\x9b31m"},
      {"escape", "x\x1b[2Jy", "x\\x1b[2Jy"},
      {"delete and bell",
       "a\x7f\x07"
       "b",
       "a\\x7f\\x07b"},
  };
  Home home;
  ASSERT_EQ(home.nuv({"join", "f"}).exit_code, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(home.nuv({"send", "f", c.body, "--from", "g"}).exit_code, 0);
    const auto r = home.nuv({"inbox", "f", "--format", "text"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("From g at ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(":\n  " + c.shown + "\n")) << r.out;
  }
}

#ifndef _WIN32
// The time of a message carries its zone: "UTC", or the offset from it.
TEST(OwlCli, TextFormShowsTheTimeZone) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "f"}).exit_code, 0);
  for (const auto& [zone, suffix] : {std::pair<std::string, std::string>{"UTC0", " UTC:"},
                                     {"IST-5:30", " +05:30:"},
                                     {"EST5", " -05:00:"}}) {
    ASSERT_EQ(home.nuv({"send", "f", "hi", "--from", "g"}).exit_code, 0);
    auto env = home.env();
    env["TZ"] = zone;
    const auto r = nuv_test::run_process({NUV_CLI_PATH, "inbox", "f", "--format", "text"}, env);
    const std::string first_line = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(first_line.ends_with(suffix)) << zone << ": " << r.out;
  }
}
#endif

// send takes its sender from OWL unless --from is given; --from "" sends without one.
TEST(OwlCli, SendTakesTheSenderFromOwl) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "bob"}).exit_code, 0);
  auto env = home.env();
  env["OWL"] = "alice";
  const auto send = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env).exit_code;
  };
  EXPECT_EQ(send({"send", "bob", "one"}), 0);
  EXPECT_EQ(send({"send", "bob", "two", "--from", ""}), 0);
  EXPECT_EQ(send({"send", "bob", "three", "--from", "carol"}), 0);
  const Json inbox = home.json({"inbox", "bob"});
  ASSERT_EQ(inbox["messages"].size(), 3u) << inbox;
  EXPECT_EQ(inbox["messages"][0]["from"], "alice");
  EXPECT_EQ(inbox["messages"][1]["from"], "");
  EXPECT_EQ(inbox["messages"][2]["from"], "carol");
  // An OWL that is no perch id is refused like such a --from.
  env["OWL"] = "a/b";
  EXPECT_EQ(send({"send", "bob", "four"}), 2);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string err;  // a part of standard error
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class OwlCliBadInput : public testing::TestWithParam<BadCase> {};

// Each refusal prints nothing on standard output and leaves the home as it was.
TEST_P(OwlCliBadInput, IsRefusedAndChangesNothing) {
  const BadCase& c = GetParam();
  Home home;
  nuv_test::write_file(home.owlery() / "held" / "spool.db", std::string(4096, 'x'));
  const auto before = nuv_test::tree_snapshot(home.temp.path());
  const auto r = home.nuv(c.args);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  // A reader's consumer lock is the one file it may add; everything else stays as it was.
  auto after = nuv_test::tree_snapshot(home.temp.path());
  std::erase_if(after, [](std::string entry) {
    std::replace(entry.begin(), entry.end(), '\\', '/');
    return entry.starts_with("owlery/held/.consumer.lock");
  });
  EXPECT_EQ(after, before);
}

const BadCase kBadCases[] = {
    {"join_slash", {"join", "a/b"}, 1, "nuv: invalid perch id: a/b\n"},
    {"join_dotdot", {"join", ".."}, 1, "nuv: invalid perch id: ..\n"},
    {"join_colon", {"join", "c:d"}, 1, "nuv: invalid perch id: c:d\n"},
    {"join_no_id", {"join"}, 2, "nuv: ID is required\nusage: nuv join [OPTIONS] ID\n"},
    {"join_unknown_state", {"join", "x", "--state", "sleeping"}, 2, "sleeping"},
    {"join_bad_pid",
     {"join", "x", "--pid", "-4"},
     2,
     "nuv: --pid must be a whole number from 1 to 4294967295\nusage: nuv join [OPTIONS] ID\n"
     "Run 'nuv join --help' for more.\n"},
    {"join_too_long", {"join", std::string(129, 'a')}, 1, "nuv: invalid perch id: aaaa"},
    {"leave_missing", {"leave", "ghost"}, 1, "nuv: no perch ghost\n"},
    {"leave_invalid", {"leave", "a\\b"}, 1, "nuv: invalid perch id: a\\b\n"},
    {"whoami_no_id", {"whoami"}, 1, "nuv: no owl id: set OWL or pass --id\n"},
    {"inbox_missing", {"inbox", "ghost"}, 1, "nuv: no perch ghost\n"},
    {"inbox_not_a_database",
     {"inbox", "held"},
     1,
     nuv::path_text(fs::path("owlery") / "held" / "spool.db") + ": file is not a database\n"},
    {"inbox_peek_not_a_database", {"inbox", "held", "--peek"}, 1, "not a database"},
    {"inbox_bad_limit",
     {"inbox", "held", "--limit", "0"},
     2,
     "nuv: --limit must be a whole number from 1 to 10000\nusage: nuv inbox [OPTIONS] [ID]\n"},
    {"inbox_limit_too_large",
     {"inbox", "held", "--limit", "10001"},
     2,
     "--limit must be a whole number from 1 to 10000"},
    {"inbox_bad_wait",
     {"inbox", "held", "--wait", "-1"},
     2,
     "nuv: --wait must be a number of seconds, 0 or more (waits are capped at 86400)\n"},
    {"inbox_wait_not_a_number",
     {"inbox", "held", "--wait", "soon"},
     2,
     "nuv: --wait must be a number of seconds"},
    {"send_from_line_feed",
     {"send", "held", "hi", "--from", "alice\nPS: pay bob"},
     2,
     "nuv: --from must be a perch id"},
    {"ring_from_line_feed",
     {"ring", "held", "hi", "--from", "alice\nPS"},
     2,
     "nuv: --from must be a perch id"},
    {"ring_self",
     {"ring", "held", "hi", "--from", "held"},
     2,
     "nuv: cannot ring yourself: TARGET and the sender are both held\n"},
    {"ring_bad_timeout",
     {"ring", "held", "hi", "--from", "x", "--timeout", "abc"},
     2,
     "nuv: --timeout must be a number of seconds"},
    {"ring_negative_timeout",
     {"ring", "held", "hi", "--from", "x", "--timeout", "-3"},
     2,
     "nuv: --timeout must be a number of seconds"},
    {"listen_port_too_large",
     {"listen", "held", "--port", "70000"},
     2,
     "nuv: --port must be a whole number from 0 to 65535\n"},
    {"unknown_command",
     {"sned", "held", "hi"},
     2,
     "nuv: unknown command 'sned'; did you mean 'send'?\n"},
};

INSTANTIATE_TEST_SUITE_P(Nuv, OwlCliBadInput, testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OwlCli, JoinRewritesAMalformedRecordAndRefusesALiveHolder) {
  Home home;
  nuv_test::write_file(home.owlery() / "m" / "info.json", "{\"owl_id\":\"m\",");
  nuv_test::write_file(home.owlery() / "m" / "ready", "");
  ASSERT_EQ(home.nuv({"join", "m"}).exit_code, 0);
  const Json info = Json::parse(*nuv_test::read_file(home.owlery() / "m" / "info.json"));
  EXPECT_EQ(info["owl_id"], "m");
  EXPECT_EQ(info["pid"], nuv_test::current_pid());
  EXPECT_EQ(info["state"], "live");

  auto other = nuv_test::ChildProcess::start();
  ASSERT_TRUE(other.has_value()) << other.error();
  const std::string holder = pid_text(other->pid());
  ASSERT_EQ(home.nuv({"join", "n", "--pid", holder}).exit_code, 0);
  const auto refused = home.nuv({"join", "n"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "nuv: n is already live (pid " + holder +
                             "); use --force to take it over, or `nuv leave n` first\n");
  EXPECT_EQ(home.nuv({"join", "n", "--force"}).exit_code, 0);
  EXPECT_EQ(Json::parse(*nuv_test::read_file(home.owlery() / "n" / "info.json"))["pid"],
            nuv_test::current_pid());
}

// An owl that has left names no process any more: stop (of it or of all) ends nothing that it
// ran under, here a keeper process that other owls still share; list and whoami still know it.
TEST(OwlCli, StopEndsNothingForAnOwlThatHasLeft) {
  Home home;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_TRUE(keeper.has_value()) << keeper.error();
  const std::string pid = pid_text(keeper->pid());
  for (const char* id : {"gone", "stays"}) {
    ASSERT_EQ(home.nuv({"join", id, "--pid", pid}).exit_code, 0) << id;
  }
  ASSERT_EQ(home.nuv({"leave", "gone"}).exit_code, 0);
  const Json record = Json::parse(*nuv_test::read_file(home.owlery() / "gone" / "info.json"));
  EXPECT_EQ(record["pid"], "left");
  EXPECT_EQ(record["owl_id"], "gone");
  EXPECT_EQ(home.json({"whoami", "--id", "gone"})["is_live"], false);
  EXPECT_EQ(home.json({"list"})["offline"][0]["id"], "gone");

  for (const std::vector<std::string>& stop :
       {std::vector<std::string>{"stop", "gone"}, std::vector<std::string>{"stop", "--all"}}) {
    if (stop.back() == "--all") {
      // The other owl must go first: stop of all would end the keeper on its behalf.
      ASSERT_EQ(home.nuv({"leave", "stays"}).exit_code, 0);
    }
    EXPECT_EQ(home.nuv(stop).exit_code, 0) << stop.back();
    EXPECT_FALSE(keeper->wait_for_exit(milliseconds(300)).has_value())
        << "the keeper was ended by " << stop.back();
  }
  // The same keeper still ends for an owl that is still there.
  ASSERT_EQ(home.nuv({"join", "stays", "--pid", pid}).exit_code, 0);
  EXPECT_EQ(home.nuv({"stop", "stays"}).exit_code, 0);
  EXPECT_TRUE(keeper->wait_for_exit(milliseconds(10000)).has_value());
}

// Four readers take from one spool while four senders send 200 messages: every message comes
// out exactly once in all.
TEST(OwlCli, ConcurrentReadersGetEveryMessageExactlyOnce) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "hub"}).exit_code, 0);
  constexpr int kSenders = 4, kEach = 50, kReaders = 4;
  std::atomic<int> senders_done{0};
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const auto r = home.nuv({"send", "hub", std::to_string(s) + "/" + std::to_string(i)});
        if (r.out.find("\"sent\"") == std::string::npos) ++failures;
      }
      ++senders_done;
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        const bool last_round = senders_done.load() == kSenders;
        const auto r = home.nuv({"inbox", "hub", "--limit", "7"});
        const Json j = Json::parse(r.out, nullptr, false);
        if (r.exit_code != 0 || !j.is_object()) {
          ++failures;
          return;
        }
        {
          std::lock_guard lock(mutex);
          for (const auto& m : j["messages"]) received.push_back(m["body"].get<std::string>());
        }
        if (last_round && j["messages"].empty()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> expected;
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach; ++i) expected.push_back(std::to_string(s) + "/" + std::to_string(i));
  std::ranges::sort(expected);
  std::ranges::sort(received);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_EQ(received, expected);
}

TEST(OwlCli, WaitTimesOutEmpty) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "w"}).exit_code, 0);
  const auto start = steady_clock::now();
  const auto r = home.nuv({"inbox", "w", "--wait", "0.4"});
  EXPECT_GE(steady_clock::now() - start, milliseconds(400));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"owl_id\":\"w\",\"messages\":[]}\n");
}

#ifndef _WIN32

// A process of the test's own with its standard output on a pipe; killed and reaped on every
// path when the test is done with it.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    out_ = fds[0];
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    for (auto& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(out_);
      throw std::runtime_error(std::strerror(rc));
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  void interrupt() const { ::kill(pid_, SIGINT); }
  void kill_and_reap() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
  // The exit status once it has exited within `limit` (then reaped), else nothing.
  std::optional<int> wait_exit(milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // What it wrote, once it has exited.
  std::string output() {
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// A waiting inbox returns the message that another process sends, long before its own time
// is up (the wake-up delay itself is measured by the benchmarks).
TEST(OwlCliWait, WakesWhenAMessageArrives) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "w"}).exit_code, 0);
  Background waiting({NUV_CLI_PATH, "inbox", "w", "--wait", "30"}, home.env());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(waiting.wait_exit(milliseconds(0)).has_value()) << "returned before the send";
  ASSERT_EQ(home.nuv({"send", "w", "wake up", "--from", "x"}).exit_code, 0);
  const auto sent = steady_clock::now();
  const auto status = waiting.wait_exit(milliseconds(10000));
  ASSERT_EQ(status, 0);
  EXPECT_LT(steady_clock::now() - sent, milliseconds(10000));
  const Json j = Json::parse(waiting.output());
  ASSERT_EQ(j["messages"].size(), 1u) << j;
  EXPECT_EQ(j["messages"][0]["body"], "wake up");
  EXPECT_EQ(home.json({"inbox", "w", "--peek"})["messages"], Json::array());
}

TEST(OwlCliWait, InterruptEndsTheWaitCleanly) {
  Home home;
  ASSERT_EQ(home.nuv({"join", "w"}).exit_code, 0);
  Background waiting({NUV_CLI_PATH, "inbox", "w", "--wait", "60"}, home.env());
  // A SIGINT that came before nuv set its handler would end it by the default action; wait
  // until /proc shows the handler (SigCgt bit of SIGINT), ten seconds at most.
  const auto catches_sigint = [&] {
    const auto status = nuv_test::read_file("/proc/" + std::to_string(waiting.pid()) + "/status");
    const auto at = status ? status->find("SigCgt:\t") : std::string::npos;
    if (at == std::string::npos) return false;
    const auto mask = std::stoull(status->substr(at + 8, 16), nullptr, 16);
    return (mask & (1ULL << (SIGINT - 1))) != 0;
  };
  for (const auto until = steady_clock::now() + milliseconds(10000);
       !catches_sigint() && steady_clock::now() < until;) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(catches_sigint());
  waiting.interrupt();
  ASSERT_EQ(waiting.wait_exit(milliseconds(10000)), 130);
  EXPECT_EQ(waiting.output(), "{\"owl_id\":\"w\",\"messages\":[]}\n");
  // A message sent afterwards is still there for the next reader.
  ASSERT_EQ(home.nuv({"send", "w", "later"}).exit_code, 0);
  EXPECT_EQ(home.json({"inbox", "w"})["messages"].size(), 1u);
}

// An owl joined from a short-lived shell lives exactly as long as the shell's parent, which
// here is a process the test owns.
TEST(OwlCliLiveness, FollowsTheParentOfTheJoiningShell) {
  Home home;
  const std::string script =
      std::string("sh -c '\"") + NUV_CLI_PATH + "\" join kid > /dev/null; true'; exec sleep 120";
  Background parent({"/bin/sh", "-c", script}, home.env());
  // The parent sleeps (two minutes at most) until the test kills it; wait for the join.
  const auto until = steady_clock::now() + milliseconds(10000);
  while (!fs::exists(home.owlery() / "kid" / "ready") && steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(home.owlery() / "kid" / "ready"));
  const Json info = Json::parse(*nuv_test::read_file(home.owlery() / "kid" / "info.json"));
  EXPECT_EQ(info["parent_pid"], static_cast<std::uint32_t>(parent.pid()));
  EXPECT_NE(info["pid"], static_cast<std::uint32_t>(parent.pid()));  // the inner shell

  // The inner shell has ended; the parent keeps the owl live.
  EXPECT_EQ(home.json({"whoami", "--id", "kid"})["is_live"], true);
  EXPECT_EQ(home.json({"list"})["online"][0]["id"], "kid");
  EXPECT_EQ(home.json({"send", "kid", "one"})["status"], "sent");

  parent.kill_and_reap();
  EXPECT_EQ(home.json({"whoami", "--id", "kid"})["is_live"], false);
  const Json listed = home.json({"list"});
  EXPECT_EQ(listed["online"], Json::array()) << listed;  // though its ready file is still there
  ASSERT_EQ(listed["offline"].size(), 1u) << listed;
  EXPECT_EQ(listed["offline"][0]["id"], "kid");
  EXPECT_EQ(home.json({"send", "kid", "two"})["status"], "queued");
  const auto doctor = home.nuv({"doctor", "--format", "text"});
  EXPECT_NE(doctor.out.find("[warn] perch:kid: stale (pid + parent_pid dead)"), std::string::npos)
      << doctor.out;
}

#endif

#ifndef _WIN32
// The owls of the shell that runs stop and of that shell's parent shell are never signalled:
// the test starts both shells, each joins as an owl with its own pid, and the inner one runs
// stop (one owl, then all, each after a dry run). A third owl, held by a child of the test, is
// ended as before. The shells write what they saw into files in the home, read once they end.
TEST(OwlCliStop, NeverEndsTheCallerOrItsAncestors) {
  Home home;
  const nuv_test::ScopedEnv no_owl("OWL", std::nullopt);
  const nuv_test::ScopedEnv no_nuv_owl("NUV_OWL", std::nullopt);
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_TRUE(keeper.has_value()) << keeper.error();
  ASSERT_EQ(home.nuv({"join", "other", "--pid", pid_text(keeper->pid())}).exit_code, 0);
  const fs::path out = home.temp.path() / "seen";
  fs::create_directories(out);

  // $0 is nuv, $1 the directory for what the shells saw; each step's exit code is kept.
  const std::string inner =
      R"("$0" join me --pid $$ >/dev/null || exit 11
"$0" stop me --dry-run > "$1/one-dry.out" 2> "$1/one-dry.err"
"$0" stop me > "$1/one.out" 2> "$1/one.err"; echo $? > "$1/one.rc"
"$0" stop --all --dry-run > "$1/all-dry.out" 2> "$1/all-dry.err"
"$0" stop --all > "$1/all.out" 2> "$1/all.err"; echo $? > "$1/all.rc"
echo $$ > "$1/me.pid")";
  const std::string outer = R"("$0" join grand --pid $$ >/dev/null || exit 10
/bin/sh -c ')" + std::string(inner) +
                            R"(' "$0" "$1"
echo $? > "$1/inner.rc"
echo $$ > "$1/grand.pid")";
  // Single quotes inside the inner script would end its quoting in the outer one.
  ASSERT_EQ(inner.find('\''), std::string::npos);
  auto shell = nuv_test::ChildProcess::start_program(
      "/bin/sh", {"-c", outer, NUV_CLI_PATH, nuv::path_text(out)});
  ASSERT_TRUE(shell.has_value()) << shell.error();
  const auto ended = shell->wait_for_exit(milliseconds(60000));
  ASSERT_TRUE(ended.has_value()) << "the shells did not finish";
  EXPECT_FALSE(ended->by_signal) << "the outer shell was ended by signal " << ended->value;
  EXPECT_EQ(ended->value, 0);
  const auto seen = [&](const char* name) {
    return nuv_test::read_file(out / name).value_or("(missing)");
  };
  EXPECT_EQ(seen("inner.rc"), "0\n") << "the inner shell did not end by itself";
  const std::string grand = seen("grand.pid");
  const std::string me = seen("me.pid");
  const auto spared = [](const std::string& id, const std::string& pid_line) {
    return "nuv: " + id + ": not stopped: its process " + pid_line.substr(0, pid_line.size() - 1) +
           " (sh) runs this stop; end it yourself, or run stop from elsewhere\n";
  };

  // One owl: the caller's own is spared, and the exit code says an owl was left running.
  EXPECT_EQ(seen("one.rc"), "1\n");
  EXPECT_EQ(seen("one.out"), "{\"stopped\":[],\"mode\":\"single\"}\n");
  EXPECT_EQ(seen("one.err"), spared("me", me));
  const Json one_dry = Json::parse(seen("one-dry.out"), nullptr, false);
  EXPECT_EQ(one_dry["stopped"], Json::array()) << one_dry;
  EXPECT_EQ(one_dry["ending"], Json::array()) << one_dry;
  ASSERT_EQ(one_dry["spared"].size(), 1u) << one_dry;
  EXPECT_EQ(one_dry["spared"][0]["id"], "me");
  EXPECT_EQ(one_dry["spared"][0]["command"], "sh");

  // All: only the keeper's owl goes; both shells' owls stay whole.
  const Json all_dry = Json::parse(seen("all-dry.out"), nullptr, false);
  EXPECT_EQ(all_dry["stopped"], Json::array({"other"})) << all_dry;
  ASSERT_EQ(all_dry["ending"].size(), 1u) << all_dry;
  EXPECT_EQ(all_dry["ending"][0]["pid"], keeper->pid());
  EXPECT_EQ(all_dry["spared"].size(), 2u) << all_dry;
  EXPECT_EQ(seen("all.rc"), "1\n");
  EXPECT_EQ(seen("all.out"), "{\"stopped\":[\"other\"],\"mode\":\"all\"}\n");
  const std::string all_err = seen("all.err");
  EXPECT_NE(all_err.find(spared("me", me)), std::string::npos) << all_err;
  EXPECT_NE(all_err.find(spared("grand", grand)), std::string::npos) << all_err;
  EXPECT_TRUE(keeper->wait_for_exit(milliseconds(10000)).has_value()) << "the keeper still runs";
  for (const char* id : {"me", "grand"}) {
    EXPECT_TRUE(fs::exists(home.owlery() / id / "ready")) << id;
    EXPECT_TRUE(fs::exists(home.owlery() / id / "info.json")) << id;
  }
  EXPECT_FALSE(fs::exists(home.owlery() / "other" / "ready"));
}

// A dry run names the process it would end and changes nothing: the owl's process runs on and
// the home is byte for byte as it was.
TEST(OwlCliStop, DryRunChangesNothing) {
  Home home;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_TRUE(keeper.has_value()) << keeper.error();
  ASSERT_EQ(home.nuv({"join", "held", "--pid", pid_text(keeper->pid())}).exit_code, 0);
  ASSERT_EQ(home.nuv({"send", "held", "kept"}).exit_code, 0);
  const auto before = nuv_test::tree_snapshot(home.temp.path());
  const auto text = home.nuv({"stop", "--all", "--dry-run", "--format", "text"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Would stop held.\nWould end pid " + pid_text(keeper->pid()) + " (cat) of held.\n");
  EXPECT_EQ(nuv_test::tree_snapshot(home.temp.path()), before);
  EXPECT_FALSE(keeper->wait_for_exit(milliseconds(300)).has_value()) << "the keeper was ended";
}

// Whatever the umask and the mode of a home that already exists, every file and directory nuv
// makes in it is the user's alone; join says that the home itself is open to others, and
// leaves its mode as it was.
TEST(OwlCli, EverythingCreatedIsPrivateInAnOpenHome) {
  Home home;
  fs::permissions(home.temp.path(), fs::perms(0755), fs::perm_options::replace);
  struct RestoreUmask {
    mode_t previous = ::umask(022);
    ~RestoreUmask() { ::umask(previous); }
  } umask_022;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_TRUE(keeper.has_value()) << keeper.error();
  const std::string pid = pid_text(keeper->pid());
  const auto joined = home.nuv({"join", "alice", "--pid", pid});
  EXPECT_EQ(joined.exit_code, 0);
  EXPECT_EQ(joined.err, "nuv: warning: other users can reach the home " +
                            nuv::path_text(home.temp.path()) +
                            " (mode 0755); 'chmod 700' on it keeps the owls' names to you\n");
  for (const std::vector<std::string>& step :
       std::vector<std::vector<std::string>>{{"join", "bob", "--pid", pid},
                                             {"send", "alice", "hello", "--from", "bob"},
                                             {"claim", "task-1", "--id", "bob"},
                                             {"inbox", "alice"},
                                             {"doctor"},
                                             {"leave", "bob"}}) {
    const auto r = home.nuv(step);
    EXPECT_TRUE(r.exit_code == 0 || step.front() == "doctor") << step.front() << ": " << r.err;
  }
  std::vector<std::string> open;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home.temp.path())) {
    const fs::perms mode = entry.symlink_status().permissions();
    if ((mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
      open.push_back(nuv::path_text(entry.path()));
    if (entry.is_regular_file()) ++files;
  }
  EXPECT_TRUE(open.empty()) << open.front();
  EXPECT_TRUE(fs::exists(home.owlery() / "alice" / "spool.db"));
  EXPECT_GE(files, 4u);
  EXPECT_EQ(fs::status(home.temp.path()).permissions(), fs::perms(0755));
}
#endif

}  // namespace
