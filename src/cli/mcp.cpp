#include "cli/mcp.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <istream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/env.hpp"
#include "cli/mcp_reserve.hpp"
#include "common/info.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Tool schemas. The output schemas describe the outcome records' JSON exactly (every member
// required, nothing else allowed), so that a client validating structuredContent catches any
// drift between the two. Enumerations are taken from the library's own wire names.

json closed_object(json properties) {
  json required = json::array();
  for (const auto& item : properties.items()) required.push_back(item.key());
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

template <class Enum, std::size_t N>
json wire_enum(const Enum (&variants)[N]) {
  json names = json::array();
  for (const Enum v : variants) names.push_back(std::string(wire_name(v)));
  return {{"type", "string"}, {"enum", std::move(names)}};
}

json count_schema() { return {{"type", "integer"}, {"minimum", 0}}; }

json described(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

json send_outcome_schema() {
  constexpr SendStatus kAll[] = {SendStatus::Sent, SendStatus::Queued, SendStatus::NoPerch,
                                 SendStatus::EmptyMessage};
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
                                 RingStatus::NoPerch, RingStatus::EmptyMessage};
  return closed_object({{"target", {{"type", "string"}}},
                        {"status", wire_enum(kAll)},
                        {"reply", {{"type", json::array({"string", "null"})}}}});
}

json whoami_outcome_schema() {
  return closed_object({{"owl_id", {{"type", "string"}}}, {"is_live", {{"type", "boolean"}}}});
}

json inbox_outcome_schema() {
  const json message = closed_object({{"id", {{"type", "integer"}}},
                                      {"from", {{"type", "string"}}},
                                      {"body", {{"type", "string"}}},
                                      {"created_at", {{"type", "integer"}}}});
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

// Waits are bounded so that one call cannot hold the server (requests are served in order).
constexpr double kMaxWaitSeconds = 600;

json no_arguments() {
  return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

json arguments(json properties, std::vector<std::string> required) {
  json schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

struct ToolSpec {
  std::string name;
  std::string title;
  std::string description;
  json input;
  json output;
  bool read_only = false;
  bool destructive = false;
};

const std::vector<ToolSpec>& tool_specs() {
  static const std::vector<ToolSpec> specs = [] {
    std::vector<ToolSpec> s;
    s.push_back({"send", "Send a message",
                 "Send a message to another owl (agent session) on this machine. It is handed "
                 "over at once when the owl listens, else stored in its inbox. The reply "
                 "address is this server's owl id, when it has one.",
                 arguments({{"target", described({{"type", "string"}}, "Id of the receiving owl")},
                            {"body", described({{"type", "string"}}, "The message text")}},
                           {"target", "body"}),
                 send_outcome_schema(), false, false});
    s.push_back(
        {"ring", "Ring an owl and wait for the reply",
         "Send a message to a live owl and wait up to timeout_seconds for its answer "
         "(a message from that owl back to this one). When the owl is not live, or no "
         "answer comes in time, the message waits in its inbox and the status is "
         "queued.",
         arguments({{"target", described({{"type", "string"}}, "Id of the owl to ring")},
                    {"body", described({{"type", "string"}}, "The message text")},
                    {"timeout_seconds",
                     described({{"type", "number"}, {"minimum", 0}, {"maximum", kMaxWaitSeconds}},
                               "How long to wait for the reply (default 30)")}},
                   {"target", "body"}),
         ring_outcome_schema(), false, false});
    s.push_back(
        {"inbox", "Read your messages",
         "Read the messages waiting for this owl, oldest first. They are marked read "
         "unless peek is set. With wait_seconds, waits that long for a first message "
         "when none is waiting.",
         arguments({{"peek", described({{"type", "boolean"}}, "Leave the messages unread")},
                    {"wait_seconds",
                     described({{"type", "number"}, {"minimum", 0}, {"maximum", kMaxWaitSeconds}},
                               "How long to wait for a message")},
                    {"limit", described({{"type", "integer"}, {"minimum", 1}, {"maximum", 1000000}},
                                        "At most this many messages")}},
                   {}),
         inbox_outcome_schema(), true, false});
    s.push_back(
        {"list", "List owls",
         "List the owls (perches) on this machine, online and offline, with the number "
         "of messages waiting for each.",
         arguments({{"online_only", described({{"type", "boolean"}}, "Only owls that are online")},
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
         arguments({{"state", described(state_schema(), "The owl's state (default live)")}}, {}),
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
  return specs;
}

const ToolSpec* find_tool(std::string_view name) {
  for (const auto& spec : tool_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Tool calls. Operation failures are results with isError set, never protocol errors: the
// model reads them and can act on them.

json tool_success(const std::string& outcome_json) {
  return {{"content", json::array({{{"type", "text"}, {"text", outcome_json}}})},
          {"structuredContent", json::parse(outcome_json)},
          {"isError", false}};
}

// No structuredContent here: a client validates it against the output schema, which
// describes the outcome, not the failure.
json tool_failure(std::string_view message) {
  return {{"content", json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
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

template <class Outcome>
json outcome_or_failure(const std::expected<Outcome, std::string>& result) {
  if (!result) return tool_failure(result.error());
  return tool_success(to_json(*result));
}

// The owl that the agent process running this server has joined: a live perch whose info.json
// names our parent process as its pid or parent_pid (what the SessionStart hook records). An
// MCP client starts its servers with its own environment, which lacks the OWL the hook exports,
// so this is how `nuv mcp` without --id finds the session's owl.
std::expected<std::string, std::string> owl_of_agent() {
  const std::string advice = "start the server with --id ID or set OWL";
  const auto agent = parent_process_id(current_process_id());
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(owlery_dir(), ec), end; agent && !ec && it != end;
       it.increment(ec)) {
    const auto info = read_info(it->path());
    if (!info) continue;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    if ((pid && *pid == *agent) || info->parent_pid == agent) {
      const auto name = path_utf8(it->path().filename());
      if (name && is_perch_dir_live(it->path())) found.push_back(*name);
    }
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    return std::unexpected("no owl id: no owl has joined for this agent process; " + advice);
  }
  std::ranges::sort(found);
  std::string names;
  for (const auto& name : found) names += (names.empty() ? "" : ", ") + name;
  return std::unexpected("no single owl id: the owls " + names +
                         " all belong to this agent process; " + advice);
}

std::expected<std::string, std::string> acting_owl(const McpOptions& options) {
  if (options.owl_id) return *options.owl_id;
  return owl_of_agent();
}

json run_tool(const ToolSpec& spec, const json& args, const McpOptions& options,
              const std::atomic<bool>* cancel) {
  if (spec.name == "list") {
    return tool_success(to_json(list_result(flag(args, "online_only"), flag(args, "live_only"),
                                            flag(args, "include_psyche"))));
  }
  if (spec.name == "doctor") return tool_success(to_json(doctor_result(false)));
  const auto owl = acting_owl(options);
  if (auto answered = run_reservation_tool(spec.name, args, owl)) return *answered;
  if (spec.name == "send") {
    // Without an owl the message carries no reply address.
    return outcome_or_failure(send_result(args.at("target").get<std::string>(),
                                          owl.value_or(std::string()),
                                          args.at("body").get<std::string>()));
  }
  if (spec.name == "ring" || spec.name == "whoami" || spec.name == "join" || spec.name == "leave" ||
      spec.name == "inbox") {
    if (!owl) return tool_failure(spec.name + ": " + owl.error());
    const std::string& id = *owl;
    // The answer comes back into this owl's inbox: ring needs one.
    if (spec.name == "ring") {
      return outcome_or_failure(ring_result(args.at("target").get<std::string>(), id,
                                            args.at("body").get<std::string>(),
                                            seconds_argument(args, "timeout_seconds", 30)));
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
    return outcome_or_failure(inbox_result(id, request));
  }
  return tool_failure("tool " + spec.name + " is not available");
}

// ---------------------------------------------------------------------------------------------
// JSON-RPC.

struct RpcError {
  int code;
  std::string message;
};

json error_reply(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json result_reply(const json& id, json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string_view negotiated_version(const std::string& requested) {
  for (const auto version : kMcpProtocolVersions) {
    if (version == requested) return version;
  }
  return kMcpProtocolVersions.back();
}

json initialize_result(const json& params, const McpOptions& options) {
  std::string instructions =
      "nuv connects the AI coding agents (owls) on this machine. Use list to see who is "
      "there, send to write to an owl";
  if (options.owl_id) {
    instructions += ", inbox to read your messages. You are owl \"" + *options.owl_id + "\".";
  } else {
    instructions +=
        ". No owl id is set (start the server with --id ID or set OWL), so the tools that act "
        "as an owl report an error.";
  }
  return {{"protocolVersion", negotiated_version(params.at("protocolVersion").get<std::string>())},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", "nuv"}, {"title", "nuv"}, {"version", options.version}}},
          {"instructions", instructions}};
}

std::expected<json, RpcError> call_tool(const json& params, const McpOptions& options,
                                        const std::atomic<bool>* cancel) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "tools/call needs a tool name"});
  }
  const ToolSpec* spec = find_tool(name->get<std::string>());
  if (spec == nullptr) {
    return std::unexpected(RpcError{kInvalidParams, "unknown tool: " + name->get<std::string>()});
  }
  const json args = params.value("arguments", json::object());
  if (auto mismatch = schema_mismatch(spec->input, args)) {
    return std::unexpected(
        RpcError{kInvalidParams, "invalid arguments for " + spec->name + ": " + *mismatch});
  }
  try {
    return run_tool(*spec, args, options, cancel);
  } catch (const std::exception& e) {
    // A fatal path error (no usable home, say) ends the operation, not the server.
    return tool_failure(e.what());
  }
}

std::expected<json, RpcError> answer_method(const std::string& method, const json& params,
                                            const McpOptions& options,
                                            const std::atomic<bool>* cancel) {
  if (method == "initialize") {
    const auto version = params.find("protocolVersion");
    if (version == params.end() || !version->is_string()) {
      return std::unexpected(RpcError{kInvalidParams, "initialize needs a protocolVersion"});
    }
    return initialize_result(params, options);
  }
  if (method == "ping") return json::object();
  if (method == "tools/list") return json{{"tools", mcp_tools()}};
  if (method == "tools/call") return call_tool(params, options, cancel);
  return std::unexpected(RpcError{kMethodNotFound, "method not found: " + method});
}

// The reply to one parsed message, or nothing for notifications and for responses (we send
// no requests, so a response from the client has nothing to answer).
std::optional<json> answer_message(const json& message, const McpOptions& options,
                                   const std::atomic<bool>* cancel) {
  if (message.is_array()) {
    return error_reply(nullptr, kInvalidRequest,
                       "batches are not supported: send one message per line");
  }
  if (!message.is_object()) {
    return error_reply(nullptr, kInvalidRequest, "a message must be a JSON object");
  }
  const auto id = message.find("id");
  const bool has_id = id != message.end();
  const bool id_valid = has_id && (id->is_string() || id->is_number_integer());
  const json reply_id = id_valid ? *id : json(nullptr);
  const auto method = message.find("method");
  if (method == message.end() && id_valid &&
      (message.contains("result") || message.contains("error"))) {
    return std::nullopt;
  }
  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") {
    return error_reply(reply_id, kInvalidRequest, "jsonrpc must be \"2.0\"");
  }
  if (has_id && !id_valid) {
    return error_reply(nullptr, kInvalidRequest, "id must be a string or an integer");
  }
  if (method == message.end() || !method->is_string()) {
    return error_reply(reply_id, kInvalidRequest, "method must be a string");
  }
  const auto params = message.find("params");
  const bool params_valid = params == message.end() || params->is_object();
  // A notification is never answered, not even when it is wrong.
  if (!has_id) return std::nullopt;
  if (!params_valid) return error_reply(reply_id, kInvalidParams, "params must be an object");
  const auto result =
      answer_method(method->get<std::string>(), params == message.end() ? json::object() : *params,
                    options, cancel);
  if (!result) return error_reply(reply_id, result.error().code, result.error().message);
  return result_reply(reply_id, *result);
}

// ---------------------------------------------------------------------------------------------
// The stdio loop. A reader thread takes lines off the input while the main thread works on a
// request, so that a cancellation or the end of input can end a waiting call early.

enum class LineRead { Line, TooLong, End };

// One line without its "\n" (and a "\r" before it). A line over `max` bytes is consumed
// without being kept. The last line counts even without a final "\n".
LineRead read_line(std::streambuf& in, std::size_t max, std::string& line) {
  line.clear();
  bool any = false;
  bool too_long = false;
  for (;;) {
    const int c = in.sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (line.size() < max) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;
    }
  }
  if (too_long) return LineRead::TooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineRead::Line;
}

struct Inbound {
  enum class Kind { Message, NotJson, TooLong } kind = Kind::Message;
  json message;
};

// What the two threads share. `cancel` is the flag handed to the running call; every change
// to it happens under `mutex`, so an end of input is never lost to the start of a request.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Inbound> queue;
  bool ended = false;
  std::optional<json> running_id;
  std::atomic<bool> cancel{false};
};

bool is_cancellation_of(const json& message, const std::optional<json>& running) {
  if (!running || !message.is_object() || message.contains("id")) return false;
  const auto method = message.find("method");
  if (method == message.end() || *method != "notifications/cancelled") return false;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return false;
  const auto request = params->find("requestId");
  return request != params->end() && *request == *running;
}

void read_input(std::istream& in, std::size_t max_line_bytes, Channel& channel) {
  std::string line;
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    const LineRead read = buffer ? read_line(*buffer, max_line_bytes, line) : LineRead::End;
    if (read == LineRead::End) break;
    Inbound item;
    if (read == LineRead::TooLong) {
      item.kind = Inbound::Kind::TooLong;
    } else {
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      item.message = json::parse(line, nullptr, false);
      if (item.message.is_discarded()) item.kind = Inbound::Kind::NotJson;
    }
    std::lock_guard lock(channel.mutex);
    if (item.kind == Inbound::Kind::Message &&
        is_cancellation_of(item.message, channel.running_id)) {
      channel.cancel = true;
      continue;
    }
    channel.queue.push_back(std::move(item));
    channel.ready.notify_one();
  }
  std::lock_guard lock(channel.mutex);
  channel.ended = true;
  channel.cancel = true;
  channel.ready.notify_one();
}

void write_line(std::ostream& out, const json& reply) {
  // Invalid UTF-8 cannot reach here from parsed input, but a file name or a stored body might
  // carry it: replace rather than throw.
  out << reply.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  out.flush();
}

}  // namespace

json mcp_tools() {
  json tools = json::array();
  for (const auto& spec : tool_specs()) {
    tools.push_back({{"name", spec.name},
                     {"title", spec.title},
                     {"description", spec.description},
                     {"inputSchema", spec.input},
                     {"outputSchema", spec.output},
                     {"annotations",
                      {{"title", spec.title},
                       {"readOnlyHint", spec.read_only},
                       {"destructiveHint", spec.destructive},
                       {"openWorldHint", false}}}});
  }
  return tools;
}

namespace {

bool has_type(const json& value, std::string_view type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    return std::isfinite(d) && std::trunc(d) == d;
  }
  return false;
}

}  // namespace

std::optional<std::string> schema_mismatch(const json& schema, const json& value,
                                           const std::string& where) {
  if (const auto type = schema.find("type"); type != schema.end()) {
    bool matches = false;
    if (type->is_string()) {
      matches = has_type(value, type->get<std::string>());
    } else {
      for (const auto& t : *type) matches = matches || has_type(value, t.get<std::string>());
    }
    if (!matches) return where + ": expected " + type->dump() + ", got " + value.dump();
  }
  if (const auto allowed = schema.find("enum"); allowed != schema.end()) {
    bool found = false;
    for (const auto& a : *allowed) found = found || a == value;
    if (!found) return where + ": " + value.dump() + " is not one of " + allowed->dump();
  }
  if (value.is_number()) {
    const double number = value.get<double>();
    if (const auto low = schema.find("minimum");
        low != schema.end() && number < low->get<double>()) {
      return where + ": below the minimum " + low->dump();
    }
    if (const auto high = schema.find("maximum");
        high != schema.end() && number > high->get<double>()) {
      return where + ": above the maximum " + high->dump();
    }
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    const bool closed = schema.value("additionalProperties", true) == false;
    for (const auto& member : value.items()) {
      const auto property = properties.find(member.key());
      if (property != properties.end()) {
        if (auto inner = schema_mismatch(*property, member.value(), where + "." + member.key())) {
          return inner;
        }
      } else if (closed) {
        return where + ": unknown member \"" + member.key() + "\"";
      }
    }
    for (const auto& name : schema.value("required", json::array())) {
      if (!value.contains(name.get<std::string>())) {
        return where + ": missing member " + name.dump();
      }
    }
  }
  if (value.is_array()) {
    if (const auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto inner = schema_mismatch(*items, value[i], where + "[" + std::to_string(i) + "]")) {
          return inner;
        }
      }
    }
  }
  return std::nullopt;
}

void serve_mcp(std::istream& in, std::ostream& out, const McpOptions& options) {
  Channel channel;
  std::jthread reader([&] { read_input(in, options.max_line_bytes, channel); });
  for (;;) {
    Inbound item;
    {
      std::unique_lock lock(channel.mutex);
      channel.ready.wait(lock, [&] { return !channel.queue.empty() || channel.ended; });
      if (channel.queue.empty()) break;
      item = std::move(channel.queue.front());
      channel.queue.pop_front();
      channel.running_id.reset();
      if (item.kind == Inbound::Kind::Message && item.message.is_object()) {
        const auto id = item.message.find("id");
        if (id != item.message.end()) channel.running_id = *id;
      }
      channel.cancel = channel.ended;
    }
    switch (item.kind) {
      case Inbound::Kind::NotJson:
        write_line(out, error_reply(nullptr, kParseError, "not a JSON text"));
        break;
      case Inbound::Kind::TooLong:
        write_line(out, error_reply(nullptr, kInvalidRequest,
                                    "message longer than " +
                                        std::to_string(options.max_line_bytes) + " bytes"));
        break;
      case Inbound::Kind::Message:
        if (auto reply = answer_message(item.message, options, &channel.cancel)) {
          write_line(out, *reply);
        }
        break;
    }
  }
}

int mcp_main(std::optional<std::string> id, std::string version) {
  use_binary_stdio();
  std::ios::sync_with_stdio(false);
  McpOptions options;
  options.owl_id = id ? std::move(id) : env_nonempty("OWL");
  options.version = std::move(version);
  serve_mcp(std::cin, std::cout, options);
  return 0;
}

}  // namespace nuv::cli
