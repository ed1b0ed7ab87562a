/*
 * Builds the table rows of the five reservation tools and runs a tools/call for one of them. It
 * turns the checked JSON arguments into a call to the library's reserve, release, list, claim or
 * unclaim operation. Relative paths from the client are resolved against the working directory,
 * which is taken once at the first call, and client_relative keeps a trailing directory name from
 * being doubled. Each outcome is serialized with to_json and returned twice: as text content and,
 * parsed back, as structuredContent, which the output schemas describe member for member.
 */
#include "cli/mcp_reserve.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "cli/mcp_schema.hpp"
#include "common/text.hpp"
#include "owl/reserve.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json text_schema(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

// One held reservation, shared by reserve's conflicts and the reservations listing; closed_object
// makes all five members required and allows no others.
json held_schema() {
  return closed_object({{"path", {{"type", "string"}}},
                        {"holder", {{"type", "string"}}},
                        {"exclusive", {{"type", "boolean"}}},
                        {"expires_at", {{"type", "integer"}}},
                        {"reason", {{"type", "string"}}}});
}

json list_of(json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

// Bounds the TTL to 1..kMaxReservationTtl, so zero, negative or oversized values are refused by
// the input check before a tool runs.
json ttl_schema() {
  return {{"type", "integer"},
          {"minimum", 1},
          {"maximum", kMaxReservationTtl},
          {"description", "Seconds until it expires (default 3600)"}};
}

// The same outcome text goes into content and, parsed, into structuredContent; is_error only sets
// isError, so a conflict still carries its full outcome.
json result(const std::string& outcome_json, bool is_error) {
  return {{"content", json::array({{{"type", "text"}, {"text", outcome_json}}})},
          {"structuredContent", json::parse(outcome_json)},
          {"isError", is_error}};
}

// A failure that has no outcome carries text alone and no structuredContent, so the closed output
// schema never has to describe it.
json failure(std::string_view message) {
  return {{"content", json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

// An absent member gives an empty list; the arguments were already checked against the input
// schema, so each item is a string here.
std::vector<std::string> strings(const json& args, const char* name) {
  std::vector<std::string> out;
  if (args.contains(name))
    for (const auto& item : args.at(name)) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

// Only reservations is marked read-only; the other four change stored state. Because every output
// schema is a closed object, a member that to_json adds or drops makes structuredContent fail
// validation.
std::vector<ReservationTool> reservation_tools() {
  std::vector<ReservationTool> tools;
  tools.push_back(
      {"reserve", "Reserve files",
       "Reserve files, directories (everything below) or globs (*, ?, **) for this owl before "
       "changing them, so that other agents are stopped before they edit them. All or nothing: "
       "when another live owl holds a conflicting reservation, nothing is reserved and the "
       "conflicts say who holds what, until when and why (ask them with send). Reserving again "
       "renews. Relative paths are taken from the directory the agent host started this server in.",
       input_schema(
           {{"paths",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description", "Files, directories or globs"}}},
            {"shared", {{"type", "boolean"}, {"description", "Let others hold it shared too"}}},
            {"ttl_seconds", ttl_schema()},
            {"reason", text_schema("Why: shown to whoever meets the reservation")}},
           {"paths"}),
       closed_object({{"owl_id", {{"type", "string"}}},
                      {"granted", list_of(closed_object({{"path", {{"type", "string"}}},
                                                         {"exclusive", {{"type", "boolean"}}},
                                                         {"expires_at", {{"type", "integer"}}}}))},
                      {"conflicts", list_of(held_schema())}}),
       false});
  tools.push_back(
      {"release", "Release reservations",
       "Give up this owl's reservations of the given paths, or all of them.",
       input_schema(
           {{"paths", {{"type", "array"}, {"items", {{"type", "string"}}}}},
            {"all", {{"type", "boolean"}, {"description", "Every reservation of this owl"}}}},
           {}),
       closed_object(
           {{"owl_id", {{"type", "string"}}}, {"released", list_of({{"type", "string"}})}}),
       false});
  tools.push_back(
      {"reservations", "List reservations",
       "The live reservations and claims of every owl, or only the reservations that cover "
       "one path. Changes nothing.",
       input_schema({{"path", text_schema("Only the reservations that cover this path")}}, {}),
       closed_object({{"reservations", list_of(held_schema())},
                      {"claims", list_of(closed_object({{"key", {{"type", "string"}}},
                                                        {"holder", {{"type", "string"}}},
                                                        {"expires_at", {{"type", "integer"}}},
                                                        {"reason", {{"type", "string"}}}}))}}),
       true});
  // A lost claim still needs holder, expires_at and reason, since closed_object requires every
  // member.
  tools.push_back(
      {"claim", "Claim a task",
       "Claim a name (a task, an issue number) for this owl. Exactly one owl wins; when "
       "another live owl holds it, the result names the holder.",
       input_schema({{"key", text_schema("The name to claim")},
                     {"ttl_seconds", ttl_schema()},
                     {"reason", text_schema("Why, for whoever meets the claim")}},
                    {"key"}),
       closed_object({{"owl_id", {{"type", "string"}}},
                      {"key", {{"type", "string"}}},
                      {"granted", {{"type", "boolean"}}},
                      {"holder", {{"type", "string"}}},
                      {"expires_at", {{"type", "integer"}}},
                      {"reason", {{"type", "string"}}}}),
       false});
  tools.push_back(
      {"unclaim", "Give up a claim",
       "Give up this owl's claim of a name, so that another owl can claim it; never another "
       "owl's claim.",
       input_schema({{"key", text_schema("The name claimed")}}, {"key"}),
       closed_object({{"owl_id", {{"type", "string"}}},
                      {"key", {{"type", "string"}}},
                      {"released", {{"type", "boolean"}}}}),
       false});
  return tools;
}

// Example: with base /h/proj/src and given "proj/src/a.cpp", when /h/proj/src/proj does not exist,
// k starts at min(3, 2) = 2. The last two base names (proj, src) equal the first two given names,
// so the result is /h/proj/src/a.cpp.
fs::path client_relative(std::string_view given, const fs::path& base) {
  const fs::path path = path_from_utf8(given);
  // Joining a path that is absolute yields that path, and an empty base (the directory could not
  // be read) leaves a relative path relative.
  if (path.is_absolute() || path.has_root_directory() || base.empty()) return base / path;
  // An agent names files from the top of its project; a server started further down (its
  // directory ends in "src") must not read "src/a.cpp" as "src/src/a.cpp". The longest run of
  // names that ends the base and starts the path is taken once, unless the doubled path's
  // first name really exists there.
  const fs::path base_relative = base.relative_path();
  std::vector<fs::path> base_names(base_relative.begin(), base_relative.end());
  std::vector<fs::path> names(path.begin(), path.end());
  // When the first given name exists under base, as lib/lib does, the doubled path is what was
  // meant and is kept. An empty given path also falls through to a plain join.
  if (!names.empty() && !path_exists(base / names.front())) {
    // Trying the longest overlap first strips as much as possible. k never reaches the full name
    // count, so at least one name always remains, and a one-name path such as "src" is never
    // stripped.
    for (std::size_t k = std::min(base_names.size(), names.size() - 1); k > 0; --k) {
      // Compares the last k names of base with the first k names of the given path.
      if (std::equal(base_names.end() - static_cast<std::ptrdiff_t>(k), base_names.end(),
                     names.begin())) {
        fs::path rest;
        for (std::size_t i = k; i < names.size(); ++i) rest /= names[i];
        return base / rest;
      }
    }
  }
  return base / path;
}

std::optional<json> run_reservation_tool(std::string_view name, const json& args,
                                         const std::expected<std::string, std::string>& owl) {
  // The client's directory: the one the host started this server in.
  static const fs::path base = [] {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path() : here;
  }();
  auto resolved = [&](std::vector<std::string> paths) {
    for (std::string& path : paths) path = path_text(client_relative(path, base));
    return paths;
  };
  // reservations is handled before the owl check, so listing works even when no owl is set.
  if (name == "reservations") {
    std::optional<std::string> path;
    if (args.contains("path"))
      path = path_text(client_relative(args.at("path").get<std::string>(), base));
    const auto listed = reservations_result(path, base);
    if (!listed) return failure(listed.error());
    return result(to_json(*listed), false);
  }
  // nullopt tells the caller the name is none of the five reservation tools.
  if (name != "reserve" && name != "release" && name != "claim" && name != "unclaim")
    return std::nullopt;
  // The four writing tools need an owl; the error becomes, for example, "claim: " followed by the
  // owl lookup's message.
  if (!owl) return failure(std::string(name) + ": " + owl.error());
  // ttl and reason are read for every writing tool but only reserve and claim use them.
  const std::int64_t ttl = args.value("ttl_seconds", kDefaultReservationTtl);
  const std::string reason = args.value("reason", std::string());
  if (name == "reserve") {
    ReserveRequest request;
    request.owl_id = *owl;
    request.paths = resolved(strings(args, "paths"));
    request.cwd = base;
    request.shared = args.value("shared", false);
    request.ttl_seconds = ttl;
    request.reason = reason;
    const auto reserved = reserve_result(request);
    if (!reserved) return failure(reserved.error());
    // isError is set whenever conflicts is non-empty, while the granted and conflict lists still
    // reach the client.
    return result(to_json(*reserved), !reserved->conflicts.empty());
  }
  if (name == "release") {
    const bool all = args.value("all", false);
    const auto paths = resolved(strings(args, "paths"));
    // With neither paths nor all, nothing is released and the call fails with this message.
    if (!all && paths.empty()) return failure("release: give paths or all");
    const auto released = release_result(*owl, paths, all, base);
    if (!released) return failure(released.error());
    return result(to_json(*released), false);
  }
  if (name == "unclaim") {
    // key is required by the input schema, so at() finds it.
    const auto unclaimed = unclaim_result(*owl, args.at("key").get<std::string>());
    if (!unclaimed) return failure(unclaimed.error());
    return result(to_json(*unclaimed), false);
  }
  // Only claim is left here. A lost claim sets isError but still names the holder in
  // structuredContent.
  const auto claimed = claim_result(*owl, args.at("key").get<std::string>(), ttl, reason);
  if (!claimed) return failure(claimed.error());
  return result(to_json(*claimed), !claimed->granted);
}

}  // namespace nuv::cli
