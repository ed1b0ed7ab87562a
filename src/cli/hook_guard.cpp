#include "cli/hook_guard.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include "cli/env.hpp"
#include "cli/hook.hpp"
#include "common/shell_words.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"
#include "owl/shell_writes.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// At most this many reservations of others are named to a session that starts.
constexpr std::size_t kNamedReservations = 10;
// A locked store is not waited for longer than this: the edit goes on unguarded instead.
constexpr int kGuardBusyMs = 100;

std::string string_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string absolute_target(const std::string& given, const std::string& cwd) {
  fs::path path = path_from_utf8(given);
  if (!path.is_absolute() && !cwd.empty()) path = path_from_utf8(cwd) / path;
  return path_text(path);
}

// The owl the hook acts for, by the rule every hook uses.
std::string hook_owl(const nlohmann::json& input) {
  HookInput fields;
  fields.session_id = string_member(input, "session_id");
  fields.cwd = string_member(input, "cwd");
  auto chosen = hook_owl_id(fields, env_nonempty("NUV_OWL"), env_nonempty("OWL"));
  return chosen ? *chosen : std::string();
}

// The command line of a shell tool call: a string, or (Codex's older shell tool) an argv whose
// words are quoted back into one line.
std::string shell_command(const nlohmann::json& args) {
  for (const char* member : {"command", "cmd"}) {
    const auto found = args.find(member);
    if (found == args.end()) continue;
    if (found->is_string()) return found->get<std::string>();
    if (!found->is_array()) continue;
    std::string line;
    for (const auto& word : *found) {
      if (!word.is_string()) return {};
      if (!line.empty()) line.push_back(' ');
      line += shell_quoted(word.get<std::string>());
    }
    return line;
  }
  return {};
}

// The directory a shell tool call runs in: its own working-directory member, taken relative to
// the session's cwd, else that cwd.
std::string shell_dir(const nlohmann::json& args, const std::string& cwd) {
  for (const char* member : {"dir_path", "directory", "workdir", "cwd"}) {
    const std::string dir = string_member(args, member);
    if (!dir.empty()) return absolute_target(dir, cwd);
  }
  return cwd;
}

std::string why_text(const HeldReservation& held) {
  return held.reason.empty() ? "no reason given" : held.reason;
}

// "nuv send HOLDER 'MESSAGE' --from SELF", every word quoted so that pasting it runs nuv and
// nothing else, whatever an id, a path or a reason holds.
std::string send_command(std::string_view holder, std::string_view message, std::string_view self) {
  std::string command = "nuv send " + shell_quoted(holder) + " " + shell_quoted(message);
  if (!self.empty()) command += " --from " + shell_quoted(self);
  return command;
}

