// The per-perch message spool: <owlery>/<perch>/spool.db with one table `messages`.
// Every operation opens its own connection and closes it before returning. An operation that
// meets SQLITE_BUSY or SQLITE_LOCKED is started again after a short random pause, for up to
// 5000 ms in all, before that error is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/store.hpp"

namespace nuv {

// Result of spool_stats.
struct SpoolStats {
  std::int64_t message_count = 0;      // every row, delivered or not
  std::int64_t body_length_total = 0;  // sum of LENGTH(body); 0 for an empty table
};

// `perch` is the perch directory's real name: one path component below `owlery`
// (callers with a text id pass path_from_utf8(id)).
// A spool that is busy or locked is waited for; an operation gives up with SQLITE_BUSY once
// 5000 ms pass in which nobody committed to the spool, and after 60 s in any case.

// Opens the perch's spool, creating the perch directory, the file and the table when missing,
// and runs the two column upgrades (their failure ignored).
std::expected<StoreConnection, StoreError> open_spool(const std::filesystem::path& perch,
                                                      const std::filesystem::path& owlery);

// Undelivered messages that have not expired at this second.
std::expected<std::int64_t, StoreError> pending_count(const std::filesystem::path& perch,
                                                      const std::filesystem::path& owlery);

// Stores one message (ttl 0, not deferred) and then writes the empty .has-messages marker.
std::expected<void, StoreError> enqueue(const std::filesystem::path& perch, std::string_view from,
                                        std::string_view body, const std::filesystem::path& owlery);

// Row count and body length total of the perch's spool.
std::expected<SpoolStats, StoreError> spool_stats(const std::filesystem::path& perch,
                                                  const std::filesystem::path& owlery);

// Whole seconds since the UNIX epoch; throws FatalError "System clock before UNIX epoch".
std::int64_t unix_now();

// How often, in this process, a spool operation met SQLITE_BUSY or SQLITE_LOCKED and was
// started again: `operations` counts operations whose first attempt was busy (each would have
// failed without the retry), `attempts` every repeated attempt.
struct SpoolRetryStats {
  std::uint64_t operations = 0;
  std::uint64_t attempts = 0;
};
SpoolRetryStats spool_retry_stats();

}  // namespace nuv
