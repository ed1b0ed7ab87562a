// The MCP server at the wire: request lines in, reply lines out, in-process over string streams
// and through the built binary.
#include "cli/mcp.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/mcp_schema.hpp"
#include "cli/mcp_tools.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "owl/reserve.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/spawned.hpp"
#include "tests/support/spool_check.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// Joins `id` as a live owl kept alive by the process that started the test.
std::expected<nuv::WhoamiOutcome, std::string> join_owl(const std::string& id) {
  nuv::JoinRequest request;
  request.id = id;
  return nuv::join_result(request);
}

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nuv::cli::McpOptions;

// Every reply line the server wrote for `input`. Fails the test when the output is anything
// but whole lines of JSON.
std::vector<json> serve(const std::string& input, McpOptions options = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  nuv::cli::serve_mcp(in, out, options);
  const std::string text = out.str();
  std::vector<json> replies;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated reply: " << text.substr(start);
    if (end == std::string::npos) break;
    json reply = json::parse(text.substr(start, end - start), nullptr, false);
    EXPECT_FALSE(reply.is_discarded()) << "not JSON: " << text.substr(start, end - start);
    replies.push_back(std::move(reply));
    start = end + 1;
  }
  return replies;
}

std::string request(const json& id, std::string_view method, json params = nullptr) {
  json r = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r.dump() + "\n";
}

