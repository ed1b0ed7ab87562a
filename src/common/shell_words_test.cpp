/*
 * Tests split_shell_words and shell_quoted. The helper `shown` flattens each token into one
 * string, so every table case can compare a whole split with a single EXPECT_EQ. One table covers
 * words, quoting, operators, redirects, comments, non-literal words, here-documents and
 * unterminated input. Separate tests read here-document bodies and check that shell_quoted text
 * splits back into one literal word.
 */
#include "common/shell_words.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuv {
namespace {

// Each token as "word", "?word" (not literal), "op:&&" or "re:>".
std::vector<std::string> shown(std::string_view command) {
  const auto tokens = split_shell_words(command);
  // A failed split becomes the single entry "<cannot split>", so unterminated input sits in the
  // same table as good input.
  if (!tokens) return {"<cannot split>"};
  std::vector<std::string> out;
  for (const ShellToken& token : *tokens) {
    switch (token.kind) {
      case ShellTokenKind::Word:
        // A word whose literal flag is false gets a "?" in front of its text.
        out.push_back((token.literal ? "" : "?") + token.text);
        break;
      case ShellTokenKind::Operator:
        out.push_back("op:" + token.text);
        break;
      case ShellTokenKind::Redirect:
        out.push_back("re:" + token.text);
        break;
    }
  }
  return out;
}

// One row of the table: the command and the tokens `shown` must turn it into.
struct SplitCase {
  const char* command;
  std::vector<std::string> tokens;
};

TEST(SplitShellWords, AsTheShellSplits) {
  const SplitCase cases[] = {
      {"ls -la src", {"ls", "-la", "src"}},
      {"  echo\t 'a b'  \"c d\" ", {"echo", "a b", "c d"}},
      {R"(echo a\ b 'it'\''s' "say \"hi\" \\ \q")", {"echo", "a b", "it's", R"(say "hi" \ \q)"}},
      {"echo x>a.txt", {"echo", "x", "re:>", "a.txt"}},
      {"echo x >>a 2>&1 &>b &>>c >|d <e <>f",
       {"echo", "x", "re:>>", "a", "re:>&", "1", "re:&>", "b", "re:&>>", "c", "re:>|", "d", "re:<",
        "e", "re:<>", "f"}},
      {"a&&b||c;d|e|&f&",
       {"a", "op:&&", "b", "op:||", "c", "op:;", "d", "op:|", "e", "op:|&", "f", "op:&"}},
      {"(cd x; rm y)", {"op:(", "cd", "x", "op:;", "rm", "y", "op:)"}},
      {"a\nb # a comment > x\nc", {"a", "op:;", "b", "op:;", "c"}},
      {"echo a#b", {"echo", "a#b"}},
      {"echo long \\\n line", {"echo", "long", "line"}},
      {"echo 2>x 22 a2>y", {"echo", "re:>", "x", "22", "a2", "re:>", "y"}},
      {"echo \"2\">x", {"echo", "2", "re:>", "x"}},
      // What the shell would expand is kept as written but marked.
      {"rm $F ${G}x \"$H\" '$I' \\$J $ a$", {"rm", "?", "?x", "?", "$I", "$J", "$", "a$"}},
      {"rm $(pick a) `pick b` \"$(pick c)\" <(cat d)",
       {"rm", "?", "?", "?", "?<process substitution>"}},
      {"rm ~/a b~ *.c 'q*' [ab] $'x\\ty'", {"rm", "?~/a", "b~", "?*.c", "q*", "?[ab]", "?"}},
      {"rm $(echo ')' \"(\")x", {"rm", "?x"}},
      // Here-documents: the body is not words; the delimiter's word carries it.
      {"cat <<EOF >out\nrm -rf /\nEOF\necho done",
       {"cat", "re:<<", "EOF", "re:>", "out", "op:;", "echo", "done"}},
      {"cat <<-'E' >out\n\tbody\n\tE\n", {"cat", "re:<<-", "E", "re:>", "out", "op:;"}},
      {"echo 'open", {"<cannot split>"}},
      {"echo \"open", {"<cannot split>"}},
      {"echo $(open", {"<cannot split>"}},
      {"", {}},
  };
  // Streaming the command makes a failing row name its input.
  for (const SplitCase& c : cases) EXPECT_EQ(shown(c.command), c.tokens) << c.command;
}

TEST(SplitShellWords, HereDocumentBodies) {
  // The tokens are cat, re:<<, A, re:<<-, B, re:>, f, so the delimiters A and B sit at indices 2
  // and 4 and each carries its own body.
  const auto tokens = split_shell_words("cat <<A <<-B >f\none\nA\n\ttwo\n\tB\nrm x");
  ASSERT_TRUE(tokens.has_value());
  ASSERT_GE(tokens->size(), 5u);
  EXPECT_EQ((*tokens)[2].here_document, "one\n");
  // Under <<- the body's leading tab is gone, as is the tab before the closing B.
  EXPECT_EQ((*tokens)[4].here_document, "two\n");
  // The last token is x from "rm x", so neither body line was split into words.
  EXPECT_EQ(tokens->back().text, "x");
}

TEST(ShellQuoted, EveryTextComesBackAsOneLiteralWord) {
  const std::string texts[] = {"alice",      "src/a.cpp",   "my owl",    "$(touch X)",
                               "`touch X`",  "it's",        "a'b'c",     "x; rm -rf y",
                               "\"quoted\"", "back\\slash", "new\nline", "*.cpp",
                               "~",          "-n",          "tab\there", "$HOME"};
  for (const std::string& text : texts) {
    const std::string quoted = shell_quoted(text);
    // With a word before and after, any unquoted space, semicolon or quote in the result would
    // change the count of 4.
    const auto tokens = split_shell_words("nuv send " + quoted + " x");
    ASSERT_TRUE(tokens.has_value()) << quoted;
    ASSERT_EQ(tokens->size(), 4u) << quoted;
    EXPECT_EQ((*tokens)[2].text, text) << quoted;
    EXPECT_TRUE((*tokens)[2].literal) << quoted;
  }
  EXPECT_EQ(shell_quoted("alice"), "alice");
  EXPECT_EQ(shell_quoted("my owl"), "'my owl'");
  // A single quote closes the quoting, is escaped with a backslash, and the quoting opens again.
  EXPECT_EQ(shell_quoted("it's"), "'it'\\''s'");
  // Empty text still needs quotes to stay a word.
  EXPECT_EQ(shell_quoted(""), "''");
}

}  // namespace
}  // namespace nuv
