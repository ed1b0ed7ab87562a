// The real agent hosts, as pinned in tests/hosts (installed by scripts/install-deps), after
// `nuv setup`: their own commands read what setup wrote and start nuv's MCP server, and their
// sessions run nuv's hooks. Every host runs without a login in a scratch HOME, with every wait
// bounded: first with no reachable model, then driven by a scripted model on loopback
// (tests/hosts/model_server.mjs) so that the host really calls tools and every hook really
// answers. A host that is not installed is skipped, saying so.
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
#include <thread>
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

  static bool node_on_path() { return node_path().has_value(); }

  static std::optional<fs::path> node_path() {
    const auto path = nuv_test::get_env("PATH");
    if (!path) return std::nullopt;
    std::size_t at = 0;
    while (at <= path->size()) {
      const std::size_t end = std::min(path->find(':', at), path->size());
      const fs::path node = fs::path(path->substr(at, end - at)) / "node";
      if (end > at && fs::exists(node)) return node;
      at = end + 1;
    }
    return std::nullopt;
  }

  nuv_test::ProcessResult nuv(std::vector<std::string> words,
                              const std::map<std::string, std::string>& env = {}) const {
    words.insert(words.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(words, env);
  }

  // Runs a host in the project folder until it ends or `limit` passes (then it is killed),
  // reading both of its streams all along so that neither pipe fills up.
  // `watch` sees each line of either stream as it comes, with the child. With `input`, the host
  // reads it from a pipe that stays open until the watch closes it (or the host ends).
  using Watch = std::function<void(const std::string&, nuv_test::SpawnedProcess&)>;
  HostRun run_host(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, std::chrono::seconds limit,
                   const Watch& watch = {},
                   const std::optional<std::string>& input = std::nullopt) const {
    nuv_test::ScopedCurrentDir in_project(project_);
    nuv_test::SpawnedProcess child(argv, env, input.has_value());
    if (input) child.write_input(*input);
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

// The scripted model (tests/hosts/model_server.mjs, run by node) on a loopback port, and the
// requests a host sent it. The server ends when its input closes or the process is killed: the
// destructor does both.
class ScriptedModel {
 public:
  ScriptedModel(const fs::path& node, const fs::path& dir, const nlohmann::json& script)
      : log_(dir / "model-requests.jsonl") {
    const fs::path script_file = dir / "model-script.json";
    write_file(script_file, script.dump());
    const fs::path server =
        fs::path(NUV_HOSTS_BIN).parent_path().parent_path() / "model_server.mjs";
    server_.emplace(std::vector<std::string>{node.string(), server.string(), script_file.string(),
                                             log_.string()},
                    std::map<std::string, std::string>{}, true);
    if (auto line = server_->out_line(30s); line && line->starts_with("listening "))
      port_ = std::stoi(line->substr(10));
  }

  // The port it listens on; 0 when it did not start listening in time.
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The body of the request of the conversation that step `step` of the script answered.
  std::optional<std::string> answered_by(int step) const {
    for (const auto& request : requests())
      if (request["step"].is_number() && request["step"] == step)
        return request["body"].get<std::string>();
    return std::nullopt;
  }

  // Every request in the order it came: {"n", "at", "path", "step", "body"}.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> all;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_object()) all.push_back(std::move(request));
    }
    return all;
  }

 private:
  fs::path log_;
  std::optional<nuv_test::SpawnedProcess> server_;
  int port_ = 0;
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
// `gemini -p` with an API key and a scripted model that only answers "done" runs SessionStart and
// BeforeAgent before the model call, and SessionEnd as it exits. (A closed port would do as well,
// but Gemini CLI retries it for half a minute.)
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
  const auto node = node_path();
  ASSERT_TRUE(node.has_value());
  ScriptedModel model(*node, temp_.path(), nlohmann::json::array({{{"say", "done"}}}));
  ASSERT_NE(model.port(), 0) << "the scripted model did not start";
  const std::map<std::string, std::string> env = {{"NUV_OWL", kOwl},
                                                  {"GEMINI_API_KEY", "offline-test-key"},
                                                  {"GOOGLE_GEMINI_BASE_URL", model.base_url()}};
  const auto session = run_host({gemini->string(), "-p", "hi"}, env, 180s);
  ASSERT_TRUE(session.exit_code.has_value()) << "gemini -p did not end\n" << session.err;
  const auto joined = info(kOwl);
  ASSERT_TRUE(joined.is_object());
  EXPECT_FALSE(joined["session_id"].get<std::string>().empty()) << joined.dump();
  EXPECT_EQ(pending(kOwl), 0) << "the prompt hook did not take the message";
  const auto asked = model.answered_by(0);
  ASSERT_TRUE(asked.has_value()) << "no model request\n" << session.err;
  EXPECT_NE(asked->find("hello from the test"), std::string::npos)
      << "the model was not shown the message";
  EXPECT_FALSE(ready(kOwl)) << "the owl did not leave";
}

