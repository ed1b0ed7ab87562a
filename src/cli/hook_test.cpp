// The Claude Code hooks: their input, the owl id they choose, and what they write.
#include "cli/hook.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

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

}  // namespace
