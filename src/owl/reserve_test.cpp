#include "owl/reserve.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/stop.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// The conflict rule on normalised keys: whether some path could be covered by both entries.
struct ConflictCase {
  const char* a;
  const char* b;
  bool conflict;
};

constexpr ConflictCase kConflicts[] = {
    {"/r/src/a.cpp", "/r/src/a.cpp", true},         // the same file
    {"/r/src/a.cpp", "/r/src/b.cpp", false},        // two files
    {"/r/src/a.cpp", "/r/src/a.cpp.orig", false},   // a name that only starts alike
    {"/r/src", "/r/src/a.cpp", true},               // a directory and a file below it
    {"/r/src", "/r/src/net/deep/x.hpp", true},      // ... and one further below
    {"/r/src", "/r/srcs/a.cpp", false},             // a sibling whose name starts alike
    {"/r/src/net", "/r/src/io", false},             // two sibling directories
    {"/", "/r/anything", true},                     // the root covers everything
    {"/r/src/*.cpp", "/r/src/a.cpp", true},         // a glob and a file it matches
    {"/r/src/*.cpp", "/r/src/a.hpp", false},        // ... and one it does not
    {"/r/src/*.cpp", "/r/src/net/a.cpp", false},    // "*" stays within one name
    {"/r/src/**/*.cpp", "/r/src/net/a.cpp", true},  // "**" crosses names
    {"/r/src/**/*.cpp", "/r/src/a.cpp", true},      // "**/" may stand for no directory
    {"/r/src/?.cpp", "/r/src/a.cpp", true},         // "?" is one character
    {"/r/src/?.cpp", "/r/src/ab.cpp", false},
    {"/r/src/*", "/r/src/net/a.cpp", true},     // below a directory the glob matches
    {"/r/src", "/r/src/*.cpp", true},           // a directory and a glob inside it
    {"/r/src/net", "/r/src/*/a.cpp", true},     // the glob can match below the directory
    {"/r/src/net", "/r/src/io*/a.cpp", false},  // ... and here it cannot
    {"/r/s", "/r/s*/x", true},                  // "s*" matches "s" itself
    {"/r/src/*.cpp", "/r/src/*.hpp", true},     // two globs, one fixed prefix: conservative
    {"/r/src/a*", "/r/src/b*", false},          // fixed prefixes that differ
    {"/r/src/**", "/r/src/net/*.hpp", true},    // one prefix covers the other
    {"/r/doc/*.md", "/r/src/*.md", false},
};

TEST(ReserveRule, ConflictTable) {
  for (const auto& c : kConflicts) {
    EXPECT_EQ(entries_conflict(c.a, c.b), c.conflict) << c.a << " vs " << c.b;
    EXPECT_EQ(entries_conflict(c.b, c.a), c.conflict) << c.b << " vs " << c.a << " (swapped)";
  }
}

// Reservations broad enough to stop nearly every write: refused unless forced.
TEST(ReserveRule, BroadReservationTable) {
  struct Case {
    const char* given;
    const char* path;
    const char* home;
    bool broad;
  };
  const Case cases[] = {
      {"/", "/", "/home/u", true},
      {"**", "/r/**", "/home/u", true},
      {"**/*.c", "/r/**/*.c", "/home/u", false},
      {"/home/u/**/*.c", "/home/u/**/*.c", "/home/u", false},
      {"/**", "/**", "", true},
#ifndef _WIN32  // a home without a drive letter is no Windows home
      {"~", "/home/u", "/home/u", true},
      {"/home", "/home", "/home/u", true},
      {"/home/u/**", "/home/u/**", "/home/u", true},
#endif
      {"/home/u/src", "/home/u/src", "/home/u", false},
      {"/home/u/*.txt", "/home/u/*.txt", "/home/u", false},
      {"src/**", "/home/u/r/src/**", "/home/u", false},
      {"/home/user2", "/home/user2", "/home/u", false},
      {"/r/a.c", "/r/a.c", "", false},
#ifdef _WIN32
      {"C:\\", "C:/", "C:\\Users\\u", true},
      {"c:/users/U", "c:/users/U", "C:\\Users\\u", true},
      {"C:/Users", "C:/Users", "C:\\Users\\u", true},
      {"C:/Users/u/repo", "C:/Users/u/repo", "C:\\Users\\u", false},
#endif
  };
  for (const Case& c : cases) {
    EXPECT_EQ(broad_reservation(c.given, c.path, c.home).has_value(), c.broad) << c.given;
  }
}