std::string call(int id, std::string_view tool, json arguments = nullptr) {
  json params = {{"name", tool}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  return request(id, "tools/call", std::move(params));
}

// What a wire case expects in place of an error code: a plain result, or a tool result with
// isError set.
constexpr int kResult = 0;
constexpr int kToolError = 1;
// Stands for the id of a reply that has none (an error about a message without a usable id).
const json kNoId = "(no id)";

struct WireCase {
  const char* name;
  std::string input;
  // The replies: the id each carries and its error code (or kResult, kToolError). Tool calls
  // run side by side, so the order of replies is not compared.
  std::vector<std::pair<json, int>> replies;
  // How many output lines are batch replies (arrays); their members count as replies.
  std::size_t batch_lines = 0;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class Wire : public testing::TestWithParam<WireCase> {};

TEST_P(Wire, AnswersEachLine) {
  const WireCase& c = GetParam();
  nuv_test::TempHome home;
  std::size_t batch_lines = 0;
  std::vector<json> replies;
  for (json& line : serve(c.input)) {
    if (!line.is_array()) {
      replies.push_back(std::move(line));
      continue;
    }
    ++batch_lines;
    EXPECT_FALSE(line.empty()) << "an empty batch reply";
    for (json& member : line) replies.push_back(std::move(member));
  }
  EXPECT_EQ(batch_lines, c.batch_lines);
  std::multiset<std::string> seen;
  for (const json& reply : replies) {
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    // A reply carries a string or integer id, or none (null up to 2025-06-18, see
    // McpErrors.UnreadableIdIsNullOnlyWhereTheVersionAsksForIt).
    if (reply.contains("id") && !reply.at("id").is_null()) {
      EXPECT_TRUE(reply.at("id").is_string() || reply.at("id").is_number());
    }
    int code = kResult;
    if (reply.contains("error")) {
      EXPECT_FALSE(reply.contains("result"));
      code = reply.at("error").at("code");
      EXPECT_TRUE(reply.at("error").at("message").is_string());
    } else if (reply.at("result").value("isError", false)) {
      code = kToolError;
      EXPECT_FALSE(reply.at("result").at("content")[0].at("text").get<std::string>().empty());
    }
    const json id = reply.value("id", kNoId);
    seen.insert((id.is_null() ? kNoId : id).dump() + " " + std::to_string(code));
  }
  std::multiset<std::string> expected;
  for (const auto& [id, code] : c.replies) expected.insert(id.dump() + " " + std::to_string(code));
  EXPECT_EQ(seen, expected);
}

const std::string kPing = request(1, "ping");

// An initialize for `version`, answered under the id "init".
std::string init(std::string_view version) {
  return request("init", "initialize",
                 {{"protocolVersion", version},
                  {"capabilities", json::object()},
                  {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
}
const std::pair<json, int> kInitialized = {"init", kResult};
const std::string kInit = init("2025-11-25");

// The _meta of a request of the revision without a handshake.
json stateless_meta(std::string_view version = "2026-07-28") {
  return {{"io.modelcontextprotocol/protocolVersion", version},
          {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}},
          {"io.modelcontextprotocol/clientCapabilities", json::object()}};
}

// The replies to `input` in a session that initialized first, without the initialize's.
std::vector<json> serve_initialized(const std::string& input, McpOptions options = {}) {
  auto replies = serve(kInit + input, std::move(options));
  EXPECT_FALSE(replies.empty());
  if (replies.empty()) return replies;
  EXPECT_EQ(replies.front().value("id", json()), "init") << replies.front().dump();
  replies.erase(replies.begin());
  return replies;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Wire,
    testing::Values(
        WireCase{"ping", kPing, {{1, 0}}},
        WireCase{"string_id", request("abc", "ping"), {{"abc", 0}}},
        WireCase{"garbage_then_ping", "this is not json\n" + kPing, {{kNoId, -32700}, {1, 0}}},
        WireCase{"truncated_json",
                 "{\"jsonrpc\":\"2.0\",\"id\":3,\n" + kPing,
                 {{kNoId, -32700}, {1, 0}}},
        WireCase{"invalid_utf8",
                 "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}\n",
                 {{kNoId, -32700}}},
        WireCase{
            "unknown_method", kInit + request(7, "resources/list"), {kInitialized, {7, -32601}}},
        // Without an id a message is a notification: never answered, known or not.
        WireCase{"missing_id",
                 "{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"}\n"
                 "{\"jsonrpc\":\"2.0\",\"method\":\"no/such\"}\n"
                 "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n" +
                     kPing,
                 {{1, 0}}},
        WireCase{
            "batch_array",
            R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":3,"method":"ping"}])"
            "\n",
            {{kNoId, -32600}}},
        WireCase{"empty_batch", "[]\n", {{kNoId, -32600}}},
        WireCase{"scalar", "42\n\"ping\"\n", {{kNoId, -32600}, {kNoId, -32600}}},
        WireCase{
            "wrong_version", "{\"jsonrpc\":\"1.0\",\"id\":3,\"method\":\"ping\"}\n", {{3, -32600}}},
        WireCase{"no_version", "{\"id\":3,\"method\":\"ping\"}\n", {{3, -32600}}},
        WireCase{"null_id",
                 "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n",
                 {{kNoId, -32600}}},
        WireCase{"fraction_id",
                 "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}\n",
                 {{kNoId, -32600}}},
        // Integral numbers are integers to JSON Schema: taken as ids and echoed as given.
        WireCase{"integral_number_ids",
                 "{\"jsonrpc\":\"2.0\",\"id\":1.0,\"method\":\"ping\"}\n"
                 "{\"jsonrpc\":\"2.0\",\"id\":1e3,\"method\":\"ping\"}\n",
                 {{1.0, 0}, {1000.0, 0}}},
        // Hostile lines: each one readable enough to carry an id is answered under it, and the
        // session goes on.
        WireCase{"lone_surrogate",
                 R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"send",)"
                 R"("arguments":{"target":"x","body":"cut \ud83d"}}})"
                 "\n" +
                     kPing,
                 {{7, -32700}, {1, 0}}},
        WireCase{"lone_low_surrogate_in_notification",
                 R"({"jsonrpc":"2.0","method":"notifications/x","params":{"a":"\ude00"}})"
                 "\n" +
                     kPing,
                 {{1, 0}}},
        WireCase{"surrogate_pair_is_served",
                 kInit + R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"send",)"
                         R"("arguments":{"target":"nobody","body":"\ud83d\ude00"}}})"
                         "\n",
                 {kInitialized, {7, kToolError}}},
        WireCase{"invalid_utf8_in_body",
                 "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\",\"params\":{\"x\":\"\xc3\"}}\n",
                 {{8, -32700}}},
        WireCase{"deep_params",
                 "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"params\":{\"a\":" +
                     std::string(100000, '[') + std::string(100000, ']') + "},\"id\":9}\n" + kPing,
                 {{9, -32600}, {1, 0}}},
        WireCase{"deep_notification",
                 "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\",\"params\":" +
                     std::string(100000, '[') + std::string(100000, ']') + "}\n" + kPing,
                 {{1, 0}}},
        WireCase{"deep_array_line",
                 std::string(100000, '[') + std::string(100000, ']') + "\n" + kPing,
                 {{kNoId, -32600}, {1, 0}}},
        WireCase{"unclosed_deep_line",
                 std::string(100000, '{') + "\n" + kPing,
                 {{kNoId, -32700}, {1, 0}}},
        WireCase{"shallow_nesting_is_served",
                 request(10, "ping",
                         {{"_meta", json::parse(std::string(40, '[') + std::string(40, ']'))}}),
                 {{10, 0}}},
        WireCase{"method_not_text", "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":5}\n", {{4, -32600}}},
        WireCase{"params_array", request(5, "tools/list", json::array({1})), {{5, -32602}}},
        // A response from the client answers nothing of ours.
        WireCase{
            "client_response", "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n" + kPing, {{1, 0}}},
        WireCase{"blank_and_crlf_lines",
                 "\n  \n" + request(1, "ping").insert(request(1, "ping").size() - 1, "\r"),
                 {{1, 0}}},
        WireCase{"last_line_without_newline",
                 request(6, "ping").substr(0, request(6, "ping").size() - 1),
                 {{6, 0}}},
        WireCase{"empty_input", "", {}},
        WireCase{
            "initialize_without_version", request(1, "initialize", json::object()), {{1, -32602}}},
        WireCase{"call_without_name",
                 kInit + request(1, "tools/call", json::object()),
                 {kInitialized, {1, -32602}}},
        WireCase{"unknown_tool", kInit + call(1, "fly"), {kInitialized, {1, -32602}}},
        WireCase{"arguments_not_object",
                 kInit + call(1, "list", json::array()),
                 {kInitialized, {1, -32602}}},
        // Up to 2025-06-18 arguments that break a tool's schema are a protocol error ...
        WireCase{"missing_argument",
                 init("2025-06-18") + call(1, "send", {{"target", "bob"}}),
                 {kInitialized, {1, -32602}}},
        WireCase{"wrong_argument_type",
                 init("2025-06-18") + call(1, "send", {{"target", 5}, {"body", "x"}}),
                 {kInitialized, {1, -32602}}},
        WireCase{"unknown_argument",
                 init("2024-11-05") + call(1, "list", {{"everything", true}}),
                 {kInitialized, {1, -32602}}},
        WireCase{"good_call_after_bad",
                 init("2025-03-26") + call(1, "list", {{"online_only", "yes"}}) + call(2, "list"),
                 {kInitialized, {1, -32602}, {2, 0}}},
        // ... and from 2025-11-25 on a tool error the model can read and correct. Calls that
        // are not well-formed tools/call requests stay protocol errors.
        WireCase{"missing_argument_2025_11_25",
                 init("2025-11-25") + call(1, "send", {{"target", "bob"}}),
                 {kInitialized, {1, kToolError}}},
        WireCase{"wrong_argument_type_2025_11_25",
                 init("2025-11-25") + call(1, "send", {{"target", 5}, {"body", "x"}}),
                 {kInitialized, {1, kToolError}}},
        WireCase{"bad_state",
                 kInit + call(1, "join", {{"state", "asleep"}}),
                 {kInitialized, {1, kToolError}}},
        // The lifecycle: initialize first (ping at any time), and once.
        WireCase{"call_before_initialize",
                 call(1, "list") + request(2, "tools/list") + kPing,
                 {{1, -32600}, {2, -32600}, {1, 0}}},
        // A request naming its revision in _meta needs no handshake, and leaves the session as
        // it was.
        WireCase{"stateless_requests",
                 request(1, "server/discover", {{"_meta", stateless_meta()}}) +
                     request(2, "tools/list", {{"_meta", stateless_meta()}}) +
                     request(3, "tools/call", {{"name", "list"}, {"_meta", stateless_meta()}}) +
                     request(4, "tools/call",
                             {{"name", "send"},
                              {"arguments", {{"target", 5}}},
                              {"_meta", stateless_meta()}}) +
                     request(5, "tools/list", {{"_meta", stateless_meta("1900-01-01")}}) +
                     request(6, "tools/list"),
                 {{1, 0}, {2, 0}, {3, 0}, {4, kToolError}, {5, -32022}, {6, -32600}}},
        WireCase{"second_initialize",
                 init("2025-06-18") + init("2025-11-25") + call(1, "list"),
                 {kInitialized, {"init", -32600}, {1, 0}}},
        WireCase{"unknown_tool_2025_11_25",
                 init("2025-11-25") + call(1, "fly"),
                 {kInitialized, {1, -32602}}},
        WireCase{"arguments_not_object_2025_11_25",
                 init("2025-11-25") + call(1, "list", json::array()),
                 {kInitialized, {1, -32602}}},
        // A 2025-03-26 session takes batches: one array line with a reply per request in it,
        // none for notifications; an initialize inside one is refused.
        WireCase{"batch_2025_03_26",
                 init("2025-03-26") +
                     R"([{"jsonrpc":"2.0","id":2,"method":"ping"},)"
                     R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                     R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"list"}},)"
                     R"({"jsonrpc":"2.0","id":4,"method":"tools/list"}])"
                     "\n",
                 {kInitialized, {2, 0}, {3, 0}, {4, 0}},
                 1},
        WireCase{"batch_with_bad_members_2025_03_26",
                 init("2025-03-26") + R"([{"jsonrpc":"2.0","id":2,"method":"ping"},42,)"
                                      R"({"jsonrpc":"2.0","id":5,"method":"initialize",)"
                                      R"("params":{"protocolVersion":"2025-03-26"}},)"
                                      R"({"jsonrpc":"2.0","id":6,"method":"no/such"}])"
                                      "\n",
                 {kInitialized, {2, 0}, {kNoId, -32600}, {5, -32600}, {6, -32601}},
                 1},
        WireCase{"batch_of_notifications_2025_03_26",
                 init("2025-03-26") +
                     R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])"
                     "\n" +
                     kPing,
                 {kInitialized, {1, 0}}},
        WireCase{
            "empty_batch_2025_03_26", init("2025-03-26") + "[]\n", {kInitialized, {kNoId, -32600}}},
        WireCase{"batch_2025_06_18",
                 init("2025-06-18") + R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])"
                                      "\n",
                 {kInitialized, {kNoId, -32600}}},
        WireCase{"batch_2025_11_25",
                 init("2025-11-25") + R"([{"jsonrpc":"2.0","id":2,"method":"ping"}])"
                                      "\n",
                 {kInitialized, {kNoId, -32600}}},
        // A cancellation of a request that is not in flight is ignored.
        WireCase{"cancel_unknown_request",
                 R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})"
                 "\n" +
                     kPing,
                 {{1, 0}}},
        // No cursor is ever handed out: the whole list is one page.
        WireCase{"tools_list_unknown_cursor",
                 kInit + request(1, "tools/list", {{"cursor", "abc"}}) + request(2, "tools/list"),
                 {kInitialized, {1, -32602}, {2, 0}}},
        // A send or ring that delivered nothing is a tool error.
        WireCase{"send_to_no_perch",
                 kInit + call(1, "send", {{"target", "nobody"}, {"body", "x"}}),
                 {kInitialized, {1, kToolError}}},
        WireCase{"send_to_invalid_id",
                 kInit + call(1, "send", {{"target", "../x"}, {"body", "x"}}),
                 {kInitialized, {1, kToolError}}}),
    [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

// Served beside a 2024-11-05 session, a request of the revision without a handshake gets that
// revision's fields, and the session keeps its own.
TEST(McpVersions, AStatelessRequestBesideASessionKeepsEachRevision) {
  const auto replies = serve(
      init("2024-11-05") + request(1, "tools/list", {{"_meta", stateless_meta()}}) +
      request(2, "tools/list") + request(3, "server/discover", {{"_meta", stateless_meta()}}));
  ASSERT_EQ(replies.size(), 4u);
  const json& stateless = replies[1].at("result");
  EXPECT_EQ(stateless.at("resultType"), "complete");
  EXPECT_TRUE(stateless.contains("ttlMs"));
  EXPECT_TRUE(stateless.at("tools")[0].contains("outputSchema"));
  const json& session = replies[2].at("result");
  EXPECT_FALSE(session.contains("resultType"));
  EXPECT_FALSE(session.at("tools")[0].contains("outputSchema"));
  const json& discovered = replies[3].at("result");
  EXPECT_EQ(discovered.at("supportedVersions"), json::array({"2026-07-28"}));
  EXPECT_EQ(discovered.at("resultType"), "complete");
}

TEST(McpErrors, UnreadableIdIsNullOnlyWhereTheVersionAsksForIt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"2024-11-05", true}, {"2025-03-26", true}, {"2025-06-18", true}, {"2025-11-25", false}};
  for (const auto& [version, null_id] : cases) {
    SCOPED_TRACE(version);
    const auto replies = serve(init(version) + "not json\n");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].at("error").at("code"), -32700);
    EXPECT_EQ(replies[1].contains("id"), null_id);
    if (null_id) {
      EXPECT_TRUE(replies[1].at("id").is_null());
    }
  }
}

