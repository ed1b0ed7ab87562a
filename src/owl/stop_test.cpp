#include "owl/stop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/text.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Inbox entries and whether clean_perch keeps them: only a file whose extension (after the
// last dot, a leading dot alone not counting) is exactly "msg" goes.
struct InboxCase {
  const char* name;
  bool kept;
};
// ("a.MSG" and "a.msg" are one file where names ignore case, so the upper-case name that must stay
// has a stem of its own.)
const InboxCase kInbox[] = {
    {"a.msg", false}, {"..msg", false}, {"x.y.msg", false},  {"k.MSG", true}, {"k.Msg", true},
    {".msg", true},   {"msg", true},    {"b.msg.bak", true}, {"c.", true},    {"amsg", true},
};

// Fills a perch with everything stop looks at, plus things it must leave alone.
void furnish(const fs::path& perch) {
  for (const char* marker : {"ready", ".idle-ready", ".has-messages"}) {
    nuv_test::write_file(perch / marker, "");
  }
  nuv_test::write_file(perch / "poison", "stale");
  for (const InboxCase& entry : kInbox) nuv_test::write_file(perch / "inbox" / entry.name, "m");
  fs::create_directories(perch / "inbox" / "d.msg");  // a directory, never removed as a file
  nuv_test::write_file(perch / "notes.txt", "keep me");
}

void expect_cleaned(const fs::path& perch) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    EXPECT_FALSE(present(perch / marker)) << marker;
  }
  for (const InboxCase& entry : kInbox) {
    EXPECT_EQ(present(perch / "inbox" / entry.name), entry.kept) << entry.name;
  }
  EXPECT_TRUE(fs::is_directory(perch / "inbox" / "d.msg"));
  EXPECT_EQ(nuv_test::read_file(perch / "notes.txt"), "keep me");
  EXPECT_TRUE(present(perch / "info.json"));
}

TEST(StopTest, NeedsAnIdOrAllAndTouchesNothingWithout) {
  const nuv_test::TempHome home;
  const auto result = stop_result(std::nullopt, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "stop requires an ID or --all");
  EXPECT_TRUE(nuv_test::tree_snapshot(home.path()).empty());
}

TEST(StopTest, InvalidIdDoesNothing) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_TRUE(child.has_value()) << child.error();
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  // Records a path-walking id could reach: the home itself and a sibling of the owlery.
  for (const fs::path& dir : {home.path(), home.path() / "victim", owlery / "a"}) {
    furnish(dir);
    nuv_test::write_info(dir, "working", child->pid());
  }
  nuv_test::write_file(owlery / ".session-cache", "s\t..\ns\t../victim\n");
  const auto before = nuv_test::tree_snapshot(home.path());
  // On Windows a backslash separates components too, and an absolute id would replace the
  // owlery path altogether when joined: both would reach the victim there.
  const std::string ids[] = {
      "",     ".",   "..",   "../victim", "..\\victim", path_text(home.path() / "victim"),
      "a/..", "a/b", "a\\b", "c:x",       "C:",         std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    const auto result = stop_result(id, false);
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), "invalid perch id: " + id);
  }
  EXPECT_EQ(nuv_test::tree_snapshot(home.path()), before);
  EXPECT_FALSE(child->wait_for_exit(100ms).has_value()) << "a process was ended";
}

enum class Kind { Record, NoRecord, BadRecord, Missing, PlainFile, LinkNoRecord };
enum class Fate { Cleaned, Removed, Untouched, Absent };

struct SingleCase {
  const char* name;
  std::string id;
  Kind kind;
  const char* state;  // for Kind::Record
  Fate fate;
  std::int64_t discarded = 0;  // pending messages reported discarded with the perch (0: none)
};

