// The guard before an edit, with each host's documented hook input; and racing reservers.
#include "cli/hook_guard.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/hook.hpp"
#include "common/shell_words.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/reserve.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// A path as reservations store and print it: '/' between names on every platform.
std::string stored_form(const std::filesystem::path& path) {
  // path_text gives the platform's own separators; on POSIX the replace finds no backslash and
  // changes nothing, while on Windows every backslash becomes '/', so expected texts match what
  // the guard prints.
  std::string text = nuv::path_text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

namespace fs = std::filesystem;
using nlohmann::json;

// Holding the child process keeps its pid in use, and every owl joined with that pid stays live
// for as long as this value lives, usually to the end of a test.
struct Owls {
  nuv_test::ChildProcess process;
};

// Joins each id as a live owl kept alive by one child process the test owns.
Owls join_all(const std::vector<std::string>& ids) {
  // One child serves every id: all owls joined here share its pid, so one process ending would end
  // them all.
  auto process = nuv_test::ChildProcess::start();
  // A helper that returns a value cannot use gtest's ASSERT macros, so setup failures are thrown
  // instead and fail the test as an uncaught exception.
  if (!process) throw std::runtime_error(process.error());
  for (const auto& id : ids) {
    nuv::JoinRequest request;
    request.id = id;
    request.pid = process->pid();
    // Any failed join stops the setup at once with the store's own message; ids after it are not
    // joined.
    if (auto joined = nuv::join_result(request); !joined) throw std::runtime_error(joined.error());
  }
  return Owls{std::move(*process)};
}

// Reserves one path for `id`, exclusive unless `shared`; the ASSERTs end only this helper, so
// callers go on after a failed setup with fewer reservations than they expect.
void reserve(const std::string& id, const std::string& path, bool shared,
             const std::string& reason) {
  nuv::ReserveRequest request;
  request.owl_id = id;
  request.paths = {path};
  request.shared = shared;
  request.reason = reason;
  const auto done = nuv::reserve_result(request);
  ASSERT_TRUE(done.has_value()) << done.error();
  // A setup reservation that meets another one is a broken test, not a case under test, so any
  // conflict fails here.
  ASSERT_TRUE(done->conflicts.empty());
}

// The hook input each host documents for a call that writes `file` (relative to `cwd`, for the
// hosts that send relative names).
json input_for(const std::string& host, const std::string& tool, const fs::path& cwd,
               const std::string& file) {
  // The same session id is reused by the OneIdentity test, which joins an owl under it and relies
  // on this input naming that session.
  json input = {{"session_id", "5e1f0c2a-aaaa-bbbb-cccc-000000000001"},
                {"transcript_path", "/tmp/t.jsonl"},
                {"cwd", nuv::path_text(cwd)},
                {"tool_name", tool}};
  if (host == "claude") {
    input["hook_event_name"] = "PreToolUse";
    input["permission_mode"] = "default";
    input["tool_use_id"] = "toolu_01";
    // Claude Code sends absolute file names, so the path is joined to `cwd` here; Codex and Gemini
    // CLI below send `file` as given, relative.
    const std::string absolute = nuv::path_text(cwd / file);
    if (tool == "Edit") {
      input["tool_input"] = {{"file_path", absolute}, {"old_string", "a"}, {"new_string", "b"}};
    } else if (tool == "Write") {
      input["tool_input"] = {{"file_path", absolute}, {"content", "x"}};
    } else if (tool == "MultiEdit") {
      input["tool_input"] = {{"file_path", absolute},
                             {"edits", json::array({{{"old_string", "a"}, {"new_string", "b"}}})}};
    } else {
      input["tool_input"] = {{"notebook_path", absolute}, {"new_source", "x"}};
    }
  } else if (host == "codex") {
    input["hook_event_name"] = "PreToolUse";
    input["turn_id"] = "t1";
    input["tool_use_id"] = "call_1";
    // Codex names the file only inside the patch text, after the "*** Update File:" marker, and
    // relative to the session's cwd.
    input["tool_input"] = {{"command", "*** Begin Patch\n*** Update File: " + file +
                                           "\n@@\n-old\n+new\n*** End Patch\n"}};
  } else {
    input["hook_event_name"] = "BeforeTool";
    input["timestamp"] = "2026-12-16T19:00:00.000Z";
    if (tool == "write_file") {
      input["tool_input"] = {{"file_path", file}, {"content", "x"}};
    } else {
      input["tool_input"] = {{"file_path", file}, {"old_string", "a"}, {"new_string", "b"}};
    }
  }
  return input;
}

// The answers as the hosts read them, members in the order written.
using ordered = nlohmann::ordered_json;

std::string deny_form(const std::string& host, const std::string& reason) {
  // Built as ordered_json, like the guard's own answer, so members keep the order written; plain
  // json would sort keys and the string comparison against the guard's output would fail.
  const ordered answer = host == "gemini" ? ordered{{"decision", "deny"}, {"reason", reason}}
                                          : ordered{{"hookSpecificOutput",
                                                     {{"hookEventName", "PreToolUse"},
                                                      {"permissionDecision", "deny"},
                                                      {"permissionDecisionReason", reason}}}};
  // dump() with no indent writes one line, and the newline matches the one the guard appends to
  // each answer.
  return answer.dump() + "\n";
}

std::string note_form(const std::string& host, const std::string& note) {
  const ordered answer =
      host == "gemini" ? ordered{{"systemMessage", note}}
                       : ordered{{"hookSpecificOutput",
                                  {{"hookEventName", "PreToolUse"}, {"additionalContext", note}}}};
  return answer.dump() + "\n";
}

struct HostTool {
  const char* host;
  const char* tool;
};

// One row for each file-writing tool that pre_tool_targets guards by its own input member; shell
// tools are covered by PatchFormsAndShellCommands below.
constexpr HostTool kWriters[] = {
    {"claude", "Edit"},         {"claude", "Write"},      {"claude", "MultiEdit"},
    {"claude", "NotebookEdit"}, {"codex", "apply_patch"}, {"gemini", "write_file"},
    {"gemini", "replace"},
};

TEST(PreToolGuard, EachHostInItsOwnForm) {
  nuv_test::TempHome home;
  // weakly_canonical resolves links in the temporary directory's path, so the paths built from
  // repo are spelled as the store spells the ones it keeps.
  const fs::path repo = fs::weakly_canonical(home.path()) / "repo";
  fs::create_directories(repo / "src");
  Owls owls = join_all({"alice", "bob"});
  // Three setups: an exclusive file with a reason, an exclusive file with no reason that alice
  // herself will edit, and a shared directory whose files are reserved through it.
  reserve("alice", nuv::path_text(repo / "src" / "locked.cpp"), false, "splitting the parser");
  reserve("alice", nuv::path_text(repo / "src" / "mine.cpp"), false, "");
  reserve("alice", nuv::path_text(repo / "docs"), true, "rewording");
  // The expiry times are set by the store, so they are read back here to build the exact expected
  // texts.
  const auto listed = nuv::reservations_result(std::nullopt, repo);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->reservations.size(), 3u);
  // In key order: docs, src/locked.cpp, src/mine.cpp.
  const std::string docs_until = nuv::utc_text(listed->reservations[0].expires_at);
  const std::string until = nuv::utc_text(listed->reservations[1].expires_at);

  for (const auto& writer : kWriters) {
    SCOPED_TRACE(std::string(writer.host) + " " + writer.tool);
    const std::string host = writer.host;
    const std::string locked = stored_form(repo / "src" / "locked.cpp");
    const std::string shared = stored_form(repo / "docs" / "guide.md");
    {
      // Reserved by another owl: denied, naming holder, time, reason and the way to ask.
      nuv_test::ScopedEnv owl("OWL", "bob");
      // The target equals the reserved path, so the denial carries no "(through ...)" part, and
      // bob's id needs no quoting after --from.
      EXPECT_EQ(
          nuv::cli::pre_tool_answer(input_for(host, writer.tool, repo, "src/locked.cpp"), host),
          deny_form(host, "nuv: " + locked + " is reserved by owl alice until " + until +
                              ": splitting the parser. Work on something else, or ask "
                              "them: nuv send alice " +
                              nuv::shell_quoted("may I edit " + locked + "?") + " --from bob"));
      // Shared by another: allowed, with a one-line note.
      EXPECT_EQ(
          nuv::cli::pre_tool_answer(input_for(host, writer.tool, repo, "docs/guide.md"), host),
          note_form(host, "nuv: " + shared + " is also reserved (shared) by owl alice until " +
                              docs_until +
                              ": rewording. Tell them what you change: nuv send alice " +
                              nuv::shell_quoted("I am changing " + shared) + " --from bob"));
      // Not reserved: silent.
      EXPECT_EQ(nuv::cli::pre_tool_answer(input_for(host, writer.tool, repo, "src/free.cpp"), host),
                "");
    }
    {
      // Reserved by the owl itself: silent.
      nuv_test::ScopedEnv owl("OWL", "alice");
      EXPECT_EQ(nuv::cli::pre_tool_answer(input_for(host, writer.tool, repo, "src/mine.cpp"), host),
                "");
    }
  }
  // Tools that write nothing are not looked at, whatever they name.
  nuv_test::ScopedEnv owl("OWL", "bob");
  // Read is in no host's list of writing tools, so no target is found and the guard returns before
  // looking at the store.
  json read = input_for("claude", "Edit", repo, "src/locked.cpp");
  read["tool_name"] = "Read";
  EXPECT_EQ(nuv::cli::pre_tool_answer(read, "claude"), "");
}

