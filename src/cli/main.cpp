// nuv: send, list, stop, doctor, join, leave, whoami, inbox, listen and ring from a shell, a hook
// or a script.
// Parses the command line, calls one library function per subcommand, prints the outcome and
// maps it to an exit code: 0 done, 1 the operation failed, 2 the command line was wrong, 3 a
// message that may or may not arrive (send and ring: unconfirmed).
#include <algorithm>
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
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "cli/args.hpp"
#include "cli/bridge_start.hpp"
#include "cli/console.hpp"
#include "cli/env.hpp"
#include "cli/format.hpp"
#include "cli/hook.hpp"
#include "cli/mcp.hpp"
#include "cli/reserve_cli.hpp"
#include "cli/setup.hpp"
#include "cli/setup_git.hpp"
#include "cli/setup_os.hpp"
#include "cli/watch.hpp"
#include "common/output.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Neither done nor failed: sending the message again could deliver it twice.
constexpr int kUnconfirmed = 3;

enum class Format { Json, Text };

struct Options {
  std::string format_name = "json";
  Format format = Format::Json;
  std::string target;
  std::vector<std::string> body;
  std::optional<std::string> from;  // unset: the acting owl
  bool online_only = false;
  bool live_only = false;
  bool include_psyche = false;
  bool remote = false;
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
  std::optional<std::int64_t> message;
  std::optional<std::string> reply_to;
  // log
  bool follow = false;
  std::optional<std::string> since;
  std::optional<std::string> thread;
  // listen, ring
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint32_t max_frame = nuv::kDefaultMaxFramePayload;
  double timeout_seconds = 30;
  // setup
  std::string scope = "user";
  bool dry_run = false;
  bool remove = false;
  bool check = false;
  std::string nuv_path;
  std::optional<int> idle_wait;
  // watch
  std::optional<std::string> home;
};

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int fail(std::string_view message, int code) {
  std::cerr << "nuv: " << message << '\n';
  return code;
}

std::string join_body(const std::vector<std::string>& words) {
  if (words.size() == 1 && words.front() == "-") return nuv::cli::read_stdin();
  std::string body;
  for (const auto& word : words) {
    if (!body.empty()) body += ' ';
    body += word;
  }
  return body;
}

// A value the command line refuses, with the plain sentence that says why. Thrown from a
// validator as a conversion error, which CLI11 passes on unchanged (a validation error would
// get the option's name put in front of the sentence).
[[noreturn]] void refuse(std::string message) { throw CLI::ConversionError(std::move(message)); }

// A whole-number option from `low` to `high`, refused in plain words otherwise.
CLI::Validator whole_number(std::string option, std::uint64_t low, std::uint64_t high) {
  return CLI::Validator(
      [option, low, high](std::string& text) {
        if (auto error = nuv::cli::whole_number_error(option, text, low, high)) refuse(*error);
        return std::string();
      },
      "");
}

// A number of seconds, 0 or more; a longer wait than a day is cut to a day here, so that no
// clock arithmetic later can overflow.
CLI::Validator seconds(std::string option) {
  return CLI::Validator(
      [option](std::string& text) {
        const auto parsed = nuv::cli::parse_seconds(option, text);
        if (!parsed.seconds) refuse(parsed.error);
        if (*parsed.seconds >= nuv::cli::kLongestWaitSeconds) text = "86400";
        return std::string();
      },
      "");
}

// The owl this command acts for by the one rule (the id given, NUV_OWL, OWL, the agent's
// session); nothing when no step answers. An agent session naming several owls is said on
// standard error and answers nothing.
std::optional<std::string> id_or_owl(const std::optional<std::string>& given) {
  auto found = nuv::cli::command_owl(given);
  if (!found) {
    std::cerr << "nuv: " << found.error() << '\n';
    return std::nullopt;
  }
  if (!*found) return std::nullopt;
  return std::move((*found)->id);
}

// The rule's answer without a given id; empty when there is none.
std::string owl_from_environment() { return id_or_owl(std::nullopt).value_or(""); }

// The sender: --from when given (an empty one means no sender), else the acting owl.
std::string sender(const Options& o) { return o.from ? *o.from : owl_from_environment(); }

// Nothing when the sender can be used; else the usage error to print.
std::optional<std::string> sender_error(const Options& o, std::string_view from) {
  if (from.empty()) return std::nullopt;
  auto error = nuv::cli::sender_id_error(from);
  if (error && !o.from)
    *error = "the owl of NUV_OWL or OWL is no perch id, so it cannot be the sender: " + *error;
  return error;
}

void add_send(CLI::App& app, Options& o) {
  app.add_option("TARGET", o.target, "Id of the receiving perch")->required();
  app.add_option("BODY", o.body,
                 "Message words, joined by one space; a single - reads standard input");
  app.add_option(
      "--from", o.from,
      "Id of the sending owl, the reply address (default: the acting owl; --from \"\" sends "
      "without one)");
  app.add_option("--reply-to", o.reply_to,
                 "The key of the message this one answers (as nuv log and the inbox show it)");
  app.footer(
      "Exit status: 0 sent or queued; 1 nothing was delivered (no_perch, empty_message) or the\n"
      "message went nowhere (neither to a listener nor into the spool); 2 a wrong command line;\n"
      "3 unconfirmed: the message went to the owl's listener, which did not confirm it, and it\n"
      "could not be stored either. It may still arrive: sending it again may deliver it twice.");
}

