// The nuv tool end to end: the built binary run as a process against a fresh home.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#ifdef __linux__
#include <chrono>
#include <thread>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh home for one case; the tool runs with NUV_HOME pointing at it.
struct ScratchHome {
  // Declared before `path`, which binds to what `home.path()` returns: members are built in
  // declaration order, so swapping these two would bind `path` before `home` exists.
  nuv_test::TempHome home;
  const fs::path& path = home.path();
  fs::path owlery() const { return path / "owlery"; }
  // A perch here is only a directory under owlery; `create_directories` also makes owlery itself,
  // and does nothing if the perch already exists.
  void make_perch(const std::string& id) const { fs::create_directories(owlery() / id); }
  // Writes a single newline, truncating any file already there; the parent directory must already
  // exist, or the stream fails quietly and no file appears.
  void touch(const fs::path& relative) const { std::ofstream(path / relative).put('\n'); }
};

// Built positionally in kCases as name, args, setup, stdin, exit code, stdout, stderr, then the
// two flags. For example, {"help", {"--help"}, {}, "", 0, "doctor", "", true} expects exit 0,
// "doctor" anywhere in stdout, and an empty stderr.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  // Empty means the home stays bare; otherwise it runs on the fresh home before the tool starts.
  std::function<void(const ScratchHome&)> setup;
  // Fed to the tool's standard input; the limit cases pass a body one byte over 1 MiB here.
  std::string input;
  int exit_code;
  std::string out;  // exact stdout, unless `out_contains` is set
  std::string err;  // exact stderr, unless `err_contains` is set
  // Both flags default to false, so most cases give only seven values and are compared exactly.
  bool out_contains = false;
  bool err_contains = false;
};

// Found by gtest through argument-dependent lookup, so a failing case is shown by its name instead
// of as raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// `args` is taken by value so the binary can be put in front without touching the case's vector.
nuv_test::ProcessResult run_nuv(const ScratchHome& home, std::vector<std::string> args,
                                const std::string& input = {}) {
  // The built tool becomes argv[0]; every case also gets NO_COLOR, so the text forms carry no
  // colour codes.
  args.insert(args.begin(), NUV_CLI_PATH);
  // OWL empty: the sender of whoever runs the tests must not leak in.
  return nuv_test::run_process(
      args, {{"NUV_HOME", nuv::path_text(home.path)}, {"NO_COLOR", "1"}, {"OWL", ""}}, input);
}

// Parameterized over CliCase; each case gets its own ScratchHome inside the test body, so cases
// never see each other's files.
class Cli : public testing::TestWithParam<CliCase> {};

// Runs in a fixed order: setup, one run of the tool, then the exit code, stdout and stderr are
// checked in turn, each either exactly or as a substring.
TEST_P(Cli, PrintsAndExits) {
  const CliCase& c = GetParam();
  ScratchHome home;
  if (c.setup) c.setup(home);
  const auto r = run_nuv(home, c.args, c.input);
  // A wrong exit code prints both streams, because stderr usually explains why the code differs.
  EXPECT_EQ(r.exit_code, c.exit_code) << "stdout: " << r.out << "\nstderr: " << r.err;
  if (c.out_contains) {
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.out, c.out);
  }
  if (c.err_contains) {
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, c.err);
  }
}

// A directory with no ready file: in the cases below, a send to such a perch reports "queued",
// while the ready perch of ready_perch_alice gets "Sent to alice.".
void perch_bob(const ScratchHome& h) { h.make_perch("bob"); }

// An id outside ASCII ("cat" in Chinese): on Windows it must reach the tool as UTF-8 text.
constexpr const char* kCatId = "\xe7\x8c\xab-owl";
// Goes through path_from_utf8 because a plain char string is read in the native narrow encoding,
// which on Windows is the local code page, not UTF-8.
void perch_cat(const ScratchHome& h) {
  fs::create_directories(h.owlery() / nuv::path_from_utf8(kCatId));
}

// These are the five directories that doctor names as missing in a fresh home; with all of them
// present, doctor_healthy_passes sees "fail_count":0.
void full_layout(const ScratchHome& h) {
  for (const char* d : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    fs::create_directories(h.path / d);
  }
}

// The ready file marks the perch online, so list shows "yes" and send reports it as sent rather
// than queued.
void ready_perch_alice(const ScratchHome& h) {
  h.make_perch("alice");
  h.touch("owlery/alice/ready");
}

