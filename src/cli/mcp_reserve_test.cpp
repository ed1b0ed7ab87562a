// The reservation tools served over MCP: reserve, a conflict, reservations, release, claim.
#include "cli/mcp_reserve.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp.hpp"
#include "cli/mcp_schema.hpp"
#include "cli/mcp_tools.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// A path as reservations store and print it: '/' between names on every platform.
std::string stored_form(const std::filesystem::path& path) {
  // Backslashes become slashes, so the comparison with released paths holds on every platform.
  std::string text = nuv::path_text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The result of one tools/call of `tool` acting for `owl`.
json call_tool(const std::string& owl, const std::string& tool, json arguments) {
  // id 1 for the call and id 0 for the initialize that must open the session.
  const json message = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
  const json initialize = {{"jsonrpc", "2.0"},
                           {"id", 0},
                           {"method", "initialize"},
                           {"params",
                            {{"protocolVersion", "2025-11-25"},
                             {"capabilities", json::object()},
                             {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
  // Both requests go in one stream. serve_mcp returns only after the input has ended and every
  // request read is answered, so out then holds both reply lines.
  std::istringstream in(initialize.dump() + "\n" + message.dump() + "\n");
  std::ostringstream out;
  nuv::cli::McpOptions options;
  options.owl_id = owl;
  nuv::cli::serve_mcp(in, out, options);
  // The second line: the first answers the initialize.
  const std::string text = out.str();
  const auto second = text.find('\n') + 1;
  // Parsing without exceptions gives a discarded value on bad text; contains("result") is then
  // false, and the raw output is printed.
  const json reply = json::parse(text.substr(second), nullptr, false);
  EXPECT_TRUE(reply.contains("result")) << out.str();
  // A missing result gives null, so the caller's at() calls fail the test instead of reading
  // garbage.
  return reply.value("result", json());
}

// Matches by name in nuv::cli::mcp_tools(). An unknown name records a failure and returns an empty
// schema, which any value conforms to.
json output_schema(const std::string& tool) {
  for (const json& t : nuv::cli::mcp_tools())
    if (t.at("name") == tool) return t.at("outputSchema");
  ADD_FAILURE() << "no tool " << tool;
  return json::object();
}

void expect_conforms(const json& result, const std::string& tool) {
  // ASSERT returns only from this helper, not from the calling test.
  ASSERT_TRUE(result.contains("structuredContent")) << result.dump();
  const auto mismatch =
      nuv::cli::schema_mismatch(output_schema(tool), result.at("structuredContent"));
  EXPECT_FALSE(mismatch.has_value()) << tool << ": " << mismatch.value_or("");
}

TEST(McpReservationTools, ReserveConflictListReleaseClaim) {
  // alice and bob both join with the pid of one started child process, in a home of this test's
  // own.
  nuv_test::TempHome home;
  auto process = nuv_test::ChildProcess::start();
  ASSERT_TRUE(process.has_value());
  for (const char* id : {"alice", "bob"}) {
    nuv::JoinRequest request;
    request.id = id;
    request.pid = process->pid();
    ASSERT_TRUE(nuv::join_result(request).has_value());
  }
  // Absolute and weakly canonical, so client_relative leaves it unchanged and the stored path can
  // be compared with what release returns.
  const std::string file = stored_form(fs::weakly_canonical(home.path()) / "x.cpp");

  const json reserved = call_tool("alice", "reserve", {{"paths", {file}}, {"reason", "mine"}});
  EXPECT_EQ(reserved.at("isError"), false);
  expect_conforms(reserved, "reserve");
  EXPECT_EQ(reserved.at("structuredContent").at("granted").size(), 1u);

  // shared defaults to false, so bob's reserve of the same file conflicts with alice's and names
  // her as holder.
  const json refused = call_tool("bob", "reserve", {{"paths", {file}}});
  EXPECT_EQ(refused.at("isError"), true);
  expect_conforms(refused, "reserve");
  EXPECT_EQ(refused.at("structuredContent").at("conflicts").at(0).at("holder"), "alice");

  // bob lists alice's reservation: the listing covers every owl, not only the caller.
  const json listed = call_tool("bob", "reservations", json::object());
  EXPECT_EQ(listed.at("isError"), false);
  expect_conforms(listed, "reservations");
  EXPECT_EQ(listed.at("structuredContent").at("reservations").size(), 1u);

  // all releases alice's reservation and returns its path in the same stored form.
  const json released = call_tool("alice", "release", {{"all", true}});
  expect_conforms(released, "release");
  EXPECT_EQ(released.at("structuredContent").at("released").at(0), file);

  const json claimed = call_tool("alice", "claim", {{"key", "issue-24"}});
  expect_conforms(claimed, "claim");
  EXPECT_EQ(claimed.at("structuredContent").at("granted"), true);
  // A second claim of the same key loses: isError is true, yet the outcome still names alice.
  const json lost = call_tool("bob", "claim", {{"key", "issue-24"}});
  EXPECT_EQ(lost.at("isError"), true);
  EXPECT_EQ(lost.at("structuredContent").at("holder"), "alice");
}

TEST(McpReservationTools, UnclaimGivesUpOnlyTheOwlsOwnClaim) {
  nuv_test::TempHome home;
  auto process = nuv_test::ChildProcess::start();
  ASSERT_TRUE(process.has_value());
  for (const char* id : {"alice", "bob"}) {
    nuv::JoinRequest request;
    request.id = id;
    request.pid = process->pid();
    ASSERT_TRUE(nuv::join_result(request).has_value());
  }
  ASSERT_EQ(call_tool("alice", "claim", {{"key", "task-7"}}).at("isError"), false);
  // bob's unclaim of alice's key is no error result; it reports released false, and the refused
  // claim after it shows alice still holds the key.
  const json not_theirs = call_tool("bob", "unclaim", {{"key", "task-7"}});
  expect_conforms(not_theirs, "unclaim");
  EXPECT_EQ(not_theirs.at("structuredContent").at("released"), false);
  EXPECT_EQ(call_tool("bob", "claim", {{"key", "task-7"}}).at("isError"), true);
  // Only the holder's unclaim frees the key, which bob can then claim.
  const json given_up = call_tool("alice", "unclaim", {{"key", "task-7"}});
  expect_conforms(given_up, "unclaim");
  EXPECT_EQ(given_up.at("isError"), false);
  EXPECT_EQ(given_up.at("structuredContent").at("released"), true);
  EXPECT_EQ(call_tool("bob", "claim", {{"key", "task-7"}}).at("structuredContent").at("granted"),
            true);
}

// A server started in a project's "src" takes "src/a.cpp" as the agent meant it: once.
TEST(McpReservationTools, RelativePathsFromTheClientsDirectoryNeverDoubled) {
  nuv_test::TempHome home;
  const fs::path top = fs::weakly_canonical(home.path());
  const fs::path src = top / "proj" / "src";
  // Creates src and src/net; because src/net exists, "net/a.cpp" is joined without trying to strip
  // anything.
  fs::create_directories(src / "net");
  // top/lib/lib exists, so "lib/x.cpp" from base top/lib keeps the doubled name and becomes
  // lib/lib/x.cpp.
  fs::create_directories(top / "lib" / "lib");
  struct Case {
    fs::path base;
    std::string given;
    fs::path expected;
  };
  // "proj/src/a.cpp" drops two names, "src/a.cpp" one, and a lone "src" none; the absolute path is
  // kept as given.
  const Case cases[] = {
      {src, "a.cpp", src / "a.cpp"},
      {src, "src/a.cpp", src / "a.cpp"},
      {src, "proj/src/a.cpp", src / "a.cpp"},
      {src, "net/a.cpp", src / "net" / "a.cpp"},
      {src, "src", src / "src"},                                  // one name: itself
      {top / "lib", "lib/x.cpp", top / "lib" / "lib" / "x.cpp"},  // "lib/lib" is real
      {src, nuv::path_text(top / "other.cpp"), top / "other.cpp"},
  };
  for (const Case& c : cases) {
    // Both sides are lexically normalized, so separators and dot names do not affect the
    // comparison.
    EXPECT_EQ(nuv::cli::client_relative(c.given, c.base).lexically_normal(),
              c.expected.lexically_normal())
        << c.given << " from " << nuv::path_text(c.base);
  }
}

}  // namespace
