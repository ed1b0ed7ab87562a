// nuv: send, list, stop, doctor, join, leave, whoami, inbox, listen and ring from a shell, a hook
// or a script.
// Parses the command line, calls one library function per subcommand, prints the outcome and
// maps it to an exit code: 0 done, 1 the operation failed, 2 the command line was wrong.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <sqlite3.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "cli/format.hpp"
#include "cli/hook.hpp"
#include "cli/mcp.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

enum class Format { Json, Text };

struct Options {
  std::string format_name = "json";
  Format format = Format::Json;
  std::string target;
  std::vector<std::string> body;
  std::string from;
  bool online_only = false;
  bool live_only = false;
  bool include_psyche = false;
  std::optional<std::string> id;
  bool all = false;
  bool fix = false;
  // join, leave, whoami, inbox
  std::string owl_id;
  std::optional<std::string> owl_id_or_env;
  std::string state = "live";
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> parent_pid;
  std::string mode = "cli";
  std::string session;
  bool force = false;
  bool peek = false;
  std::optional<double> wait_seconds;
  std::optional<std::size_t> limit;
  // listen, ring
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint32_t max_frame = nuv::kDefaultMaxFramePayload;
  double timeout_seconds = 30;
};

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(std::string_view message, int code) {
  std::cerr << "nuv: " << message << '\n';
  return code;
}

bool stdout_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

std::string read_stdin() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// The command line as UTF-8 words. On Windows argv is in the ANSI code page, which cannot
// hold every id or body; the wide command line can.
std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) words.push_back(nuv::path_text(std::filesystem::path(wide[i])));
    LocalFree(wide);
    return words;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

std::string join_body(const std::vector<std::string>& words) {
  if (words.size() == 1 && words.front() == "-") return read_stdin();
  std::string body;
  for (const auto& word : words) {
    if (!body.empty()) body += ' ';
    body += word;
  }
  return body;
}

void add_send(CLI::App& app, Options& o) {
  app.add_option("TARGET", o.target, "Id of the receiving perch")->required();
  app.add_option("BODY", o.body,
                 "Message words, joined by one space; a single - reads standard input");
  app.add_option("--from", o.from, "Id of the sending owl (the reply address)");
}

int run_send(const Options& o) {
  const auto result = nuv::send_result(o.target, o.from, join_body(o.body));
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::send_text(*result));
  return kOk;
}

void add_list(CLI::App& app, Options& o) {
  app.add_flag("--online-only", o.online_only, "Only perches whose owl is online");
  app.add_flag("--live-only", o.live_only, "Only perches in the live state");
  app.add_flag("--include-psyche", o.include_psyche, "Also perches in the psyche state");
}

int run_list(const Options& o) {
  const auto outcome = nuv::list_result(o.online_only, o.live_only, o.include_psyche);
  print(o.format == Format::Json ? nuv::to_json(outcome) + '\n' : nuv::cli::list_text(outcome));
  return kOk;
}

void add_stop(CLI::App& app, Options& o) {
  app.add_option("ID", o.id, "Id of the perch to stop");
  app.add_flag("--all", o.all, "Stop every perch in the owlery");
}

int run_stop(const Options& o) {
  if (!o.id && !o.all) return fail("stop requires an ID or --all", kUsage);
  const auto result = nuv::stop_result(o.id, o.all);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::stop_text(*result));
  return kOk;
}

void add_doctor(CLI::App& app, Options& o) {
  app.add_flag("--fix", o.fix, "Remove what the checks prove stale");
}

int run_doctor(const Options& o) {
  const auto outcome = nuv::doctor_result(o.fix);
  const bool colour = stdout_is_terminal() && std::getenv("NO_COLOR") == nullptr;
  print(o.format == Format::Json ? nuv::to_json(outcome) + '\n'
                                 : nuv::cli::doctor_text(outcome, colour));
  return outcome.fail_count == 0 ? kOk : kFailed;
}

