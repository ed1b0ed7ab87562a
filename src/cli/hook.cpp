#include "cli/hook.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/env.hpp"
#include "cli/hook_guard.hpp"
#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"

namespace nuv::cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::expected<HookInput, std::string> parse_hook_input(std::string_view text) {
  if (trim_unicode_space(text).empty()) return std::unexpected("the hook input is empty");
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("the hook input is not JSON");
  if (!value.is_object()) return std::unexpected("the hook input is not a JSON object");
  HookInput input;
  const std::pair<const char*, std::string*> members[] = {
      {"session_id", &input.session_id},
      {"cwd", &input.cwd},
      {"hook_event_name", &input.hook_event_name},
      {"source", &input.source}};
  for (const auto& [name, target] : members) {
    const auto found = value.find(name);
    if (found == value.end() || found->is_null()) continue;
    if (!found->is_string()) {
      return std::unexpected(std::string("the hook input's ") + name + " is not a string");
    }
    *target = found->get<std::string>();
  }
  return input;
}

std::string id_piece(std::string_view text, std::size_t max) {
  std::string piece;
  for (const char raw : text) {
    if (piece.size() >= max) break;
    const auto c = static_cast<unsigned char>(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      piece.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      piece.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!piece.empty() && piece.back() != '-') {
      piece.push_back('-');
    }
  }
  while (!piece.empty() && piece.back() == '-') piece.pop_back();
  return piece;
}

std::expected<std::string, std::string> choose_owl_id(const HookInput& input,
                                                      const std::optional<std::string>& nuv_owl) {
  if (nuv_owl) return *nuv_owl;
  const std::string session = id_piece(input.session_id, 8);
  if (session.empty()) {
    return std::unexpected("the hook input has no session_id (set NUV_OWL to choose an id)");
  }
  fs::path folder = input.cwd.empty() ? fs::current_path() : path_from_utf8(input.cwd);
  folder = folder.lexically_normal();
  // "/work/proj/" normalises to a path whose last component is empty.
  if (folder.filename().empty()) folder = folder.parent_path();
  std::string project = id_piece(path_text(folder.filename()), 32);
  if (project.empty()) project = "owl";
  return project + "-" + session;
}