TEST(StopTest, SingleStopEndsTheOwlAndTidiesOrRemovesItsPerch) {
  std::vector<SingleCase> cases = {
      {"listener", "owl", Kind::Record, "listener", Fate::Cleaned},
      {"capsule", "owl", Kind::Record, "capsule", Fate::Cleaned},
      {"working", "owl", Kind::Record, "working", Fate::Removed, 1},
      {"no info.json", "owl", Kind::NoRecord, nullptr, Fate::Removed, 1},
      {"malformed info.json", "owl", Kind::BadRecord, nullptr, Fate::Removed, 1},
      {"no perch", "owl", Kind::Missing, nullptr, Fate::Absent},
      {"the registry is a plain file", ".registry", Kind::PlainFile, nullptr, Fate::Untouched},
      {"the session cache is a plain file", ".session-cache", Kind::PlainFile, nullptr,
       Fate::Untouched},
  };
  // Not on Windows: creating a symbolic link there needs a privilege tests cannot count on.
#if !defined(_WIN32)
  cases.push_back({"symbolic link", "owl", Kind::LinkNoRecord, nullptr, Fate::Removed});
#endif
  for (const SingleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nuv_test::TempHome home;
    const fs::path owlery = owlery_dir();
    const fs::path perch = owlery / c.id;
    const fs::path outside = home.path() / "elsewhere";
    std::optional<nuv_test::ChildProcess> child;
    nuv_test::write_file(owlery / ".session-cache",
                         "s1\t" + c.id + "\r\ns2\tother\r\ns3\tx" + c.id + "\n");
    switch (c.kind) {
      case Kind::Record: {
        auto started = nuv_test::ChildProcess::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        child.emplace(std::move(*started));
        furnish(perch);
        nuv_test::write_info(perch, c.state, child->pid());
        nuv_test::add_spool_rows(owlery, c.id, {{"x", "kept", 1, 0, 0}});
        break;
      }
      case Kind::NoRecord:
        furnish(perch);
        nuv_test::add_spool_rows(owlery, c.id, {{"x", "lost", 1, 0, 0}, {"x", "read", 1, 0, 1}});
        break;
      case Kind::BadRecord:
        furnish(perch);
        nuv_test::write_file(perch / "info.json", "{\"state\":\"listener\"}");
        nuv_test::add_spool_rows(owlery, c.id, {{"x", "lost", 1, 0, 0}, {"x", "read", 1, 0, 1}});
        break;
      case Kind::Missing:
        break;
      case Kind::PlainFile:
        if (c.id == ".registry") nuv_test::register_agent(owlery, "someone", "127.0.0.1:1", 1);
        break;
      case Kind::LinkNoRecord:
        furnish(outside);
        fs::create_directory_symlink(outside, perch);
        nuv_test::add_spool_rows(owlery, c.id, {{"x", "kept", 1, 0, 0}});
        break;
    }

    StopNotes notes;
    const auto result = stop_result(c.id, false, &notes);
    const std::vector<StopDiscard>& discarded = notes.discarded;
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stopped, std::vector<std::string>{c.id});
    EXPECT_EQ(result->mode, StopMode::Single);
    // A plain file in the owlery is no perch either.
    EXPECT_EQ(notes.no_perch, c.kind == Kind::Missing || c.kind == Kind::PlainFile);
    EXPECT_TRUE(notes.spared.empty());
    if (c.discarded > 0) {
      ASSERT_EQ(discarded.size(), 1u);
      EXPECT_EQ(discarded[0].id, c.id);
      EXPECT_EQ(discarded[0].pending, c.discarded) << discarded[0].error;
    } else {
      EXPECT_TRUE(discarded.empty()) << discarded[0].id;
    }

    if (child) {
      EXPECT_TRUE(child->wait_for_exit(5s).has_value()) << "the owl's process still runs";
    }
    switch (c.fate) {
      case Fate::Cleaned:
        expect_cleaned(perch);
        EXPECT_EQ(nuv_test::spool_rows(owlery, c.id).size(), 1u);
        break;
      case Fate::Removed:
        EXPECT_FALSE(present(perch));
        break;
      case Fate::Absent:
        EXPECT_FALSE(present(perch)) << "stop created the perch";
        break;
      case Fate::Untouched:
        EXPECT_TRUE(fs::is_regular_file(perch));
        if (c.id == ".registry") {
          EXPECT_EQ(registry_lookup_address("someone", owlery), "127.0.0.1:1");
        }
        break;
    }
    if (c.kind == Kind::LinkNoRecord) {
      // The link went, never what it pointed to: the spool there keeps its message.
      EXPECT_EQ(nuv_test::read_file(outside / "notes.txt"), "keep me");
      EXPECT_TRUE(present(outside / "ready"));
      EXPECT_EQ(nuv_test::spool_rows(owlery, "../elsewhere").size(), 1u);
    }
    // The id's lines are gone (a line merely ending in the id stays); endings become LF.
    EXPECT_EQ(nuv_test::read_file(owlery / ".session-cache"), "s2\tother\ns3\tx" + c.id + "\n");
  }
}