// Ready perches whose ids take other widths than their bytes: a composed letter (2 bytes, one
// column), a letter with a combining accent (3 bytes, one column) and CJK (6 bytes, 4 columns).
void ready_perches_of_every_width(const ScratchHome& h) {
  // The widest id, the CJK one at 4 columns, sets the ID column to 4 columns plus a 2-space gap.
  // So "ab" is followed by 4 spaces, the accented pair of 2 columns by 4, "zo" with its letter (3
  // columns) by 3, and the header's "ID" by 4. The expected rows come out in byte order of the
  // ids.
  for (const char* id : {"ab", "zo\xc3\xab", "e\xcc\x81x", "\xe7\x8c\xab\xe7\x8c\xab"}) {
    const fs::path perch = h.owlery() / nuv::path_from_utf8(id);
    fs::create_directories(perch);
    // Written through the UTF-8 path here, since touch would join a narrow string onto the home.
    std::ofstream(perch / "ready").put('\n');
  }
}

#ifndef _WIN32
// A perch whose name would clear the screen if printed raw (POSIX: Windows names hold no
// control characters).
constexpr const char* kScreenClearId = "x\x1b[2Jy";
void ready_perch_screen_clear(const ScratchHome& h) {
  h.make_perch(kScreenClearId);
  h.touch(fs::path("owlery") / kScreenClearId / "ready");
}
#endif

