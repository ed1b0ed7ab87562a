// Every ```console block of README.md, run with the built nuv in a scratch home and compared
// with what the block shows, so that the README cannot drift from the tool.
//
// A block is a series of commands, each a line "$ COMMAND" or "NAME$ COMMAND" (NAME's shell
// has OWL=NAME), followed by the lines it prints (standard output and standard error as one
// stream). Each command runs through /bin/sh in order; one block shares one home, one project
// directory and one set of owls, and every block starts from nothing. Times, process ids,
// ports, keys and the scratch directory differ from run to run and are masked on both sides.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/text.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How the scratch directory is shown in README: a reader's own is some other temporary path.
constexpr std::string_view kShownScratch = "/tmp/demo";
// No command of README waits longer than this; one that does is killed and reported.
constexpr milliseconds kCommandDeadline{20000};

struct Step {
  int line = 0;          // README line of the command, for failure messages
  std::string owl;       // NAME of a "NAME$ " prompt; empty for "$ "
  std::string command;   // what runs through /bin/sh
  std::string expected;  // the lines shown after it, each ending in '\n'
};

struct Block {
  int line = 0;  // README line of the opening fence
  std::vector<Step> steps;
};

// The prompt of a command line: "$ " or "NAME$ " with NAME a plain word. Nothing otherwise.
std::optional<std::pair<std::string, std::string>> prompt_of(const std::string& line) {
  static const std::regex prompt(R"(^([A-Za-z][A-Za-z0-9_-]*)?\$ (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, prompt)) return std::nullopt;
  return std::pair{m[1].str(), m[2].str()};
}

// Every ```console block of a Markdown text, in order.
std::vector<Block> console_blocks(const std::string& markdown) {
  std::vector<Block> blocks;
  std::istringstream in(markdown);
  std::string line;
  int number = 0;
  std::optional<Block> open;
  bool in_other_fence = false;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (open) {
      if (line.starts_with("```")) {
        blocks.push_back(std::move(*open));
        open.reset();
      } else if (auto prompt = prompt_of(line)) {
        open->steps.push_back(Step{number, prompt->first, prompt->second, {}});
      } else if (open->steps.empty()) {
        throw std::runtime_error("README line " + std::to_string(number) +
                                 ": a console block must begin with a command");
      } else {
        open->steps.back().expected += line + "\n";
      }
      continue;
    }
    if (!line.starts_with("```")) continue;
    if (in_other_fence) {
      in_other_fence = false;
    } else if (line == "```console") {
      open = Block{number, {}};
    } else {
      in_other_fence = true;
    }
  }
  if (open)
    throw std::runtime_error("README: the console block at line " + std::to_string(open->line) +
                             " is never closed");
  return blocks;
}

// The text with what changes from run to run replaced by fixed words.
std::string masked(std::string text) {
  static const std::vector<std::pair<std::regex, std::string>> masks = {
      // Dates and times, in the text forms and in RFC 3339.
      {std::regex(R"(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})?)"),
       "<time>"},
      // Seconds since 1970 (created_at, expires_at): ten digits until the year 2286.
      {std::regex(R"(\b\d{10}\b)"), "<seconds>"},
      {std::regex(R"((pid\W{1,3})\d+)"), "$1<pid>"},
      {std::regex(R"((LIVE\W{1,3})\d+)"), "$1<pid>"},
      {std::regex(R"(((?:127\.\d+\.\d+\.\d+|\[::1\]|localhost):)\d+)"), "$1<port>"},
      {std::regex(R"(\b[0-9a-f]{32}\b)"), "<key>"},
      // An owl's age in list's text form (after its ONLINE column), with the padding that lines
      // the columns up: a slow run makes it wider.
      {std::regex(R"((yes|no) +\d+[smhd] +)"), "$1 <age> "},
  };
  for (const auto& [pattern, word] : masks) text = std::regex_replace(text, pattern, word);
  return text;
}