TEST(ReserveRule, WindowsLetterCaseIsOneKey) {
  const std::string upper = path_key("C:/Repo/Src/Main.CPP", PathCase::Insensitive);
  const std::string lower = path_key("c:/repo/src/main.cpp", PathCase::Insensitive);
  EXPECT_EQ(upper, lower);
  EXPECT_TRUE(entries_conflict(path_key("C:/Repo/SRC", PathCase::Insensitive),
                               path_key("c:/repo/src/a.cpp", PathCase::Insensitive)));
  EXPECT_TRUE(entries_conflict(path_key("C:/Repo/*.CPP", PathCase::Insensitive),
                               path_key("c:/repo/a.cpp", PathCase::Insensitive)));
  // Case matters where the file system keeps it apart.
  EXPECT_FALSE(entries_conflict(path_key("/Repo/A.cpp", PathCase::Sensitive),
                                path_key("/Repo/a.cpp", PathCase::Sensitive)));
}

#ifndef _WIN32
TEST(ReserveRule, PathsAreNormalisedAndLinksResolved) {
  nuv_test::TempHome home;
  const fs::path repo = fs::weakly_canonical(home.path()) / "repo";
  fs::create_directories(repo / "src" / "net");
  nuv_test::write_file(repo / "src" / "a.cpp", "");
  fs::create_symlink(repo / "src", repo / "link");                 // a directory link
  fs::create_symlink(repo / "src" / "a.cpp", repo / "alias.cpp");  // a file link
  fs::create_symlink("src/later.cpp", repo / "dangling.cpp");      // relative, target missing
  fs::create_symlink(repo / "gone", repo / "dangling-dir");
  fs::create_symlink("loop-b", repo / "loop-a");
  fs::create_symlink("loop-a", repo / "loop-b");
  // Stored paths use '/' between names on every platform.
  std::string root = path_text(repo);
  std::replace(root.begin(), root.end(), '\\', '/');
  struct Case {
    std::string given;
    std::string expected;
  };
  const Case cases[] = {
      {"src/a.cpp", root + "/src/a.cpp"},
      {"./src/../src/./a.cpp", root + "/src/a.cpp"},
      {"src/net/../a.cpp", root + "/src/a.cpp"},
      {"src/", root + "/src"},
      {"link/a.cpp", root + "/src/a.cpp"},
      {"alias.cpp", root + "/src/a.cpp"},
      {"link/new/file.cpp", root + "/src/new/file.cpp"},  // the missing part stays as given
      {"link/*.cpp", root + "/src/*.cpp"},
      {"src/**/../x", root + "/src/x"},
      {root + "/src/a.cpp", root + "/src/a.cpp"},
      {"dangling.cpp", root + "/src/later.cpp"},     // a dangling link: what it points to
      {"dangling-dir/x.cpp", root + "/gone/x.cpp"},  // ... also in the middle of a path
      {"loop-a", root + "/loop-a"},                  // a loop of links ends somewhere
  };
  for (const auto& c : cases) {
    const auto normalised = normalise_reservation_path(c.given, repo);
    ASSERT_OK(normalised);
    EXPECT_EQ(*normalised, c.expected) << c.given;
  }
  EXPECT_FALSE(normalise_reservation_path("  ", repo).has_value());
}
#endif

// A live owl: a perch joined for a child process the test owns.
struct Owl {
  std::string id;
  nuv_test::ChildProcess process;
};

Owl live_owl(const std::string& id) {
  auto process = nuv_test::ChildProcess::start();
  if (!process) throw std::runtime_error(process.error());
  JoinRequest request;
  request.id = id;
  request.pid = process->pid();
  if (auto joined = join_result(request); !joined) throw std::runtime_error(joined.error());
  return Owl{id, std::move(*process)};
}

