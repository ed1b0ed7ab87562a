// The reservation tools of the MCP server: reserve, release, reservations (read-only), claim
// and unclaim, each a row for the server's tool table and a handler.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuv::cli {

struct ReservationTool {
  std::string name;
  std::string title;
  std::string description;
  nlohmann::ordered_json input;
  nlohmann::ordered_json output;
  bool read_only = false;
};

// The rows, in the order tools/list shows them.
std::vector<ReservationTool> reservation_tools();

// `given` as a path from the client's directory `base`: absolute as it is; relative joined to
// `base`, except that names that repeat the end of `base` ("src/a.cpp" from ".../src") are
// not doubled when the doubled path's first name does not exist there.
std::filesystem::path client_relative(std::string_view given, const std::filesystem::path& base);

// The tools/call result of the reservation tool `name` with `args` (already checked against
// its input schema), acting for `owl`; nothing when `name` is no reservation tool. A conflict
// is a result with isError set that still carries the outcome.
std::optional<nlohmann::ordered_json> run_reservation_tool(
    std::string_view name, const nlohmann::ordered_json& args,
    const std::expected<std::string, std::string>& owl);

}  // namespace nuv::cli