TEST(PreToolGuard, SilentWhenTheStoreIsMissingOrLocked) {
  nuv_test::TempHome home;
  const fs::path repo = fs::weakly_canonical(home.path());
  nuv_test::ScopedEnv owl("OWL", "bob");
  const json edit = input_for("claude", "Edit", repo, "a.cpp");
  // No reservations have been made yet, so the store has never been written; the guard answers
  // nothing.
  EXPECT_EQ(nuv::cli::pre_tool_answer(edit, "claude"), "");
  EXPECT_FALSE(fs::exists(nuv::reservations_path()));  // the guard never makes the store

  Owls owls = join_all({"alice"});
  reserve("alice", nuv::path_text(repo / "a.cpp"), false, "");
  // Once alice holds a.cpp the same input is denied, which proves the silent answer below comes
  // from the lock and not from a free file.
  ASSERT_NE(nuv::cli::pre_tool_answer(edit, "claude"), "");
  auto locker = nuv::open_connection(nuv::reservations_path());
  ASSERT_OK(locker);
  // The exclusive transaction is never committed, so the store stays locked for as long as
  // `locker` is open; the DELETE matches no row.
  ASSERT_OK(nuv::run_script(*locker,
                            "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                            "DELETE FROM claims WHERE 0"));
  const auto started = std::chrono::steady_clock::now();
  // reservation_guard waits at most kGuardBusyMs (100 ms) for the lock, then the guard fails open:
  // a line on stderr and an empty answer.
  EXPECT_EQ(nuv::cli::pre_tool_answer(edit, "claude"), "");
  const auto waited = std::chrono::steady_clock::now() - started;
  // Two seconds leaves room for slow machines while still catching a guard that waited out a long
  // busy timeout.
  EXPECT_LT(waited, std::chrono::seconds(2)) << "the guard waits only briefly for a lock";
}

TEST(PreToolGuard, ThroughTheHookCommand) {
  nuv_test::TempHome home;
  const fs::path repo = fs::weakly_canonical(home.path());
  Owls owls = join_all({"alice"});
  reserve("alice", nuv::path_text(repo / "a.cpp"), false, "mine");
  const std::map<std::string, std::string> env = {{"OWL", "bob"}};
  // "pre-tool" names this event, "prompt" names another one, and "pre-tool-use" is no word at all;
  // the input's PreToolUse decides in every case.
  for (const char* word : {"pre-tool", "prompt", "pre-tool-use"}) {
    // The input's event decides, whatever the word; a word nuv does not know is one line more.
    const auto r = nuv_test::run_process({NUV_CLI_PATH, "hook", word}, env,
                                         input_for("claude", "Edit", repo, "a.cpp").dump());
    EXPECT_EQ(r.exit_code, 0);
    // Only the unknown word adds a line to stderr; a known word that disagrees with the input is
    // taken silently.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'),
              nuv::cli::hook_event_from_word(word) ? 0 : 1)
        << word << ": " << r.err;
    const json answer = json::parse(r.out);
    EXPECT_EQ(answer["hookSpecificOutput"]["permissionDecision"], "deny") << word;
  }
  // With --host gemini the denial is Gemini CLI's top-level {"decision":"deny"} rather than
  // hookSpecificOutput.
  const auto gemini =
      nuv_test::run_process({NUV_CLI_PATH, "hook", "pre-tool", "--host", "gemini"}, env,
                            input_for("gemini", "write_file", repo, "a.cpp").dump());
  EXPECT_EQ(gemini.exit_code, 0);
  EXPECT_EQ(json::parse(gemini.out)["decision"], "deny");
  // b.cpp is reserved by nobody, so the hook writes nothing to stdout and still exits 0.
  const auto free_file = nuv_test::run_process({NUV_CLI_PATH, "hook", "pre-tool"}, env,
                                               input_for("claude", "Write", repo, "b.cpp").dump());
  EXPECT_EQ(free_file.exit_code, 0);
  EXPECT_EQ(free_file.out, "");
}

// A call as each host sends it: Codex's patch text, or a shell command line.
json call_input(const std::string& host, const std::string& tool, const fs::path& cwd,
                const json& tool_input) {
  // Only the members the guard reads; the event name follows the host, BeforeTool for Gemini CLI
  // and PreToolUse otherwise.
  json input = {{"session_id", "5e1f0c2a-aaaa-bbbb-cccc-000000000002"},
                {"cwd", nuv::path_text(cwd)},
                {"hook_event_name", host == "gemini" ? "BeforeTool" : "PreToolUse"},
                {"tool_name", tool},
                {"tool_input", tool_input}};
  return input;
}

std::string patch_of(const std::string& body) {
  return "*** Begin Patch\n" + body + "*** End Patch\n";
}

// Reduces an answer to one word: "silent" for empty, the top-level decision for Gemini CLI's
// denial, "note" for a systemMessage or for hookSpecificOutput without a permissionDecision, else
// that decision.
std::string decision(const std::string& answer) {
  if (answer.empty()) return "silent";
  const json parsed = json::parse(answer);
  if (parsed.contains("decision")) return parsed["decision"].get<std::string>();
  if (parsed.contains("systemMessage")) return "note";
  // The answer text goes into the result, so an unexpected shape shows up in the failed
  // comparison.
  if (!parsed.contains("hookSpecificOutput")) return "unknown: " + answer;
  const json& out = parsed["hookSpecificOutput"];
  return out.contains("permissionDecision") ? out["permissionDecision"].get<std::string>() : "note";
}

struct CallCase {
  const char* text;  // a patch body or a command line; "{R}" stands for the repository
  const char* verdict;
};

// The file every row is about, src/a.cpp, is alice's; bob makes the calls. The patch and shell
// forms each host sends are read through to the file, and a denial follows.
TEST(PreToolGuard, PatchFormsAndShellCommands) {
  nuv_test::TempHome home;
  const fs::path repo = fs::weakly_canonical(home.path()) / "repo";
  fs::create_directories(repo / "src");
  Owls owls = join_all({"alice", "bob"});
  reserve("alice", nuv::path_text(repo / "src" / "a.cpp"), false, "mine");
  // notes is shared, so a call writing below it draws a note, never a denial.
  reserve("alice", nuv::path_text(repo / "notes"), true, "shared notes");
  nuv_test::ScopedEnv owl("OWL", "bob");
  std::string root = stored_form(repo);
#ifdef _WIN32
  // Windows compares names without regard to case, whatever case a command uses.
  std::ranges::transform(root, root.begin(), [](unsigned char c) { return std::toupper(c); });
#endif
  // Replaces every "{R}" with the repository root; the search starts again from the front after
  // each replacement.
  auto filled = [&](std::string text) {
    for (std::size_t at = text.find("{R}"); at != std::string::npos; at = text.find("{R}"))
      text.replace(at, 3, root);
    return text;
  };

  // Indented markers still count, both the source and the destination of a move are targets, an
  // absolute name after a free file is still caught, free files alone stay silent, and a file in
  // notes only draws a note.
  const CallCase patches[] = {
      {"*** Update File: src/a.cpp\n@@\n-x\n+y\n", "deny"},
      {"  *** Update File: src/a.cpp\n@@\n-x\n+y\n", "deny"},
      {"\t*** Delete File: src/a.cpp\n", "deny"},
      {"*** Add File: src/a.cpp\n+new\n", "deny"},
      {"*** Update File: src/free.cpp\n*** Move to: src/a.cpp\n@@\n-x\n+y\n", "deny"},
      {"*** Update File: src/a.cpp\n*** Move to: src/b.cpp\n@@\n-x\n+y\n", "deny"},
      {"*** Add File: src/free.cpp\n+x\n*** Update File: {R}/src/a.cpp\n@@\n-x\n+y\n", "deny"},
      {"*** Add File: src/free.cpp\n+x\n*** Delete File: src/other.cpp\n", "silent"},
      {"*** Update File: notes/todo.md\n@@\n-x\n+y\n", "note"},
  };
  for (const CallCase& c : patches) {
    SCOPED_TRACE(c.text);
    // Codex sends apply_patch's whole patch in tool_input.command, which pre_tool_targets reads
    // first.
    const json input =
        call_input("codex", "apply_patch", repo, {{"command", patch_of(filled(c.text))}});
    EXPECT_EQ(decision(nuv::cli::pre_tool_answer(input, "codex")), c.verdict);
  }

  // Writes through redirection, sed -i, rm, mv, cp, truncate, git checkout or restore, or a
  // here-document are denied after cd is followed; reads, free outputs, and names known only at
  // run time (variables, scripts, eval, command substitution) stay silent.
  const CallCase commands[] = {
      {"sed -i 's/x/y/' src/a.cpp", "deny"},
      {"echo x>src/a.cpp", "deny"},
      {"make 2>&1 | tee -a src/a.cpp", "deny"},
      {"cd src && rm a.cpp", "deny"},
      {"(cd src; truncate -s 0 a.cpp)", "deny"},
      {"mv src/a.cpp src/b.cpp", "deny"},
      {"cp src/b.cpp src/a.cpp", "deny"},
      {"git checkout -- src/a.cpp", "deny"},
      {"git restore src/a.cpp", "deny"},
      {"rm '{R}/src/a.cpp'", "deny"},
      {"cat > {R}/src/a.cpp <<'EOF'\nint x;\nEOF", "deny"},
      {"cp src/a.cpp /dev/null && cat src/a.cpp", "silent"},
      {"grep -n x src/a.cpp > src/found.txt", "silent"},
      {"echo x > \"$TARGET\"", "silent"},
      {"bash ./rewrite.sh src/a.cpp", "silent"},
      {"eval \"rm src/a.cpp\"", "silent"},
      {"rm $(ls src)", "silent"},
      {"echo x >> notes/log.md", "note"},
  };
  // Codex's Bash is one of the shell tool names the guard accepts for Codex; every command is
  // tried through each host.
  const HostTool shells[] = {
      {"claude", "Bash"}, {"codex", "Bash"}, {"gemini", "run_shell_command"}};
  for (const HostTool& shell : shells) {
    for (const CallCase& c : commands) {
      SCOPED_TRACE(std::string(shell.host) + ": " + c.text);
      const json input = call_input(shell.host, shell.tool, repo, {{"command", filled(c.text)}});
      EXPECT_EQ(decision(nuv::cli::pre_tool_answer(input, shell.host)), c.verdict);
    }
  }
  // Gemini's call may run in a directory of its own; Codex's older shell tool sends an argv.
  const json in_dir = call_input("gemini", "run_shell_command", repo,
                                 {{"command", "rm a.cpp"}, {"dir_path", "src"}});
  EXPECT_EQ(decision(nuv::cli::pre_tool_answer(in_dir, "gemini")), "deny");
  // An argv is quoted back into one line, bash -lc and its quoted script, and the write inside
  // that script is still found.
  const json argv = call_input("codex", "shell", repo,
                               {{"command", json::array({"bash", "-lc", "rm src/a.cpp"})}});
  EXPECT_EQ(decision(nuv::cli::pre_tool_answer(argv, "codex")), "deny");
}

// One denial names every holder of what the call touches, and the commands it suggests are
// inert in a shell whatever the ids, paths and reasons hold.
TEST(PreToolGuard, DenialNamesEveryHolderInQuotedCommands) {
  nuv_test::TempHome home;
  const fs::path repo = fs::weakly_canonical(home.path()) / "repo";
  // The directory name, carol's id, bob's id and carol's reason all hold shell syntax or spaces,
  // so any unquoted word in the suggested commands would break or run something.
  const std::string odd_dir = "with $(touch X) space";
  fs::create_directories(repo / odd_dir);
  const std::string alice = "alice";
  const std::string carol = "carol's $(touch Y)";
  const std::string bob = "my owl";
  Owls owls = join_all({alice, carol, bob});
  reserve(alice, nuv::path_text(repo / "a.cpp"), false, "parser");
  // carol reserves the whole odd directory exclusively, so b.cpp and c.cpp are both held through
  // it.
  reserve(carol, nuv::path_text(repo / odd_dir), false, "it's `touch Z`");
  nuv_test::ScopedEnv owl("OWL", bob);
  const std::string a = stored_form(repo / "a.cpp");
  const std::string b = stored_form(repo / odd_dir / "b.cpp");
  const std::string c = stored_form(repo / odd_dir / "c.cpp");
  const json input = call_input(
      "codex", "apply_patch", repo,
      {{"command", patch_of("*** Update File: a.cpp\n@@\n-x\n+y\n*** Update File: " + odd_dir +
                            "/b.cpp\n@@\n-x\n+y\n*** Delete File: " + odd_dir + "/c.cpp\n")}});
  const std::string answer = nuv::cli::pre_tool_answer(input, "codex");
  ASSERT_EQ(decision(answer), "deny");
  const std::string reason =
      json::parse(answer)["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>();
  // Listed in key order, a.cpp before the odd directory, so index 0 is alice's expiry and index 1
  // is carol's.
  const auto listed = nuv::reservations_result(std::nullopt, repo);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->reservations.size(), 2u);
  const std::string a_until = nuv::utc_text(listed->reservations[0].expires_at);
  const std::string odd_until = nuv::utc_text(listed->reservations[1].expires_at);
  const std::string held = stored_form(repo / odd_dir);
  // b.cpp and c.cpp each name the directory they are held through; the asks are grouped by holder
  // in first-met order, so carol gets one command naming both files.
  EXPECT_EQ(reason, "nuv: " + a + " is reserved by owl alice until " + a_until + ": parser. " + b +
                        " is reserved by owl " + carol + " (through " + held + ") until " +
                        odd_until + ": it's `touch Z`. " + c + " is reserved by owl " + carol +
                        " (through " + held + ") until " + odd_until +
                        ": it's `touch Z`. Work on something else, or ask them: nuv send alice " +
                        nuv::shell_quoted("may I edit " + a + "?") + " --from 'my owl'; nuv send " +
                        nuv::shell_quoted(carol) + " " +
                        nuv::shell_quoted("may I edit " + b + ", " + c + "?") + " --from 'my owl'");
#ifndef _WIN32
  // Pasted into a shell (nuv stood in for by a function that prints its words), the commands
  // give nuv exactly these words and run nothing else.
  const std::string commands = reason.substr(reason.find("ask them: ") + 10);
  // The shell runs inside this empty directory, so any `touch` that slipped through the quoting
  // would leave a file there.
  const fs::path scratch = home.path() / "scratch";
  fs::create_directories(scratch);
  // nuv is replaced by a shell function that prints each argument in brackets, so the output shows
  // exactly how the pasted commands split into words.
  const auto ran = nuv_test::run_process(
      {"/bin/sh", "-c",
       "cd " + nuv::shell_quoted(nuv::path_text(scratch)) +
           " && nuv() { for w in \"$@\"; do printf '[%s]' \"$w\"; done; echo; }; " + commands},
      {});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  // Two lines, one per suggested command, each with the five words exactly as intended, quotes and
  // $(...) included as plain text.
  EXPECT_EQ(ran.out, "[send][alice][may I edit " + a + "?][--from][my owl]\n[send][" + carol +
                         "][may I edit " + b + ", " + c + "?][--from][my owl]\n");
  // Nothing was created, so none of the command substitutions or backticks in ids, paths or
  // reasons ran.
  EXPECT_TRUE(fs::is_empty(scratch)) << "a suggested command ran something";
#endif
}

// Eight processes ask for the same thing at once, round after round: exactly one wins.
void race(const std::vector<std::string>& command_words, const std::string& round_word,
          int rounds) {
  // All eight racers are joined as live owls up front, so losing can only mean a conflict, not an
  // unknown owl.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back("racer" + std::to_string(i));
  Owls owls = join_all(ids);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<nuv_test::SpawnedProcess>> racers;
    for (const auto& id : ids) {
      std::vector<std::string> argv = {NUV_CLI_PATH};
      argv.insert(argv.end(), command_words.begin(), command_words.end());
      // Each round races for a new name ending in its round number, so winners of earlier rounds
      // never decide a later one.
      argv.push_back(round_word + std::to_string(round));
      argv.insert(argv.end(), {"--id", id});
      racers.push_back(
          std::make_unique<nuv_test::SpawnedProcess>(argv, std::map<std::string, std::string>{}));
    }
    int winners = 0;
    int losers = 0;
    for (auto& racer : racers) {
      // A racer that has not exited within 60 seconds fails the test instead of hanging it.
      const auto code = racer->wait_for_exit(std::chrono::seconds(60));
      ASSERT_TRUE(code.has_value()) << "a racer did not finish within 60 s";
      if (*code == 0) ++winners;
      // Exit 1 is the conflict answer; any other code counts as neither winner nor loser, so both
      // checks below fail.
      if (*code == 1) ++losers;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(losers, 7);
  }
}

// Under a sanitizer every nuv process starts several times slower; fewer rounds keep the races
// within their time bound there, each round the same race.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRaceRounds = 15;
#else
constexpr int kRaceRounds = 50;
#endif

TEST(ReserveRace, EightProcessesOneFileOneWinner) {
  nuv_test::TempHome home;
  // The path needs no existing file; each round reserves file-0, file-1 and so on under the
  // temporary home.
  race({"reserve"}, nuv::path_text(fs::weakly_canonical(home.path()) / "file-"), kRaceRounds);
}

TEST(ReserveRace, EightProcessesOneClaimOneWinner) {
  nuv_test::TempHome home;
  // Claims take plain keys, task-0, task-1 and so on, instead of paths.
  race({"claim"}, "task-", kRaceRounds);
}

}  // namespace