// The word on standard error that goes with an unconfirmed outcome.
void say_unconfirmed(std::string_view target) {
  std::cerr << "nuv: the message to " << nuv::cli::one_line(target)
            << " went to its listener, which did not confirm it, and it could not be stored in "
               "the spool either: it may still arrive; do not send it again blindly\n";
}

// Nothing when `body` fits the message limit; else the usage error to print.
std::optional<std::string> body_error(std::string_view target, std::string_view body) {
  const auto limit = nuv::max_message_bytes();
  if (!limit) return limit.error();
  return nuv::message_size_error(target, body, *limit);
}

int run_send(const Options& o) {
  const std::string from = sender(o);
  if (auto error = sender_error(o, from)) return fail(*error, kUsage);
  const std::string body = join_body(o.body);
  if (auto error = body_error(o.target, body)) return fail(*error, kUsage);
  if (o.reply_to && !nuv::is_message_key(*o.reply_to))
    return fail(
        "--reply-to takes a message key (32 lowercase hex digits, as nuv log shows it), "
        "not " +
            nuv::cli::one_line(*o.reply_to),
        kUsage);
  const auto result = nuv::send_result(o.target, from, body, nuv::SendThread{o.reply_to});
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::send_text(*result));
  // Sent as asked (the owl may join later), but a mistyped --from loses the answers silently.
  const bool delivered_somewhere =
      result->status == nuv::SendStatus::Sent || result->status == nuv::SendStatus::Queued;
  if (o.from && !from.empty() && delivered_somewhere && !nuv::is_dir(nuv::perch_dir(from))) {
    std::cerr << "nuv: warning: no perch named " << nuv::cli::one_line(from)
              << ": replies to it will wait unread until an owl joins as "
              << nuv::cli::one_line(from) << '\n';
  }
  if (result->status == nuv::SendStatus::Unconfirmed) {
    say_unconfirmed(o.target);
    return kUnconfirmed;
  }
  // Nothing was delivered: a script that only looks at the exit code must not take it for done.
  const bool delivered =
      result->status == nuv::SendStatus::Sent || result->status == nuv::SendStatus::Queued;
  return delivered ? kOk : kFailed;
}

void add_list(CLI::App& app, Options& o) {
  app.add_flag("--online-only", o.online_only, "Only perches whose owl is online");
  app.add_flag("--live-only", o.live_only, "Only perches in the live state");
  app.add_flag("--include-psyche", o.include_psyche,
               "Also perches in the psyche state (hidden by default)");
  app.add_flag("--remote", o.remote,
               "Also the owls of other machines, as the running bridge last heard (with machine)");
  app.footer(
      "Owls in the psyche state (agents run by a wrapper) are hidden unless --include-psyche is "
      "given; owls in the spine, touch and working states are never listed.");
}

int run_list(const Options& o) {
  auto outcome = nuv::list_result(o.online_only, o.live_only, o.include_psyche);
  if (o.remote) nuv::append_remote_owls(outcome, o.online_only, o.live_only);
  print(o.format == Format::Json ? nuv::to_json(outcome) + '\n'
                                 : nuv::cli::list_text(outcome, nuv::unix_now()));
  return kOk;
}

void add_stop(CLI::App& app, Options& o) {
  app.add_option("ID", o.id, "Id of the perch to stop");
  app.add_flag("--all", o.all, "Stop every perch in the owlery");
  app.add_flag("--dry-run", o.dry_run,
               "List the perches it would stop and the processes it would end (pid, command); "
               "change nothing");
  // Refused while parsing, so that the usage line follows the sentence.
  app.callback([&o] {
    if (!o.id && !o.all) refuse("stop requires an ID or --all");
  });
  app.footer(
      "Each owl's process (the pid its info.json names) is asked to end with SIGTERM and, if it\n"
      "still runs 500 ms later, ended with SIGKILL (Windows: ended at once). A process that\n"
      "started after the owl's record was written is never signalled, nor the process running\n"
      "this stop or any of its ancestors (the shell you type in, the agent that runs you): that\n"
      "owl is left as it is and named on standard error. Then the perches are tidied (a perch\n"
      "without a usable record is removed whole, its pending messages with it).\n"
      "Exit status: 0 done; 1 an owl was left running because its process runs this stop, or\n"
      "the stop failed; 2 a wrong command line.");
}

