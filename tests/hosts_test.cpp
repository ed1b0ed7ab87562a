// The real agent hosts, as pinned in tests/hosts (installed by scripts/install-deps), after
// `nuv setup`: their own commands read what setup wrote and start nuv's MCP server, and their
// sessions run nuv's hooks. Every host runs without a login or a reachable model, in a scratch
// HOME, with every wait bounded; a host that is not installed is skipped, saying so.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process.hpp"
#include "common/text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct HostRun {
  std::optional<int> exit_code;  // nothing: it did not end in time and was killed
  int pid = 0;
  std::string out;
  std::string err;
};

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Variables of the developer's own set-up that would lead a host (or nuv) out of the scratch
// home, to a real account, or to a fixed owl.
constexpr const char* kClearedVariables[] = {"CLAUDE_CONFIG_DIR",
                                             "ANTHROPIC_API_KEY",
                                             "ANTHROPIC_AUTH_TOKEN",
                                             "ANTHROPIC_BASE_URL",
                                             "CLAUDE_CODE_OAUTH_TOKEN",
                                             "CODEX_HOME",
                                             "CODEX_API_KEY",
                                             "OPENAI_API_KEY",
                                             "OPENAI_BASE_URL",
                                             "GEMINI_API_KEY",
                                             "GOOGLE_API_KEY",
                                             "GOOGLE_GEMINI_BASE_URL",
                                             "GOOGLE_CLOUD_PROJECT",
                                             "GOOGLE_APPLICATION_CREDENTIALS",
                                             "XDG_CONFIG_HOME",
                                             "NUV_OWL",
                                             "OWL"};

class HostTest : public ::testing::Test {
 protected:
  HostTest()
      : home_(temp_.path() / "user"),
        project_(temp_.path() / "work" / "proj"),
        nuv_home_(nuv::path_text(temp_.path())) {
    for (const char* name : kClearedVariables) cleared_.emplace_back(name, std::nullopt);
    fs::create_directories(home_);
    fs::create_directories(project_);
    fs::create_directories(temp_.path() / "tmp");
    cleared_.emplace_back("HOME", nuv::path_text(home_));
    cleared_.emplace_back("USERPROFILE", nuv::path_text(home_));
    // Hosts leave crash reports in the temporary directory: the scratch one.
    cleared_.emplace_back("TMPDIR", nuv::path_text(temp_.path() / "tmp"));
  }

  // The host's launcher from tests/hosts, or nothing (the test is then skipped). Codex's and
  // Gemini CLI's launchers are Node.js scripts, so they also need node on PATH.
  static std::optional<fs::path> host(const char* name, bool needs_node) {
    const fs::path path = fs::path(NUV_HOSTS_BIN) / name;
    if (!fs::exists(path)) return std::nullopt;
    if (needs_node && !node_on_path()) return std::nullopt;
    return path;
  }

  static bool node_on_path() {
    const auto path = nuv_test::get_env("PATH");
    if (!path) return false;
    std::size_t at = 0;
    while (at <= path->size()) {
      const std::size_t end = std::min(path->find(':', at), path->size());
      if (end > at && fs::exists(fs::path(path->substr(at, end - at)) / "node")) return true;
      at = end + 1;
    }
    return false;
  }

  nuv_test::ProcessResult nuv(std::vector<std::string> words,
                              const std::map<std::string, std::string>& env = {}) const {
    words.insert(words.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(words, env);
  }

  // Runs a host in the project folder until it ends or `limit` passes (then it is killed),
  // reading both of its streams all along so that neither pipe fills up.
  // `watch` sees each line of either stream as it comes, with the child.
  using Watch = std::function<void(const std::string&, nuv_test::SpawnedProcess&)>;
  HostRun run_host(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, std::chrono::seconds limit,
                   const Watch& watch = {}) const {
    nuv_test::ScopedCurrentDir in_project(project_);
    nuv_test::SpawnedProcess child(argv, env);
    HostRun run;
    run.pid = child.pid();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool read = false;
      if (auto line = child.out_line(20ms)) {
        run.out += *line + "\n";
        if (watch) watch(*line, child);
        read = true;
      }
      if (auto line = child.err_line(20ms)) {
        run.err += *line + "\n";
        if (watch) watch(*line, child);
        read = true;
      }
      if (read) continue;
      if ((run.exit_code = child.wait_for_exit(0ms))) break;
    }
    if (!run.exit_code) child.kill();  // the destructor reaps it
    while (auto line = child.out_line(50ms)) run.out += *line + "\n";
    while (auto line = child.err_line(50ms)) run.err += *line + "\n";
    return run;
  }

