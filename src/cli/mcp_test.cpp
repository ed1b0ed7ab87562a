// The MCP server at the wire: request lines in, reply lines out, in-process over string streams
// and through the built binary.
#include "cli/mcp.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/run_process.hpp"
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

struct WireCase {
  const char* name;
  std::string input;
  // The replies in order: the id each carries, and the error code (0 for a result).
  std::vector<std::pair<json, int>> replies;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class Wire : public testing::TestWithParam<WireCase> {};

TEST_P(Wire, AnswersEachLine) {
  const WireCase& c = GetParam();
  nuv_test::TempHome home;
  const auto replies = serve(c.input);
  ASSERT_EQ(replies.size(), c.replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const json& reply = replies[i];
    SCOPED_TRACE(reply.dump());
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    EXPECT_EQ(reply.at("id"), c.replies[i].first);
    if (c.replies[i].second == 0) {
      EXPECT_TRUE(reply.contains("result"));
      EXPECT_FALSE(reply.contains("error"));
    } else {
      EXPECT_FALSE(reply.contains("result"));
      EXPECT_EQ(reply.at("error").at("code"), c.replies[i].second);
      EXPECT_TRUE(reply.at("error").at("message").is_string());
    }
  }
}

const std::string kPing = request(1, "ping");

INSTANTIATE_TEST_SUITE_P(
    Cases, Wire,
    testing::Values(
        WireCase{"ping", kPing, {{1, 0}}},
        WireCase{"string_id", request("abc", "ping"), {{"abc", 0}}},
        WireCase{"garbage_then_ping", "this is not json\n" + kPing, {{nullptr, -32700}, {1, 0}}},
        WireCase{"truncated_json",
                 "{\"jsonrpc\":\"2.0\",\"id\":3,\n" + kPing,
                 {{nullptr, -32700}, {1, 0}}},
        WireCase{"invalid_utf8",
                 "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}\n",
                 {{nullptr, -32700}}},
        WireCase{"unknown_method", request(7, "resources/list"), {{7, -32601}}},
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
            {{nullptr, -32600}}},
        WireCase{"empty_batch", "[]\n", {{nullptr, -32600}}},
        WireCase{"scalar", "42\n\"ping\"\n", {{nullptr, -32600}, {nullptr, -32600}}},
        WireCase{
            "wrong_version", "{\"jsonrpc\":\"1.0\",\"id\":3,\"method\":\"ping\"}\n", {{3, -32600}}},
        WireCase{"no_version", "{\"id\":3,\"method\":\"ping\"}\n", {{3, -32600}}},
        WireCase{"null_id",
                 "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n",
                 {{nullptr, -32600}}},
        WireCase{"fraction_id",
                 "{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}\n",
                 {{nullptr, -32600}}},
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
        WireCase{"call_without_name", request(1, "tools/call", json::object()), {{1, -32602}}},
        WireCase{"unknown_tool", call(1, "fly"), {{1, -32602}}},
        WireCase{"arguments_not_object", call(1, "list", json::array()), {{1, -32602}}},
        WireCase{"missing_argument", call(1, "send", {{"target", "bob"}}), {{1, -32602}}},
        WireCase{
            "wrong_argument_type", call(1, "send", {{"target", 5}, {"body", "x"}}), {{1, -32602}}},
        WireCase{"unknown_argument", call(1, "list", {{"everything", true}}), {{1, -32602}}},
        WireCase{"good_call_after_bad",
                 call(1, "list", {{"online_only", "yes"}}) + call(2, "list"),
                 {{1, -32602}, {2, 0}}}),
    [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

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

TEST(McpLongLines, OverLimitAnsweredAndSkippedUnderLimitServed) {
  nuv_test::TempHome home;
  fs::create_directories(home.path() / "owlery" / "bob");
  // A body of 1 MiB in one line goes through whole.
  const std::string body(std::size_t{1} << 20, 'x');
  auto replies = serve(call(1, "send", {{"target", "bob"}, {"body", body}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("result").at("structuredContent").at("status"), "queued");
  const auto stored = nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].body, body);

  // Over the limit: one error, and the server reads on from the next line.
  McpOptions small;
  small.max_line_bytes = 4096;
  replies =
      serve(call(1, "send", {{"target", "bob"}, {"body", std::string(5000, 'y')}}) + kPing, small);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].at("id"), nullptr);
  EXPECT_EQ(replies[0].at("error").at("code"), -32600);
  EXPECT_EQ(replies[1].at("id"), 1);
  EXPECT_EQ(nuv_test::read_messages(nuv_test::spool_path(home.path(), "bob")).size(), 1u);
}

TEST(McpTools, ListedWithSchemasAndReadOnlyHints) {
  const auto replies = serve(request(1, "tools/list"));
  ASSERT_EQ(replies.size(), 1u);
  const json& tools = replies[0].at("result").at("tools");
  const std::set<std::string> read_only = {"list", "whoami", "doctor", "inbox", "reservations"};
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
  const auto replies = serve(call(1, tool, std::move(arguments)), options);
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

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    if (traits_type::to_char_type(c) == '\n') {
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
};

// A server on fed input in its own thread; the input is closed and the thread joined on every
// path, so a failing test never leaves it running.
struct LiveServer {
  FedInput input_buffer;
  WatchedOutput output_buffer;
  std::istream in{&input_buffer};
  std::ostream out{&output_buffer};
  std::jthread thread;
  explicit LiveServer(McpOptions options)
      : thread([this, options] { nuv::cli::serve_mcp(in, out, options); }) {}
  ~LiveServer() {
    input_buffer.close();
    thread.join();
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
  const auto bad_state = serve(call(1, "join", {{"state", "asleep"}}), acting_as("alice"));
  ASSERT_EQ(bad_state.size(), 1u);
  EXPECT_EQ(bad_state[0].at("error").at("code"), -32602);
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
  replies = server.output_buffer.lines(2, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value()) << "the cancelled inbox call went on waiting";
  EXPECT_TRUE((*replies)[1].at("result").at("structuredContent").at("messages").empty());

  server.input_buffer.feed(call(3, "inbox", {{"wait_seconds", 60}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.input_buffer.close();
  replies = server.output_buffer.lines(3, std::chrono::seconds(20));
  ASSERT_TRUE(replies.has_value()) << "the end of input did not end the wait";
  EXPECT_EQ((*replies)[2].at("id"), 3);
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
  ASSERT_TRUE(nuv::send_result("alice", "bob", "pong").has_value());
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
    ids.push_back(reply.at("id"));
  }
  EXPECT_EQ(ids, (std::vector<json>{nullptr, 1, 2, 3, nullptr, 4}));
  EXPECT_EQ(r.out.back(), '\n');
}

}  // namespace
