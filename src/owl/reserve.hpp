// Reservations of paths and claims of names: an owl says which files it is changing (or which
// task it has taken) so that no other owl changes them by accident. Both live in one SQLite
// file, <home>/reservations.db, and both end when they expire, when their owl gives them up, or
// when their owl is no longer live: nothing a dead owl held ever blocks anyone.
//
// Paths are stored absolute and normalised: taken relative to the current directory, the
// symbolic links of the part that exists resolved, "." and ".." removed, "/" as the separator.
// A reservation covers its path and everything below it; a glob ("*" and "?" within one name,
// "**" across names) covers every path that matches it and everything below those. Two entries
// conflict when some path could be covered by both; for two globs that is decided
// conservatively: they conflict unless their fixed prefixes (the text before the first
// wildcard) differ before either ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv {

// How two paths are compared: byte for byte, or (Windows) without regard to ASCII letter case.
enum class PathCase { Sensitive, Insensitive };

#ifdef _WIN32
inline constexpr PathCase kPlatformPathCase = PathCase::Insensitive;
#else
inline constexpr PathCase kPlatformPathCase = PathCase::Sensitive;
#endif

inline constexpr std::int64_t kDefaultReservationTtl = 3600;
inline constexpr std::int64_t kMaxReservationTtl = 86400;

// <home>/reservations.db.
std::filesystem::path reservations_path();

// Ends every reservation and claim of `owl_id`: they belong to one life of the owl, which
// leave, stop and a join that starts a new life end. Does nothing (and creates nothing) when
// the store does not exist. The error names the store's failure.
std::expected<void, std::string> end_owl_holdings(std::string_view owl_id);

// Renews the reservations of `owl_id` that are due (a quarter of their lease gone) to their
// full lease from now, in one UPDATE; looks first with a reader, so that an owl holding nothing
// due writes nothing. Waits at most `busy_ms` for the store. True when something was renewed;
// false when nothing was due or there is no store (none is made).
std::expected<bool, std::string> renew_reservations(std::string_view owl_id, int busy_ms);

// True when `path` holds a wildcard ("*" or "?").
bool is_glob(std::string_view path);

// `given` (UTF-8) as an absolute normalised path with "/" separators, relative to `cwd`; the
// existing part's symbolic links are resolved, and so is a link whose target does not exist
// (a dangling link stands for what it points to); the rest (and any part from the first
// wildcard on) is normalised lexically. An error for an empty path.
std::expected<std::string, std::string> normalise_reservation_path(
    std::string_view given, const std::filesystem::path& cwd);

// The text two normalised paths are compared by: the path itself, or lower-cased (ASCII).
std::string path_key(std::string_view normalised, PathCase rules);

// True when the glob `pattern` matches all of `text` ("*" and "?" never match "/").
bool glob_matches(std::string_view pattern, std::string_view text);

// True when the entry `entry` (a key) covers the path `path` (a key without wildcards).
bool entry_covers(std::string_view entry, std::string_view path);

// True when some path could be covered by both entries (keys).
bool entries_conflict(std::string_view a, std::string_view b);

// One reservation as others see it.
struct HeldReservation {
  std::string path;
  std::string holder;
  bool exclusive = true;
  std::int64_t expires_at = 0;
  std::string reason;
};

// One reservation as reserve grants it.
struct GrantedReservation {
  std::string path;
  bool exclusive = true;
  std::int64_t expires_at = 0;
};

struct ReserveRequest {
  std::string owl_id;
  std::vector<std::string> paths;  // as given: relative to `cwd`, or absolute
  bool shared = false;
  std::int64_t ttl_seconds = kDefaultReservationTtl;
  std::string reason;
  std::filesystem::path cwd;  // empty: the current directory
  // A reservation of the root, the user's home (`user_home`, when known) or a folder above it,
  // or a bare "**", would stop nearly every write: refused unless forced.
  bool force = false;
  std::filesystem::path user_home{};
};

// What reserve reports: either every path granted, or nothing granted and the conflicts.
// `notes` are for the person (not part of the JSON record): a forced broad reservation, a path
// that does not exist yet.
struct ReserveOutcome {
  std::string owl_id;
  std::vector<GrantedReservation> granted;
  std::vector<HeldReservation> conflicts;
  std::vector<std::string> notes{};
};

// Why reserving the normalised `path` (as given: `given`) would stop nearly every write (the
// root, `user_home` or a folder above it, any of those followed by "/**", a bare "**");
// nothing when it would not.
std::optional<std::string> broad_reservation(std::string_view given, std::string_view path,
                                             const std::filesystem::path& user_home);