enum class Host { Claude, Codex, Gemini };

struct HostCase {
  const char* name;
  Host host;
  const char* launcher;  // in tests/hosts/node_modules/.bin
  bool needs_node;
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << c.name; }

constexpr HostCase kHostCases[] = {
    {"ClaudeCode", Host::Claude, "claude", false},
    {"Codex", Host::Codex, "codex", true},
    {"GeminiCli", Host::Gemini, "gemini", true},
};
constexpr HostCase kIdleWaitCases[] = {kHostCases[1], kHostCases[2]};

// The texts the test sends to the session's owl; each names the moment it was sent.
constexpr const char* kToolMail = "mail-sent-while-a-tool-runs";
constexpr const char* kStopMail = "mail-sent-as-the-turn-ends";

class ScriptedHostTest : public HostTest, public ::testing::WithParamInterface<HostCase> {
 protected:
  // `nuv setup` for the host, then what a person does once before a first session (trust the
  // folder, pick the key login), and the host's own checks for updates turned off.
  void set_up_host(Host host, const std::vector<std::string>& options = {}) {
    std::vector<std::string> words = {"setup", host_word(host)};
    words.insert(words.end(), options.begin(), options.end());
    const auto setup = nuv(words, host_env(host));
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    switch (host) {
      case Host::Claude:
        edit_json(home_ / ".claude.json", [&](nlohmann::ordered_json& json) {
          json["hasCompletedOnboarding"] = true;
          json["projects"][nuv::path_text(project_)]["hasTrustDialogAccepted"] = true;
        });
        break;
      case Host::Codex:
        break;
      case Host::Gemini:
        edit_json(home_ / ".gemini" / "trustedFolders.json", [&](nlohmann::ordered_json& json) {
          json[nuv::path_text(project_)] = "TRUST_FOLDER";
        });
        edit_json(home_ / ".gemini" / "settings.json", [](nlohmann::ordered_json& json) {
          json["security"]["auth"]["selectedType"] = "gemini-api-key";
          json["general"]["disableAutoUpdate"] = true;
          json["general"]["disableUpdateNag"] = true;
          json["privacy"]["usageStatisticsEnabled"] = false;
        });
        break;
    }
  }

  static std::string host_word(Host host) {
    switch (host) {
      case Host::Claude:
        return "claude";
      case Host::Codex:
        return "codex";
      case Host::Gemini:
        return "gemini";
    }
    return {};
  }

  std::map<std::string, std::string> host_env(Host host) const {
    if (host == Host::Codex) return {{"CODEX_HOME", nuv::path_text(home_ / ".codex")}};
    return {};
  }

  // A harmless command, in the host's own shell tool.
  static nlohmann::json shell_call(Host host) {
    switch (host) {
      case Host::Claude:
        return {{"tool", "Bash"}, {"args", {{"command", "echo hi"}, {"description", "Say hi"}}}};
      case Host::Codex:
        return {{"tool", "exec_command"}, {"args", {{"cmd", "echo hi"}}}};
      case Host::Gemini:
        return {{"tool", "run_shell_command"}, {"args", {{"command", "echo hi"}}}};
    }
    return {};
  }

  // A new file `path` with one line, in the host's own file-writing tool.
  static nlohmann::json write_call(Host host, const std::string& path) {
    switch (host) {
      case Host::Claude:
        return {{"tool", "Write"}, {"args", {{"file_path", path}, {"content", "x\n"}}}};
      case Host::Codex:
        // This model has no apply_patch tool of its own: Codex takes the patch from its shell
        // tool and applies it as apply_patch.
        return {{"tool", "exec_command"},
                {"args",
                 {{"cmd", "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: " + path +
                              "\n+x\n*** End Patch\nEOF\n"}}}};
      case Host::Gemini:
        return {{"tool", "write_file"}, {"args", {{"file_path", path}, {"content", "x\n"}}}};
    }
    return {};
  }

