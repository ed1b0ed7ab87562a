#include "owl/reserve.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/git_run.hpp"
#include "owl/send.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A glob's fixed prefix (its key up to the first wildcard), as SQL: the glob index holds it and
// the guard's reading looks it up, and SQLite uses the index only when both spell it alike.
#define NUV_GLOB_PREFIX                                                               \
  "substr(path_key, 1, CASE WHEN instr(path_key, '?') = 0 THEN instr(path_key, '*') " \
  "WHEN instr(path_key, '*') = 0 THEN instr(path_key, '?') "                          \
  "ELSE min(instr(path_key, '*'), instr(path_key, '?')) END - 1)"

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS reservations ("
    " owl_id TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " path_key TEXT NOT NULL,"
    " exclusive INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " is_glob INTEGER NOT NULL,"
    " ttl INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (owl_id, path_key));"
    "CREATE INDEX IF NOT EXISTS reservations_by_key ON reservations (path_key);"
    // An index of the glob flag alone would be preferred over the one of globs' prefixes below
    // (SQLite keeps no statistics here) and make the guard read every glob again.
    "DROP INDEX IF EXISTS reservations_globs;"
    "CREATE INDEX IF NOT EXISTS reservations_by_expiry ON reservations (expires_at);"
    "CREATE INDEX IF NOT EXISTS reservations_by_glob_prefix ON reservations (" NUV_GLOB_PREFIX
    ") WHERE is_glob = 1;"
    "CREATE TABLE IF NOT EXISTS claims ("
    " claim_key TEXT PRIMARY KEY,"
    " owl_id TEXT NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    // Who was refused what, so that they hear when it is free: one row per refused owl, path
    // asked for and entry in the way, removed when its notice goes out.
    "CREATE TABLE IF NOT EXISTS denials ("
    " denied TEXT NOT NULL,"
    " path_key TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " holder TEXT NOT NULL,"
    " holder_key TEXT NOT NULL,"
    " denied_at INTEGER NOT NULL,"
    " PRIMARY KEY (denied, path_key, holder, holder_key))";

constexpr std::string_view kDeleteExpiredReservations =
    "DELETE FROM reservations WHERE expires_at <= ?1";
constexpr std::string_view kDeleteExpiredClaims = "DELETE FROM claims WHERE expires_at <= ?1";
constexpr std::string_view kSelectOthers =
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE owl_id <> ?1";
constexpr std::string_view kSelectLive =
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE expires_at > ?1 ORDER BY path_key, owl_id";
// The guard's reading: only the entries that can cover one of the targets, which are those
// whose key is a target or one of its ancestors (?3, a JSON array of them) and the globs whose
// fixed prefix is a prefix of a target (?4, every prefix of every target): a glob can only
// match a path, or an ancestor of it, that starts with its fixed prefix. Index lookups only,
// so that ten thousand entries elsewhere, globs or not, cost nothing.
constexpr std::string_view kSelectCovering =
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE path_key IN (SELECT value FROM json_each(?3)) AND expires_at > ?1 AND owl_id <> ?2 "
    "UNION ALL "
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE is_glob = 1 AND " NUV_GLOB_PREFIX
    " IN (SELECT value FROM json_each(?4)) AND expires_at > ?1 AND owl_id <> ?2";
// What a grant must look at, in four index lookups instead of every row: entries whose key is
// one of ?2 (a wanted path's ancestors, or the prefixes of a wanted glob's fixed prefix), keys
// in [?3, ?4) (below a wanted path, or starting with a wanted glob's prefix), and globs whose
// fixed prefix is one of ?2 or lies in [?3, ?4). Every entry that can conflict is among them
// (see wanted_candidates); the rule itself is then applied to each, exactly.
constexpr std::string_view kSelectOthersAt =
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE path_key IN (SELECT value FROM json_each(?2)) AND owl_id <> ?1 "
    "UNION ALL "
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE path_key >= ?3 AND path_key < ?4 AND owl_id <> ?1 "
    "UNION ALL "
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE is_glob = 1 AND " NUV_GLOB_PREFIX
    " IN (SELECT value FROM json_each(?2)) "
    "AND owl_id <> ?1 "
    "UNION ALL "
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE is_glob = 1 AND " NUV_GLOB_PREFIX " >= ?3 AND " NUV_GLOB_PREFIX
    " < ?4 "
    "AND owl_id <> ?1";
// The same reading for targets that are not UTF-8 (which JSON cannot carry): every glob.
constexpr std::string_view kSelectCoveringAllGlobs =
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE path_key IN (SELECT value FROM json_each(?3)) AND expires_at > ?1 AND owl_id <> ?2 "
    "UNION ALL "
    "SELECT owl_id, path, path_key, exclusive, expires_at, reason FROM reservations "
    "WHERE is_glob = 1 AND expires_at > ?1 AND owl_id <> ?2 AND ?4 IS NOT NULL";
#undef NUV_GLOB_PREFIX
constexpr std::string_view kDeleteOwlReservations = "DELETE FROM reservations WHERE owl_id = ?1";
constexpr std::string_view kDeleteOwlClaims = "DELETE FROM claims WHERE owl_id = ?1";
// Renewing keeps the reason unless a new one is given.
constexpr std::string_view kUpsertReservation =
    "INSERT INTO reservations "
    "(owl_id, path, path_key, exclusive, expires_at, reason, created_at, is_glob, ttl) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (owl_id, path_key) DO UPDATE SET "
    "path = excluded.path, exclusive = excluded.exclusive, expires_at = excluded.expires_at, "
    "reason = CASE WHEN excluded.reason = '' THEN reservations.reason ELSE excluded.reason END, "
    "ttl = excluded.ttl";
// A store written before reservations kept their lease length gets the column; its rows count
// their lease from when they were made.
constexpr std::string_view kHasTtl = "SELECT ttl FROM reservations LIMIT 0";
constexpr std::string_view kAddTtl =
    "ALTER TABLE reservations ADD COLUMN ttl INTEGER NOT NULL DEFAULT 0";
// Due for renewal: live, and a quarter of its lease gone (renewing earlier would write on every
// tool call for nothing). The lease is the row's ttl, or, for a row from before the column,
// the time from when it was made to its expiry.
// When the owl's first reservation falls due for renewal (a quarter of its lease gone): the
// smallest time at which kRenewDue's condition holds for one of them. NULL when it holds none.
constexpr std::string_view kNextDue =
    "SELECT MIN(expires_at - ((CASE WHEN ttl > 0 THEN ttl ELSE expires_at - created_at END) * 3) "
    "/ 4) FROM reservations WHERE owl_id = ?1 AND expires_at > ?2";
constexpr std::string_view kRenewDue =
    "UPDATE reservations SET "
    "expires_at = ?2 + (CASE WHEN ttl > 0 THEN ttl ELSE expires_at - created_at END), "
    "ttl = (CASE WHEN ttl > 0 THEN ttl ELSE expires_at - created_at END) "
    "WHERE owl_id = ?1 AND expires_at > ?2 AND "
    "(expires_at - ?2) * 4 <= (CASE WHEN ttl > 0 THEN ttl ELSE expires_at - created_at END) * 3";
constexpr std::string_view kReleaseOne =
    "DELETE FROM reservations WHERE owl_id = ?1 AND path_key = ?2 RETURNING path";
constexpr std::string_view kReleaseAll =
    "DELETE FROM reservations WHERE owl_id = ?1 RETURNING path";
constexpr std::string_view kSelectClaims =
    "SELECT claim_key, owl_id, expires_at, reason FROM claims WHERE expires_at > ?1 "
    "ORDER BY claim_key";
constexpr std::string_view kSelectClaim =
    "SELECT claim_key, owl_id, expires_at, reason FROM claims WHERE claim_key = ?1";
constexpr std::string_view kUpsertClaim =
    "INSERT INTO claims (claim_key, owl_id, expires_at, reason, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (claim_key) DO UPDATE SET owl_id = excluded.owl_id, "
    "expires_at = excluded.expires_at, reason = excluded.reason, created_at = excluded.created_at";
constexpr std::string_view kUnclaim = "DELETE FROM claims WHERE claim_key = ?1 AND owl_id = ?2";

constexpr std::string_view kRecordDenial =
    "INSERT OR IGNORE INTO denials (denied, path_key, path, holder, holder_key, denied_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kForgetGranted =
    "DELETE FROM denials WHERE denied = ?1 AND path_key = ?2";
constexpr std::string_view kForgetDenied = "DELETE FROM denials WHERE denied = ?1";
constexpr std::string_view kDenialHolders = "SELECT DISTINCT holder FROM denials";
// The denials whose entry in the way has ended (released, expired, its owl gone), taken out as
// they are read, so that each is told once.
constexpr std::string_view kTakeEnded =
    "DELETE FROM denials WHERE NOT EXISTS (SELECT 1 FROM reservations r "
    "WHERE r.owl_id = denials.holder AND r.path_key = denials.holder_key AND r.expires_at > ?1) "
    "RETURNING denied, path, holder";

constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
// Each attempt already waits up to 5000 ms in SQLite's busy handler; some lock conflicts (a
// brand-new file switching to WAL) are answered at once instead, and those are tried again.
constexpr auto kRetryBudget = std::chrono::seconds(10);

bool is_busy(const StoreError& error) {
  return error.kind == StoreErrorKind::Sqlite &&
         (error.code == kSqliteBusy || error.code == kSqliteLocked);
}

template <class Attempt>
auto with_busy_retry(Attempt attempt) -> decltype(attempt()) {
  thread_local std::minstd_rand random(std::random_device{}());
  const auto deadline = Clock::now() + kRetryBudget;
  for (int round = 0;; ++round) {
    auto result = attempt();
    if (result || !is_busy(result.error()) || Clock::now() >= deadline) return result;
    const int ceiling = 1 << std::min(round, 5);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(1, ceiling)(random)));
  }
}

