// nuv mcp: the library's operations as Model Context Protocol tools, served over stdio.
// The transport is newline-delimited JSON-RPC 2.0: one message per line in, one reply line per
// request (a 2025-03-26 session may send a batch and gets one array line back). Tool calls run
// side by side, so replies can come in another order than their requests. Nothing but replies
// is ever written to the output stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "owl/inbox.hpp"

namespace nuv::cli {

// The protocol revisions with a handshake that we speak, oldest first; the last one is what we
// offer by default. Beside them, requests that name 2026-07-28 in their _meta are served
// without a handshake (server/discover, tools/list, tools/call).
inline constexpr std::array<std::string_view, 4> kMcpProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// JSON-RPC error codes used in replies.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

struct McpOptions {
  // The owl the tools act for (--id, else OWL); nothing when neither is set.
  std::optional<std::string> owl_id;
  // serverInfo.version.
  std::string version;
  // A longer line is answered with an error and otherwise skipped, without being kept in memory.
  std::size_t max_line_bytes = std::size_t{16} << 20;
  // How often a waiting call whose request carries _meta.progressToken is told to be in
  // progress.
  std::chrono::milliseconds progress_interval{10000};
  // How long a task's result that holds messages or an answer waits for a tasks/get to collect
  // it. Meanwhile the owl's messages are held for it; after it, they stay unread for the next
  // reader and the task completes with an error saying so.
  std::chrono::milliseconds task_collect_window{15000};
  // Called once when a reply could not be written (the client stopped reading) and no call
  // runs any more; `nuv mcp` exits there. From then on no call takes messages.
  std::function<void()> on_output_lost;
  // The messages the inbox tool handed out and could not mark yet, kept across its calls so that
  // this server never hands them out again and retries their mark (see UnmarkedLedger).
  std::shared_ptr<UnmarkedLedger> unmarked = std::make_shared<UnmarkedLedger>();
};

// Serves requests read from `in` until its end, answering each on `out` (flushed per line).
// Bad input is answered with a JSON-RPC error and never ends the loop; values nested deeper
// than 64 levels are refused, under the message's id when it can be read. A session starts
// with one initialize (ping and server/discover excepted). inbox and ring calls that may wait
// run beside the pool of workers (64 at most), and get notifications/progress every
// progress_interval when their request carries _meta.progressToken. A cancelled tool call is
// stopped (or never started) and not answered, and takes no messages. inbox and ring mark what
// they hand over only once its reply is written and flushed; a failed write leaves it pending
// and ends the session (no call takes messages after it; the loop stops at the next line). End
// of input ends every inbox or ring wait at once; requests already read are still answered, and
// it returns when the last has ended.
void serve_mcp(std::istream& in, std::ostream& out, const McpOptions& options);

// `nuv mcp`: serves standard input and output in binary mode. The owl id is `id` (--id), else
// the OWL variable. Returns the exit code: 0 once the input has ended.
int mcp_main(std::optional<std::string> id, std::string version);

}  // namespace nuv::cli
