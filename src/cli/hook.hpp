// nuv hook: the agent-host hooks (Claude Code, Codex, Gemini CLI) that make a session an owl
// and bring it its messages in every state: session-start joins (and exports OWL and LIVE in
// Claude Code), prompt and post-tool hand new messages to the model, stop keeps a turn going
// while messages wait (and with --wait holds an idle turn open until one comes), wait wakes an
// idle Claude Code session when one arrives, session-end leaves. Only the main agent of a
// session takes messages: a hook run for a subagent hands over nothing. A hook never fails the
// session: every failure is a line on stderr, nothing on stdout, and exit code 0. The one
// exception is wait, which exits 2 on purpose to wake the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/host.hpp"

namespace nuv {
struct OpenHandout;
}

namespace nuv::cli {

// What a hook run does. The input's hook_event_name decides; the command-line word is a hint
// used only when the input names no event (an unknown word is no hint at all). Wait is chosen by
// its word alone.
enum class HookEvent { SessionStart, Prompt, PostTool, PreTool, Stop, Wait, SessionEnd };

// The command-line word of an event: session-start, prompt, post-tool, pre-tool, stop, wait,
// session-end. Nothing for any other word.
std::optional<HookEvent> hook_event_from_word(std::string_view word);

// The event that a host names in its input's hook_event_name: SessionStart, UserPromptSubmit,
// BeforeAgent, PostToolUse, PostToolBatch, AfterTool, PreToolUse, BeforeTool, Stop, AfterAgent,
// SessionEnd. Nothing for any other name.
std::optional<HookEvent> hook_event_from_name(std::string_view name);

// The host's name for `event`, used in the answer when the input names no event.
std::string_view default_event_name(HookEvent event, AgentHost host);

// The members of a hook's input that we read; the others are ignored.
struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string hook_event_name;
  std::string source;
  // Set (Claude Code, Codex) when the hook runs for a subagent; empty for the main agent.
  std::string agent_id;
  // Why a session ended (SessionEnd): "clear" when the same process goes on with a new session.
  std::string reason;
  // Set by Claude Code, Codex and Gemini CLI when this stop follows one that kept the turn going.
  bool stop_hook_active = false;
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

// The owl a hook (and the edit guard) acts for: the one rule of owl/session.hpp (NUV_OWL, then
// OWL, then the perch whose record holds the input's session_id, wherever the input's cwd now
// is), else the id a session that has not joined yet joins (choose_owl_id). The errors of both.
std::expected<std::string, std::string> hook_owl_id(const HookInput& input,
                                                    const std::optional<std::string>& nuv_owl,
                                                    const std::optional<std::string>& owl);

// `value` quoted for a POSIX shell: inside single quotes, each single quote written '\''.
std::string shell_quote(std::string_view value);

// The hooks' JSON answer that adds `context` for the model:
// {"hookSpecificOutput":{"hookEventName":<event_name>,"additionalContext":<context>}}.
std::string hook_output(std::string_view event_name, std::string_view context);

// The end-of-turn answer that keeps the agent going with `reason` as its next instruction:
// {"decision":"block","reason":...} for Stop, {"decision":"deny","reason":...} for Gemini CLI's
// AfterAgent.
std::string stop_output(std::string_view event_name, std::string_view reason);

// The length of `text` as Claude Code counts characters (UTF-16 code units).
std::size_t context_length(std::string_view text);

// At most this many characters of messages go into one prompt's context.
inline constexpr std::size_t kPromptContextLimit = 10000;

// A message too long for the context is announced with this many characters of its start.
inline constexpr std::size_t kLongMessagePreview = 500;

// Where the hook's world comes from: the variables it reads, and the host it answers.
struct HookEnvironment {
  std::optional<std::string> nuv_owl;   // NUV_OWL
  std::optional<std::string> env_file;  // CLAUDE_ENV_FILE
  AgentHost host = AgentHost::Claude;
  std::optional<std::string> owl{};  // OWL
};

// The owl a session joins at its start: hook_owl_id's, except that a session that is new to nuv
// but runs in agent process `agent` whose earlier session of the same host is still an owl (the
// host cleared, compacted or resumed it) joins that owl again (agent_session_owl).
std::expected<std::string, std::string> start_owl_id(const HookInput& input,
                                                     const HookEnvironment& environment,
                                                     std::optional<std::uint32_t> agent);

// What a hook run writes: `out` goes to stdout (empty or one JSON object and a newline), `err`
// to stderr, and the process exits with `exit_code` (0 for every hook but a waking wait).
// The messages `handed` are in the answer; they are marked read through `handout` by
// commit_hook once the answer is written, and not before.
struct HookRun {
  std::string out;
  std::string err;
  int exit_code = 0;
  std::vector<std::int64_t> handed;
  // The hand-out of the session's perch while `handed` is chosen but not yet marked: its
  // consumer lock keeps other readers from handing the same messages out meanwhile. Released
  // with the last copy of the run.
  std::shared_ptr<OpenHandout> handout;
};

// Runs one hook on its stdin text, `event` being the command line's hint. Composes the answer
// and changes no message. Never throws.
HookRun run_hook(HookEvent event, std::string_view input, const HookEnvironment& environment);

// Marks the messages `handed` of `run` read (see mark_handed); the error names those that could
// not be marked.
std::expected<void, std::string> commit_hook(const HookRun& run);

// How a waiting hook waits: at most `timeout`; `agent` is the process whose end ends it, and
// `cancel` (when given) ends it once true (the host asked the hook to end).
struct WaitOptions {
  std::chrono::milliseconds timeout{std::chrono::hours(1)};
  std::optional<std::uint32_t> agent;
  const std::atomic<bool>* cancel = nullptr;
};

// The waiter: waits until the session's owl has a message that no other reader hands over (one
// pending already, the end-of-turn hook beside it having left it, or one that arrives), then
// answers it on stderr with exit code 2 (Claude Code wakes the idle session with it). Messages
// are taken through the perch's hand-out, so each is handed over by the waiter or by the stop
// hook, never both. A message too long to show wakes it only when it arrived after the waiter
// started (its notice is not news again). Ends with exit code 0 and no answer when the owl
// leaves or is stopped, when `options.agent` ends, when a newer waiter of the same owl starts,
// on cancel, or after the timeout. Never throws.
HookRun wait_hook(std::string_view input, const HookEnvironment& environment,
                  const WaitOptions& options);

// The end-of-turn hook that waits (`nuv hook stop --wait SECONDS`): the stop hook's answer when
// messages are pending; else it holds the end of the turn open up to `options.timeout` and, as
// soon as a message arrives, answers in the host's form that continues the turn with it (as
// the stop hook does). Nothing, so that the turn ends, at the deadline, on cancel, when the owl
// leaves or `options.agent` ends. Hands nothing over for a subagent. Never throws.
HookRun stop_wait_hook(std::string_view input, const HookEnvironment& environment,
                       const WaitOptions& options);

// The name of the perch file that names the newest waiter's pid.
inline constexpr const char* kWaiterFile = ".hook-waiter";

// `nuv hook [EVENT] [--host claude|codex|gemini] [--timeout SECONDS] [--wait SECONDS]` with the
// process's stdin and environment, `words` being the words after "hook"; returns the exit code (0,
// or 2 from a waking wait).
int hook_main(const std::vector<std::string>& words);

}  // namespace nuv::cli