TEST(McpInitialize, AnswersTheClientsVersionWhenSupportedElseOurLatest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"}};
  for (const auto& [asked, answered] : cases) {
    McpOptions options;
    options.version = "9.8.7";
    const auto replies = serve(request(1, "initialize",
                                       {{"protocolVersion", asked},
                                        {"capabilities", json::object()},
                                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}}),
                               options);
    ASSERT_EQ(replies.size(), 1u);
    const json& result = replies[0].at("result");
    EXPECT_EQ(result.at("protocolVersion"), answered) << asked;
    EXPECT_EQ(result.at("serverInfo").at("name"), "nuv");
    EXPECT_EQ(result.at("serverInfo").at("version"), "9.8.7");
    EXPECT_TRUE(result.at("capabilities").at("tools").is_object());
  }
}

// A 10 MB line is read whole and answered (its body is over the message limit), and the
// session goes on. Built here rather than in the Wire table, whose rows every process of this
// executable builds when it starts, test listing included.
TEST(McpLongLines, ATenMegabyteLineIsAnsweredAndTheSessionGoesOn) {
  nuv_test::TempHome home;
  const auto replies = serve_initialized(
      call(11, "send", {{"target", "nobody"}, {"body", std::string(10 << 20, 'b')}}) + kPing);
  ASSERT_EQ(replies.size(), 2u);
  // The call runs on a worker, so the ping may be answered first.
  const bool call_first = replies[0].at("id") == 11;
  const json& answer = replies[call_first ? 0 : 1];
  EXPECT_EQ(answer.at("id"), 11);
  EXPECT_EQ(answer.at("result").at("isError"), true) << answer.dump().substr(0, 300);
  EXPECT_EQ(replies[call_first ? 1 : 0].at("id"), 1);
}

TEST(McpLongLines, OverLimitAnsweredAndSkippedUnderLimitServed) {
  nuv_test::TempHome home;
  fs::create_directories(home.path() / "owlery" / "bob");
  // A body of 1 MiB in one line goes through whole.
  const std::string body(std::size_t{1} << 20, 'x');
  auto replies = serve_initialized(call(1, "send", {{"target", "bob"}, {"body", body}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("structuredContent").at("status"), "queued");
  const auto stored = nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, body);
  // One byte over the message limit: refused before anything is stored.
  replies = serve_initialized(call(2, "send", {{"target", "bob"}, {"body", body + "x"}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("isError"), true) << replies[0];
  EXPECT_NE(replies[0].dump().find("over the limit of 1048576 bytes"), std::string::npos)
      << replies[0];
  EXPECT_EQ(nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob")).size(), 1u);

  // Over the limit: one error, and the server reads on from the next line.
  McpOptions small;
  small.max_line_bytes = 4096;
  replies = serve_initialized(
      call(1, "send", {{"target", "bob"}, {"body", std::string(5000, 'y')}}) + kPing, small);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0].contains("id"));
  EXPECT_EQ(replies[0].at("error").at("code"), -32600);
  EXPECT_EQ(replies[1].at("id"), 1);
  EXPECT_EQ(nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob")).size(), 1u);
}

TEST(McpTools, ListedWithSchemasAndReadOnlyHints) {
  const auto replies = serve_initialized(request(1, "tools/list"));
  ASSERT_EQ(replies.size(), 1u);
  const json& tools = replies[0].at("result").at("tools");
  // inbox takes messages unless it peeks, so it is not read-only.
  const std::set<std::string> read_only = {"list", "whoami", "doctor", "reservations",
                                            "receipts"};
  std::set<std::string> names;
  for (const json& tool : tools) {
    const std::string name = tool.at("name");
    names.insert(name);
    EXPECT_EQ(tool.at("inputSchema").at("type"), "object") << name;
    EXPECT_EQ(tool.at("outputSchema").at("type"), "object") << name;
    EXPECT_TRUE(tool.at("description").is_string()) << name;
    EXPECT_EQ(tool.at("annotations").at("readOnlyHint"), read_only.contains(name)) << name;
  }
  for (const char* expected : {"send", "list", "doctor"}) {
    EXPECT_TRUE(names.contains(expected)) << expected;
  }
}

// The tool's result from a one-call session.
json call_result(const std::string& tool, json arguments, McpOptions options = {}) {
  const auto replies = serve_initialized(call(1, tool, std::move(arguments)), std::move(options));
  EXPECT_EQ(replies.size(), 1u);
  if (replies.size() != 1) return nullptr;
  EXPECT_TRUE(replies[0].contains("result")) << replies[0].dump();
  return replies[0].value("result", json());
}

json output_schema(const std::string& tool) {
  for (const json& t : nuv::cli::mcp_tools()) {
    if (t.at("name") == tool) return t.at("outputSchema");
  }
  ADD_FAILURE() << "no tool " << tool;
  return nullptr;
}

// The text content and the structured content carry the same outcome, and that outcome is
// what the output schema describes.
void expect_outcome(const json& result, const std::string& tool) {
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.at("isError"), false) << result.dump();
  const json& structured = result.at("structuredContent");
  ASSERT_EQ(result.at("content").size(), 1u);
  EXPECT_EQ(result.at("content")[0].at("type"), "text");
  EXPECT_EQ(json::parse(result.at("content")[0].at("text").get<std::string>()), structured);
  EXPECT_EQ(nuv::cli::schema_mismatch(output_schema(tool), structured), std::nullopt)
      << structured.dump();
}

TEST(McpTools, OutcomesMatchTheirOutputSchemas) {
  nuv_test::TempHome home;
  const fs::path owlery = home.path() / "owlery";
  nuv_test::write_info(owlery / "bob", "live", std::nullopt);
  nuv_test::write_info(owlery / "carol", "listener", nuv_test::current_pid());
  nuv_test::write_file(owlery / "carol" / "ready", "");
  nuv_test::add_spool_rows(owlery, "bob", {{"carol", "hello", nuv::unix_now(), 0, 0}});

  McpOptions as_carol;
  as_carol.owl_id = "carol";
  const json sent = call_result("send", {{"target", "bob"}, {"body", "hi"}}, as_carol);
  expect_outcome(sent, "send");
  EXPECT_EQ(sent.at("structuredContent"),
            json::parse(R"({"target":"bob","status":"queued","queued":true})"));
  const auto stored = nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].from, "carol");  // the server's owl id is the reply address
  EXPECT_EQ(stored[1].body, "hi");

  const json listed = call_result("list", json::object());
  expect_outcome(listed, "list");
  ASSERT_EQ(listed.at("structuredContent").at("online").size(), 1u);
  ASSERT_EQ(listed.at("structuredContent").at("offline").size(), 1u);
  EXPECT_EQ(listed.at("structuredContent").at("online")[0].at("id"), "carol");
  EXPECT_EQ(listed.at("structuredContent").at("offline")[0].at("id"), "bob");
  EXPECT_EQ(listed.at("structuredContent").at("offline")[0].at("pending"), 2);
  const json online = call_result("list", {{"online_only", true}});
  expect_outcome(online, "list");
  EXPECT_TRUE(online.at("structuredContent").at("offline").empty());

  const json doctor = call_result("doctor", nullptr);
  expect_outcome(doctor, "doctor");
  EXPECT_FALSE(doctor.at("structuredContent").at("checks").empty());
}

