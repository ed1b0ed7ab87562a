// The Claude Code hooks: their input, the owl id they choose, and what they write.
#include "cli/hook.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "owl/commands.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// Joins `id` as a live owl kept alive by the process that started the test.
std::expected<nuv::WhoamiOutcome, std::string> join_owl(const std::string& id) {
  nuv::JoinRequest request;
  request.id = id;
  return nuv::join_result(request);
}

using nuv::cli::HookInput;

TEST(HookInput, ReadsTheDocumentedMembersAndRejectsTheRest) {
  const auto recorded = nuv::cli::parse_hook_input(
      R"({"session_id":"3f2a9c1b-77aa-4c1e-9d0e-0123456789ab","transcript_path":"/t.jsonl",)"
      R"("cwd":"/home/u/proj","hook_event_name":"SessionStart","source":"startup",)"
      R"("model":"m","permission_mode":"default","extra":{"x":[1,2]}})");
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_EQ(recorded->session_id, "3f2a9c1b-77aa-4c1e-9d0e-0123456789ab");
  EXPECT_EQ(recorded->cwd, "/home/u/proj");
  EXPECT_EQ(recorded->hook_event_name, "SessionStart");
  EXPECT_EQ(recorded->source, "startup");

  const auto sparse = nuv::cli::parse_hook_input(R"({"session_id":"s","cwd":null})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->cwd, "");

  for (const char* bad : {"", "  \n", "garbage", "{\"session_id\":", "[1,2]", "\"text\"",
                          R"({"session_id":42})", R"({"cwd":["a"]})", "{} {}"}) {
    EXPECT_FALSE(nuv::cli::parse_hook_input(bad).has_value()) << bad;
  }
}

TEST(HookId, PiecesAreSafeFileNamesAndShellWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proj", "proj"},
      {"My Project", "my-project"},
      {"a..b//c", "a-b-c"},
      {"--lead and trail--", "lead-and-trail"},
      {"CON.txt", "con-txt"},
      {"x$(rm -rf ~)'\"`", "x-rm-rf"},
      {"\xe7\x8c\xab", ""},
      {"snake_case_99", "snake_case_99"},
      {"", ""},
  };
  for (const auto& [text, piece] : cases) EXPECT_EQ(nuv::cli::id_piece(text, 32), piece) << text;
  EXPECT_EQ(nuv::cli::id_piece("abcdefgh-ijk", 9), "abcdefgh");  // no "-" left at the end
  EXPECT_EQ(nuv::cli::id_piece("3F2A9C1B-77aa", 8), "3f2a9c1b");
}