std::string replace_all(std::string text, const std::string& from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct ShellRun {
  std::string output;  // standard output and standard error, as one stream
  int exit_code = -1;
  bool timed_out = false;
};

// Runs `command` through /bin/sh with exactly `env`, standard input empty, in `dir`. The
// shell leads a process group of its own, so that a command still running at the deadline is
// ended whole, whatever it started.
ShellRun run_shell(const std::string& command, const std::map<std::string, std::string>& env,
                   const fs::path& dir) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  Fd out_r, out_w;
  out_r.fd = fds[0];
  out_w.fd = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  out_w.reset();

  ShellRun run;
  const auto deadline = steady_clock::now() + kCommandDeadline;
  while (out_r.fd >= 0) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{out_r.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out_r.fd, buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      out_r.reset();
    }
  }
  // The group is this test's own: the shell and whatever it started and left running.
  if (run.timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

std::string read_readme() {
  std::ifstream in(NUV_README_PATH, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + std::string(NUV_README_PATH));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment every command gets: the caller's, less what would make nuv act for an owl
// or a session of the person running the tests, with the scratch home and the built nuv first
// on PATH.
std::map<std::string, std::string> scratch_env(const fs::path& scratch) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* name :
       {"OWL", "NUV_OWL", "LIVE", "NUV_FORMAT", "CLAUDE_ENV_FILE", "CODEX_HOME", "XDG_DATA_HOME"})
    env.erase(name);
  const std::string bin = nuv::path_text(fs::path(NUV_CLI_PATH).parent_path());
  env["PATH"] = bin + (env.contains("PATH") ? ":" + env["PATH"] : "");
  env["NUV_HOME"] = nuv::path_text(scratch / "home");
  env["HOME"] = nuv::path_text(scratch);
  env["CLAUDE_ENV_FILE"] = nuv::path_text(scratch / "claude-env");
  env["TZ"] = "UTC";
  env["NO_COLOR"] = "1";
  return env;
}

struct Mismatch {
  int line = 0;
  std::string owl;
  std::string command;
  std::string expected;
  std::string actual;
};

// Runs a block's commands in order in a fresh scratch directory; every step whose output
// differs from README, after masking.
std::vector<Mismatch> run_block(const Block& block) {
  nuv_test::TempHome scratch;
  const fs::path project = scratch.path() / "proj";
  fs::create_directories(project);
  // Private, as nuv makes a home it creates: an open one draws a warning at every join.
  fs::create_directories(scratch.path() / "home");
  fs::permissions(scratch.path() / "home", fs::perms::owner_all, fs::perm_options::replace);
  const std::map<std::string, std::string> base = scratch_env(scratch.path());
  const std::string scratch_text = nuv::path_text(scratch.path());

  std::vector<Mismatch> mismatches;
  for (const Step& step : block.steps) {
    auto env = base;
    if (!step.owl.empty()) env["OWL"] = step.owl;
    const ShellRun run = run_shell(step.command, env, project);
    std::string actual = replace_all(run.output, scratch_text, kShownScratch);
    if (run.timed_out)
      actual +=
          "(still running after " + std::to_string(kCommandDeadline.count()) + " ms: killed)\n";
    if (masked(actual) != masked(step.expected))
      mismatches.push_back({step.line, step.owl, step.command, step.expected, actual});
  }
  return mismatches;
}

void expect_no_mismatch(const std::vector<Mismatch>& mismatches) {
  for (const Mismatch& m : mismatches) {
    ADD_FAILURE() << "README.md line " << m.line << ": " << m.owl << "$ " << m.command
                  << "\n--- README shows:\n"
                  << m.expected << "--- nuv printed:\n"
                  << m.actual;
  }
}

std::vector<Block> readme_blocks() {
  try {
    return console_blocks(read_readme());
  } catch (const std::exception&) {
    // Reported by the ReadmeParses case rather than aborting test discovery.
    return {};
  }
}

