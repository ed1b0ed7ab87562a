// Which owl am I: the one rule every front end (the command line, the hooks, the edit guard,
// the MCP server, the reservation commands) answers that question by, so that one agent gets
// one answer wherever it asks.
//
// The rule, first answer wins:
//   1. the id the command was given (--id, or a command's ID argument);
//   2. the environment: NUV_OWL, then OWL (each only when set and not empty). NUV_OWL is what a
//      host's configuration sets to name its agent's owl; OWL is what a shell exports, and what
//      the SessionStart hook exports for the agent's commands;
//   3. the agent's session: the perch whose info.json holds the hook input's session_id (the
//      perch the session's hooks joined, wherever the agent's current folder is now), else the
//      live perch whose info.json names the agent process as its pid or parent_pid.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv {

// What a front end knows when it asks. The environment is read by the front end (it knows how
// to read it as UTF-8 on each platform) and handed over as it is.
struct IdentityQuery {
  std::optional<std::string> given;    // --id or an ID argument
  std::optional<std::string> nuv_owl;  // NUV_OWL
  std::optional<std::string> owl;      // OWL
  std::string session_id;              // a hook input's session_id; empty where there is none
  std::optional<std::uint32_t> agent;  // the agent process; nothing where it is not known
};

// Where an answer came from.
enum class IdentitySource { Given, Environment, Session };

struct Identity {
  std::string id;
  IdentitySource source = IdentitySource::Given;
};

// The answer of the rule above; nothing when no step answers. An empty given id or variable
// counts as not given. The error: the agent process is named by several live perches and none
// holds the session id ("no single owl id: the owls a, b all belong to this agent process").
std::expected<std::optional<Identity>, std::string> which_owl(const IdentityQuery& query);

// Step 3 alone: the perch the session `session_id` joined (a live one before one that is not,
// then the first by name), else the one live perch naming `agent`. The same error as which_owl.
std::expected<std::optional<std::string>, std::string> session_owl(
    std::string_view session_id, std::optional<std::uint32_t> agent);

// The owl of the nearest process of `lineage` (this process, then its ancestors) that a live
// perch names as its pid or parent pid: the agent behind a program that runs nuv on its behalf
// (git running a commit hook), however many processes lie between. The same error as
// session_owl when one process is named by several live perches.
std::expected<std::optional<std::string>, std::string> lineage_owl(
    std::span<const std::uint32_t> lineage);

// The owl that agent process `agent` of the host `mode` joined under an earlier session id (the
// host cleared, compacted or resumed its session in the same process): the live perch whose
// record names `agent` as its pid and `mode` as its mode and holds a session id. The first by
// name when several do; nothing when none does.
std::optional<std::string> agent_session_owl(std::uint32_t agent, std::string_view mode);

}  // namespace nuv