TEST(McpTools, OperationFailureIsAToolErrorWithoutStructuredContent) {
  nuv_test::TempHome home;
  // A directory where the spool file belongs: the message can be stored nowhere.
  fs::create_directories(nuv_test::spool_path(home.path(), "bob"));
  const json result = call_result("send", {{"target", "bob"}, {"body", "hi"}});
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.at("isError"), true);
  EXPECT_FALSE(result.contains("structuredContent"));
  EXPECT_FALSE(result.at("content")[0].at("text").get<std::string>().empty());
}

struct SchemaCase {
  const char* schema;
  const char* value;
  bool conforms;
};

TEST(McpSchema, MismatchFindsEachBreach) {
  const char* person =
      R"({"type":"object","properties":{"n":{"type":"integer","minimum":0,"maximum":9},)"
      R"("s":{"type":"string","enum":["a","b"]},"r":{"type":["string","null"]},)"
      R"("l":{"type":"array","items":{"type":"boolean"}}},"required":["n"],)"
      R"("additionalProperties":false})";
  const SchemaCase cases[] = {
      {person, R"({"n":3})", true},
      {person, R"({"n":3.0,"s":"b","r":null,"l":[true,false]})", true},
      {person, R"({"n":3,"r":"x"})", true},
      {person, R"({})", false},
      {person, R"({"n":3.5})", false},
      {person, R"({"n":-1})", false},
      {person, R"({"n":10})", false},
      {person, R"({"n":"3"})", false},
      {person, R"({"n":3,"s":"c"})", false},
      {person, R"({"n":3,"r":4})", false},
      {person, R"({"n":3,"l":[true,1]})", false},
      {person, R"({"n":3,"x":1})", false},
      {person, R"([])", false},
      {R"({"type":"object"})", R"({"anything":1})", true},
      {R"({"type":"number","minimum":0.5})", "0.25", false},
  };
  for (const auto& c : cases) {
    const auto mismatch = nuv::cli::schema_mismatch(json::parse(c.schema), json::parse(c.value));
    EXPECT_EQ(!mismatch.has_value(), c.conforms) << c.value << " -> " << mismatch.value_or("");
  }
}

// An input stream that a test feeds line by line while the server reads it, and then closes.
class FedInput : public std::streambuf {
 public:
  void feed(const std::string& text) {
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), text.begin(), text.end());
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return traits_type::eof();
    current_ = pending_.front();
    pending_.pop_front();
    setg(&current_, &current_, &current_ + 1);
    return traits_type::to_int_type(current_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<char> pending_;
  bool closed_ = false;
  char current_ = 0;
};

// An output stream whose lines a test can wait for.
class WatchedOutput : public std::streambuf {
 public:
  // The next `count` lines are not kept (the replies to a session's set-up).
  void skip(std::size_t count) {
    std::lock_guard lock(mutex_);
    skip_ = count;
  }

  // The first `count` lines, or nothing when they did not all come within `limit`.
  std::optional<std::vector<json>> lines(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return complete_.size() >= count; })) {
      return std::nullopt;
    }
    std::vector<json> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(json::parse(complete_[i]));
    return out;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return complete_.size();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    if (traits_type::to_char_type(c) == '\n' && skip_ > 0) {
      --skip_;
      partial_.clear();
    } else if (traits_type::to_char_type(c) == '\n') {
      complete_.push_back(std::move(partial_));
      partial_.clear();
      changed_.notify_all();
    } else {
      partial_.push_back(traits_type::to_char_type(c));
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> complete_;
  std::size_t skip_ = 0;
};

// A server on fed input in its own thread; the input is closed and the thread joined on every
// path, so a failing test never leaves it running.
struct LiveServer {
  FedInput input_buffer;
  WatchedOutput output_buffer;
  std::istream in{&input_buffer};
  std::ostream out{&output_buffer};
  std::jthread thread;
  // The session is initialized before the test feeds anything; the reply to that is not kept.
  explicit LiveServer(McpOptions options)
      : thread([this, options] { nuv::cli::serve_mcp(in, out, options); }) {
    output_buffer.skip(1);
    input_buffer.feed(kInit);
  }
  ~LiveServer() { finish(); }
  // Ends the input and waits for the server to return: after it, every reply is in.
  void finish() {
    input_buffer.close();
    if (thread.joinable()) thread.join();
  }
};

McpOptions acting_as(const char* id) {
  McpOptions options;
  options.owl_id = id;
  return options;
}

TEST(McpOwlTools, NeedAnOwlIdAndActForIt) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";

  nuv_test::TempHome home;
  for (const char* tool : {"whoami", "join", "leave", "inbox"}) {
    const json result = call_result(tool, json::object());
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result.at("isError"), true) << tool;
    EXPECT_NE(result.at("content")[0].at("text").get<std::string>().find("--id"),
              std::string::npos);
  }
  const json joined = call_result("join", json::object(), acting_as("alice"));
  expect_outcome(joined, "join");
  EXPECT_EQ(joined.at("structuredContent"), json::parse(R"({"owl_id":"alice","is_live":true})"));
  const json who = call_result("whoami", nullptr, acting_as("alice"));
  expect_outcome(who, "whoami");
  EXPECT_EQ(who.at("structuredContent"), joined.at("structuredContent"));

  ASSERT_TRUE(nuv::send_result("alice", "bob", "one").has_value());
  ASSERT_TRUE(nuv::send_result("alice", "bob", "two").has_value());
  const json peeked = call_result("inbox", {{"peek", true}, {"limit", 1}}, acting_as("alice"));
  expect_outcome(peeked, "inbox");
  ASSERT_EQ(peeked.at("structuredContent").at("messages").size(), 1u);
  EXPECT_EQ(peeked.at("structuredContent").at("messages")[0].at("body"), "one");
  EXPECT_EQ(peeked.at("structuredContent").at("messages")[0].at("from"), "bob");
  const json taken = call_result("inbox", json::object(), acting_as("alice"));
  expect_outcome(taken, "inbox");
  EXPECT_EQ(taken.at("structuredContent").at("messages").size(), 2u);
  const json none = call_result("inbox", json::object(), acting_as("alice"));
  EXPECT_TRUE(none.at("structuredContent").at("messages").empty());

  const json left = call_result("leave", nullptr, acting_as("alice"));
  expect_outcome(left, "leave");
  EXPECT_EQ(left.at("structuredContent"), json::parse(R"({"owl_id":"alice","is_live":false})"));
  const json bad_state = call_result("join", {{"state", "asleep"}}, acting_as("alice"));
  EXPECT_EQ(bad_state.at("isError"), true) << bad_state.dump();
}

