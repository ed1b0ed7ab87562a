/*
 * Tests the doctor's checks (home layout, environment variables, wrapper pid files, perches,
 * spools and the agent registry) and doctor_result, which runs them in a fixed order and counts
 * their statuses. Each test gets a throwaway home from DoctorTest and fills it with files, SQLite
 * databases, loopback listeners and real child processes. It then calls a check and compares the
 * returned (name, status, detail) findings. Where fix mode is involved, it also checks which files
 * and rows survived. Table cases write placeholders such as "{live}", which Pids::fill turns into
 * real pids from start_processes before files are written and expectations are built.
 */
#include "owl/doctor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/net.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {

// Findings print as (name, status, detail) in failure messages.
static void PrintTo(const CheckResult& finding, std::ostream* os) {
  *os << "{" << finding.name << ", " << status_text(finding.status) << ", " << finding.detail
      << "}";
}
// Lets EXPECT_EQ compare findings on all three fields. It sits in namespace nuv beside
// CheckResult, so argument-dependent lookup finds it, and the PrintTo above, from inside gtest's
// templates.
static bool operator==(const CheckResult& a, const CheckResult& b) {
  return a.name == b.name && a.status == b.status && a.detail == b.detail;
}

namespace {

namespace fs = std::filesystem;
using nuv_test::ScopedEnv;
using nuv_test::TempHome;

// Short aliases so the case tables below read as Pass, Warn and Fail.
constexpr auto Pass = CheckStatus::Pass;
constexpr auto Warn = CheckStatus::Warn;
constexpr auto Fail = CheckStatus::Fail;

// Creates missing parent directories first, so a fixture can name a nested path such as
// owlery/a/ready in one call. The content is written as raw bytes and replaces any old file. The
// ASSERT_TRUE returns only from this helper, so the caller keeps running after a failed write, but
// the test is still marked failed.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// Reads the whole file as bytes, so the registry-file test can compare a file before and after a
// check.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces every "{live}", "{live2}", "{dead}" and "{dead2}" in `text` with a pid.
struct Pids {
  std::uint32_t live = 0;
  std::uint32_t live2 = 0;
  std::uint32_t dead = 0;
  std::uint32_t dead2 = 0;

  // After each replacement the key is searched again from the start. The loop ends because a
  // decimal pid holds no brace, so a replacement never creates a new key. Example: with live =
  // 1234, "+{live}" becomes "+1234". A placeholder whose field was never set becomes "0".
  std::string fill(std::string text) const {
    const std::pair<std::string_view, std::uint32_t> keys[] = {
        {"{live2}", live2}, {"{dead2}", dead2}, {"{live}", live}, {"{dead}", dead}};
    for (const auto& [key, pid] : keys) {
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, key.size(), std::to_string(pid));
      }
    }
    return text;
  }
};

// Two running children and the pids of two children that have ended and been reaped.
struct Processes {
  nuv_test::ChildProcess first;
  nuv_test::ChildProcess second;
  Pids pids;
};

// Starts two children, then asks for two pids of processes that have ended. The first step that
// fails ends the function with that step's error text, which callers print through ASSERT_TRUE. On
// that early return, any child already started goes out of scope with its local result.
std::expected<Processes, std::string> start_processes() {
  auto first = nuv_test::ChildProcess::start();
  if (!first) return std::unexpected(first.error());
  auto second = nuv_test::ChildProcess::start();
  if (!second) return std::unexpected(second.error());
  const auto dead = nuv_test::dead_pid();
  if (!dead) return std::unexpected(dead.error());
  const auto dead2 = nuv_test::dead_pid();
  if (!dead2) return std::unexpected(dead2.error());
  // The braces follow the field order of Pids: live, live2, dead, dead2.
  const Pids pids{first->pid(), second->pid(), *dead, *dead2};
  return Processes{std::move(*first), std::move(*second), pids};
}

// Every test runs in a fresh home with OWL and LIVE removed from the environment.
class DoctorTest : public testing::Test {
 protected:
  // These paths are only computed, never created here. A fresh home holds neither owlery nor
  // status until a test or a check makes them.
  fs::path home() const { return home_.path(); }
  fs::path owlery() const { return home_.path() / "owlery"; }
  fs::path status() const { return home_.path() / "status"; }

 private:
  // home_ is declared before the two ScopedEnv members, so it is destroyed after they restore OWL
  // and LIVE.
  TempHome home_;
  ScopedEnv owl_{"OWL", std::nullopt};
  ScopedEnv live_{"LIVE", std::nullopt};
};

// ---------------------------------------------------------------------------------------------
// parse_wrapper_pid

struct PidText {
  const char* text;
  // nullopt means parse_wrapper_pid must reject the text.
  std::optional<std::uint32_t> expected;
};