  // The host's one-prompt session against the scripted model at `base_url`, in the project.
  std::pair<std::vector<std::string>, std::map<std::string, std::string>> scripted_session(
      Host host, const fs::path& launcher, const std::string& base_url) const {
    auto env = host_env(host);
    env["NUV_OWL"] = kOwl;
    switch (host) {
      case Host::Claude:
        env["ANTHROPIC_BASE_URL"] = base_url;
        env["ANTHROPIC_API_KEY"] = "offline-test-key";
        env["DISABLE_AUTOUPDATER"] = "1";
        env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
        return {{launcher.string(), "-p", "start", "--output-format", "stream-json", "--verbose",
                 "--allowedTools", "Bash", "Write"},
                env};
      case Host::Codex:
        env["CODEX_API_KEY"] = "offline-test-key";
        return {
            {launcher.string(), "exec", "--skip-git-repo-check", "--dangerously-bypass-hook-trust",
             "--dangerously-bypass-approvals-and-sandbox", "-c",
             "model_providers.scripted={name=\"scripted\",base_url=\"" + base_url +
                 "/v1\",wire_api=\"responses\",env_key=\"CODEX_API_KEY\"}",
             "-c", "model_provider=scripted", "-m", "gpt-5.2", "start"},
            env};
      case Host::Gemini:
        env["GOOGLE_GEMINI_BASE_URL"] = base_url;
        env["GEMINI_API_KEY"] = "offline-test-key";
        return {{launcher.string(), "-m", "gemini-2.5-flash", "-p", "start", "--yolo"}, env};
    }
    return {};
  }

  // Claude Code in print mode stays up about 30 s after its answer while the asynchronous Stop
  // hook (the idle waiter) runs: once the model has answered step `last` and the answer is out,
  // the test interrupts it instead. (A message left at the end of a turn may come through that
  // waiter, as a new turn after an answer.) Other hosts end by themselves.
  static Watch end_after_answer(Host host, const ScriptedModel& model, int last) {
    if (host != Host::Claude) return {};
    return [&model, last, interrupted = false](const std::string& line,
                                               nuv_test::SpawnedProcess& child) mutable {
      if (interrupted || !is_result(line) || !model.answered_by(last)) return;
      child.signal(SIGINT);
      interrupted = true;
    };
  }

  // Whether a line of Claude Code's stream-json output is the answer that ends a turn.
  static bool is_result(const std::string& line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    return event.is_object() && event.value("type", "") == "result";
  }

  // Another owl, live for as long as the test process, holding `path` exclusively.
  void reserve_for_keeper(const fs::path& path) const {
    const auto joined = nuv({"join", "keeper", "--pid", std::to_string(nuv::current_process_id())});
    ASSERT_EQ(joined.exit_code, 0) << joined.err;
    const auto held =
        nuv({"reserve", nuv::path_text(path), "--id", "keeper", "--reason", "the test holds it"});
    ASSERT_EQ(held.exit_code, 0) << held.out << held.err;
  }

  std::vector<std::string> send_words(const char* body) const {
    return {NUV_CLI_PATH, "send", kOwl, body, "--from", "tester"};
  }
};