// Without --id and OWL the server acts for the owl that its agent process (its parent) joined,
// as long as there is exactly one. In-process, the agent is the test's parent process, which
// is also what a join with the default pids records.
TEST(McpOwlTools, WithoutAnIdFindTheOwlOfTheAgentProcess) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";

  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("solo").has_value());
  nuv_test::write_info(home.path() / "owlery" / "stranger", "live", nuv_test::current_pid());
  nuv_test::write_file(home.path() / "owlery" / "stranger" / "ready", "");
  const json who = call_result("whoami", nullptr);
  expect_outcome(who, "whoami");
  EXPECT_EQ(who.at("structuredContent").at("owl_id"), "solo");

  ASSERT_TRUE(join_owl("second").has_value());
  const json two = call_result("whoami", nullptr);
  EXPECT_EQ(two.at("isError"), true);
  EXPECT_NE(two.at("content")[0].at("text").get<std::string>().find("second, solo"),
            std::string::npos)
      << two.dump();
}

// A waiting inbox call ends when a message arrives, when the client cancels it, and when the
// input ends; the limits are far below the 60 s the calls ask to wait.
TEST(McpOwlTools, InboxWaitEndsOnMessageCancellationAndEndOfInput) {
  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("bob").has_value());
  LiveServer server(acting_as("bob"));
  const std::string wait = call(1, "inbox", {{"wait_seconds", 60}});

  server.input_buffer.feed(wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(nuv::send_result("bob", "alice", "wake up").has_value());
  auto replies = server.output_buffer.lines(1, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value()) << "the waiting inbox did not see the message";
  EXPECT_EQ((*replies)[0].at("result").at("structuredContent").at("messages")[0].at("body"),
            "wake up");

  server.input_buffer.feed(call(2, "inbox", {{"wait_seconds", 60}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.input_buffer.feed(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"
      "\n");
  // A cancelled call is not answered: the next line is the ping's.
  server.input_buffer.feed(request(4, "ping"));
  replies = server.output_buffer.lines(2, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value()) << "no answer to the ping after the cancellation";
  EXPECT_EQ((*replies)[1].at("id"), 4);

  server.input_buffer.feed(call(3, "inbox", {{"wait_seconds", 60}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.input_buffer.close();
  replies = server.output_buffer.lines(3, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value()) << "the end of input did not end the wait";
  EXPECT_EQ((*replies)[2].at("id"), 3);
  // Every reply is in once the server has returned: none for the cancelled call.
  server.finish();
  EXPECT_EQ(server.output_buffer.count(), 3u);
}

// ring waits for the answer in the asker's own inbox; here the test answers for bob.
TEST(McpOwlTools, RingReturnsTheAnswerOrQueues) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "the owl follows this process's parent, which is not a live process here";

  nuv_test::TempHome home;
  // Without an owl the answer would have nowhere to go.
  const json anonymous = call_result("ring", {{"target", "bob"}, {"body", "x"}});
  EXPECT_EQ(anonymous.at("isError"), true);
  ASSERT_TRUE(join_owl("bob").has_value());

  ASSERT_TRUE(join_owl("alice").has_value());
  LiveServer server(acting_as("alice"));
  server.input_buffer.feed(
      call(1, "ring", {{"target", "bob"}, {"body", "ping"}, {"timeout_seconds", 60}}));
  nuv::InboxRequest listen;
  listen.wait = std::chrono::seconds(20);
  const auto heard = nuv::inbox_result("bob", listen);
  ASSERT_TRUE(heard.has_value()) << heard.error();
  ASSERT_EQ(heard->messages.size(), 1u);
  EXPECT_EQ(heard->messages[0].body, "ping");
  EXPECT_EQ(heard->messages[0].from, "alice");
  ASSERT_TRUE(nuv::send_result("alice", "bob", "pong", nuv::SendThread{heard->messages[0].key})
                  .has_value());
  auto replies = server.output_buffer.lines(1, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value()) << "no answer to the ring";
  expect_outcome((*replies)[0].at("result"), "ring");
  EXPECT_EQ((*replies)[0].at("result").at("structuredContent"),
            json::parse(R"({"target":"bob","status":"sent_and_replied","reply":"pong"})"));

  server.input_buffer.feed(
      call(2, "ring", {{"target", "bob"}, {"body", "again?"}, {"timeout_seconds", 0.2}}));
  replies = server.output_buffer.lines(2, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value());
  expect_outcome((*replies)[1].at("result"), "ring");
  EXPECT_EQ((*replies)[1].at("result").at("structuredContent"),
            json::parse(R"({"target":"bob","status":"queued","reply":null})"));
}

// Through the binary: stdout carries replies and nothing else, and the end of input ends the
// server with exit code 0.
TEST(McpProcess, ServesUntilEndOfInputAndExitsZero) {
  nuv_test::TempHome home;
  const std::string input =
      "garbage\n" + request(1, "initialize", {{"protocolVersion", "2025-06-18"}}) +
      request(2, "tools/list") + call(3, "list") + "[]\n" + request(4, "ping");
  const auto r = nuv_test::run_process({NUV_CLI_PATH, "mcp", "--id", "alice"},
                                       {{"NUV_HOME", nuv::path_text(home.path())}}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<json> ids;
  while (std::getline(lines, line)) {
    const json reply = json::parse(line, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << line;
    const json id = reply.value("id", kNoId);
    ids.push_back(id.is_null() ? kNoId : id);
  }
  // The tool call runs beside the reader, so its reply may come before or after those of the
  // lines after it.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<json>{1, 2, 3, 4, kNoId, kNoId}));
  EXPECT_EQ(r.out.back(), '\n');
}

// The members each revision introduced are left out of sessions that negotiated an older one.
TEST(McpVersions, FieldsNewerThanTheSessionAreLeftOut) {
  nuv_test::TempHome home;
  struct Case {
    const char* version;
    bool annotations;  // 2025-03-26
    bool structured;   // 2025-06-18: titles, outputSchema, structuredContent
  };
  const Case cases[] = {{"2024-11-05", false, false},
                        {"2025-03-26", true, false},
                        {"2025-06-18", true, true},
                        {"2025-11-25", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto replies = serve(init(c.version) + request(1, "tools/list") + call(2, "list"));
    ASSERT_EQ(replies.size(), 3u);
    std::ranges::sort(replies, {}, [](const json& r) { return r.at("id").dump(); });
    // Sorted by id: "init" (a string dumps with its quote first), 1, 2.
    const json& initialized = replies[0].at("result");
    const json& listed = replies[1].at("result").at("tools");
    const json& called = replies[2].at("result");
    EXPECT_EQ(initialized.at("protocolVersion"), c.version);
    EXPECT_EQ(initialized.at("serverInfo").contains("title"), c.structured);
    ASSERT_FALSE(listed.empty());
    for (const json& tool : listed) {
      EXPECT_EQ(tool.contains("title"), c.structured) << tool.at("name");
      EXPECT_EQ(tool.contains("outputSchema"), c.structured) << tool.at("name");
      EXPECT_EQ(tool.contains("annotations"), c.annotations) << tool.at("name");
      EXPECT_TRUE(tool.contains("inputSchema")) << tool.at("name");
    }
    EXPECT_EQ(called.contains("structuredContent"), c.structured);
    EXPECT_EQ(json::parse(called.at("content")[0].at("text").get<std::string>()).at("online"),
              json::array());
    EXPECT_EQ(listed, nuv::cli::mcp_tools(c.version));
  }
}

// send and ring that delivered nothing are tool errors that still carry their outcome.
TEST(McpTools, NothingDeliveredIsAToolErrorWithTheOutcome) {
  nuv_test::TempHome home;
  fs::create_directories(home.path() / "owlery" / "bob");
  const json blank = call_result("send", {{"target", "bob"}, {"body", "  \n "}});
  ASSERT_TRUE(blank.is_object());
  EXPECT_EQ(blank.at("isError"), true);
  EXPECT_EQ(blank.at("structuredContent"),
            json::parse(R"({"target":"bob","status":"empty_message","queued":false})"));
  EXPECT_EQ(nuv::cli::schema_mismatch(output_schema("send"), blank.at("structuredContent")),
            std::nullopt);
  const json nobody = call_result("send", {{"target", "carol"}, {"body", "hi"}});
  EXPECT_EQ(nobody.at("isError"), true);
  EXPECT_EQ(nobody.at("structuredContent").at("status"), "no_perch");
  EXPECT_FALSE(fs::exists(nuv_test::spool_path(home.path(), "bob")));

  ASSERT_TRUE(join_owl("alice").has_value());
  const json rung = call_result("ring", {{"target", "carol"}, {"body", "hi"}}, acting_as("alice"));
  EXPECT_EQ(rung.at("isError"), true);
  EXPECT_EQ(rung.at("structuredContent"),
            json::parse(R"({"target":"carol","status":"no_perch","reply":null})"));
}

// The id from --id or OWL becomes the reply address of every message: it must be a perch id.
TEST(McpTools, AnOwlIdThatIsNoPerchIdIsRefused) {
  nuv_test::TempHome home;
  fs::create_directories(home.path() / "owlery" / "bob");
  for (const char* bad : {"../x", "a/b", ""}) {
    SCOPED_TRACE(bad);
    McpOptions options;
    options.owl_id = bad;
    const json sent = call_result("send", {{"target", "bob"}, {"body", "hi"}}, options);
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent.at("isError"), true);
    EXPECT_NE(sent.at("content")[0].at("text").get<std::string>().find("invalid owl id"),
              std::string::npos);
    const json who = call_result("whoami", nullptr, options);
    EXPECT_EQ(who.at("isError"), true);
  }
  EXPECT_FALSE(fs::exists(nuv_test::spool_path(home.path(), "bob")));
}

TEST(McpInitialize, InstructionsTellHowTheOwlIsFound) {
  const auto named = serve(init("2025-11-25"), acting_as("alice"));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].at("result").at("instructions").get<std::string>().find("\"alice\""),
            std::string::npos);
  const auto found = serve(init("2025-11-25"));
  ASSERT_EQ(found.size(), 1u);
  const std::string text = found[0].at("result").at("instructions");
  EXPECT_NE(text.find("the process that started this server"), std::string::npos) << text;
  EXPECT_NE(text.find("--id"), std::string::npos) << text;
}

// The session learns to reserve before changing files, and what others hold where it runs.
TEST(McpInitialize, InstructionsTellToReserveAndWhatOthersHold) {
  nuv_test::TempHome home;
  auto holder = nuv_test::ChildProcess::start();
  ASSERT_TRUE(holder.has_value());
  nuv::JoinRequest join;
  join.id = "carol";
  join.pid = holder->pid();
  ASSERT_TRUE(nuv::join_result(join).has_value());
  nuv::ReserveRequest request;
  request.owl_id = "carol";
  request.paths = {nuv::path_text(fs::current_path() / "held.cpp")};
  ASSERT_TRUE(nuv::reserve_result(request).has_value());
  const auto answered = serve(init("2025-11-25"), acting_as("alice"));
  ASSERT_EQ(answered.size(), 1u);
  const std::string text = answered[0].at("result").at("instructions");
  EXPECT_NE(text.find("Before you change files, reserve them with reserve"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Reserved by other owls here now: held.cpp (carol)\n"), std::string::npos)
      << text;
}

const std::string kCancel2 =
    R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"
    "\n";

std::string cancel_line(const json& id) {
  return json({{"jsonrpc", "2.0"},
               {"method", "notifications/cancelled"},
               {"params", {{"requestId", id}, {"reason", "test"}}}})
             .dump() +
         "\n";
}

// Lines `from`, `from + 1`, ... up to `count` in all have come: their ids.
std::vector<json> ids_of(const std::vector<json>& lines, std::size_t from = 0) {
  std::vector<json> ids;
  for (std::size_t i = from; i < lines.size(); ++i) ids.push_back(lines[i].value("id", kNoId));
  return ids;
}

// While an inbox waits and while a ring waits, other requests are answered at once.
TEST(McpConcurrency, RequestsAreAnsweredWhileCallsWait) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "join keeps an owl live while this process's parent lives";
  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("alice").has_value());
  ASSERT_TRUE(join_owl("bob").has_value());
  LiveServer server(acting_as("alice"));
  // The inbox peeks, so that the ring's answer is left for the ring to take.
  server.input_buffer.feed(call(1, "inbox", {{"peek", true}, {"wait_seconds", 60}}));
  server.input_buffer.feed(
      call(2, "ring", {{"target", "bob"}, {"body", "there?"}, {"timeout_seconds", 60}}));
  // The ring's question reaches bob: both calls now wait.
  nuv::InboxRequest listen;
  listen.wait = std::chrono::seconds(20);
  const auto heard = nuv::inbox_result("bob", listen);
  ASSERT_TRUE(heard.has_value()) << heard.error();
  ASSERT_EQ(heard->messages.size(), 1u);

  server.input_buffer.feed(request(6, "ping") + call(3, "list") +
                           call(4, "send", {{"target", "bob"}, {"body", "meanwhile"}}) +
                           request(5, "tools/list"));
  auto lines = server.output_buffer.lines(4, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value()) << "requests waited behind the inbox and the ring";
  auto ids = ids_of(*lines);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<json>{3, 4, 5, 6}));

  // Both were still waiting. The answer ends the ring with it; the peeking inbox ends with it
  // too when it looks before the ring has taken it, else with the next message.
  // The answer replies to the question; a plain message would stay in the inbox.
  ASSERT_TRUE(nuv::send_result("alice", "bob", "here", nuv::SendThread{heard->messages[0].key})
                  .has_value());
  lines = server.output_buffer.lines(5, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value()) << "neither the ring nor the inbox ended with the answer";
  if ((*lines)[4].at("id") == 2) {
    lines = server.output_buffer.lines(6, std::chrono::seconds(1));
    if (!lines) {
      ASSERT_TRUE(nuv::send_result("alice", "bob", "for the inbox").has_value());
    }
  }
  lines = server.output_buffer.lines(6, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value()) << "the ring or the inbox went on waiting";
  for (std::size_t i = 4; i < 6; ++i) {
    const json& line = (*lines)[i];
    if (line.at("id") == 2) {
      EXPECT_EQ(line.at("result").at("structuredContent").at("reply"), "here");
    } else {
      EXPECT_EQ(line.at("id"), 1);
      EXPECT_FALSE(line.at("result").at("structuredContent").at("messages").empty());
    }
  }
}

// A cancelled ring stops waiting at once and is not answered; an answer that comes after the
// cancellation stays in the asker's inbox.
TEST(McpConcurrency, CancelledRingStopsAtOnceWithoutReply) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "join keeps an owl live while this process's parent lives";
  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("alice").has_value());
  ASSERT_TRUE(join_owl("bob").has_value());
  LiveServer server(acting_as("alice"));
  // Seven peeking inbox waits hold seven of the eight workers; the ring takes the last one.
  std::string input;
  for (int id = 10; id < 17; ++id) {
    input += call(id, "inbox", {{"peek", true}, {"wait_seconds", 600}});
  }
  input += call(2, "ring", {{"target", "bob"}, {"body", "there?"}, {"timeout_seconds", 600}});
  server.input_buffer.feed(input);
  nuv::InboxRequest listen;
  listen.wait = std::chrono::seconds(20);
  const auto heard = nuv::inbox_result("bob", listen);
  ASSERT_TRUE(heard.has_value()) << heard.error();
  ASSERT_EQ(heard->messages.size(), 1u);

  // Only a ring that stopped frees the worker that this list call needs.
  server.input_buffer.feed(kCancel2 + call(3, "list"));
  auto lines = server.output_buffer.lines(1, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value()) << "the cancelled ring kept its worker";
  EXPECT_EQ((*lines)[0].at("id"), 3);

  // The answer ends the peeking waits and stays unread.
  ASSERT_TRUE(nuv::send_result("alice", "bob", "too late").has_value());
  lines = server.output_buffer.lines(8, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value()) << "the peeking waits did not end";
  server.finish();
  EXPECT_EQ(server.output_buffer.count(), 8u) << "a reply came for the cancelled ring";
  auto ids = ids_of(*lines, 1);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<json>{10, 11, 12, 13, 14, 15, 16}));
  for (std::size_t i = 1; i < lines->size(); ++i) {
    const json& peeked = (*lines)[i].at("result").at("structuredContent").at("messages");
    ASSERT_EQ(peeked.size(), 1u);
    EXPECT_EQ(peeked[0].at("body"), "too late");
  }
  nuv::InboxRequest peek;
  peek.peek = true;
  const auto left = nuv::inbox_result("alice", peek);
  ASSERT_TRUE(left.has_value()) << left.error();
  ASSERT_EQ(left->messages.size(), 1u);
  EXPECT_EQ(left->messages[0].body, "too late");
}