// Grants all paths or none, in one write transaction that first removes the expired entries
// and the entries of owls no longer live that it meets. Reserving again what the owl holds
// renews it. Errors: an invalid or not live owl, a bad path or ttl, a store failure.
std::expected<ReserveOutcome, std::string> reserve_result(const ReserveRequest& request);

// What release reports: the paths given up.
struct ReleaseOutcome {
  std::string owl_id;
  std::vector<std::string> released;
};

// Gives up the owl's own reservations of `paths` (normalised as reserve does), or all of them.
std::expected<ReleaseOutcome, std::string> release_result(std::string_view owl_id,
                                                          const std::vector<std::string>& paths,
                                                          bool all,
                                                          const std::filesystem::path& cwd);

// One claim as others see it.
struct HeldClaim {
  std::string key;
  std::string holder;
  std::int64_t expires_at = 0;
  std::string reason;
};

// What reservations reports: the live entries, in path (key) order.
struct ReservationsOutcome {
  std::vector<HeldReservation> reservations;
  std::vector<HeldClaim> claims;
};

// Every live reservation and claim, or (with `path`) the reservations that cover it. Changes
// nothing; a missing store reads as empty.
std::expected<ReservationsOutcome, std::string> reservations_result(
    const std::optional<std::string>& path, const std::filesystem::path& cwd);

// What claim reports: granted, or the holder that has it.
struct ClaimOutcome {
  std::string owl_id;
  std::string key;
  bool granted = false;
  std::string holder;
  std::int64_t expires_at = 0;
  std::string reason;
};

// Takes the name `key` for the owl unless another live owl holds it (one write transaction).
std::expected<ClaimOutcome, std::string> claim_result(std::string_view owl_id, std::string_view key,
                                                      std::int64_t ttl_seconds,
                                                      std::string_view reason);

// What unclaim reports.
struct UnclaimOutcome {
  std::string owl_id;
  std::string key;
  bool released = false;
};

// Gives up the owl's own claim of `key`; never another owl's.
std::expected<UnclaimOutcome, std::string> unclaim_result(std::string_view owl_id,
                                                          std::string_view key);

// The guard before an edit: the exclusive and shared reservations of live owls other than
// `self` that cover any of `targets` (absolute paths), each with the target it covers. An empty
// list when the store is missing; the error when it is locked for longer than `busy_ms`,
// corrupt or unreadable (the edit guard then stays out of the way and says so). Opens the store
// read-only and never creates it. An owl whose info.json names `session_id` counts as `self` too.
struct GuardHit {
  std::string target;
  HeldReservation held;
};
std::expected<std::vector<GuardHit>, std::string> reservation_guard(
    const std::vector<std::string>& targets, std::string_view self, std::string_view session_id,
    int busy_ms);

// The files staged in the git repository at `cwd` that an exclusive reservation of a live owl
// other than `self` covers; a staged rename counts by both its names. Git runs without a shell
// and lists names NUL-separated. Errors: git could not run or failed, or the store could not be
// read (locked past a five-second wait, corrupt, unreadable): the check fails closed.
std::expected<std::vector<GuardHit>, std::string> staged_conflicts(
    std::string_view self, const std::filesystem::path& cwd);

// What reservations --check finds in reservations.db.
struct ReservationsHealth {
  std::string path;                   // the store's file
  bool exists = false;                // a missing store is healthy: nothing is held
  std::string problem;                // why it could not be opened or read; empty when it could
  std::string integrity;              // "ok", or what PRAGMA integrity_check says is wrong
  std::vector<std::string> departed;  // holders no longer live whose entries are still there
  std::int64_t stale_entries = 0;     // their reservations and claims
  bool fixed = false;                 // --fix removed those entries
  bool healthy = false;               // opens, passes the check, and holds nothing stale
};

// Checks reservations.db: that it opens and reads (waiting out a writer up to five seconds),
// passes SQLite's integrity check, and holds no entries of owls that died or left; with `fix`
// those entries (and expired ones) are removed, in one transaction. Never creates the store.
ReservationsHealth reservations_check(bool fix);

// Compact JSON of each outcome.
std::string to_json(const ReserveOutcome& outcome);
std::string to_json(const ReleaseOutcome& outcome);
std::string to_json(const ReservationsOutcome& outcome);
std::string to_json(const ClaimOutcome& outcome);
std::string to_json(const UnclaimOutcome& outcome);
std::string staged_json(const std::vector<GuardHit>& hits);
std::string to_json(const ReservationsHealth& health);

}  // namespace nuv
