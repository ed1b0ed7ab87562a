// The Claude Code hooks: their input, the owl id they choose, and what they write.
#include "cli/hook.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/owlery.hpp"
#include "common/perch_lock.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "owl/reserve.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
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
std::string context_of(const std::string& out, std::string_view event,
                       const std::string& err = "") {
  EXPECT_FALSE(out.empty()) << err;
  if (out.empty()) return {};
  EXPECT_EQ(out.back(), '\n');
  const auto answer = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(answer.is_object()) << out;
  if (!answer.is_object()) return {};
  EXPECT_EQ(answer.size(), 1u);
  const auto& specific = answer.at("hookSpecificOutput");
  EXPECT_EQ(specific.size(), 2u);
  EXPECT_EQ(specific.at("hookEventName"), event);
  return specific.at("additionalContext").get<std::string>();
}

std::string context_of(const HookRun& run, std::string_view event) {
  return context_of(run.out, event, run.err);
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
  // Runs the hook as the process does: the answer, then (as if it was written) the marking.
  HookRun run(HookEvent event, std::string_view name, std::string_view session = kSession) const {
    HookRun run = nuv::cli::run_hook(event, hook_input(project, name, session), environment());
    EXPECT_TRUE(nuv::cli::commit_hook(run));
    return run;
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

  // A cleared session goes on in the same agent process under a new session id: its end does
  // not leave, its new start joins the same owl, and mail to that id reaches the new session.
  auto cleared_end = nlohmann::json::parse(hook_input(h.project, "SessionEnd"));
  cleared_end["reason"] = "clear";
  const HookRun end =
      nuv::cli::run_hook(HookEvent::SessionEnd, cleared_end.dump(), h.environment());
  EXPECT_EQ(end.out + end.err, "");
  EXPECT_TRUE(nuv::whoami_result(id).is_live);
  const std::string next_session = "77aa0000-1";
  const HookRun cleared = h.run(HookEvent::SessionStart, "SessionStart", next_session);
  EXPECT_NE(context_of(cleared, "SessionStart").find("owl " + id), std::string::npos);
  EXPECT_EQ(nuv::read_info(nuv::perch_dir(id))->session_id, next_session);
  ASSERT_TRUE(nuv::send_result(id, "alice", "still there?").has_value());
  EXPECT_NE(h.run(HookEvent::Prompt, "UserPromptSubmit", next_session).out.find("still there?"),
            std::string::npos);

  // Another agent process (the hook run by this test process rather than by its parent) with
  // another session in the same folder is another owl.
  const auto other = nuv_test::run_process({NUV_CLI_PATH, "hook", "session-start"},
                                           {{"NUV_HOME", nuv::path_text(h.home.path())}},
                                           hook_input(h.project, "SessionStart", "5e551011-2"));
  EXPECT_NE(context_of(other.out, "SessionStart", other.err).find("owl my-proj-5e551011"),
            std::string::npos);
  EXPECT_TRUE(nuv::whoami_result(id).is_live);

#ifndef _WIN32
  // The file is shell text: sourcing it sets the variables.
  const auto shell =
      nuv_test::run_process({"/bin/sh", "-c", ". \"$0\" && printf '%s|%s' \"$OWL\" \"$LIVE\"",
                             nuv::path_text(h.env_file)},
                            {});
  EXPECT_EQ(shell.out, id + "|" + std::to_string(*pid));
#endif
}

// The session learns to reserve before it changes files, and what others hold where it works:
// ten named, the rest counted, nothing from elsewhere.
TEST(HookSessionStart, ToldAboutReservations) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";
  HookHome h;
  ASSERT_TRUE(join_owl("carol").has_value());
  const std::string id = "my-proj-3f2a9c1b";
  const std::string told = "Before you change files, reserve them: nuv reserve PATH... --id " + id +
                           " (and nuv release --all --id " + id +
                           " when done); an edit of a file another owl reserved is refused.\n";
  {
    const std::string context =
        context_of(h.run(HookEvent::SessionStart, "SessionStart"), "SessionStart");
    EXPECT_TRUE(context.ends_with(told + "New messages are also shown to you between tool calls, "
                                         "at the end of your turn and with the user's next "
                                         "prompt.\n"))
        << context;
  }
  nuv::ReserveRequest request;
  request.owl_id = "carol";
  request.reason = "refactor";
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i < 10 ? "a0" : "a") + std::to_string(i) + ".cpp";
    request.paths.push_back(nuv::path_text(h.project / name));
  }
  request.paths.push_back(nuv::path_text(h.home.path() / "elsewhere.cpp"));
  const auto reserved = nuv::reserve_result(request);
  ASSERT_TRUE(reserved.has_value()) << reserved.error();
  ASSERT_EQ(reserved->granted.size(), 13u);
  const std::string context =
      context_of(h.run(HookEvent::SessionStart, "SessionStart"), "SessionStart");
  EXPECT_NE(context.find(told + "Reserved by other owls here now: a00.cpp (carol), a01.cpp "
                                "(carol), a02.cpp (carol), a03.cpp (carol), a04.cpp (carol), "
                                "a05.cpp (carol), a06.cpp (carol), a07.cpp (carol), a08.cpp "
                                "(carol), a09.cpp (carol) and 2 more\n"),
            std::string::npos)
      << context;
  EXPECT_EQ(context.find("elsewhere"), std::string::npos) << context;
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
}

std::size_t pending_of(const std::string& id) {
  const auto count = nuv::pending_count(nuv::path_from_utf8(id), nuv::owlery_dir());
  EXPECT_TRUE(count.has_value());
  return count ? static_cast<std::size_t>(*count) : 0;
}

