/*
 * Splits a command line into tokens in one left-to-right pass of a Splitter that keeps an index i_
 * into the text. run dispatches on the character at i_: blanks and line continuations are skipped,
 * comments run to the newline, operator characters go to read_operator, and anything else goes to
 * read_word, which removes quotes and escapes and hands each $ to read_dollar. Substitutions are
 * skipped by bracket or backquote matching and only mark the word not literal. A "<<" or "<<-"
 * queues the next word as a delimiter, and its body is read from the lines after the next newline.
 */
#include "common/shell_words.hpp"

#include <algorithm>
#include <cstddef>

namespace nuv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_operator_char(char c) {
  return c == '&' || c == '|' || c == ';' || c == '(' || c == ')' || c == '<' || c == '>';
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_special_parameter(char c) {
  return (c >= '0' && c <= '9') || c == '@' || c == '*' || c == '#' || c == '?' || c == '-' ||
         c == '$' || c == '!';
}

class Splitter {
 public:
  explicit Splitter(std::string_view text) : s_(text) {}

  std::optional<std::vector<ShellToken>> run() {
    while (true) {
      skip_blanks();
      if (at_end()) break;
      // '#' opens a comment only here, where a token would start; inside a word such as a#b it is
      // an ordinary character.
      const char c = s_[i_];
      // A newline ends the command like ";", and the line after it is where the bodies of
      // here-documents opened on the finished line begin.
      if (c == '\n') {
        ++i_;
        push_operator(";");
        if (!read_here_documents()) return std::nullopt;
      } else if (c == '#') {
        while (!at_end() && s_[i_] != '\n') ++i_;
      } else if ((c == '<' || c == '>') && peek(1) == '(') {
        // Process substitution: a word the shell replaces by a file name of its own.
        ShellToken word;
        word.literal = false;
        // Moves from < or > onto the bracket, as skip_balanced expects; the text inside is dropped
        // and the word gets a fixed placeholder text.
        ++i_;
        if (!skip_balanced('(', ')')) return std::nullopt;
        word.text = "<process substitution>";
        tokens_.push_back(std::move(word));
      } else if (is_operator_char(c)) {
        read_operator();
      } else if (!read_word()) {
        return std::nullopt;
      }
    }
    // A here-document whose line never came reads as empty, as the shell does at the end.
    if (!pending_.empty() && !read_here_documents()) return std::nullopt;
    return std::move(tokens_);
  }

 private:
  // token is an index into tokens_ rather than a pointer, since later push_back calls may move the
  // vector's elements.
  struct Pending {
    std::size_t token;
    bool strip_tabs;
  };

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  void skip_blanks() {
    while (!at_end()) {
      if (is_blank(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '\\' && peek(1) == '\n') {
        i_ += 2;
      } else {
        break;
      }
    }
  }

  void push_operator(std::string text) {
    tokens_.push_back({ShellTokenKind::Operator, std::move(text), true, {}});
  }

  void read_operator() {
    // Longer operators come before their prefixes, so the first match is the longest: ">>" is
    // tried before ">", and "&>>" before "&>" and "&". Every operator character has a
    // one-character entry, so each call advances i_.
    static constexpr std::string_view kOperators[] = {
        "&>>", "<<-", "<<<", "&&", "||", ";;", ";&", "|&", ">>", ">|", "&>",
        "<>",  "<<",  ">&",  "<&", "&",  "|",  ";",  "(",  ")",  "<",  ">"};
    for (const std::string_view op : kOperators) {
      if (s_.substr(i_).starts_with(op)) {
        i_ += op.size();
        const bool redirect = op.find_first_of("<>") != std::string_view::npos;
        tokens_.push_back({redirect ? ShellTokenKind::Redirect : ShellTokenKind::Operator,
                           std::string(op),
                           true,
                           {}});
        // Only "<<" and "<<-" take a here-document; "<<<" is matched first and leaves here_next_
        // alone.
        if (op == "<<" || op == "<<-") here_next_ = op == "<<-" ? 2 : 1;
        return;
      }
    }
  }

  // Skips from an opening bracket (at i_) to just past its partner, minding quotes.
  bool skip_balanced(char open, char close) {
    // depth rises on the opening bracket at i_, so the loop ends just past its partner: in "(a (b)
    // c)" depth goes 1, 2, 1, 0. Brackets inside quotes or after a backslash are not counted; a
    // missing partner or an open quote gives false.
    int depth = 0;
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        const std::size_t end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) return false;
        i_ = end + 1;
        continue;
      }
      if (c == '"') {
        ++i_;
        while (!at_end() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
        if (at_end()) return false;
        ++i_;
        continue;
      }
      ++i_;
      if (c == open) ++depth;
      if (c == close && --depth == 0) return true;
    }
    return false;
  }

  // Goes from a backquote at i_ to just past the next unescaped one; false when none follows.
  bool skip_backquote() {
    ++i_;
    while (!at_end() && s_[i_] != '`') i_ += s_[i_] == '\\' ? 2 : 1;
    if (at_end()) return false;
    ++i_;
    return true;
  }