// Set by SIGINT and SIGTERM (console control events on Windows); the listener polls it.
std::atomic<bool> g_stop_requested{false};

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD) {
  g_stop_requested = true;
  return TRUE;  // handled: the listener ends by itself
}
#else
extern "C" void on_stop_signal(int) { g_stop_requested = true; }
#endif

void catch_stop_requests() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A consumer that stops reading must not kill the listener: the write fails instead, and
  // the message stays pending.
  signal(SIGPIPE, SIG_IGN);
#endif
}

void add_listen(CLI::App& app, Options& o) {
  app.add_option("ID", o.target, "Id of the listening owl")->required();
  app.add_option("--address", o.address, "Loopback address to listen on (127.0.0.0/8 or ::1)");
  app.add_option("--port", o.port, "TCP port; 0 takes any free one");
  app.add_option("--max-frame", o.max_frame, "Largest message frame taken, in bytes");
  app.add_flag("--force", o.force, "Take the perch even from another live owl");
}

int run_listen(const Options& o) {
  catch_stop_requests();
  nuv::ListenRequest request;
  request.id = o.target;
  request.address = o.address;
  request.port = o.port;
  request.max_frame = o.max_frame;
  request.force = o.force;
  request.cancel = &g_stop_requested;
  request.on_listening = [&](std::string_view address) {
    std::cerr << "nuv: " << nuv::to_valid_utf8(o.target) << " listening on " << address
              << std::endl;
  };
  request.print = [](std::string_view line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fflush(stdout) == 0;
  };
  request.warn = [](std::string_view text) { std::cerr << "nuv: " << text << std::endl; };
  const auto ran = nuv::listen_run(request);
  if (!ran) {
    return fail(ran.error().message,
                ran.error().kind == nuv::ListenErrorKind::Usage ? kUsage : kFailed);
  }
  return kOk;
}

// OWL as UTF-8 text; empty when unset.
std::string owl_from_environment() {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"OWL");
  return value == nullptr ? std::string() : nuv::path_text(std::filesystem::path(value));
#else
  const char* value = std::getenv("OWL");
  return value == nullptr ? std::string() : std::string(value);
#endif
}

void add_ring(CLI::App& app, Options& o) {
  add_send(app, o);
  app.add_option("--timeout", o.timeout_seconds, "Seconds to wait for the answer")
      ->check(CLI::NonNegativeNumber);
}

int run_ring(const Options& o) {
  std::string from = o.from;
  if (from.empty()) from = owl_from_environment();
  if (from.empty())
    return fail("ring needs --from ID or OWL set: the answer comes back there", kUsage);
  const auto timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(o.timeout_seconds * 1000));
  const auto result = nuv::ring_result(o.target, from, join_body(o.body), timeout);
  if (!result) return fail(result.error(), kFailed);
  print(nuv::to_json(*result) + '\n');
  return kOk;
}

// The id given on the command line, else the OWL variable of the session.
std::optional<std::string> id_or_owl(const std::optional<std::string>& given) {
  if (given) return given;
  if (const char* owl = std::getenv("OWL"); owl != nullptr && *owl != '\0') return std::string(owl);
  return std::nullopt;
}

constexpr const char* kStates[] = {"listener", "capsule", "live",   "psyche",
                                   "spine",    "touch",   "working"};

void add_join(CLI::App& app, Options& o) {
  app.add_option("ID", o.owl_id, "Id of the perch to claim")->required();
  app.add_option("--state", o.state, "State recorded in info.json")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kStates), std::end(kStates))))
      ->default_str("live");
  app.add_option("--pid", o.pid, "Process that keeps the owl live (default: the calling shell)");
  app.add_option(
      "--parent-pid", o.parent_pid,
      "Second process that keeps it live (default: the shell's parent; none with --pid)");
  app.add_option("--mode", o.mode, "Mode recorded in info.json")->default_str("cli");
  app.add_option("--session", o.session, "Session id recorded in info.json");
  app.add_flag("--force", o.force, "Take the id over from another live process");
}