int run_stop(const Options& o) {
  if (o.dry_run) {
    const auto plan = nuv::stop_plan(o.id, o.all);
    if (!plan) return fail(plan.error(), kFailed);
    print(o.format == Format::Json ? nuv::cli::stop_plan_json(*plan) + '\n'
                                   : nuv::cli::stop_plan_text(*plan));
    return kOk;
  }
  nuv::StopNotes notes;
  const auto result = nuv::stop_result(o.id, o.all, &notes);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::stop_text(*result));
  if (notes.no_perch)
    std::cerr << "nuv: " << nuv::cli::one_line(*o.id)
              << ": no perch of that name; nothing to stop\n";
  for (const nuv::StopProcess& spared : notes.spared)
    std::cerr << "nuv: " << nuv::cli::spared_text(spared) << '\n';
  for (const nuv::StopDiscard& discard : notes.discarded) {
    const std::string id = nuv::cli::one_line(discard.id);
    if (discard.pending) {
      std::cerr << "nuv: " << id << ": removed its perch with " << *discard.pending
                << (*discard.pending == 1 ? " pending message" : " pending messages")
                << ", now discarded\n";
    } else {
      std::cerr << "nuv: " << id
                << ": removed its perch with its spool, whose pending messages could not be "
                   "counted: "
                << discard.error << '\n';
    }
  }
  return notes.spared.empty() ? kOk : kFailed;
}

void add_doctor(CLI::App& app, Options& o) {
  app.add_flag("--fix", o.fix, "Remove what the checks prove stale");
}

int run_doctor(const Options& o) {
  const auto outcome = nuv::doctor_result(o.fix);
  const bool colour = nuv::cli::stdout_is_terminal() && std::getenv("NO_COLOR") == nullptr;
  if (o.format == Format::Json) {
    print(nuv::to_json(outcome) + '\n');
  } else {
    std::string text = nuv::cli::doctor_text(outcome, colour);
    if (nuv::nothing_joined_yet()) text += nuv::cli::doctor_next_step_text();
    print(text);
  }
  return outcome.fail_count == 0 ? kOk : kFailed;
}

// Set by SIGINT and SIGTERM (console control events on Windows); the listener polls it.
std::atomic<bool> g_stop_requested{false};

// The text form of one message line the listener prints (its JSON and a line feed): inbox's
// block for it and a blank line, so that each message stands apart as it arrives.
std::string message_block(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::string(line);
  nuv::SpoolMessage message;
  message.id = json.value("id", std::int64_t{0});
  message.from = json.value("from", std::string());
  message.body = json.value("body", std::string());
  message.created_at = json.value("created_at", std::int64_t{0});
  return nuv::cli::message_text(message) + '\n';
}

void add_listen(CLI::App& app, Options& o) {
  app.add_option("ID", o.target, "Id of the listening owl")->required();
  app.add_option("--address", o.address, "Loopback address to listen on (127.0.0.0/8 or ::1)");
  app.add_option("--port", o.port, "TCP port; 0 takes any free one")
      ->check(whole_number("--port", 0, 65535))
      ->default_str("0");
  // By default a frame holds a message at the limit (NUV_MAX_MESSAGE) from the longest sender id.
  o.max_frame =
      nuv::max_frame_for_message(nuv::max_message_bytes().value_or(nuv::kDefaultMaxMessageBytes));
  app.add_option("--max-frame", o.max_frame,
                 "Largest message frame taken, in bytes (default: a message at the limit fits)")
      ->default_str(std::to_string(o.max_frame));
  app.add_flag("--force", o.force, "Take the perch even from another live owl");
}

int run_listen(const Options& o) {
  nuv::cli::catch_stop_requests(g_stop_requested);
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
  // Straight to the descriptor, never through stdio's buffer: a write that waits for a reader
  // must give up once the listener ends (stdio would wait inside fflush for ever).
  request.print = [text = o.format == Format::Text](std::string_view line,
                                                    const std::atomic<bool>& stop) {
    const std::string shown = text ? message_block(line) : std::string(line);
    return nuv::write_stdout_unless_stopped(shown, stop);
  };
  request.warn = [](std::string_view text) { std::cerr << "nuv: " << text << std::endl; };
  const auto ran = nuv::listen_run(request);
  if (!ran) {
    return fail(ran.error().message,
                ran.error().kind == nuv::ListenErrorKind::Usage ? kUsage : kFailed);
  }
  return kOk;
}

// Set by SIGINT while inbox or ring waits; the wait looks at it between its looks at the files.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { interrupted.store(true); }

void add_ring(CLI::App& app, Options& o) {
  add_send(app, o);
  // The answer comes back to the sender's perch, so ring cannot go without one.
  app.get_option("--from")->description(
      "Id of the asking owl, where the answer lands (default: $NUV_OWL, else $OWL, else the agent "
      "session's owl)");
  app.add_option("--timeout", o.timeout_seconds, "Seconds to wait for the answer (at most 86400)")
      ->check(seconds("--timeout"))
      ->default_str("30");
  app.footer(
      "Exit status: 0 answered or queued; 1 nothing was delivered (no_perch, empty_message), the\n"
      "question went nowhere, or the asker's perch is read by its own listener; 2 a wrong\n"
      "command line; 3 unconfirmed: the question went to the owl's listener, which did not\n"
      "confirm it, it could not be stored either, and no answer came (it may still arrive);\n"
      "130 Ctrl-C ended the wait.");
}