std::string store_failure(const StoreError& error) {
  return "reservations store: " + error.message;
}

struct Row {
  std::string owl_id;
  std::string path;
  std::string key;
  bool exclusive = true;
  std::int64_t expires_at = 0;
  std::string reason;
};

std::expected<Row, StoreError> read_row(const StoreRow& row) {
  auto owl = read_text_lossy(row, 0);
  if (!owl) return std::unexpected(owl.error());
  auto path = read_text_lossy(row, 1);
  if (!path) return std::unexpected(path.error());
  auto key = read_text_lossy(row, 2);
  if (!key) return std::unexpected(key.error());
  auto exclusive = read_int64(row, 3);
  if (!exclusive) return std::unexpected(exclusive.error());
  auto expires = read_int64(row, 4);
  if (!expires) return std::unexpected(expires.error());
  auto reason = read_text_lossy(row, 5);
  if (!reason) return std::unexpected(reason.error());
  return Row{std::move(*owl), std::move(*path), std::move(*key),
             *exclusive != 0, *expires,         std::move(*reason)};
}

// Every row `sql` yields with `params`; a row that cannot be read is skipped.
std::expected<std::vector<Row>, StoreError> rows_of(StoreConnection& db, std::string_view sql,
                                                    std::span<const StoreParam> params) {
  std::vector<Row> rows;
  auto status = fetch_rows(db, sql, params, false, [&](const StoreRow& row) {
    if (auto value = read_row(row)) rows.push_back(std::move(*value));
    return true;
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return rows;
}

HeldReservation held_of(const Row& row) {
  return HeldReservation{row.path, row.owl_id, row.exclusive, row.expires_at, row.reason};
}

// Whether an owl is live, asked once per owl within one operation.
class LiveOwls {
 public:
  bool live(const std::string& id) {
    const auto found = known_.find(id);
    if (found != known_.end()) return found->second;
    const bool answer = is_valid_perch_id(id) && is_perch_live(id);
    known_.emplace(id, answer);
    return answer;
  }
  std::vector<std::string> dead() const {
    std::vector<std::string> ids;
    for (const auto& [id, answer] : known_)
      if (!answer) ids.push_back(id);
    return ids;
  }

 private:
  std::map<std::string, bool> known_;
};

// Removes every entry of the owls found dead.
std::expected<void, StoreError> remove_dead(StoreConnection& db, const LiveOwls& owls) {
  for (const std::string& id : owls.dead()) {
    const StoreParam params[] = {std::string_view(id)};
    if (auto ran = run_statement(db, kDeleteOwlReservations, params); !ran)
      return std::unexpected(ran.error());
    if (auto ran = run_statement(db, kDeleteOwlClaims, params); !ran)
      return std::unexpected(ran.error());
  }
  return {};
}

std::expected<void, StoreError> remove_expired(StoreConnection& db, std::int64_t now) {
  const StoreParam params[] = {now};
  if (auto ran = run_statement(db, kDeleteExpiredReservations, params); !ran)
    return std::unexpected(ran.error());
  if (auto ran = run_statement(db, kDeleteExpiredClaims, params); !ran)
    return std::unexpected(ran.error());
  return {};
}

// A notice owed to an owl that was refused a path whose reservation has since ended.
struct FreedNotice {
  std::string denied;
  std::string path;
  std::string holder;
};

// Takes the denials whose entry has ended, within the caller's transaction: the holders that
// refused someone are asked whether they still live, and the entries of those gone are removed
// first (nobody else may meet them soon).
std::expected<std::vector<FreedNotice>, StoreError> take_ended_denials(StoreConnection& db,
                                                                       std::int64_t now,
                                                                       LiveOwls& owls) {
  std::vector<FreedNotice> notices;
  std::vector<std::string> holders;
  auto listed = fetch_rows(db, kDenialHolders, {}, false, [&](const StoreRow& row) {
    if (auto holder = read_text(row, 0)) holders.push_back(std::move(*holder));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  for (const std::string& holder : holders) owls.live(holder);
  if (auto removed = remove_dead(db, owls); !removed) return std::unexpected(removed.error());
  const StoreParam params[] = {now};
  auto taken = fetch_rows(db, kTakeEnded, params, false, [&](const StoreRow& row) {
    auto denied = read_text(row, 0);
    auto path = read_text(row, 1);
    auto holder = read_text(row, 2);
    if (denied && path && holder)
      notices.push_back({std::move(*denied), std::move(*path), std::move(*holder)});
    return true;
  });
  if (!taken) return std::unexpected(taken.error());
  return notices;
}

// Tells each refused owl, through the ordinary send path, after the transaction that ended the
// reservation is committed. `why` says how it ended.
void send_freed_notices(const std::vector<FreedNotice>& notices, std::string_view why) {
  for (const FreedNotice& notice : notices) {
    const std::string path = to_valid_utf8(notice.path);
    const std::string body = "nuv: " + path + " is free: " + notice.holder +
                             "'s reservation, which refused you, " + std::string(why) +
                             "; nuv reserve can take it now";
    // Ignored: an owl that cannot be told (its perch gone) has nothing left to wait for.
    (void)send_result(notice.denied, "", body);
  }
}

std::expected<std::string, std::string> live_owl(std::string_view owl_id) {
  if (!is_valid_perch_id(owl_id))
    return std::unexpected("invalid owl id: " + to_valid_utf8(owl_id));
  // An entry of an owl that is not live would be removed by the next owl that meets it: it
  // would protect nothing, so it is refused rather than granted in name only.
  if (!is_perch_live(owl_id)) {
    return std::unexpected("owl " + std::string(owl_id) +
                           " is not live: join first (nuv join ID), then reserve");
  }
  return std::string(owl_id);
}

std::expected<void, std::string> check_ttl(std::int64_t ttl) {
  if (ttl < 1 || ttl > kMaxReservationTtl) {
    return std::unexpected("ttl must be 1 to " + std::to_string(kMaxReservationTtl) +
                           " seconds, not " + std::to_string(ttl));
  }
  return {};
}

fs::path effective_cwd(const fs::path& cwd) {
  if (!cwd.empty()) return cwd;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  return ec ? fs::path("/") : here;
}

std::expected<StoreConnection, StoreError> open_reservations() {
  auto db = open_store(reservations_path(), kCreateTables);
  if (!db) return db;
  if (fetch_rows(*db, kHasTtl, {}, false, [](const StoreRow&) { return false; })) return db;
  // Two processes may both find the column missing; the second's "duplicate column" is fine.
  if (auto added = run_script(*db, kAddTtl); !added) {
    if (!fetch_rows(*db, kHasTtl, {}, false, [](const StoreRow&) { return false; }))
      return std::unexpected(added.error());
  }
  return db;
}

// True when `path` is `base` or lies below it (keys, "/" separators).
bool at_or_below(std::string_view path, std::string_view base) {
  if (!path.starts_with(base)) return false;
  if (path.size() == base.size()) return true;
  return base.ends_with('/') || path[base.size()] == '/';
}

// Glob matching over `pattern` and `text`; with `prefix`, true when some extension of `text`
// would match (so when `text` runs out, whatever pattern is left can still be met).
bool glob_match(std::string_view p, std::string_view t, bool prefix) {
  const std::size_t n = p.size(), m = t.size();
  // match[i][j]: p[i..] matches t[j..]; filled from the ends backwards, one row per i.
  std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
  for (std::size_t j = 0; j <= m; ++j) match[n][j] = (j == m) || false;
  if (prefix) match[n][m] = 1;
  for (std::size_t i = n; i-- > 0;) {
    if (prefix) match[i][m] = 1;
    const bool double_star = p[i] == '*' && i + 1 < n && p[i + 1] == '*';
    for (std::size_t j = m + 1; j-- > 0;) {
      if (prefix && j == m) continue;
      bool ok = false;
      if (double_star) {
        ok = match[i + 2][j] || (j < m && match[i][j + 1]);
        // "**/" also stands for no directory at all: "a/**/b" matches "a/b".
        if (!ok && i + 2 < n && p[i + 2] == '/') ok = match[i + 3][j];
      } else if (p[i] == '*') {
        // The second star of a "**" pair is handled with the first.
        if (i > 0 && p[i - 1] == '*') {
          ok = match[i + 1][j];
        } else {
          ok = match[i + 1][j] || (j < m && t[j] != '/' && match[i][j + 1]);
        }
      } else if (p[i] == '?') {
        ok = j < m && t[j] != '/' && match[i + 1][j + 1];
      } else {
        ok = j < m && t[j] == p[i] && match[i + 1][j + 1];
      }
      match[i][j] = ok ? 1 : 0;
    }
  }
  return match[0][0] != 0;
}

std::string_view fixed_prefix(std::string_view glob) {
  const std::size_t wild = glob.find_first_of("*?");
  return wild == std::string_view::npos ? glob : glob.substr(0, wild);
}

// Every prefix of `key` that ends on a character boundary (SQL's substr counts characters),
// the empty one and `key` itself included.
void add_prefixes(std::string_view key, json& into) {
  for (std::size_t end = 0; end <= key.size(); ++end) {
    if (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) continue;
    into.push_back(std::string(key.substr(0, end)));
  }
}

// The least text above every text that starts with `prefix`, if there is one.
std::optional<std::string> past_prefix(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF) bound.pop_back();
  if (bound.empty()) return std::nullopt;
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

// The lookups of kSelectOthersAt for one wanted key: exact texts and one range [low, high).
// A path P can only meet an entry that is P or an ancestor, lies below P, or is a glob whose
// fixed prefix is a prefix of P or lies below P (a glob matches only texts starting with its
// fixed prefix). A glob G with fixed prefix F can only meet an entry whose key, or fixed prefix,
// is a prefix of F or starts with F. Nothing when no range can be written (a key ending in
// bytes 0xFF): the caller then reads every row.
struct Lookup {
  json exact = json::array();
  std::string low;
  std::string high;
};
std::optional<Lookup> wanted_lookup(const std::string& key) {
  Lookup lookup;
  if (is_glob(key)) {
    const std::string_view fixed = fixed_prefix(key);
    add_prefixes(fixed, lookup.exact);
    lookup.low = std::string(fixed);
  } else {
    add_prefixes(key, lookup.exact);
    lookup.low = key.ends_with('/') ? key : key + "/";
  }
  auto high = past_prefix(lookup.low);
  if (!high) return std::nullopt;
  lookup.high = std::move(*high);
  return lookup;
}

std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json held_json(const HeldReservation& held) {
  return {{"path", held.path},
          {"holder", held.holder},
          {"exclusive", held.exclusive},
          {"expires_at", held.expires_at},
          {"reason", held.reason}};
}

// The entries of owls other than `self` that may conflict with one of `keys`: a superset of
// those that do, found through the indexes, each once.
std::expected<std::vector<Row>, StoreError> others_meeting(StoreConnection& db,
                                                           std::string_view self,
                                                           const std::vector<std::string>& keys) {
  std::vector<Row> rows;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& key : keys) {
    // JSON carries only UTF-8: a key that is not is looked for the long way, among all rows.
    const auto lookup = is_valid_utf8(key) ? wanted_lookup(key) : std::nullopt;
    if (!lookup) {
      const StoreParam params[] = {self};
      return rows_of(db, kSelectOthers, params);
    }
    const std::string exact = json_text(lookup->exact);
    const StoreParam params[] = {self, std::string_view(exact), std::string_view(lookup->low),
                                 std::string_view(lookup->high)};
    auto found = rows_of(db, kSelectOthersAt, params);
    if (!found) return std::unexpected(found.error());
    for (Row& row : *found)
      if (seen.emplace(row.owl_id, row.key).second) rows.push_back(std::move(row));
  }
  return rows;
}

// `path` (canonical as far as it exists) with a dangling symbolic link in its missing part
// replaced by the link's target, again and again (a bounded number of times: links can loop).
fs::path through_dangling_links(fs::path path) {
  std::error_code ec;
  if (fs::exists(path, ec) || !path.is_absolute()) return path;
  constexpr int kMostLinks = 40;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    fs::path prefix;
    bool followed = false;
    for (const fs::path& part : path) {
      prefix /= part;
      if (prefix == path.root_path() || !fs::is_symlink(fs::symlink_status(prefix, ec))) continue;
      const fs::path target = fs::read_symlink(prefix, ec);
      if (ec) return path;
      const fs::path rest = path.lexically_relative(prefix);
      fs::path next = target.is_absolute() ? target : prefix.parent_path() / target;
      if (!rest.empty() && rest != ".") next /= rest;
      const fs::path canonical = fs::weakly_canonical(next, ec);
      path = ec ? next.lexically_normal() : canonical;
      followed = true;
      break;
    }
    if (!followed) return path;
  }
  return path;
}

}  // namespace

fs::path reservations_path() { return home_dir() / "reservations.db"; }

std::optional<std::string> broad_reservation(std::string_view given, std::string_view path,
                                             const fs::path& user_home) {
  const std::string_view trimmed = trim_unicode_space(given);
  if (trimmed == "**" || trimmed == "**/" || trimmed == "./**")
    return std::string("a bare ** covers every file below the current folder");
  const fs::path as_path = path_from_utf8(path);
  if (as_path == as_path.root_path() || path == "/")
    return std::string("the root covers every file on the machine");
  std::string key = path_key(path, kPlatformPathCase);
  if (is_glob(key)) {
    // "dir/**" is as broad as "dir"; a glob with more after the "**" picks out some files.
    const std::size_t slash = key.rfind('/', key.find_first_of("*?"));
    if (slash == std::string::npos || std::string_view(key).substr(slash + 1) != "**")
      return std::nullopt;
    key.resize(slash);
    if (key.empty() || key.ends_with(':'))
      return std::string("it covers every file on the machine");
  }
  if (user_home.empty()) return std::nullopt;
  std::error_code ec;
  fs::path home = fs::weakly_canonical(user_home, ec);
  if (ec) home = user_home.lexically_normal();
  std::string home_text = path_text(home);
  if constexpr (fs::path::preferred_separator == '\\') std::ranges::replace(home_text, '\\', '/');
  while (home_text.size() > 1 && home_text.ends_with('/')) home_text.pop_back();
  const std::string home_key = path_key(home_text, kPlatformPathCase);
  if (at_or_below(home_key, key)) return "it covers your home folder " + home_text;
  return std::nullopt;
}

bool is_glob(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

std::expected<std::string, std::string> normalise_reservation_path(std::string_view given,
                                                                   const fs::path& cwd) {
  if (trim_unicode_space(given).empty()) return std::unexpected(std::string("empty path"));
  if (given.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("a path holds a NUL character"));
  fs::path path = path_from_utf8(given);
  if (!path.is_absolute()) path = effective_cwd(cwd) / path;
  // The names before the first wildcard are a real place whose links can be resolved; the
  // rest is a pattern, normalised only as text.
  fs::path fixed;
  fs::path pattern;
  bool wild = false;
  for (const fs::path& part : path) {
    if (!wild && is_glob(path_text(part))) wild = true;
    (wild ? pattern : fixed) /= part;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fixed, ec);
  if (ec) resolved = fixed.lexically_normal();
  resolved = through_dangling_links(resolved);
  if (!pattern.empty()) resolved /= pattern;
  resolved = resolved.lexically_normal();
  std::string text = path_text(resolved);
  if constexpr (fs::path::preferred_separator == '\\') std::ranges::replace(text, '\\', '/');
  // "dir/" and "dir" are one entry; the root keeps its slash.
  const std::size_t root = path_text(resolved.root_path()).size();
  while (text.size() > std::max<std::size_t>(root, 1) && text.ends_with('/')) text.pop_back();
  return text;
}

std::string path_key(std::string_view normalised, PathCase rules) {
  std::string key(normalised);
  if (rules == PathCase::Insensitive) {
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  return glob_match(pattern, text, false);
}

bool entry_covers(std::string_view entry, std::string_view path) {
  if (!is_glob(entry)) return at_or_below(path, entry);
  if (glob_matches(entry, path)) return true;
  // Below a match: some ancestor of `path` matches.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (glob_matches(entry, path.substr(0, slash))) return true;
  }
  return false;
}

bool entries_conflict(std::string_view a, std::string_view b) {
  const bool a_glob = is_glob(a);
  const bool b_glob = is_glob(b);
  if (!a_glob && !b_glob) return at_or_below(a, b) || at_or_below(b, a);
  if (a_glob && b_glob) {
    const std::string_view fa = fixed_prefix(a);
    const std::string_view fb = fixed_prefix(b);
    return fa.starts_with(fb) || fb.starts_with(fa);
  }
  const std::string_view glob = a_glob ? a : b;
  const std::string_view plain = a_glob ? b : a;
  if (entry_covers(glob, plain)) return true;
  // Some match of the glob lies below the plain path.
  std::string below(plain);
  if (!below.ends_with('/')) below += '/';
  return glob_match(glob, below, true);
}

namespace {

// The hooks call for a renewal at every tool call, nearly always with nothing due. The time the
// owl's next renewal falls due is kept as the modification time of a file in its perch, so that
// those calls answer from one stat instead of opening the store. A grant removes the file. It
// never points further ahead than this, so that a look that raced a grant (and wrote its
// time after the grant removed the file) delays that reservation's renewal by this much at most.
constexpr std::int64_t kRenewLookAhead = 60;

fs::path renewal_due_marker(std::string_view owl_id) {
  return perch_dir(owl_id) / ".renew-due";
}

// The next due time from `db`; nothing when the query fails (a store from before leases were
// kept).
std::optional<std::int64_t> next_due(StoreConnection& db, std::string_view owl_id,
                                     std::int64_t now) {
  const StoreParam params[] = {owl_id, now};
  std::optional<std::int64_t> due;
  bool answered = false;
  auto looked = fetch_rows(db, kNextDue, params, false, [&](const StoreRow& row) {
    if (is_null_column(row, 0)) {
      answered = true;
      due = now + kRenewLookAhead;
    } else if (auto value = read_int64(row, 0)) {
      answered = true;
      due = *value;
    }
    return false;
  });
  if (!looked || !answered) return std::nullopt;
  return due;
}

void remember_next_due(std::string_view owl_id, std::int64_t due, std::int64_t now) {
  (void)write_empty_marker(renewal_due_marker(owl_id), std::min(due, now + kRenewLookAhead));
}

void forget_next_due(std::string_view owl_id) {
  std::error_code ignored;
  fs::remove(renewal_due_marker(owl_id), ignored);
}

}  // namespace

std::expected<ReserveOutcome, std::string> reserve_result(const ReserveRequest& request) {
  auto owl = live_owl(request.owl_id);
  if (!owl) return std::unexpected(owl.error());
  if (auto ttl = check_ttl(request.ttl_seconds); !ttl) return std::unexpected(ttl.error());
  if (request.paths.empty()) return std::unexpected(std::string("reserve needs a PATH"));

  struct Wanted {
    std::string path;
    std::string key;
  };
  std::vector<Wanted> wanted;
  std::set<std::string> seen;
  std::vector<std::string> notes;
  for (const std::string& given : request.paths) {
    auto path = normalise_reservation_path(given, request.cwd);
    if (!path) return std::unexpected(path.error() + ": " + to_valid_utf8(given));
    std::string key = path_key(*path, kPlatformPathCase);
    if (const auto broad = broad_reservation(given, *path, request.user_home)) {
      if (!request.force)
        return std::unexpected("reserving " + to_valid_utf8(*path) + " would stop nearly every " +
                               "write (" + *broad + "); pass --force if that is meant");
      notes.push_back("warning: " + to_valid_utf8(*path) + " is reserved although " + *broad);
    } else if (!is_glob(key) && !path_exists(path_from_utf8(*path))) {
      notes.push_back("note: " + to_valid_utf8(*path) +
                      " does not exist (yet); reserved all the same");
    }
    if (seen.insert(key).second) wanted.push_back({std::move(*path), std::move(key)});
  }
  const bool exclusive = !request.shared;
  std::vector<std::string> wanted_keys;
  for (const Wanted& w : wanted) wanted_keys.push_back(w.key);

  std::vector<FreedNotice> freed;
  auto outcome = with_busy_retry([&]() -> std::expected<ReserveOutcome, StoreError> {
    auto db = open_reservations();
    if (!db) return std::unexpected(db.error());
    // From here a failure rolls back: nothing is kept.
    auto transaction = begin_write(*db);
    if (!transaction) return std::unexpected(transaction.error());
    const std::int64_t now = unix_now();
    if (auto removed = remove_expired(*db, now); !removed) return std::unexpected(removed.error());
    auto others = others_meeting(*db, request.owl_id, wanted_keys);
    if (!others) return std::unexpected(others.error());

    ReserveOutcome result{request.owl_id, {}, {}, {}};
    LiveOwls owls;
    std::set<std::pair<std::string, std::string>> reported;
    std::vector<std::pair<const Wanted*, const Row*>> refusals;
    for (const Row& row : *others) {
      if (!row.exclusive && !exclusive) continue;  // shared beside shared
      bool meets = false;
      for (const Wanted& w : wanted) {
        if (!entries_conflict(w.key, row.key)) continue;
        meets = true;
        refusals.emplace_back(&w, &row);
      }
      if (!meets || !owls.live(row.owl_id)) continue;
      if (reported.emplace(row.owl_id, row.key).second) result.conflicts.push_back(held_of(row));
    }
    if (auto removed = remove_dead(*db, owls); !removed) return std::unexpected(removed.error());
    if (!result.conflicts.empty()) {
      for (const auto& [w, row] : refusals) {
        if (!owls.live(row->owl_id)) continue;
        const StoreParam params[] = {
            std::string_view(request.owl_id), std::string_view(w->key),   std::string_view(w->path),
            std::string_view(row->owl_id),    std::string_view(row->key), now};
        if (auto ran = run_statement(*db, kRecordDenial, params); !ran)
          return std::unexpected(ran.error());
      }
    } else {
      for (const Wanted& w : wanted) {
        const StoreParam params[] = {std::string_view(request.owl_id), std::string_view(w.key)};
        if (auto ran = run_statement(*db, kForgetGranted, params); !ran)
          return std::unexpected(ran.error());
      }
    }
    auto ended = take_ended_denials(*db, now, owls);
    if (!ended) return std::unexpected(ended.error());
    freed = std::move(*ended);
    if (result.conflicts.empty()) {
      const std::int64_t expires_at = now + request.ttl_seconds;
      for (const Wanted& w : wanted) {
        const StoreParam params[] = {std::string_view(request.owl_id),
                                     std::string_view(w.path),
                                     std::string_view(w.key),
                                     std::int64_t{exclusive ? 1 : 0},
                                     expires_at,
                                     std::string_view(request.reason),
                                     now,
                                     std::int64_t{is_glob(w.key) ? 1 : 0},
                                     request.ttl_seconds};
        if (auto ran = run_statement(*db, kUpsertReservation, params); !ran)
          return std::unexpected(ran.error());
        result.granted.push_back({w.path, exclusive, expires_at});
      }
    }
    // The clean-up above is kept even when nothing is granted.
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(committed.error());
    return result;
  });
  if (!outcome) return std::unexpected(store_failure(outcome.error()));
  // A new reservation may fall due before the time the hooks last noted.
  if (!outcome->granted.empty()) forget_next_due(request.owl_id);
  send_freed_notices(freed, "has expired or its owl is gone");
  outcome->notes = std::move(notes);
  return *outcome;
}

std::expected<bool, std::string> renew_reservations(std::string_view owl_id, int busy_ms) {
  const fs::path file = reservations_path();
  if (owl_id.empty() || !is_valid_perch_id(owl_id) || !path_exists(file)) return false;
  const std::int64_t now = unix_now();
  if (const auto due = marker_time(renewal_due_marker(owl_id)); due && *due > now) return false;
  {
    // The common answer, "nothing due", from a reader that never takes the write lock.
    auto reader = open_read_only(file, busy_ms);
    if (!reader) return std::unexpected(store_failure(reader.error()));
    // A store from before leases were kept cannot answer; the writer below brings it up to date.
    if (const auto due = next_due(*reader, owl_id, now); due && *due > now) {
      remember_next_due(owl_id, *due, now);
      return false;
    }
  }
  auto db = open_reservations();
  if (!db) return std::unexpected(store_failure(db.error()));
  if (auto shorter = run_script(*db, "PRAGMA busy_timeout=" + std::to_string(busy_ms)); !shorter)
    return std::unexpected(store_failure(shorter.error()));
  const StoreParam params[] = {owl_id, now};
  auto renewed = run_statement(*db, kRenewDue, params);
  if (!renewed) return std::unexpected(store_failure(renewed.error()));
  if (const auto due = next_due(*db, owl_id, now)) remember_next_due(owl_id, *due, now);
  return *renewed > 0;
}

std::expected<void, std::string> end_owl_holdings(std::string_view owl_id) {
  if (!path_exists(reservations_path())) return {};
  std::vector<FreedNotice> freed;
  auto ended = with_busy_retry([&]() -> std::expected<void, StoreError> {
    auto db = open_reservations();
    if (!db) return std::unexpected(db.error());
    auto transaction = begin_write(*db);
    if (!transaction) return std::unexpected(transaction.error());
    const StoreParam params[] = {owl_id};
    if (auto ran = run_statement(*db, kDeleteOwlReservations, params); !ran)
      return std::unexpected(ran.error());
    if (auto ran = run_statement(*db, kDeleteOwlClaims, params); !ran)
      return std::unexpected(ran.error());
    if (auto ran = run_statement(*db, kForgetDenied, params); !ran)
      return std::unexpected(ran.error());
    LiveOwls owls;
    auto taken = take_ended_denials(*db, unix_now(), owls);
    if (!taken) return std::unexpected(taken.error());
    freed = std::move(*taken);
    return transaction->commit();
  });
  if (!ended) return std::unexpected(store_failure(ended.error()));
  send_freed_notices(freed, "ended with " + std::string(owl_id) + "'s session");
  return {};
}

std::expected<ReleaseOutcome, std::string> release_result(std::string_view owl_id,
                                                          const std::vector<std::string>& paths,
                                                          bool all, const fs::path& cwd) {
  if (!is_valid_perch_id(owl_id))
    return std::unexpected("invalid owl id: " + to_valid_utf8(owl_id));
  if (!all && paths.empty()) return std::unexpected(std::string("release needs a PATH or --all"));
  std::vector<std::string> keys;
  for (const std::string& given : paths) {
    auto path = normalise_reservation_path(given, cwd);
    if (!path) return std::unexpected(path.error() + ": " + to_valid_utf8(given));
    keys.push_back(path_key(*path, kPlatformPathCase));
  }
  ReleaseOutcome result{std::string(owl_id), {}};
  // Nothing to give up in a store that does not exist; it is not made for that.
  if (!path_exists(reservations_path())) return result;
  std::vector<FreedNotice> freed;
  auto released = with_busy_retry([&]() -> std::expected<std::vector<std::string>, StoreError> {
    auto db = open_reservations();
    if (!db) return std::unexpected(db.error());
    auto transaction = begin_write(*db);
    if (!transaction) return std::unexpected(transaction.error());
    std::vector<std::string> gone;
    auto collect = [&](const StoreRow& row) {
      if (auto path = read_text_lossy(row, 0)) gone.push_back(std::move(*path));
      return true;
    };
    if (all) {
      const StoreParam params[] = {owl_id};
      if (auto ran = fetch_rows(*db, kReleaseAll, params, false, collect); !ran)
        return std::unexpected(ran.error());
    } else {
      for (const std::string& key : keys) {
        const StoreParam params[] = {owl_id, std::string_view(key)};
        if (auto ran = fetch_rows(*db, kReleaseOne, params, false, collect); !ran)
          return std::unexpected(ran.error());
      }
    }
    LiveOwls owls;
    auto taken = take_ended_denials(*db, unix_now(), owls);
    if (!taken) return std::unexpected(taken.error());
    freed = std::move(*taken);
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(committed.error());
    return gone;
  });
  if (!released) return std::unexpected(store_failure(released.error()));
  send_freed_notices(freed, "was released");
  std::ranges::sort(*released);
  result.released = std::move(*released);
  return result;
}

std::expected<ReservationsOutcome, std::string> reservations_result(
    const std::optional<std::string>& path, const fs::path& cwd) {
  std::optional<std::string> key;
  if (path) {
    auto normalised = normalise_reservation_path(*path, cwd);
    if (!normalised) return std::unexpected(normalised.error() + ": " + to_valid_utf8(*path));
    key = path_key(*normalised, kPlatformPathCase);
  }
  ReservationsOutcome result;
  const fs::path file = reservations_path();
  if (!path_exists(file)) return result;
  struct Read {
    std::vector<Row> rows;
    std::vector<HeldClaim> claims;
  };
  auto read = with_busy_retry([&]() -> std::expected<Read, StoreError> {
    auto db = open_reservations();
    if (!db) return std::unexpected(db.error());
    const StoreParam now[] = {unix_now()};
    auto rows = rows_of(*db, kSelectLive, now);
    if (!rows) return std::unexpected(rows.error());
    Read out{std::move(*rows), {}};
    auto status = fetch_rows(*db, kSelectClaims, now, false, [&](const StoreRow& row) {
      auto claim_key = read_text_lossy(row, 0);
      auto owl = read_text_lossy(row, 1);
      auto expires = read_int64(row, 2);
      auto reason = read_text_lossy(row, 3);
      if (claim_key && owl && expires && reason)
        out.claims.push_back(
            {std::move(*claim_key), std::move(*owl), *expires, std::move(*reason)});
      return true;
    });
    if (!status) return std::unexpected(status.error());
    return out;
  });
  if (!read) return std::unexpected(store_failure(read.error()));
  // Read-only: entries of owls that are gone are left out here and removed by the next grant.
  LiveOwls owls;
  for (const Row& row : read->rows) {
    if (key && !entries_conflict(row.key, *key)) continue;
    if (owls.live(row.owl_id)) result.reservations.push_back(held_of(row));
  }
  if (!key) {
    for (HeldClaim& claim : read->claims)
      if (owls.live(claim.holder)) result.claims.push_back(std::move(claim));
  }
  return result;
}

std::expected<ClaimOutcome, std::string> claim_result(std::string_view owl_id, std::string_view key,
                                                      std::int64_t ttl_seconds,
                                                      std::string_view reason) {
  auto owl = live_owl(owl_id);
  if (!owl) return std::unexpected(owl.error());
  if (auto ttl = check_ttl(ttl_seconds); !ttl) return std::unexpected(ttl.error());
  if (trim_unicode_space(key).empty()) return std::unexpected(std::string("claim needs a KEY"));
  auto outcome = with_busy_retry([&]() -> std::expected<ClaimOutcome, StoreError> {
    auto db = open_reservations();
    if (!db) return std::unexpected(db.error());
    auto transaction = begin_write(*db);
    if (!transaction) return std::unexpected(transaction.error());
    const std::int64_t now = unix_now();
    if (auto removed = remove_expired(*db, now); !removed) return std::unexpected(removed.error());
    std::optional<HeldClaim> current;
    const StoreParam by_key[] = {key};
    auto status = fetch_rows(*db, kSelectClaim, by_key, false, [&](const StoreRow& row) {
      auto holder = read_text_lossy(row, 1);
      auto expires = read_int64(row, 2);
      auto why = read_text_lossy(row, 3);
      if (holder && expires && why)
        current = HeldClaim{std::string(key), std::move(*holder), *expires, std::move(*why)};
      return false;
    });
    if (!status) return std::unexpected(status.error());
    LiveOwls owls;
    ClaimOutcome result{std::string(owl_id), std::string(key), false, "", 0, ""};
    if (current && current->holder != owl_id && owls.live(current->holder)) {
      result.holder = current->holder;
      result.expires_at = current->expires_at;
      result.reason = current->reason;
    } else {
      if (auto removed = remove_dead(*db, owls); !removed) return std::unexpected(removed.error());
      const std::int64_t expires_at = now + ttl_seconds;
      const StoreParam params[] = {key, owl_id, expires_at, reason, now};
      if (auto ran = run_statement(*db, kUpsertClaim, params); !ran)
        return std::unexpected(ran.error());
      result = ClaimOutcome{std::string(owl_id), std::string(key), true,
                            std::string(owl_id), expires_at,       std::string(reason)};
    }
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(committed.error());
    return result;
  });
  if (!outcome) return std::unexpected(store_failure(outcome.error()));
  return *outcome;
}

std::expected<UnclaimOutcome, std::string> unclaim_result(std::string_view owl_id,
                                                          std::string_view key) {
  if (!is_valid_perch_id(owl_id))
    return std::unexpected("invalid owl id: " + to_valid_utf8(owl_id));
  UnclaimOutcome result{std::string(owl_id), std::string(key), false};
  if (!path_exists(reservations_path())) return result;
  auto changed = with_busy_retry([&]() -> std::expected<std::uint64_t, StoreError> {
    auto db = open_reservations();
    if (!db) return std::unexpected(db.error());
    const StoreParam params[] = {key, owl_id};
    return run_statement(*db, kUnclaim, params);
  });
  if (!changed) return std::unexpected(store_failure(changed.error()));
  result.released = *changed > 0;
  return result;
}

std::expected<std::vector<GuardHit>, std::string> reservation_guard(
    const std::vector<std::string>& targets, std::string_view self, std::string_view session_id,
    int busy_ms) {
  const fs::path file = reservations_path();
  std::vector<GuardHit> hits;
  if (!path_exists(file)) return hits;
  std::vector<std::pair<std::string, std::string>> wanted;  // path, key
  json ancestors = json::array();
  for (const std::string& target : targets) {
    auto path = normalise_reservation_path(target, {});
    if (!path) continue;
    std::string key = path_key(*path, kPlatformPathCase);
    ancestors.push_back(key);
    // Both "/a" and "/a/" at every slash: a root such as "C:/" keeps its slash.
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      if (slash > 0) ancestors.push_back(key.substr(0, slash));
      ancestors.push_back(key.substr(0, slash + 1));
    }
    wanted.emplace_back(std::move(*path), std::move(key));
  }
  json prefixes = json::array();
  bool all_text = true;
  for (const auto& [path, key] : wanted) {
    all_text = all_text && is_valid_utf8(key);
    // Every prefix that ends on a character boundary: SQL's substr counts characters.
    for (std::size_t end = 0; end <= key.size(); ++end) {
      if (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) continue;
      prefixes.push_back(key.substr(0, end));
    }
  }
  auto db = open_read_only(file, busy_ms);
  if (!db) return std::unexpected(store_failure(db.error()));
  const std::string candidates = json_text(ancestors);
  const std::string glob_prefixes = json_text(prefixes);
  const StoreParam params[] = {unix_now(), self, std::string_view(candidates),
                               std::string_view(glob_prefixes)};
  auto rows = rows_of(*db, all_text ? kSelectCovering : kSelectCoveringAllGlobs, params);
  if (!rows) return std::unexpected(store_failure(rows.error()));
  LiveOwls owls;
  std::map<std::string, bool> same_session;
  for (const Row& row : *rows) {
    if (row.owl_id == self) continue;
    for (const auto& [path, key] : wanted) {
      if (!entry_covers(row.key, key)) continue;
      if (!owls.live(row.owl_id)) break;
      // The hook may know its owl by another name than the perch's (NUV_OWL, a moved
      // project folder); a perch joined by this very session is ours all the same.
      if (!session_id.empty()) {
        auto found = same_session.find(row.owl_id);
        if (found == same_session.end()) {
          const auto info = read_info(perch_dir(row.owl_id));
          found = same_session.emplace(row.owl_id, info && info->session_id == session_id).first;
        }
        if (found->second) break;
      }
      hits.push_back({path, held_of(row)});
    }
  }
  return hits;
}

namespace {

// The names a NUL-separated git listing holds, each joined to the work tree's root `root`.
std::vector<std::string> listed_paths(std::string_view listing, const std::string& root) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = listing.find('\0', start);
    const std::string_view name =
        listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!name.empty()) paths.push_back(path_text(path_from_utf8(root) / path_from_utf8(name)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return paths;
}

}  // namespace

std::expected<std::vector<GuardHit>, std::string> staged_conflicts(std::string_view self,
                                                                   const fs::path& cwd) {
  const fs::path here = effective_cwd(cwd);
  auto top = run_git({"rev-parse", "--show-toplevel"}, here);
  if (!top) return std::unexpected(top.error());
  std::string root = *top;
  while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  // Without rename detection a rename is its two halves, the name that goes and the name that
  // comes, and a reservation of either stops the commit; -z keeps every name byte for byte.
  auto names = run_git({"diff", "--cached", "--name-only", "--no-renames", "-z"}, here);
  if (!names) return std::unexpected(names.error());
  const std::vector<std::string> targets = listed_paths(*names, root);
  std::vector<GuardHit> hits;
  if (targets.empty()) return hits;
  // A locked store is waited for here (a commit can wait, unlike an edit), and a store that
  // cannot be read fails the check: a commit is never let through unchecked.
  auto found = reservation_guard(targets, self, "", 5000);
  if (!found) return std::unexpected("could not check the staged files: " + found.error());
  for (GuardHit& hit : *found)
    if (hit.held.exclusive) hits.push_back(std::move(hit));
  return hits;
}

namespace {

constexpr std::string_view kIntegrityCheck = "PRAGMA integrity_check(20)";
constexpr std::string_view kHolders =
    "SELECT owl_id, count(*) FROM reservations GROUP BY owl_id "
    "UNION ALL SELECT owl_id, count(*) FROM claims GROUP BY owl_id";
constexpr std::string_view kCountExpired =
    "SELECT (SELECT count(*) FROM reservations WHERE expires_at <= ?1) + "
    "(SELECT count(*) FROM claims WHERE expires_at <= ?1)";

// One look at the store: its integrity report and the entries per holder.
struct StoreLook {
  std::string integrity;
  std::map<std::string, std::int64_t> entries;
  std::int64_t expired = 0;
};

std::expected<StoreLook, StoreError> look_at(StoreConnection& db) {
  StoreLook look;
  auto checked = fetch_rows(db, kIntegrityCheck, {}, false, [&](const StoreRow& row) {
    if (auto line = read_text_lossy(row, 0))
      look.integrity += (look.integrity.empty() ? "" : "; ") + *line;
    return true;
  });
  if (!checked) return std::unexpected(checked.error());
  if (look.integrity != "ok") return look;
  auto counted = fetch_rows(db, kHolders, {}, false, [&](const StoreRow& row) {
    auto owl = read_text_lossy(row, 0);
    auto count = read_int64(row, 1);
    if (owl && count) look.entries[*owl] += *count;
    return true;
  });
  if (!counted) return std::unexpected(counted.error());
  const StoreParam now[] = {unix_now()};
  auto expired = fetch_rows(db, kCountExpired, now, false, [&](const StoreRow& row) {
    if (auto count = read_int64(row, 0)) look.expired = *count;
    return false;
  });
  if (!expired) return std::unexpected(expired.error());
  return look;
}

}  // namespace

ReservationsHealth reservations_check(bool fix) {
  ReservationsHealth health;
  const fs::path file = reservations_path();
  health.path = path_text(file);
  health.exists = path_exists(file);
  if (!health.exists) {
    health.integrity = "ok";
    health.healthy = true;
    return health;
  }
  auto db = open_read_only(file, 5000);
  if (!db) {
    health.problem = store_failure(db.error());
    return health;
  }
  auto look = look_at(*db);
  if (!look) {
    health.problem = store_failure(look.error());
    return health;
  }
  health.integrity = look->integrity;
  if (health.integrity != "ok") return health;
  LiveOwls owls;
  for (const auto& [owl, count] : look->entries) {
    if (owls.live(owl)) continue;
    health.departed.push_back(owl);
    health.stale_entries += count;
  }
  // Expired entries hold nothing and every grant removes them; --fix takes them too.
  if (fix && (health.stale_entries > 0 || look->expired > 0)) {
    db->handle.reset();
    auto removed = with_busy_retry([&]() -> std::expected<void, StoreError> {
      auto writer = open_reservations();
      if (!writer) return std::unexpected(writer.error());
      auto transaction = begin_write(*writer);
      if (!transaction) return std::unexpected(transaction.error());
      if (auto ran = remove_expired(*writer, unix_now()); !ran) return ran;
      if (auto ran = remove_dead(*writer, owls); !ran) return ran;
      return transaction->commit();
    });
    if (!removed) {
      health.problem = store_failure(removed.error());
      return health;
    }
    health.fixed = true;
  }
  health.healthy = health.departed.empty() || health.fixed;
  return health;
}

std::string to_json(const ReservationsHealth& health) {
  return json_text({{"path", health.path},
                    {"exists", health.exists},
                    {"healthy", health.healthy},
                    {"problem", health.problem},
                    {"integrity", health.integrity},
                    {"departed", health.departed},
                    {"stale_entries", health.stale_entries},
                    {"fixed", health.fixed}});
}

std::string to_json(const ReserveOutcome& outcome) {
  json granted = json::array();
  for (const auto& g : outcome.granted)
    granted.push_back({{"path", g.path}, {"exclusive", g.exclusive}, {"expires_at", g.expires_at}});
  json conflicts = json::array();
  for (const auto& c : outcome.conflicts) conflicts.push_back(held_json(c));
  return json_text({{"owl_id", outcome.owl_id}, {"granted", granted}, {"conflicts", conflicts}});
}

std::string to_json(const ReleaseOutcome& outcome) {
  return json_text({{"owl_id", outcome.owl_id}, {"released", outcome.released}});
}

std::string to_json(const ReservationsOutcome& outcome) {
  json reservations = json::array();
  for (const auto& r : outcome.reservations) reservations.push_back(held_json(r));
  json claims = json::array();
  for (const auto& c : outcome.claims)
    claims.push_back(
        {{"key", c.key}, {"holder", c.holder}, {"expires_at", c.expires_at}, {"reason", c.reason}});
  return json_text({{"reservations", reservations}, {"claims", claims}});
}

std::string to_json(const ClaimOutcome& outcome) {
  return json_text({{"owl_id", outcome.owl_id},
                    {"key", outcome.key},
                    {"granted", outcome.granted},
                    {"holder", outcome.holder},
                    {"expires_at", outcome.expires_at},
                    {"reason", outcome.reason}});
}

std::string to_json(const UnclaimOutcome& outcome) {
  return json_text(
      {{"owl_id", outcome.owl_id}, {"key", outcome.key}, {"released", outcome.released}});
}

std::string staged_json(const std::vector<GuardHit>& hits) {
  json conflicts = json::array();
  for (const auto& hit : hits) {
    json entry = held_json(hit.held);
    entry["file"] = hit.target;
    conflicts.push_back(std::move(entry));
  }
  return json_text({{"conflicts", conflicts}});
}

}  // namespace nuv