#ifndef _WIN32
// The pre-commit guard: staged files that another live owl holds exclusively fail the check.
TEST(CheckStaged, StagedFilesHeldByAnotherOwl) {
  // Only these two locations are looked at; a git found nowhere else skips the test rather than
  // failing it.
  const std::string git = fs::exists("/usr/bin/git") ? "/usr/bin/git" : "/usr/local/bin/git";
  if (!fs::exists(git)) GTEST_SKIP() << "git is not installed";
  nuv_test::TempHome home;
  const fs::path repo = fs::weakly_canonical(home.path()) / "repo";
  fs::create_directories(repo / "src");
  const std::string dir = nuv::path_text(repo);
  ASSERT_EQ(nuv_test::run_process({git, "-C", dir, "init", "-q"}, {}).exit_code, 0);
  for (const char* name : {"src/held.cpp", "src/shared.cpp", "src/free.cpp"}) {
    std::ofstream(repo / name) << "x\n";
  }
  Owls owls = join_all({"alice"});
  reserve("alice", nuv::path_text(repo / "src" / "held.cpp"), false, "mine");
  reserve("alice", nuv::path_text(repo / "src" / "shared.cpp"), true, "");

  // Run from src so the staged names git reports are relative to a subdirectory, not the
  // repository's top.
  nuv_test::ScopedCurrentDir in_repo(repo / "src");
  const std::map<std::string, std::string> as_bob = {{"OWL", "bob"}};
  // free.cpp is unreserved and shared.cpp is reserved only shared, so neither fails the check:
  // exit 0 and an empty list.
  ASSERT_EQ(nuv_test::run_process({git, "add", "free.cpp", "shared.cpp"}, {}).exit_code, 0);
  const auto clean =
      nuv_test::run_process({NUV_CLI_PATH, "reservations", "--check-staged"}, as_bob);
  EXPECT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(clean.out, "{\"conflicts\":[]}\n");

  // Staging held.cpp adds the one file alice holds exclusively: exit 1 and one conflict naming its
  // absolute path and alice.
  ASSERT_EQ(nuv_test::run_process({git, "add", "held.cpp"}, {}).exit_code, 0);
  const auto held = nuv_test::run_process({NUV_CLI_PATH, "reservations", "--check-staged"}, as_bob);
  EXPECT_EQ(held.exit_code, 1);
  const json conflicts = json::parse(held.out).at("conflicts");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].at("file"), stored_form(repo / "src" / "held.cpp"));
  EXPECT_EQ(conflicts[0].at("holder"), "alice");
  // The holder's own commit passes.
  const auto own =
      nuv_test::run_process({NUV_CLI_PATH, "reservations", "--check-staged"}, {{"OWL", "alice"}});
  EXPECT_EQ(own.exit_code, 0) << own.out;
  // Outside a repository it is a failure, not a pass.
  nuv_test::ScopedCurrentDir outside(home.path());
  fs::create_directories(home.path() / "plain");
  nuv_test::ScopedCurrentDir plain(home.path() / "plain");
  const auto no_repo =
      nuv_test::run_process({NUV_CLI_PATH, "reservations", "--check-staged"}, as_bob);
  EXPECT_EQ(no_repo.exit_code, 1);
}
#endif

