/*
 * Installs, removes or checks a marked block in a git repository's pre-commit hook that runs `nuv
 * reservations --check-staged` and stops the commit when it fails. git_setup_run asks git for the
 * hooks folder, reads the hook, and plans the new text before it touches the disk; a dry run or a
 * check stops after the plan and returns a diff. A shell-script hook gets the block after its
 * first line. A hook in any other language is renamed to pre-commit.nuv-chained and replaced by a
 * shell hook that runs the check and then execs it. Removal undoes either path: it erases the
 * block, or it renames the chained hook back when the hook holds nothing but what setup wrote.
 */
#include "cli/setup_git.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/text.hpp"
#include "owl/git_run.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;

// block_span finds the block by these two markers. If either text changed, blocks written earlier
// would no longer be found, and a later install on a shell script would add a second block instead
// of replacing the first.
constexpr std::string_view kBegin =
    "# >>> nuv: commit check against reservations (nuv setup git --remove takes it out) >>>\n";
// The end marker ends in a newline, so the span it closes takes in the marker's whole line.
constexpr std::string_view kEnd = "# <<< nuv: commit check <<<\n";
// A hook that setup creates starts with this line. git_hook_without_block treats a hook left
// holding only this line as no hook at all.
constexpr std::string_view kShebang = "#!/bin/sh\n";
// chain_tail execs this file from the hook's own folder, so it must sit beside pre-commit.
constexpr std::string_view kChainedName = "pre-commit.nuv-chained";

// The interpreters whose scripts take nuv's block as it is: POSIX shells and their relatives.
bool is_shell_script(std::string_view text) {
  // Only a #! line that ends in a newline qualifies. A file with no newline has no place after its
  // first line for the block.
  if (!text.starts_with("#!")) return false;
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(2, end - 2);
  if (line.ends_with('\r')) return false;  // a CRLF script: sh would read "\r" into our lines
  // The first word of the interpreter line is the program path.
  std::istringstream words{std::string(line)};
  std::string program;
  words >> program;
  // For `#!/usr/bin/env -S bash`, env's options that begin with '-' are skipped, so the next word
  // is taken as the interpreter.
  if (program.ends_with("/env")) {
    while (words >> program && program.starts_with("-")) {
    }
  }
  // Only the last path component counts. "/bin/bash" gives "bash", and for a bare name rfind
  // returns npos, whose +1 wraps to 0, so the whole word is kept.
  const std::string name = program.substr(program.rfind('/') + 1);
  // The match must be exact. "python3" or "node" return false, and the caller then chains that
  // hook.
  for (const char* shell : {"sh", "bash", "dash", "ksh", "zsh", "ash", "busybox"})
    if (name == shell) return true;
  return false;
}

// Where nuv's block starts and ends (just after its last line) in `text`; nothing without one.
std::optional<std::pair<std::size_t, std::size_t>> block_span(std::string_view text) {
  // The marker counts only at the start of a line, so the same text quoted in the middle of a line
  // is not taken as the block.
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos || (begin > 0 && text[begin - 1] != '\n'))
    return std::nullopt;
  const std::size_t end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  // The pair is [start, one past the end marker's newline), so replace or erase over it takes the
  // whole block.
  return std::pair{begin, end + kEnd.size()};
}

// Returns nothing when no file is at the path. symlink_status makes a dangling link count as
// present, so it becomes a read error instead of "no hook".
std::expected<std::optional<std::string>, std::string> read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  // The file is read in binary so CR bytes survive; is_shell_script relies on them to refuse CRLF
  // scripts.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path_text(file));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path_text(file));
  return text;
}

// rwxr-xr-x, the mode given to a hook that setup writes fresh, including the chain hook.
constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;

// Strips the newline (and any CR) that ends git's output before it becomes a path.
std::string trimmed_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The hooks folder git runs hooks from: core.hooksPath when set, else the repository's own
// (a linked work tree's common one), as `git rev-parse --git-path hooks` says, taken relative
// to the folder git ran in.
std::expected<fs::path, std::string> hooks_dir(const fs::path& dir) {
  auto said = run_git({"rev-parse", "--git-path", "hooks"}, dir);
  if (!said) return std::unexpected(said.error());
  const fs::path hooks = path_from_utf8(trimmed_line(*said));
  // A relative answer is joined to the folder git ran in; for example "/r" and ".git/hooks" give
  // "/r/.git/hooks", and lexically_normal folds any "..".
  return (hooks.is_absolute() ? hooks : dir / hooks).lexically_normal();
}

