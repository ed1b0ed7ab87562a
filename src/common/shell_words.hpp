// Shell command lines as words: the POSIX shell's own splitting (quotes, escapes, operators,
// redirections, here-documents, comments), with bash's few extra operators, and the quoting
// that turns any text back into one inert word. Nothing is expanded: a word that would be
// (a variable, a substitution, a tilde, a pattern) is marked as not literal instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

enum class ShellTokenKind {
  Word,      // a word, quotes removed
  Operator,  // "&&", "||", ";", ";;", ";&", "|", "|&", "&", "(", ")"; a newline is ";"
  Redirect,  // ">", ">>", ">|", "&>", "&>>", "<", "<>", "<<", "<<-", "<<<", ">&", "<&"
};

struct ShellToken {
  ShellTokenKind kind = ShellTokenKind::Word;
  std::string text;
  // False when the shell would change the word before using it: it holds a parameter or
  // command substitution, a backquote, $'...', a leading tilde or an unquoted * ? or [.
  bool literal = true;
  // The word after "<<" or "<<-": the here-document's body, each line ended by "\n".
  std::string here_document;
};

// The tokens of `command` in order; a file-descriptor number before a redirection is dropped.
// Nothing when the text cannot be split (a quote, substitution or here-document left open is
// allowed for the last one only: an unterminated quote or substitution is nothing).
std::optional<std::vector<ShellToken>> split_shell_words(std::string_view command);

// `text` as one shell word that means exactly itself: as it is when every byte is a letter, a
// digit or one of "-_./,:=@%+", else between single quotes with each ' written as '\''.
std::string shell_quoted(std::string_view text);

}  // namespace nuv