ReserveRequest request_of(const std::string& id, std::vector<std::string> paths,
                          const fs::path& cwd) {
  ReserveRequest request;
  request.owl_id = id;
  request.paths = std::move(paths);
  request.cwd = cwd;
  return request;
}

TEST(Reserve, AllOrNothingRenewAndRelease) {
  nuv_test::TempHome home;
  Owl alice = live_owl("alice");
  Owl bob = live_owl("bob");
  const fs::path cwd = home.path();
  std::string root = path_text(fs::weakly_canonical(cwd));
  std::replace(root.begin(), root.end(), '\\', '/');  // the stored form

  auto first = request_of("alice", {"src/a.cpp", "doc"}, cwd);
  first.reason = "splitting the parser";
  const auto granted = reserve_result(first);
  ASSERT_OK(granted);
  ASSERT_EQ(granted->granted.size(), 2u);
  EXPECT_TRUE(granted->conflicts.empty());
  EXPECT_EQ(granted->granted[0].path, root + "/src/a.cpp");

  // Bob asks for a free file and one below alice's directory: nothing at all is granted.
  const auto refused = reserve_result(request_of("bob", {"src/b.cpp", "doc/x.md"}, cwd));
  ASSERT_OK(refused);
  EXPECT_TRUE(refused->granted.empty());
  ASSERT_EQ(refused->conflicts.size(), 1u);
  EXPECT_EQ(refused->conflicts[0].holder, "alice");
  EXPECT_EQ(refused->conflicts[0].path, root + "/doc");
  const auto bob_free = reservations_result(root + "/src/b.cpp", cwd);
  ASSERT_OK(bob_free);
  EXPECT_TRUE(bob_free->reservations.empty());

  // Shared beside shared is fine; shared beside exclusive is not.
  auto shared = request_of("bob", {"src/*.hpp"}, cwd);
  shared.shared = true;
  ASSERT_OK(reserve_result(shared));
  auto also_shared = request_of("alice", {"src/x.hpp"}, cwd);
  also_shared.shared = true;
  const auto both = reserve_result(also_shared);
  ASSERT_OK(both);
  EXPECT_TRUE(both->conflicts.empty());
  const auto exclusive = reserve_result(request_of("alice", {"src/y.hpp"}, cwd));
  ASSERT_OK(exclusive);
  EXPECT_EQ(exclusive->conflicts.size(), 1u);

  // Reserving again renews: one entry, a later expiry.
  auto renew = request_of("alice", {"src/a.cpp"}, cwd);
  renew.ttl_seconds = 7200;
  const auto renewed = reserve_result(renew);
  ASSERT_OK(renewed);
  EXPECT_GT(renewed->granted[0].expires_at, granted->granted[0].expires_at);
  const auto listed = reservations_result(std::nullopt, cwd);
  ASSERT_OK(listed);
  EXPECT_EQ(listed->reservations.size(), 4u);  // a.cpp, doc, *.hpp, x.hpp

  // Release gives up only the owl's own.
  const auto not_mine = release_result("bob", {"src/a.cpp"}, false, cwd);
  ASSERT_OK(not_mine);
  EXPECT_TRUE(not_mine->released.empty());
  const auto released = release_result("alice", {}, true, cwd);
  ASSERT_OK(released);
  EXPECT_EQ(released->released.size(), 3u);
  ASSERT_OK(reserve_result(request_of("bob", {"doc/x.md"}, cwd)));
}

TEST(Reserve, RefusesAnOwlThatIsNotLiveAndABadTtl) {
  nuv_test::TempHome home;
  EXPECT_FALSE(reserve_result(request_of("ghost", {"a"}, home.path())).has_value());
  Owl alice = live_owl("alice");
  auto request = request_of("alice", {"a"}, home.path());
  request.ttl_seconds = kMaxReservationTtl + 1;
  EXPECT_FALSE(reserve_result(request).has_value());
  EXPECT_FALSE(path_exists(reservations_path()));
}