// What follows nuv's block in a hook that chains the repository's own.
std::string chain_tail(std::string_view chained_name) {
  // exec hands the arguments and the final exit status to the kept hook. $(dirname "$0") finds
  // that hook wherever git runs from. Removal recognises a chain hook by comparing it to kShebang
  // plus this exact text.
  return "# The repository's own pre-commit hook, kept by nuv setup git and run after the check.\n"
         "exec \"$(dirname \"$0\")/" +
         std::string(chained_name) + "\" \"$@\"\n";
}

}  // namespace

// When the check exits non-zero, the hook prints a message and exits 1 before any later line of
// the hook runs, so the commit stops.
std::string git_hook_block(std::string_view nuv, const std::optional<std::string>& nuv_home) {
  std::string command = setup_command_word(nuv) + " reservations --check-staged --format text";
  // The assignment prefix sets NUV_HOME for the check command alone; for example "/home/u/my nuv"
  // is written as "/home/u/my nuv" inside double quotes.
  if (nuv_home) command = "NUV_HOME=" + setup_argument_word(*nuv_home) + " " + command;
  return std::string(kBegin) + "if ! " + command +
         "; then\n"
         "  echo 'nuv: commit stopped: staged files are reserved by another owl, or reservations "
         "could not be checked (see above)' >&2\n"
         "  exit 1\n"
         "fi\n" +
         std::string(kEnd);
}

std::optional<std::string> git_hook_with_block(const std::optional<std::string>& old_text,
                                               std::string_view block) {
  // With no hook yet, the result is a new sh script holding only the block.
  if (!old_text) return std::string(kShebang) + std::string(block);
  // An existing block is replaced where it stands. Reinstalling the same block therefore gives
  // identical text, and a new executable or home is rewritten without moving.
  if (const auto span = block_span(*old_text)) {
    std::string text = *old_text;
    text.replace(span->first, span->second - span->first, block);
    return text;
  }
  // Returning nothing tells git_setup_run to chain this hook instead.
  if (!is_shell_script(*old_text)) return std::nullopt;
  // Right after the first line: before the script's own work, which may end with an exit.
  std::string text = *old_text;
  // find cannot return npos here, because is_shell_script already required a newline.
  text.insert(text.find('\n') + 1, block);
  return text;
}

std::optional<std::string> git_hook_without_block(std::string_view text) {
  const auto span = block_span(text);
  // A hook without the block comes back unchanged, so removal from it changes nothing.
  if (!span) return std::string(text);
  std::string rest(text);
  rest.erase(span->first, span->second - span->first);
  // A hook that setup created is the shebang plus the block; once the block is erased, only the
  // shebang is left, and the file should be deleted.
  if (rest == kShebang) return std::nullopt;
  return rest;
}

std::string git_chain_text(std::string_view block, std::string_view chained_name) {
  return std::string(kShebang) + std::string(block) + chain_tail(chained_name);
}

