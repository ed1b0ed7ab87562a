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
  // The nuv executable the hooks and the server run, as an absolute path.
  std::string nuv;
  // NUV_HOME for the server's environment; nothing leaves it out.
  std::optional<std::string> nuv_home;
  // The user's home (HOME, USERPROFILE on Windows) and the project folder (the current one).
  std::filesystem::path home;
  std::filesystem::path project;
  // CODEX_HOME, which moves Codex's user files from ~/.codex; nothing when unset.
  std::optional<std::filesystem::path> codex_home;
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
};

// One hook that setup installs: the host's event name, its matcher (empty: none) and the
// handler objects of its one matcher group, in the host's own shape.
struct SetupHook {
  std::string event;
  std::string matcher;
  nlohmann::ordered_json handlers;
};

// The hooks setup installs for `host` with the executable written as `nuv`.
std::vector<SetupHook> setup_hooks(AgentHost host, std::string_view nuv);

// The MCP server entry ({"type":"stdio",...} for Claude Code, without "type" for Gemini CLI).
nlohmann::ordered_json setup_mcp_server(AgentHost host, std::string_view nuv,
                                        const std::optional<std::string>& nuv_home);

// The command word of `path` in a hook command line: the path itself when it is a plain word,
// else quoted for a POSIX shell. Windows back slashes become forward ones, which every shell a
// host runs hooks in (sh, Git Bash, PowerShell) takes as they are.
std::string setup_command_word(std::string_view path);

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
// written) after copying its previous version to `<file>.nuv-backup`. The error names the file
// and why nothing was written.
std::expected<SetupOutcome, std::string> setup_run(const SetupRequest& request);

// The outcome as one compact JSON line, and as text for people (with the diffs).
std::string setup_json(const SetupOutcome& outcome);
std::string setup_text(const SetupOutcome& outcome);

}  // namespace nuv::cli
