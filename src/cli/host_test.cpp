#include "cli/host.hpp"

#include <gtest/gtest.h>

namespace nuv::cli {
namespace {

// Each host's name leads back to it, and only those exact words name a host: hooks and set-up
// read the same words from the command line and from the configuration they write.
TEST(AgentHostTest, NamesAndWordsAgree) {
  for (const AgentHost host : {AgentHost::Claude, AgentHost::Codex, AgentHost::Gemini})
    EXPECT_EQ(agent_host_named(agent_host_name(host)), host) << agent_host_name(host);
  EXPECT_EQ(agent_host_name(AgentHost::Gemini), "gemini");
  for (const char* word : {"", "Claude", "codex ", "gemini-cli", "cursor"})
    EXPECT_EQ(agent_host_named(word), std::nullopt) << word;
}

}  // namespace
}  // namespace nuv::cli