// In these cases, exit 0 is success, 1 an outcome such as no perch, a failed doctor or an invalid
// id for stop, and 2 a usage error or an oversized message.
const CliCase kCases[] = {
    // The tool names the SQLite it carries: the one compiled into this test too.
    {"version",
     {"--version"},
     {},
     "",
     0,
     std::string("nuv 0.1.0 (SQLite ") + sqlite3_libversion() + ")\n",
     ""},
    {"help", {"--help"}, {}, "", 0, "doctor", "", true},
    {"subcommand_help", {"send", "--help"}, {}, "", 0, "--from", "", true},
    {"no_subcommand", {}, {}, "", 2, "", "usage: nuv", false, true},
    {"unknown_subcommand",
     {"fly"},
     {},
     "",
     2,
     "",
     "nuv: unknown command 'fly'\nusage: nuv",
     false,
     true},
    {"unknown_option", {"list", "--everything"}, {}, "", 2, "", "usage: nuv", false, true},
    {"missing_target", {"send"}, {}, "", 2, "", "usage: nuv", false, true},
    {"bad_format", {"list", "--format", "yaml"}, {}, "", 2, "", "usage: nuv", false, true},
    {"send_no_perch",
     {"send", "nobody", "hi"},
     {},
     "",
     1,
     "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n",
     ""},
    {"send_invalid_id",
     {"send", "../etc", "hi"},
     {},
     "",
     1,
     "{\"target\":\"../etc\",\"status\":\"no_perch\",\"queued\":false}\n",
     ""},
    // Sent as asked; a reply to alice, who has no perch, would wait where nobody reads it.
    {"send_queued",
     {"send", "bob", "hello", "world", "--from", "alice"},
     perch_bob,
     "",
     0,
     "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n",
     "nuv: warning: no perch named alice: replies to it will wait unread until an owl joins as "
     "alice\n"},
    {"send_non_ascii_id",
     {"send", kCatId, "hi"},
     perch_cat,
     "",
     0,
     "{\"target\":\"\xe7\x8c\xab-owl\",\"status\":\"queued\",\"queued\":true}\n",
     ""},
    {"send_empty",
     {"send", "bob"},
     perch_bob,
     "",
     1,
     "{\"target\":\"bob\",\"status\":\"empty_message\",\"queued\":false}\n",
     ""},
    {"send_text",
     {"send", "bob", "hi", "--format", "text"},
     perch_bob,
     "",
     0,
     "Queued for bob (not live; it will read it later).\n",
     ""},
    {"send_sent_text",
     {"send", "alice", "hi", "--format", "text"},
     ready_perch_alice,
     "",
     0,
     "Sent to alice.\n",
     ""},
    {"list_empty", {"list"}, {}, "", 0, "{\"online\":[],\"offline\":[]}\n", ""},
    {"list_online",
     {"list", "--online-only"},
     ready_perch_alice,
     "",
     0,
     "{\"online\":[{\"id\":\"alice\",\"pending\":0,\"state\":\"unknown\",\"online\":true,"
     "\"is_live\":false}],\"offline\":[]}\n",
     ""},
    {"list_text",
     {"list", "--format", "text"},
     ready_perch_alice,
     "",
     0,
     "ID     STATE    PENDING  ONLINE  AGE  DIRECTORY\nalice  unknown        0  yes     -    -\n",
     ""},
    {"list_text_empty", {"list", "--format", "text"}, {}, "", 0, "No perches.\n", ""},
    // Columns line up on a terminal: by display width, not by bytes.
    {"list_text_display_width",
     {"list", "--format", "text"},
     ready_perches_of_every_width,
     "",
     0,
     "ID    STATE    PENDING  ONLINE  AGE  DIRECTORY\n"
     "ab    unknown        0  yes     -    -\n"
     "e\xcc\x81x    unknown        0  yes     -    -\n"
     "zo\xc3\xab   unknown        0  yes     -    -\n"
     "\xe7\x8c\xab\xe7\x8c\xab  unknown        0  yes     -    -\n",
     ""},
    // Ids are at most 128 bytes: a longer one names no perch, before the disk is looked at.
    {"send_id_too_long",
     {"send", std::string(129, 'a'), "hi"},
     {},
     "",
     1,
     "{\"target\":\"" + std::string(129, 'a') + "\",\"status\":\"no_perch\",\"queued\":false}\n",
     ""},
    {"stop_id_too_long",
     {"stop", std::string(129, 'a')},
     {},
     "",
     1,
     "",
     "nuv: invalid perch id: " + std::string(129, 'a') + "\n"},
    {"send_id_of_128_bytes",
     {"send", std::string(128, 'a'), "hi"},
     [](const ScratchHome& h) { h.make_perch(std::string(128, 'a')); },
     "",
     0,
     "\"status\":\"queued\"",
     "",
     true},
    // --help says every default and what the states mean.
    {"help_ring_defaults", {"ring", "--help"}, {}, "", 0, "--timeout FLOAT=30", "", true},
    {"help_send_from",
     {"send", "--help"},
     {},
     "",
     0,
     "(default: the acting owl; --from \"\" sends without one)",
     "",
     true},
    {"help_inbox_limit", {"inbox", "--help"}, {}, "", 0, "(default: all pending)", "", true},
    {"help_listen_port", {"listen", "--help"}, {}, "", 0, "--port UINT=0", "", true},
    {"help_join_states",
     {"join", "--help"},
     {},
     "",
     0,
     "  psyche    an agent run by a wrapper; list hides it unless --include-psyche\n",
     "",
     true},
    {"help_list_psyche",
     {"list", "--help"},
     {},
     "",
     0,
     "hidden unless --include-psyche is given",
     "",
     true},
    // A mistake names itself, the command's own usage and where to read more.
    {"typo_names_the_nearest_command",
     {"sned", "bob", "hi"},
     {},
     "",
     2,
     "",
     "nuv: unknown command 'sned'; did you mean 'send'?\n",
     false,
     true},
    {"limit_out_of_range",
     {"inbox", "bob", "--limit", "0"},
     {},
     "",
     2,
     "",
     "nuv: --limit must be a whole number from 1 to 10000\nusage: nuv inbox [OPTIONS] [ID]\n"
     "Run 'nuv inbox --help' for more.\n"},
    {"wait_not_a_number",
     {"inbox", "bob", "--wait", "abc"},
     {},
     "",
     2,
     "",
     "nuv: --wait must be a number of seconds, 0 or more (waits are capped at 86400)\n"
     "usage: nuv inbox [OPTIONS] [ID]\nRun 'nuv inbox --help' for more.\n"},
    {"port_out_of_range",
     {"listen", "bob", "--port", "70000"},
     {},
     "",
     2,
     "",
     "nuv: --port must be a whole number from 0 to 65535\nusage: nuv listen [OPTIONS] ID\n"
     "Run 'nuv listen --help' for more.\n"},
    {"stop_without_target",
     {"stop"},
     {},
     "",
     2,
     "",
     "nuv: stop requires an ID or --all\nusage: nuv stop [OPTIONS] [ID]\n"
     "Run 'nuv stop --help' for more.\n"},
    {"stop_help_names_the_signals",
     {"stop", "--help"},
     {},
     "",
     0,
     "SIGTERM, then SIGKILL after 500 ms",
     "",
     true},
    {"stop_no_such_perch_says_so",
     {"stop", "nosuch"},
     {},
     "",
     0,
     "{\"stopped\":[\"nosuch\"],\"mode\":\"single\"}\n",
     "nuv: nosuch: no perch of that name; nothing to stop\n"},
    {"stop_dry_run",
     {"stop", "bob", "--dry-run"},
     perch_bob,
     "",
     0,
     "{\"dry_run\":true,\"mode\":\"single\",\"stopped\":[\"bob\"],\"ending\":[],\"spared\":[]}\n",
     ""},
    {"stop_dry_run_text_no_such_perch",
     {"stop", "nosuch", "--dry-run", "--format", "text"},
     {},
     "",
     0,
     "Would stop nosuch (no perch of that name).\n",
     ""},
    {"stop_dry_run_all_text_empty",
     {"stop", "--all", "--dry-run", "--format", "text"},
     {},
     "",
     0,
     "Nothing to stop.\n",
     ""},
    {"help_command", {"help", "send"}, {}, "", 0, "--from", "", true},
    {"help_alone", {"help"}, {}, "", 0, "doctor", "", true},
    {"help_stop", {"help", "stop"}, {}, "", 0, "--dry-run", "", true},
    {"help_unknown_command",
     {"help", "fly"},
     {},
     "",
     2,
     "",
     "nuv: unknown command 'fly'",
     false,
     true},
    {"help_too_many_words",
     {"help", "send", "list"},
     {},
     "",
     2,
     "",
     "nuv: help takes at most one COMMAND\n",
     false,
     true},
    {"send_from_a_perch_is_quiet",
     {"send", "bob", "hi", "--from", "bob"},
     perch_bob,
     "",
     0,
     "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n",
     ""},
    {"send_over_the_limit",
     {"send", "bob", "-"},
     perch_bob,
     std::string((std::size_t{1} << 20) + 1, 'x'),
     2,
     "",
     "nuv: the message to bob is 1048577 bytes, over the limit of 1048576 bytes "
     "(NUV_MAX_MESSAGE sets the limit); nothing was sent\n"},
    {"ring_over_the_limit",
     {"ring", "bob", "-", "--from", "alice"},
     perch_bob,
     std::string((std::size_t{1} << 20) + 1, 'x'),
     2,
     "",
     "nuv: the message to bob is 1048577 bytes, over the limit of 1048576 bytes "
     "(NUV_MAX_MESSAGE sets the limit); nothing was sent\n"},
    {"stop_invalid_id", {"stop", "a/b"}, {}, "", 1, "", "nuv: invalid perch id: a/b\n"},
    {"stop_single",
     {"stop", "bob"},
     perch_bob,
     "",
     0,
     "{\"stopped\":[\"bob\"],\"mode\":\"single\"}\n",
     ""},
    {"stop_all_text",
     {"stop", "--all", "--format", "text"},
     perch_bob,
     "",
     0,
     "Stopped 1 perch: bob.\n",
     ""},
    // Without a usable record the perch goes whole, spool and all: said on standard error,
    // the outcome unchanged.
    {"stop_without_record_names_the_messages_discarded",
     {"stop", "bob"},
     [](const ScratchHome& h) {
       // No make_perch: these stores alone leave a perch named bob for stop to find. Its stderr
       // counts the 3 pending messages it discards, and an EXPECT here fails the running case if a
       // store does not succeed.
       for (const char* body : {"one", "two", "three"}) {
         EXPECT_TRUE(nuv::enqueue(fs::path("bob"), "alice", body, h.owlery()).has_value());
       }
     },
     "",
     0,
     "{\"stopped\":[\"bob\"],\"mode\":\"single\"}\n",
     "nuv: bob: removed its perch with 3 pending messages, now discarded\n"},
    {"stop_all_names_the_messages_discarded",
     {"stop", "--all"},
     [](const ScratchHome& h) {
       // A single message, so the expected stderr uses the singular "message".
       EXPECT_TRUE(nuv::enqueue(fs::path("bob"), "alice", "one", h.owlery()).has_value());
     },
     "",
     0,
     "{\"stopped\":[\"bob\"],\"mode\":\"all\"}\n",
     "nuv: bob: removed its perch with 1 pending message, now discarded\n"},
    {"doctor_fresh_home_fails",
     {"doctor"},
     {},
     "",
     1,
     "{\"checks\":[{\"name\":\"nuv layout\",\"status\":\"fail\",\"detail\":\"missing: owlery, "
     "psyches/tracked, pulses, status, logs_latest\"}",
     "",
     true},
    {"doctor_text",
     {"doctor", "--format", "text"},
     {},
     "",
     1,
     "[FAIL] nuv layout: missing: owlery, psyches/tracked, pulses, status, logs_latest\n",
     "",
     true},
    {"doctor_text_fresh_home_says_what_next",
     {"doctor", "--format", "text"},
     {},
     "",
     1,
     "failed\nNothing has joined this home yet, so its layout is still missing. Next: connect an "
     "agent host with 'nuv setup claude' (or codex, gemini), or join by hand with 'nuv join "
     "ID'; then run 'nuv doctor' again.\n",
     "",
     true},
    {"doctor_healthy_passes", {"doctor"}, full_layout, "", 0, "\"fail_count\":0}\n", "", true},
#ifndef _WIN32
    // Text forms show control characters (C0, DEL, C1) escaped; JSON escapes them its own way.
    {"list_text_control_characters",
     {"list", "--format", "text"},
     ready_perch_screen_clear,
     "",
     0,
     "ID         STATE    PENDING  ONLINE  AGE  DIRECTORY\nx\\x1b[2Jy  unknown        0  yes     - "
     "   -\n",
     ""},
    {"doctor_text_control_characters",
     {"doctor", "--format", "text"},
     ready_perch_screen_clear,
     "",
     1,
     "[warn] perch:x\\x1b[2Jy: stale (pid + parent_pid dead)\n",
     "",
     true},
    {"stop_text_control_characters",
     {"stop", kScreenClearId, "--format", "text"},
     ready_perch_screen_clear,
     "",
     0,
     "Stopped x\\x1b[2Jy.\n",
     ""},
    {"stop_all_text_control_characters",
     {"stop", "--all", "--format", "text"},
     ready_perch_screen_clear,
     "",
     0,
     "Stopped 1 perch: x\\x1b[2Jy.\n",
     ""},
    {"send_text_control_characters",
     {"send",
      "a\tb\x7f\xc2\x9b\xc2\xa0"
      "c",
      "hi", "--format", "text"},
     {},
     "",
     1,
     "No perch named a\\x09b\\x7f\\x9b\xc2\xa0"
     "c; nothing sent.\n",
     ""},
    {"list_json_control_characters",
     {"list"},
     ready_perch_screen_clear,
     "",
     0,
     "{\"online\":[{\"id\":\"x\\u001b[2Jy\"",
     "",
     true},
#endif
};