int run_ring(const Options& o) {
  if (o.reply_to) return fail("ring asks a new question: it takes no --reply-to", kUsage);
  const std::string from = o.from.value_or(owl_from_environment());
  if (from.empty())
    return fail("ring needs --from ID or OWL set: the answer comes back there", kUsage);
  if (auto error = sender_error(o, from)) return fail(*error, kUsage);
  // The answer is taken from the asker's own spool: rung by itself, it would read its own
  // question back as the answer.
  if (from == o.target)
    return fail("cannot ring yourself: TARGET and the sender are both " + nuv::cli::one_line(from),
                kUsage);
  const double waited = std::min(o.timeout_seconds, nuv::cli::kLongestWaitSeconds);
  const auto timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(waited * 1000)));
  std::signal(SIGINT, on_interrupt);
  const auto shown = [&](const nuv::RingOutcome& outcome) {
    if (o.format == Format::Json) return nuv::to_json(outcome) + '\n';
    const bool live =
        outcome.status == nuv::RingStatus::Queued && nuv::whoami_result(o.target).is_live;
    return nuv::cli::ring_text(outcome, live, nuv::cli::seconds_text(waited));
  };
  // The answer is printed while the asker's perch is locked and before it is marked delivered:
  // a ring killed before its output is out leaves the answer in the asker's inbox.
  const auto hand_over = [&](const nuv::RingOutcome& outcome) {
    const std::string text = shown(outcome);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
  };
  const std::string body = join_body(o.body);
  if (auto error = body_error(o.target, body)) return fail(*error, kUsage);
  const auto result = nuv::ring_result(o.target, from, body, timeout, &interrupted, hand_over);
  if (!result) return fail(result.error(), kFailed);
  if (result->status != nuv::RingStatus::SentAndReplied) print(shown(*result));
  if (interrupted.load()) return 130;  // as a shell expects of a wait ended by Ctrl-C
  if (result->status == nuv::RingStatus::Unconfirmed) {
    say_unconfirmed(o.target);
    return kUnconfirmed;
  }
  const bool delivered = result->status == nuv::RingStatus::SentAndReplied ||
                         result->status == nuv::RingStatus::Queued;
  return delivered ? kOk : kFailed;
}

constexpr const char* kStates[] = {"listener", "capsule", "live",   "psyche",
                                   "spine",    "touch",   "working"};

void add_join(CLI::App& app, Options& o) {
  app.add_option("ID", o.owl_id, "Id of the perch to claim")->required();
  app.add_option("--state", o.state, "State recorded in info.json (the states are below)")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kStates), std::end(kStates))))
      ->default_str("live");
  app.add_option("--pid", o.pid, "Process that keeps the owl live (default: the calling shell)")
      ->check(whole_number("--pid", 1, 4294967295u));
  app.add_option(
         "--parent-pid", o.parent_pid,
         "Second process that keeps it live (default: the shell's parent, none when the shell "
         "reads a terminal or with --pid)")
      ->check(whole_number("--parent-pid", 1, 4294967295u));
  app.footer(
      "States:\n"
      "  live      an agent session at work (the default)\n"
      "  listener  an owl that receives messages over TCP (nuv listen records it)\n"
      "  capsule   listed and reachable like live\n"
      "  psyche    an agent run by a wrapper; list hides it unless --include-psyche\n"
      "  spine     never listed\n"
      "  touch     never listed\n"
      "  working   never listed; stop removes its whole perch");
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
  // A person types into a shell on a terminal; an agent runs its commands in short-lived shells
  // whose input is no terminal, and only the agent above them keeps the owl live.
  request.shell_alone = nuv::cli::stdin_is_terminal();
  request.mode = o.mode;
  request.session_id = o.session;
  request.force = o.force;
  const auto result = nuv::join_result(request);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::to_json(*result) + '\n' : nuv::cli::whoami_text(*result));
  // What nuv creates is private, but a home others may enter exposes the names of its perches,
  // and a home made by hand may have been made for sharing: said, never changed.
  const std::filesystem::path home = nuv::home_dir();
  if (const auto mode = nuv::cli::reachable_by_others(home)) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", *mode);
    std::cerr << "nuv: warning: other users can reach the home "
              << nuv::cli::one_line(nuv::path_text(home)) << " (mode " << octal
              << "); 'chmod 700' on it keeps the owls' names to you\n";
  }
  return kOk;
}

void add_leave(CLI::App& app, Options& o) {
  app.add_option(
      "ID", o.owl_id_or_env,
      "Id of the perch to leave (default: $NUV_OWL, else $OWL, else the agent session's owl)");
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
  app.add_option("--id", o.owl_id_or_env,
                 "Id to ask about (default: $NUV_OWL, else $OWL, else the agent session's owl)");
}

int run_whoami(const Options& o) {
  const auto id = id_or_owl(o.owl_id_or_env);
  if (!id) return fail("no owl id: set OWL or pass --id", kFailed);
  const auto outcome = nuv::whoami_result(*id);
  print(o.format == Format::Json ? nuv::to_json(outcome) + '\n' : nuv::cli::whoami_text(outcome));
  return kOk;
}