int run_join(const Options& o) {
  nuv::JoinRequest request;
  request.id = o.owl_id;
  request.state = nuv::state_from_name(o.state).value_or(nuv::OwlState::Live);
  request.pid = o.pid;
  request.parent_pid = o.parent_pid;
  request.mode = o.mode;
  request.session_id = o.session;
  request.force = o.force;
  const auto result = nuv::join_result(request);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::whoami_text(*result));
  return kOk;
}

void add_leave(CLI::App& app, Options& o) {
  app.add_option("ID", o.owl_id_or_env, "Id of the perch to leave (default: $OWL)");
}

int run_leave(const Options& o) {
  const auto id = id_or_owl(o.owl_id_or_env);
  if (!id) return fail("no owl id: set OWL or pass an ID", kFailed);
  const auto result = nuv::leave_result(*id);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::whoami_text(*result));
  return kOk;
}

void add_whoami(CLI::App& app, Options& o) {
  app.add_option("--id", o.owl_id_or_env, "Id to ask about (default: $OWL)");
}

int run_whoami(const Options& o) {
  const auto id = id_or_owl(o.owl_id_or_env);
  if (!id) return fail("no owl id: set OWL or pass --id", kFailed);
  const auto outcome = nuv::whoami_result(*id);
  print(o.format == Format::Json ? nuv::to_json(outcome) + '\n' : nuv::cli::whoami_text(outcome));
  return kOk;
}

void add_inbox(CLI::App& app, Options& o) {
  app.add_option("ID", o.owl_id_or_env, "Id of the perch to read (default: $OWL)");
  app.add_flag("--peek", o.peek, "Show the pending messages without marking them delivered");
  app.add_option("--wait", o.wait_seconds,
                 "When nothing is pending, wait up to SECONDS for a message")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--limit", o.limit, "At most N messages, oldest first")
      ->check(CLI::PositiveNumber);
}

// Set by SIGINT while inbox waits; the wait looks at it between its looks at the files.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { interrupted.store(true); }

int run_inbox(const Options& o) {
  const auto id = id_or_owl(o.owl_id_or_env);
  if (!id) return fail("no owl id: set OWL or pass an ID", kFailed);
  nuv::InboxRequest request;
  request.peek = o.peek;
  request.limit = o.limit;
  if (o.wait_seconds) {
    // Up to a day; a larger value is taken as a day rather than overflowing the clock.
    const double seconds = std::min(*o.wait_seconds, 86400.0);
    request.wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
    request.cancel = &interrupted;
    std::signal(SIGINT, on_interrupt);
  }
  // Printed while the perch is locked and before the messages are marked delivered: a reader
  // killed before its output is out leaves them to the next one.
  request.hand_over = [&o](const nuv::InboxOutcome& outcome) {
    const std::string text =
        o.format == Format::Json ? nuv::to_json(outcome) + '\n' : nuv::cli::inbox_text(outcome);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
  };
  const auto result = nuv::inbox_result(*id, request);
  if (!result) return fail(result.error(), kFailed);
  // An interrupted wait still prints what it has (nothing: it stops before reading again),
  // then exits the way a shell expects of a command ended by Ctrl-C.
  return interrupted.load() ? 130 : kOk;
}

void add_mcp(CLI::App& app, Options& o) {
  app.add_option("--id", o.id, "Owl id the tools act for (default: $OWL)");
}

int run_mcp(const Options& o) { return nuv::cli::mcp_main(o.id, NUV_VERSION); }

// The event name travels in `target`: the hook takes no other word.
void add_hook(CLI::App& app, Options& o) {
  app.add_option("EVENT", o.target, "session-start, prompt or session-end")
      ->required()
      ->check(CLI::IsMember({"session-start", "prompt", "session-end"}));
}