TEST(HookId, ChosenFromNuvOwlElseProjectAndSession) {
  struct Case {
    std::string cwd;
    std::string session;
    std::optional<std::string> nuv_owl;
    std::string id;  // empty: an error
  };
  const Case cases[] = {
      {"/home/u/My Project", "3F2A9C1B-77aa-4c1e", std::nullopt, "my-project-3f2a9c1b"},
      {"/home/u/proj/", "abc", std::nullopt, "proj-abc"},
      {"/", "abc", std::nullopt, "owl-abc"},
      {"/home/u/\xe7\x8c\xab", "abc", std::nullopt, "owl-abc"},
      {"/home/u/proj", "", std::nullopt, ""},
      {"/home/u/proj", "", std::string("chosen"), "chosen"},
      {"/home/u/proj", "abc", std::string("chosen"), "chosen"},
  };
  for (const auto& c : cases) {
    HookInput input;
    input.cwd = c.cwd;
    input.session_id = c.session;
    const auto id = nuv::cli::choose_owl_id(input, c.nuv_owl);
    if (c.id.empty()) {
      EXPECT_FALSE(id.has_value()) << c.cwd;
    } else {
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(HookText, QuotingOutputAndLength) {
  EXPECT_EQ(nuv::cli::shell_quote("plain"), "'plain'");
  EXPECT_EQ(nuv::cli::shell_quote("it's $HOME"), "'it'\\''s $HOME'");
  EXPECT_EQ(nuv::cli::shell_quote(""), "''");

  const std::string out = nuv::cli::hook_output("SessionStart", "line one\n\"two\"");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(out),
            nlohmann::json::parse(R"({"hookSpecificOutput":{"hookEventName":"SessionStart",)"
                                  R"("additionalContext":"line one\n\"two\""}})"));

  EXPECT_EQ(nuv::cli::context_length("abc"), 3u);
  EXPECT_EQ(nuv::cli::context_length("\xc3\xa9\xe7\x8c\xab"), 2u);  // é, 猫
  EXPECT_EQ(nuv::cli::context_length("\xf0\x9f\x98\x80"), 2u);      // an emoji: two units
}

namespace fs = std::filesystem;
using nuv::cli::HookEvent;
using nuv::cli::HookRun;

constexpr const char* kSession = "3F2A9C1B-77aa-4c1e-9d0e-0123456789ab";

// The input Claude Code gives a hook, in the documented shape.
std::string hook_input(const fs::path& cwd, std::string_view event,
                       std::string_view session = kSession) {
  return nlohmann::json{{"session_id", session},
                        {"transcript_path", "/tmp/t.jsonl"},
                        {"cwd", nuv::path_text(cwd)},
                        {"hook_event_name", event},
                        {"source", "startup"}}
      .dump();
}

// The additionalContext of a hook's answer, after checking the answer's whole shape.
std::string context_of(const HookRun& run, std::string_view event) {
  EXPECT_FALSE(run.out.empty()) << run.err;
  if (run.out.empty()) return {};
  EXPECT_EQ(run.out.back(), '\n');
  const auto answer = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << run.out;
  if (!answer.is_object()) return {};
  EXPECT_EQ(answer.size(), 1u);
  const auto& specific = answer.at("hookSpecificOutput");
  EXPECT_EQ(specific.size(), 2u);
  EXPECT_EQ(specific.at("hookEventName"), event);
  return specific.at("additionalContext").get<std::string>();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct HookHome {
  nuv_test::TempHome home;
  fs::path project = home.path() / "My Proj";
  fs::path env_file = home.path() / "claude.env";
  HookHome() { fs::create_directories(project); }
  nuv::cli::HookEnvironment environment() const { return {std::nullopt, nuv::path_text(env_file)}; }
  HookRun run(HookEvent event, std::string_view name, std::string_view session = kSession) const {
    return nuv::cli::run_hook(event, hook_input(project, name, session), environment());
  }
};

TEST(HookSessionStart, JoinsExportsAndIntroduces) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";

  HookHome h;
  ASSERT_TRUE(join_owl("carol").has_value());
  const HookRun run = h.run(HookEvent::SessionStart, "SessionStart");
  EXPECT_EQ(run.err, "");
  const std::string context = context_of(run, "SessionStart");
  const std::string id = "my-proj-3f2a9c1b";
  EXPECT_NE(context.find("owl " + id), std::string::npos) << context;
  EXPECT_NE(context.find("carol"), std::string::npos) << context;
  EXPECT_NE(context.find("nuv send"), std::string::npos) << context;
  EXPECT_NE(context.find("nuv inbox"), std::string::npos) << context;
  EXPECT_TRUE(nuv::whoami_result(id).is_live);

  const auto pid = nuv::read_info_pid(nuv::perch_dir(id));
  ASSERT_TRUE(pid.has_value());
  const std::string lines = "export OWL='" + id + "'\nexport LIVE='" + std::to_string(*pid) + "'\n";
  EXPECT_EQ(nuv_test::read_file(h.env_file), lines);

  // Resume, clear and compact run the hook again for the same session: the same owl, again.
  const HookRun again = h.run(HookEvent::SessionStart, "SessionStart");
  EXPECT_EQ(again.err, "");
  EXPECT_NE(context_of(again, "SessionStart").find("owl " + id), std::string::npos);
  EXPECT_EQ(nuv_test::read_file(h.env_file), lines + lines);

  // Another session in the same folder is another owl.
  const HookRun other = h.run(HookEvent::SessionStart, "SessionStart", "77aa0000-1");
  EXPECT_NE(context_of(other, "SessionStart").find("owl my-proj-77aa0000"), std::string::npos);

#ifndef _WIN32
  // The file is shell text: sourcing it sets the variables.
  const auto shell =
      nuv_test::run_process({"/bin/sh", "-c", ". \"$0\" && printf '%s|%s' \"$OWL\" \"$LIVE\"",
                             nuv::path_text(h.env_file)},
                            {});
  EXPECT_EQ(shell.out, "my-proj-77aa0000|" +
                           std::to_string(*nuv::read_info_pid(nuv::perch_dir("my-proj-77aa0000"))));
#endif
}

TEST(HookSessionStart, WithoutEnvFileStillJoinsAndSaysSo) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";

  HookHome h;
  const HookRun run =
      nuv::cli::run_hook(HookEvent::SessionStart, hook_input(h.project, "SessionStart"), {});
  EXPECT_NE(context_of(run, "SessionStart").find("my-proj-3f2a9c1b"), std::string::npos);
  EXPECT_NE(run.err.find("CLAUDE_ENV_FILE"), std::string::npos);
  EXPECT_TRUE(nuv::whoami_result("my-proj-3f2a9c1b").is_live);
  EXPECT_FALSE(fs::exists(h.env_file));
}