// However the holder went away, the next reserve of the same file succeeds at once.
enum class Ending { Killed, Left, Stopped, Expired };

TEST(Reserve, NothingOfAGoneHolderBlocks) {
  for (const Ending ending : {Ending::Killed, Ending::Left, Ending::Stopped, Ending::Expired}) {
    SCOPED_TRACE(static_cast<int>(ending));
    nuv_test::TempHome home;
    Owl holder = live_owl("holder");
    Owl next = live_owl("next");
    const auto held = reserve_result(request_of("holder", {"f.txt"}, home.path()));
    ASSERT_OK(held);
    ASSERT_OK(claim_result("holder", "task-1", 3600, ""));
    const auto blocked = reserve_result(request_of("next", {"f.txt"}, home.path()));
    ASSERT_OK(blocked);
    ASSERT_EQ(blocked->conflicts.size(), 1u);

    switch (ending) {
      case Ending::Killed:
        holder.process.kill_and_reap();
        break;
      case Ending::Left:
        ASSERT_OK(leave_result("holder"));
        break;
      case Ending::Stopped:
        ASSERT_OK(stop_result(std::string_view("holder"), false));
        ASSERT_TRUE(holder.process.wait_for_exit(std::chrono::seconds(30)).has_value());
        break;
      case Ending::Expired: {
        auto db = open_connection(reservations_path());
        ASSERT_OK(db);
        ASSERT_OK(run_script(*db,
                             "UPDATE reservations SET expires_at = 1; "
                             "UPDATE claims SET expires_at = 1"));
        break;
      }
    }
    const auto taken = reserve_result(request_of("next", {"f.txt"}, home.path()));
    ASSERT_OK(taken);
    EXPECT_TRUE(taken->conflicts.empty());
    EXPECT_EQ(taken->granted.size(), 1u);
    const auto claimed = claim_result("next", "task-1", 3600, "");
    ASSERT_OK(claimed);
    EXPECT_TRUE(claimed->granted);
    // The gone holder's entries were removed as they were met, not merely passed over.
    const auto listed = reservations_result(std::nullopt, home.path());
    ASSERT_OK(listed);
    for (const auto& r : listed->reservations) EXPECT_EQ(r.holder, "next");
  }
}

TEST(Claim, OneHolderAndUnclaim) {
  nuv_test::TempHome home;
  Owl alice = live_owl("alice");
  Owl bob = live_owl("bob");
  const auto won = claim_result("alice", "issue-24", 600, "taking it");
  ASSERT_OK(won);
  EXPECT_TRUE(won->granted);
  const auto lost = claim_result("bob", "issue-24", 600, "");
  ASSERT_OK(lost);
  EXPECT_FALSE(lost->granted);
  EXPECT_EQ(lost->holder, "alice");
  EXPECT_EQ(lost->reason, "taking it");
  const auto not_his = unclaim_result("bob", "issue-24");
  ASSERT_OK(not_his);
  EXPECT_FALSE(not_his->released);
  const auto given_up = unclaim_result("alice", "issue-24");
  ASSERT_OK(given_up);
  EXPECT_TRUE(given_up->released);
  const auto now_bob = claim_result("bob", "issue-24", 600, "");
  ASSERT_OK(now_bob);
  EXPECT_TRUE(now_bob->granted);
}

