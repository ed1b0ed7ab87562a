// The guard before an edit: an agent host asks, before a file-writing tool runs, whether the
// file is reserved by another live owl. Claude Code and Codex ask with PreToolUse, Gemini CLI
// with BeforeTool; each gets its answer in its own form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv::cli {

// The files a host's tool call would write, absolute (relative ones joined to the input's cwd):
// Claude Code's Edit, Write, MultiEdit (file_path) and NotebookEdit (notebook_path); Codex's
// apply_patch (every "*** Add File:", "*** Update File:", "*** Delete File:" and "*** Move to:"
// line of the patch text in tool_input.command); Gemini CLI's write_file and replace
// (file_path). Any other tool writes nothing we guard.
std::vector<std::string> pre_tool_targets(const nlohmann::json& input, std::string_view host);

// The exact text to print for a hook input (empty: print nothing, the call goes on). Reserved
// exclusively by another live owl: a denial in the host's own form saying who holds the file,
// until when, why, and how to ask them; reserved shared by another owl: a one-line note; own,
// not reserved, or the store missing, locked or unreadable: empty. `host` is "claude",
// "codex" or "gemini" (anything else is taken as "claude"). Never throws.
std::string pre_tool_answer(const nlohmann::json& input, std::string_view host);

// "Reserved by other owls here now: a.cpp (alice), src/net (carol) and 3 more\n": the live
// reservations of owls other than `self` that meet the directory `cwd`, ten named (relative to
// `cwd` where below it), the rest counted. Empty when there are none, `cwd` is empty or the
// store cannot be read.
std::string held_here_text(std::string_view self, const std::string& cwd);

}  // namespace nuv::cli