// After a tool call the hook looks at the spool only when a store wrote the .has-messages
// marker since its last look; the prompt hook always looks.
TEST(HookPostTool, LooksOnlyWhenAMessageWasStoredSinceItsLastLook) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  const fs::path marker = nuv::perch_dir(id) / ".has-messages";
  // A receiver's road stores without the marker: no look, the message stays.
  ASSERT_TRUE(
      nuv::enqueue_message(nuv::path_from_utf8(id), "carol", "stored quietly", nuv::owlery_dir())
          .has_value());
  ASSERT_FALSE(fs::exists(marker));
  EXPECT_EQ(h.run(HookEvent::PostTool, "PostToolUse").out, "");
  EXPECT_EQ(pending_of(id), 1u);
  // A send writes the marker: the look hands over both and takes the marker away.
  ASSERT_TRUE(nuv::send_result(id, "bob", "sent after").has_value());
  ASSERT_TRUE(fs::exists(marker));
  const std::string context = context_of(h.run(HookEvent::PostTool, "PostToolUse"), "PostToolUse");
  EXPECT_NE(context.find("stored quietly"), std::string::npos) << context;
  EXPECT_NE(context.find("sent after"), std::string::npos) << context;
  EXPECT_EQ(pending_of(id), 0u);
  EXPECT_EQ(h.run(HookEvent::PostTool, "PostToolUse").out, "");
  EXPECT_FALSE(fs::exists(marker));
  // A message left pending by a look keeps the marker, so the next call looks again.
  ASSERT_TRUE(nuv::send_result(id, "bob", std::string(nuv::cli::kPromptContextLimit + 10, 'x'))
                  .has_value());
  EXPECT_EQ(h.run(HookEvent::PostTool, "PostToolUse").out, "");
  EXPECT_TRUE(fs::exists(marker));
  // The prompt hook looks whatever the marker says.
  ASSERT_TRUE(
      nuv::enqueue_message(nuv::path_from_utf8(id), "carol", "for the prompt", nuv::owlery_dir())
          .has_value());
  fs::remove(marker);
  const std::string prompt =
      context_of(h.run(HookEvent::Prompt, "UserPromptSubmit"), "UserPromptSubmit");
  EXPECT_NE(prompt.find("for the prompt"), std::string::npos) << prompt;
}

// A message too long for any context does not hold up the ones behind it: it is announced with
// its sender, size, start and the command that prints it whole, and stays unread until then.
TEST(HookPrompt, ALongMessageIsAnnouncedAndTheRestStillFlows) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  const std::string start(nuv::cli::kLongMessagePreview, 's');
  const std::string long_body = start + std::string(11500, 'z');
  ASSERT_TRUE(nuv::send_result(id, "alice", long_body).has_value());
  ASSERT_TRUE(nuv::send_result(id, "bob", "small one behind it").has_value());
  nuv::InboxRequest peek;
  peek.peek = true;
  const auto before = nuv::inbox_result(id, peek);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->messages.size(), 2u);
  const std::int64_t long_id = before->messages.front().id;

  for (int prompt = 0; prompt < 2; ++prompt) {
    const std::string context =
        context_of(h.run(HookEvent::Prompt, "UserPromptSubmit"), "UserPromptSubmit");
    EXPECT_LE(nuv::cli::context_length(context), nuv::cli::kPromptContextLimit);
    EXPECT_NE(context.find("from owl alice"), std::string::npos) << context;
    EXPECT_NE(context.find(std::to_string(long_body.size()) + " characters"), std::string::npos);
    EXPECT_NE(context.find(start + "\n"), std::string::npos);
    EXPECT_EQ(context.find(start + "z"), std::string::npos);  // only the start
    EXPECT_NE(context.find("nuv inbox " + id + " --message " + std::to_string(long_id)),
              std::string::npos)
        << context;
    // The small one is handed over once, then only the long one is left.
    EXPECT_EQ(occurrences(context, "small one behind it"), prompt == 0 ? 1u : 0u) << context;
    EXPECT_EQ(pending_of(id), 1u);
  }
  // A notice alone is no news between tool calls.
  EXPECT_EQ(h.run(HookEvent::PostTool, "PostToolUse").out, "");

  // The command it names prints it whole, and only that marks it read; --peek does not.
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(h.home.path())}};
  const std::string number = std::to_string(long_id);
  const auto peeked =
      nuv_test::run_process({NUV_CLI_PATH, "inbox", id, "--message", number, "--peek"}, env);
  EXPECT_EQ(peeked.exit_code, 0) << peeked.err;
  EXPECT_EQ(pending_of(id), 1u);
  const auto read = nuv_test::run_process({NUV_CLI_PATH, "inbox", id, "--message", number}, env);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  const auto printed = nlohmann::json::parse(read.out, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << read.out;
  ASSERT_EQ(printed.at("messages").size(), 1u);
  EXPECT_EQ(printed.at("messages")[0].at("body"), long_body);
  EXPECT_EQ(pending_of(id), 0u);
  const auto again = nuv_test::run_process({NUV_CLI_PATH, "inbox", id, "--message", number}, env);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("no pending message " + number), std::string::npos) << again.err;
  EXPECT_EQ(h.run(HookEvent::Prompt, "UserPromptSubmit").out, "");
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
      EXPECT_FALSE(context_of(r.out, "SessionStart", r.err).empty());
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
  EXPECT_NE(context_of(*answer, "SessionStart").find("my-proj-3f2a9c1b"), std::string::npos);
}
#endif

using nuv::cli::AgentHost;

// What a host gets back: additionalContext for its event, a block or a deny that keeps the
// turn going, or nothing at all.
enum class Shape { Context, Block, Deny, Nothing };