TEST(ReserveGuard, SeesOthersOnlySaysWhenLockedAndNeverCreates) {
  nuv_test::TempHome home;
  const std::string file = path_text(fs::weakly_canonical(home.path()) / "g.cpp");
  // No store: no reservation, and nothing is created.
  const auto none = reservation_guard({file}, "bob", "", 100);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(path_exists(reservations_path()));

  Owl alice = live_owl("alice");
  ASSERT_OK(reserve_result(request_of("alice", {file}, home.path())));
  const auto for_bob = reservation_guard({file}, "bob", "", 100);
  ASSERT_TRUE(for_bob.has_value());
  ASSERT_EQ(for_bob->size(), 1u);
  EXPECT_EQ((*for_bob)[0].held.holder, "alice");
  const auto for_alice = reservation_guard({file}, "alice", "", 100);
  ASSERT_TRUE(for_alice.has_value());
  EXPECT_TRUE(for_alice->empty());
  // Directories and globs cover what lies below and what matches.
  const fs::path base = fs::weakly_canonical(home.path());
  ASSERT_OK(reserve_result(request_of("alice", {"docs", "**/*.md"}, base)));
  for (const char* target : {"docs/deep/x.txt", "notes/readme.md"}) {
    const auto hit = reservation_guard({path_text(base / target)}, "bob", "", 100);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->size(), 1u) << target;
  }
  const auto miss = reservation_guard({path_text(base / "notes/readme.txt")}, "bob", "", 100);
  ASSERT_TRUE(miss.has_value());
  EXPECT_TRUE(miss->empty());

  // A connection that holds the store in exclusive locking mode shuts every reader out.
  auto locker = open_connection(reservations_path());
  ASSERT_OK(locker);
  ASSERT_OK(run_script(*locker,
                       "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                       "DELETE FROM claims WHERE 0"));
  const auto started = std::chrono::steady_clock::now();
  const auto locked = reservation_guard({file}, "bob", "", 100);
  ASSERT_FALSE(locked.has_value());
  EXPECT_NE(locked.error().find("reservations store"), std::string::npos) << locked.error();
  const auto waited = std::chrono::steady_clock::now() - started;
  // Bounded by the guard's own wait, far from the stores' 5 s.
  EXPECT_LT(waited, std::chrono::seconds(2));
}

// The store finds conflicts through its indexes, not by reading every row: through reserve and
// through the guard, the rule table holds exactly as the rule itself decides it.
TEST(ReserveRule, TheStoreKeepsTheTableExact) {
  nuv_test::TempHome home;
  Owl alice = live_owl("alice");
  Owl bob = live_owl("bob");
  const fs::path cwd = fs::weakly_canonical(home.path());
  for (const auto& c : kConflicts) {
    for (const auto& [first, second] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      SCOPED_TRACE(std::string(first) + " held, " + second + " wanted");
      // The table has a reservation of the root, which only a forced request gets.
      ReserveRequest holding = request_of("alice", {first}, cwd);
      holding.force = true;
      const auto held = reserve_result(holding);
      ASSERT_OK(held);
      ASSERT_EQ(held->granted.size(), 1u);
      // Beside entries that meet neither, globs and files alike.
      if (&c == &kConflicts[0] && first == c.a) {
        std::vector<std::string> crowd;
        for (int i = 0; i < 50; ++i) {
          crowd.push_back("/crowd/d" + std::to_string(i) + "/f.cpp");
          crowd.push_back("/crowd/g" + std::to_string(i) + "/*.cpp");
        }
        ASSERT_OK(reserve_result(request_of("alice", crowd, cwd)));
      }
      ReserveRequest wanting = request_of("bob", {second}, cwd);
      wanting.force = true;
      const auto wanted = reserve_result(wanting);
      ASSERT_OK(wanted);
      EXPECT_EQ(!wanted->conflicts.empty(), c.conflict);
      if (!is_glob(second)) {
        const auto held_key = normalise_reservation_path(first, cwd);
        const auto target = normalise_reservation_path(second, cwd);
        ASSERT_OK(held_key);
        ASSERT_OK(target);
        const auto hits = reservation_guard({*target}, "carol", "", 1000);
        ASSERT_TRUE(hits.has_value());
        const bool covered = entry_covers(path_key(*held_key, kPlatformPathCase),
                                          path_key(*target, kPlatformPathCase));
        const auto from_first = std::ranges::count_if(
            *hits, [&](const GuardHit& hit) { return hit.held.path == *held_key; });
        EXPECT_EQ(from_first > 0, covered);
        // The crowd never covers anything here, and only what covers is reported.
        EXPECT_EQ(static_cast<std::size_t>(from_first) + (wanted->granted.empty() ? 0u : 1u),
                  hits->size());
      }
      ASSERT_OK(release_result("alice", {first}, false, cwd));
      ASSERT_OK(release_result("bob", {}, true, cwd));
    }
  }
}

// The store's check: missing is healthy, a killed holder's entries make it unhealthy until
// --fix removes them, and a damaged file is said to be damaged.
TEST(ReservationsCheck, DepartedHoldersAndDamage) {
  nuv_test::TempHome home;
  const ReservationsHealth missing = reservations_check(false);
  EXPECT_TRUE(missing.healthy);
  EXPECT_FALSE(missing.exists);
  EXPECT_FALSE(path_exists(reservations_path()));

  Owl gone = live_owl("gone");
  Owl stays = live_owl("stays");
  ASSERT_OK(reserve_result(request_of("gone", {"a.txt", "b.txt"}, home.path())));
  ASSERT_OK(claim_result("gone", "task-1", 3600, ""));
  ASSERT_OK(reserve_result(request_of("stays", {"c.txt"}, home.path())));
  const ReservationsHealth fine = reservations_check(false);
  EXPECT_TRUE(fine.healthy);
  EXPECT_EQ(fine.integrity, "ok");
  EXPECT_TRUE(fine.departed.empty());

  gone.process.kill_and_reap();
  const ReservationsHealth stale = reservations_check(false);
  EXPECT_FALSE(stale.healthy);
  EXPECT_EQ(stale.departed, std::vector<std::string>{"gone"});
  EXPECT_EQ(stale.stale_entries, 3);
  EXPECT_FALSE(stale.fixed);
  EXPECT_EQ(reservations_check(false).stale_entries, 3) << "a check alone changes nothing";

  const ReservationsHealth fixed = reservations_check(true);
  EXPECT_TRUE(fixed.healthy);
  EXPECT_TRUE(fixed.fixed);
  const ReservationsHealth after = reservations_check(false);
  EXPECT_TRUE(after.healthy);
  EXPECT_TRUE(after.departed.empty());
  const auto listed = reservations_result(std::nullopt, home.path());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->reservations.size(), 1u);
  EXPECT_EQ(listed->reservations[0].holder, "stays");

  for (const char* suffix : {"-wal", "-shm"}) fs::remove(path_text(reservations_path()) + suffix);
  {
    std::ofstream damaged(reservations_path(), std::ios::binary | std::ios::trunc);
    damaged << std::string(8192, 'x');
  }
  const ReservationsHealth broken = reservations_check(true);
  EXPECT_FALSE(broken.healthy);
  EXPECT_FALSE(broken.problem.empty() && broken.integrity == "ok");
}

