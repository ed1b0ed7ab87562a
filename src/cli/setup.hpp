// nuv setup: writes nuv's hooks and its MCP server into an agent host's own configuration
// (Claude Code, Codex, Gemini CLI), for the user or for the project in the current directory.
// Only nuv's entries are touched: a hook is nuv's when its command runs `nuv hook`, the server
// when it is named "nuv". Every other key, entry, order and comment stays as it was, a second
// run changes nothing, and a file that cannot be parsed is left alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/host.hpp"

namespace nuv::cli {

enum class SetupScope { User, Project };
enum class SetupAction { Install, Remove, Check };

struct SetupRequest {
  AgentHost host = AgentHost::Claude;
  SetupScope scope = SetupScope::User;
  SetupAction action = SetupAction::Install;
  bool dry_run = false;
  // The nuv executable the hooks and the server run: an absolute path, or a bare name the host
  // finds on PATH.
  std::string nuv;
  // NUV_HOME for the server's environment and the hook commands; nothing leaves it out. A
  // project's files never carry it (they are shared), whatever it holds.
  std::optional<std::string> nuv_home;
  // Codex and Gemini CLI: the seconds the stop hook holds an idle turn open for a message.
  std::optional<int> idle_wait;
  // The user's home (HOME, USERPROFILE on Windows) and the project folder (the current one).
  std::filesystem::path home;
  std::filesystem::path project;
  // Where each host reads its user files instead of the usual place, nothing when unset:
  // CLAUDE_CONFIG_DIR (settings.json and .claude.json, in place of ~/.claude and ~),
  // CODEX_HOME (in place of ~/.codex) and GEMINI_CLI_HOME (in place of ~ for .gemini).
  std::optional<std::filesystem::path> claude_config_dir;
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::filesystem::path> gemini_cli_home;
};

// What happened (or, with --dry-run and --check, would happen) to one configuration file.
struct SetupFileChange {
  std::string path;
  // "created", "updated", "deleted" or "unchanged".
  std::string change;
  // nuv's entries that were added, updated or removed: "hook SessionStart added", ...
  std::vector<std::string> actions;
  // A unified diff from the old text to the new one; filled for --dry-run and --check only.
  std::string diff;
};

struct SetupOutcome {
  std::string host;
  std::string scope;
  std::string action;  // "install", "remove" or "check"
  bool dry_run = false;
  std::vector<SetupFileChange> files;
  // True when every file already holds exactly what setup writes (nothing to change).
  bool up_to_date = true;
  // Words for the person running setup (what the host asks of them before the hooks run);
  // text only, not part of the JSON record.
  std::vector<std::string> notes;
};

// One hook that setup installs: the host's event name, its matcher (empty: none) and the
// handler objects of its one matcher group, in the host's own shape.
struct SetupHook {
  std::string event;
  std::string matcher;
  nlohmann::ordered_json handlers;
};

// Extra words in the hook commands: the home they act in, and (Codex, Gemini CLI) how long the
// stop hook waits for a message before the turn ends; the host's own timeout for that hook is
// set above the wait so that it never kills a waiting hook.
struct SetupHookOptions {
  std::optional<std::string> nuv_home;
  std::optional<int> idle_wait;
};

// The hooks setup installs for `host` with the executable written as `nuv`.
std::vector<SetupHook> setup_hooks(AgentHost host, std::string_view nuv,
                                   const SetupHookOptions& options = {});

// The MCP server entry ({"type":"stdio",...} for Claude Code, without "type" for Gemini CLI).
nlohmann::ordered_json setup_mcp_server(AgentHost host, std::string_view nuv,
                                        const std::optional<std::string>& nuv_home);

// The command word of `path` in a hook command line: the path itself when it is a plain word,
// else quoted for a POSIX shell. Windows back slashes become forward ones, which every shell a
// host runs hooks in (sh, Git Bash, PowerShell) takes as they are.
std::string setup_command_word(std::string_view path);

// An argument word in a hook command line that sh, cmd and PowerShell all read back as `value`:
// as it is when plain, in double quotes when nothing in it is special inside them, else quoted
// for a POSIX shell. Windows back slashes become forward ones, as in setup_command_word.
std::string setup_argument_word(std::string_view value);

// True when `command` runs `<something named nuv> hook ...`.
bool is_nuv_hook_command(std::string_view command);

// A JSON file's new text after installing (or, with `remove`, removing) nuv's `hooks` and, when
// `server` is given, nuv's entry under `mcpServers`. `old_text` is the file's text, nothing
// when it does not exist. The new text is nothing when the file should not exist (a removal
// that leaves no key). Unchanged entries keep the old text byte for byte; the error says why
// the file cannot be edited (not JSON, not an object, a `hooks` that is not an object, ...).
// `actions` receives one line per entry changed.
std::expected<std::optional<std::string>, std::string> edit_json_config(
    const std::optional<std::string>& old_text, const std::vector<SetupHook>& hooks,
    const std::optional<nlohmann::ordered_json>& server, bool remove,
    std::vector<std::string>& actions);

// Codex's config.toml after writing (or removing) the [mcp_servers.nuv] table with `server`'s
// command, args and env. A text edit: every other line, comment and table stays byte for byte.
// The old and the new text are both parsed as TOML, and the edit is refused unless they differ
// in nuv's table alone.
std::expected<std::optional<std::string>, std::string> edit_codex_toml(
    const std::optional<std::string>& old_text, const nlohmann::ordered_json& server, bool remove,
    std::vector<std::string>& actions);

// A unified diff of two texts ("--- <path>", "+++ <path>", /dev/null for an empty side, hunks
// with 3 lines of context); empty when they are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path);

// Runs setup: plans every file first and writes only when all of them can be edited, each
// atomically (a temporary file renamed over it, the file's mode kept, a symbolic link's target
// written). `<file>.nuv-backup` keeps the user's own version: it is written from a file that
// holds none of nuv's entries (so never from nuv's output) just before setup changes it. A removal
// that finds the file just as setup left it puts the backup's bytes back and drops the backup; a
// file or folder setup created goes when nothing else is left in it. The error names the file and
// why nothing was written.
std::expected<SetupOutcome, std::string> setup_run(const SetupRequest& request);

// The outcome as one compact JSON line, and as text for people (with the diffs).
std::string setup_json(const SetupOutcome& outcome);
std::string setup_text(const SetupOutcome& outcome);

}  // namespace nuv::cli