// Names a block by its line in failure messages instead of dumping its bytes.
void PrintTo(const Block& block, std::ostream* os) { *os << "README.md line " << block.line; }

class ReadmeConsole : public testing::TestWithParam<Block> {};

TEST_P(ReadmeConsole, PrintsWhatReadmeShows) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh to run README's commands with";
  expect_no_mismatch(run_block(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeConsole, testing::ValuesIn(readme_blocks()),
                         [](const testing::TestParamInfo<Block>& info) {
                           return "line_" + std::to_string(info.param.line);
                         });

TEST(ReadmeBlocks, ReadmeParsesAndHasSessions) {
  const std::vector<Block> blocks = console_blocks(read_readme());
  ASSERT_GE(blocks.size(), 3u) << "README shows too few console sessions to be a guide";
  for (const Block& block : blocks) EXPECT_FALSE(block.steps.empty()) << "line " << block.line;
}

TEST(ReadmeBlocks, ParsesPromptsOutputAndOtherFences) {
  const std::string text =
      "intro\n"
      "```sh\n"
      "$ not a command of a console block\n"
      "```\n"
      "```console\n"
      "$ nuv list\n"
      "line one\n"
      "alice$ nuv whoami\n"
      "```\n";
  const std::vector<Block> blocks = console_blocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].line, 5);
  ASSERT_EQ(blocks[0].steps.size(), 2u);
  EXPECT_EQ(blocks[0].steps[0].owl, "");
  EXPECT_EQ(blocks[0].steps[0].command, "nuv list");
  EXPECT_EQ(blocks[0].steps[0].expected, "line one\n");
  EXPECT_EQ(blocks[0].steps[1].owl, "alice");
  EXPECT_EQ(blocks[0].steps[1].line, 8);
  EXPECT_EQ(blocks[0].steps[1].expected, "");

  EXPECT_THROW(console_blocks("```console\nno prompt first\n```\n"), std::runtime_error);
  EXPECT_THROW(console_blocks("```console\n$ nuv list\n"), std::runtime_error);
}

TEST(ReadmeBlocks, MasksOnlyWhatChangesFromRunToRun) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"From bob at 2026-12-16 09:12:22 UTC:", "From bob at 2027-01-02 23:59:01 UTC:", true},
      {"From bob at 2026-12-16 09:12:22 UTC:", "From eve at 2026-12-16 09:12:22 UTC:", false},
      {R"({"created_at":1797412342})", R"({"created_at":1800000000})", true},
      {R"({"id":1,"created_at":1797412342})", R"({"id":2,"created_at":1797412342})", false},
      {"export LIVE='10703'", "export LIVE='99'", true},
      {"nuv: bob listening on 127.0.0.1:40515", "nuv: bob listening on 127.0.0.1:1234", true},
      {"key 0123456789abcdef0123456789abcdef", "key fedcba9876543210fedcba9876543210", true},
      {"PENDING 1", "PENDING 2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(masked(c.a) == masked(c.b), c.same) << c.a << " / " << c.b;
  }
}

// The comparison itself must catch drift: a block whose shown output is wrong by one word
// fails, and the same block with the true output passes.
TEST(ReadmeBlocks, CatchesDrift) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh";
  const auto blocks = console_blocks(
      "```console\n"
      "alice$ nuv join $OWL\n"
      "{\"owl_id\":\"alice\",\"is_live\":true}\n"
      "$ nuv whoami --id alice\n"
      "{\"owl_id\":\"alice\",\"is_live\":false}\n"
      "```\n");
  ASSERT_EQ(blocks.size(), 1u);
  const std::vector<Mismatch> wrong = run_block(blocks[0]);
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].command, "nuv whoami --id alice");
  EXPECT_EQ(wrong[0].actual, "{\"owl_id\":\"alice\",\"is_live\":true}\n");

  Block fixed = blocks[0];
  fixed.steps[1].expected = wrong[0].actual;
  expect_no_mismatch(run_block(fixed));
}

}  // namespace
