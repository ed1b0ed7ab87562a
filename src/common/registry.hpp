// The agent registry: <owlery>/.registry, mapping an agent id to its TCP address and pid.
// Rows are written by the listening agents; this side looks up, removes and prunes.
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

// Deletes every row whose process is not alive (rows that do not map are kept);
// stops at the first failed delete.
std::expected<void, StoreError> registry_prune(const std::filesystem::path& owlery);

}  // namespace nuv
