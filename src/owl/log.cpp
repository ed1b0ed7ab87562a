/*
 * Reads every spool under a home's owlery as one log, oldest first, without changing any spool.
 * merge_spools opens a reader per perch directory for the rows above the cursor's mark. It then
 * merges their heads through a heap into a callback. scan_log checks the query and applies the
 * thread filter through place_in_thread; under a limit it holds back all but the newest entries
 * until the merge ends. A LogCursor carries each perch's highest row number read and the depth of
 * every key shown, so read_log, scan_log and follow_log can continue where an earlier call
 * stopped. follow_log fills a fresh cursor with what exists, merges again, and when nothing is new
 * polls the perch set and each spool's file mark.
 */
#include "owl/log.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <queue>
#include <system_error>
#include <thread>
#include <utility>

#include "common/frame.hpp"
#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The longest single sleep between looks in follow_log; the last sleep is cut short to end at the
// deadline.
constexpr auto kFollowTick = std::chrono::milliseconds(50);

// The perches of the owlery by id, byte order; names that are no perch id are left out.
std::vector<std::string> perch_ids(const fs::path& owlery) {
  std::vector<std::string> ids;
  std::error_code ec;
  // The error_code forms mean a missing or unreadable owlery ends the walk with what was collected
  // so far instead of throwing.
  for (fs::directory_iterator it(owlery, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = path_utf8(it->path().filename());
    // Names that do not convert to UTF-8, are not perch ids, or are not directories are skipped.
    if (!name || !is_valid_perch_id(*name) || !is_dir(it->path())) continue;
    ids.push_back(*name);
  }
  // follow_log compares these sorted ids one by one against its map of marks, which is ordered the
  // same way.
  std::ranges::sort(ids);
  return ids;
}

// One spool being read, with the row it would give next.
struct Source {
  // The perch whose spool this is; it becomes each entry's `to` and breaks ties in the merge.
  std::string perch;
  SpoolLogReader reader;
  // A row already read from `reader` but not yet passed on; the reader stands just past it.
  SpoolLogRow head;
};

// Orders the merge: the earliest store time first; one time in two spools by perch, then number.
struct LaterHead {
  // The heap holds indices, so the comparator looks heads up here; all sources are in place before
  // the heap is built.
  const std::vector<Source>* sources;
  bool operator()(std::size_t a, std::size_t b) const {
    const Source& x = (*sources)[a];
    const Source& y = (*sources)[b];
    // priority_queue puts the largest element on top, so comparing with > puts the smallest tuple
    // there. For two heads both stored at 1000 us, one in "alice" and one in "bob", the one in
    // "alice" comes out first.
    return std::tie(x.head.stored_at_us, x.perch, x.head.id) >
           std::tie(y.head.stored_at_us, y.perch, y.head.id);
  }
};

std::string read_failure(const std::string& perch, const StoreError& error) {
  return "cannot read the messages of " + perch + ": " + error.message;
}

// Moves the row's strings out, so each head is converted once, just before it is replaced or
// dropped; `read` comes from the row's delivered flag and `number` from its id.
LogEntry entry_of(const std::string& perch, SpoolLogRow&& row) {
  LogEntry entry;
  entry.key = std::move(row.key);
  entry.from = std::move(row.from);
  entry.to = perch;
  entry.body = std::move(row.body);
  entry.created_at = row.created_at;
  entry.read = row.delivered;
  entry.read_at = row.read_at;
  entry.reply_to = std::move(row.reply_to);
  entry.verified = row.verified;
  entry.from_person = row.from_person;
  entry.number = row.id;
  return entry;
}

// Only id, from and thread are checked, in that order, and the first bad one is reported; since
// and limit take any value.
std::expected<void, std::string> check_query(const LogQuery& query) {
  if (query.id && !is_valid_perch_id(*query.id))
    return std::unexpected("invalid owl id: " + *query.id);
  if (query.from && !is_valid_perch_id(*query.from))
    return std::unexpected("invalid owl id: " + *query.from);
  if (query.thread && !is_message_key(*query.thread))
    return std::unexpected("invalid message key: " + *query.thread);
  return {};
}

// Passes the thread filter and sets the entry's depth; remembers its key for the replies below.
bool place_in_thread(const LogQuery& query, LogCursor& cursor, LogEntry& entry) {
  // A parent is known only if its key was placed earlier through this cursor, which the
  // oldest-first merge makes likely for replies.
  std::optional<std::size_t> parent;
  if (entry.reply_to) {
    if (auto found = cursor.depths.find(*entry.reply_to); found != cursor.depths.end())
      parent = found->second;
  }
  const bool root = query.thread && entry.key == *query.thread;
  if (query.thread && !root && !parent) return false;
  // Depth is the root's 0, else one more than the parent's, else 0. Example: a question gets 0,
  // the answer naming it 1, and a reply to the answer 2.
  entry.depth = root ? 0 : (parent ? *parent + 1 : 0);
  // emplace keeps the first depth if a key is seen twice. Entries rejected above are never
  // recorded, so replies to them are rejected too.
  if (!entry.key.empty()) cursor.depths.emplace(entry.key, entry.depth);
  return true;
}

// Reads the rows above each perch's mark in `cursor` (none: from the start) up to the high
// water found first, merged, into on_entry; the cursor moves to the high water.
std::expected<void, std::string> merge_spools(const fs::path& home, const LogQuery& query,
                                              LogCursor& cursor,
                                              const std::function<bool(LogEntry&&)>& on_entry) {
  const fs::path owlery = home / "owlery";
  std::vector<Source> sources;
  for (const std::string& perch : perch_ids(owlery)) {
    const fs::path name = path_from_utf8(perch);
    SpoolLogQuery rows;
    auto mark = cursor.read_up_to.find(perch);
    // A perch absent from the cursor is read from row 0, that is, from its start.
    rows.after = mark == cursor.read_up_to.end() ? 0 : mark->second;
    // A spool that is missing or cannot be read now is left for a later look.
    auto high = spool_log_high_water(name, owlery);
    // Nothing above the mark: the mark stays as it is.
    if (!high || *high <= rows.after) continue;
    rows.up_to = *high;
    if (query.since) rows.since = *query.since;
    // In another owl's spool, a message to or from `id` is one from `id`.
    std::optional<std::string> sender;
    // In `id`'s own spool every message is to `id`, so no sender filter is needed there.
    if (query.id && *query.id != perch) sender = *query.id;
    if (query.from) {
      if (sender && *sender != *query.from) {
        cursor.read_up_to[perch] = *high;  // nothing here can ever be from both
        continue;
      }
      sender = *query.from;
    }
    if (sender) rows.from = *sender;
    auto reader = open_spool_log(name, owlery, rows);
    // A spool that fails to open keeps its old mark, so its rows are offered again on the next
    // call.
    if (!reader) continue;
    // The mark moves to the high water before any row is passed on, so rows left unread by an
    // early stop are not offered again through this cursor.
    cursor.read_up_to[perch] = *high;
    auto first = next_spool_log_row(*reader);
    if (!first) return std::unexpected(read_failure(perch, first.error()));
    // No row matched the filters; the mark has still moved past them.
    if (!*first) continue;
    sources.push_back(Source{perch, std::move(*reader), std::move(**first)});
  }
  std::priority_queue<std::size_t, std::vector<std::size_t>, LaterHead> heads(LaterHead{&sources});
  for (std::size_t i = 0; i < sources.size(); ++i) heads.push(i);
  while (!heads.empty()) {
    const std::size_t i = heads.top();
    heads.pop();
    Source& source = sources[i];
    LogEntry entry = entry_of(source.perch, std::move(source.head));
    // A false return from the callback ends the whole merge as a success.
    if (!on_entry(std::move(entry))) return {};
    auto next = next_spool_log_row(source.reader);
    if (!next) return std::unexpected(read_failure(source.perch, next.error()));
    // An exhausted reader is simply not pushed back, and leaves the merge.
    if (*next) {
      source.head = std::move(**next);
      heads.push(i);
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> scan_log(const fs::path& home, const LogQuery& query,
                                          const std::function<bool(const LogEntry&)>& on_entry,
                                          LogCursor* cursor) {
  if (auto checked = check_query(query); !checked) return checked;
  LogCursor own;
  // Without a caller's cursor a local one still collects thread depths for this call.
  LogCursor& seen = cursor ? *cursor : own;
  // Marks this cursor as filled, so follow_log will not scan everything again to skip it.
  seen.started = true;
  if (!query.limit) {
    bool stopped = false;
    auto merged = merge_spools(home, query, seen, [&](LogEntry&& entry) {
      if (!place_in_thread(query, seen, entry)) return true;
      stopped = !on_entry(entry);
      return !stopped;
    });
    return merged;
  }
  // The newest `limit` are known only at the end: the last ones are kept as they pass.
  std::deque<LogEntry> newest;
  auto merged = merge_spools(home, query, seen, [&](LogEntry&& entry) {
    // With a limit of 0 every entry is dropped before place_in_thread, so no depths are recorded.
    if (*query.limit == 0 || !place_in_thread(query, seen, entry)) return true;
    // Only the last `limit` entries survive. Example: with limit 2 and entries a1, b1, d1, c1, the
    // deque ends as d1, c1.
    if (newest.size() == *query.limit) newest.pop_front();
    newest.push_back(std::move(entry));
    return true;
  });
  if (!merged) return merged;
  // Delivery starts only after the merge has ended; a false return here just stops delivery early.
  for (const LogEntry& entry : newest) {
    if (!on_entry(entry)) break;
  }
  return {};
}

std::expected<std::vector<LogEntry>, std::string> sent_messages(
    const fs::path& home, const std::string& owl, std::size_t limit,
    const std::optional<std::string>& key) {
  // scan_log knows nothing of keys, so the key is checked here and matched in the callback.
  if (key && !is_message_key(*key)) return std::unexpected("invalid message key: " + *key);
  LogQuery query;
  query.from = owl;
  std::deque<LogEntry> newest;
  auto scanned = scan_log(home, query, [&](const LogEntry& entry) {
    // A key that is not among `owl`'s own sent messages leaves the list empty.
    if (key && entry.key != *key) return true;
    if (newest.size() == limit) newest.pop_front();
    if (limit > 0) newest.push_back(entry);
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return std::vector<LogEntry>(std::make_move_iterator(newest.begin()),
                               std::make_move_iterator(newest.end()));
}

std::expected<std::vector<LogEntry>, std::string> read_log(const fs::path& home,
                                                           const LogQuery& query,
                                                           LogCursor* cursor) {
  std::vector<LogEntry> entries;
  auto scanned = scan_log(
      home, query,
      [&](const LogEntry& entry) {
        entries.push_back(entry);
        return true;
      },
      cursor);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return entries;
}

std::expected<std::vector<LogEntry>, std::string> follow_log(const fs::path& home,
                                                             const LogQuery& query,
                                                             LogCursor& cursor,
                                                             Clock::time_point deadline,
                                                             const std::atomic<bool>* stop) {
  if (auto checked = check_query(query); !checked) return std::unexpected(checked.error());
  if (!cursor.started) {
    // Everything there now counts as seen; its thread keys are learnt on the way.
    LogQuery all = query;
    // With no limit, every entry goes through place_in_thread, so the cursor learns all depths;
    // with a limit of 0 it would learn none.
    all.limit.reset();
    auto skipped = scan_log(
        home, all, [](const LogEntry&) { return true; }, &cursor);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
  }
  const fs::path owlery = home / "owlery";
  for (;;) {
    // The marks are taken before the merge, so a store landing during the merge shows up as a
    // changed mark on the next look.
    std::map<std::string, SpoolFilesMark> marks;
    for (const std::string& perch : perch_ids(owlery))
      marks.emplace(perch, spool_files_mark(path_from_utf8(perch), owlery));
    std::vector<LogEntry> entries;
    auto merged = merge_spools(home, query, cursor, [&](LogEntry&& entry) {
      if (place_in_thread(query, cursor, entry)) entries.push_back(std::move(entry));
      return true;
    });
    if (!merged) return std::unexpected(std::move(merged.error()));
    // An empty list here means nothing new; a list with entries ends the call.
    if (!entries.empty()) return entries;
    // Nothing new: wait until a spool's files or the set of perches change.
    for (;;) {
      // stop is checked before each sleep, so a stop set beforehand ends the call right after the
      // first empty merge.
      if (stop != nullptr && stop->load()) return entries;
      const auto now = Clock::now();
      if (now >= deadline) return entries;
      std::this_thread::sleep_for(std::min<Clock::duration>(kFollowTick, deadline - now));
      const auto ids = perch_ids(owlery);
      // A perch added or removed, a perch absent from the marks, or a changed file mark all count
      // as a change; then the merge runs again, and if it is still empty the wait starts over with
      // new marks.
      bool changed = ids.size() != marks.size();
      for (std::size_t i = 0; !changed && i < ids.size(); ++i) {
        auto mark = marks.find(ids[i]);
        changed =
            mark == marks.end() || spool_files_mark(path_from_utf8(ids[i]), owlery) != mark->second;
      }
      if (changed) break;
    }
  }
}

}  // namespace nuv
