#include "common/registry.hpp"

#include <utility>
#include <vector>

#include "common/process.hpp"

namespace nuv {
namespace {

// SQLite keeps this text, less "IF NOT EXISTS", in sqlite_master; the listening agents
// create the same table, so the text and its indentation stay exactly as they are.
constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kDeleteAgent = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectIdsAndPids = "SELECT id, pid FROM agents";
constexpr std::string_view kRegisterAgent =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteAgentOfPid = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";

// Looks one column up by id; every failure, a missing row included, reads as absent.
template <class T>
std::optional<T> lookup(std::string_view id, const std::filesystem::path& owlery,
                        std::string_view sql, const RowMapping<T>& map) {
  auto connection = open_registry(owlery);
  if (!connection) return std::nullopt;
  const StoreParam params[] = {id};
  auto value = fetch_one<T>(*connection, sql, params, map);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::expected<StoreConnection, StoreError> open_registry(const std::filesystem::path& owlery) {
  return open_store(owlery / ".registry", kCreateAgents);
}

std::optional<std::uint32_t> registry_lookup_pid(std::string_view id,
                                                 const std::filesystem::path& owlery) {
  return lookup<std::uint32_t>(id, owlery, kSelectPid,
                               [](const StoreRow& row) { return read_uint32(row, 0); });
}

std::optional<std::string> registry_lookup_address(std::string_view id,
                                                   const std::filesystem::path& owlery) {
  return lookup<std::string>(id, owlery, kSelectAddress,
                             [](const StoreRow& row) { return read_text(row, 0); });
}

std::expected<void, StoreError> registry_remove(std::string_view id,
                                                const std::filesystem::path& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const StoreParam params[] = {id};
  // The count is not used: removing an id without a row succeeds.
  auto deleted = run_statement(*connection, kDeleteAgent, params);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

std::expected<void, StoreError> registry_register(std::string_view id, std::string_view address,
                                                  std::uint32_t pid, std::string_view started,
                                                  const std::filesystem::path& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const StoreParam params[] = {id, address, std::int64_t{pid}, started};
  auto stored = run_statement(*connection, kRegisterAgent, params);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

std::expected<bool, StoreError> registry_remove_if_pid(std::string_view id, std::uint32_t pid,
                                                       const std::filesystem::path& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::unexpected(std::move(connection.error()));
  const StoreParam params[] = {id, std::int64_t{pid}};
  auto deleted = run_statement(*connection, kDeleteAgentOfPid, params);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return *deleted > 0;
}

std::expected<void, StoreError> registry_prune(const std::filesystem::path& owlery) {
  auto connection = open_registry(owlery);
  if (!connection) return std::unexpected(std::move(connection.error()));

  // Liveness is tested row by row while reading. A row whose id is not text or whose pid is
  // not a 32-bit unsigned integer does not map, so it is never pruned. Live rows map to
  // nothing and are dropped here too.
  const RowMapping<std::optional<std::string>> dead_id =
      [](const StoreRow& row) -> std::expected<std::optional<std::string>, StoreError> {
    auto id = read_text(row, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    const auto pid = read_uint32(row, 1);
    if (!pid) return std::unexpected(pid.error());
    // A row holds no start time to check a reused pid against; a zombie is dead all the same.
    if (is_owl_process_alive(*pid, std::nullopt)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*id));
  };
  auto rows = fetch_all(*connection, kSelectIdsAndPids, dead_id);
  if (!rows) return std::unexpected(std::move(rows.error()));

  // Deleted only once every row was read; each delete is its own transaction, and the first
  // failure ends the run with the later ids left in place.
  for (const auto& id : *rows) {
    if (!id) continue;
    const StoreParam params[] = {std::string_view(*id)};
    auto deleted = run_statement(*connection, kDeleteAgent, params);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

}  // namespace nuv