// Stop of one ends the owl's own pid only, never its parent_pid.
TEST(StopTest, SingleStopLeavesTheParentRunning) {
  const nuv_test::TempHome home;
  auto owl = nuv_test::ChildProcess::start();
  auto parent = nuv_test::ChildProcess::start();
  ASSERT_TRUE(owl.has_value()) << owl.error();
  ASSERT_TRUE(parent.has_value()) << parent.error();
  for (const char* state : {"listener", "working"}) {
    SCOPED_TRACE(state);
    nuv_test::write_info(owlery_dir() / "owl", state, owl->pid(), parent->pid());
    ASSERT_TRUE(stop_result("owl", false).has_value());
    EXPECT_FALSE(parent->wait_for_exit(300ms).has_value()) << "the parent was ended";
  }
  EXPECT_TRUE(owl->wait_for_exit(5s).has_value()) << "the owl still runs";
}

#if defined(__linux__)
// A stale pid that now names a thread of an unrelated process: stop of one and of all end
// nothing, and list does not call the perch online.
TEST(StopTest, APidThatNamesAThreadEndsNothing) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "stop all" : "stop one");
    const nuv_test::TempHome home;
    auto stranger = nuv_test::start_threaded_child();
    ASSERT_TRUE(stranger.has_value()) << stranger.error();
    const fs::path perch = owlery_dir() / "owl";
    nuv_test::write_file(perch / "ready", "");
    nuv_test::write_info(perch, "listener", stranger->thread_id);
    EXPECT_FALSE(is_perch_live("owl"));
    const auto result = all ? stop_result(std::nullopt, true) : stop_result("owl", false);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stopped, std::vector<std::string>{"owl"});
    EXPECT_FALSE(stranger->process.wait_for_exit(300ms).has_value())
        << "the process that owns the thread was ended";
  }
}
#endif

#ifdef __linux__
// True once /proc shows that `pid` ignores SIGTERM (its SigIgn mask), waiting up to 10 s.
bool ignores_sigterm(std::uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = nuv_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status ? status->find("\nSigIgn:\t") : std::string::npos;
    if (at != std::string::npos) {
      const std::uint64_t mask = std::stoull(status->substr(at + 9, 16), nullptr, 16);
      if (mask & (std::uint64_t{1} << (SIGTERM - 1))) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An owl is asked to end (SIGTERM) before it is forced (SIGKILL): one that obeys ends by the
// request; one that ignores it is forced, by stop of one within its wait and by stop of all in
// its second pass.
TEST(StopTest, OwlsAreAskedToEndAndForcedOnlyWhenTheyDoNotObey) {
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "stop all" : "stop one");
    const nuv_test::TempHome home;
    auto obeying = nuv_test::ChildProcess::start();
    // An ignored signal stays ignored across exec: cat then shrugs SIGTERM off.
    auto stubborn =
        nuv_test::ChildProcess::start_program("/bin/sh", {"-c", "trap '' TERM; exec cat"});
    ASSERT_TRUE(obeying.has_value()) << obeying.error();
    ASSERT_TRUE(stubborn.has_value()) << stubborn.error();
    // The shell must have set the trap before it is asked, or it ends by the request itself.
    ASSERT_TRUE(ignores_sigterm(stubborn->pid()));
    nuv_test::write_info(owlery_dir() / "obeying", "listener", obeying->pid());
    nuv_test::write_info(owlery_dir() / "stubborn", "live", stubborn->pid());
    if (all) {
      ASSERT_TRUE(stop_result(std::nullopt, true).has_value());
    } else {
      ASSERT_TRUE(stop_result("obeying", false).has_value());
      ASSERT_TRUE(stop_result("stubborn", false).has_value());
    }
    const auto obeyed = obeying->wait_for_exit(10s);
    const auto forced = stubborn->wait_for_exit(10s);
    ASSERT_TRUE(obeyed.has_value()) << "the obeying owl still runs";
    ASSERT_TRUE(forced.has_value()) << "the stubborn owl still runs";
    EXPECT_TRUE(obeyed->by_signal && obeyed->value == SIGTERM) << obeyed->value;
    EXPECT_TRUE(forced->by_signal && forced->value == SIGKILL) << forced->value;
  }
}
#endif