// One session per host, scripted: a tool call while a message is sent (the next model request
// holds it, from the post-tool hook), a write of a file another owl reserved (denied by the
// pre-tool hook: the file is not written, the model is told who holds it), and a message sent as
// the model ends its turn (the stop hook continues the turn: a new model request holds it).
TEST_P(ScriptedHostTest, ToolMailDenialAndStopContinuation) {
  const HostCase& c = GetParam();
  const auto launcher = host(c.launcher, c.needs_node);
  if (!launcher)
    GTEST_SKIP() << c.name << " is not installed in tests/hosts, or node is not on PATH: run "
                 << "scripts/install-deps";
  const auto node = node_path();
  if (!node) GTEST_SKIP() << "node is not on PATH: the scripted model needs it";
  ASSERT_NO_FATAL_FAILURE(set_up_host(c.host));
  const fs::path locked = project_ / "locked.txt";
  ASSERT_NO_FATAL_FAILURE(reserve_for_keeper(locked));

  auto with_mail = [&](nlohmann::json step, const char* body) {
    step["before"] = send_words(body);
    return step;
  };
  const nlohmann::json script = nlohmann::json::array({
      with_mail(shell_call(c.host), kToolMail),
      write_call(c.host, nuv::path_text(locked)),
      with_mail({{"say", "finished"}}, kStopMail),
      {{"say", "finished"}},
  });
  ScriptedModel model(*node, temp_.path(), script);
  ASSERT_NE(model.port(), 0) << "the scripted model did not start";
  const auto [argv, env] = scripted_session(c.host, *launcher, model.base_url());
  const auto session = run_host(argv, env, 240s, end_after_answer(c.host, model, 3));
  EXPECT_TRUE(session.exit_code.has_value()) << "the session did not end\n" << session.err;

  const auto first = model.answered_by(0);
  ASSERT_TRUE(first.has_value()) << "no model request\n" << session.out << session.err;
  EXPECT_EQ(first->find(kToolMail), std::string::npos);
  const auto after_tool = model.answered_by(1);
  ASSERT_TRUE(after_tool.has_value()) << "no request after the tool\n" << session.err;
  EXPECT_NE(after_tool->find(kToolMail), std::string::npos)
      << "the post-tool hook did not show the message";

  const auto after_write = model.answered_by(2);
  ASSERT_TRUE(after_write.has_value()) << "no request after the write\n" << session.err;
  EXPECT_FALSE(fs::exists(locked)) << "the reserved file was written";
  EXPECT_NE(after_write->find("is reserved by owl keeper"), std::string::npos)
      << "the model was not told who holds the file";

  const auto continued = model.answered_by(3);
  ASSERT_TRUE(continued.has_value()) << "the turn was not continued\n" << session.err;
  EXPECT_NE(continued->find(kStopMail), std::string::npos)
      << "the continued turn does not hold the message";
  EXPECT_EQ(pending(kOwl), 0);
}

// Claude Code's idle wake: a session whose turn has ended sits idle (its input stays open); a
// message sent then wakes it through the asynchronous Stop hook, and the new model request
// holds the message.
TEST_F(ScriptedHostTest, ClaudeCodeIdleWake) {
  const auto launcher = host("claude", false);
  if (!launcher)
    GTEST_SKIP() << "Claude Code is not installed in tests/hosts: run scripts/install-deps";
  const auto node = node_path();
  if (!node) GTEST_SKIP() << "node is not on PATH: the scripted model needs it";
  ASSERT_NO_FATAL_FAILURE(set_up_host(Host::Claude));
  ScriptedModel model(*node, temp_.path(),
                      nlohmann::json::array({{{"say", "finished"}}, {{"say", "woken"}}}));
  ASSERT_NE(model.port(), 0) << "the scripted model did not start";
  auto [argv, env] = scripted_session(Host::Claude, *launcher, model.base_url());
  argv = {launcher->string(), "-p",          "--input-format", "stream-json",
          "--output-format",  "stream-json", "--verbose"};
  const std::string prompt =
      nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "start"}}}}
          .dump() +
      "\n";
  const fs::path waiter = temp_.path() / "owlery" / kOwl / ".hook-waiter";
  int results = 0;
  bool waiter_seen = false;
  bool sent = false;
  const auto session = run_host(
      argv, env, 120s,
      [&](const std::string& line, nuv_test::SpawnedProcess& child) {
        if (!is_result(line)) return;
        if (++results == 1) {
          // Idle: the turn is over and the waiter runs. Bounded: 20 s.
          for (int tries = 0; tries < 400 && !waiter_seen; ++tries) {
            waiter_seen = fs::exists(waiter);
            if (!waiter_seen) std::this_thread::sleep_for(50ms);
          }
          if (!waiter_seen) return child.close_input();
          sent = nuv({"send", kOwl, "mail-for-an-idle-session", "--from", "tester"}).exit_code == 0;
          return;
        }
        if (results == 2) child.signal(SIGINT);  // woken and answered: the session may end
      },
      prompt);
  EXPECT_TRUE(session.exit_code.has_value()) << "the session did not end\n" << session.err;
  ASSERT_TRUE(waiter_seen) << "no waiter after the turn\n" << session.out << session.err;
  ASSERT_TRUE(sent);
  const auto woken = model.answered_by(1);
  ASSERT_TRUE(woken.has_value()) << "the idle session was not woken\n" << session.out;
  EXPECT_NE(woken->find("mail-for-an-idle-session"), std::string::npos);
  EXPECT_EQ(pending(kOwl), 0);
}