// The end of input ends a ring's wait at once (here one of 600 s) and the ring is answered.
TEST(McpConcurrency, EndOfInputEndsAWaitingRingAtOnce) {
  if (!nuv_test::parent_of_this_process_is_alive())
    GTEST_SKIP() << "join keeps an owl live while this process's parent lives";
  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("alice").has_value());
  ASSERT_TRUE(join_owl("bob").has_value());
  LiveServer server(acting_as("alice"));
  server.input_buffer.feed(
      call(1, "ring", {{"target", "bob"}, {"body", "there?"}, {"timeout_seconds", 600}}) +
      call(2, "inbox", {{"wait_seconds", 600}}));
  nuv::InboxRequest listen;
  listen.wait = std::chrono::seconds(20);
  const auto heard = nuv::inbox_result("bob", listen);
  ASSERT_TRUE(heard.has_value()) << heard.error();
  server.input_buffer.close();
  const auto lines = server.output_buffer.lines(2, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value()) << "the end of input did not end the waits";
  for (const json& line : *lines) {
    if (line.at("id") == 1) {
      EXPECT_EQ(line.at("result").at("structuredContent"),
                json::parse(R"({"target":"bob","status":"queued","reply":null})"));
    } else {
      EXPECT_EQ(line.at("id"), 2);
    }
  }
}