  // A perch for `id` that is off line and holds one message from the test.
  void queue_message(const std::string& id, const std::string& body) const {
    // The test's own process keeps this first join live until the leave right after it.
    const auto joined = nuv({"join", id, "--pid", std::to_string(nuv::current_process_id())});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    ASSERT_EQ(nuv({"leave", id}).exit_code, 0);
    const auto sent = nuv({"send", id, body, "--from", "tester"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_EQ(pending(id), 1);
  }

  int pending(const std::string& id) const {
    const auto peek = nuv({"inbox", id, "--peek"});
    if (peek.exit_code != 0) return -1;
    return static_cast<int>(nlohmann::json::parse(peek.out)["messages"].size());
  }

  nlohmann::json info(const std::string& id) const {
    const auto text = read_file(temp_.path() / "owlery" / id / "info.json");
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  bool ready(const std::string& id) const {
    return fs::exists(temp_.path() / "owlery" / id / "ready");
  }

  void edit_json(const fs::path& path, const std::function<void(nlohmann::ordered_json&)>& edit) {
    auto text = read_file(path);
    auto json = text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json::object();
    edit(json);
    write_file(path, json.dump(2) + "\n");
  }

  nuv_test::TempHome temp_;
  fs::path home_;
  fs::path project_;
  std::string nuv_home_;
  std::deque<nuv_test::ScopedEnv> cleared_;  // a deque: the guards never move
};

constexpr const char* kOwl = "hostowl";

// Claude Code: `claude mcp list` starts the server setup wrote and reports it connected; a
// `claude -p` session without a login runs SessionStart, UserPromptSubmit and SessionEnd before
// it stops at "Not logged in": the owl joins for the claude process, the prompt hook takes the
// message that waited, and the owl leaves.
TEST_F(HostTest, ClaudeCode) {
  const auto claude = host("claude", false);
  if (!claude)
    GTEST_SKIP() << "Claude Code is not installed in tests/hosts: run scripts/install-deps";
  const auto setup = nuv({"setup", "claude"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  // The scratch folder is trusted, as a person would answer the first-run dialog.
  edit_json(home_ / ".claude.json", [&](nlohmann::ordered_json& json) {
    json["hasCompletedOnboarding"] = true;
    json["projects"][nuv::path_text(project_)]["hasTrustDialogAccepted"] = true;
  });
  // A hook of the user's own beside nuv's: while the session runs it keeps a copy of the owl's
  // record, which the leave at the session's end rewrites.
  const fs::path seen = home_ / "seen-info.json";
  const fs::path record = temp_.path() / "owlery" / kOwl / "info.json";
  edit_json(home_ / ".claude" / "settings.json", [&](nlohmann::ordered_json& json) {
    json["hooks"]["UserPromptSubmit"].push_back(
        {{"hooks",
          {{{"type", "command"},
            {"command", "cp '" + nuv::path_text(record) + "' '" + nuv::path_text(seen) + "'"}}}}});
  });
  const std::map<std::string, std::string> quiet = {
      {"DISABLE_AUTOUPDATER", "1"}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};

  const auto listed = run_host({claude->string(), "mcp", "list"}, quiet, 90s);
  ASSERT_TRUE(listed.exit_code.has_value()) << "claude mcp list did not end\n" << listed.out;
  EXPECT_NE(listed.out.find(std::string("nuv: ") + NUV_CLI_PATH + " mcp - \u2714 Connected"),
            std::string::npos)
      << listed.out << listed.err;

  queue_message(kOwl, "hello from the test");
  auto env = quiet;
  env["NUV_OWL"] = kOwl;
  const auto session = run_host({claude->string(), "-p", "hi"}, env, 120s);
  ASSERT_TRUE(session.exit_code.has_value()) << "claude -p did not end\n" << session.out;
  EXPECT_NE(session.out.find("Not logged in"), std::string::npos) << session.out << session.err;
  const auto seen_text = read_file(seen);
  ASSERT_TRUE(seen_text.has_value()) << "the user's own prompt hook did not run";
  const auto joined = nlohmann::json::parse(*seen_text, nullptr, false);
  ASSERT_TRUE(joined.is_object()) << *seen_text;
  EXPECT_EQ(joined["mode"], "claude-code");
  EXPECT_FALSE(joined["session_id"].get<std::string>().empty()) << joined.dump();
  // The owl is the claude process itself, not the shell its hook commands run in.
  EXPECT_EQ(joined["pid"], session.pid) << joined.dump() << " claude pid " << session.pid;
  EXPECT_EQ(info(kOwl)["pid"], "left") << "the session's end did not record the leave";
  EXPECT_EQ(pending(kOwl), 0) << "the prompt hook did not take the message";
  EXPECT_FALSE(ready(kOwl)) << "the owl did not leave";
}

// Codex: `codex mcp list` reads config.toml as setup wrote it (it lists servers without
// starting them). `codex exec` with a key that no server checks and the model address on a
// closed loopback port runs SessionStart and UserPromptSubmit from hooks.json (hook trust
// bypassed for this one run) before the model call fails, and SessionEnd when it is ended.
TEST_F(HostTest, Codex) {
  const auto codex = host("codex", true);
  if (!codex)
    GTEST_SKIP() << "Codex is not installed in tests/hosts, or node is not on PATH: run "
                    "scripts/install-deps";
  const std::map<std::string, std::string> env = {{"CODEX_HOME", nuv::path_text(home_ / ".codex")}};
  const auto setup = nuv({"setup", "codex"}, env);
  ASSERT_EQ(setup.exit_code, 0) << setup.err;

  const auto listed = run_host({codex->string(), "mcp", "list"}, env, 60s);
  ASSERT_TRUE(listed.exit_code.has_value()) << "codex mcp list did not end";
  EXPECT_EQ(*listed.exit_code, 0) << listed.err;
  bool found = false;
  for (std::size_t at = 0; at < listed.out.size();) {
    const std::size_t end = listed.out.find('\n', at);
    const std::string line = listed.out.substr(at, end - at);
    if (line.starts_with("nuv ") && line.find(NUV_CLI_PATH) != std::string::npos &&
        line.find(" mcp ") != std::string::npos && line.find("NUV_HOME=") != std::string::npos &&
        line.find("enabled") != std::string::npos)
      found = true;
    at = end == std::string::npos ? listed.out.size() : end + 1;
  }
  EXPECT_TRUE(found) << listed.out;

  queue_message(kOwl, "hello from the test");
  auto run_env = env;
  run_env["NUV_OWL"] = kOwl;
  run_env["CODEX_API_KEY"] = "offline-test-key";
  run_env["OPENAI_BASE_URL"] = "http://127.0.0.1:9/v1";
  // Without a model the turn waits for the network for good: once the prompt hook has run, the
  // test looks at the owl and then interrupts the session (Ctrl-C), which ends it.
  bool online_in_session = false;
  int pending_in_session = -1;
  bool interrupted = false;
  const auto session = run_host(
      {codex->string(), "exec", "--skip-git-repo-check", "--dangerously-bypass-hook-trust", "hi"},
      run_env, 150s, [&](const std::string& line, nuv_test::SpawnedProcess& child) {
        if (interrupted || line.find("hook: UserPromptSubmit Completed") == std::string::npos)
          return;
        online_in_session = ready(kOwl);
        pending_in_session = pending(kOwl);
        child.signal(SIGINT);
        interrupted = true;
      });
  ASSERT_TRUE(interrupted) << "the prompt hook never ran\n" << session.err;
  ASSERT_TRUE(session.exit_code.has_value()) << "codex exec did not end on Ctrl-C\n" << session.err;
  EXPECT_TRUE(online_in_session) << "the owl was not on line during the session";
  EXPECT_EQ(pending_in_session, 0) << "the prompt hook did not take the message";
  const auto joined = info(kOwl);
  ASSERT_TRUE(joined.is_object());
  EXPECT_FALSE(joined["session_id"].get<std::string>().empty()) << joined.dump();
  EXPECT_FALSE(ready(kOwl)) << "the owl did not leave";
}

// Gemini CLI: `gemini mcp list` in a trusted folder starts the server and reports it connected.
// `gemini -p` with an API key and the model address on a closed loopback port runs SessionStart
// and BeforeAgent before the model call fails, and SessionEnd as it exits.
TEST_F(HostTest, GeminiCli) {
  const auto gemini = host("gemini", true);
  if (!gemini)
    GTEST_SKIP() << "Gemini CLI is not installed in tests/hosts, or node is not on PATH: run "
                    "scripts/install-deps";
  const auto setup = nuv({"setup", "gemini"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  edit_json(home_ / ".gemini" / "trustedFolders.json",
            [&](nlohmann::ordered_json& json) { json[nuv::path_text(project_)] = "TRUST_FOLDER"; });

  const auto listed = run_host({gemini->string(), "mcp", "list"}, {}, 120s);
  ASSERT_TRUE(listed.exit_code.has_value()) << "gemini mcp list did not end";
  // Gemini CLI prints the list on standard error.
  const std::string printed = listed.out + listed.err;
  const auto server_line = printed.find(std::string("nuv: ") + NUV_CLI_PATH + " mcp (stdio)");
  ASSERT_NE(server_line, std::string::npos) << printed;
  const std::string line =
      printed.substr(server_line, printed.find('\n', server_line) - server_line);
  EXPECT_NE(line.find("Connected"), std::string::npos) << line;

  edit_json(home_ / ".gemini" / "settings.json", [](nlohmann::ordered_json& json) {
    json["security"]["auth"]["selectedType"] = "gemini-api-key";
  });
  queue_message(kOwl, "hello from the test");
  const std::map<std::string, std::string> env = {{"NUV_OWL", kOwl},
                                                  {"GEMINI_API_KEY", "offline-test-key"},
                                                  {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9"}};
  const auto session = run_host({gemini->string(), "-p", "hi"}, env, 180s);
  ASSERT_TRUE(session.exit_code.has_value()) << "gemini -p did not end\n" << session.err;
  const auto joined = info(kOwl);
  ASSERT_TRUE(joined.is_object());
  EXPECT_FALSE(joined["session_id"].get<std::string>().empty()) << joined.dump();
  EXPECT_EQ(pending(kOwl), 0) << "the prompt hook did not take the message";
  EXPECT_FALSE(ready(kOwl)) << "the owl did not leave";
}

}  // namespace