// A Claude Code subagent at work while a message comes: the subagent's hooks leave it, and the
// main agent's next model request holds it.
TEST_F(ScriptedHostTest, ClaudeCodeSubagentLeavesMailToTheMainAgent) {
  const auto launcher = host("claude", false);
  if (!launcher)
    GTEST_SKIP() << "Claude Code is not installed in tests/hosts: run scripts/install-deps";
  const auto node = node_path();
  if (!node) GTEST_SKIP() << "node is not on PATH: the scripted model needs it";
  ASSERT_NO_FATAL_FAILURE(set_up_host(Host::Claude));
  constexpr const char* kTask = "subagent-task-words";
  nlohmann::json subagent_tool = shell_call(Host::Claude);
  subagent_tool["before"] = send_words(kToolMail);
  // The subagent runs in the foreground, so the requests come in this order: the main agent's,
  // the subagent's two, the main agent's.
  const nlohmann::json script = nlohmann::json::array({
      {{"tool", "Agent"},
       {"args",
        {{"description", "Run a command"},
         {"prompt", kTask},
         {"subagent_type", "general-purpose"},
         {"run_in_background", false}}}},
      subagent_tool,
      {{"say", "subagent finished"}},
      {{"say", "finished"}},
  });
  ScriptedModel model(*node, temp_.path(), script);
  ASSERT_NE(model.port(), 0) << "the scripted model did not start";
  auto [argv, env] = scripted_session(Host::Claude, *launcher, model.base_url());
  argv.push_back("Agent");
  const auto session = run_host(argv, env, 240s, end_after_answer(Host::Claude, model, 3));
  EXPECT_TRUE(session.exit_code.has_value()) << "the session did not end\n" << session.err;

  const auto subagent_first = model.answered_by(1);
  const auto subagent_after_tool = model.answered_by(2);
  const auto main_after_agent = model.answered_by(3);
  ASSERT_TRUE(subagent_first && subagent_after_tool && main_after_agent)
      << "the session did not run its course\n"
      << session.out << session.err;
  ASSERT_NE(subagent_first->find(kTask), std::string::npos) << "not the subagent's request";
  EXPECT_EQ(subagent_after_tool->find(kToolMail), std::string::npos)
      << "the subagent was shown the main agent's message";
  // After the subagent, from the main agent's post-tool hook, or else its stop hook.
  const auto continued = model.answered_by(4);
  EXPECT_TRUE(main_after_agent->find(kToolMail) != std::string::npos ||
              (continued && continued->find(kToolMail) != std::string::npos))
      << "the main agent was not shown the message";
  EXPECT_EQ(pending(kOwl), 0);
}

// Codex and Gemini CLI have no asynchronous wake: `nuv setup --idle-wait` makes their stop hook
// hold the end of a turn open, and a message sent 2 s after the model ended its turn continues
// it: a new model request holds the message.
class IdleWaitTest : public ScriptedHostTest {};

TEST_P(IdleWaitTest, MessageAfterTheTurnContinuesIt) {
  const HostCase& c = GetParam();
  const auto launcher = host(c.launcher, c.needs_node);
  if (!launcher)
    GTEST_SKIP() << c.name << " is not installed in tests/hosts, or node is not on PATH: run "
                 << "scripts/install-deps";
  const auto node = node_path();
  if (!node) GTEST_SKIP() << "node is not on PATH: the scripted model needs it";
  ASSERT_NO_FATAL_FAILURE(set_up_host(c.host, {"--idle-wait", "10"}));
  ScriptedModel model(*node, temp_.path(),
                      nlohmann::json::array({{{"say", "finished"}}, {{"say", "woken"}}}));
  ASSERT_NE(model.port(), 0) << "the scripted model did not start";
  const auto [argv, env] = scripted_session(c.host, *launcher, model.base_url());
  bool sent = false;
  {
    // Sends once the turn has ended (its answer is out), 2 s later; gives up after 120 s.
    std::jthread sender([&](std::stop_token stop) {
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        if (model.answered_by(0)) {
          std::this_thread::sleep_for(2s);
          sent = nuv({"send", kOwl, "mail-after-the-turn", "--from", "tester"}).exit_code == 0;
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto session = run_host(argv, env, 180s);
    sender.request_stop();
    sender.join();
    EXPECT_TRUE(session.exit_code.has_value()) << "the session did not end\n" << session.err;
  }
  ASSERT_TRUE(sent) << "the turn never ended";
  const auto woken = model.answered_by(1);
  ASSERT_TRUE(woken.has_value()) << "the turn was not continued";
  EXPECT_NE(woken->find("mail-after-the-turn"), std::string::npos);
  EXPECT_EQ(pending(kOwl), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, IdleWaitTest, ::testing::ValuesIn(kIdleWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Hosts, ScriptedHostTest, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
