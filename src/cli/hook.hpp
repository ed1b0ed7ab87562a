// nuv hook: the Claude Code hooks that make a session an owl. session-start joins and exports
// OWL and LIVE, prompt hands the owl's new messages to the model, session-end leaves.
// A hook never blocks or fails the session: every failure is a line on stderr, nothing on
// stdout, and exit code 0.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuv::cli {

enum class HookEvent { SessionStart, Prompt, SessionEnd };

// The members of a hook's input that we read; the others are ignored.
struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string hook_event_name;
  std::string source;
};

// The hook's stdin: one JSON object whose known members, when present, are strings.
// The error says what is wrong.
std::expected<HookInput, std::string> parse_hook_input(std::string_view text);

// `text` as a piece of an owl id: ASCII letters lowered, digits and "_" kept, every other run of
// bytes one "-", no "-" at either end, at most `max` bytes. Such an id is a valid file name on
// every platform (no ".", so no reserved Windows device name either) and needs no shell quoting.
std::string id_piece(std::string_view text, std::size_t max);

// The session's owl id: `nuv_owl` (NUV_OWL) when set, else "<project>-<session>": the id piece
// of the last component of `cwd` (of the current directory when `cwd` is empty; "owl" when the
// piece is empty) and the first 8 bytes of the session id's piece. The same session in the same
// folder always gets the same id. An error when there is neither NUV_OWL nor a session id.
std::expected<std::string, std::string> choose_owl_id(const HookInput& input,
                                                      const std::optional<std::string>& nuv_owl);

// `value` quoted for a POSIX shell: inside single quotes, each single quote written '\''.
std::string shell_quote(std::string_view value);

// The hooks' JSON answer that adds `context` for the model:
// {"hookSpecificOutput":{"hookEventName":<event_name>,"additionalContext":<context>}}.
std::string hook_output(std::string_view event_name, std::string_view context);

// The length of `text` as Claude Code counts characters (UTF-16 code units).
std::size_t context_length(std::string_view text);

// At most this many characters of messages go into one prompt's context.
inline constexpr std::size_t kPromptContextLimit = 10000;

// Where the hook's world comes from: the variables it reads.
struct HookEnvironment {
  std::optional<std::string> nuv_owl;   // NUV_OWL
  std::optional<std::string> env_file;  // CLAUDE_ENV_FILE
};

// What a hook run writes: `out` goes to stdout (empty or one JSON object and a newline), `err`
// to stderr. The exit code is always 0.
struct HookRun {
  std::string out;
  std::string err;
};

// Runs one hook on its stdin text. Never throws.
HookRun run_hook(HookEvent event, std::string_view input, const HookEnvironment& environment);

// `nuv hook <event>` with the process's stdin and environment; returns the exit code (0).
// `host` (claude, codex, gemini) chooses the form of the pre-tool guard's answer.
int hook_main(std::string_view event_name, std::string_view host = "claude");

}  // namespace nuv::cli