// Each case's name becomes the test name, so names must be unique and made only of letters, digits
// and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Nuv, Cli, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The argument "-" makes the body come from stdin; the check reads the spool directly, so it does
// not rely on the tool's own report.
TEST(CliSend, DashReadsBodyFromStandardInputAndStoresIt) {
  ScratchHome home;
  home.make_perch("bob");
  const auto r = run_nuv(home, {"send", "bob", "-", "--from", "alice"}, "  line one\nline two\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"target\":\"bob\",\"status\":\"queued\",\"queued\":true}\n");
  // Exactly one pending row proves the two input lines were stored as one message, not one per
  // line.
  const auto pending = nuv::pending_count(fs::path("bob"), home.owlery());
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  EXPECT_EQ(*pending, 1);
}

// The body words a, b and c are stored as one message of 5 bytes: 3 letters plus 2 joining spaces.
TEST(CliSend, BodyWordsAreJoinedWithOneSpace) {
  ScratchHome home;
  home.make_perch("bob");
  ASSERT_EQ(run_nuv(home, {"send", "bob", "a", "b", "c"}).exit_code, 0);
  const auto stats = nuv::spool_stats(fs::path("bob"), home.owlery());
  ASSERT_TRUE(stats.has_value()) << stats.error().message;
  EXPECT_EQ(stats->message_count, 1);
  EXPECT_EQ(stats->body_length_total, 5);  // "a b c"
}

