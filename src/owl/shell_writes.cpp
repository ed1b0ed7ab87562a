/*
 * Lists the files a shell command line would write, as absolute path texts, so a guard can check
 * them before the command runs. shell_write_targets makes a Reader that appends to the caller's
 * vector. Reader::read splits the line with split_shell_words and cuts it into simple commands at
 * operators. Along the way it tracks the working directory across cd and subshells and picks up
 * write redirects. Each simple command has its wrapper words (sudo, env, timeout and the like)
 * peeled off, then goes by name to a handler that adds the paths it writes; sh -c scripts are read
 * again one level deeper, up to kMaxDepth. A word that is not literal, or a relative path after a
 * cd that could not be followed, is left out rather than guessed.
 */
#include "owl/shell_writes.hpp"

#include <cctype>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>

#include "common/shell_words.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// A script inside a script inside a script is as deep as the guard reads.
constexpr int kMaxDepth = 4;

using Words = std::vector<const ShellToken*>;

// True when the redirect writes its target. For ">&", a target made only of digits duplicates a
// descriptor, so ">&2" gives false and ">&out.log" gives true.
bool is_write_redirect(const ShellToken& op, const ShellToken& target) {
  const std::string& o = op.text;
  if (o == ">" || o == ">>" || o == ">|" || o == "&>" || o == "&>>" || o == "<>") return true;
  if (o == ">&") {
    // ">&2" and ">&-" duplicate or close a descriptor; ">&FILE" writes FILE.
    if (target.text == "-" || target.text.empty()) return false;
    return target.text.find_first_not_of("0123456789") != std::string::npos;
  }
  return false;
}

// Keeps what follows the last '/' or '\': "/usr/bin/sudo" gives "sudo". A word ending in a
// separator gives an empty string.
std::string base_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// Matches NAME=VALUE, where NAME starts with a letter or '_' and holds only letters, digits and
// '_' up to the first '='. "FOO=1" matches; "1A=x", "A-B=x" and a bare "FOO" do not.
bool is_assignment(const ShellToken& word) {
  if (word.text.empty() ||
      !(std::isalpha(static_cast<unsigned char>(word.text[0])) || word.text[0] == '_'))
    return false;
  for (const char c : word.text) {
    if (c == '=') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return false;
}

// A file name as the shell hands it to a command, as a path of this system. On Windows bash's
// own "/c/work" is "C:/work".
fs::path native_path(std::string_view text) {
#ifdef _WIN32
  // Only "/X" or "/X/..." with X a letter is a drive path. "/c" and "/c/" give "C:/", while
  // "/cd/x" stays as it is.
  if (text.size() >= 2 && text[0] == '/' && std::isalpha(static_cast<unsigned char>(text[1])) &&
      (text.size() == 2 || text[2] == '/')) {
    std::string drive;
    drive.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))));
    drive += ":/";
    if (text.size() > 3) drive.append(text.substr(3));
    return path_from_utf8(drive);
  }
#endif
  return path_from_utf8(text);
}

// Options that take the next word as their value, by command.
struct OptionRules {
  // Each letter here is a short option that takes a value.
  std::string_view short_with_value;              // letters
  std::vector<std::string_view> long_with_value;  // names without "--"
};

// The operands of a command's arguments: what is left after its options (and their values),
// every word after "--" included.
Words operands(const Words& args, const OptionRules& rules) {
  Words out;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& text = args[i]->text;
    // A lone "-" is fewer than two characters, so it is kept as an operand.
    if (options_end || text.size() < 2 || text[0] != '-') {
      out.push_back(args[i]);
      continue;
    }
    if (text == "--") {
      options_end = true;
      continue;
    }
    // A long option skips the next word only when it is listed and its value is not given inline
    // after '='.
    if (text.starts_with("--")) {
      const std::string_view name = std::string_view(text).substr(2);
      if (name.find('=') == std::string_view::npos) {
        for (const std::string_view with_value : rules.long_with_value)
          if (name == with_value) ++i;
      }
      continue;
    }
    // A cluster of short options: one taking a value takes the rest of the word or the next.
    for (std::size_t k = 1; k < text.size(); ++k) {
      if (rules.short_with_value.find(text[k]) != std::string_view::npos) {
        if (k + 1 == text.size()) ++i;
        break;
      }
    }
  }
  return out;
}

