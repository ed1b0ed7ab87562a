// Building perches as the owls and the listening agents leave them, for tests of the commands:
// files written whole, info.json records, registry rows and spool rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_test {

// Writes `content` to `path` whole, creating missing parent directories; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Now as RFC 3339 UTC text to the second ("2026-12-16T08:50:12Z"), as owls record `started`.
std::string now_rfc3339();

// Writes <perch>/info.json with the required members (`started` now), `state` and, when given,
// `parent_pid`. Without `pid` the pid member is the text "unknown", which names no process.
void write_info(const std::filesystem::path& perch, std::string_view state,
                std::optional<std::uint32_t> pid,
                std::optional<std::uint32_t> parent_pid = std::nullopt);

// Enters `id` in the owlery's registry as a listening agent does; throws on failure.
void register_agent(const std::filesystem::path& owlery, std::string_view id,
                    std::string_view address, std::int64_t pid);

// One spool row as the tests write and read it.
struct SpoolRow {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  std::int64_t ttl_seconds = 0;
  std::int64_t delivered = 0;
  bool operator==(const SpoolRow&) const = default;
};

// Appends rows to the spool of the perch with real name `perch`; throws on failure.
void add_spool_rows(const std::filesystem::path& owlery, const std::filesystem::path& perch,
                    const std::vector<SpoolRow>& rows);

// Every row of an existing spool in id order; throws when it cannot be read.
std::vector<SpoolRow> spool_rows(const std::filesystem::path& owlery,
                                 const std::filesystem::path& perch);

// Every path below `root` (relative, sorted), each with its file content or "<dir>"/"<link>":
// a snapshot for proving that an operation changed nothing.
std::vector<std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace nuv_test