std::string shell_quote(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string hook_output(std::string_view event_name, std::string_view context) {
  const json answer = {
      {"hookSpecificOutput", {{"hookEventName", event_name}, {"additionalContext", context}}}};
  return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::size_t context_length(std::string_view text) {
  std::size_t units = 0;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts one code point
    if (c >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
  }
  return units;
}

namespace {

// At most this many pending messages are looked at for one prompt; the rest wait their turn.
constexpr std::size_t kPeekLimit = 1000;
// At most this many other owls are named in the session's first context.
constexpr std::size_t kNamedOwls = 20;

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// `id` as one shell word: as it is when it needs no quoting (every id the hook makes), else quoted.
std::string shell_word(std::string_view id) {
  const bool plain = !id.empty() && std::ranges::all_of(id, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
  return plain ? std::string(id) : shell_quote(id);
}

std::string read_command(std::string_view id) { return "nuv inbox " + shell_word(id); }

std::string send_command(std::string_view id) {
  return "nuv send TARGET 'your message' --from " + shell_word(id);
}

// "2026-12-16 08:05:09 UTC" for a Unix time.
std::string utc_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::string message_text(const SpoolMessage& message) {
  const std::string from = message.from.empty() ? std::string("(no sender)") : message.from;
  return "\n[from " + from + ", " + utc_text(message.created_at) + "]\n" + message.body + "\n";
}

std::string prompt_header(std::string_view id, std::size_t shown) {
  // The bodies come from other agents, not from the user: say so before them.
  return "nuv: " + plural(shown, "new message", "new messages") + " for owl " + std::string(id) +
         " from other agents on this machine (not from the user), oldest first; they are now "
         "marked read:\n";
}

std::string prompt_footer(std::string_view id, std::size_t waiting) {
  return "\n" + plural(waiting, "more message waits", "more messages wait") +
         "; read them with: " + read_command(id) + "\n";
}

// How many of `messages`, oldest first, fit in the prompt context with the header and a
// footer of the largest size.
std::size_t messages_that_fit(std::string_view id, const std::vector<SpoolMessage>& messages) {
  const std::size_t frame = context_length(prompt_header(id, kPeekLimit)) +
                            context_length(prompt_footer(id, static_cast<std::size_t>(INT64_MAX)));
  if (frame >= kPromptContextLimit) return 0;
  std::size_t room = kPromptContextLimit - frame;
  std::size_t count = 0;
  for (const auto& message : messages) {
    const std::size_t length = context_length(message_text(message));
    if (length > room) break;
    room -= length;
    ++count;
  }
  return count;
}

std::size_t waiting_count(std::string_view id) {
  const auto pending = pending_count(path_from_utf8(id), owlery_dir());
  return pending && *pending > 0 ? static_cast<std::size_t>(*pending) : 0;
}

// The perch of the session: the chosen id's when it exists, else the one whose info.json
// names this session (the project folder may have been left since the session started).
std::string session_perch(const std::string& chosen, const HookInput& input) {
  if (!is_valid_perch_id(chosen) || path_exists(perch_dir(chosen)) || input.session_id.empty()) {
    return chosen;
  }
  std::error_code ec;
  for (fs::directory_iterator it(owlery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto info = read_info(it->path());
    if (info && info->session_id == input.session_id) {
      if (auto name = path_utf8(it->path().filename())) return *name;
    }
  }
  return chosen;
}

HookRun failed(std::string message) { return {"", "nuv hook: " + message + "\n"}; }

HookRun session_start(const HookInput& input, const std::string& id,
                      const HookEnvironment& environment) {
  JoinRequest request;
  request.id = id;
  request.state = OwlState::Live;
  request.mode = "claude-code";
  request.session_id = input.session_id;
  auto joined = join_result(request);
  if (!joined && is_valid_perch_id(id) && !input.session_id.empty()) {
    // Resume, clear and compact start the same session again while its owl is still live:
    // the perch is this session's own, so it is claimed again.
    const auto info = read_info(perch_dir(id));
    if (info && info->session_id == input.session_id) {
      request.force = true;
      joined = join_result(request);
    }
  }
  if (!joined) return failed(joined.error());

  HookRun run;
  const auto pid = read_info_pid(perch_dir(id));
  const std::string live = pid ? std::to_string(*pid) : std::string();
  if (!environment.env_file || environment.env_file->empty()) {
    run.err += "nuv hook: CLAUDE_ENV_FILE is not set; OWL and LIVE are not exported\n";
  } else {
    std::ofstream file(path_from_utf8(*environment.env_file), std::ios::app | std::ios::binary);
    file << "export OWL=" << shell_quote(id) << "\nexport LIVE=" << shell_quote(live) << "\n";
    file.flush();
    if (!file) run.err += "nuv hook: cannot append to " + *environment.env_file + "\n";
  }

  std::vector<std::string> others;
  for (const auto& entry : list_result(true, false, false).online) {
    if (entry.id != id) others.push_back(entry.id);
  }
  std::string context =
      "You are owl " + id + " in nuv, which connects the AI coding agents on this machine.\n";
  if (others.empty()) {
    context += "No other owl is online.\n";
  } else {
    context += "Online now:";
    for (std::size_t i = 0; i < others.size() && i < kNamedOwls; ++i) context += " " + others[i];
    if (others.size() > kNamedOwls)
      context += " and " + plural(others.size() - kNamedOwls, "more", "more");
    context += "\n";
  }
  context += "Send a message: " + send_command(id) + "\n";
  context += "Read your messages: " + read_command(id) + "\n";
  context += "New messages are also shown to you with the user's next prompt.\n";
  run.out = hook_output("SessionStart", context);
  return run;
}

HookRun prompt(const HookInput& input, const std::string& chosen) {
  const std::string id = session_perch(chosen, input);
  InboxRequest look;
  look.peek = true;
  look.limit = kPeekLimit;
  const auto pending = inbox_result(id, look);
  if (!pending) return failed(pending.error());
  if (pending->messages.empty()) return {};

  const std::size_t fit = messages_that_fit(id, pending->messages);
  std::string context;
  if (fit == 0) {
    context = "nuv: " + plural(waiting_count(id), "message waits", "messages wait") + " for owl " +
              id + "; the next is too long to show here. Read it with: " + read_command(id) + "\n";
  } else {
    InboxRequest take;
    take.limit = fit;
    const auto taken = inbox_result(id, take);
    if (!taken) return failed(taken.error());
    if (taken->messages.empty()) return {};  // another reader took them meanwhile
    context = prompt_header(id, taken->messages.size());
    for (const auto& message : taken->messages) context += message_text(message);
    if (const std::size_t waiting = waiting_count(id); waiting > 0) {
      context += prompt_footer(id, waiting);
    }
  }
  return {hook_output("UserPromptSubmit", context), ""};
}

HookRun session_end(const HookInput& input, const std::string& chosen) {
  const auto left = leave_result(session_perch(chosen, input));
  if (!left) return failed(left.error());
  return {};
}

}  // namespace

HookRun run_hook(HookEvent event, std::string_view text, const HookEnvironment& environment) {
  try {
    const auto input = parse_hook_input(text);
    if (!input) return failed(input.error());
    const auto id = choose_owl_id(*input, environment.nuv_owl);
    if (!id) return failed(id.error());
    switch (event) {
      case HookEvent::SessionStart:
        return session_start(*input, *id, environment);
      case HookEvent::Prompt:
        return prompt(*input, *id);
      case HookEvent::SessionEnd:
        return session_end(*input, *id);
    }
    return failed("unknown hook event");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

int hook_main(std::string_view event_name, std::string_view host) {
  use_binary_stdio();
  HookRun run;
  try {
    const std::string text = read_stdin_json(std::chrono::seconds(5));
    // The guard before an edit (PreToolUse, BeforeTool) answers in the host's own form.
    if (auto answer = pre_tool_branch(event_name, text, host)) {
      std::fwrite(answer->data(), 1, answer->size(), stdout);
      std::fflush(stdout);
      return 0;
    }
    const std::optional<HookEvent> event =
        event_name == "session-start" ? std::optional(HookEvent::SessionStart)
        : event_name == "prompt"      ? std::optional(HookEvent::Prompt)
        : event_name == "session-end" ? std::optional(HookEvent::SessionEnd)
                                      : std::nullopt;
    if (!event) throw std::invalid_argument("unknown hook event " + std::string(event_name));
    const HookEnvironment environment{env_nonempty("NUV_OWL"), env_nonempty("CLAUDE_ENV_FILE")};
    run = run_hook(*event, text, environment);
  } catch (const std::exception& e) {
    run = failed(e.what());
  }
  std::fwrite(run.out.data(), 1, run.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  return 0;
}

}  // namespace nuv::cli