// A store written before leases were kept: its rows stay readable, are renewed by the lease
// they were made with, and the store takes new grants.
TEST(ReservationRenewal, AStoreFromBeforeLeasesIsBroughtUpToDate) {
  nuv_test::TempHome home;
  Owl alice = live_owl("alice");
  Owl bob = live_owl("bob");
  const std::string file = path_text(fs::weakly_canonical(home.path()) / "old.cpp");
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  {
    auto db = open_connection(reservations_path());
    ASSERT_OK(db);
    ASSERT_OK(run_script(*db,
                         "CREATE TABLE reservations (owl_id TEXT NOT NULL, path TEXT NOT NULL,"
                         " path_key TEXT NOT NULL, exclusive INTEGER NOT NULL,"
                         " expires_at INTEGER NOT NULL, reason TEXT NOT NULL,"
                         " created_at INTEGER NOT NULL, is_glob INTEGER NOT NULL,"
                         " PRIMARY KEY (owl_id, path_key));"
                         "CREATE TABLE claims (claim_key TEXT PRIMARY KEY, owl_id TEXT NOT NULL,"
                         " expires_at INTEGER NOT NULL, reason TEXT NOT NULL,"
                         " created_at INTEGER NOT NULL)"));
    // Stored as reserve stores it: normalised, and keyed by the platform's letter case.
    const auto stored = normalise_reservation_path(file, home.path());
    ASSERT_OK(stored);
    const std::string key = path_key(*stored, kPlatformPathCase);
    const StoreParam row[] = {std::string_view(*stored), std::string_view(key), now + 10,
                              now - 590};
    ASSERT_OK(run_statement(
        *db, "INSERT INTO reservations VALUES ('alice', ?1, ?2, 1, ?3, 'old', ?4, 0)", row));
  }
  const auto renewed = renew_reservations("alice", 1000);
  ASSERT_OK(renewed);
  EXPECT_TRUE(*renewed);
  const auto listed = reservations_result(file, home.path());
  ASSERT_OK(listed);
  ASSERT_EQ(listed->reservations.size(), 1u);
  EXPECT_GE(listed->reservations[0].expires_at, now + 599);
  EXPECT_EQ(listed->reservations[0].reason, "old");
  const auto refused = reserve_result(request_of("bob", {file}, home.path()));
  ASSERT_OK(refused);
  EXPECT_EQ(refused->conflicts.size(), 1u);
}

