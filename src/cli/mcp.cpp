#include "cli/mcp.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "cli/env.hpp"
#include "common/info.hpp"
#include "owl/session.hpp"

namespace nuv::cli {

int mcp_main(std::optional<std::string> id, std::string version) {
  use_binary_stdio();
  std::ios::sync_with_stdio(false);
  McpOptions options;
  // The first steps of the one rule; the agent's session is asked per call (owl_of_agent), as
  // the hook may join after the server started.
  IdentityQuery query = environment_query();
  query.given = std::move(id);
  if (auto found = which_owl(query); found && *found) options.owl_id = std::move((*found)->id);
  options.version = std::move(version);
  // The reading thread may wait for input for ever; with nobody left to hear the replies, the
  // process ends here, once no call is between a written reply and its mark.
  options.on_output_lost = [] { std::_Exit(1); };
  if (const auto every = env_nonempty("NUV_MCP_PROGRESS_SECONDS")) {
    char* end = nullptr;
    const double seconds = std::strtod(every->c_str(), &end);
    if (end != every->c_str() && *end == '\0' && seconds >= 0.01 && seconds <= 3600) {
      options.progress_interval =
          std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
    }
  }
  serve_mcp(std::cin, std::cout, options);
  return std::cout.good() ? 0 : 1;
}

}  // namespace nuv::cli