// The value of option `-x`/`--long` in `args` (the last one given), if any.
std::optional<const ShellToken*> option_value(const Words& args, char short_name,
                                              std::string_view long_name) {
  // Only an exact "-x" word or an exact "--long" word followed by another word counts. "-tDIR" and
  // "--long=VALUE" are not seen here, and scanning stops at "--".
  std::optional<const ShellToken*> found;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& text = args[i]->text;
    if (text == "--") break;
    if (!long_name.empty() && text.starts_with("--") &&
        std::string_view(text).substr(2).starts_with(long_name)) {
      const std::string_view rest = std::string_view(text).substr(2 + long_name.size());
      if (rest.empty() && i + 1 < args.size()) found = args[i + 1];
      // An inline "--long=VALUE" has no token of its own; it is read by the caller if needed.
      continue;
    }
    if (text.size() == 2 && text[0] == '-' && text[1] == short_name && i + 1 < args.size())
      found = args[i + 1];
  }
  return found;
}

// The short letter may sit anywhere in a single-dash word, so "-fT" counts for 'T'. A short_name
// of '\0' checks the long name alone.
bool has_flag(const Words& args, std::string_view long_name, char short_name) {
  for (const ShellToken* word : args) {
    const std::string& text = word->text;
    if (text == "--") break;
    if (text.starts_with("--")) {
      if (text.substr(2) == long_name) return true;
    } else if (short_name != '\0' && text.size() > 1 && text[0] == '-' &&
               text.find(short_name) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Walks one command line, and any nested scripts, pushing each write target into the output
// vector. The working directory is std::nullopt once it can no longer be known.
class Reader {
 public:
  Reader(std::vector<std::string>& out, fs::path root) : out_(out), root_(std::move(root)) {}

  void read(std::string_view command, const fs::path& cwd, int depth) {
    // Past kMaxDepth, or when the line cannot be split, nothing is added.
    if (depth > kMaxDepth) return;
    const auto tokens = split_shell_words(command);
    if (!tokens) return;
    std::optional<fs::path> dir = cwd;
    // Stack of directories saved at each "(", so a cd inside a subshell is undone at its ")".
    std::vector<std::optional<fs::path>> outer;  // the directory before each "("
    Words words;
    std::string here_document;
    // Ends the simple command built so far; here_document is cleared with it so that a body
    // belongs only to its own command.
    auto finish = [&] {
      if (!words.empty()) command_line(words, here_document, dir, depth);
      words.clear();
      here_document.clear();
    };
    for (std::size_t i = 0; i < tokens->size(); ++i) {
      const ShellToken& token = (*tokens)[i];
      if (token.kind == ShellTokenKind::Operator) {
        // Each operator ends the current command before any directory change takes effect, so "cd
        // a && rm x" handles the cd first.
        finish();
        if (token.text == "(") {
          outer.push_back(dir);
        } else if (token.text == ")" && !outer.empty()) {
          // A subshell's cd ends with it.
          dir = outer.back();
          outer.pop_back();
        }
      } else if (token.kind == ShellTokenKind::Redirect) {
        // A redirect with no word after it is skipped. Otherwise its target is consumed here, so
        // it never becomes an argument of the command.
        if (i + 1 >= tokens->size() || (*tokens)[i + 1].kind != ShellTokenKind::Word) continue;
        const ShellToken& target = (*tokens)[++i];
        if (is_write_redirect(token, target)) add(target, dir);
        // The body is kept for apply_patch, which reads its patch from standard input.
        if (token.text == "<<" || token.text == "<<-") here_document = target.here_document;
      } else {
        words.push_back(&token);
      }
    }
    finish();
  }

 private:
  void add(const ShellToken& word, const std::optional<fs::path>& dir) {
    // A non-literal word ($VAR, $(...)) or an empty one names no file that can be known.
    if (!word.literal || word.text.empty()) return;
    add_text(word.text, dir);
  }

  // Relative paths are joined to the tracked directory and dropped when it is unknown.
  void add_text(std::string_view text, const std::optional<fs::path>& dir) {
    fs::path path = native_path(text);
    if (!path.is_absolute()) {
      if (path.has_root_directory()) {
        path = root_ / path;  // Windows: "/x" is on the drive the session started on
      } else if (!dir) {
        return;  // after a cd the guard could not follow
      } else {
        path = *dir / path;
      }
    }
    out_.push_back(path_text(path));
  }

  std::optional<fs::path> resolve_dir(const ShellToken& word, const std::optional<fs::path>& dir) {
    // "cd -" and words that are not literal yield an unknown directory, and later relative paths
    // are then dropped.
    if (!word.literal || word.text.empty() || word.text == "-") return std::nullopt;
    fs::path path = native_path(word.text);
    if (path.is_absolute()) return path;
    if (path.has_root_directory()) return root_ / path;
    if (!dir) return std::nullopt;
    return *dir / path;
  }

  // One simple command: its words (assignments and wrappers such as sudo still in front).
  void command_line(Words words, const std::string& here_document, std::optional<fs::path>& dir,
                    int depth) {
    static const std::set<std::string, std::less<>> kReserved = {
        "{", "}", "!", "if", "then", "else", "elif", "do", "while", "until", "fi", "done"};
    std::size_t at = 0;
    // Skips leading options, and the value of any two-character option whose letter is listed:
    // "sudo -u root rm x" goes on at "rm".
    auto skip_options = [&](std::string_view with_value) {
      while (at < words.size() && words[at]->text.size() > 1 && words[at]->text[0] == '-') {
        const std::string& text = words[at]->text;
        ++at;
        if (text == "--") break;
        if (text.size() == 2 && with_value.find(text[1]) != std::string_view::npos) ++at;
      }
    };
    while (at < words.size()) {
      const ShellToken& first = *words[at];
      if (kReserved.contains(first.text) || is_assignment(first)) {
        ++at;
        continue;
      }
      if (!first.literal) return;  // $EDITOR file, $(pick) file: cannot tell
      const std::string name = base_name(first.text);
      if (name == "sudo" || name == "doas") {
        ++at;
        skip_options("ugCDhpr");
      } else if (name == "env") {
        ++at;
        while (at < words.size() && (is_assignment(*words[at]) ||
                                     (words[at]->text.size() > 1 && words[at]->text[0] == '-'))) {
          const std::string& text = words[at]->text;
          // -S splits one string into a new command line that is not followed here, so nothing is
          // added.
          if (text == "-S" || text.starts_with("--split-string")) return;
          ++at;
          // -u and -C take the next word as their value.
          if (text == "-u" || text == "-C") ++at;
        }
      } else if (name == "command" || name == "builtin" || name == "exec" || name == "nohup" ||
                 name == "time") {
        ++at;
        skip_options("");
      } else if (name == "nice" || name == "ionice" || name == "stdbuf") {
        ++at;
        skip_options("nciptoe");
      } else if (name == "timeout") {
        ++at;
        skip_options("sk");
        ++at;  // the duration
      } else {
        break;
      }
    }
    if (at >= words.size()) return;
    const std::string name = base_name(words[at]->text);
    const Words args(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    auto all = [&](const Words& list) {
      for (const ShellToken* word : list) add(*word, dir);
    };

    // A cd with no operand goes home, which is not tracked, so the directory becomes unknown.
    if (name == "cd" || name == "pushd") {
      const Words where = operands(args, {});
      dir = where.empty() ? std::nullopt : resolve_dir(*where.front(), dir);
    } else if (name == "rm" || name == "rmdir" || name == "unlink" || name == "shred") {
      all(operands(args, {"ns", {"iterations", "random-source", "size"}}));
    } else if (name == "truncate") {
      all(operands(args, {"sr", {"size", "reference"}}));
    } else if (name == "touch") {
      all(operands(args, {"rdt", {"reference", "date", "time"}}));
    } else if (name == "tee") {
      all(operands(args, {}));
    } else if (name == "sed" || name == "gsed") {
      sed(args, dir);
    } else if (name == "mv" || name == "cp") {
      move_or_copy(args, name == "mv", dir);
    } else if (name == "dd") {
      for (const ShellToken* word : args) {
        // Only dd's "of=" operand writes a file.
        if (word->literal && word->text.starts_with("of=")) add_text(word->text.substr(3), dir);
      }
    } else if (name == "git") {
      git(args, dir);
    } else if (name == "apply_patch" || name == "applypatch") {
      // A literal first argument is taken as the patch text over the here-document body.
      std::string patch = here_document;
      if (!args.empty() && args.front()->literal) patch = args.front()->text;
      for (const std::string& file : patch_files(patch)) add_text(file, dir);
    } else if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh") {
      // Only sh -c scripts are read; a script file given by name is not.
      script(args, dir, depth);
    }
  }

  // Only an in-place edit writes its file operands.
  void sed(const Words& args, const std::optional<fs::path>& dir) {
    bool in_place = false;
    bool script_given = false;
    Words files;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& text = args[i]->text;
      if (options_end || text.size() < 2 || text[0] != '-') {
        files.push_back(args[i]);
        continue;
      }
      if (text == "--") {
        options_end = true;
      } else if (text.starts_with("--")) {
        if (text == "--in-place" || text.starts_with("--in-place=")) in_place = true;
        if (text == "--expression" || text == "--file") {
          script_given = true;
          ++i;
        } else if (text.starts_with("--expression=") || text.starts_with("--file=")) {
          script_given = true;
        } else if (text == "--line-length") {
          ++i;
        }
      } else {
        for (std::size_t k = 1; k < text.size(); ++k) {
          const char c = text[k];
          if (c == 'i') {
            // "-ie" therefore means in place with backup suffix "e", not the -e option.
            in_place = true;  // the rest of the word is the backup suffix
            break;
          }
          // -l takes a line length, not a script.
          if (c == 'e' || c == 'f' || c == 'l') {
            if (c != 'l') script_given = true;
            if (k + 1 == text.size()) ++i;
            break;
          }
        }
      }
    }
    if (!in_place) return;
    // Without -e or -f the first operand is the script.
    for (std::size_t k = script_given ? 0 : 1; k < files.size(); ++k) add(*files[k], dir);
  }

  // A move also removes its sources, so they count as writes. The destination is the -t value if
  // given, else the last operand.
  void move_or_copy(const Words& args, bool move, const std::optional<fs::path>& dir) {
    const OptionRules rules{"tS", {"target-directory", "suffix"}};
    Words names = operands(args, rules);
    std::optional<const ShellToken*> target_dir = option_value(args, 't', "target-directory");
    for (const ShellToken* word : args) {
      if (word->literal && word->text.starts_with("--target-directory=")) {
        // Inline value: kept as a token of our own, alive as long as this reader.
        inline_words_.push_back({ShellTokenKind::Word, word->text.substr(19), true, {}});
        // The deque keeps earlier elements in place on push_back, so the pointer stays valid.
        target_dir = &inline_words_.back();
      }
    }
    const bool no_target_dir = has_flag(args, "no-target-directory", 'T');
    const ShellToken* dest = nullptr;
    if (target_dir) {
      dest = *target_dir;
    } else {
      if (names.size() < 2) return;
      dest = names.back();
      names.pop_back();
    }
    if (move) {
      for (const ShellToken* source : names) add(*source, dir);
    }
    if (!dest->literal) return;
    const auto dest_path = resolve_dir(*dest, dir);
    // Targets go into a directory when one is given by -t, or there are several sources, or the
    // destination is an existing directory, unless -T is given. "cp a b out/" then adds out/a and
    // out/b.
    const bool into =
        target_dir || (!no_target_dir && (names.size() > 1 || (dest_path && is_dir(*dest_path))));
    if (!into) {
      add(*dest, dir);
      return;
    }
    // When the directory cannot be resolved, the files made inside it cannot be named, so nothing
    // more is added.
    if (!dest_path) return;
    for (const ShellToken* source : names) {
      if (!source->literal) continue;
      std::string_view text = source->text;
      // Trailing separators are stripped first, so "src/" lands as dest/src and not as an empty
      // name.
      while (text.size() > 1 && (text.ends_with('/') || text.ends_with('\\')))
        text.remove_suffix(1);
      const std::string leaf = base_name(text);
      // "." and ".." have no name to place in the destination.
      if (!leaf.empty() && leaf != "." && leaf != "..")
        out_.push_back(path_text(*dest_path / path_from_utf8(leaf)));
    }
  }

  // Only checkout, restore, rm and mv are read; any other subcommand adds nothing.
  void git(const Words& args, const std::optional<fs::path>& start) {
    std::optional<fs::path> dir = start;
    std::size_t at = 0;
    // Options before the subcommand; -C moves where the paths are taken from.
    while (at < args.size() && args[at]->text.starts_with("-")) {
      const std::string& text = args[at]->text;
      ++at;
      // The -C directory applies only to this git command and does not change dir for later
      // commands.
      if (text == "-C" && at < args.size()) {
        dir = resolve_dir(*args[at], dir);
        ++at;
      } else if (text == "-c" || text == "--git-dir" || text == "--work-tree" ||
                 text == "--namespace") {
        ++at;
      }
    }
    if (at >= args.size()) return;
    const std::string sub = args[at]->text;
    const Words rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    auto add_all = [&](const Words& list) {
      for (const ShellToken* word : list) add(*word, dir);
    };
    if (sub == "checkout") {
      // Only "-- PATH" is surely a path: a bare word may name a branch.
      bool after = false;
      Words paths;
      for (const ShellToken* word : rest) {
        if (after) paths.push_back(word);
        if (word->text == "--") after = true;
      }
      add_all(paths);
    } else if (sub == "restore") {
      const bool staged = has_flag(rest, "staged", 'S');
      const bool worktree = has_flag(rest, "worktree", 'W');
      // "--staged" without "--worktree" touches only the index, so no working files are written.
      if (staged && !worktree) return;  // the index only
      add_all(operands(rest, {"s", {"source", "pathspec-from-file"}}));
    } else if (sub == "rm") {
      // "rm --cached" keeps the working files.
      if (has_flag(rest, "cached", '\0')) return;
      add_all(operands(rest, {"", {"pathspec-from-file"}}));
    } else if (sub == "mv") {
      // Every operand counts, the sources and the destination alike.
      add_all(operands(rest, {}));
    }
  }

  void script(const Words& args, const std::optional<fs::path>& dir, int depth) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& text = args[i]->text;
      // These take a shell option name as the next word.
      if (text == "-o" || text == "-O" || text == "+o" || text == "+O") {
        ++i;
        continue;
      }
      if (text.size() < 2 || text[0] != '-' || text.starts_with("--")) {
        if (text.starts_with("--")) continue;
        return;  // a script file: not read
      }
      // -c may sit in a cluster of shell letters, as in "-ec". The next literal word is then read
      // as a script in the same directory, one level deeper. When the directory is unknown, the
      // script is not read.
      if (text.find('c') != std::string::npos &&
          text.find_first_not_of("-abefhiklmnprstuvxcBCEHPT") == std::string::npos) {
        if (i + 1 < args.size() && args[i + 1]->literal && dir)
          read(args[i + 1]->text, *dir, depth + 1);
        return;
      }
    }
  }

  // The caller's vector; it must outlive the Reader.
  std::vector<std::string>& out_;
  fs::path root_;  // the root name (a drive) of the session's directory; empty on POSIX
  std::deque<ShellToken> inline_words_;  // pointers into it stay valid
};

}  // namespace

// Each line is trimmed before the markers are checked, so indented headers count too. A last line
// with no newline is still read. The names are returned as written, and relative ones are joined
// to the directory by the caller.
std::vector<std::string> patch_files(std::string_view patch) {
  constexpr std::string_view kMarkers[] = {
      "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < patch.size()) {
    std::size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    const std::string_view line = trim_unicode_space(patch.substr(start, end - start));
    for (const std::string_view marker : kMarkers) {
      if (line.starts_with(marker)) {
        const std::string_view name = trim_unicode_space(line.substr(marker.size()));
        if (!name.empty()) files.emplace_back(name);
      }
    }
    start = end + 1;
  }
  return files;
}

std::vector<std::string> shell_write_targets(std::string_view command, const fs::path& cwd) {
  std::vector<std::string> out;
  // The Reader is a temporary that writes into out. Paths come in the order found and are not
  // deduplicated.
  Reader(out, cwd.root_name()).read(command, cwd, 0);
  return out;
}

}  // namespace nuv