  // A "$" at i_: what follows is expanded by the shell, or the "$" is a plain character.
  bool read_dollar(ShellToken& word, bool quoted) {
    const char next = peek(1);
    if (next == '(') {
      ++i_;
      word.literal = false;
      return skip_balanced('(', ')');
    }
    if (next == '{') {
      ++i_;
      word.literal = false;
      return skip_balanced('{', '}');
    }
    // $'...' is special only outside double quotes; inside them the "$" falls through to the plain
    // case below.
    if (!quoted && next == '\'') {
      // $'...' decodes escapes the splitter does not: the word is taken as unreadable.
      i_ += 2;
      while (!at_end() && s_[i_] != '\'') i_ += s_[i_] == '\\' ? 2 : 1;
      if (at_end()) return false;
      ++i_;
      word.literal = false;
      return true;
    }
    if (is_name_start(next)) {
      i_ += 2;
      while (!at_end() && is_name_char(s_[i_])) ++i_;
      word.literal = false;
      return true;
    }
    if (is_special_parameter(next)) {
      i_ += 2;
      word.literal = false;
      return true;
    }
    word.text.push_back('$');
    ++i_;
    return true;
  }

  bool read_word() {
    ShellToken word;
    bool digits_only = true;  // so far only unquoted digits: a descriptor number before < or >
    const std::size_t start = i_;
    while (!at_end()) {
      const char c = s_[i_];
      if (is_blank(c) || c == '\n') break;
      if (is_operator_char(c)) {
        if ((c == '<' || c == '>') && digits_only && i_ > start) {
          // "2>" and "10<": the number names a descriptor, not a word.
          read_operator();
          return true;
        }
        break;
      }
      // Any non-digit, a quote included, ends the descriptor case, so "a2>f" gives the word a2 and
      // then the operator.
      if (c != '\\' && !(c >= '0' && c <= '9')) digits_only = false;
      if (c == '\\') {
        digits_only = false;
        // Unquoted, a backslash keeps the next character as text; before a newline both vanish,
        // and at the very end of input the backslash alone is dropped.
        if (peek(1) == '\n') {
          i_ += 2;
        } else if (i_ + 1 < s_.size()) {
          word.text.push_back(s_[i_ + 1]);
          i_ += 2;
        } else {
          ++i_;
        }
      } else if (c == '\'') {
        const std::size_t end = s_.find('\'', i_ + 1);
        if (end == std::string_view::npos) return false;
        word.text.append(s_.substr(i_ + 1, end - i_ - 1));
        i_ = end + 1;
      } else if (c == '"') {
        ++i_;
        while (true) {
          if (at_end()) return false;
          const char d = s_[i_];
          if (d == '"') {
            ++i_;
            break;
          }
          if (d == '\\') {
            const char e = peek(1);
            if (e == '\n') {
              i_ += 2;
            } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
              word.text.push_back(e);
              i_ += 2;
            } else {
              word.text.push_back('\\');
              ++i_;
            }
          } else if (d == '$') {
            if (!read_dollar(word, true)) return false;
          } else if (d == '`') {
            word.literal = false;
            if (!skip_backquote()) return false;
          } else {
            word.text.push_back(d);
            ++i_;
          }
        }
      } else if (c == '$') {
        if (!read_dollar(word, false)) return false;
      } else if (c == '`') {
        word.literal = false;
        if (!skip_backquote()) return false;
      } else {
        // A tilde counts only as the word's first character: ~/x is not literal, a~b is.
        if (c == '*' || c == '?' || c == '[' || (c == '~' && i_ == start)) word.literal = false;
        word.text.push_back(c);
        ++i_;
      }
    }
    tokens_.push_back(std::move(word));
    // The word after "<<" or "<<-" is queued by its index as a here-document delimiter.
    if (here_next_ != 0) {
      pending_.push_back({tokens_.size() - 1, here_next_ == 2});
      here_next_ = 0;
    }
    return true;
  }

  // At the start of a line: the bodies of the here-documents its predecessor opened.
  bool read_here_documents() {
    // Queued documents take lines in the order their delimiters appeared, each until a line equals
    // its delimiter. Example: after "cat <<E" the lines hi and E give the body "hi\n". With "<<-"
    // leading tabs come off before the comparison and off the stored line too.
    for (const Pending& pending : pending_) {
      ShellToken& word = tokens_[pending.token];
      while (!at_end()) {
        std::size_t end = s_.find('\n', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        i_ = std::min(end + 1, s_.size());
        if (pending.strip_tabs) {
          while (line.starts_with('\t')) line.remove_prefix(1);
        }
        // The delimiter is the word's text after quote removal, so <<'E' ends at a line E.
        if (line == word.text) break;
        word.here_document.append(line);
        word.here_document.push_back('\n');
      }
    }
    pending_.clear();
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<ShellToken> tokens_;
  std::vector<Pending> pending_;
  int here_next_ = 0;  // 1: the next word ends a here-document; 2: the same, tabs stripped
};

}  // namespace

std::optional<std::vector<ShellToken>> split_shell_words(std::string_view command) {
  return Splitter(command).run();
}

std::string shell_quoted(std::string_view text) {
  // Empty text is never plain, so it comes back as '' and still counts as one word.
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./,:=@%+").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace nuv
