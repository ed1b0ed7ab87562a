/*
 * Maps each agent host to its command-line word and back through one table, so a name parsed and a
 * name printed always agree.
 */
#include "cli/host.hpp"

#include <array>
#include <utility>

namespace nuv::cli {
namespace {

constexpr std::array<std::pair<AgentHost, std::string_view>, 3> kHosts = {{
    {AgentHost::Claude, "claude"},
    {AgentHost::Codex, "codex"},
    {AgentHost::Gemini, "gemini"},
}};

}  // namespace

std::optional<AgentHost> agent_host_named(std::string_view name) {
  for (const auto& [host, word] : kHosts) {
    if (word == name) return host;
  }
  // Matching is exact, so a different case or a trailing space names no host.
  return std::nullopt;
}

std::string_view agent_host_name(AgentHost host) {
  for (const auto& [known, word] : kHosts) {
    if (known == host) return word;
  }
  // Reached only by a value missing from the table, which then prints as claude.
  return "claude";
}

}  // namespace nuv::cli