int run_hook(const Options& o) { return nuv::cli::hook_main(o.target); }

struct Subcommand {
  const char* name;
  const char* help;
  void (*add_options)(CLI::App&, Options&);
  int (*run)(const Options&);
};

constexpr Subcommand kSubcommands[] = {
    {"send", "Send a message to an owl's perch", add_send, run_send},
    {"list", "List perches, online and offline, with pending messages", add_list, run_list},
    {"stop", "Stop one owl, or all of them, and tidy their perches", add_stop, run_stop},
    {"doctor", "Check the home, perches, spools, registry and environment", add_doctor, run_doctor},
    {"join", "Become a live owl: write the perch's info.json and ready file", add_join, run_join},
    {"leave", "Go off line: remove the ready file and the registry entry", add_leave, run_leave},
    {"whoami", "The owl id ($OWL or --id) and whether it is live", add_whoami, run_whoami},
    {"inbox", "Read the pending messages, marking them delivered", add_inbox, run_inbox},
    {"mcp", "Serve the tools to an MCP client over stdio (JSON-RPC lines)", add_mcp, run_mcp},
    {"hook", "Claude Code hook: join, hand over messages, leave (never fails)", add_hook, run_hook},
    {"listen", "Be an owl that receives messages over TCP and prints them", add_listen, run_listen},
    {"ring", "Send a message and wait for the answer", add_ring, run_ring},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nuv: coordination for AI coding agents on one machine", "nuv"};
  // Names the SQLite compiled into this executable; built only when --version is asked for.
  app.set_version_flag("--version", [] {
    return std::string("nuv ") + NUV_VERSION + " (SQLite " + sqlite3_libversion() + ")";
  });
  app.require_subcommand(1);

  // Hooks and agents start nuv for every message, so only the subcommand that runs gets its
  // options built; every one is built when the first word names none (help, a mistake).
  const std::vector<std::string> words = utf8_arguments(argc, argv);
  const Subcommand* named = nullptr;
  for (const auto& sub : kSubcommands) {
    if (words.size() > 1 && words[1] == sub.name) named = &sub;
  }
  Options options;
  std::vector<std::pair<CLI::App*, const Subcommand*>> commands;
  for (const auto& sub : kSubcommands) {
    if (named != nullptr && named != &sub) continue;
    CLI::App* command = app.add_subcommand(sub.name, sub.help);
    sub.add_options(*command, options);
    command->add_option("--format", options.format_name, "Output: json (one compact line) or text")
        ->check(CLI::IsMember({"json", "text"}))
        ->default_str("json");
    commands.emplace_back(command, &sub);
  }

  try {
    // CLI11 takes the words after the program name, last one first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    if (!reversed.empty()) reversed.pop_back();
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr
        << "nuv: " << e.what() << "\n"
        << "usage: nuv {send TARGET [BODY...] [--from ID] | list | stop [ID] [--all] | "
           "doctor [--fix]} [--format json|text]\n"
        << "       nuv {join ID [--state S] [--pid P] [--parent-pid P] [--force] | leave [ID] | "
           "whoami [--id ID] | inbox [ID] [--peek] [--wait SECONDS] [--limit N]}\n"
        << "       nuv {listen ID [--address A] [--port N] [--max-frame B] [--force] | "
           "ring TARGET [BODY...] [--from ID] [--timeout SECONDS]}\n"
         << "       nuv {mcp [--id ID] | hook session-start|prompt|session-end}\n"
        << "Run 'nuv --help' or 'nuv SUBCOMMAND --help' for more.\n";
    return kUsage;
  }

  options.format = options.format_name == "text" ? Format::Text : Format::Json;
  try {
    for (const auto& [command, sub] : commands) {
      if (command->parsed()) return sub->run(options);
    }
  } catch (const nuv::FatalError& e) {
    return fail(e.what(), kFailed);
  }
  return kUsage;
}