// The cases cover white space trimmed at both ends, one optional leading plus and leading zeros.
// The upper bound is 4294967295, the largest std::uint32_t; one more is rejected, as is anything
// past the bound. Also rejected: a minus sign, a second sign, a space inside the number, and any
// other non-digit.
TEST(ParseWrapperPid, AcceptsOnlyAnOptionalPlusAndDecimalDigitsWithinRange) {
  const PidText cases[] = {
      {"0", 0u},
      {"1234", 1234u},
      {"+1234", 1234u},
      {"  1234\n", 1234u},
      {"\t\r\n+42 \r\n", 42u},
      // No-break space and em space are white space too.
      {"\xC2\xA0"
       "77\xE2\x80\x83",
       77u},
      {"0000000000000000000042", 42u},
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+-1", std::nullopt},
      {"12abc", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"+ 1", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not a decimal digit here
  };
  for (const PidText& c : cases) {
    // The raw text is echoed so a failing row can be told apart from the others.
    EXPECT_EQ(parse_wrapper_pid(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// These lowercase words are the ones doctor_result stores in DoctorCheck::status, which the later
// tests compare as strings.
TEST(StatusText, NamesEachStatus) {
  EXPECT_EQ(status_text(Pass), "pass");
  EXPECT_EQ(status_text(Warn), "warn");
  EXPECT_EQ(status_text(Fail), "fail");
}

// ---------------------------------------------------------------------------------------------
// check_layout

struct LayoutCase {
  const char* name;
  std::vector<const char*> dirs;   // created below the home
  std::vector<const char*> files;  // plain files created below the home
  CheckStatus status;
  const char* detail;  // "{home}" stands for the home's path
};

// Prints only the case name, so gtest output shows a short label instead of dumping the vectors.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Each parameter runs in its own fresh home from DoctorTest, so directories made by one case never
// reach another.
class LayoutCheck : public DoctorTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutCheck, ReportsTheMissingSubdirectoriesInOrder) {
  const LayoutCase& c = GetParam();
  // Directories are made before files, so a file such as psyches/tracked lands inside a psyches
  // directory the case asked for.
  for (const char* dir : c.dirs) fs::create_directories(home() / dir);
  for (const char* file : c.files) write_file(home() / file, "x");

  std::string detail = c.detail;
  // Only the first "{home}" is replaced; 6 is its length, and no detail holds it twice.
  if (const auto at = detail.find("{home}"); at != std::string::npos) {
    detail.replace(at, 6, path_text(home()));
  }
  // The missing list keeps a fixed order (owlery, psyches/tracked, pulses, status, logs_latest),
  // whichever entries exist, as no_pulses_no_logs shows.
  EXPECT_EQ(check_layout(), (CheckResult{"nuv layout", c.status, detail}));
}

// psyches_without_tracked shows that a parent alone is not enough. plain_files_count shows the
// check tests only that a path exists, not that it is a directory: plain files named pulses or
// logs_latest count as present.
INSTANTIATE_TEST_SUITE_P(
    Homes, LayoutCheck,
    testing::Values(
        LayoutCase{
            "fresh", {}, {}, Fail, "missing: owlery, psyches/tracked, pulses, status, logs_latest"},
        LayoutCase{"complete",
                   {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"},
                   {},
                   Pass,
                   "all subdirectories present at {home}"},
        LayoutCase{"no_pulses_no_logs",
                   {"owlery", "psyches/tracked", "status"},
                   {},
                   Fail,
                   "missing: pulses, logs_latest"},
        LayoutCase{"psyches_without_tracked",
                   {"owlery", "psyches", "pulses", "status", "logs_latest"},
                   {},
                   Fail,
                   "missing: psyches/tracked"},
        LayoutCase{"plain_files_count",
                   {"owlery", "psyches", "status"},
                   {"psyches/tracked", "pulses", "logs_latest"},
                   Pass,
                   "all subdirectories present at {home}"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// check_env

struct EnvCase {
  const char* name;
  // nullopt leaves the variable unset; any string, even an empty one, sets it.
  std::optional<const char*> owl;
  std::optional<const char*> live;
  CheckStatus status;
  const char* detail;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class EnvCheck : public DoctorTest, public testing::WithParamInterface<EnvCase> {};

TEST_P(EnvCheck, ReportsWhichVariablesAreMissing) {
  const EnvCase& c = GetParam();
  // These override the fixture's unset variables for this test only and restore them when it ends.
  const ScopedEnv owl("OWL", c.owl ? std::optional<std::string_view>(*c.owl) : std::nullopt);
  const ScopedEnv live("LIVE", c.live ? std::optional<std::string_view>(*c.live) : std::nullopt);
  EXPECT_EQ(check_env(), (CheckResult{"env vars", c.status, c.detail}));
}

// The suffix that every warning from check_env ends with.
constexpr const char* kHint = " (restart Claude Code to re-run the SessionStart hook)";

// both_empty shows that an empty value counts as set. Missing names are listed with $OWL before
// $LIVE, comma-separated, followed by the restart hint.
INSTANTIATE_TEST_SUITE_P(
    Environments, EnvCheck,
    testing::Values(
        EnvCase{"both", "owl-1", "1", Pass, "$OWL and $LIVE both set"},
        EnvCase{"both_empty", "", "", Pass, "$OWL and $LIVE both set"},
        EnvCase{"only_live", std::nullopt, "1", Warn,
                "missing: $OWL (restart Claude Code to re-run the SessionStart hook)"},
        EnvCase{"only_owl", "owl-1", std::nullopt, Warn,
                "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)"},
        EnvCase{"neither", std::nullopt, std::nullopt, Warn,
                "missing: $OWL, $LIVE (restart Claude Code to re-run the SessionStart hook)"}
// Only POSIX can hold a value that is not text as bytes; the Windows form (an unpaired
// surrogate) is covered where env_is_text is tested.
#ifndef _WIN32
        ,
        // A value that is not text counts as missing.
        EnvCase{"owl_not_text", "owl-\xFF", "1", Warn,
                "missing: $OWL (restart Claude Code to re-run the SessionStart hook)"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

// OWL is set and the fixture leaves LIVE unset, so exactly one warning comes back, and its detail
// must end with kHint.
TEST_F(DoctorTest, EnvHintIsTheSameInEveryWarning) {
  const ScopedEnv owl("OWL", "x");
  const CheckResult finding = check_env();
  EXPECT_TRUE(finding.detail.ends_with(kHint)) << finding.detail;
}

// ---------------------------------------------------------------------------------------------
// check_wrappers

struct StatusFile {
  const char* name;     // below the status directory
  const char* content;  // pid placeholders as in Pids
};

struct ExpectedFinding {
  const char* name;
  CheckStatus status;
  const char* detail;  // pid placeholders as in Pids
};

struct WrapperCase {
  const char* name;
  std::vector<StatusFile> files;
  bool fix;
  std::vector<ExpectedFinding> findings;
  std::vector<const char*> removed;  // files gone afterwards; every other file stays
};

void PrintTo(const WrapperCase& c, std::ostream* os) { *os << c.name; }

class WrapperCheck : public DoctorTest, public testing::WithParamInterface<WrapperCase> {};

// Each case writes its files into status, runs check_wrappers with the case's fix flag, then
// checks both the findings and which files remain.
TEST_P(WrapperCheck, ReportsDeadWrappersAndRemovesThemOnlyWhenFixing) {
  const WrapperCase& c = GetParam();
  // The children keep the live pids running while the check runs; they stay alive until processes
  // goes out of scope at the end of the test.
  auto processes = start_processes();
  ASSERT_TRUE(processes.has_value()) << processes.error();
  const Pids& pids = processes->pids;
  // Placeholders are filled before writing, so the check reads real decimal pids.
  for (const StatusFile& file : c.files) write_file(status() / file.name, pids.fill(file.content));

  std::vector<CheckResult> expected;
  for (const ExpectedFinding& f : c.findings) {
    // Names and details go through fill alike; a name without placeholders comes back unchanged.
    expected.push_back({pids.fill(f.name), f.status, pids.fill(f.detail)});
  }
  std::vector<CheckResult> found = check_wrappers(c.fix);
  // The listing order is the platform's: compare dead-file findings as a set.
  const auto by_name = [](const CheckResult& a, const CheckResult& b) { return a.name < b.name; };
  std::ranges::sort(found, by_name);
  std::ranges::sort(expected, by_name);
  EXPECT_EQ(found, expected);

  // Every file of the case is checked afterwards. Those listed in removed must be gone; all
  // others, including ignored and malformed ones, must still exist.
  for (const StatusFile& file : c.files) {
    const bool removed = std::ranges::any_of(
        c.removed, [&](const char* name) { return std::string_view(name) == file.name; });
    EXPECT_EQ(fs::exists(status() / file.name), !removed) << file.name;
  }
}

// The summary "N wrapper pid files, all alive" appears only when no dead file is found. N counts
// only files whose name matches and whose content parses. Once any file is dead, only its "pid:"
// warning returns, and with fix its detail gains " -- removed". A match needs exactly
// ".psyche-wrapper-", then anything (even nothing), then ".pid", with case significant. Files with
// malformed contents are skipped and kept even with fix.
INSTANTIATE_TEST_SUITE_P(
    StatusDirectories, WrapperCheck,
    testing::Values(
        WrapperCase{
            "empty", {}, false, {{"pid files", Pass, "0 wrapper pid files, all alive"}}, {}},
        WrapperCase{"no_matching_files",
                    {{"other.pid", "{dead}"}, {"notes.txt", "{dead}"}},
                    true,
                    {{"pid files", Pass, "0 wrapper pid files, all alive"}},
                    {}},
        WrapperCase{"live",
                    {{".psyche-wrapper-a.pid", "{live}"}},
                    true,
                    {{"pid files", Pass, "1 wrapper pid files, all alive"}},
                    {}},
        WrapperCase{"live_with_plus_and_white_space",
                    {{".psyche-wrapper-a.pid", "+{live}"},
                     {".psyche-wrapper-b.pid", "   {live2}\n"},
                     {".psyche-wrapper-c.pid", "\t\r\n{live}\r\n"}},
                    false,
                    {{"pid files", Pass, "3 wrapper pid files, all alive"}},
                    {}},
        WrapperCase{"dead_without_fix",
                    {{".psyche-wrapper-a.pid", "{dead}\n"}},
                    false,
                    {{"pid:.psyche-wrapper-a.pid", Warn, "dead pid {dead}"}},
                    {}},
        WrapperCase{"dead_with_fix",
                    {{".psyche-wrapper-a.pid", "{dead}\n"}},
                    true,
                    {{"pid:.psyche-wrapper-a.pid", Warn, "dead pid {dead} -- removed"}},
                    {".psyche-wrapper-a.pid"}},
        WrapperCase{"two_live_one_dead_without_fix",
                    {{".psyche-wrapper-1.pid", "{live}"},
                     {".psyche-wrapper-2.pid", "{live2}"},
                     {".psyche-wrapper-3.pid", "+{dead}"}},
                    false,
                    {{"pid:.psyche-wrapper-3.pid", Warn, "dead pid {dead}"}},
                    {}},
        WrapperCase{"two_live_two_dead_with_fix",
                    {{".psyche-wrapper-1.pid", "{live}"},
                     {".psyche-wrapper-2.pid", "{live2}"},
                     {".psyche-wrapper-3.pid", "{dead}"},
                     {".psyche-wrapper-4.pid", " {dead2} "}},
                    true,
                    {{"pid:.psyche-wrapper-3.pid", Warn, "dead pid {dead} -- removed"},
                     {"pid:.psyche-wrapper-4.pid", Warn, "dead pid {dead2} -- removed"}},
                    {".psyche-wrapper-3.pid", ".psyche-wrapper-4.pid"}},
        WrapperCase{"empty_middle_of_name",
                    {{".psyche-wrapper-.pid", "{dead}"}},
                    false,
                    {{"pid:.psyche-wrapper-.pid", Warn, "dead pid {dead}"}},
                    {}},
        WrapperCase{"malformed_contents_are_ignored",
                    {{".psyche-wrapper-neg.pid", "-{dead}"},
                     {".psyche-wrapper-letters.pid", "{dead}abc"},
                     {".psyche-wrapper-words.pid", "pid"},
                     {".psyche-wrapper-empty.pid", ""},
                     {".psyche-wrapper-sign.pid", "+"},
                     {".psyche-wrapper-overflow.pid", "4294967296"},
                     {".psyche-wrapper-binary.pid", "\xFF\xFE"}},
                    true,
                    {{"pid files", Pass, "0 wrapper pid files, all alive"}},
                    {}},
        WrapperCase{"wrong_names_are_ignored",
                    {{"psyche-wrapper-a.pid", "{dead}"},
                     {".psyche-wrapper-a.pid.bak", "{dead}"},
                     {".psyche-wrapper-a.PID", "{dead}"},
                     {".psyche-wrapper.pid", "{dead}"},
                     {".Psyche-wrapper-a.pid", "{dead}"},
                     {".psyche-wrapper-live.pid", "{live}"}},
                    true,
                    {{"pid files", Pass, "1 wrapper pid files, all alive"}},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory with a matching name is neither counted nor removed, even with fix on.
TEST_F(DoctorTest, WrapperCheckSkipsADirectoryWithAMatchingName) {
  fs::create_directories(status() / ".psyche-wrapper-dir.pid");
  EXPECT_EQ(check_wrappers(true),
            (std::vector<CheckResult>{{"pid files", Pass, "0 wrapper pid files, all alive"}}));
  EXPECT_TRUE(fs::is_directory(status() / ".psyche-wrapper-dir.pid"));
}

// ---------------------------------------------------------------------------------------------
// check_perches

struct PerchFixture {
  const char* name;
  bool ready;
  // nullopt means the perch gets no info.json at all.
  std::optional<const char*> info;  // info.json content, pid placeholders as in Pids
};

struct PerchCase {
  const char* name;
  std::vector<PerchFixture> perches;
  bool fix;
  std::vector<ExpectedFinding> findings;
};

void PrintTo(const PerchCase& c, std::ostream* os) { *os << c.name; }

// A complete info.json with `pid` and `parent` as JSON values (parent omitted when empty). Its
// `started` lies after every process the tests start: only whether they run is at issue here.
std::string info(std::string_view pid, std::string_view parent = "") {
  // The pid is inserted as raw JSON text, so a quoted argument makes it a JSON string.
  // Placeholders stay in place for Pids::fill to replace later.
  std::string text = R"({"owl_id":"o","started":"2999-01-01T00:00:00Z","mode":"m","pid":)";
  text += pid;
  text += R"(,"session_id":"s","state":"live")";
  // An empty parent leaves parent_pid out entirely rather than writing an empty value.
  if (!parent.empty()) {
    text += R"(,"parent_pid":)";
    text += parent;
  }
  return text + "}";
}

class PerchCheck : public DoctorTest, public testing::WithParamInterface<PerchCase> {};

TEST_P(PerchCheck, ReportsStalePerchesAndRemovesOnlyTheirReadyFileWhenFixing) {
  const PerchCase& c = GetParam();
  auto processes = start_processes();
  ASSERT_TRUE(processes.has_value()) << processes.error();
  const Pids& pids = processes->pids;
  // The owlery exists even in the empty case, so the check lists an empty directory instead of
  // failing to read one.
  fs::create_directories(owlery());
  for (const PerchFixture& perch : c.perches) {
    fs::create_directories(owlery() / perch.name);
    if (perch.ready) write_file(owlery() / perch.name / "ready", "");
    if (perch.info) write_file(owlery() / perch.name / "info.json", pids.fill(*perch.info));
  }

  std::vector<CheckResult> expected;
  // Perch names and details hold no pids, so they are used exactly as written.
  for (const ExpectedFinding& f : c.findings) expected.push_back({f.name, f.status, f.detail});
  std::vector<CheckResult> found = check_perches(c.fix);
  const auto by_name = [](const CheckResult& a, const CheckResult& b) { return a.name < b.name; };
  std::ranges::sort(found, by_name);
  std::ranges::sort(expected, by_name);
  EXPECT_EQ(found, expected);

  for (const PerchFixture& perch : c.perches) {
    // A perch counts as reported when some finding is named "perch:" followed by its directory
    // name.
    const bool reported = std::ranges::any_of(c.findings, [&](const ExpectedFinding& f) {
      return std::string_view(f.name) == std::string("perch:") + perch.name;
    });
    // Only a stale perch's ready file goes, only with fix; the directory and info.json stay.
    EXPECT_EQ(fs::exists(owlery() / perch.name / "ready"), perch.ready && !(c.fix && reported))
        << perch.name;
    EXPECT_TRUE(fs::is_directory(owlery() / perch.name)) << perch.name;
    EXPECT_EQ(fs::exists(owlery() / perch.name / "info.json"), perch.info.has_value())
        << perch.name;
  }
}

// Defined above the instantiation, so within this file they are initialised before it. The case
// tables keep c_str() pointers into these strings, which stay valid for the whole run.
const std::string kLivePid = info("{live}");
const std::string kDeadPid = info("{dead}");
const std::string kDeadPidLiveParent = info("{dead}", "{live}");
const std::string kLivePidDeadParent = info("{live}", "{dead}");
const std::string kDeadPidDeadParent = info("{dead}", "{dead2}");
const std::string kTextPid = info("\"{live}\"");
const std::string kTextPidLiveParent = info("\"{live}\"", "{live}");
const std::string kZeroPid = info("0");
// Lacks session_id and has a started value that is not a time, so this info.json is not accepted
// as a whole.
const std::string kNoSession =
    R"({"owl_id":"o","started":"x","mode":"m","pid":{live},"state":"live"})";

// A ready perch is active when its pid or its parent_pid names a running process. Otherwise it is
// stale, including when info.json is missing, unparsable, lacks a field, holds a text pid or holds
// pid 0. A perch without a ready file is not counted, whatever its info.json says. The summary "N
// active, 0 stale" appears only when nothing is stale.
INSTANTIATE_TEST_SUITE_P(
    Owleries, PerchCheck,
    testing::Values(
        PerchCase{"empty", {}, false, {{"stale perches", Pass, "0 active, 0 stale"}}},
        PerchCase{"no_ready_perches",
                  {{"a", false, kDeadPid.c_str()}, {"b", false, std::nullopt}},
                  true,
                  {{"stale perches", Pass, "0 active, 0 stale"}}},
        PerchCase{"live_pid",
                  {{"a", true, kLivePid.c_str()}},
                  true,
                  {{"stale perches", Pass, "1 active, 0 stale"}}},
        PerchCase{"dead_pid_live_parent",
                  {{"a", true, kDeadPidLiveParent.c_str()}},
                  true,
                  {{"stale perches", Pass, "1 active, 0 stale"}}},
        PerchCase{"live_pid_dead_parent",
                  {{"a", true, kLivePidDeadParent.c_str()}},
                  true,
                  {{"stale perches", Pass, "1 active, 0 stale"}}},
        PerchCase{"text_pid_live_parent",
                  {{"a", true, kTextPidLiveParent.c_str()}},
                  true,
                  {{"stale perches", Pass, "1 active, 0 stale"}}},
        PerchCase{"three_active",
                  {{"a", true, kLivePid.c_str()},
                   {"b", true, kDeadPidLiveParent.c_str()},
                   {"c", true, kLivePidDeadParent.c_str()},
                   {"idle", false, kDeadPid.c_str()}},
                  false,
                  {{"stale perches", Pass, "3 active, 0 stale"}}},
        PerchCase{"no_info_json",
                  {{"a", true, std::nullopt}},
                  false,
                  {{"perch:a", Warn, "stale (pid + parent_pid dead)"}}},
        PerchCase{"no_info_json_fix",
                  {{"a", true, std::nullopt}},
                  true,
                  {{"perch:a", Warn, "stale -- removed ready file"}}},
        PerchCase{"dead_pid",
                  {{"a", true, kDeadPid.c_str()}},
                  false,
                  {{"perch:a", Warn, "stale (pid + parent_pid dead)"}}},
        PerchCase{"dead_pid_dead_parent_fix",
                  {{"a", true, kDeadPidDeadParent.c_str()}},
                  true,
                  {{"perch:a", Warn, "stale -- removed ready file"}}},
        // A text pid is no pid, even though a process with that number runs.
        PerchCase{"text_pid",
                  {{"a", true, kTextPid.c_str()}},
                  false,
                  {{"perch:a", Warn, "stale (pid + parent_pid dead)"}}},
        PerchCase{"zero_pid",
                  {{"a", true, kZeroPid.c_str()}},
                  false,
                  {{"perch:a", Warn, "stale (pid + parent_pid dead)"}}},
        PerchCase{"malformed_info_json",
                  {{"a", true, kNoSession.c_str()}},
                  true,
                  {{"perch:a", Warn, "stale -- removed ready file"}}},
        PerchCase{"not_json",
                  {{"a", true, "{not json"}},
                  false,
                  {{"perch:a", Warn, "stale (pid + parent_pid dead)"}}},
        // Once a perch is stale the active ones are not reported and there is no summary.
        PerchCase{"mixed_fix",
                  {{"active", true, kLivePid.c_str()},
                   {"gone", true, kDeadPid.c_str()},
                   {"gone-too", true, std::nullopt},
                   {"idle", false, kDeadPid.c_str()}},
                  true,
                  {{"perch:gone", Warn, "stale -- removed ready file"},
                   {"perch:gone-too", Warn, "stale -- removed ready file"}}},
        PerchCase{"mixed_without_fix",
                  {{"active", true, kLivePid.c_str()}, {"gone", true, kDeadPid.c_str()}},
                  false,
                  {{"perch:gone", Warn, "stale (pid + parent_pid dead)"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain files in the owlery are not perches. Directory a is ready through a directory of that
// name, and having no info.json makes it stale.
TEST_F(DoctorTest, PerchCheckPassesOverPlainFilesAndCountsAReadyDirectory) {
  write_file(owlery() / "plain-file", "x");
  write_file(owlery() / ".session-cache", "x");
  fs::create_directories(owlery() / "a" / "ready");  // anything named ready makes it ready
  EXPECT_EQ(check_perches(false),
            (std::vector<CheckResult>{{"perch:a", Warn, "stale (pid + parent_pid dead)"}}));
}

// Fixing removes the ready file only: a directory named ready stays, even an empty one.
TEST_F(DoctorTest, PerchFixLeavesADirectoryNamedReady) {
  fs::create_directories(owlery() / "a" / "ready");
  // With fix the finding still reports the ready file as removed, although the directory named
  // ready stays.
  EXPECT_EQ(check_perches(true),
            (std::vector<CheckResult>{{"perch:a", Warn, "stale -- removed ready file"}}));
  EXPECT_TRUE(fs::is_directory(owlery() / "a" / "ready"));
}

// The owlery is a plain file here. check_perches returns a single warning, and check_spools
// returns nothing at all: no summary and no warning.
TEST_F(DoctorTest, PerchCheckWarnsOnceWhenTheOwleryCannotBeListed) {
  write_file(owlery(), "not a directory");
  EXPECT_EQ(check_perches(true),
            (std::vector<CheckResult>{{"stale perches", Warn, "could not read owlery directory"}}));
  EXPECT_TRUE(check_spools().empty());
}

// A file name that is not text: bytes that are not UTF-8 on POSIX, an unpaired surrogate on
// Windows. Its text form is "bad-\uFFFD-name".
fs::path non_text_name() {
#ifdef _WIN32
  // Built from a wide string on Windows and from bytes elsewhere, so the name reaches the file
  // system without a text conversion.
  return fs::path(std::wstring(L"bad-\xD800-name"));
#else
  return fs::path(std::string("bad-\xFF-name"));
#endif
}

TEST_F(DoctorTest, PerchFindingNamesANonTextDirectoryWithReplacementCharacters) {
  // The finding shows the name in its text form, yet fix still removes the ready file under the
  // real name.
  const fs::path perch = owlery() / non_text_name();
  std::error_code error;
  fs::create_directories(perch, error);
  // Some file systems refuse such names, so the test is skipped there.
  if (error) GTEST_SKIP() << "this file system cannot store a name that is not text";
  write_file(perch / "ready", "");
  EXPECT_EQ(check_perches(true), (std::vector<CheckResult>{{"perch:bad-\xEF\xBF\xBD-name", Warn,
                                                            "stale -- removed ready file"}}));
  EXPECT_FALSE(fs::exists(perch / "ready"));
}

// ---------------------------------------------------------------------------------------------
// check_spools

// Fills the spool of `perch` with `count` messages whose bodies add up to `bytes` characters.
void fill_spool(const fs::path& owlery, const fs::path& perch, std::int64_t count,
                std::int64_t bytes) {
  // open_spool takes the perch name first and the owlery second.
  auto spool = open_spool(perch, owlery);
  ASSERT_OK(spool);
  // All inserts share one transaction and one commit.
  ASSERT_OK(run_script(*spool, "BEGIN"));
  constexpr std::string_view kInsert =
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
      "VALUES ('t', ?1, 0, 0, 0)";
  // With count 0 the body never runs, so bytes / count is never evaluated; the empty case depends
  // on that. Example: count 3 and bytes 10 give bodies of 4, 3 and 3 characters.
  for (std::int64_t i = 0; i < count; ++i) {
    // The first body carries all the bytes that an even share would not.
    const std::int64_t share = bytes / count + (i == 0 ? bytes % count : 0);
    const std::string body(static_cast<std::size_t>(share), 'x');
    // Only the body is bound, as ?1; the other columns get fixed values.
    const StoreParam params[] = {std::string_view(body)};
    ASSERT_OK(run_statement(*spool, kInsert, params));
  }
  ASSERT_OK(run_script(*spool, "COMMIT"));
}

struct SpoolCase {
  const char* name;
  std::int64_t messages;
  std::int64_t bytes;
  const char* detail;  // nullptr: within limits
};

void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.name; }

class SpoolCheck : public DoctorTest, public testing::WithParamInterface<SpoolCase> {};

// Each case fills a single spool for perch p and expects either one warning for it or the
// all-clear summary.
TEST_P(SpoolCheck, WarnsAboutASpoolOverEitherLimit) {
  const SpoolCase& c = GetParam();
  fs::create_directories(owlery());
  fill_spool(owlery(), "p", c.messages, c.bytes);
  const std::vector<CheckResult> expected =
      c.detail ? std::vector<CheckResult>{{"spool:p", Warn, c.detail}}
               : std::vector<CheckResult>{{"spool capacity", Pass, "all spools within limits"}};
  EXPECT_EQ(check_spools(), expected);
}

// The limits are 100 messages and 512000 bytes (500 KB of 1024 bytes). Reaching either limit
// exactly passes; one more warns. The reported size follows the summed body lengths, divided by
// 1024 and rounded. Examples: 1536 is 1.5 and shows 2KB; 2560 is 2.5 and shows 2KB; 512001 shows
// 500KB; 1535 shows 1KB.
INSTANTIATE_TEST_SUITE_P(
    Spools, SpoolCheck,
    testing::Values(
        SpoolCase{"empty", 0, 0, nullptr}, SpoolCase{"at_both_limits", 100, 512000, nullptr},
        SpoolCase{"one_message_over", 101, 100, "101 messages, 0KB -- consider draining"},
        SpoolCase{"one_byte_over", 100, 512001, "100 messages, 500KB -- consider draining"},
        SpoolCase{"two_kb", 101, 2048, "101 messages, 2KB -- consider draining"},
        // Nearest whole KB, exact halves to the even neighbour.
        SpoolCase{"half_up_to_even", 101, 1536, "101 messages, 2KB -- consider draining"},
        SpoolCase{"half_down_to_even", 101, 2560, "101 messages, 2KB -- consider draining"},
        SpoolCase{"half_of_one", 101, 512, "101 messages, 0KB -- consider draining"},
        SpoolCase{"just_below_half", 101, 1535, "101 messages, 1KB -- consider draining"},
        SpoolCase{"just_above_half", 101, 2561, "101 messages, 3KB -- consider draining"},
        SpoolCase{"big_bodies", 3, 1048576, "3 messages, 1024KB -- consider draining"}),
    [](const auto& info) { return std::string(info.param.name); });

// heavy warns on size alone: 600000 / 1024 is about 585.94, shown as 586KB. busy warns on its 150
// messages; its 300 bytes show as 0KB. small is under both limits and gives no finding. Because
// two spools warn, no summary appears.
TEST_F(DoctorTest, SpoolCheckMeasuresEveryPerchDirectoryReadyOrNot) {
  fs::create_directories(owlery());
  fill_spool(owlery(), "small", 3, 10);
  fill_spool(owlery(), "busy", 150, 300);
  fill_spool(owlery(), "heavy", 2, 600000);
  write_file(owlery() / "heavy" / "ready", "");
  write_file(owlery() / "plain-file", "x");
  fs::create_directories(owlery() / "fresh");

  std::vector<CheckResult> found = check_spools();
  std::ranges::sort(found, [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(found, (std::vector<CheckResult>{
                       {"spool:busy", Warn, "150 messages, 0KB -- consider draining"},
                       {"spool:heavy", Warn, "2 messages, 586KB -- consider draining"}}));
  // Measuring opens the spool of every directory, creating the one that was missing.
  EXPECT_TRUE(fs::exists(owlery() / "fresh" / "spool.db"));
  // A plain file in the owlery is passed over, so nothing is created below it.
  EXPECT_FALSE(fs::exists(owlery() / "plain-file" / "spool.db"));
}

TEST_F(DoctorTest, SpoolCheckPassesForAnOwleryWithoutPerches) {
  EXPECT_EQ(check_spools(),
            (std::vector<CheckResult>{{"spool capacity", Pass, "all spools within limits"}}));
}

TEST_F(DoctorTest, SpoolCheckNeverMakesALookAlikeOfANonTextPerch) {
  // A perch whose name is not text: its spool cannot be opened under that name (the database
  // layer takes only paths it can write as UTF-8), so it is passed over. Its text form, with
  // U+FFFD in it, must not be used to open a spool, which would create a second directory.
  const fs::path real = owlery() / non_text_name();
  std::error_code error;
  fs::create_directories(real, error);
  if (error) GTEST_SKIP() << "this file system cannot store a name that is not text";
  EXPECT_EQ(check_spools(),
            (std::vector<CheckResult>{{"spool capacity", Pass, "all spools within limits"}}));
  // Afterwards the owlery must hold only the non-text directory, and that directory must still be
  // empty, so no spool file was made inside it either.
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(owlery())) {
    names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<fs::path>{non_text_name()}));
  EXPECT_TRUE(fs::is_empty(real));
}

// ---------------------------------------------------------------------------------------------
// check_registry

struct Row {
  std::string id;
  std::string address;
  // Widened to std::int64_t when bound, as the registry stores it.
  std::uint32_t pid;
};

// Creates the registry the way a listening agent does and enters `rows`.
void register_agents(const fs::path& owlery, const std::vector<Row>& rows) {
  // open_registry gives the table layout the agents use, unlike sql_file below, which builds
  // tables by hand.
  auto registry = open_registry(owlery);
  ASSERT_OK(registry);
  for (const Row& row : rows) {
    const StoreParam params[] = {std::string_view(row.id), std::string_view(row.address),
                                 std::int64_t{row.pid}};
    ASSERT_OK(run_statement(*registry,
                            "INSERT INTO agents (id, address, pid, started) "
                            "VALUES (?1, ?2, ?3, '2024-01-01T00:00:00Z')",
                            params));
  }
}

// The ids left in the registry, in id order.
std::vector<std::string> registered_ids(const fs::path& owlery) {
  auto connection = open_connection(owlery / ".registry");
  // Errors become a marker entry rather than a failed assertion, so EXPECT_EQ shows them in its
  // diff.
  if (!connection) return {"<cannot open: " + connection.error().message + ">"};
  auto ids = fetch_all<std::string>(*connection, "SELECT id FROM agents ORDER BY id",
                                    [](const StoreRow& row) { return read_text(row, 0); });
  if (!ids) return {"<cannot read: " + ids.error().message + ">"};
  return *ids;
}

// Agents whose address is "{up}" (a loopback listener), "{up2}" (a second one), "{down}" (a
// loopback port nothing listens on) or literal text, and whose pid is live or dead.
struct RegisteredAgent {
  const char* id;
  const char* address;
  const char* pid;  // "{live}", "{dead}", ...
};

struct RegistryCase {
  const char* name;
  std::vector<RegisteredAgent> agents;
  bool fix;
  CheckStatus status;
  const char* detail;
  std::vector<const char*> remaining;  // ids in the registry afterwards, in id order
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

class RegistryCheck : public DoctorTest, public testing::WithParamInterface<RegistryCase> {
 protected:
  // Two listeners give two distinct addresses that answer; each test instance gets fresh ones.
  nuv_test::LoopbackListener up_{nuv_test::LoopbackListener::Mode::CloseAtOnce};
  nuv_test::LoopbackListener up2_{nuv_test::LoopbackListener::Mode::CloseAtOnce};
};

TEST_P(RegistryCheck, CountsHealthyAgentsAndPrunesDeadOnesWhenFixing) {
  const RegistryCase& c = GetParam();
  auto processes = start_processes();
  ASSERT_TRUE(processes.has_value()) << processes.error();
  const Pids& pids = processes->pids;
  const asio::ip::tcp::endpoint down = nuv_test::refused_endpoint();
  // A loopback port on which nothing listens, so connecting to it is refused.
  const std::string down_text = "127.0.0.1:" + std::to_string(down.port());
  fs::create_directories(owlery());

  std::vector<Row> rows;
  for (const RegisteredAgent& agent : c.agents) {
    std::string address = agent.address;
    // Each placeholder is swapped for a real address; any other text, such as "not an address", is
    // stored as it stands.
    if (address == "{up}") address = up_.address();
    if (address == "{up2}") address = up2_.address();
    if (address == "{down}") address = down_text;
    // Points at up_'s port through a host name instead of a numeric address.
    if (address == "{up-by-name}") address = "localhost:" + std::to_string(up_.endpoint().port());
    // The filled pid is parsed with std::stoul and narrowed to the registry's 32-bit pid.
    rows.push_back(
        {agent.id, address, static_cast<std::uint32_t>(std::stoul(pids.fill(agent.pid)))});
  }
  register_agents(owlery(), rows);

  EXPECT_EQ(check_registry(c.fix), (CheckResult{"registry", c.status, c.detail}));
  EXPECT_EQ(registered_ids(owlery()),
            std::vector<std::string>(c.remaining.begin(), c.remaining.end()));
}

// An entry is healthy only when its address answers and its process runs; otherwise it is stale.
// With fix, only stale entries whose process is dead leave the registry. " -- cleaned" is appended
// whenever fix is on and something is stale, even if nothing was removed. In mixed_fix: a is
// healthy; b has a dead process and goes; c has a live process but a closed port and stays; d
// goes. So a and c remain, giving "1 alive, 3 stale".
INSTANTIATE_TEST_SUITE_P(
    Registries, RegistryCheck,
    testing::Values(
        RegistryCase{"no_rows", {}, true, Pass, "no entries", {}},
        RegistryCase{
            "one_healthy", {{"a", "{up}", "{live}"}}, true, Pass, "1 entries, all healthy", {"a"}},
        RegistryCase{"two_healthy",
                     {{"a", "{up}", "{live}"}, {"b", "{up2}", "{live2}"}},
                     true,
                     Pass,
                     "2 entries, all healthy",
                     {"a", "b"}},
        RegistryCase{"port_closed_process_alive",
                     {{"a", "{down}", "{live}"}},
                     false,
                     Warn,
                     "0 alive, 1 stale",
                     {"a"}},
        // Cleaning removes only dead processes: a live one whose port is closed stays.
        RegistryCase{"port_closed_process_alive_fix",
                     {{"a", "{down}", "{live}"}},
                     true,
                     Warn,
                     "0 alive, 1 stale -- cleaned",
                     {"a"}},
        RegistryCase{"port_answers_process_dead",
                     {{"a", "{up}", "{dead}"}},
                     false,
                     Warn,
                     "0 alive, 1 stale",
                     {"a"}},
        RegistryCase{"port_answers_process_dead_fix",
                     {{"a", "{up}", "{dead}"}},
                     true,
                     Warn,
                     "0 alive, 1 stale -- cleaned",
                     {}},
        // A host name is not a socket address: probed at 127.0.0.1 port 0 instead.
        RegistryCase{"host_name_address",
                     {{"a", "{up-by-name}", "{live}"}},
                     true,
                     Warn,
                     "0 alive, 1 stale -- cleaned",
                     {"a"}},
        RegistryCase{"garbage_address",
                     {{"a", "not an address", "{live}"}},
                     false,
                     Warn,
                     "0 alive, 1 stale",
                     {"a"}},
        RegistryCase{"mixed_fix",
                     {{"a", "{up}", "{live}"},
                      {"b", "{up2}", "{dead}"},
                      {"c", "{down}", "{live2}"},
                      {"d", "{down}", "{dead2}"}},
                     true,
                     Warn,
                     "1 alive, 3 stale -- cleaned",
                     {"a", "c"}},
        RegistryCase{"mixed_without_fix",
                     {{"a", "{up}", "{live}"}, {"b", "{up2}", "{dead}"}},
                     false,
                     Warn,
                     "1 alive, 1 stale",
                     {"a", "b"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RegistryFileCase {
  const char* name;
  // Builds the file at the given path; nullptr means no registry file is made.
  std::function<void(const fs::path& registry)> make;
  CheckStatus status;
  const char* detail;
};

void PrintTo(const RegistryFileCase& c, std::ostream* os) { *os << c.name; }

class RegistryFile : public DoctorTest, public testing::WithParamInterface<RegistryFileCase> {};

TEST_P(RegistryFile, ReportsARegistryThatHoldsNoEntries) {
  const RegistryFileCase& c = GetParam();
  fs::create_directories(owlery());
  const fs::path registry = owlery() / ".registry";
  if (c.make) c.make(registry);
  const bool existed = fs::exists(registry);
  // The bytes are saved so the check can be shown to leave an existing file untouched.
  const std::string before = existed ? read_file(registry) : "";

  EXPECT_EQ(check_registry(true), (CheckResult{"registry", c.status, c.detail}));
  // Nothing is created or set up: no file appears, and an existing one keeps its bytes.
  EXPECT_EQ(fs::exists(registry), existed);
  if (existed) {
    EXPECT_TRUE(read_file(registry) == before) << "the registry file was changed";
  }
}

// Builds a database from a raw SQL script, bypassing the registry's own setup.
void sql_file(const fs::path& path, std::string_view script) {
  auto connection = open_connection(path);
  ASSERT_OK(connection);
  ASSERT_OK(run_script(*connection, script));
}

// A file that is not a database, an empty file, or one without an agents table all pass as an
// empty registry. Rows that cannot be read are skipped, so the last case reports "no entries": a
// negative pid, a pid above the 32-bit range, a text pid, an integer id and a NULL address.
INSTANTIATE_TEST_SUITE_P(
    Files, RegistryFile,
    testing::Values(
        RegistryFileCase{"no_file", nullptr, Pass,
                         "no registry database (normal if never used TCP)"},
        RegistryFileCase{"not_a_database",
                         [](const fs::path& p) {
                           write_file(p, std::string(4096, 'z') + "this is not a database");
                         },
                         Pass, "empty registry (no agents table)"},
        RegistryFileCase{"empty_file", [](const fs::path& p) { write_file(p, ""); }, Pass,
                         "empty registry (no agents table)"},
        RegistryFileCase{"no_agents_table",
                         [](const fs::path& p) {
                           sql_file(
                               p, "CREATE TABLE other (x INTEGER); INSERT INTO other VALUES (1);");
                         },
                         Pass, "empty registry (no agents table)"},
        RegistryFileCase{"only_rows_that_do_not_read",
                         [](const fs::path& p) {
                           // Columns without a declared type keep each value's class.
                           sql_file(
                               p,
                               "CREATE TABLE agents (id, address, pid, started);"
                               "INSERT INTO agents VALUES ('neg', '127.0.0.1:1', -1, 't');"
                               "INSERT INTO agents VALUES ('big', '127.0.0.1:1', 4294967296, 't');"
                               "INSERT INTO agents VALUES ('txt', '127.0.0.1:1', '12', 't');"
                               "INSERT INTO agents VALUES (7, '127.0.0.1:1', 12, 't');"
                               "INSERT INTO agents VALUES ('nul', NULL, 12, 't');");
                         },
                         Pass, "no entries"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DoctorTest, RegistryThatCannotBeOpenedFails) {
  const fs::path registry = owlery() / ".registry";
  fs::create_directories(registry);  // a directory where the database should be
  // The expected detail reuses open_connection's own message, so only its opening words are pinned
  // down.
  auto expected_error = open_connection(registry);
  ASSERT_FALSE(expected_error.has_value());
  EXPECT_EQ(
      check_registry(false),
      (CheckResult{"registry", Fail, "cannot open registry: " + expected_error.error().message}));
  EXPECT_TRUE(expected_error.error().message.starts_with("unable to open database file"))
      << expected_error.error().message;
}

TEST_F(DoctorTest, RegistryProbeGivesUpAfterItsTimeOut) {
  auto processes = start_processes();
  ASSERT_TRUE(processes.has_value()) << processes.error();
  // Fills a listener's accept queue, so new connects to it hang instead of completing or being
  // refused.
  nuv_test::FullListener full;
#ifndef __linux__
  if (full.error() == asio::error::connection_refused) {
    GTEST_SKIP() << "this system refuses connects to a full accept queue instead of holding them";
  }
#endif
  ASSERT_TRUE(full.full()) << "the accept queue did not fill: " << full.error().message();
  fs::create_directories(owlery());
  // Two entries at the silent address: one with a live process, one with a dead one. The
  // dead one's address is probed all the same, so both probes run into the time-out.
  register_agents(owlery(), {{"a", full.address(), processes->pids.live},
                             {"b", full.address(), processes->pids.dead}});

  // A steady clock, so wall-clock changes cannot distort the measurement.
  const auto start = std::chrono::steady_clock::now();
  const CheckResult finding = check_registry(false);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(finding, (CheckResult{"registry", Warn, "0 alive, 2 stale"}));
  // Recorded as a test property, so the time shows up in gtest's report output.
  RecordProperty(
      "check_registry_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  // The whole check must take under one second. It must also take at least twice 190 ms, which
  // holds only if the two probes' waits add up rather than overlap, and neither ends early.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_GE(elapsed, std::chrono::milliseconds(2 * 190));
}

// ---------------------------------------------------------------------------------------------
// doctor_result

TEST_F(DoctorTest, FreshHomeReportsTheLayoutAsFoundAndCreatesOnlyWhatTheCheckersAsk) {
  // In the first run the layout is checked before the other checkers have created anything, so all
  // five entries are missing.
  const DoctorOutcome first = doctor_result(false);
  ASSERT_GE(first.checks.size(), 4u);
  EXPECT_EQ(first.checks[0].name, "nuv layout");
  EXPECT_EQ(first.checks[0].status, "fail");
  EXPECT_EQ(first.checks[0].detail,
            "missing: owlery, psyches/tracked, pulses, status, logs_latest");
  // Later checkers in the same run created owlery and status.
  EXPECT_TRUE(fs::is_directory(owlery()));
  EXPECT_TRUE(fs::is_directory(status()));

  const DoctorOutcome second = doctor_result(false);
  // The second run sees those two directories and reports only the other three as missing.
  EXPECT_EQ(second.checks[0].detail, "missing: psyches/tracked, pulses, logs_latest");

  // A fresh home: every other check passes.
  const std::vector<DoctorCheck> rest(second.checks.begin() + 1, second.checks.end());
  // After the layout, the checks come in a fixed order: env, perches, registry, wrappers, spools.
  // env warns because the fixture unset both variables.
  const std::vector<std::pair<std::string, std::string>> expected = {{"env vars", "warn"},
                                                                     {"stale perches", "pass"},
                                                                     {"registry", "pass"},
                                                                     {"pid files", "pass"},
                                                                     {"spool capacity", "pass"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const DoctorCheck& c : rest) got.emplace_back(c.name, c.status);
  EXPECT_EQ(got, expected);
  // Six checks in all: four passes, one warning (env) and one failure (layout).
  EXPECT_EQ(second.pass_count, 4u);
  EXPECT_EQ(second.warn_count, 1u);
  EXPECT_EQ(second.fail_count, 1u);
}

// A home where every check has something to report: two stale perches, a dead registry entry,
// two dead wrappers and an overfull spool.
class BusyHome : public DoctorTest {
 protected:
  void SetUp() override {
    // A complete layout, so the layout check passes.
    for (const char* dir : {"owlery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
      fs::create_directories(home() / dir);
    }
    auto processes = start_processes();
    ASSERT_TRUE(processes.has_value()) << processes.error();
    // Moved into a member, so the children keep running through the test body after SetUp returns.
    processes_.emplace(std::move(*processes));
    const Pids& pids = processes_->pids;
    // stale-a is stale because it has no info.json, stale-b because its pid is dead. active has a
    // live pid, and its 120 messages exceed the 100-message limit.
    write_file(owlery() / "stale-a" / "ready", "");
    write_file(owlery() / "stale-b" / "ready", "");
    write_file(owlery() / "stale-b" / "info.json", info(std::to_string(pids.dead)));
    write_file(owlery() / "active" / "ready", "");
    write_file(owlery() / "active" / "info.json", info(std::to_string(pids.live)));
    fill_spool(owlery(), "active", 120, 10);
    // x and y hold dead pids; z holds a live one and must survive fix.
    write_file(status() / ".psyche-wrapper-x.pid", std::to_string(pids.dead));
    write_file(status() / ".psyche-wrapper-y.pid", std::to_string(pids.dead2));
    write_file(status() / ".psyche-wrapper-z.pid", std::to_string(pids.live));
    // Both entries point at a listener that answers. gone has a dead process and is stale; here is
    // healthy. Together they give "1 alive, 1 stale".
    register_agents(owlery(),
                    {{"gone", up_.address(), pids.dead}, {"here", up_.address(), pids.live}});
  }

  static std::vector<std::string> names(const DoctorOutcome& outcome) {
    std::vector<std::string> out;
    for (const DoctorCheck& c : outcome.checks) out.push_back(c.name);
    return out;
  }

  // Constructed before SetUp runs, so its address is ready for register_agents there.
  nuv_test::LoopbackListener up_{nuv_test::LoopbackListener::Mode::CloseAtOnce};
  // Declared after the listener so that the children end first: under Wine the listener's
  // shutdown otherwise waits for them (they may hold an inherited copy of its socket).
  std::optional<Processes> processes_;
};

TEST_F(BusyHome, RunsTheChecksInTheirFixedOrderAndCountsEachStatus) {
  // OWL is set, so only LIVE is missing.
  const ScopedEnv owl("OWL", "o");
  const DoctorOutcome outcome = doctor_result(false);
  const std::vector<std::string> got = names(outcome);
  // Eight findings: layout, env, two perches, registry, two wrappers and one spool. The perch and
  // wrapper summaries are absent because stale items were found.
  ASSERT_EQ(got.size(), 8u) << testing::PrintToString(got);
  EXPECT_EQ(got[0], "nuv layout");
  EXPECT_EQ(got[1], "env vars");
  // Compared as sets, because the listing order within one check is the platform's.
  EXPECT_EQ((std::set<std::string>{got[2], got[3]}),
            (std::set<std::string>{"perch:stale-a", "perch:stale-b"}));
  EXPECT_EQ(got[4], "registry");
  EXPECT_EQ((std::set<std::string>{got[5], got[6]}),
            (std::set<std::string>{"pid:.psyche-wrapper-x.pid", "pid:.psyche-wrapper-y.pid"}));
  EXPECT_EQ(got[7], "spool:active");

  EXPECT_EQ(outcome.checks[0].status, "pass");
  EXPECT_EQ(outcome.checks[1].detail,
            "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)");
  EXPECT_EQ(outcome.checks[4].detail, "1 alive, 1 stale");
  EXPECT_EQ(outcome.checks[7].detail, "120 messages, 0KB -- consider draining");
  // Every finding after the layout is a warning.
  for (std::size_t i = 1; i < outcome.checks.size(); ++i) {
    EXPECT_EQ(outcome.checks[i].status, "warn") << outcome.checks[i].name;
  }
  EXPECT_EQ(outcome.pass_count, 1u);
  EXPECT_EQ(outcome.warn_count, 7u);
  EXPECT_EQ(outcome.fail_count, 0u);
}

TEST_F(BusyHome, WithoutFixNothingIsDeleted) {
  std::set<fs::path> before;
  // Snapshot of every path in the home before the run.
  for (const auto& entry : fs::recursive_directory_iterator(home())) before.insert(entry.path());

  const DoctorOutcome outcome = doctor_result(false);
  EXPECT_EQ(outcome.checks.size(), 8u);

  for (const fs::path& path : before) {
    // SQLite's companion files come and go with every connection; everything else stays.
    const std::string name = path.filename().string();
    // The -wal and -shm companion files are left out of the comparison.
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  // Without fix, both registry rows are still present.
  EXPECT_EQ(registered_ids(owlery()), (std::vector<std::string>{"gone", "here"}));
}

TEST_F(BusyHome, WithFixOnlyWhatWasFoundStaleGoes) {
  const DoctorOutcome outcome = doctor_result(true);
  const std::vector<std::string> got = names(outcome);
  ASSERT_EQ(got.size(), 8u) << testing::PrintToString(got);
  for (const DoctorCheck& c : outcome.checks) {
    if (c.name.starts_with("perch:")) {
      EXPECT_EQ(c.detail, "stale -- removed ready file");
    }
    if (c.name.starts_with("pid:")) {
      EXPECT_TRUE(c.detail.ends_with(" -- removed")) << c.detail;
    }
  }
  // Cleaning removed gone, whose process is dead; here stays.
  EXPECT_EQ(outcome.checks[4].detail, "1 alive, 1 stale -- cleaned");
  // The statuses and counts do not depend on the mode.
  EXPECT_EQ(outcome.pass_count, 1u);
  EXPECT_EQ(outcome.warn_count, 7u);

  // Only the stale ready files go: stale-b's info.json and the active perch's ready file both
  // stay.
  EXPECT_FALSE(fs::exists(owlery() / "stale-a" / "ready"));
  EXPECT_FALSE(fs::exists(owlery() / "stale-b" / "ready"));
  EXPECT_TRUE(fs::exists(owlery() / "stale-b" / "info.json"));
  EXPECT_TRUE(fs::exists(owlery() / "active" / "ready"));
  // The dead wrappers' files are gone, and the live wrapper's file z remains.
  EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-x.pid"));
  EXPECT_FALSE(fs::exists(status() / ".psyche-wrapper-y.pid"));
  EXPECT_TRUE(fs::exists(status() / ".psyche-wrapper-z.pid"));
  EXPECT_EQ(registered_ids(owlery()), (std::vector<std::string>{"here"}));

  // A second repair run finds nothing stale left.
  const DoctorOutcome again = doctor_result(true);
  // The perch and wrapper summaries return because nothing is stale any more. The registry now
  // reports one name. spool:active still warns, since fix does not drain spools.
  EXPECT_EQ(names(again), (std::vector<std::string>{"nuv layout", "env vars", "stale perches",
                                                    "registry", "pid files", "spool:active"}));
}

TEST_F(DoctorTest, UnlistableOwleryAndStatusGiveTheSmallestOutcome) {
  // Plain files where the owlery and the status directory belong: they count as present for
  // the layout, and neither can be listed.
  write_file(owlery(), "not a directory");
  write_file(status(), "not a directory");
  // Only four findings come back. The status file cannot be listed, so the wrappers add no
  // finding. The owlery cannot be listed, so the spools add no finding. The registry still passes.
  const DoctorOutcome outcome = doctor_result(false);
  std::vector<std::string> got;
  for (const DoctorCheck& c : outcome.checks) got.push_back(c.name + "/" + c.status);
  EXPECT_EQ(got, (std::vector<std::string>{"nuv layout/fail", "env vars/warn", "stale perches/warn",
                                           "registry/pass"}));
  // Both plain files count as present for the layout, so only the other three entries are missing.
  EXPECT_EQ(outcome.checks[0].detail, "missing: psyches/tracked, pulses, logs_latest");
  EXPECT_EQ(outcome.pass_count, 1u);
  EXPECT_EQ(outcome.warn_count, 2u);
  EXPECT_EQ(outcome.fail_count, 1u);
}

}  // namespace
}  // namespace nuv