struct EventCase {
  AgentHost host;
  HookEvent word;          // the command line's hint
  const char* input_name;  // the input's hook_event_name; empty: none
  const char* members;     // the event's other documented members
  Shape shape;
  const char* answer_name;  // the hookEventName of a Context answer
};

// Each host's documented input for each event nuv is installed on, and the answer it expects.
const EventCase kEventCases[] = {
    // Claude Code
    {AgentHost::Claude, HookEvent::SessionStart, "SessionStart",
     R"({"source":"startup","model":"claude-x","permission_mode":"default"})", Shape::Context,
     "SessionStart"},
    {AgentHost::Claude, HookEvent::Prompt, "UserPromptSubmit",
     R"({"prompt":"hi","permission_mode":"default"})", Shape::Context, "UserPromptSubmit"},
    {AgentHost::Claude, HookEvent::PostTool, "PostToolBatch",
     R"({"tool_calls":[{"tool_name":"Bash","tool_input":{"command":"ls"},"tool_use_id":"t1",)"
     R"("tool_response":"a b"}]})",
     Shape::Context, "PostToolBatch"},
    {AgentHost::Claude, HookEvent::PostTool, "PostToolUse",
     R"({"tool_name":"Edit","tool_input":{"file_path":"/p/a.c"},"tool_response":{"ok":true},)"
     R"("tool_use_id":"t2"})",
     Shape::Context, "PostToolUse"},
    {AgentHost::Claude, HookEvent::PreTool, "PreToolUse",
     R"({"tool_name":"Write","tool_input":{"file_path":"/p/a.c","content":"x"},"tool_use_id":"t3"})",
     Shape::Nothing, ""},
    {AgentHost::Claude, HookEvent::Stop, "Stop",
     R"({"stop_hook_active":false,"last_assistant_message":"done"})", Shape::Block, ""},
    // The input decides, whatever the command line says.
    {AgentHost::Claude, HookEvent::Prompt, "PostToolBatch", R"({"tool_calls":[]})", Shape::Context,
     "PostToolBatch"},
    {AgentHost::Claude, HookEvent::PostTool, "Stop", R"({"stop_hook_active":false})", Shape::Block,
     ""},
    {AgentHost::Claude, HookEvent::Stop, "UserPromptSubmit", R"({"prompt":"hi"})", Shape::Context,
     "UserPromptSubmit"},
    // An input without an event name: the hint, in the host's own words.
    {AgentHost::Claude, HookEvent::PostTool, "", "{}", Shape::Context, "PostToolBatch"},
    {AgentHost::Claude, HookEvent::Stop, "", "{}", Shape::Block, ""},
    // An event nuv has no answer for gets none.
    {AgentHost::Claude, HookEvent::Prompt, "Notification", R"({"message":"m"})", Shape::Nothing,
     ""},
    // A subagent's hooks leave the messages to the main agent, and its end is not the owl's.
    {AgentHost::Claude, HookEvent::PostTool, "PostToolBatch",
     R"({"tool_calls":[],"agent_id":"a7f3","agent_type":"Explore"})", Shape::Nothing, ""},
    {AgentHost::Claude, HookEvent::PostTool, "PostToolUse",
     R"({"tool_name":"Read","tool_input":{},"tool_response":"x","agent_id":"a7f3",)"
     R"("agent_type":"general-purpose"})",
     Shape::Nothing, ""},
    {AgentHost::Claude, HookEvent::Stop, "Stop",
     R"({"stop_hook_active":false,"agent_id":"a7f3","agent_type":"Explore"})", Shape::Nothing, ""},
    {AgentHost::Claude, HookEvent::SessionEnd, "SessionEnd",
     R"({"reason":"other","agent_id":"a7f3","agent_type":"Explore"})", Shape::Nothing, ""},
    // Codex
    {AgentHost::Codex, HookEvent::SessionStart, "SessionStart",
     R"({"source":"startup","model":"gpt-x","turn_id":"1"})", Shape::Context, "SessionStart"},
    {AgentHost::Codex, HookEvent::Prompt, "UserPromptSubmit", R"({"prompt":"hi","turn_id":"2"})",
     Shape::Context, "UserPromptSubmit"},
    {AgentHost::Codex, HookEvent::PostTool, "PostToolUse",
     R"({"tool_name":"shell","tool_input":{"command":["ls"]},"tool_response":"a b",)"
     R"("tool_use_id":"c1","turn_id":"2"})",
     Shape::Context, "PostToolUse"},
    {AgentHost::Codex, HookEvent::PreTool, "PreToolUse",
     R"({"tool_name":"apply_patch","tool_input":{"input":"x"},"tool_use_id":"c2"})", Shape::Nothing,
     ""},
    {AgentHost::Codex, HookEvent::Stop, "Stop",
     R"({"stop_hook_active":false,"last_assistant_message":"done","turn_id":"2"})", Shape::Block,
     ""},
    {AgentHost::Codex, HookEvent::PostTool, "", "{}", Shape::Context, "PostToolUse"},
    {AgentHost::Codex, HookEvent::PostTool, "PostToolUse",
     R"({"tool_name":"shell","tool_input":{"command":["ls"]},"tool_response":"a b",)"
     R"("tool_use_id":"c3","turn_id":"3","agent_id":"019a-child","agent_type":"worker"})",
     Shape::Nothing, ""},
    {AgentHost::Codex, HookEvent::Prompt, "UserPromptSubmit",
     R"({"prompt":"go","turn_id":"3","agent_id":"019a-child","agent_type":"worker"})",
     Shape::Nothing, ""},
    // Gemini CLI
    {AgentHost::Gemini, HookEvent::SessionStart, "SessionStart",
     R"({"source":"startup","timestamp":"2026-12-16T08:00:00Z"})", Shape::Context, "SessionStart"},
    {AgentHost::Gemini, HookEvent::Prompt, "BeforeAgent",
     R"({"prompt":"hi","timestamp":"2026-12-16T08:00:00Z"})", Shape::Context, "BeforeAgent"},
    {AgentHost::Gemini, HookEvent::PostTool, "AfterTool",
     R"({"tool_name":"run_shell_command","tool_input":{"command":"ls"},)"
     R"("tool_response":{"llmContent":"a b","returnDisplay":"a b"}})",
     Shape::Context, "AfterTool"},
    {AgentHost::Gemini, HookEvent::PreTool, "BeforeTool",
     R"({"tool_name":"write_file","tool_input":{"file_path":"a.c","content":"x"}})", Shape::Nothing,
     ""},
    {AgentHost::Gemini, HookEvent::Stop, "AfterAgent",
     R"({"prompt":"hi","prompt_response":"done","stop_hook_active":false})", Shape::Deny, ""},
    {AgentHost::Gemini, HookEvent::Stop, "", "{}", Shape::Deny, ""},
    {AgentHost::Gemini, HookEvent::Prompt, "", "{}", Shape::Context, "BeforeAgent"},
};

