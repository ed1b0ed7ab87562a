#include "cli/hook_guard.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

#include "cli/env.hpp"
#include "cli/hook.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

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

// The file names of a Codex patch: the text after each "*** <verb> File: " and "*** Move to: ".
std::vector<std::string> patch_files(std::string_view patch) {
  constexpr std::string_view kMarkers[] = {
      "*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < patch.size()) {
    std::size_t end = patch.find('\n', start);
    if (end == std::string_view::npos) end = patch.size();
    std::string_view line = patch.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const std::string_view marker : kMarkers) {
      if (line.starts_with(marker)) {
        const std::string_view name = trim_unicode_space(line.substr(marker.size()));
        if (!name.empty()) files.emplace_back(name);
      }
    }
    start = end + 1;
  }
  return files;
}

// The owl the hook acts for, by the rule every hook uses.
std::string hook_owl(const nlohmann::json& input) {
  HookInput fields;
  fields.session_id = string_member(input, "session_id");
  fields.cwd = string_member(input, "cwd");
  auto chosen = hook_owl_id(fields, env_nonempty("NUV_OWL"), env_nonempty("OWL"));
  return chosen ? *chosen : std::string();
}

std::string reason_text(const GuardHit& hit, std::string_view self) {
  const std::string why = hit.held.reason.empty() ? "no reason given" : hit.held.reason;
  std::string text = "nuv: " + hit.target + " is reserved by owl " + hit.held.holder;
  if (hit.held.path != hit.target) text += " (through " + hit.held.path + ")";
  text += " until " + utc_text(hit.held.expires_at) + ": " + why + ". ";
  text += "Work on something else, or ask them: nuv send " + hit.held.holder + " \"may I edit " +
          hit.target + "?\"";
  if (!self.empty()) text += " --from " + std::string(self);
  return text;
}

std::string note_text(const GuardHit& hit) {
  const std::string why = hit.held.reason.empty() ? "no reason given" : hit.held.reason;
  return "nuv: " + hit.target + " is also reserved (shared) by owl " + hit.held.holder + " until " +
         utc_text(hit.held.expires_at) + ": " + why + "; tell them what you change: nuv send " +
         hit.held.holder + " \"...\"";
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
  if (host == "codex") {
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
    const GuardHit* exclusive = nullptr;
    for (const GuardHit& hit : *hits) {
      if (hit.held.exclusive) {
        exclusive = &hit;
        break;
      }
    }
    const bool gemini = host == "gemini";
    if (exclusive != nullptr) {
      const std::string reason = reason_text(*exclusive, self);
      if (gemini) return dump({{"decision", "deny"}, {"reason", reason}});
      return dump({{"hookSpecificOutput",
                    {{"hookEventName", "PreToolUse"},
                     {"permissionDecision", "deny"},
                     {"permissionDecisionReason", reason}}}});
    }
    const std::string note = note_text(hits->front());
    // Gemini CLI documents no added context for BeforeTool; its message line is shown instead.
    // No decision is given: the host's own permission rules stay in force.
    if (gemini) return dump({{"systemMessage", note}});
    return dump(
        {{"hookSpecificOutput", {{"hookEventName", "PreToolUse"}, {"additionalContext", note}}}});
  } catch (const std::exception&) {
    return {};  // ignored: the guard never stands in the way because of its own failure
  }
}

}  // namespace nuv::cli
