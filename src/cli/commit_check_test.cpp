// The commit check against reservations, run by hand and from git's own pre-commit hook, in
// temporary repositories with their own local configuration.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/setup_git.hpp"
#include "common/process.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/reserve.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

#ifndef _WIN32
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string stored_form(const fs::path& path) { return nuv::path_text(path); }

std::string git_program() {
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"})
    if (fs::exists(candidate)) return candidate;
  return {};
}

// A repository of its own under the test's home, configured locally; git reads no global or
// system configuration (HOME is the temporary home).
class Repo {
 public:
  Repo(const fs::path& home, const std::string& name)
      : home_(home), dir_(fs::weakly_canonical(home) / name) {
    fs::create_directories(dir_);
    run({"init", "-q"});
    run({"config", "user.name", "Test Owl"});
    run({"config", "user.email", "owl@example.invalid"});
    run({"config", "commit.gpgsign", "false"});
  }
  const fs::path& dir() const { return dir_; }

  // git -C <repo> args..., with `extra` in its environment.
  nuv_test::ProcessResult run(const std::vector<std::string>& args,
                              std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> argv = {git_program(), "-C", nuv::path_text(dir_)};
    argv.insert(argv.end(), args.begin(), args.end());
    extra.emplace("HOME", nuv::path_text(home_));
    extra.emplace("GIT_CONFIG_NOSYSTEM", "1");
    return nuv_test::run_process(argv, extra);
  }

  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

 private:
  fs::path home_;
  fs::path dir_;
};

// Neither variable names an owl: the committer is found by its processes.
const std::map<std::string, std::string> kNoNamedOwl = {{"OWL", ""}, {"NUV_OWL", ""}};

nuv_test::ProcessResult check_staged(const Repo& repo, std::map<std::string, std::string> env) {
  nuv_test::ScopedCurrentDir in_repo(repo.dir());
  return nuv_test::run_process({NUV_CLI_PATH, "reservations", "--check-staged"}, env);
}

void reserve(const std::string& id, const fs::path& path, const std::string& reason) {
  nuv::ReserveRequest request;
  request.owl_id = id;
  request.paths = {nuv::path_text(path)};
  request.reason = reason;
  const auto done = nuv::reserve_result(request);
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(done->conflicts.empty());
}

std::vector<std::string> conflict_files(const std::string& out) {
  std::vector<std::string> files;
  const json parsed = json::parse(out);
  for (const auto& entry : parsed.at("conflicts"))
    files.push_back(entry.at("file").get<std::string>());
  return files;
}

// A rename counts by both names; the committer's own reservations never stop it, whether it is
// named or found as the agent process above git.
TEST(CheckStaged, RenamesCountByBothNamesAndTheCommitterIsFoundAboveGit) {
  if (git_program().empty()) GTEST_SKIP() << "git is not installed";
  nuv_test::TempHome home;
  Repo repo(home.path(), "repo");
  repo.write("held.cpp", "held\n");
  repo.write("plain.cpp", "plain\n");
  ASSERT_EQ(repo.run({"add", "."}).exit_code, 0);
  ASSERT_EQ(repo.run({"commit", "-q", "-m", "start"}).exit_code, 0);

  // This test process stands for the agent: the owl names it, as a session's owl names its agent.
  nuv::JoinRequest join;
  join.id = "alice";
  join.pid = nuv::current_process_id();
  ASSERT_OK(nuv::join_result(join));
  reserve("alice", repo.dir() / "held.cpp", "refactoring");
  reserve("alice", repo.dir() / "incoming.cpp", "");

  ASSERT_EQ(repo.run({"mv", "held.cpp", "moved.cpp"}).exit_code, 0);
  ASSERT_EQ(repo.run({"mv", "plain.cpp", "incoming.cpp"}).exit_code, 0);
  const auto as_bob = check_staged(repo, {{"OWL", "bob"}});
  EXPECT_EQ(as_bob.exit_code, 1) << as_bob.out << as_bob.err;
  auto files = conflict_files(as_bob.out);
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{stored_form(repo.dir() / "held.cpp"),
                                             stored_form(repo.dir() / "incoming.cpp")}));

  const auto as_alice = check_staged(repo, kNoNamedOwl);
  EXPECT_EQ(as_alice.exit_code, 0) << as_alice.out << as_alice.err;
  EXPECT_EQ(as_alice.out, "{\"conflicts\":[]}\n");
}