#if defined(__linux__) || defined(_WIN32)
// A record's pid that now names a process started after the record was written belongs to
// someone else (the pid was handed out again): stop leaves it. Within a few seconds of clock
// slack, and when `started` is no time at all, the pid is all there is and the process ends.
TEST(StopTest, NeverEndsAProcessThatStartedAfterItsRecord) {
  struct Case {
    const char* name;
    std::string started;
    bool ended;
  };
  const Case cases[] = {
      {"written now", "", true},  // the time is taken once the process runs
      {"not a time", "x", true},
      {"a year before the process", "2020-01-01T00:00:00Z", false},
      {"an hour before, with an offset", "2020-01-01T10:00:00+02:00", false},
  };
  for (const bool all : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (all ? ", stop all" : ", stop one"));
      const nuv_test::TempHome home;
      auto child = nuv_test::ChildProcess::start();
      ASSERT_TRUE(child.has_value()) << child.error();
      const fs::path perch = owlery_dir() / "owl";
      const std::string started = c.started.empty() ? nuv_test::now_rfc3339() : c.started;
      nuv_test::write_file(perch / "info.json", R"({"owl_id":"owl","started":")" + started +
                                                    R"(","mode":"m","pid":)" +
                                                    std::to_string(child->pid()) +
                                                    R"(,"session_id":"s","state":"live"})");
      ASSERT_TRUE(stop_result(all ? std::nullopt : std::optional<std::string_view>("owl"), all)
                      .has_value());
      if (c.ended) {
        EXPECT_TRUE(child->wait_for_exit(10s).has_value()) << "the owl still runs";
      } else {
        EXPECT_FALSE(child->wait_for_exit(300ms).has_value()) << "a newer process was ended";
      }
    }
  }
}
#endif

TEST(StopTest, ForgetSessionDropsOnlyTheOwlsLines) {
  struct CacheCase {
    const char* name;
    std::optional<std::string> before;  // nothing: no cache file
    std::optional<std::string> after;
  };
  const CacheCase cases[] = {
      {"CRLF endings", "s1\tbob\r\ns2\talice\r\n", "s2\talice\n"},
      {"no tab before the id", "s1\txbob\ns2\tbob\n", "s1\txbob\n"},
      {"the id inside a line", "s1\tbob\tx\n", "s1\tbob\tx\n"},
      {"last line without ending", "a\tcarol\nb\tbob\nc\tdave", "a\tcarol\nc\tdave\n"},
      {"only the owl's line, no ending", "s1\tbob", ""},
      {"a lone carriage return is text", "s1\tbob\r", "s1\tbob\r\n"},
      {"several lines of the owl", "x\tbob\ny\tbob\r\nz\tbob", ""},
      {"empty lines stay", "\n\r\n\n", "\n\n\n"},
      {"empty file", "", ""},
      {"not UTF-8: left alone", std::string("s\tbob\n\xff\n"), std::string("s\tbob\n\xff\n")},
      {"no cache", std::nullopt, std::nullopt},
  };
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nuv_test::TempHome home;
    const fs::path owlery = owlery_dir();
    const fs::path cache = owlery / ".session-cache";
    if (c.before) nuv_test::write_file(cache, *c.before);
    forget_session("bob");
    EXPECT_EQ(nuv_test::read_file(cache), c.after);
    // The rewrite went through a temporary file that is gone again.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(owlery)) {
      names.push_back(path_text(entry.path().filename()));
    }
    EXPECT_EQ(names,
              c.before ? std::vector<std::string>{".session-cache"} : std::vector<std::string>{});
  }
}

