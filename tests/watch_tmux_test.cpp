// `nuv watch` in a real terminal: a private tmux server (its own -L socket, so no other tmux is
// touched) runs the view in a fresh home; the test types into it with send-keys and reads the
// screen with capture-pane. Skipped where tmux is not installed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tmux program, when installed.
std::optional<std::string> tmux_path() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / "tmux";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// Single-quoted for sh.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

nuv_test::ProcessResult run_nuv(const fs::path& home, std::vector<std::string> args) {
  args.insert(args.begin(), NUV_CLI_PATH);
  return nuv_test::run_process(args, {{"NUV_HOME", home.string()}, {"OWL", ""}, {"NUV_OWL", ""}});
}

// A tmux server of the test's own, on a socket named for this process, ended (with every pane
// it runs) whatever way the test leaves.
class TmuxServer {
 public:
  explicit TmuxServer(std::string tmux)
      : tmux_(std::move(tmux)), socket_("nuv-watch-test-" + std::to_string(::getpid())) {}
  ~TmuxServer() { run({"kill-server"}); }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  // Runs one tmux command against this server (no configuration file read).
  nuv_test::ProcessResult run(std::vector<std::string> args) const {
    // TMUX unset: the test may itself run inside a tmux, which must not be the one used. -u:
    // the pane is UTF-8 whatever the locale of the test.
    args.insert(args.begin(),
                {"/usr/bin/env", "-u", "TMUX", tmux_, "-u", "-L", socket_, "-f", "/dev/null"});
    return nuv_test::run_process(args, {});
  }

  // The visible screen of the session's pane as plain text.
  std::string screen() const { return run({"capture-pane", "-p", "-t", "watch"}).out; }

  // Waits up to `limit` for the screen to satisfy `ok`; the last screen read either way.
  std::pair<bool, std::string> wait_for_screen(const std::function<bool(const std::string&)>& ok,
                                               std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string shown;
    for (;;) {
      shown = screen();
      if (ok(shown)) return {true, shown};
      if (std::chrono::steady_clock::now() >= deadline) return {false, shown};
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  std::string tmux_;
  std::string socket_;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exit status the shell in the pane wrote once nuv watch ended, waiting up to `limit`.
std::optional<std::string> read_exit(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(file);
    std::string status;
    if (in && std::getline(in, status) && !status.empty()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// Bounds for what a loaded machine (or a sanitizer build) needs; the view itself looks at the
// home every quarter of a second.
constexpr auto kScreenLimit = 15s;

TEST(WatchInTmux, ShowsOwlsAndNewMessagesSendsForThePersonTakesNothingAndQuitsOnQ) {
  const auto tmux = tmux_path();
  if (!tmux) GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
  nuv_test::TempHome home;
  // The owls stay live while this test process runs.
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(run_nuv(home.path(), {"join", "alice", "--pid", pid}).exit_code, 0);
  ASSERT_EQ(run_nuv(home.path(), {"join", "bob", "--pid", pid}).exit_code, 0);
  ASSERT_EQ(
      run_nuv(home.path(), {"send", "bob", "said before the view", "--from", "alice"}).exit_code,
      0);

  TmuxServer server(*tmux);
  const fs::path exit_file = home.path() / "watch-exit";
  const std::string command = "env NUV_HOME=" + quoted(home.path().string()) +
                              " TERM=xterm-256color OWL= NUV_OWL= " + quoted(NUV_CLI_PATH) +
                              " watch --from alice; echo $? > " + quoted(exit_file.string());
  ASSERT_EQ(
      server.run({"new-session", "-d", "-s", "watch", "-x", "120", "-y", "40", command}).exit_code,
      0);

  auto [shown, screen] = server.wait_for_screen(
      [](const std::string& s) {
        return has(s, "ONLINE") && has(s, "alice") && has(s, "bob") &&
               has(s, "said before the view");
      },
      kScreenLimit);
  ASSERT_TRUE(shown) << "the owls and the earlier message never showed:\n" << screen;

  // A message stored while the view runs shows up in the conversation.
  ASSERT_EQ(
      run_nuv(home.path(), {"send", "alice", "grüße while it watches", "--from", "bob"}).exit_code,
      0);
  std::tie(shown, screen) = server.wait_for_screen(
      [](const std::string& s) { return has(s, "grüße while it watches"); }, kScreenLimit);
  ASSERT_TRUE(shown) << "the new message never showed:\n" << screen;

  // The person types a message on the send line; it goes out from --from through send.
  ASSERT_EQ(server.run({"send-keys", "-t", "watch", "Enter"}).exit_code, 0);
  ASSERT_EQ(server.run({"send-keys", "-t", "watch", "-l", "bob typed by the person"}).exit_code, 0);
  ASSERT_EQ(server.run({"send-keys", "-t", "watch", "Enter"}).exit_code, 0);
  std::tie(shown, screen) = server.wait_for_screen(
      [](const std::string& s) { return has(s, "typed by the person") && !has(s, "Sending"); },
      kScreenLimit);
  ASSERT_TRUE(shown) << "the typed message never showed:\n" << screen;

  // Watching took nothing: every message still waits in its inbox.
  const auto bob = run_nuv(home.path(), {"inbox", "bob", "--peek"});
  EXPECT_TRUE(has(bob.out, "said before the view")) << bob.out;
  EXPECT_TRUE(has(bob.out, "typed by the person")) << bob.out;
  EXPECT_TRUE(has(bob.out, "\"from\":\"alice\"")) << bob.out;
  const auto alice = run_nuv(home.path(), {"inbox", "alice", "--peek"});
  EXPECT_TRUE(has(alice.out, "while it watches")) << alice.out;

  // q ends the view with exit status 0.
  ASSERT_EQ(server.run({"send-keys", "-t", "watch", "q"}).exit_code, 0);
  const auto status = read_exit(exit_file, kScreenLimit);
  ASSERT_TRUE(status.has_value()) << "nuv watch did not end on q:\n" << server.screen();
  EXPECT_EQ(*status, "0");
}

}  // namespace