void add_inbox(CLI::App& app, Options& o) {
  app.add_option(
      "ID", o.owl_id_or_env,
      "Id of the perch to read (default: $NUV_OWL, else $OWL, else the agent session's owl)");
  app.add_flag("--peek", o.peek, "Show the pending messages without marking them delivered");
  app.add_option("--wait", o.wait_seconds,
                 "When nothing is pending, wait up to SECONDS for a message (default: 0, no "
                 "wait; at most 86400)")
      ->check(seconds("--wait"));
  app.add_option("--limit", o.limit, "At most N messages, oldest first (default: all pending)")
      ->check(whole_number("--limit", 1, 10000));
  app.add_option("--message", o.message,
                 "Only the pending message numbered N (as the hooks name a long one), whole")
      ->check(whole_number("--message", 1, 9223372036854775807ULL));
}

int run_inbox(const Options& o) {
  const auto id = id_or_owl(o.owl_id_or_env);
  if (!id) return fail("no owl id: set OWL or pass an ID", kFailed);
  if (o.message && (o.wait_seconds || o.limit))
    return fail("--message takes neither --wait nor --limit", kUsage);
  nuv::InboxRequest request;
  request.peek = o.peek;
  request.limit = o.limit;
  request.message = o.message;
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

void add_log(CLI::App& app, Options& o) {
  app.add_option("ID", o.id, "Only the messages to or from this owl");
  app.add_flag("--follow", o.follow, "Keep printing messages as they are stored, until Ctrl-C");
  app.add_option("--since", o.since,
                 "Only messages from this long ago (90s, 15m, 2h, 3d) or since this time "
                 "(2026-12-17T10:00:00Z)");
  app.add_option("--limit", o.limit, "Only the newest N messages (still oldest first)")
      ->check(whole_number("--limit", 0, 100000000));
  app.add_option("--thread", o.thread, "Only this message (its key) and every reply below it");
  app.footer(
      "Shows every message stored in the home's spools, read or not, oldest first; takes and\n"
      "marks nothing. Exit status: 0 done (also when Ctrl-C ends --follow, or 130); 1 the log\n"
      "could not be read; 2 a wrong command line.");
}

int run_log(const Options& o) {
  nuv::LogQuery query;
  query.id = o.id;
  query.limit = o.limit;
  query.thread = o.thread;
  if (o.since) {
    const auto since = nuv::cli::since_seconds(*o.since, nuv::unix_now());
    if (!since) return fail(since.error(), kUsage);
    query.since = *since;
  }
  const bool json = o.format == Format::Json;
  std::string pending;
  const auto flush = [&] {
    print(pending);
    pending.clear();
  };
  // Lines go out in batches, so that a long log is not one write per message, and the first
  // batch goes out at once.
  const auto show = [&](const nuv::LogEntry& entry) {
    pending += json ? nuv::to_json(entry) + '\n' : nuv::cli::log_text(entry);
    if (pending.size() >= 64 * 1024) flush();
    return true;
  };
  nuv::LogCursor cursor;
  const std::filesystem::path home = nuv::home_dir();
  if (auto read = nuv::scan_log(home, query, show, &cursor); !read) {
    flush();
    return fail(read.error(), kFailed);
  }
  flush();
  if (!o.follow) return kOk;
  std::signal(SIGINT, on_interrupt);
  while (!interrupted.load()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    auto next = nuv::follow_log(home, query, cursor, deadline, &interrupted);
    if (!next) return fail(next.error(), kFailed);
    for (const nuv::LogEntry& entry : *next) show(entry);
    flush();
  }
  return 130;
}

void add_mcp(CLI::App& app, Options& o) {
  app.add_option(
      "--id", o.id,
      "Owl id the tools act for (default: $NUV_OWL, else $OWL, else the agent session's owl)");
}

int run_mcp(const Options& o) { return nuv::cli::mcp_main(o.id, NUV_VERSION); }

// Listed for --help only: main hands `nuv hook ...` to hook_main before any parsing, since a
// hook's command-line mistake must not end in exit code 2 (a host reads that as "block").
void add_hook(CLI::App& app, Options& o) {
  app.add_option("EVENT", o.target,
                 "session-start, prompt, post-tool, pre-tool, stop, wait or session-end");
  app.add_option("--host", o.address, "claude (default), codex or gemini");
  app.add_option("--timeout", o.timeout_seconds, "wait: seconds to wait (default 3600)");
  app.add_option("--wait", o.timeout_seconds,
                 "stop: hold an idle turn open up to SECONDS for a message (at most 86400)");
}

int run_hook(const Options& o) { return nuv::cli::hook_main(std::vector<std::string>{o.target}); }

// The host name travels in `target`.
void add_setup(CLI::App& app, Options& o) {
  app.add_option("HOST", o.target,
                 "claude, codex or gemini; git: the commit check in this repository's "
                 "pre-commit hook")
      ->required()
      ->check(CLI::IsMember({"claude", "codex", "gemini", "git"}));
  app.add_option("--scope", o.scope, "user (default) or project (the current directory)")
      ->check(CLI::IsMember({"user", "project"}));
  app.add_flag("--dry-run", o.dry_run, "Show the change as a diff and write nothing");
  app.add_flag("--remove", o.remove, "Take out what setup added");
  app.add_flag("--check", o.check, "Say whether the installed entries match; exit 1 if not");
  app.add_option("--nuv", o.nuv_path,
                 "The nuv executable to run: a path, or a name found on PATH (default: this "
                 "one; for --scope project, nuv)");
  app.add_option("--idle-wait", o.idle_wait,
                 "codex, gemini: the stop hook waits up to SECONDS for a message before the turn "
                 "ends");
}

// The nuv executable a written command runs: `given` (a path, or a bare name found on PATH),
// else this one; nothing when this one cannot be told.
std::optional<std::string> setup_nuv_word(const std::string& given) {
  // A bare name: the host (or git) finds it on PATH.
  if (!given.empty() && given.find_first_of("/\\") == std::string::npos) return given;
  std::error_code ec;
  const std::filesystem::path nuv =
      given.empty() ? nuv::cli::current_executable().value_or(std::filesystem::path())
                    : std::filesystem::absolute(nuv::path_from_utf8(given), ec);
  if (nuv.empty() || ec) return std::nullopt;
  return nuv::path_text(nuv);
}

int run_setup_git(const Options& o) {
  if (o.scope != "user" || o.idle_wait)
    return fail("setup git acts on the current repository; it takes no --scope or --idle-wait",
                kUsage);
  nuv::cli::GitSetupRequest request;
  request.action = o.remove  ? nuv::cli::SetupAction::Remove
                   : o.check ? nuv::cli::SetupAction::Check
                             : nuv::cli::SetupAction::Install;
  request.dry_run = o.dry_run;
  const auto nuv = setup_nuv_word(o.nuv_path);
  if (!nuv) return fail("cannot tell where this nuv is: pass --nuv PATH", kFailed);
  request.nuv = *nuv;
  std::error_code ec;
  if (const auto home = nuv::cli::env_nonempty("NUV_HOME"))
    request.nuv_home = nuv::path_text(std::filesystem::absolute(nuv::path_from_utf8(*home), ec));
  request.dir = std::filesystem::current_path(ec);
  if (ec) return fail("cannot read the current directory: " + ec.message(), kFailed);
  const auto result = nuv::cli::git_setup_run(request);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::cli::git_setup_json(*result) + '\n'
                                 : nuv::cli::git_setup_text(*result));
  return o.check && !result->up_to_date ? kFailed : kOk;
}