const char* host_word(AgentHost host) {
  return host == AgentHost::Claude ? "claude" : host == AgentHost::Codex ? "codex" : "gemini";
}

// One session per host; its first 8 characters name the owl.
std::string host_session(AgentHost host) { return std::string(host_word(host)) + "0000000-1"; }

TEST(HookEvents, EachHostGetsTheAnswerOfTheEventItNamed) {
  HookHome h;
  std::map<AgentHost, std::string> joined;
  int n = 0;
  for (const auto& c : kEventCases) {
    const std::string label = std::string(host_word(c.host)) + " " + c.input_name + " " +
                              std::to_string(static_cast<int>(c.word));
    const std::string session = host_session(c.host);
    nuv::cli::HookEnvironment environment{std::nullopt, std::nullopt, c.host};
    if (c.host == AgentHost::Claude) environment.env_file = nuv::path_text(h.env_file);
    if (!joined.contains(c.host)) {
      const HookRun start = nuv::cli::run_hook(
          HookEvent::SessionStart, hook_input(h.project, "SessionStart", session), environment);
      ASSERT_EQ(start.err, "") << label;
      joined[c.host] = "my-proj-" + session.substr(0, 8);
    }
    const std::string& id = joined[c.host];
    const std::string body = "note " + std::to_string(++n);
    const auto sent = nuv::send_result(id, "alice", body);
    ASSERT_TRUE(sent.has_value() && sent->status != nuv::SendStatus::NoPerch) << label;

    auto input = nlohmann::json::parse(c.members);
    input["session_id"] = session;
    input["transcript_path"] = "/tmp/t.jsonl";
    input["cwd"] = nuv::path_text(h.project);
    if (*c.input_name != '\0') input["hook_event_name"] = c.input_name;
    HookRun run = nuv::cli::run_hook(c.word, input.dump(), environment);
    EXPECT_EQ(run.exit_code, 0) << label;
    ASSERT_TRUE(nuv::cli::commit_hook(run)) << label;

    const auto answer = nlohmann::json::parse(run.out, nullptr, false);
    switch (c.shape) {
      case Shape::Context: {
        const std::string context = context_of(run, c.answer_name);
        const bool start = std::string_view(c.answer_name) == "SessionStart";
        // A session's start introduces the owl; the messages come with the next events.
        EXPECT_NE(context.find(start ? "You are owl " + id : body), std::string::npos)
            << label << ": " << context;
        EXPECT_EQ(pending_of(id), start ? 1u : 0u) << label;
        EXPECT_EQ(run.err, "") << label;
        break;
      }
      case Shape::Block:
      case Shape::Deny:
        ASSERT_TRUE(answer.is_object()) << label << ": " << run.out << run.err;
        EXPECT_EQ(answer.size(), 2u) << label;
        EXPECT_EQ(answer.value("decision", ""), c.shape == Shape::Block ? "block" : "deny")
            << label;
        EXPECT_NE(answer.value("reason", "").find(body), std::string::npos) << label;
        EXPECT_EQ(pending_of(id), 0u) << label;
        break;
      case Shape::Nothing:
        EXPECT_EQ(run.out, "") << label;
        EXPECT_EQ(pending_of(id), 1u) << label;
        EXPECT_TRUE(nuv::whoami_result(id).is_live) << label;
        // An event without an answer says why on one line; the pre-tool guard says nothing.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'),
                  nuv::cli::hook_event_from_name(c.input_name).has_value() ? 0 : 1)
            << label << ": " << run.err;
        break;
    }
    // Whatever is left is read here, so that each case starts with one message; the run lets go
    // of the perch first, as the hook's process does when it ends.
    run.handout.reset();
    ASSERT_TRUE(nuv::inbox_result(id, {}).has_value());
  }
  // The end of each session: nothing to say, and the owl is gone.
  for (const auto& [host, id] : joined) {
    nuv::cli::HookEnvironment environment{std::nullopt, std::nullopt, host};
    const std::string session = host_session(host);
    const HookRun end = nuv::cli::run_hook(
        HookEvent::SessionEnd, hook_input(h.project, "SessionEnd", session), environment);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, "");
    EXPECT_FALSE(nuv::whoami_result(id).is_live) << id;
  }
}