TEST(HookSessionStart, NuvOwlChoosesTheId) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";

  HookHome h;
  const HookRun run =
      nuv::cli::run_hook(HookEvent::SessionStart, hook_input(h.project, "SessionStart"),
                         {std::string("chosen-one"), nuv::path_text(h.env_file)});
  EXPECT_NE(context_of(run, "SessionStart").find("owl chosen-one"), std::string::npos);
  EXPECT_TRUE(nuv::whoami_result("chosen-one").is_live);
}

TEST(HookAnyEvent, BadInputIsALineOnStderrAndNothingOnStdout) {
  HookHome h;
  const std::string inputs[] = {"", "garbage", "[1,2]", R"({"session_id":5})",
                                R"({"cwd":"/x","hook_event_name":"SessionStart"})"};
  for (const HookEvent event :
       {HookEvent::SessionStart, HookEvent::Prompt, HookEvent::SessionEnd}) {
    for (const auto& input : inputs) {
      const HookRun run = nuv::cli::run_hook(event, input, h.environment());
      EXPECT_EQ(run.out, "") << input;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << input << ": " << run.err;
    }
  }
  EXPECT_FALSE(fs::exists(h.env_file));
  EXPECT_TRUE(nuv::list_result(false, false, true).online.empty());
}

TEST(HookPrompt, HandsOverEachMessageExactlyOnce) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  EXPECT_EQ(h.run(HookEvent::Prompt, "UserPromptSubmit").out, "");  // nothing pending

  for (const char* body : {"first note", "second note", "third note"}) {
    ASSERT_TRUE(nuv::send_result(id, "alice", body).has_value());
  }
  const std::string context =
      context_of(h.run(HookEvent::Prompt, "UserPromptSubmit"), "UserPromptSubmit");
  for (const char* body : {"first note", "second note", "third note"}) {
    EXPECT_EQ(occurrences(context, body), 1u) << context;
  }
  EXPECT_NE(context.find("alice"), std::string::npos);
  EXPECT_LT(context.find("first note"), context.find("third note"));
  const HookRun second = h.run(HookEvent::Prompt, "UserPromptSubmit");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
}