int run_setup(const Options& o) {
  if (o.remove && o.check) return fail("setup takes --remove or --check, not both", kUsage);
  if (o.target == "git") return run_setup_git(o);
  nuv::cli::SetupRequest request;
  request.host = nuv::cli::agent_host_named(o.target).value_or(nuv::cli::AgentHost::Claude);
  request.scope = o.scope == "project" ? nuv::cli::SetupScope::Project : nuv::cli::SetupScope::User;
  request.action = o.remove  ? nuv::cli::SetupAction::Remove
                   : o.check ? nuv::cli::SetupAction::Check
                             : nuv::cli::SetupAction::Install;
  request.dry_run = o.dry_run;
  request.idle_wait = o.idle_wait;
  std::error_code ec;
  if (o.nuv_path.empty() && request.scope == nuv::cli::SetupScope::Project) {
    // A project's files are committed and shared: the name, for each machine's PATH to find.
    request.nuv = "nuv";
  } else {
    const auto nuv = setup_nuv_word(o.nuv_path);
    if (!nuv) return fail("cannot tell where this nuv is: pass --nuv PATH", kFailed);
    request.nuv = *nuv;
  }
  if (const auto home = nuv::cli::env_nonempty("NUV_HOME")) {
    request.nuv_home = nuv::path_text(std::filesystem::absolute(nuv::path_from_utf8(*home), ec));
  }
  const auto user_home = nuv::cli::user_home();
  if (!user_home && request.scope == nuv::cli::SetupScope::User)
    return fail("no home directory: HOME (USERPROFILE on Windows) is not set", kFailed);
  if (user_home) request.home = *user_home;
  if (const auto dir = nuv::cli::env_nonempty("CLAUDE_CONFIG_DIR"))
    request.claude_config_dir = nuv::path_from_utf8(*dir);
  if (const auto codex_home = nuv::cli::env_nonempty("CODEX_HOME"))
    request.codex_home = nuv::path_from_utf8(*codex_home);
  if (const auto gemini_home = nuv::cli::env_nonempty("GEMINI_CLI_HOME"))
    request.gemini_cli_home = nuv::path_from_utf8(*gemini_home);
  request.project = std::filesystem::current_path(ec);
  if (ec) return fail("cannot read the current directory: " + ec.message(), kFailed);
  const auto result = nuv::cli::setup_run(request);
  if (!result) return fail(result.error(), kFailed);
  print(o.format == Format::Json ? nuv::cli::setup_json(*result) + '\n'
                                 : nuv::cli::setup_text(*result));
  // The text form carries the notes; beside the JSON record they go to the person on stderr.
  if (o.format == Format::Json) {
    for (const auto& note : result->notes) std::cerr << "nuv: " << note << '\n';
  }
  return o.check && !result->up_to_date ? kFailed : kOk;
}