TEST(HookAnswer, MessagesStayUnreadUntilTheAnswerIsWritten) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  ASSERT_TRUE(nuv::send_result(id, "alice", "hello").has_value());
  for (const auto& [event, name] :
       {std::pair{HookEvent::Prompt, "UserPromptSubmit"},
        std::pair{HookEvent::PostTool, "PostToolBatch"}, std::pair{HookEvent::Stop, "Stop"}}) {
    const HookRun unwritten =
        nuv::cli::run_hook(event, hook_input(h.project, name), h.environment());
    EXPECT_NE(unwritten.out.find("hello"), std::string::npos) << name;
    EXPECT_EQ(pending_of(id), 1u) << name;
  }
  EXPECT_NE(h.run(HookEvent::Prompt, "UserPromptSubmit").out.find("hello"), std::string::npos);
  EXPECT_EQ(pending_of(id), 0u);
}

// One consumer per perch: while another reader holds the perch (here its listener, whose hold
// no reader waits for), no hook hands its messages out; they stay for that reader.
TEST(HookAnswer, LeavesMessagesToTheReaderThatHoldsThePerch) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  nuv::JoinRequest listener;
  listener.id = id;
  listener.state = nuv::OwlState::Listener;
  listener.pid = nuv::current_process_id();
  listener.force = true;
  ASSERT_TRUE(nuv::join_result(listener).has_value());
  ASSERT_TRUE(nuv::send_result(id, "alice", "for the listener").has_value());
  {
    auto held = nuv::try_lock_file(nuv::consumer_lock_path(nuv::perch_dir(id)));
    ASSERT_TRUE(held.has_value());
    for (const auto& [event, name] :
         {std::pair{HookEvent::Prompt, "UserPromptSubmit"},
          std::pair{HookEvent::PostTool, "PostToolBatch"}, std::pair{HookEvent::Stop, "Stop"}}) {
      const HookRun run = h.run(event, name);
      EXPECT_EQ(run.out, "") << name;
      EXPECT_TRUE(run.handed.empty()) << name;
    }
    EXPECT_EQ(pending_of(id), 1u);
  }
  // Let go: the next hook hands it over, once.
  EXPECT_NE(h.run(HookEvent::Prompt, "UserPromptSubmit").out.find("for the listener"),
            std::string::npos);
  EXPECT_EQ(pending_of(id), 0u);
}

TEST(HookStop, NeverKeepsATurnGoingWithoutAMessage) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  const auto stop = [&](bool active) {
    auto input = nlohmann::json::parse(hook_input(h.project, "Stop"));
    input["stop_hook_active"] = active;
    HookRun run = nuv::cli::run_hook(HookEvent::Stop, input.dump(), h.environment());
    EXPECT_TRUE(nuv::cli::commit_hook(run));
    return run;
  };
  EXPECT_EQ(stop(false).out, "");
  EXPECT_EQ(stop(true).out, "");
  // Only a message too long to show: the turn goes on once with its notice, not again.
  ASSERT_TRUE(nuv::send_result(id, "alice", std::string(12000, 'z')).has_value());
  EXPECT_NE(stop(false).out.find("\"decision\":\"block\""), std::string::npos);
  EXPECT_EQ(stop(true).out, "");
  // A message shown whole keeps it going even right after a block.
  ASSERT_TRUE(nuv::send_result(id, "alice", "short").has_value());
  EXPECT_NE(stop(true).out.find("short"), std::string::npos);
  EXPECT_EQ(pending_of(id), 1u);  // the long one, still unread
}

// Polls `done` every 20 ms for up to `limit`; true once it holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

#ifndef _WIN32
// Whether process `pid` has its own SIGTERM handler yet (/proc's SigCgt): a SIGTERM before
// that ends it by the default action instead of the hook's own clean end.
bool catches_sigterm(int pid) {
  const auto status = nuv_test::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status ? status->find("SigCgt:\t") : std::string::npos;
  if (at == std::string::npos) return false;
  const auto mask = std::stoull(status->substr(at + 8, 16), nullptr, 16);
  return (mask & (1ULL << (SIGTERM - 1))) != 0;
}
#endif

// The waiter of the tests: `nuv hook wait` for owl `id`, named by NUV_OWL.
struct Waiters {
  nuv_test::TempHome home;
  std::string id = "idle-owl";
  fs::path perch;
  std::map<std::string, std::string> env;
  Waiters() {
    EXPECT_TRUE(join_owl(id).has_value());
    perch = nuv::perch_dir(id);
    env = {{"NUV_HOME", nuv::path_text(home.path())}, {"NUV_OWL", id}};
  }
  std::unique_ptr<nuv_test::SpawnedProcess> start(const char* timeout = "60") const {
    return std::make_unique<nuv_test::SpawnedProcess>(
        std::vector<std::string>{NUV_CLI_PATH, "hook", "wait", "--timeout", timeout}, env);
  }
  // True once the waiter file names `pid`: that waiter is waiting.
  bool waiting(int pid) const {
    return eventually([&] {
      const auto text = nuv_test::read_file(perch / nuv::cli::kWaiterFile);
      return text && *text == std::to_string(pid) + "\n";
    });
  }
};

std::string all_err(nuv_test::SpawnedProcess& process) {
  std::string text;
  while (const auto line = process.err_line(std::chrono::seconds(2))) text += *line + "\n";
  return text;
}

TEST(HookWait, WakesWhenAMessageComesLater) {
  Waiters w;
  auto waiter = w.start();
  ASSERT_TRUE(w.waiting(waiter->pid()));
  // Well after the wait began, not in the same breath.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(nuv::send_result(w.id, "alice", "are you there?").has_value());
  EXPECT_EQ(waiter->wait_for_exit(std::chrono::seconds(20)), 2);
  const std::string said = all_err(*waiter);
  EXPECT_EQ(occurrences(said, "are you there?"), 1u) << said;
  EXPECT_NE(said.find("from owl alice"), std::string::npos) << said;
  EXPECT_EQ(pending_of(w.id), 0u);
  EXPECT_FALSE(fs::exists(w.perch / nuv::cli::kWaiterFile));
}