// The command line: exit codes and the text form.
TEST(ReserveCli, ExitCodesAndText) {
  nuv_test::TempHome home;
  Owls owls = join_all({"alice", "bob"});
  const std::string file = stored_form(fs::weakly_canonical(home.path()) / "t.txt");
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out_starts;
  };
  // Rows run in order and share state: conflict_text needs the reservation granted_text made, and
  // release_text then frees it.
  const Case cases[] = {
      {"no_owl", {"reserve", file}, {}, 2, ""},
      {"ttl_zero", {"reserve", file, "--id", "alice", "--ttl", "0"}, {}, 2, ""},
      {"ttl_over_a_day", {"reserve", file, "--id", "alice", "--ttl", "86401"}, {}, 2, ""},
      {"not_live", {"reserve", file, "--id", "ghost"}, {}, 1, ""},
      {"granted_text",
       {"reserve", file, "--format", "text", "--reason", "r"},
       {{"OWL", "alice"}},
       0,
       ("reserved " + file + " (exclusive) until ")},
      {"conflict_text",
       {"reserve", file, "--id", "bob", "--format", "text"},
       {},
       1,
       ("conflict: " + file + "  alice (exclusive) until ")},
      {"release_no_path", {"release", "--id", "alice"}, {}, 2, ""},
      {"unclaim_no_owl", {"unclaim", "k"}, {}, 2, ""},
      {"release_text",
       {"release", "--all", "--format", "text"},
       {{"OWL", "alice"}},
       0,
       "released " + file},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NUV_CLI_PATH};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto r = nuv_test::run_process(argv, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    // An empty out_starts matches any output, so those rows check only the exit code.
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << c.name << ": " << r.out;
  }
}