#if !defined(_WIN32)
// The rewrite edits the file a linked cache names and keeps the cache's mode (a private cache
// stays private); a link to nothing is no cache.
TEST(StopTest, ForgetSessionKeepsTheLinkAndTheMode) {
  struct ModeCase {
    const char* name;
    bool linked;
    fs::perms mode;
  };
  const ModeCase cases[] = {
      {"private", false, fs::perms::owner_read | fs::perms::owner_write},
      {"group-readable", false,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"linked and private", true, fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const nuv_test::TempHome home;
    const fs::path cache = owlery_dir() / ".session-cache";
    const fs::path real = c.linked ? home.path() / "shared" / "sessions" : cache;
    nuv_test::write_file(real, "s1\tbob\ns2\talice\n");
    fs::permissions(real, c.mode, fs::perm_options::replace);
    if (c.linked) fs::create_symlink(real, cache);
    forget_session("bob");
    EXPECT_EQ(nuv_test::read_file(real), "s2\talice\n");
    EXPECT_EQ(fs::status(real).permissions(), c.mode);
    EXPECT_EQ(fs::is_symlink(fs::symlink_status(cache)), c.linked);
    // The temporary file went where the real file lies and is gone again.
    EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()),
              1);
  }
}

TEST(StopTest, ForgetSessionThroughADanglingLinkCreatesNothing) {
  const nuv_test::TempHome home;
  const fs::path cache = owlery_dir() / ".session-cache";
  fs::create_symlink(home.path() / "nowhere", cache);
  forget_session("bob");
  EXPECT_FALSE(present(home.path() / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(cache)));
}
#endif

// Temporary files of an interrupted rewrite are removed by the next one; a fresh one may be
// another process's rewrite in progress and stays.
TEST(StopTest, ForgetSessionRemovesLeftoversOfInterruptedRewrites) {
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  nuv_test::write_file(owlery / ".session-cache", "s1\tbob\n");
  const fs::path old_leftover = owlery / "..session-cache.123.tmp";
  const fs::path fresh = owlery / "..session-cache.456.tmp";
  const fs::path unrelated = owlery / "..session-cachex.789.tmp";
  for (const fs::path& file : {old_leftover, fresh, unrelated}) nuv_test::write_file(file, "s\n");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(old_leftover, long_ago);
  fs::last_write_time(unrelated, long_ago);
  forget_session("bob");
  EXPECT_EQ(nuv_test::read_file(owlery / ".session-cache"), "");
  EXPECT_FALSE(present(old_leftover));
  EXPECT_TRUE(present(fresh));
  EXPECT_TRUE(present(unrelated));
}

TEST(StopTest, ForgetSessionLinesIsThePureEdit) {
  struct LinesCase {
    const char* text;
    const char* id;
    const char* kept;
  };
  const LinesCase cases[] = {
      {"s1\tbob\r\ns2\talice\r\n", "bob", "s2\talice\n"},
      {"a\t\nb\tx\n", "", "b\tx\n"},  // an empty id matches lines that end with a tab
      {"s\tbob\r\r\n", "bob", "s\tbob\r\n"},
      {"", "bob", ""},
  };
  for (const LinesCase& c : cases) {
    EXPECT_EQ(forget_session_lines(c.text, c.id), c.kept) << "text: " << c.text;
  }
}