// A message pending when the waiter starts, which no other reader took, wakes it: the session
// would otherwise sit idle with mail. A long message already announced is not news again.
TEST(HookWait, TakesWhatIsPendingAndNoOtherReaderTook) {
  Waiters w;
  ASSERT_TRUE(nuv::send_result(w.id, "alice", std::string(12000, 'z')).has_value());
  auto quiet = w.start("1");
  EXPECT_EQ(quiet->wait_for_exit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(all_err(*quiet), "");
  ASSERT_TRUE(nuv::send_result(w.id, "alice", "already here").has_value());
  auto waiter = w.start();
  EXPECT_EQ(waiter->wait_for_exit(std::chrono::seconds(20)), 2);
  EXPECT_EQ(occurrences(all_err(*waiter), "already here"), 1u);
  EXPECT_EQ(pending_of(w.id), 1u);  // the long one, still unread
}

// Under a sanitizer every nuv process starts several times slower; fewer rounds keep the race
// within its time bound there, each round the same race.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kWakeRounds = 25;
#else
constexpr int kWakeRounds = 100;
#endif

// A message stored as a turn ends: its send begins 10-40 ms before the stop hook and the waiter
// start together. Each message is handed over by exactly one of them; when the stop hook took
// it, the waiter is still there and wakes for the next message, not for this one.
TEST(HookWait, EveryMessageAtTheEndOfATurnIsHandedOverOnce) {
  Waiters w;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> lead_ms(10, 40);
  const std::string stop_text =
      R"({"session_id":"s","cwd":"/p","hook_event_name":"Stop","stop_hook_active":false})";
  const auto limit = std::chrono::seconds(20);
  int by_stop = 0;
  int by_waiter = 0;
  for (int round = 0; round < kWakeRounds; ++round) {
    const std::string body = "round " + std::to_string(round) + " news";
    nuv_test::SpawnedProcess send({NUV_CLI_PATH, "send", w.id, body, "--from", "alice"}, w.env);
    std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms(random)));
    nuv_test::SpawnedProcess stop({NUV_CLI_PATH, "hook", "stop"}, w.env, true);
    auto waiter = w.start("60");
    ASSERT_TRUE(stop.write_input(stop_text));
    stop.close_input();
    ASSERT_EQ(send.wait_for_exit(limit), 0) << round;
    ASSERT_EQ(stop.wait_for_exit(limit), 0) << round;
    std::string stop_said;
    while (const auto line = stop.out_line(std::chrono::seconds(2))) stop_said += *line + "\n";
    const std::size_t stop_took = occurrences(stop_said, body);
    ASSERT_LE(stop_took, 1u) << round;
    if (stop_took == 0) {
      ASSERT_EQ(waiter->wait_for_exit(limit), 2) << round << ": the message was left behind";
      EXPECT_EQ(occurrences(all_err(*waiter), body), 1u) << round;
      ++by_waiter;
    } else {
      const std::string next = "after round " + std::to_string(round);
      ASSERT_TRUE(nuv::send_result(w.id, "alice", next).has_value());
      ASSERT_EQ(waiter->wait_for_exit(limit), 2) << round;
      const std::string said = all_err(*waiter);
      EXPECT_EQ(occurrences(said, body), 0u) << round << ": handed over twice";
      EXPECT_EQ(occurrences(said, next), 1u) << round;
      ++by_stop;
    }
    ASSERT_EQ(pending_of(w.id), 0u) << round;
  }
  EXPECT_EQ(by_stop + by_waiter, kWakeRounds);
  std::printf("handed over by the stop hook %d, by the waiter %d\n", by_stop, by_waiter);
}

