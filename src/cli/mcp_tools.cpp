#include "cli/mcp_tools.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "cli/mcp_reserve.hpp"
#include "cli/mcp_schema.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "owl/log.hpp"
#include "owl/session.hpp"

namespace nuv::cli {
namespace {

using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Tool schemas. The output schemas describe the outcome records' JSON exactly (closed_object).
// Enumerations are taken from the library's own wire names.

template <class Enum, std::size_t N>
json wire_enum(const Enum (&variants)[N]) {
  json names = json::array();
  for (const Enum v : variants) names.push_back(std::string(wire_name(v)));
  return {{"type", "string"}, {"enum", std::move(names)}};
}

json send_outcome_schema() {
  constexpr SendStatus kAll[] = {SendStatus::Sent, SendStatus::Queued, SendStatus::NoPerch,
                                 SendStatus::EmptyMessage, SendStatus::Unconfirmed};
  return closed_object({{"target", {{"type", "string"}}},
                        {"status", wire_enum(kAll)},
                        {"queued", {{"type", "boolean"}}}});
}

json list_outcome_schema() {
  const json entry = closed_object({{"id", {{"type", "string"}}},
                                    {"pending", count_schema()},
                                    {"state", {{"type", "string"}}},
                                    {"online", {{"type", "boolean"}}},
                                    {"is_live", {{"type", "boolean"}}}});
  const json entries = {{"type", "array"}, {"items", entry}};
  return closed_object({{"online", entries}, {"offline", entries}});
}

json doctor_outcome_schema() {
  const json check =
      closed_object({{"name", {{"type", "string"}}},
                     {"status", {{"type", "string"}, {"enum", {"pass", "warn", "fail"}}}},
                     {"detail", {{"type", "string"}}}});
  return closed_object({{"checks", {{"type", "array"}, {"items", check}}},
                        {"pass_count", count_schema()},
                        {"warn_count", count_schema()},
                        {"fail_count", count_schema()}});
}

json ring_outcome_schema() {
  constexpr RingStatus kAll[] = {RingStatus::SentAndReplied, RingStatus::Queued,
                                 RingStatus::NoPerch, RingStatus::EmptyMessage,
                                 RingStatus::Unconfirmed};
  return closed_object({{"target", {{"type", "string"}}},
                        {"status", wire_enum(kAll)},
                        {"reply", {{"type", json::array({"string", "null"})}}}});
}

json whoami_outcome_schema() {
  return closed_object({{"owl_id", {{"type", "string"}}}, {"is_live", {{"type", "boolean"}}}});
}

json inbox_outcome_schema() {
  json message = closed_object({{"id", {{"type", "integer"}}},
                                {"from", {{"type", "string"}}},
                                {"body", {{"type", "string"}}},
                                {"created_at", {{"type", "integer"}}}});
  // What nuv knows of a message it sent: present only for messages that came with a key.
  message["properties"]["key"] = {{"type", "string"}, {"pattern", "^[0-9a-f]{32}$"}};
  message["properties"]["verified"] = {{"type", "boolean"}};
  message["properties"]["reply_to"] = {{"type", "string"}, {"pattern", "^[0-9a-f]{32}$"}};
  message["properties"]["from_person"] = {{"type", "boolean"}};
  message["properties"]["awaits_reply"] = {{"type", "boolean"}};
  return closed_object(
      {{"owl_id", {{"type", "string"}}}, {"messages", {{"type", "array"}, {"items", message}}}});
}

// The log's own line for each message (what `nuv log` prints), as the receipts tool returns it.
json receipts_outcome_schema() {
  const json message = closed_object({{"key", {{"type", json::array({"string", "null"})},
                                                {"pattern", "^[0-9a-f]{32}$"}}},
                                      {"from", {{"type", "string"}}},
                                      {"to", {{"type", "string"}}},
                                      {"body", {{"type", "string"}}},
                                      {"created_at", {{"type", "integer"}}},
                                      {"read", {{"type", "boolean"}}},
                                      {"read_at", {{"type", json::array({"integer", "null"})}}},
                                      {"reply_to", {{"type", json::array({"string", "null"})},
                                                     {"pattern", "^[0-9a-f]{32}$"}}},
                                      {"verified", {{"type", "boolean"}}},
                                      {"from_person", {{"type", "boolean"}}}});
  return closed_object(
      {{"owl_id", {{"type", "string"}}}, {"messages", {{"type", "array"}, {"items", message}}}});
}

constexpr OwlState kStates[] = {OwlState::Listener, OwlState::Capsule, OwlState::Live,
                                OwlState::Psyche,   OwlState::Spine,   OwlState::Touch,
                                OwlState::Working};

json state_schema() {
  json names = json::array();
  for (const OwlState state : kStates) names.push_back(std::string(state_name(state)));
  return {{"type", "string"}, {"enum", std::move(names)}};
}

// Waits are bounded so that a forgotten call does not hold one of the server's wait slots.
constexpr double kMaxWaitSeconds = 600;
// Most clients end a request after 60 s unless progress resets their timeout.
constexpr std::string_view kLongWaitNote =
    "A wait longer than the client's request timeout (often 60 s) needs a progressToken in the "
    "request's _meta and a client that resets its timeout on progress: notifications/progress "
    "come every 10 s while the call waits.";

json no_arguments() {
  return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

const std::vector<ToolEntry>& tool_entries() {
  static const std::vector<ToolEntry> entries = [] {
    std::vector<ToolEntry> s;
    s.push_back(
        {"send", "Send a message",
         "Send a message to another owl (agent session) on this machine. It is handed "
         "over at once when the owl listens, else stored in its inbox. The reply "
         "address is this server's owl id, when it has one. Status unconfirmed: the "
         "message went to the owl's listener, which did not confirm it, and could not "
         "be stored either; it may still arrive, so do not send it again.",
         input_schema(
             {{"target", described({{"type", "string"}}, "Id of the receiving owl")},
              {"body", described({{"type", "string"}}, "The message text")},
              {"reply_to",
               described({{"type", "string"}, {"pattern", "^[0-9a-f]{32}$"}},
                         "The key of the message this one answers (an inbox message's key); "
                         "a waiting ring takes only the reply to its question")}},
             {"target", "body"}),
         send_outcome_schema(), false, false});
    s.push_back(
        {"ring", "Ring an owl and wait for the reply",
         std::string(
             "Send a message to a live owl and wait up to timeout_seconds for its answer "
             "(that owl's reply to this message, sent with its key as reply_to; other messages "
             "from it "
             "stay in the inbox). When the owl is not live, or no "
             "answer comes in time, the message waits in its inbox and the status is "
             "queued. Status unconfirmed: no answer came, and the message went to the owl's "
             "listener without its confirmation and could not be stored; it may still arrive, "
             "so do not send it again. ") +
             std::string(kLongWaitNote),
         input_schema(
             {{"target", described({{"type", "string"}}, "Id of the owl to ring")},
              {"body", described({{"type", "string"}}, "The message text")},
              {"timeout_seconds",
               described({{"type", "number"}, {"minimum", 0}, {"maximum", kMaxWaitSeconds}},
                         "How long to wait for the reply (default 30)")}},
             {"target", "body"}),
         ring_outcome_schema(), false, false});
    s.push_back(
        {"inbox", "Read your messages",
         std::string("Read the messages waiting for this owl, oldest first. They are marked read "
                     "unless peek is set. With wait_seconds, waits that long for a first message "
                     "when none is waiting. ") +
             std::string(kLongWaitNote),
         input_schema(
             {{"peek", described({{"type", "boolean"}}, "Leave the messages unread")},
              {"wait_seconds",
               described({{"type", "number"}, {"minimum", 0}, {"maximum", kMaxWaitSeconds}},
                         "How long to wait for a message")},
              {"limit", described({{"type", "integer"}, {"minimum", 1}, {"maximum", 1000000}},
                                  "At most this many messages")}},
             {}),
         // Not read-only: without peek it takes the messages, and a client that runs read-only
         // tools side by side would hand one batch of messages to two calls. Not destructive
         // either: a taken message is marked read, nothing is deleted.
         inbox_outcome_schema(), false, false});
    s.push_back(
        {"receipts", "Were my messages read?",
         "The messages this owl sent, newest last, each with read (taken by its receiver's "
         "inbox, hook or listener) and read_at (Unix seconds, null while unread). Takes and "
         "marks nothing. With key, only that message (the key a sent message has in the log "
         "and in its receiver's inbox).",
         input_schema(
             {{"limit", described({{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}},
                                  "At most this many of the newest (default 20)")},
              {"key", described({{"type", "string"}, {"pattern", "^[0-9a-f]{32}$"}},
                                "Only the message with this key")}},
             {}),
         receipts_outcome_schema(), true, false});
    s.push_back(
        {"list", "List owls",
         "List the owls (perches) on this machine, online and offline, with the number "
         "of messages waiting for each.",
         input_schema(
             {{"online_only", described({{"type", "boolean"}}, "Only owls that are online")},
              {"live_only", described({{"type", "boolean"}}, "Only owls in the live state")},
              {"include_psyche",
               described({{"type", "boolean"}}, "Also owls in the psyche state")}},
             {}),
         list_outcome_schema(), true, false});
    s.push_back({"doctor", "Check nuv's health",
                 "Run nuv's health checks (home layout, environment, perches, registry, "
                 "wrappers, spools) and report each finding. Changes nothing: repairs are made "
                 "by a person with `nuv doctor --fix`.",
                 no_arguments(), doctor_outcome_schema(), true, false});
    s.push_back({"whoami", "Who am I", "This owl's id and whether it is live.", no_arguments(),
                 whoami_outcome_schema(), true, false});
    s.push_back(
        {"join", "Join as an owl",
         "Claim this owl's perch so that others see it online and can write to it. "
         "The owl stays live while the agent process lives.",
         input_schema({{"state", described(state_schema(), "The owl's state (default live)")}}, {}),
         whoami_outcome_schema(), false, false});
    s.push_back({"leave", "Leave",
                 "Give up this owl's perch: it goes offline; waiting messages stay.",
                 no_arguments(), whoami_outcome_schema(), false, false});
    for (auto& tool : reservation_tools()) {
      s.push_back({std::move(tool.name), std::move(tool.title), std::move(tool.description),
                   std::move(tool.input), std::move(tool.output), tool.read_only, false});
    }
    return s;
  }();
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Tool calls.

json tool_success(const std::string& outcome_json) {
  return {{"content", json::array({{{"type", "text"}, {"text", outcome_json}}})},
          {"structuredContent", json::parse(outcome_json)},
          {"isError", false}};
}

bool flag(const json& args, const char* name) { return args.value(name, false); }

std::chrono::milliseconds seconds_argument(const json& args, const char* name, double otherwise) {
  const double seconds = args.contains(name) ? args.at(name).get<double>() : otherwise;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

std::optional<OwlState> state_named(std::string_view name) {
  for (const OwlState state : kStates) {
    if (state_name(state) == name) return state;
  }
  return std::nullopt;
}

// send and ring that delivered nothing (no such owl, a blank message) are tool errors: the
// model must not take them for a success. The outcome still rides along as structured content,
// which the output schema describes.
template <class Outcome>
json delivery_result(const std::expected<Outcome, std::string>& result) {
  if (!result) return tool_failure(result.error());
  json answer = tool_success(to_json(*result));
  const json status = answer.at("structuredContent").at("status");
  // Unconfirmed is no error: a client that retried an error would deliver the message twice
  // whenever the listener does store it.
  answer["isError"] = status == "no_perch" || status == "empty_message";
  return answer;
}

template <class Outcome>
json outcome_or_failure(const std::expected<Outcome, std::string>& result) {
  if (!result) return tool_failure(result.error());
  return tool_success(to_json(*result));
}

// The owl that the agent process running this server has joined: the session step of the one
// rule, for the agent that started this server (the process the SessionStart hook recorded). An
// MCP client starts its servers with its own environment, which lacks the OWL the hook exports,
// so this is how `nuv mcp` without --id finds the session's owl.
std::expected<std::string, std::string> owl_of_agent() {
  const std::string advice = "start the server with --id ID or set OWL";
  const auto agent = nearest_non_shell_ancestor();
  auto found = session_owl("", agent);
  if (!found) return std::unexpected(found.error() + "; " + advice);
  if (!*found) {
    return std::unexpected("no owl id: no owl has joined for this agent process; " + advice);
  }
  return std::move(**found);
}

// The id given by --id or OWL must be a perch id: it becomes a directory name and the reply
// address in every message this server sends.
std::expected<std::string, std::string> acting_owl(const McpOptions& options) {
  if (options.owl_id) {
    if (!is_valid_perch_id(*options.owl_id)) {
      return std::unexpected("invalid owl id " + json(to_valid_utf8(*options.owl_id)).dump() +
                             " (from --id, NUV_OWL or OWL): not a perch id");
    }
    return *options.owl_id;
  }
  return owl_of_agent();
}

json run_tool(const ToolEntry& spec, const json& args, const McpOptions& options,
              const std::atomic<bool>* cancel, const ReplyWriter& write_reply) {
  if (spec.name == "list") {
    return tool_success(to_json(list_result(flag(args, "online_only"), flag(args, "live_only"),
                                            flag(args, "include_psyche"))));
  }
  if (spec.name == "doctor") return tool_success(to_json(doctor_result(false)));
  const auto owl = acting_owl(options);
  if (auto answered = run_reservation_tool(spec.name, args, owl)) return *answered;
  // A body over the limit is refused before anything is sent or stored, as on the command line.
  if (spec.name == "send" || spec.name == "ring") {
    const auto limit = max_message_bytes();
    if (!limit) return tool_failure(spec.name + ": " + limit.error());
    if (auto error = message_size_error(args.at("target").get<std::string>(),
                                        args.at("body").get<std::string>(), *limit))
      return tool_failure(spec.name + ": " + *error);
  }
  if (spec.name == "send") {
    // Without an owl the message carries no reply address; a wrong id given is an error.
    if (!owl && options.owl_id) return tool_failure("send: " + owl.error());
    SendThread thread;
    if (args.contains("reply_to")) thread.reply_to = args.at("reply_to").get<std::string>();
    return delivery_result(send_result(args.at("target").get<std::string>(),
                                       owl.value_or(std::string()),
                                       args.at("body").get<std::string>(), thread));
  }
  if (spec.name == "receipts") {
    if (!owl) return tool_failure("receipts: " + owl.error());
    std::optional<std::string> key;
    if (args.contains("key")) key = args.at("key").get<std::string>();
    const auto sent =
        sent_messages(home_dir(), *owl, args.value("limit", std::size_t{20}), key);
    if (!sent) return tool_failure("receipts: " + sent.error());
    std::string outcome = "{\"owl_id\":" + json(*owl).dump() + ",\"messages\":[";
    for (std::size_t i = 0; i < sent->size(); ++i) {
      if (i > 0) outcome.push_back(',');
      outcome += to_json((*sent)[i]);
    }
    outcome += "]}";
    return tool_success(outcome);
  }
  if (spec.name == "ring" || spec.name == "whoami" || spec.name == "join" || spec.name == "leave" ||
      spec.name == "inbox") {
    if (!owl) return tool_failure(spec.name + ": " + owl.error());
    const std::string& id = *owl;
    // The answer comes back into this owl's inbox: ring needs one.
    // The answer is written to the client before it is marked delivered.
    if (spec.name == "ring") {
      const auto hand_over = [&](const RingOutcome& answered) {
        return write_reply(delivery_result(std::expected<RingOutcome, std::string>(answered)));
      };
      return delivery_result(
          ring_result(args.at("target").get<std::string>(), id, args.at("body").get<std::string>(),
                      seconds_argument(args, "timeout_seconds", 30), cancel, hand_over));
    }
    if (spec.name == "whoami") return tool_success(to_json(whoami_result(id)));
    if (spec.name == "leave") return outcome_or_failure(leave_result(id));
    if (spec.name == "join") {
      JoinRequest request;
      request.id = id;
      request.state = state_named(args.value("state", "live")).value_or(OwlState::Live);
      request.mode = "mcp";
      return outcome_or_failure(join_result(request));
    }
    InboxRequest request;
    request.peek = flag(args, "peek");
    request.wait = seconds_argument(args, "wait_seconds", 0);
    if (args.contains("limit")) request.limit = args.at("limit").get<std::size_t>();
    request.cancel = cancel;
    request.unmarked = options.unmarked.get();
    // The messages are written to the client before they are marked read. A peek or an empty
    // outcome marks nothing: its reply goes out as any other, when the call ends.
    request.hand_over = [&](const InboxOutcome& outcome) {
      if (request.peek || outcome.messages.empty()) return true;
      return write_reply(tool_success(to_json(outcome)));
    };
    return outcome_or_failure(inbox_result(id, request));
  }
  return tool_failure("tool " + spec.name + " is not available");
}

}  // namespace

const ToolEntry* find_tool(std::string_view name) {
  for (const auto& spec : tool_entries()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

json mcp_tools() { return mcp_tools(kMcpProtocolVersions.back()); }

json mcp_tools(std::string_view protocol_version) {
  json tools = json::array();
  for (const auto& spec : tool_entries()) {
    json tool = {{"name", spec.name}};
    if (protocol_version >= kStructuredVersion) tool["title"] = spec.title;
    tool["description"] = spec.description;
    tool["inputSchema"] = spec.input;
    if (protocol_version >= kStructuredVersion) tool["outputSchema"] = spec.output;
    if (protocol_version >= kBatchVersion) {
      tool["annotations"] = {{"title", spec.title},
                             {"readOnlyHint", spec.read_only},
                             {"destructiveHint", spec.destructive},
                             {"openWorldHint", false}};
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

json tool_failure(std::string_view message) {
  return {{"content", json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// inbox with a wait and ring may wait for minutes: they run beside the pool, not in it.
bool may_wait(const ToolJob& job) {
  if (job.spec->name == "ring") return true;
  return job.spec->name == "inbox" && job.args.value("wait_seconds", 0.0) > 0;
}

// A tools/call is a protocol error when it names no known tool or its arguments are not an

json run_tool_call(const ToolJob& job, const McpOptions& options, const std::atomic<bool>* cancel,
                   const ReplyWriter& write_reply) {
  try {
    return run_tool(*job.spec, job.args, options, cancel, write_reply);
  } catch (const std::exception& e) {
    // A fatal path error (no usable home, say) ends the operation, not the server.
    return tool_failure(e.what());
  }
}

// Leaves out what the session's revision does not know.
json fit_result(json result, std::string_view version) {
  if (version < kStructuredVersion) result.erase("structuredContent");
  if (version >= kStatelessVersion) result["resultType"] = "complete";
  return result;
}

}  // namespace nuv::cli