// `std::map::merge` moves in only the keys that `extra` lacks, so a caller's own NUV_HOME,
// NO_COLOR or OWL takes precedence over these defaults.
nuv_test::ProcessResult run_nuv_with(const ScratchHome& home, std::vector<std::string> args,
                                     std::map<std::string, std::string> extra,
                                     const std::string& input = {}) {
  args.insert(args.begin(), NUV_CLI_PATH);
  extra.merge(std::map<std::string, std::string>{
      {"NUV_HOME", nuv::path_text(home.path)}, {"NO_COLOR", "1"}, {"OWL", ""}});
  return nuv_test::run_process(args, extra, input);
}

// The limit holds at its boundary, the default one and one that NUV_MAX_MESSAGE sets: a body of
// exactly the limit is stored, one byte more is refused and leaves the spool as it was.
TEST(CliSend, BodyLimitHoldsAtTheBoundary) {
  // A pair of the environment setting and the limit it should yield.
  struct Case {
    const char* setting;  // NUV_MAX_MESSAGE; empty: unset
    std::size_t limit;
  };
  // The default limit is 1 << 20 = 1048576 bytes; with "10", a body of 11 bytes is refused and one
  // of 10 is stored.
  for (const Case& c : {Case{"", std::size_t{1} << 20}, Case{"10", 10}}) {
    SCOPED_TRACE(c.setting);
    ScratchHome home;
    home.make_perch("bob");
    std::map<std::string, std::string> env;
    // The empty setting is detected by its first character and leaves the variable out of the
    // environment altogether.
    if (*c.setting != '\0') env["NUV_MAX_MESSAGE"] = c.setting;
    // The refused run goes first, so a missing spool.db proves it wrote nothing; run after the
    // accepted send, the file would already exist.
    const auto over = run_nuv_with(home, {"send", "bob", "-"}, env, std::string(c.limit + 1, 'y'));
    EXPECT_EQ(over.exit_code, 2) << over.err;
    EXPECT_EQ(over.out, "");
    EXPECT_NE(over.err.find("over the limit of " + std::to_string(c.limit) + " bytes"),
              std::string::npos)
        << over.err;
    EXPECT_FALSE(fs::exists(home.owlery() / "bob" / "spool.db")) << "refused body was stored";

    const auto at = run_nuv_with(home, {"send", "bob", "-"}, env, std::string(c.limit, 'x'));
    EXPECT_EQ(at.exit_code, 0) << at.err;
    const auto stats = nuv::spool_stats(fs::path("bob"), home.owlery());
    ASSERT_TRUE(stats.has_value()) << stats.error().message;
    EXPECT_EQ(stats->message_count, 1);
    // Exactly one body of exactly the limit's length, so the accepted send was stored whole.
    EXPECT_EQ(stats->body_length_total, static_cast<std::int64_t>(c.limit));
  }
  // A fresh home, because a setting the tool cannot parse, such as "1MB", is refused with exit 2
  // and a message giving the allowed range.
  ScratchHome home;
  home.make_perch("bob");
  const auto unusable = run_nuv_with(home, {"send", "bob", "hi"}, {{"NUV_MAX_MESSAGE", "1MB"}});
  EXPECT_EQ(unusable.exit_code, 2);
  EXPECT_EQ(unusable.err,
            "nuv: NUV_MAX_MESSAGE must be a whole number of bytes from 1 to 4294900000, not 1MB\n");
}

