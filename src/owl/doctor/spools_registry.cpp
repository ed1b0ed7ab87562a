// The spool capacity check and the agent registry check.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/net.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/doctor.hpp"
#include "owl/doctor/listing.hpp"

namespace nuv {
namespace {

constexpr std::uint64_t kMaxMessages = 100;
constexpr std::uint64_t kMaxBodyBytes = 512000;
constexpr std::chrono::milliseconds kProbeTimeout{200};
constexpr std::string_view kUnparsableAddress = "127.0.0.1:0";
constexpr std::string_view kRegistryQuery = "SELECT id, address, pid FROM agents";

// Bytes as whole KB: the quotient as a double rounded to nearest, exact halves to even
// (1536 and 2560 both give 2); nearbyint follows the default round-to-nearest-even mode.
// The rounded value is whole and below 2^54, so it converts to an integer exactly.
std::string kilobytes(std::uint64_t bytes) {
  const double rounded = std::nearbyint(static_cast<double>(bytes) / 1024.0);
  return std::to_string(static_cast<std::uint64_t>(rounded));
}

std::expected<RegistryEntry, StoreError> map_entry(const StoreRow& row) {
  auto id = read_text(row, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto address = read_text(row, 1);
  if (!address) return std::unexpected(std::move(address.error()));
  auto pid = read_uint32(row, 2);
  if (!pid) return std::unexpected(std::move(pid.error()));
  return RegistryEntry{std::move(*id), std::move(*address), *pid};
}

// True when a TCP connection to the entry's address opens within the probe time-out.
// An address that does not parse is probed at loopback port 0, which never answers.
bool address_answers(std::string_view address) {
  auto endpoint = parse_socket_address(address);
  if (!endpoint) endpoint = parse_socket_address(kUnparsableAddress);
  if (!endpoint) return false;
  // The stream closes as it goes out of scope; nothing is sent or read.
  return connect_tcp(*endpoint, kProbeTimeout).has_value();
}

}  // namespace

std::vector<CheckResult> check_spools() {
  std::vector<CheckResult> findings;
  const std::filesystem::path owlery = owlery_dir();
  const auto entries = doctor_detail::list_directory(owlery);
  if (!entries) return findings;

  for (const std::filesystem::path& perch : *entries) {
    if (!is_dir(perch)) continue;
    // The spool is opened under the directory's real name; the text form (with U+FFFD for
    // bytes that are not text) only names the finding, so no look-alike directory is made.
    const auto stats = spool_stats(perch.filename(), owlery);
    if (!stats) continue;
    const auto messages = static_cast<std::uint64_t>(stats->message_count);
    const auto bytes = static_cast<std::uint64_t>(stats->body_length_total);
    if (messages <= kMaxMessages && bytes <= kMaxBodyBytes) continue;
    findings.push_back(
        {"spool:" + path_text(perch.filename()), CheckStatus::Warn,
         std::to_string(messages) + " messages, " + kilobytes(bytes) + "KB -- consider draining"});
  }
  if (findings.empty()) {
    findings.push_back({"spool capacity", CheckStatus::Pass, "all spools within limits"});
  }
  return findings;
}

CheckResult check_registry(bool fix) {
  const std::filesystem::path owlery = owlery_dir();
  const std::filesystem::path registry = owlery / ".registry";
  if (!path_exists(registry)) {
    return {"registry", CheckStatus::Pass, "no registry database (normal if never used TCP)"};
  }
  std::vector<RegistryEntry> entries;
  {
    // Opened bare: the file exists, and this check neither sets pragmas nor creates the
    // table. The connection is closed again before the probes and the cleanup.
    auto connection = open_connection(registry);
    if (!connection) {
      return {"registry", CheckStatus::Fail, "cannot open registry: " + connection.error().message};
    }
    auto rows =
        fetch_all<RegistryEntry>(*connection, kRegistryQuery, RowMapping<RegistryEntry>(map_entry));
    if (!rows) return {"registry", CheckStatus::Pass, "empty registry (no agents table)"};
    entries = std::move(*rows);
  }
  if (entries.empty()) return {"registry", CheckStatus::Pass, "no entries"};

  std::uint32_t alive = 0;
  std::uint32_t stale = 0;
  for (const RegistryEntry& entry : entries) {
    // Both probes are made for every entry, whatever the first one found.
    const bool process_alive = is_owl_process_alive(entry.pid, std::nullopt);
    const bool answers = address_answers(entry.address);
    if (process_alive && answers) {
      ++alive;
    } else {
      ++stale;
    }
  }

  const std::string counts = std::to_string(alive) + " alive, " + std::to_string(stale) + " stale";
  if (stale > 0 && fix) {
    // A failed cleanup is ignored. Only rows whose process is dead go, and the counts
    // stay those measured above.
    (void)registry_prune(owlery);
    return {"registry", CheckStatus::Warn, counts + " -- cleaned"};
  }
  if (stale > 0) return {"registry", CheckStatus::Warn, counts};
  return {"registry", CheckStatus::Pass, std::to_string(alive) + " entries, all healthy"};
}

}  // namespace nuv
