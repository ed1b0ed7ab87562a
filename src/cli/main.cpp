// nuv: send, list, stop and doctor from a shell, a hook or a script.
// Parses the command line, calls one library function per subcommand, prints the outcome and
// maps it to an exit code: 0 done, 1 the operation failed, 2 the command line was wrong.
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

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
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
    {"mcp", "Serve the tools to an MCP client over stdio (JSON-RPC lines)", add_mcp, run_mcp},
    {"hook", "Claude Code hook: join, hand over messages, leave (never fails)", add_hook, run_hook},
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nuv: coordination for AI coding agents on one machine", "nuv"};
  app.set_version_flag("--version", std::string("nuv ") + NUV_VERSION);
  app.require_subcommand(1);

  Options options;
  std::vector<std::pair<CLI::App*, const Subcommand*>> commands;
  for (const auto& sub : kSubcommands) {
    CLI::App* command = app.add_subcommand(sub.name, sub.help);
    sub.add_options(*command, options);
    command->add_option("--format", options.format_name, "Output: json (one compact line) or text")
        ->check(CLI::IsMember({"json", "text"}))
        ->default_str("json");
    commands.emplace_back(command, &sub);
  }

  try {
    // CLI11 takes the words after the program name, last one first.
    const std::vector<std::string> words = utf8_arguments(argc, argv);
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
    std::cerr << "nuv: " << e.what() << "\n"
              << "usage: nuv {send TARGET [BODY...] [--from ID] | list | stop [ID] [--all] | "
                 "doctor [--fix]} [--format json|text]\n"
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