TEST(StopTest, StopAllEndsEveryOwlAndSettlesEveryPerch) {
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  auto listener_owl = nuv_test::ChildProcess::start();
  auto working_owl = nuv_test::ChildProcess::start();
  ASSERT_TRUE(listener_owl.has_value()) << listener_owl.error();
  ASSERT_TRUE(working_owl.has_value()) << working_owl.error();
  furnish(owlery / "listener");
  nuv_test::write_info(owlery / "listener", "listener", listener_owl->pid());
  furnish(owlery / "working");
  nuv_test::write_info(owlery / "working", "working", working_owl->pid());
  furnish(owlery / "no-info");
  nuv_test::write_file(owlery / "plain.txt", "not a perch");
  nuv_test::write_file(owlery / ".session-cache", "s\tlistener\n");
  nuv_test::register_agent(owlery, "listener", "127.0.0.1:1", listener_owl->pid());
  std::vector<std::string> expected = {"listener", "no-info", "working"};
  // Not on Windows: a name that is not UTF-8 is a POSIX notion; Windows names are UTF-16.
#if !defined(_WIN32)
  const std::string raw = "raw-\xff";
  furnish(owlery / raw);
  expected.push_back("raw-\uFFFD");
#endif

  std::ranges::sort(expected);

  const auto start = std::chrono::steady_clock::now();
  const auto result = stop_result("ignored", true);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->mode, StopMode::All);
  std::vector<std::string> stopped = result->stopped;
  std::ranges::sort(stopped);
  EXPECT_EQ(stopped, expected);
  EXPECT_GE(elapsed, 500ms);

  EXPECT_TRUE(listener_owl->wait_for_exit(5s).has_value()) << "the listener still runs";
  EXPECT_TRUE(working_owl->wait_for_exit(5s).has_value()) << "the working owl still runs";
  expect_cleaned(owlery / "listener");
  EXPECT_FALSE(present(owlery / "working"));
  EXPECT_FALSE(present(owlery / "no-info"));
#if !defined(_WIN32)
  EXPECT_FALSE(present(owlery / raw));
#endif
  EXPECT_FALSE(present(owlery / ".session-cache"));
  EXPECT_EQ(nuv_test::read_file(owlery / "plain.txt"), "not a perch");
  EXPECT_TRUE(registry_lookup_address("listener", owlery).has_value());
}

// The second termination pass reads the pids afresh: an owl that restarted under a new pid
// after the first pass (here: a perch that appears only then) is ended too.
TEST(StopTest, StopAllEndsWhatItsSecondPassFinds) {
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  auto first = nuv_test::ChildProcess::start();
  auto restarted = nuv_test::ChildProcess::start();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  nuv_test::write_info(owlery / "first", "listener", first->pid());

  auto stopping = std::async(std::launch::async, [] { return stop_result(std::nullopt, true); });
  // The first pass has run once its owl is gone; the second comes 500 ms after it.
  const bool first_ended = first->wait_for_exit(5s).has_value();
  if (first_ended) nuv_test::write_info(owlery / "late", "listener", restarted->pid());
  const auto result = stopping.get();
  ASSERT_TRUE(first_ended) << "the first pass ended nothing";
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(restarted->wait_for_exit(5s).has_value()) << "the second pass ended nothing";
  std::vector<std::string> stopped = result->stopped;
  std::ranges::sort(stopped);
  EXPECT_EQ(stopped, (std::vector<std::string>{"first", "late"}));
}

// A directory named like the session cache is no cache: stop of all does not remove it as one,
// and the clean-up pass then counts it as a perch (without a record, so it goes whole).
TEST(StopTest, StopAllTreatsADirectoryNamedLikeTheCacheAsAPerch) {
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  fs::create_directories(owlery / ".session-cache");
  const auto result = stop_result(std::nullopt, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->stopped, std::vector<std::string>{".session-cache"});
  EXPECT_FALSE(present(owlery / ".session-cache"));
}

TEST(StopTest, StopAllOfAnEmptyOwlery) {
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  nuv_test::write_file(owlery / ".session-cache", "s\ta\n");
  const auto start = std::chrono::steady_clock::now();
  const auto result = stop_result(std::nullopt, true);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->stopped.empty());
  EXPECT_EQ(result->mode, StopMode::All);
  EXPECT_GE(elapsed, 500ms);
  EXPECT_FALSE(present(owlery / ".session-cache"));
}

}  // namespace
}  // namespace nuv