std::expected<GitSetupOutcome, std::string> git_setup_run(const GitSetupRequest& request) {
  GitSetupOutcome outcome;
  outcome.action = request.action == SetupAction::Install  ? "install"
                   : request.action == SetupAction::Remove ? "remove"
                                                           : "check";
  outcome.dry_run = request.dry_run;
  auto hooks = hooks_dir(request.dir);
  if (!hooks) return std::unexpected(hooks.error());
  const fs::path hook = *hooks / "pre-commit";
  const fs::path chained = *hooks / std::string(kChainedName);
  outcome.hook = path_text(hook);
  auto old_text = read_text(hook);
  if (!old_text) return std::unexpected(old_text.error());
  std::error_code ec;
  // Whether a chained file exists decides two things: whether removal may move it back, and
  // whether an install may move a hook aside.
  const bool has_chained = fs::exists(fs::symlink_status(chained, ec));
  const std::string block = git_hook_block(request.nuv, request.nuv_home);

  // The plan: the hook's new text (nothing: no hook) and whether the kept hook moves.
  std::optional<std::string> new_text = *old_text;
  bool keep_old = false;     // move the existing hook aside as the chained one
  bool restore_old = false;  // move the chained one back as the hook
  if (request.action == SetupAction::Remove) {
    if (*old_text) {
      new_text = git_hook_without_block(**old_text);
      // The hook is exactly setup's chain hook once the block is gone, so the kept hook is moved
      // back over it instead of being written.
      if (has_chained && new_text == std::string(kShebang) + chain_tail(kChainedName)) {
        restore_old = true;
        new_text = std::nullopt;
      }
    }
  } else if (*old_text && !block_span(**old_text) && !is_shell_script(**old_text)) {
    // The install refuses rather than overwrite a chained file that is already there.
    if (has_chained)
      return std::unexpected(path_text(chained) + " is in the way of keeping " + path_text(hook));
    keep_old = true;
    new_text = git_chain_text(block, kChainedName);
  } else {
    new_text = git_hook_with_block(*old_text, block);
  }

  const bool changes = new_text != *old_text || keep_old || restore_old;
  // The checks run in order. For example, a restore sets new_text to nothing and is reported as
  // "deleted".
  outcome.change = !changes     ? "unchanged"
                   : !*old_text ? "created"
                   : !new_text  ? "deleted"
                                : "updated";
  if (keep_old || restore_old || (has_chained && request.action != SetupAction::Remove))
    outcome.chained = path_text(chained);
  outcome.up_to_date = !changes;
  // A dry run or a check returns here, before any change to the disk; a missing side of the diff
  // counts as empty text.
  if (request.dry_run || request.action == SetupAction::Check) {
    outcome.diff = unified_diff(old_text->value_or(""), new_text.value_or(""), outcome.hook);
    if (request.action == SetupAction::Check)
      outcome.change = changes ? outcome.change : "unchanged";
    return outcome;
  }
  if (!changes) return outcome;

  // A core.hooksPath folder may not exist yet.
  fs::create_directories(*hooks, ec);
  if (ec) return std::unexpected("cannot create " + path_text(*hooks) + ": " + ec.message());
  // The old hook must leave its path before the new hook is written to that path.
  if (keep_old) {
    fs::rename(hook, chained, ec);
    if (ec) return std::unexpected("cannot keep " + path_text(hook) + ": " + ec.message());
  }
  if (restore_old) {
    // The rename replaces the chain hook in one step, so nothing more is written.
    fs::rename(chained, hook, ec);
    if (ec) return std::unexpected("cannot restore " + path_text(hook) + ": " + ec.message());
    return outcome;
  }
  if (!new_text) {
    fs::remove(hook, ec);
    if (ec) return std::unexpected("cannot remove " + path_text(hook) + ": " + ec.message());
    return outcome;
  }
  // The hook keeps its own mode; a new one is executable, as git requires.
  fs::perms mode = kExecutable;
  // An existing hook keeps its mode, with owner execute added. A hook that was moved aside takes
  // its own mode with it, and the new chain hook gets kExecutable.
  if (*old_text && !keep_old) mode = fs::status(hook, ec).permissions() | fs::perms::owner_exec;
  if (auto written = write_file_atomically(hook, *new_text, mode); !written)
    return std::unexpected(written.error());
  return outcome;
}

std::string git_setup_json(const GitSetupOutcome& outcome) {
  const nlohmann::ordered_json record = {{"host", "git"},
                                         {"action", outcome.action},
                                         {"dry_run", outcome.dry_run},
                                         {"hook", outcome.hook},
                                         {"change", outcome.change},
                                         {"chained", outcome.chained},
                                         {"up_to_date", outcome.up_to_date}};
  // The JSON is compact on one line. The replace handler turns invalid UTF-8 in a path into U+FFFD
  // instead of throwing.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string git_setup_text(const GitSetupOutcome& outcome) {
  std::string text =
      outcome.hook + ": " + outcome.change + (outcome.dry_run ? " (dry run)" : "") + "\n";
  if (!outcome.chained.empty())
    text +=
        "the repository's own hook is kept as " + outcome.chained + " and runs after the check\n";
  // Only a check adds a verdict line, based on up_to_date.
  if (outcome.action == "check")
    text += outcome.up_to_date ? "the commit check is installed\n"
                               : "the commit check is not installed as setup would write it\n";
  text += outcome.diff;
  return text;
}

}  // namespace nuv::cli
