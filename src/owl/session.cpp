/*
 * Answers which owl a caller is by scanning the perch directories of the owlery and reading each
 * info.json. session_owl sorts valid perch ids into three groups in one pass: live or not live
 * perches holding the session id, and live perches naming the agent as pid or parent pid. A
 * session match wins over an agent match. lineage_owl repeats the agent search for each pid from
 * nearest outward. agent_session_owl looks for a live perch of a given mode and pid that holds any
 * session id. which_owl tries the given id, then NUV_OWL, then OWL, and falls back to session_owl.
 */
#include "owl/session.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// An empty string counts as not set, so NUV_OWL set to "" falls through to OWL.
std::optional<std::string> nonempty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> session_owl(
    std::string_view session_id, std::optional<std::uint32_t> agent) {
  // With neither a session nor an agent there is nothing to match, so the owlery is not read.
  if (session_id.empty() && !agent) return std::nullopt;
  std::vector<std::string> live_of_session, dead_of_session, of_agent;
  std::error_code ec;
  // An iteration error, such as an owlery that does not exist, ends the scan with whatever was
  // gathered so far.
  for (fs::directory_iterator it(owlery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto info = read_info(it->path());
    if (!info) continue;
    const auto name = path_utf8(it->path().filename());
    if (!name || !is_valid_perch_id(*name)) continue;
    if (!session_id.empty() && info->session_id == session_id) {
      (is_perch_dir_live(it->path()) ? live_of_session : dead_of_session).push_back(*name);
      continue;
    }
    if (!agent) continue;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    // Only a pid held as a 32-bit number can match; parent_pid is compared through the optional.
    if (((pid && *pid == *agent) || info->parent_pid == agent) && is_perch_dir_live(it->path()))
      of_agent.push_back(*name);
  }
  // The listing order is the file system's; the first by name is the same answer every time.
  for (auto* found : {&live_of_session, &dead_of_session}) {
    if (!found->empty()) return *std::ranges::min_element(*found);
  }
  if (of_agent.size() == 1) return of_agent.front();
  if (of_agent.empty()) return std::nullopt;
  std::ranges::sort(of_agent);
  std::string names;
  // For example, "a, b", in sorted order, so the error text is the same every time.
  for (const auto& name : of_agent) names += (names.empty() ? "" : ", ") + name;
  return std::unexpected("no single owl id: the owls " + names +
                         " all belong to this agent process");
}

std::expected<std::optional<std::string>, std::string> lineage_owl(
    std::span<const std::uint32_t> lineage) {
  for (const std::uint32_t pid : lineage) {
    auto found = session_owl("", pid);
    // The nearest process that yields an owl or an error decides; later ancestors are not looked
    // at.
    if (!found || *found) return found;
  }
  return std::nullopt;
}

std::optional<std::string> agent_session_owl(std::uint32_t agent, std::string_view mode) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(owlery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto info = read_info(it->path());
    // A perch joined by hand (no session id) is not a host session's, whatever its pid.
    if (!info || info->session_id.empty() || info->mode != mode) continue;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    if (!pid || *pid != agent) continue;
    const auto name = path_utf8(it->path().filename());
    if (!name || !is_valid_perch_id(*name) || !is_perch_dir_live(it->path())) continue;
    found.push_back(*name);
  }
  if (found.empty()) return std::nullopt;
  return *std::ranges::min_element(found);
}

std::expected<std::optional<Identity>, std::string> which_owl(const IdentityQuery& query) {
  // The first non-empty source wins, so a given id hides both variables and the session.
  if (auto given = nonempty(query.given)) return Identity{*given, IdentitySource::Given};
  if (auto named = nonempty(query.nuv_owl)) return Identity{*named, IdentitySource::Environment};
  if (auto named = nonempty(query.owl)) return Identity{*named, IdentitySource::Environment};
  auto found = session_owl(query.session_id, query.agent);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return Identity{std::move(**found), IdentitySource::Session};
}

}  // namespace nuv
