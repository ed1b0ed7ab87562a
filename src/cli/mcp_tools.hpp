// The MCP server's tool table: each tool's name, title, description, input and output schemas
// and annotations, the members each protocol revision knows of them, and the running of one
// call. A new tool is a row in the table and a branch where its call runs.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/mcp.hpp"

namespace nuv::cli {

// The revisions are dates, so a later one compares greater as text.
inline constexpr std::string_view kBatchVersion = "2025-03-26";       // batches, annotations
inline constexpr std::string_view kStructuredVersion = "2025-06-18";  // titles, output schemas
inline constexpr std::string_view kToolErrorVersion = "2025-11-25";   // bad arguments as tool
                                                                      // errors; error replies
                                                                      // without an id
// The first revision without a handshake: each request names its revision in _meta; results
// carry resultType; lists carry how long a client may keep them.
inline constexpr std::string_view kStatelessVersion = "2026-07-28";

struct ToolEntry {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::ordered_json input;
  nlohmann::ordered_json output;
  bool read_only = false;
  bool destructive = false;
};

// The row of the tool `name`, or null when there is none.
const ToolEntry* find_tool(std::string_view name);

// The tool descriptions that tools/list returns: name, title, description, inputSchema,
// outputSchema and annotations of each tool, as the latest revision has them.
nlohmann::ordered_json mcp_tools();

// The same for a session of `protocol_version`, without the members that revision lacks
// (title and outputSchema before 2025-06-18, annotations before 2025-03-26).
nlohmann::ordered_json mcp_tools(std::string_view protocol_version);

// A tools/call result for a failure the model reads: isError set, the message as text, no
// structuredContent (the output schema describes the outcome, not the failure).
nlohmann::ordered_json tool_failure(std::string_view message);

// A tool call that passed the protocol's checks, for a worker to run.
struct ToolJob {
  const ToolEntry* spec = nullptr;
  nlohmann::ordered_json args;
};

// True for a call that may wait for minutes (inbox with a wait, ring).
bool may_wait(const ToolJob& job);

// Writes a call's reply (given its result) to the client there and then, for a tool that must
// see its reply written and flushed before it marks messages delivered. False when the reply
// was not written: the call was cancelled, or the output is gone.
using ReplyWriter = std::function<bool(nlohmann::ordered_json)>;

// The tools/call result of `job`, run for the owl of `options` until it ends or `cancel` is
// set. Operation failures, a fatal path error among them, are results with isError set, never
// protocol errors: the model reads them and can act on them.
nlohmann::ordered_json run_tool_call(const ToolJob& job, const McpOptions& options,
                                     const std::atomic<bool>* cancel,
                                     const ReplyWriter& write_reply);

// `result` for a session of `version`: without what that revision does not know, with what it
// requires.
nlohmann::ordered_json fit_result(nlohmann::ordered_json result, std::string_view version);

}  // namespace nuv::cli