TEST(HookWait, EndsQuietlyWhenTheOwlLeaves) {
  Waiters w;
  auto waiter = w.start();
  ASSERT_TRUE(w.waiting(waiter->pid()));
  ASSERT_TRUE(nuv::leave_result(w.id).has_value());
  EXPECT_EQ(waiter->wait_for_exit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(all_err(*waiter), "");
}

TEST(HookWait, TwoWaitersOneMessage) {
  Waiters w;
  auto older = w.start();
  ASSERT_TRUE(w.waiting(older->pid()));
  auto newer = w.start();
  ASSERT_TRUE(w.waiting(newer->pid()));
  EXPECT_EQ(older->wait_for_exit(std::chrono::seconds(20)), 0);  // the newer one took over
  ASSERT_TRUE(nuv::send_result(w.id, "alice", "only once").has_value());
  EXPECT_EQ(newer->wait_for_exit(std::chrono::seconds(20)), 2);
  EXPECT_EQ(occurrences(all_err(*newer) + all_err(*older), "only once"), 1u);
  EXPECT_EQ(pending_of(w.id), 0u);
}

// A waiter the host asks to end goes quietly and takes its file along; one the host killed
// leaves its file, and the session's end removes it.
TEST(HookWait, LeavesNoFileBehindWhenTheSessionEnds) {
  Waiters w;
#ifndef _WIN32
  auto asked = w.start();
  ASSERT_TRUE(w.waiting(asked->pid()));
  ASSERT_TRUE(eventually([&] { return catches_sigterm(asked->pid()); }));
  asked->signal(SIGTERM);
  EXPECT_EQ(asked->wait_for_exit(std::chrono::seconds(20)), 0);
  EXPECT_EQ(all_err(*asked), "");
  EXPECT_FALSE(fs::exists(w.perch / nuv::cli::kWaiterFile));
#endif
  auto killed = w.start();
  ASSERT_TRUE(w.waiting(killed->pid()));
  killed->kill();
  ASSERT_TRUE(killed->wait_for_exit(std::chrono::seconds(20)).has_value());
  EXPECT_TRUE(fs::exists(w.perch / nuv::cli::kWaiterFile));
  const nuv::cli::HookEnvironment environment{w.id, std::nullopt, AgentHost::Claude};
  const HookRun end = nuv::cli::run_hook(HookEvent::SessionEnd,
                                         hook_input(w.home.path(), "SessionEnd"), environment);
  EXPECT_EQ(end.out + end.err, "");
  EXPECT_FALSE(nuv::whoami_result(w.id).is_live);
  EXPECT_FALSE(fs::exists(w.perch / nuv::cli::kWaiterFile));
}

TEST(HookWait, EndsWithItsAgentAndAtItsTimeout) {
  Waiters w;
  const auto dead = nuv_test::dead_pid();
  ASSERT_TRUE(dead.has_value()) << dead.error();
  nuv::cli::HookEnvironment environment{w.id, std::nullopt, AgentHost::Claude};
  nuv::cli::WaitOptions gone_agent;
  gone_agent.agent = *dead;
  const HookRun ended = nuv::cli::wait_hook("", environment, gone_agent);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(ended.err, "");
  nuv::cli::WaitOptions no_time;
  no_time.timeout = std::chrono::milliseconds(0);
  const HookRun timed_out = nuv::cli::wait_hook("", environment, no_time);
  EXPECT_EQ(timed_out.exit_code, 0);
  EXPECT_EQ(timed_out.err, "");
}

// A stop hook's input naming `event_name`, the turn having been kept going already.
std::string stop_input(const char* event_name) {
  return nlohmann::json{{"session_id", "s"},
                        {"cwd", "/p"},
                        {"hook_event_name", event_name},
                        {"stop_hook_active", true}}
      .dump();
}

// nuv hook stop --wait: an idle turn is held open until a message comes, then continued with
// it in the host's own form.
TEST(HookStopWait, ContinuesTheTurnWhenAMessageArrives) {
  Waiters w;
  const struct {
    const char* host;
    const char* event_name;
    const char* decision;
  } cases[] = {
      {"claude", "Stop", "block"}, {"codex", "Stop", "block"}, {"gemini", "AfterAgent", "deny"}};
  for (const auto& c : cases) {
    nuv_test::SpawnedProcess stop({NUV_CLI_PATH, "hook", "stop", "--wait", "60", "--host", c.host},
                                  w.env, true);
    ASSERT_TRUE(stop.write_input(stop_input(c.event_name)));
    stop.close_input();
    // Nothing pending: the end of the turn is held, not answered.
    EXPECT_EQ(stop.out_line(std::chrono::milliseconds(500)), std::nullopt) << c.host;
    const std::string body = std::string("news for ") + c.host;
    ASSERT_TRUE(nuv::send_result(w.id, "alice", body).has_value());
    const auto line = stop.out_line(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value()) << c.host;
    const auto answer = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << *line;
    EXPECT_EQ(answer.value("decision", ""), c.decision) << c.host;
    EXPECT_EQ(occurrences(answer.value("reason", ""), body), 1u) << *line;
    EXPECT_EQ(stop.wait_for_exit(std::chrono::seconds(20)), 0) << c.host;
    EXPECT_EQ(pending_of(w.id), 0u) << c.host;
  }
}

// At the deadline the turn ends; a subagent's stop does not wait; an answer that cannot get out
// takes nothing; and asked to end, it ends at once allowing the stop.
TEST(HookStopWait, EndsTheTurnTakingNothingItCannotHandOver) {
  Waiters w;
  const auto limit = std::chrono::seconds(20);
  {
    nuv_test::SpawnedProcess stop({NUV_CLI_PATH, "hook", "stop", "--wait", "1"}, w.env, true);
    ASSERT_TRUE(stop.write_input(stop_input("Stop")));
    stop.close_input();
    EXPECT_EQ(stop.wait_for_exit(limit), 0);
    EXPECT_EQ(stop.out_line(std::chrono::seconds(2)), std::nullopt);
  }
  {
    auto input = nlohmann::json::parse(stop_input("Stop"));
    input["agent_id"] = "a7f3";
    nuv_test::SpawnedProcess stop({NUV_CLI_PATH, "hook", "stop", "--wait", "600"}, w.env, true);
    ASSERT_TRUE(stop.write_input(input.dump()));
    stop.close_input();
    EXPECT_EQ(stop.wait_for_exit(limit), 0);
  }
  {
    nuv_test::SpawnedProcess stop({NUV_CLI_PATH, "hook", "stop", "--wait", "600"}, w.env, true);
    ASSERT_TRUE(stop.write_input(stop_input("Stop")));
    stop.close_input();
    EXPECT_EQ(stop.out_line(std::chrono::milliseconds(500)), std::nullopt);
    stop.close_output();  // the host stopped listening
    ASSERT_TRUE(nuv::send_result(w.id, "alice", "nobody hears this").has_value());
    EXPECT_EQ(stop.wait_for_exit(limit), 0);
    EXPECT_EQ(pending_of(w.id), 1u);
    ASSERT_TRUE(nuv::inbox_result(w.id, {}).has_value());  // read here: the next wait is idle
  }
#ifndef _WIN32
  {
    nuv_test::SpawnedProcess stop({NUV_CLI_PATH, "hook", "stop", "--wait", "600"}, w.env, true);
    ASSERT_TRUE(stop.write_input(stop_input("Stop")));
    stop.close_input();
    EXPECT_EQ(stop.out_line(std::chrono::milliseconds(500)), std::nullopt);
    ASSERT_TRUE(eventually([&] { return catches_sigterm(stop.pid()); }));
    stop.signal(SIGTERM);
    EXPECT_EQ(stop.wait_for_exit(limit), 0);
    EXPECT_EQ(stop.out_line(std::chrono::seconds(2)), std::nullopt);
  }
#endif
}

// A misspelt event word does not silence the hook: the event the input names is answered, with
// one line about the word; an input that names no event gets no answer.
TEST(HookProcess, AnUnknownWordAnswersTheEventTheInputNames) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(h.home.path())}};
  const struct {
    const char* word;
    std::string input;
    const char* answer;  // in the answer; empty: no answer
  } cases[] = {{"post-tool-use", hook_input(h.project, "PostToolUse"), "\"PostToolUse\""},
               {"stop-hook", hook_input(h.project, "Stop"), "\"decision\":\"block\""},
               {"user-prompt", R"({"session_id":"3F2A9C1B","cwd":"/p"})", ""}};
  for (const auto& c : cases) {
    const std::string body = std::string("for ") + c.word;
    ASSERT_TRUE(nuv::send_result(id, "alice", body).has_value());
    const auto r = nuv_test::run_process({NUV_CLI_PATH, "hook", c.word}, env, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.word;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.word << ": " << r.err;
    EXPECT_NE(r.err.find(c.word), std::string::npos) << r.err;
    if (*c.answer == '\0') {
      EXPECT_EQ(r.out, "") << c.word;
      EXPECT_EQ(pending_of(id), 1u) << c.word;
    } else {
      EXPECT_NE(r.out.find(c.answer), std::string::npos) << c.word << ": " << r.out;
      EXPECT_NE(r.out.find(body), std::string::npos) << c.word << ": " << r.out;
      EXPECT_EQ(pending_of(id), 0u) << c.word;
    }
  }
}