// Waiting calls wait beside the pool of workers: with 64 inbox waits running, a 65th wait is
// refused at once, and a ping, a list and a send are answered while they wait. A cancelled
// wait is never answered, and waits without a progress token get no progress.
TEST(McpConcurrency, WaitsAreBoundedAndNeverHoldTheOtherCalls) {
  nuv_test::TempHome home;
  fs::create_directories(home.path() / "owlery" / "bob");
  fs::create_directories(home.path() / "owlery" / "carol");
  McpOptions options = acting_as("bob");
  options.progress_interval = std::chrono::milliseconds(20);
  LiveServer server(options);
  std::string input;
  for (int id = 100; id < 164; ++id) input += call(id, "inbox", {{"wait_seconds", 600}});
  input += call(164, "ring", {{"target", "carol"}, {"body", "the 65th wait"}});
  input +=
      kPing + call(300, "list") + call(301, "send", {{"target", "carol"}, {"body", "meanwhile"}});
  server.input_buffer.feed(input);
  auto seen = server.output_buffer.lines(4, std::chrono::seconds(20));
  ASSERT_TRUE(seen.has_value()) << "calls waited behind the waits";
  auto early = ids_of(*seen);
  std::ranges::sort(early);
  EXPECT_EQ(early, (std::vector<json>{1, 164, 300, 301}));
  for (const json& line : *seen) {
    if (line.at("id") == 164) {
      EXPECT_EQ(line.at("error").at("code"), -32000) << line.dump();
    }
  }
  for (int id = 100; id < 164; ++id) server.input_buffer.feed(cancel_line(id));
  server.input_buffer.feed(call(500, "send", {{"target", "carol"}, {"body", "after"}}));
  seen = server.output_buffer.lines(5, std::chrono::seconds(20));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)[4].at("id"), 500);
  server.finish();
  EXPECT_EQ(server.output_buffer.count(), 5u) << "a cancelled wait was answered";
  const auto stored = nuv_test::read_messages(nuv_test::spool_path(home.path(), "carol"));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].body, "meanwhile");
  EXPECT_EQ(stored[1].body, "after");
}

// A waiting call with a progress token is told to be in progress at a steady interval, with a
// growing count, until its reply, and never after it. (Calls without a token get none:
// WaitsAreBoundedAndNeverHoldTheOtherCalls.)
TEST(McpConcurrency, AWaitWithAProgressTokenGetsProgressUntilItsReply) {
  nuv_test::TempHome home;
  fs::create_directories(home.path() / "owlery" / "bob");
  McpOptions options = acting_as("bob");
  options.progress_interval = std::chrono::milliseconds(50);
  LiveServer server(options);
  server.input_buffer.feed(request(1, "tools/call",
                                   {{"name", "inbox"},
                                    {"arguments", {{"wait_seconds", 600}}},
                                    {"_meta", {{"progressToken", "t1"}}}}));
  ASSERT_TRUE(server.output_buffer.lines(3, std::chrono::seconds(20)).has_value())
      << "no progress came";
  ASSERT_TRUE(nuv::send_result("bob", "alice", "news").has_value());
  std::optional<std::vector<json>> lines;
  for (std::size_t count = 4; count < 1000; ++count) {
    lines = server.output_buffer.lines(count, std::chrono::seconds(20));
    ASSERT_TRUE(lines.has_value()) << "the wait did not end with the message";
    if (lines->back().contains("id")) break;
  }
  server.finish();
  lines = server.output_buffer.lines(server.output_buffer.count(), std::chrono::seconds(1));
  ASSERT_TRUE(lines.has_value());
  std::int64_t last = 0;
  bool replied = false;
  for (const json& line : *lines) {
    SCOPED_TRACE(line.dump());
    if (line.contains("id")) {
      EXPECT_EQ(line.at("id"), 1);
      EXPECT_EQ(line.at("result").at("structuredContent").at("messages")[0].at("body"), "news");
      replied = true;
      continue;
    }
    EXPECT_FALSE(replied) << "progress after the reply";
    EXPECT_EQ(line.at("method"), "notifications/progress");
    EXPECT_EQ(line.at("params").at("progressToken"), "t1");
    EXPECT_EQ(line.at("params").at("progress"), last + 1);
    last = line.at("params").at("progress").get<std::int64_t>();
  }
  EXPECT_TRUE(replied);
  EXPECT_GE(last, 3);
}

// The pending messages of perch `id` (peeked, nothing changed).
std::vector<nuv::SpoolMessage> pending_of(const std::string& id) {
  auto pending = nuv::peek_pending(nuv::path_from_utf8(id), nuv::owlery_dir(), std::nullopt);
  EXPECT_TRUE(pending.has_value()) << pending.error().message;
  return pending ? *pending : std::vector<nuv::SpoolMessage>{};
}

// A client that closed its end of the server's output: the inbox reply cannot be written, so
// the message stays pending, and the server ends by itself (exit 1) although its input is
// still open, taking nothing more.
TEST(McpProcess, AClientThatStoppedReadingEndsTheSessionAndTheMessageStaysPending) {
  nuv_test::TempHome home;
  fs::create_directories(nuv::perch_dir("bob"));
  ASSERT_TRUE(nuv::send_result("bob", "alice", "kept").has_value());
  nuv_test::SpawnedProcess server({NUV_CLI_PATH, "mcp", "--id", "bob"},
                                  {{"NUV_HOME", nuv::path_text(home.path())}}, true);
  server.close_output();
  ASSERT_TRUE(server.write_input(kInit + call(1, "inbox")));
  EXPECT_EQ(server.wait_for_exit(std::chrono::milliseconds(20000)), 1)
      << "the server kept serving after its output was gone";
  // Whatever it might still read, it cannot take anything.
  ASSERT_TRUE(nuv::send_result("bob", "alice", "later").has_value());
  (void)server.write_input(call(2, "inbox"));  // ignored: the server may be gone already
  server.close_input();
  (void)server.wait_for_exit(std::chrono::milliseconds(20000));
  const auto pending = pending_of("bob");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].body, "kept");
  EXPECT_EQ(pending[1].body, "later");
}