TEST(HookPrompt, KeepsWithinTheLimitAndLeavesTheRestPending) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  std::vector<std::string> bodies;
  for (char c = 'a'; c < 'f'; ++c) {
    bodies.push_back(std::string(1, c) + "-" + std::string(3000, c));
    ASSERT_TRUE(nuv::send_result(id, "alice", bodies.back()).has_value());
  }
  std::string all;
  std::size_t prompts = 0;
  for (;; ++prompts) {
    const HookRun run = h.run(HookEvent::Prompt, "UserPromptSubmit");
    if (run.out.empty() || prompts > bodies.size()) break;
    const std::string context = context_of(run, "UserPromptSubmit");
    EXPECT_LE(nuv::cli::context_length(context), nuv::cli::kPromptContextLimit);
    if (prompts == 0) {
      EXPECT_NE(context.find("2 more messages wait"), std::string::npos) << context;
    }
    all += context;
  }
  EXPECT_EQ(prompts, 2u);
  for (const auto& body : bodies) EXPECT_EQ(occurrences(all, body), 1u) << body.substr(0, 3);

  // One message longer than the limit is never cut: it waits, and the context says where.
  ASSERT_TRUE(nuv::send_result(id, "alice", std::string(12000, 'z')).has_value());
  const std::string context =
      context_of(h.run(HookEvent::Prompt, "UserPromptSubmit"), "UserPromptSubmit");
  EXPECT_NE(context.find("1 message waits"), std::string::npos) << context;
  EXPECT_NE(context.find("nuv inbox"), std::string::npos) << context;
  nuv::InboxRequest peek;
  peek.peek = true;
  const auto still = nuv::inbox_result(id, peek);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->messages.size(), 1u);
}

TEST(HookSessionEnd, Leaves) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const HookRun run = h.run(HookEvent::SessionEnd, "SessionEnd");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(nuv::whoami_result("my-proj-3f2a9c1b").is_live);
  // A session that never joined: a note on stderr, nothing else.
  const HookRun stranger = h.run(HookEvent::SessionEnd, "SessionEnd", "99999999-0");
  EXPECT_EQ(stranger.out, "");
  EXPECT_NE(stranger.err, "");
}

// Through the binary: exit code 0 whatever the input, stdout empty or one JSON answer.
TEST(HookProcess, ExitsZeroAlways) {
  HookHome h;
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(h.home.path())},
                                                  {"CLAUDE_ENV_FILE", nuv::path_text(h.env_file)}};
  struct Case {
    const char* event;
    std::string input;
    bool answers;
  };
  const Case cases[] = {
      {"session-start", "", false},
      {"session-start", "not json", false},
      {"session-start", hook_input(h.project, "SessionStart"), true},
      {"prompt", "{", false},
      {"prompt", hook_input(h.project, "UserPromptSubmit"), false},
      {"session-end", hook_input(h.project, "SessionEnd"), false},
      {"session-end", hook_input(h.project, "SessionEnd"), false},  // already left
  };
  for (const auto& c : cases) {
    const auto r = nuv_test::run_process({NUV_CLI_PATH, "hook", c.event}, env, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.event << " " << c.input << ": " << r.err;
    if (c.answers) {
      EXPECT_FALSE(context_of({r.out, r.err}, "SessionStart").empty());
    } else {
      EXPECT_EQ(r.out, "") << c.event << " " << c.input;
    }
  }
  EXPECT_EQ(nuv_test::read_file(h.env_file)->rfind("export OWL='my-proj-3f2a9c1b'\n", 0), 0u);
}

#ifndef _WIN32
// Claude Code may leave the hook's stdin open: the hook answers as soon as the whole JSON
// object has arrived, before its input ends. The pipe is closed on every path (pclose).
TEST(HookProcess, AnswersWithoutWaitingForTheEndOfInput) {
  HookHome h;
  const fs::path out = h.home.path() / "hook.out";
  const std::string command = "NUV_HOME='" + nuv::path_text(h.home.path()) + "' '" + NUV_CLI_PATH +
                              "' hook session-start > '" + nuv::path_text(out) + "' 2>/dev/null";
  struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, PipeCloser> hook(popen(command.c_str(), "w"));
  ASSERT_NE(hook, nullptr);
  const std::string input = hook_input(h.project, "SessionStart");
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), hook.get()), input.size());
  std::fflush(hook.get());
  std::optional<std::string> answer;
  for (int i = 0; i < 200; ++i) {  // up to 20 s; the input stays open all along
    answer = nuv_test::read_file(out);
    if (answer && !answer->empty() && answer->back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(context_of({*answer, ""}, "SessionStart").find("my-proj-3f2a9c1b"), std::string::npos);
}
#endif

}  // namespace