// The files each holder holds among `hits`, holders in the order first met.
std::vector<std::pair<std::string, std::vector<std::string>>> by_holder(
    const std::vector<const GuardHit*>& hits) {
  std::vector<std::pair<std::string, std::vector<std::string>>> holders;
  for (const GuardHit* hit : hits) {
    auto found = std::ranges::find_if(
        holders, [&](const auto& entry) { return entry.first == hit->held.holder; });
    if (found == holders.end()) {
      holders.emplace_back(hit->held.holder, std::vector<std::string>());
      found = std::prev(holders.end());
    }
    if (std::ranges::find(found->second, hit->target) == found->second.end())
      found->second.push_back(hit->target);
  }
  return holders;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Every exclusive holder of the touched files at once, so that one round of asking is enough.
std::string reason_text(const std::vector<const GuardHit*>& hits, std::string_view self) {
  std::string text = "nuv:";
  for (const GuardHit* hit : hits) {
    text += " " + hit->target + " is reserved by owl " + hit->held.holder;
    if (hit->held.path != hit->target) text += " (through " + hit->held.path + ")";
    text += " until " + utc_text(hit->held.expires_at) + ": " + why_text(hit->held) + ".";
  }
  std::vector<std::string> asks;
  for (const auto& [holder, files] : by_holder(hits))
    asks.push_back(send_command(holder, "may I edit " + joined(files, ", ") + "?", self));
  text += " Work on something else, or ask them: " + joined(asks, "; ");
  return text;
}

std::string note_text(const std::vector<const GuardHit*>& hits, std::string_view self) {
  std::string text = "nuv:";
  for (const GuardHit* hit : hits) {
    text += " " + hit->target + " is also reserved (shared) by owl " + hit->held.holder +
            " until " + utc_text(hit->held.expires_at) + ": " + why_text(hit->held) + ".";
  }
  std::vector<std::string> tells;
  for (const auto& [holder, files] : by_holder(hits))
    tells.push_back(send_command(holder, "I am changing " + joined(files, ", "), self));
  text += " Tell them what you change: " + joined(tells, "; ");
  return text;
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::vector<std::string> pre_tool_targets(const nlohmann::json& input, std::string_view host) {
  std::vector<std::string> targets;
  if (!input.is_object()) return targets;
  const std::string tool = string_member(input, "tool_name");
  const std::string cwd = string_member(input, "cwd");
  const auto tool_input_it = input.find("tool_input");
  if (tool_input_it == input.end() || !tool_input_it->is_object()) return targets;
  const nlohmann::json& args = *tool_input_it;
  std::vector<std::string> names;
  const bool shell = (host == "gemini" && tool == "run_shell_command") ||
                     (host == "codex" && (tool == "Bash" || tool == "shell" ||
                                          tool == "local_shell" || tool == "exec_command")) ||
                     (host != "codex" && host != "gemini" && tool == "Bash");
  if (shell) {
    const std::string command = shell_command(args);
    const std::string dir = shell_dir(args, cwd);
    // Without a directory to start from only absolute names can be told.
    names = shell_write_targets(command, dir.empty() ? fs::path() : path_from_utf8(dir));
  } else if (host == "codex") {
    if (tool == "apply_patch") {
      for (const char* member : {"command", "patch", "input"}) {
        const std::string patch = string_member(args, member);
        if (!patch.empty()) {
          names = patch_files(patch);
          break;
        }
      }
    }
  } else if (host == "gemini") {
    if (tool == "write_file" || tool == "replace" || tool == "edit") {
      for (const char* member : {"file_path", "absolute_path", "path"}) {
        std::string name = string_member(args, member);
        if (!name.empty()) {
          names.push_back(std::move(name));
          break;
        }
      }
    }
  } else if (tool == "Edit" || tool == "Write" || tool == "MultiEdit") {
    names.push_back(string_member(args, "file_path"));
  } else if (tool == "NotebookEdit") {
    names.push_back(string_member(args, "notebook_path"));
  }
  for (const std::string& name : names)
    if (!name.empty()) targets.push_back(absolute_target(name, cwd));
  return targets;
}

std::string pre_tool_answer(const nlohmann::json& input, std::string_view host) {
  try {
    const std::vector<std::string> targets = pre_tool_targets(input, host);
    if (targets.empty()) return {};
    const std::string self = hook_owl(input);
    const auto hits =
        reservation_guard(targets, self, string_member(input, "session_id"), kGuardBusyMs);
    if (!hits) {
      // Failing open: an edit is never held up by the store's own trouble, but it is said.
      const std::string line =
          "nuv: reservations not checked (" + hits.error() + "); the edit goes ahead\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return {};
    }
    if (hits->empty()) return {};
    std::vector<const GuardHit*> exclusive;
    std::vector<const GuardHit*> shared;
    for (const GuardHit& hit : *hits) (hit.held.exclusive ? exclusive : shared).push_back(&hit);
    const bool gemini = host == "gemini";
    if (!exclusive.empty()) {
      const std::string reason = reason_text(exclusive, self);
      if (gemini) return dump({{"decision", "deny"}, {"reason", reason}});
      return dump({{"hookSpecificOutput",
                    {{"hookEventName", "PreToolUse"},
                     {"permissionDecision", "deny"},
                     {"permissionDecisionReason", reason}}}});
    }
    const std::string note = note_text(shared, self);
    // Gemini CLI documents no added context for BeforeTool; its message line is shown instead.
    // No decision is given: the host's own permission rules stay in force.
    if (gemini) return dump({{"systemMessage", note}});
    return dump(
        {{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", note}}}});
  } catch (const std::exception&) {
    return {};  // ignored: the guard never stands in the way because of its own failure
  }
}

std::string held_here_text(std::string_view self, const std::string& cwd) {
  if (cwd.empty()) return {};
  const auto here = normalise_reservation_path(cwd, {});
  const auto held = reservations_result(cwd, {});
  // Ignored: a store that cannot be read leaves only this line out.
  if (!here || !held) return {};
  const std::string below = path_key(*here + "/", kPlatformPathCase);
  std::vector<std::string> shown;
  std::size_t others = 0;
  for (const HeldReservation& entry : held->reservations) {
    if (entry.holder == self) continue;
    ++others;
    if (shown.size() == kNamedReservations) continue;
    std::string path = entry.path;
    if (path_key(path, kPlatformPathCase).starts_with(below)) path.erase(0, here->size() + 1);
    shown.push_back(path + " (" + entry.holder + ")");
  }
  if (others == 0) return {};
  std::string text = "Reserved by other owls here now:";
  for (std::size_t i = 0; i < shown.size(); ++i) text += (i == 0 ? " " : ", ") + shown[i];
  if (others > shown.size()) text += " and " + std::to_string(others - shown.size()) + " more";
  return text + "\n";
}

}  // namespace nuv::cli