// A store that cannot be read stops the commit with a reason, never lets it through.
TEST(CheckStaged, FailsClosedOnALockedOrCorruptStore) {
  if (git_program().empty()) GTEST_SKIP() << "git is not installed";
  nuv_test::TempHome home;
  Repo repo(home.path(), "repo");
  repo.write("a.cpp", "a\n");
  ASSERT_EQ(repo.run({"add", "a.cpp"}).exit_code, 0);
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_OK(keeper);
  nuv::JoinRequest join;
  join.id = "alice";
  join.pid = keeper->pid();
  ASSERT_OK(nuv::join_result(join));
  reserve("alice", repo.dir() / "elsewhere.cpp", "");
  const std::map<std::string, std::string> as_bob = {{"OWL", "bob"}};
  ASSERT_EQ(check_staged(repo, as_bob).exit_code, 0);
  {
    auto locker = nuv::open_connection(nuv::reservations_path());
    ASSERT_OK(locker);
    ASSERT_OK(nuv::run_script(*locker,
                              "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                              "DELETE FROM claims WHERE 0"));
    const auto locked = check_staged(repo, as_bob);
    EXPECT_EQ(locked.exit_code, 1);
    EXPECT_NE(locked.err.find("could not check"), std::string::npos) << locked.err;
    EXPECT_EQ(locked.out, "");
  }
  for (const char* suffix : {"-wal", "-shm"})
    fs::remove(nuv::path_text(nuv::reservations_path()) + suffix);
  std::ofstream(nuv::reservations_path(), std::ios::binary | std::ios::trunc)
      << std::string(8192, 'x');
  const auto corrupt = check_staged(repo, as_bob);
  EXPECT_EQ(corrupt.exit_code, 1);
  EXPECT_NE(corrupt.err.find("could not check"), std::string::npos) << corrupt.err;
}

// Installing into a hook and taking it out again gives back the hook byte for byte; a second
// install changes nothing; a hook in another language is left for chaining.
TEST(SetupGit, BlockRoundTripsThroughEveryKindOfHook) {
  const std::string block = nuv::cli::git_hook_block("/opt/nuv dir/nuv", "/tmp/home");
  struct Case {
    const char* name;
    std::optional<std::string> hook;
    bool takes_block;
  };
  const Case cases[] = {
      {"no hook", std::nullopt, true},
      {"sh", "#!/bin/sh\nexec make lint\n", true},
      {"bash through env", "#!/usr/bin/env bash\nset -e\nnpm test\n", true},
      {"sh with options, no final newline", "#!/bin/sh -e\ntrue", true},
      {"python", "#!/usr/bin/env python3\nprint('hi')\n", false},
      {"no interpreter line", "make lint\n", false},
      {"CRLF shell script", "#!/bin/sh\r\nmake lint\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = nuv::cli::git_hook_with_block(c.hook, block);
    if (!c.takes_block) {
      EXPECT_FALSE(installed.has_value());
      continue;
    }
    ASSERT_TRUE(installed.has_value());
    EXPECT_TRUE(installed->starts_with("#!"));
    EXPECT_NE(installed->find(block), std::string::npos);
    EXPECT_EQ(nuv::cli::git_hook_with_block(*installed, block), *installed) << "idempotent";
    // A block written by an older nuv (another path) is replaced, not added to.
    const std::string other = nuv::cli::git_hook_block("/usr/bin/nuv", std::nullopt);
    const auto replaced = nuv::cli::git_hook_with_block(*installed, other);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->find(block), std::string::npos);
    EXPECT_NE(replaced->find(other), std::string::npos);
    EXPECT_EQ(nuv::cli::git_hook_without_block(*installed), c.hook) << "byte-exact removal";
  }
}

// nuv setup git in a real repository: with and without core.hooksPath, with the repository's
// own hook (a shell script, and a program in another language), and a real commit refused.
TEST(SetupGit, RealCommitsRefusedNamingTheHolderAndRemovalRestores) {
  if (git_program().empty()) GTEST_SKIP() << "git is not installed";
  const bool have_awk = fs::exists("/usr/bin/awk");
  struct Case {
    const char* name;
    const char* hooks_path;  // core.hooksPath, or nullptr
    std::optional<std::string> own_hook;
  };
  const std::string shell_hook = "#!/bin/sh\necho own >> own-hook-ran\n";
  const std::string awk_hook = "#!/usr/bin/awk -f\nBEGIN { print \"own\" >> \"own-hook-ran\" }\n";
  std::vector<Case> cases = {
      {"no hook", nullptr, std::nullopt},
      {"own shell hook", nullptr, shell_hook},
      {"hooksPath, own shell hook", ".githooks", shell_hook},
      {"hooksPath, no hook", "hooks-elsewhere", std::nullopt},
  };
  if (have_awk) cases.push_back({"own awk hook, chained", nullptr, awk_hook});
  nuv_test::TempHome home;
  auto keeper = nuv_test::ChildProcess::start();
  ASSERT_OK(keeper);
  nuv::JoinRequest join;
  join.id = "alice";
  join.pid = keeper->pid();
  ASSERT_OK(nuv::join_result(join));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo(home.path(), "repo" + std::to_string(n++));
    if (c.hooks_path) {
      ASSERT_EQ(repo.run({"config", "core.hooksPath", c.hooks_path}).exit_code, 0);
    }
    const fs::path hooks = repo.dir() / (c.hooks_path ? c.hooks_path : ".git/hooks");
    const fs::path hook = hooks / "pre-commit";
    if (c.own_hook) {
      repo.write(nuv::path_text(fs::relative(hook, repo.dir())), *c.own_hook);
      fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
    }
    const auto setup = [&](std::vector<std::string> words) {
      nuv_test::ScopedCurrentDir in_repo(repo.dir());
      std::vector<std::string> argv = {NUV_CLI_PATH, "setup", "git"};
      argv.insert(argv.end(), words.begin(), words.end());
      return nuv_test::run_process(argv, {{"HOME", nuv::path_text(home.path())}});
    };
    EXPECT_EQ(setup({"--check"}).exit_code, 1) << "not installed yet";
    const auto installed = setup({});
    ASSERT_EQ(installed.exit_code, 0) << installed.err;
    EXPECT_EQ(json::parse(installed.out).at("hook"), nuv::path_text(hook.lexically_normal()));
    EXPECT_EQ(setup({"--check"}).exit_code, 0);
    EXPECT_EQ(json::parse(setup({}).out).at("change"), "unchanged");

    reserve("alice", repo.dir() / "held.cpp", "mid-refactor");
    repo.write("held.cpp", "x\n");
    ASSERT_EQ(repo.run({"add", "held.cpp"}).exit_code, 0);
    const auto refused = repo.run({"commit", "-q", "-m", "touch held"}, {{"OWL", "bob"}});
    EXPECT_NE(refused.exit_code, 0);
    const std::string said = refused.out + refused.err;
    EXPECT_NE(said.find("alice"), std::string::npos) << said;
    EXPECT_NE(said.find("mid-refactor"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(repo.dir() / "own-hook-ran")) << "the check runs first";
    // The holder's own commit goes through, and so does the repository's own hook's work.
    const auto own = repo.run({"commit", "-q", "-m", "alice's"}, {{"OWL", "alice"}});
    EXPECT_EQ(own.exit_code, 0) << own.out << own.err;
    EXPECT_EQ(fs::exists(repo.dir() / "own-hook-ran"), c.own_hook.has_value());

    const auto removed = setup({"--remove"});
    ASSERT_EQ(removed.exit_code, 0) << removed.err;
    if (c.own_hook) {
      std::ifstream in(hook, std::ios::binary);
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(now, *c.own_hook);
    } else {
      EXPECT_FALSE(fs::exists(hook));
    }
    EXPECT_FALSE(fs::exists(hooks / "pre-commit.nuv-chained"));
    EXPECT_EQ(json::parse(setup({"--remove"}).out).at("change"), "unchanged");
  }
}

}  // namespace
#endif