// The hooks ask for a renewal at every tool call. The owl's next due time is noted beside it, so
// that a call before that time answers without opening the store; a grant forgets the note.
TEST(ReservationRenewal, CallsBeforeTheNextDueTimeOpenNoStore) {
  nuv_test::TempHome home;
  Owl alice = live_owl("alice");
  const fs::path marker = perch_dir("alice") / ".renew-due";
  const auto now = [] { return unix_now(); };
  const auto within = [](std::optional<std::int64_t> got, std::int64_t want) {
    return got && *got >= want - 1 && *got <= want + 1;
  };
  // An 8 s lease falls due once a quarter of it has gone: 2 s from now.
  ReserveRequest short_lease = request_of("alice", {"short.cpp"}, home.path());
  short_lease.ttl_seconds = 8;
  ASSERT_OK(reserve_result(short_lease));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_OK(renew_reservations("alice", 1000));
  EXPECT_TRUE(within(marker_time(marker), now() + 2)) << marker_time(marker).value_or(-1);
  // An hour's lease alone: the note looks no further than a minute ahead.
  ASSERT_OK(release_result("alice", {"short.cpp"}, false, home.path()));
  ASSERT_OK(reserve_result(request_of("alice", {"long.cpp"}, home.path())));
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_OK(renew_reservations("alice", 1000));
  EXPECT_TRUE(within(marker_time(marker), now() + 60)) << marker_time(marker).value_or(-1);
  // Until then a store that cannot even be read goes unnoticed: nothing opened it.
  {
    std::ofstream broken(reservations_path(), std::ios::binary | std::ios::trunc);
    broken << "not a database, not at all, and long enough to be read as a header.....";
  }
  const auto quiet = renew_reservations("alice", 1000);
  ASSERT_OK(quiet);
  EXPECT_FALSE(*quiet);
  // Once due, the store is read again, and its failure is an error.
  ASSERT_TRUE(write_empty_marker(marker, now() - 1));
  EXPECT_FALSE(renew_reservations("alice", 1000).has_value());
}

// A broad reservation needs force and says so; a missing path is reserved with a note.
TEST(Reserve, BroadNeedsForceAndMissingPathsGetANote) {
  nuv_test::TempHome home;
  Owl alice = live_owl("alice");
  const fs::path base = fs::weakly_canonical(home.path());
  auto request = request_of("alice", {"**"}, base);
  const auto refused = reserve_result(request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("--force"), std::string::npos) << refused.error();
  request.force = true;
  const auto forced = reserve_result(request);
  ASSERT_OK(forced);
  ASSERT_EQ(forced->notes.size(), 1u);
  EXPECT_NE(forced->notes[0].find("warning"), std::string::npos) << forced->notes[0];
  ASSERT_OK(release_result("alice", {}, true, base));

  nuv_test::write_file(base / "here.txt", "");
  const auto mixed = reserve_result(request_of("alice", {"here.txt", "not-yet.txt"}, base));
  ASSERT_OK(mixed);
  EXPECT_EQ(mixed->granted.size(), 2u);
  ASSERT_EQ(mixed->notes.size(), 1u);
  EXPECT_NE(mixed->notes[0].find("not-yet.txt"), std::string::npos) << mixed->notes[0];
}

}  // namespace
}  // namespace nuv
