// The agent registry: <owlery>/.registry, mapping an agent id to its TCP address and pid.
// A listener enters itself (registry_register) and takes itself out again; send looks up,
// removes and prunes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/store.hpp"

namespace nuv {

// One row of `agents` as the doctor reads it.
struct RegistryEntry {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

// Opens (creating when missing) the registry with its `agents` table.
std::expected<StoreConnection, StoreError> open_registry(const std::filesystem::path& owlery);

// The registered pid of `id`; absent when there is no row and on every failure.
std::optional<std::uint32_t> registry_lookup_pid(std::string_view id,
                                                 const std::filesystem::path& owlery);

// The registered address text of `id`, unchanged; absent when there is no row and on every failure.
std::optional<std::string> registry_lookup_address(std::string_view id,
                                                   const std::filesystem::path& owlery);

// Deletes the row of `id`; removing an id without a row succeeds.
std::expected<void, StoreError> registry_remove(std::string_view id,
                                                const std::filesystem::path& owlery);

// Enters `id` at `address` (socket-address text) with its pid and start time, replacing any
// row of the same id.
std::expected<void, StoreError> registry_register(std::string_view id, std::string_view address,
                                                  std::uint32_t pid, std::string_view started,
                                                  const std::filesystem::path& owlery);

// Deletes the row of `id` only while it still names `pid`, so that a process never takes out
// the row of another one that has since registered the same id. True when a row went.
std::expected<bool, StoreError> registry_remove_if_pid(std::string_view id, std::uint32_t pid,
                                                       const std::filesystem::path& owlery);

// Deletes every row whose process is not alive (rows that do not map are kept);
// stops at the first failed delete.
std::expected<void, StoreError> registry_prune(const std::filesystem::path& owlery);

}  // namespace nuv