// One agent, one answer: with the agent (this process) joined by its session's hooks and no
// id in the environment, the command line, the reservation commands, a hook and the guard run
// from a subfolder, and the MCP server all name the owl the session joined; the environment,
// when set, wins in one order everywhere (NUV_OWL, then OWL).
TEST(OneIdentity, EveryFrontEndNamesTheOwlTheSessionJoined) {
  nuv_test::TempHome home;
  // Both variables are removed so the owl can only be found through the session's join record.
  nuv_test::ScopedEnv no_nuv_owl("NUV_OWL", std::nullopt);
  nuv_test::ScopedEnv no_owl("OWL", std::nullopt);
  const fs::path repo = fs::weakly_canonical(home.path()) / "repo";
  fs::create_directories(repo / "src");
  const std::string session = "5e1f0c2a-aaaa-bbbb-cccc-000000000001";  // input_for's
  nuv::cli::HookInput at_top;
  at_top.session_id = session;
  at_top.cwd = nuv::path_text(repo);
  // The id SessionStart would choose at the project's top folder, from the folder's name and the
  // session id.
  const auto chosen = nuv::cli::choose_owl_id(at_top, std::nullopt);
  ASSERT_OK(chosen);
  nuv::JoinRequest join;
  join.id = *chosen;  // what SessionStart joined, in the project's top folder
  // The test process itself is the joined agent, and the session id is recorded so later lookups
  // can find the owl by session.
  join.pid = nuv_test::current_pid();
  join.session_id = session;
  ASSERT_OK(nuv::join_result(join));
  Owls owls = join_all({"alice"});
  reserve("alice", nuv::path_text(repo / "src" / "locked.cpp"), false, "");

  nuv::cli::HookInput below = at_top;
  below.cwd = nuv::path_text(repo / "src");
  // Run from src, the choice would use the folder name "src" and differ, so a match below must
  // come from the session lookup.
  ASSERT_NE(nuv::cli::choose_owl_id(below, std::nullopt).value_or(""), *chosen);
  EXPECT_EQ(nuv::cli::hook_owl_id(below, std::nullopt, std::nullopt).value_or(""), *chosen);
  const std::string denial =
      nuv::cli::pre_tool_answer(input_for("claude", "Edit", repo / "src", "locked.cpp"), "claude");
  // The denial's --from names the joined owl; the quote after it is the end of the JSON string.
  EXPECT_NE(denial.find("--from " + *chosen + "\""), std::string::npos) << denial;

  const std::string named = "\"owl_id\":\"" + *chosen + "\"";
  // With no id in the environment, the command must still find the owl the session joined.
  const auto whoami = nuv_test::run_process({NUV_CLI_PATH, "whoami"}, {});
  EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
  EXPECT_NE(whoami.out.find(named), std::string::npos) << whoami.out;
  const auto reserved = nuv_test::run_process(
      {NUV_CLI_PATH, "reserve", nuv::path_text(repo / "src" / "free.cpp")}, {});
  EXPECT_EQ(reserved.exit_code, 0) << reserved.err;
  EXPECT_NE(reserved.out.find(named), std::string::npos) << reserved.out;
  // Three JSON-RPC lines: initialize, the initialized notification, then a tools/call of whoami.
  const std::string mcp_input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"whoami","arguments":{}}})"
      "\n";
  const auto mcp = nuv_test::run_process({NUV_CLI_PATH, "mcp"}, {}, mcp_input);
  EXPECT_EQ(mcp.exit_code, 0) << mcp.err;
  EXPECT_NE(mcp.out.find(named), std::string::npos) << mcp.out;

  // The environment comes before the session, NUV_OWL before OWL, for every front end.
  const std::map<std::string, std::string> both = {{"NUV_OWL", "bob"}, {"OWL", "carol"}};
  const auto env_whoami = nuv_test::run_process({NUV_CLI_PATH, "whoami"}, both);
  EXPECT_NE(env_whoami.out.find("\"owl_id\":\"bob\""), std::string::npos) << env_whoami.out;
  const auto env_mcp = nuv_test::run_process({NUV_CLI_PATH, "mcp"}, both, mcp_input);
  EXPECT_NE(env_mcp.out.find("\"owl_id\":\"bob\""), std::string::npos) << env_mcp.out;
  // Given both, hook_owl_id picks NUV_OWL's value over OWL's, before any session lookup.
  EXPECT_EQ(nuv::cli::hook_owl_id(below, "bob", "carol").value_or(""), "bob");
  {
    // pre_tool_answer reads NUV_OWL and OWL from the process environment, so both are set here for
    // the guard's check.
    nuv_test::ScopedEnv nuv_owl("NUV_OWL", "bob");
    nuv_test::ScopedEnv owl("OWL", "carol");
    const std::string named_denial = nuv::cli::pre_tool_answer(
        input_for("claude", "Edit", repo / "src", "locked.cpp"), "claude");
    EXPECT_NE(named_denial.find("--from bob\""), std::string::npos) << named_denial;
  }
}