// A waiting inbox call cancelled before a message comes takes nothing: the message stays
// pending and the call is not answered. In each round the cancellation is known to the server
// (a ping sent after it is answered) before the message is sent, which lands while the wait is
// still ending, the moment a reader that does not look at the cancellation takes it.
TEST(McpProcess, ACancelledInboxCallNeverTakesTheMessageThatComesAfter) {
  nuv_test::TempHome home;
  const std::map<std::string, std::string> env = {{"NUV_HOME", nuv::path_text(home.path())}};
  constexpr int kRounds = 50;
  const auto limit = std::chrono::milliseconds(20000);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A perch of its own per round, so that no round's message waits for the next one's call.
    const std::string id = "bob" + std::to_string(round);
    fs::create_directories(nuv::perch_dir(id));
    nuv_test::SpawnedProcess server({NUV_CLI_PATH, "mcp", "--id", id}, env, true);
    ASSERT_TRUE(
        server.write_input(kInit + call(1, "inbox", {{"wait_seconds", 30}}) + request(2, "ping")));
    auto line = server.out_line(limit);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(json::parse(*line).at("id"), "init") << *line;
    line = server.out_line(limit);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(json::parse(*line).at("id"), 2) << *line;
    ASSERT_TRUE(server.write_input(cancel_line(1) + request(3, "ping")));
    line = server.out_line(limit);
    ASSERT_TRUE(line.has_value());
    ASSERT_EQ(json::parse(*line).at("id"), 3) << *line;
    const std::string body = "after the cancellation " + std::to_string(round);
    ASSERT_TRUE(nuv::send_result(id, "alice", body).has_value());
    server.close_input();
    ASSERT_EQ(server.wait_for_exit(limit), 0);
    while (const auto rest = server.out_line(std::chrono::milliseconds(1000)))
      ADD_FAILURE() << "a reply to the cancelled call: " << *rest;
    const auto pending = pending_of(id);
    ASSERT_EQ(pending.size(), 1u) << "the message is gone";
    EXPECT_EQ(pending[0].body, body);
  }
}


// ---------------------------------------------------------------------------------------------
// Tasks (2026-07-28 with the tasks extension): a wait answered at once with a handle.

json task_meta() {
  json meta = stateless_meta();
  meta["io.modelcontextprotocol/clientCapabilities"] = {
      {"extensions", {{"io.modelcontextprotocol/tasks", json::object()}}}};
  return meta;
}

std::string task_call(const json& id, std::string_view tool, json arguments) {
  return request(id, "tools/call",
                 {{"name", tool}, {"arguments", std::move(arguments)}, {"_meta", task_meta()}});
}

std::string task_request(const json& id, std::string_view method, const std::string& task) {
  return request(id, method, {{"taskId", task}, {"_meta", task_meta()}});
}

// Polls tasks/get (ids from `next_id` on) until the task leaves "working" or `limit` passes;
// returns the last reply's result.
json poll_task(LiveServer& server, const std::string& task, int& next_id,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  json result;
  do {
    const std::size_t seen = server.output_buffer.count();
    server.input_buffer.feed(task_request(next_id++, "tasks/get", task));
    const auto lines = server.output_buffer.lines(seen + 1, std::chrono::seconds(20));
    if (!lines) return json();
    result = lines->back().value("result", json());
    if (result.value("status", "") != "working") return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return result;
}

// True once nothing is pending for `id` (a reader marks what it handed over just after its
// reply is written), within a bound.
bool nothing_pending_soon(const std::string& id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pending_of(id).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pending_of(id).empty();
}

TEST(McpTasks, AWaitIsATaskWhoseMessagesAreMarkedOnlyOnceCollected) {
  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("bob").has_value());
  LiveServer server(acting_as("bob"));
  // Without the extension a wait is answered as before; with it, at once, with a handle.
  server.input_buffer.feed(request(1, "tools/call",
                                   {{"name", "inbox"},
                                    {"arguments", {{"wait_seconds", 0.1}}},
                                    {"_meta", stateless_meta()}}) +
                           task_call(2, "inbox", {{"wait_seconds", 30}}));
  auto lines = server.output_buffer.lines(2, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value());
  const json& plain = (*lines)[0].at("id") == 1 ? (*lines)[0] : (*lines)[1];
  const json& handle = (*lines)[0].at("id") == 2 ? (*lines)[0] : (*lines)[1];
  EXPECT_EQ(plain.at("result").at("resultType"), "complete") << plain.dump();
  ASSERT_EQ(handle.at("result").at("resultType"), "task") << handle.dump();
  EXPECT_EQ(handle.at("result").at("status"), "working");
  const std::string task = handle.at("result").at("taskId");
  int next_id = 10;
  EXPECT_EQ(poll_task(server, task, next_id, std::chrono::seconds(0)).at("status"), "working");

  ASSERT_TRUE(nuv::send_result("bob", "alice", "hello through a task").has_value());
  // Held for the task, not yet marked: bob's messages are still pending until the poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pending_of("bob").size(), 1u);
  const json done = poll_task(server, task, next_id);
  ASSERT_EQ(done.value("status", ""), "completed") << done.dump();
  EXPECT_EQ(done.at("resultType"), "complete");
  EXPECT_EQ(done.at("result").at("structuredContent").at("messages")[0].at("body"),
            "hello through a task");
  // Marked once that reply was written; a second poll shows the same result.
  EXPECT_TRUE(nothing_pending_soon("bob"));
  EXPECT_EQ(poll_task(server, task, next_id).at("result"), done.at("result"));

  const std::size_t seen = server.output_buffer.count();
  server.input_buffer.feed(task_request(99, "tasks/get", "no-such-task"));
  lines = server.output_buffer.lines(seen + 1, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->back().at("error").at("code"), -32602);
}

// What a task's result would carry stays pending when nobody collects it in time, and when the
// task is cancelled.
TEST(McpTasks, AResultNotCollectedOrCancelledTakesNothing) {
  nuv_test::TempHome home;
  ASSERT_TRUE(join_owl("bob").has_value());
  McpOptions options = acting_as("bob");
  options.task_collect_window = std::chrono::milliseconds(300);
  LiveServer server(options);
  server.input_buffer.feed(task_call(1, "inbox", {{"wait_seconds", 30}}));
  auto lines = server.output_buffer.lines(1, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value());
  const std::string uncollected = (*lines)[0].at("result").at("taskId");
  ASSERT_TRUE(nuv::send_result("bob", "alice", "nobody polls for me").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int next_id = 10;
  const json late = poll_task(server, uncollected, next_id);
  ASSERT_EQ(late.value("status", ""), "completed") << late.dump();
  EXPECT_EQ(late.at("result").at("isError"), true);
  ASSERT_EQ(pending_of("bob").size(), 1u);

  // Taken by an ordinary inbox call; then a task is cancelled before its message comes.
  server.input_buffer.feed(call(2, "inbox"));
  lines = server.output_buffer.lines(next_id - 10 + 2, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->back().at("result").at("structuredContent").at("messages").size(), 1u);
  ASSERT_TRUE(nothing_pending_soon("bob"));
  server.input_buffer.feed(task_call(3, "inbox", {{"wait_seconds", 30}}));
  lines = server.output_buffer.lines(next_id - 10 + 3, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value());
  const std::string cancelled = lines->back().at("result").at("taskId");
  const std::size_t seen = server.output_buffer.count();
  server.input_buffer.feed(task_request(4, "tasks/cancel", cancelled));
  lines = server.output_buffer.lines(seen + 1, std::chrono::seconds(20));
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->back().at("result"), json({{"resultType", "complete"}}));
  EXPECT_EQ(poll_task(server, cancelled, next_id).value("status", ""), "cancelled");
  ASSERT_TRUE(nuv::send_result("bob", "alice", "after the cancel").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto pending = pending_of("bob");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].body, "after the cancel");
}

}  // namespace