TEST(HookProcess, CommandLineMistakesExitZeroWithOneLine) {
  nuv_test::TempHome home;
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(home.path())}};
  const std::vector<std::vector<std::string>> mistakes = {
      {"user-prompt"}, {"--host", "vim"},  {"prompt", "extra"},       {"wait", "--timeout", "abc"},
      {"--bogus"},     {"stop", "--host"}, {"prompt", "--wait", "5"}, {"stop", "--wait", "-1"}};
  for (const auto& words : mistakes) {
    std::vector<std::string> argv = {NUV_CLI_PATH, "hook"};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = nuv_test::run_process(argv, env, R"({"session_id":"s","cwd":"/p"})");
    EXPECT_EQ(r.exit_code, 0) << words.front();
    EXPECT_EQ(r.out, "") << words.front();
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << words.front() << ": " << r.err;
  }
}

#ifdef __linux__
// Hosts run hook commands through a shell: the owl is the agent above the shells, here the
// test process, not the shell that ends with the hook.
TEST(HookProcess, TheOwlIsTheAgentAboveTheShells) {
  HookHome h;
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(h.home.path())}};
  const auto r = nuv_test::run_process(
      {"/bin/sh", "-c",
       "bash -c '\"$0\" hook session-start --host codex; :' \"$0\"; :", NUV_CLI_PATH},
      env, hook_input(h.project, "SessionStart"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nuv::read_info_pid(nuv::perch_dir("my-proj-3f2a9c1b")), nuv_test::current_pid());
}
#endif

// A spool that nobody can read (another connection holds it exclusively) does not hold the
// agent up after a tool call: the hook gives up quietly, well before the spool's own 5 s patience,
// and the message stays for the next hook.
TEST(HookProcess, PostToolSaysNothingOnABusySpool) {
  HookHome h;
  ASSERT_EQ(h.run(HookEvent::SessionStart, "SessionStart").err, "");
  const std::string id = "my-proj-3f2a9c1b";
  ASSERT_TRUE(nuv::send_result(id, "alice", "while you were busy").has_value());
  auto holder = nuv::open_connection(nuv::perch_dir(id) / "spool.db");
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(nuv::run_script(*holder,
                              "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                              "UPDATE messages SET ttl_seconds = ttl_seconds")
                  .has_value());
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(h.home.path())}};
  const auto started = std::chrono::steady_clock::now();
  const auto r = nuv_test::run_process({NUV_CLI_PATH, "hook", "post-tool"}, env,
                                       hook_input(h.project, "PostToolBatch"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  holder->handle.reset();  // closing rolls the transaction back and lets the spool go
  EXPECT_EQ(pending_of(id), 1u);
}

#ifndef _WIN32
// A host that leaves the input open without a whole object does not hold the hook: it gives up
// after 1 s, says so on one line, and answers nothing. The pipe is closed on every path.
TEST(HookProcess, GivesUpOnIncompleteInputAfterOneSecond) {
  HookHome h;
  const fs::path out = h.home.path() / "hook.out";
  const fs::path err = h.home.path() / "hook.err";
  const fs::path done = h.home.path() / "hook.done";
  const std::string command = "NUV_HOME='" + nuv::path_text(h.home.path()) + "' '" + NUV_CLI_PATH +
                              "' hook post-tool > '" + nuv::path_text(out) + "' 2> '" +
                              nuv::path_text(err) + "'; echo $? > '" + nuv::path_text(done) + "'";
  struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
  };
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<FILE, PipeCloser> hook(popen(command.c_str(), "w"));
  ASSERT_NE(hook, nullptr);
  const std::string part = R"({"session_id":"3f2a9c1b","cwd":)";
  ASSERT_EQ(std::fwrite(part.data(), 1, part.size(), hook.get()), part.size());
  std::fflush(hook.get());
  // The input stays open all along; the old limit was 5 s.
  ASSERT_TRUE(eventually([&] { return fs::exists(done); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
  EXPECT_EQ(nuv_test::read_file(done), "0\n");
  EXPECT_EQ(nuv_test::read_file(out), "");
  const auto said = nuv_test::read_file(err);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 1) << *said;
}
#endif

}  // namespace
