// The agent hosts nuv speaks to, one table for the hooks and for set-up.
#pragma once

#include <optional>
#include <string_view>

namespace nuv::cli {

enum class AgentHost { Claude, Codex, Gemini };

// The host from its command-line name: claude, codex or gemini; nothing for any other word.
std::optional<AgentHost> agent_host_named(std::string_view name);

// The command-line name of a host: claude, codex or gemini.
std::string_view agent_host_name(AgentHost host);

}  // namespace nuv::cli