// NUV_FORMAT sets the form a command prints when it is not given --format; unset, or set to
// anything else, the form stays JSON.
TEST(CliFormat, NuvFormatSetsTheDefaultAndFormatWins) {
  // The last entry of args labels the trace together with the setting, for example "text json" for
  // the case where --format json overrides NUV_FORMAT=text.
  struct Case {
    const char* setting;  // empty: unset
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // `whoami --id bob` needs no perch; with none, bob is simply not live, so every case starts from
  // an empty home.
  const std::string json = "{\"owl_id\":\"bob\",\"is_live\":false}\n";
  const std::string text = "bob is not live.\n";
  const Case cases[] = {
      {"", {"whoami", "--id", "bob"}, json, ""},
      {"text", {"whoami", "--id", "bob"}, text, ""},
      {"json", {"whoami", "--id", "bob"}, json, ""},
      {"text", {"whoami", "--id", "bob", "--format", "json"}, json, ""},
      {"json", {"whoami", "--id", "bob", "--format", "text"}, text, ""},
      {"xml",
       {"whoami", "--id", "bob"},
       json,
       "nuv: NUV_FORMAT is xml, neither json nor text: printing json\n"},
      {"text", {"list"}, "No perches.\n", ""},
  };
  // The final case runs list rather than whoami, to show that NUV_FORMAT reaches other commands as
  // well.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.args.back());
    ScratchHome home;
    std::map<std::string, std::string> env;
    // The empty setting leaves NUV_FORMAT unset, covering the default with no variable at all.
    if (*c.setting != '\0') env["NUV_FORMAT"] = c.setting;
    const auto r = run_nuv_with(home, c.args, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The next step is told in the text form only, and only while nothing has joined.
TEST(CliDoctor, SaysWhatToDoNextUntilSomethingJoins) {
  ScratchHome home;
  const std::string hint = "Nothing has joined this home yet";
  // Only the JSON form is run here; the hint must appear in the text form alone.
  const auto fresh_json = run_nuv(home, {"doctor"});
  EXPECT_EQ(fresh_json.out.find(hint), std::string::npos) << fresh_json.out;
  EXPECT_NE(run_nuv(home, {"doctor", "--format", "text"}).out.find(hint), std::string::npos);
  // Joins bob for this test process's own pid, which stays alive for the rest of the test, so
  // doctor afterwards sees a live perch and reports "passed".
  ASSERT_EQ(
      run_nuv(home, {"join", "bob", "--pid", std::to_string(nuv::current_process_id())}).exit_code,
      0);
  const auto joined = run_nuv(home, {"doctor", "--format", "text"});
  EXPECT_EQ(joined.out.find(hint), std::string::npos) << joined.out;
  EXPECT_NE(joined.out.find("passed"), std::string::npos) << joined.out;
}

// Only NUV_HOME is given here, and the home cannot be made.
TEST(CliFatal, UnusableHomeIsReportedOnStandardErrorOnly) {
  ScratchHome home;
  home.touch("plain-file");
  const auto r = nuv_test::run_process(
      {NUV_CLI_PATH, "list"}, {{"NUV_HOME", nuv::path_text(home.path / "plain-file" / "home")}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("nuv: Failed to create NUV_HOME directory: ")) << r.err;
}

#ifdef __linux__
// `nuv join` typed at a terminal: the shell (here this test process, nuv's parent) alone keeps
// the owl live, not the terminal program above it. Without a terminal, as in an agent's shell,
// the shell's parent keeps it live too.
TEST(CliJoin, AtATerminalTheShellAloneKeepsTheOwl) {
  nuv_test::TempHome home;
  int terminal = -1;
  int input = -1;
  // `terminal` receives the controlling side and `input` the other side; the child's stdin and
  // stdout become `input`, so nuv sees a terminal. Its stderr is left as it is.
  ASSERT_EQ(::openpty(&terminal, &input, nullptr, nullptr, nullptr), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, `_exit` runs only when exec fails; it skips this process's exit handlers, so the
  // copy of the test does not run them a second time.
  if (child == 0) {
    ::dup2(input, STDIN_FILENO);
    ::dup2(input, STDOUT_FILENO);  // its one short line fits the terminal's buffer
    ::close(input);
    ::close(terminal);
    ::execl(NUV_CLI_PATH, "nuv", "join", "me", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input);
  // The status stays -1 until waitpid reaps the child. With 1000 tries of 10 ms, a join gets about
  // 10 s.
  int status = -1;
  // Bounded: a join takes milliseconds; one that hangs is ended, and the test fails.
  for (int tries = 0; tries < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Not reaped in time: the child is killed and then reaped, so no zombie is left and the status
  // check below fails.
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(terminal);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // execl passes this process's environment to the child, and its join is read back under
  // home.path().
  const auto at_terminal = nuv::read_info(home.path() / "owlery" / "me");
  ASSERT_TRUE(at_terminal.has_value());
  // `pid` holds a variant; std::get throws if another alternative is held, and that fails the
  // test.
  EXPECT_EQ(std::get<std::uint32_t>(at_terminal->pid), nuv::current_process_id());
  EXPECT_EQ(at_terminal->parent_pid, std::nullopt);

  // An empty map adds no variables. By the comment above, run_process gives nuv no terminal, so
  // the shell's parent, here this process's parent, is recorded as well.
  const auto r = nuv_test::run_process({NUV_CLI_PATH, "join", "you"}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto piped = nuv::read_info(home.path() / "owlery" / "you");
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(std::get<std::uint32_t>(piped->pid), nuv::current_process_id());
  // The recorded parent must be this test process's own parent, looked up the same way.
  EXPECT_EQ(piped->parent_pid, nuv::parent_process_id(nuv::current_process_id()));
}
#endif

}  // namespace