void add_watch(CLI::App& app, Options& o) {
  app.add_option("--home", o.home, "The home to watch (default: $NUV_HOME, else ~/.nuv)");
  app.add_option("--from", o.from, "Sender of the messages typed on the send line (default: none)");
  app.footer(
      "Keys: q quits and restores the terminal; Enter (or i) starts typing a message on the send\n"
      "line as TARGET then the message, Enter sends it through the normal send path, Esc stops\n"
      "typing. Nothing is ever taken from an inbox by watching. When standard output or input is\n"
      "no terminal, or TERM is unset or dumb, the conversation is printed as followed text until\n"
      "Ctrl-C instead.\n"
      "Exit status: 0 ended with q or Ctrl-C in the view; 1 the view failed; 2 a wrong command\n"
      "line; 130 ended by a signal.");
}

int run_watch(const Options& o) {
  if (o.home) {
    if (o.home->empty() || !nuv::cli::set_env_utf8("NUV_HOME", *o.home))
      return fail("cannot use --home '" + nuv::cli::one_line(*o.home) + "'", kUsage);
  }
  const std::string from = o.from.value_or(std::string(nuv::kPersonSender));
  if (from.empty()) return fail("watch sends as someone: --from cannot be empty", kUsage);
  if (auto error = sender_error(o, from)) return fail(*error, kUsage);
  return nuv::cli::watch_main(from);
}

struct Subcommand {
  const char* name;
  const char* help;
  void (*add_options)(CLI::App&, Options&);
  int (*run)(const Options&);
};

constexpr Subcommand kSubcommands[] = {
    {"send", "Send a message to an owl's perch", add_send, run_send},
    {"list", "List perches, online and offline, with pending messages", add_list, run_list},
    {"stop", "End owls' processes (SIGTERM, then SIGKILL after 500 ms) and tidy their perches",
     add_stop, run_stop},
    {"doctor", "Check the home, perches, spools, registry and environment", add_doctor, run_doctor},
    {"join", "Become a live owl: write the perch's info.json and ready file", add_join, run_join},
    {"leave", "Go off line: remove the ready file and the registry entry", add_leave, run_leave},
    {"whoami", "The owl id (--id, NUV_OWL, OWL or the agent session's) and whether it is live",
     add_whoami, run_whoami},
    {"inbox", "Read the pending messages, marking them delivered", add_inbox, run_inbox},
    {"log", "Show the conversation: every stored message, read or not, without taking any", add_log,
     run_log},
    {"mcp", "Serve the tools to an MCP client over stdio (JSON-RPC lines)", add_mcp, run_mcp},
    {"hook", "Claude Code, Codex or Gemini CLI hook: join, hand over messages, leave", add_hook,
     run_hook},
    {"listen", "Be an owl that receives messages over TCP and prints them", add_listen, run_listen},
    {"ring", "Send a message and wait for the answer", add_ring, run_ring},
    {"reserve", "Reserve files, directories or globs for this owl (exit 1 on conflict)",
     [](CLI::App& app, Options&) { nuv::cli::add_reserve(app); },
     [](const Options& o) { return nuv::cli::run_reserve(o.format == Format::Text); }},
    {"release", "Give up this owl's reservations (by path, or --all)",
     [](CLI::App& app, Options&) { nuv::cli::add_release(app); },
     [](const Options& o) { return nuv::cli::run_release(o.format == Format::Text); }},
    {"reservations",
     "Live reservations and claims (or those covering PATH; --check-staged, --check)",
     [](CLI::App& app, Options&) { nuv::cli::add_reservations(app); },
     [](const Options& o) { return nuv::cli::run_reservations(o.format == Format::Text); }},
    {"claim", "Claim a name (a task, an issue) for this owl; exit 1 when another has it",
     [](CLI::App& app, Options&) { nuv::cli::add_claim(app); },
     [](const Options& o) { return nuv::cli::run_claim(o.format == Format::Text); }},
    {"unclaim", "Give up this owl's claim of a name",
     [](CLI::App& app, Options&) { nuv::cli::add_unclaim(app); },
     [](const Options& o) { return nuv::cli::run_unclaim(o.format == Format::Text); }},
    {"setup", "Write nuv's hooks and MCP server into an agent host's configuration", add_setup,
     run_setup},
    {"watch", "A live full-screen view of the owls and their conversation, with a send line",
     add_watch, run_watch},
};

// Names what went wrong on the command line and where to read more, on standard error, and
// gives the usage exit code. `command` is the subcommand the words name, if any.
int usage_error(std::string_view message, const CLI::App* command) {
  std::cerr << "nuv: " << message << '\n';
  if (command != nullptr) {
    // CLI11's own usage line for the subcommand ("Usage: nuv send [OPTIONS] TARGET ...").
    std::string usage = CLI::Formatter().make_usage(command, "nuv " + command->get_name());
    if (usage.starts_with("Usage:")) usage.replace(0, 6, "usage:");
    std::cerr << usage << "Run 'nuv " << command->get_name() << " --help' for more.\n";
  } else {
    std::cerr << "usage: nuv COMMAND [ARGS...]; the commands are";
    const char* separator = " ";
    for (const auto& sub : kSubcommands) {
      std::cerr << separator << sub.name;
      separator = ", ";
    }
    std::cerr << ".\nRun 'nuv --help' for more.\n";
  }
  return kUsage;
}

// The message for a first word that names no command: the nearest command when it looks like a
// typo of one.
std::string unknown_command(std::string_view word) {
  std::vector<std::string_view> names;
  for (const auto& sub : kSubcommands) names.emplace_back(sub.name);
  std::string message = "unknown command '" + nuv::cli::one_line(word) + "'";
  if (const auto nearest = nuv::cli::nearest_command(word, names))
    message += "; did you mean '" + *nearest + "'?";
  return message;
}

// The words after `nuv hook`, without `--home PATH`, which becomes this process's NUV_HOME:
// setup writes the home into hook commands so, since no one form of a variable assignment in
// front of a command works in every shell a host runs hooks in (sh, cmd, PowerShell).
std::vector<std::string> hook_words_with_home(const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  for (std::size_t i = 2; i < words.size(); ++i) {
    std::optional<std::string> home;
    if (words[i] == "--home" && i + 1 < words.size()) {
      home = words[++i];
    } else if (words[i].starts_with("--home=")) {
      home = words[i].substr(7);
    } else {
      rest.push_back(words[i]);
      continue;
    }
    // A hook must not fail the session over its own command line: say it and go on.
    if (home->empty() || !nuv::cli::set_env_utf8("NUV_HOME", *home))
      std::cerr << "nuv hook: cannot use --home '" << nuv::cli::one_line(*home) << "'\n";
  }
  return rest;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is created: messages, records and spools are for the user's eyes only.
  nuv::cli::keep_created_files_private();
  // Hooks and agents start nuv for every message, so only the subcommand that runs gets its
  // options built; every one is built when the first word names none (help, a mistake). A hook,
  // which runs after every tool call, parses its own words and builds no parser at all.
  std::vector<std::string> words = nuv::cli::utf8_arguments(argc, argv);
  if (words.size() > 1 && words[1] == "hook") {
    return nuv::cli::hook_main(hook_words_with_home(words));
  }
  CLI::App app{"nuv: coordination for AI coding agents on one machine", "nuv"};
  // Names the SQLite compiled into this executable; built only when --version is asked for.
  app.set_version_flag("--version", [] {
    return std::string("nuv ") + NUV_VERSION + " (SQLite " + sqlite3_libversion() + ")";
  });
  app.require_subcommand(1);
  // A program of its own (the NATS client is not linked into nuv), with its own options.
  if (words.size() > 1 && words[1] == "bridge") {
    return nuv::cli::start_bridge(std::vector<std::string>(words.begin() + 2, words.end()));
  }
  // "nuv help [COMMAND]" is "nuv [COMMAND] --help".
  if (words.size() > 1 && words[1] == "help") {
    if (words.size() > 3) return usage_error("help takes at most one COMMAND", nullptr);
    const bool known = words.size() == 2 || std::ranges::any_of(kSubcommands, [&](const auto& sub) {
                         return words[2] == sub.name;
                       });
    if (!known) return usage_error(unknown_command(words[2]), nullptr);
    words.erase(words.begin() + 1);
    words.emplace_back("--help");
  }
  const Subcommand* named = nullptr;
  for (const auto& sub : kSubcommands) {
    if (words.size() > 1 && words[1] == sub.name) named = &sub;
  }
  if (named == nullptr && words.size() > 1 && !words[1].starts_with('-'))
    return usage_error(unknown_command(words[1]), nullptr);
  Options options;
  std::vector<std::pair<CLI::App*, const Subcommand*>> commands;
  std::vector<const CLI::Option*> format_options;
  for (const auto& sub : kSubcommands) {
    if (named != nullptr && named != &sub) continue;
    CLI::App* command = app.add_subcommand(sub.name, sub.help);
    sub.add_options(*command, options);
    format_options.push_back(
        command
            ->add_option(
                "--format", options.format_name,
                "Output: json (one compact line) or text (default: $NUV_FORMAT, else json)")
            ->check(CLI::IsMember({"json", "text"}))
            ->default_str("json"));
    commands.emplace_back(command, &sub);
  }
  // Set after the subcommands are made, which would otherwise take it over as their own.
  app.footer("Run 'nuv help COMMAND' (or 'nuv COMMAND --help') for one command's options.");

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
    // Only the named subcommand was built; without one, the first word was an option.
    const CLI::App* command = named != nullptr ? commands.front().first : nullptr;
    const std::string message =
        command == nullptr && std::string_view(e.what()).starts_with("A subcommand is required")
            ? std::string("a command is required")
            : std::string(e.what());
    return usage_error(message, command);
  }

  // NUV_FORMAT is a person's standing choice; --format on one command wins over it.
  const bool format_given = std::ranges::any_of(
      format_options, [](const CLI::Option* option) { return option->count() > 0; });
  if (const auto preferred = nuv::cli::env_nonempty("NUV_FORMAT"); preferred && !format_given) {
    if (*preferred == "json" || *preferred == "text") {
      options.format_name = *preferred;
    } else {
      std::cerr << "nuv: NUV_FORMAT is " << nuv::cli::one_line(*preferred)
                << ", neither json nor text: printing json\n";
    }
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
