/*
 * Exercises the store layer end to end against real SQLite files in a temporary home: opening and
 * file creation, path checks made before SQLite is called, parameter binding, the one-statement
 * rule, column reads by storage class, how fetch_one, fetch_all and run_script treat failures, and
 * write-transaction rollback. Most tests go through the Store fixture, whose open() runs
 * open_store with the schema kCreate, so each test starts from an empty table t with an integer
 * column a and a NOT NULL text column b. Row counts come from count_rows, which folds any failure
 * into -1 so that a comparison fails instead of the test stopping. Error expectations compare
 * exact message text, so any change to how messages are composed shows up here.
 */
#include "common/store.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/text.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;
using nuv_test::TempHome;

// IF NOT EXISTS lets the same schema run on every open of an existing file; the NOT NULL on b is
// what the constraint test and the empty-text binding test depend on.
constexpr std::string_view kCreate = "CREATE TABLE IF NOT EXISTS t (a INTEGER, b TEXT NOT NULL)";

// Shared mapping that reads column 0 as a strict integer: a NULL, REAL or TEXT value there makes
// it fail, which fetch_one reports and fetch_all silently drops.
const RowMapping<std::int64_t> kFirstInt = [](const StoreRow& row) { return read_int64(row, 0); };

// Sorted so that two listings of the same directory compare equal regardless of iteration order;
// used to prove that no side file or stray name appeared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(path_text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A failed count, including one on a missing table, becomes -1, which no real count can equal.
std::int64_t count_rows(StoreConnection& db) {
  auto count = fetch_one<std::int64_t>(db, "SELECT COUNT(*) FROM t", {}, kFirstInt);
  return count ? *count : -1;
}

class Store : public testing::Test {
 protected:
  // On failure it records a non-fatal test failure and returns a connection with no handle, so the
  // test body goes on and its own checks report what follows.
  StoreConnection open(std::string_view name = "db.sqlite") {
    auto db = open_store(temp_.path() / name, kCreate);
    if (!db) ADD_FAILURE() << db.error().message;
    return db ? std::move(*db) : StoreConnection{};
  }

  // Per-test temporary directory; every store file the fixture's tests create lives below it.
  TempHome temp_;
};

TEST_F(Store, OpenCreatesTheFileAndTheTableInWalMode) {
  const fs::path file = temp_.path() / "new.sqlite";
  {
    // open_connection on its own already creates the file; the scope closes this handle before
    // open_store reopens the same file.
    auto db = open_connection(file);
    ASSERT_OK(db);
    EXPECT_TRUE(path_exists(file));
  }
  auto db = open_store(file, kCreate);
  ASSERT_OK(db);
  const RowMapping<std::string> text = [](const StoreRow& row) { return read_text(row, 0); };
  EXPECT_EQ(fetch_one<std::string>(*db, "PRAGMA journal_mode", {}, text).value_or("?"), "wal");
  EXPECT_EQ(fetch_one<std::int64_t>(*db, "PRAGMA busy_timeout", {}, kFirstInt).value_or(-1), 5000);
  EXPECT_EQ(count_rows(*db), 0);
}

#ifndef _WIN32
// Under the umask nuv runs with (077), SQLite's side files take the database's private mode: the
// -wal and -shm of a store in WAL mode, and the -journal of a rollback-mode transaction.
TEST_F(Store, SideFilesArePrivateUnderThePrivateUmask) {
  struct PrivateUmask {
    // The umask is set to 077 at construction and the previous mask restored in the destructor, so
    // it is put back even when an ASSERT returns early.
    mode_t previous = ::umask(077);
    ~PrivateUmask() { ::umask(previous); }
  } private_umask;
  const auto mode_of = [](const fs::path& path) {
    // Masking with perms::mask keeps only permission bits, so the comparison against owner read
    // and write is exact.
    return fs::status(path).permissions() & fs::perms::mask;
  };
  constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;
  constexpr std::string_view kInsert = "INSERT INTO t VALUES (1, 'x')";
  {
    const fs::path file = temp_.path() / "wal.sqlite";
    StoreConnection db = open("wal.sqlite");
    ASSERT_OK(run_statement(db, kInsert, {}));
    // The empty suffix checks the database itself; the -wal and -shm files exist after a write
    // while this connection is still open.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const fs::path side = fs::path(file.native() + suffix);
      ASSERT_TRUE(path_exists(side)) << suffix;
      EXPECT_EQ(mode_of(side), kPrivate) << suffix;
    }
  }
  // Plain open_connection sets no WAL mode, so this file stays in rollback-journal mode and an
  // open write produces a -journal file instead.
  const fs::path file = temp_.path() / "journal.sqlite";
  auto db = open_connection(file);
  ASSERT_OK(db);
  ASSERT_OK(run_script(*db, kCreate));
  // The guard keeps the transaction open so the journal is still on disk when checked; it rolls
  // back when the test ends.
  auto write = begin_write(*db);
  ASSERT_OK(write);
  ASSERT_OK(run_statement(*db, kInsert, {}));
  const fs::path journal = fs::path(file.native() + "-journal");
  ASSERT_TRUE(path_exists(journal));
  EXPECT_EQ(mode_of(journal), kPrivate);
  EXPECT_EQ(mode_of(file), kPrivate);
}
#endif

TEST_F(Store, OpeningTwiceRunsTheCreateStatementHarmlessly) {
  {
    auto db = open();
    ASSERT_OK(run_statement(db, "INSERT INTO t (a, b) VALUES (1, 'x')", {}));
  }
  auto db = open();
  EXPECT_EQ(count_rows(db), 1);
  // A single entry in sqlite_master shows the second CREATE TABLE IF NOT EXISTS added nothing
  // while the row from the first open survived.
  EXPECT_EQ(
      fetch_one<std::int64_t>(db, "SELECT COUNT(*) FROM sqlite_master", {}, kFirstInt).value_or(-1),
      1);
}

TEST_F(Store, OpenInAMissingDirectoryIsCantOpenWithThePath) {
  const fs::path file = temp_.path() / "missing" / "db.sqlite";
  auto db = open_connection(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(db.error().code, 14);  // SQLITE_CANTOPEN
  // SQLite keeps the primary result code in the low eight bits of the extended code, so masking
  // the extended code with 0xff gives back 14.
  EXPECT_EQ(db.error().code, db.error().extended_code & 0xff);
  EXPECT_EQ(db.error().message, "unable to open database file: " + path_text(file));
  // The open creates neither the missing directory nor anything in it.
  EXPECT_FALSE(path_exists(temp_.path() / "missing"));
}

// A store file that is a symbolic link is refused by every open, read-only included, and the
// file it names is left as it was; a link among the directories above a store is followed.
// (Not on Windows: making a link there needs a privilege tests cannot count on.)
#ifndef _WIN32
TEST_F(Store, AStoreFileThatIsALinkIsNeverOpenedThroughIt) {
  const fs::path target = temp_.path() / "target.sqlite";
  {
    auto db = open_store(target, kCreate);
    ASSERT_OK(db);
    ASSERT_OK(run_statement(*db, "INSERT INTO t (a, b) VALUES (1, 'x')", {}));
  }
  const fs::path real_dir = temp_.path() / "real";
  fs::create_directories(real_dir);
  // One link names a file and one names a directory: the file link must be refused, the directory
  // link must only be followed as a parent.
  fs::create_symlink(target, real_dir / "db.sqlite");
  fs::create_directory_symlink(real_dir, temp_.path() / "linked-dir");
  const auto names_before = names_in(temp_.path());
  // Three spellings reach the same file link: directly, through the linked directory, and relative
  // to the current directory; each must meet the link refusal.
  for (const fs::path& link : {real_dir / "db.sqlite", temp_.path() / "linked-dir" / "db.sqlite",
                               (real_dir / "db.sqlite").lexically_relative(fs::current_path())}) {
    SCOPED_TRACE(path_text(link));
    for (const bool read_only : {false, true}) {
      // Both open paths are tried on every spelling; the read-only one uses a zero busy wait.
      auto db = read_only ? open_read_only(link, 0) : open_store(link, kCreate);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().extended_code, 14 | (6 << 8));  // SQLITE_CANTOPEN_SYMLINK
      EXPECT_NE(db.error().message.find("is a symbolic link"), std::string::npos)
          << db.error().message;
    }
  }
  EXPECT_TRUE(fs::is_symlink(real_dir / "db.sqlite"));
  EXPECT_EQ(names_in(temp_.path()), names_before);  // no -wal or -shm beside the target
  {
    // The target still opens with its one row, so the refused opens changed nothing in it.
    auto db = open_store(target, kCreate);
    ASSERT_OK(db);
    EXPECT_EQ(count_rows(*db), 1);
  }

  // A plain file in a linked directory opens, as the home under a linked /tmp would.
  fs::remove(real_dir / "db.sqlite");
  // With the file link removed, this path names a fresh plain file reached through the directory
  // link, which is followed.
  auto db = open_store(temp_.path() / "linked-dir" / "db.sqlite", kCreate);
  ASSERT_OK(db);
  ASSERT_OK(run_statement(*db, "INSERT INTO t (a, b) VALUES (2, 'y')", {}));
  // symlink_status does not follow links, so this shows the new entry in real is a regular file
  // and not a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real_dir / "db.sqlite")));
}
#endif

TEST_F(Store, FailuresOfOpenStoreAreReturned) {
  // The CREATE text is cut short, so it fails with SQLite's generic error code 1 after the file
  // has already been opened.
  auto db = open_store(temp_.path() / "db.sqlite", "CREATE TABLE IF NOT EXISTS t (");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(db.error().code, 1);
  // The file was created and is not held open: a second open with a good statement works.
  auto again = open_store(temp_.path() / "db.sqlite", kCreate);
  ASSERT_OK(again);
}

TEST_F(Store, BadPathsFailBeforeSqliteIsCalled) {
  struct Case {
    std::string path;
    StoreErrorKind kind;
    std::string message;
  };
  const std::string base = path_text(temp_.path());
  // Positions count bytes of the UTF-8 path text: base, then the three bytes "/ab", puts the first
  // nul at base.size() + 3.
  std::vector<Case> cases = {
      {base + "/ab\0cd"s, StoreErrorKind::NulInPath,
       "nul byte found in provided data at position: " + std::to_string(base.size() + 3)},
      {"\0"s, StoreErrorKind::NulInPath, "nul byte found in provided data at position: 0"},
  };
#ifndef _WIN32
  // Only POSIX paths can hold an arbitrary byte; the expected message shows the path with that
  // byte replaced rather than copied raw.
  cases.push_back({base + "/bad\xff.db", StoreErrorKind::PathNotUtf8,
                   "Invalid path: " + base + "/bad\xef\xbf\xbd.db"});
#endif
  for (const Case& c : cases) {
    auto db = open_connection(path_from_utf8(c.path));
    ASSERT_FALSE(db) << c.message;
    EXPECT_EQ(db.error().kind, c.kind);
    EXPECT_EQ(db.error().message, c.message);
  }
  // Every case failed before SQLite ran, so the temporary directory is still empty.
  EXPECT_TRUE(names_in(temp_.path()).empty());
}

// Relative names that SQLite would read as URIs if handed over as they are.
TEST_F(Store, NamesThatLookLikeUrisAreOpenedAsPlainFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows file names cannot hold ':' or '?', so no file name reads as a URI";
#endif
  // The names are relative, so each opens against the temporary directory made current here.
  const nuv_test::ScopedCurrentDir cwd(temp_.path());
  // The first name needs this directory to exist, and the directory's own name also reads like a
  // URI.
  fs::create_directory("file:x?nolock=1");
  const std::string names[] = {"file:x?nolock=1/spool.db", "file:ro.db?mode=ro",
                               "file:mem?mode=memory", "file:im.db?immutable=1"};
  for (const std::string& name : names) {
    auto db = open_store(fs::path(name), kCreate);
    ASSERT_OK(db);
    // The name itself is bound as the text value, so each file gets one row to count.
    ASSERT_OK(run_statement(*db, "INSERT INTO t (a, b) VALUES (?1, ?2)",
                            std::vector<StoreParam>{std::int64_t{7}, std::string_view(name)}));
    EXPECT_EQ(count_rows(*db), 1) << name;
  }
  // Each database is the file of that exact name below the current directory, and nothing
  // was created under the names a URI would have meant ("x", "ro.db", "im.db").
  const auto names_here = names_in(temp_.path());
  for (std::string_view stray : {"x", "ro.db", "im.db", "mem"}) {
    EXPECT_EQ(std::count(names_here.begin(), names_here.end(), stray), 0) << stray;
  }
  for (const std::string& name : names) {
    // Each name is a regular file under exactly that spelling, the one inside the URI-like
    // directory included.
    EXPECT_TRUE(fs::is_regular_file(temp_.path() / name)) << name;
  }
}

TEST_F(Store, RunStatementRunsExactlyOneStatement) {
  auto db = open();
  struct Case {
    std::string_view sql;
    StoreErrorKind kind;
    std::string_view message;
  };
  // The second case fails on the count of statements rather than on a syntax error, so the
  // remainder is rejected before it is run as SQL.
  const Case failing[] = {
      {"INSERT INTO t (a, b) VALUES (1, 'x'); INSERT INTO t (a, b) VALUES (2, 'y')",
       StoreErrorKind::MultipleStatements, "Multiple statements provided"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'); garbage", StoreErrorKind::MultipleStatements,
       "Multiple statements provided"},
      {"SELECT 1", StoreErrorKind::ReturnedRows,
       "Execute returned results - did you mean to call query?"},
  };
  for (const Case& c : failing) {
    auto changed = run_statement(db, c.sql, {});
    ASSERT_FALSE(changed) << c.sql;
    EXPECT_EQ(changed.error().kind, c.kind) << c.sql;
    EXPECT_EQ(changed.error().message, c.message) << c.sql;
  }
  // No rejected text changed the table, so the first INSERT of a two-statement text did not run
  // either.
  EXPECT_EQ(count_rows(db), 0);

  // A remainder of white space, comments or empty statements is allowed.
  auto changed = run_statement(db, "INSERT INTO t (a, b) VALUES (1, 'x'); -- done\n /* c */ ;", {});
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 1u);
  // The UPDATE touches the single row, so the change count from sqlite3_changes is 1.
  changed = run_statement(db, "UPDATE t SET a = a + 1", {});
  ASSERT_OK(changed);
  EXPECT_EQ(*changed, 1u);
}

TEST_F(Store, ParameterCountMustMatchThePlaceholders) {
  auto db = open();
  struct Case {
    std::string_view sql;
    std::vector<StoreParam> params;
    std::string_view message;
  };
  // Needed is the number SQLite reports for the statement's placeholders; a statement with only
  // literals needs none, so even one extra value fails.
  const Case cases[] = {
      {"INSERT INTO t (a, b) VALUES (?1, 'x')",
       {std::int64_t{1}, std::int64_t{2}},
       "Wrong number of parameters passed to query. Got 2, needed 1"},
      {"INSERT INTO t (a, b) VALUES (?1, ?2)",
       {std::int64_t{1}},
       "Wrong number of parameters passed to query. Got 1, needed 2"},
      {"INSERT INTO t (a, b) VALUES (1, 'x')",
       {"extra"sv},
       "Wrong number of parameters passed to query. Got 1, needed 0"},
  };
  for (const Case& c : cases) {
    auto changed = run_statement(db, c.sql, c.params);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, StoreErrorKind::ParameterCount);
    EXPECT_EQ(changed.error().message, c.message);
  }
  const std::vector<StoreParam> one = {std::int64_t{1}};
  // fetch_one checks the parameter count the same way before stepping.
  auto fetched = fetch_one<std::int64_t>(db, "SELECT ?1 + ?2", one, kFirstInt);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, StoreErrorKind::ParameterCount);
  EXPECT_EQ(fetched.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");
  // None of the rejected inserts stored a row.
  EXPECT_EQ(count_rows(db), 0);
  // fetch_all takes no parameters, so any placeholder in its SQL fails with Got 0.
  auto all = fetch_all<std::int64_t>(db, "SELECT a FROM t WHERE a = ?1", kFirstInt);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, StoreErrorKind::ParameterCount);
  EXPECT_EQ(all.error().message, "Wrong number of parameters passed to query. Got 0, needed 1");
}

TEST_F(Store, ParametersAreBoundAsIntegersAndTextCopies) {
  auto db = open();
  // Text full of SQL syntax is bound as a value, so it is stored verbatim and runs as nothing.
  std::string body = "it's -- not SQL; DROP TABLE t";
  // INT64_MIN checks the lowest signed 64-bit value survives the round trip.
  const std::vector<StoreParam> params = {std::int64_t{INT64_MIN}, std::string_view(body)};
  ASSERT_OK(run_statement(db, "INSERT INTO t (a, b) VALUES (?1, ?2)", params));
  body.assign(body.size(), '#');  // the statement kept its own copy
  // An empty view is an empty text, not NULL (the column is NOT NULL).
  const std::vector<StoreParam> empty = {std::int64_t{0}, std::string_view()};
  ASSERT_OK(run_statement(db, "INSERT INTO t (a, b) VALUES (?1, ?2)", empty));

  struct Row {
    std::int64_t a;
    std::string b;
  };
  // Reads both columns and passes on the first error, so a row fails whole.
  const RowMapping<Row> both = [](const StoreRow& row) -> std::expected<Row, StoreError> {
    auto a = read_int64(row, 0);
    if (!a) return std::unexpected(a.error());
    auto b = read_text(row, 1);
    if (!b) return std::unexpected(b.error());
    return Row{*a, *b};
  };
  // The two rows come back in insertion order because they are ordered by rowid.
  auto rows = fetch_all<Row>(db, "SELECT a, b FROM t ORDER BY rowid", both);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].a, INT64_MIN);
  EXPECT_EQ((*rows)[0].b, "it's -- not SQL; DROP TABLE t");
  EXPECT_EQ((*rows)[1].a, 0);
  EXPECT_EQ((*rows)[1].b, "");
}

TEST_F(Store, FetchOneTakesTheFirstRowOrFailsWithNoRows) {
  auto db = open();
  auto none = fetch_one<std::int64_t>(db, "SELECT a FROM t", {}, kFirstInt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, StoreErrorKind::NoRows);
  EXPECT_EQ(none.error().message, "Query returned no rows");

  // Inserted out of order so that ORDER BY, not insertion order, picks the first row: of 3 and 1
  // the result is 1.
  ASSERT_OK(run_script(db, "INSERT INTO t VALUES (3, 'c'); INSERT INTO t VALUES (1, 'a');"));
  const std::vector<StoreParam> params = {std::int64_t{0}};
  auto first =
      fetch_one<std::int64_t>(db, "SELECT a FROM t WHERE a > ?1 ORDER BY a", params, kFirstInt);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 1);

  // The mapping's own error is the result.
  auto mapped = fetch_one<std::int64_t>(db, "SELECT b FROM t", {},
                                        [](const StoreRow& row) { return read_int64(row, 0); });
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().kind, StoreErrorKind::ColumnType);
}

// One SELECT expression read three ways; the expected strings use describe's format, so an error
// is matched by its full message.
struct ColumnCase {
  const char* name;
  std::string_view expression;  // selected AS v
  int index;
  // Expected result of read_int64, read_uint32 and read_text: a value or "!" and the error text.
  std::string_view as_int64;
  std::string_view as_uint32;
  std::string_view as_text;
};

// Each reader accepts only its own storage class: integers for the integer readers, TEXT for
// read_text. read_uint32 also range-checks 0 through 4294967295, so -1 and 4294967296 fail with
// IntegerRange while 4294967295 passes. NULL, REAL and BLOB fail every reader.
const ColumnCase kColumnCases[] = {
    {"Integer", "42", 0, "42", "42", "!Invalid column type Integer at index: 0, name: v"},
    {"MinusOne", "-1", 0, "-1", "!Integer -1 out of range at index 0",
     "!Invalid column type Integer at index: 0, name: v"},
    {"TwoToThe32", "4294967296", 0, "4294967296", "!Integer 4294967296 out of range at index 0",
     "!Invalid column type Integer at index: 0, name: v"},
    {"Uint32Max", "4294967295", 0, "4294967295", "4294967295",
     "!Invalid column type Integer at index: 0, name: v"},
    {"Null", "NULL", 0, "!Invalid column type Null at index: 0, name: v",
     "!Invalid column type Null at index: 0, name: v",
     "!Invalid column type Null at index: 0, name: v"},
    {"Real", "1.0", 0, "!Invalid column type Real at index: 0, name: v",
     "!Invalid column type Real at index: 0, name: v",
     "!Invalid column type Real at index: 0, name: v"},
    {"DigitText", "'12'", 0, "!Invalid column type Text at index: 0, name: v",
     "!Invalid column type Text at index: 0, name: v", "12"},
    {"Utf8Text", "'\xc3\xbc'", 0, "!Invalid column type Text at index: 0, name: v",
     "!Invalid column type Text at index: 0, name: v", "\xc3\xbc"},
    {"Blob", "X'41'", 0, "!Invalid column type Blob at index: 0, name: v",
     "!Invalid column type Blob at index: 0, name: v",
     "!Invalid column type Blob at index: 0, name: v"},
    {"TextNotUtf8", "CAST(X'41FF42' AS TEXT)", 0, "!Invalid column type Text at index: 0, name: v",
     "!Invalid column type Text at index: 0, name: v",
     "!invalid utf-8 sequence starting at byte 1 at index 0"},
    {"IndexBeyond", "1", 1, "!Invalid column index: 1", "!Invalid column index: 1",
     "!Invalid column index: 1"},
    {"IndexNegative", "1", -1, "!Invalid column index: -1", "!Invalid column index: -1",
     "!Invalid column index: -1"},
};

class ColumnConversion : public testing::TestWithParam<ColumnCase> {};

template <class T>
std::string describe(const std::expected<T, StoreError>& result) {
  if (!result) return "!" + result.error().message;
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else {
    return std::to_string(*result);
  }
}

TEST_P(ColumnConversion, ReadsOnlyTheMatchingStorageClass) {
  const ColumnCase& c = GetParam();
  // A parameterized test has no Store fixture, so it makes its own temporary directory.
  TempHome temp;
  // open_connection suffices because the SELECT reads no table.
  auto db = open_connection(temp.path() / "db.sqlite");
  ASSERT_OK(db);
  const std::string sql = "SELECT " + std::string(c.expression) + " AS v";
  // The value type T is taken from the reader's own return type, so this one lambda drives all
  // three readers through fetch_one.
  const auto read = [&](auto reader) {
    using T = typename decltype(reader(StoreRow{}, 0))::value_type;
    return describe(
        fetch_one<T>(*db, sql, {}, [&](const StoreRow& row) { return reader(row, c.index); }));
  };
  EXPECT_EQ(read(read_int64), c.as_int64);
  EXPECT_EQ(read(read_uint32), c.as_uint32);
  EXPECT_EQ(read(read_text), c.as_text);
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, ColumnConversion, testing::ValuesIn(kColumnCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Store, ErrorKindsOfColumnConversions) {
  auto db = open();
  // One row gives -1 in a and a text that fails UTF-8 decoding in b, so a single SELECT can trip
  // each of the four error kinds.
  ASSERT_OK(run_script(db, "INSERT INTO t VALUES (-1, CAST(X'FF' AS TEXT))"));
  // Every mapping returns int64 so all four fit one array; the uint32 and text reads are wrapped
  // to pass their errors on.
  const std::pair<RowMapping<std::int64_t>, StoreErrorKind> cases[] = {
      {[](const StoreRow& row) { return read_int64(row, 5); }, StoreErrorKind::ColumnIndex},
      {[](const StoreRow& row) { return read_int64(row, 1); }, StoreErrorKind::ColumnType},
      {[](const StoreRow& row) -> std::expected<std::int64_t, StoreError> {
         auto v = read_uint32(row, 0);
         if (!v) return std::unexpected(v.error());
         return *v;
       },
       StoreErrorKind::IntegerRange},
      {[](const StoreRow& row) -> std::expected<std::int64_t, StoreError> {
         auto v = read_text(row, 1);
         if (!v) return std::unexpected(v.error());
         return 0;
       },
       StoreErrorKind::InvalidUtf8},
  };
  for (const auto& [map, kind] : cases) {
    auto result = fetch_one<std::int64_t>(db, "SELECT a, b FROM t", {}, map);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind) << result.error().message;
  }
}

TEST_F(Store, FetchAllLeavesOutRowsThatDoNotMap) {
  auto db = open();
  ASSERT_OK(run_script(db,
                       "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (NULL, 'b');"
                       "INSERT INTO t VALUES (3, 'c'); INSERT INTO t VALUES (4.5, 'd');"
                       "INSERT INTO t VALUES (5, 'e');"));
  // The NULL and 4.5 rows fail kFirstInt and are left out; the remaining rows keep their order.
  auto rows = fetch_all<std::int64_t>(db, "SELECT a FROM t ORDER BY rowid", kFirstInt);
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 3, 5}));
}

TEST_F(Store, FetchAllKeepsWhatItReadBeforeAFailingStep) {
  auto db = open();
  ASSERT_OK(run_script(db,
                       "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b');"
                       "INSERT INTO t VALUES (3, 'c'); INSERT INTO t VALUES (4, 'd');"));
  // abs() of the smallest integer fails with "integer overflow" while stepping the third row.
  constexpr std::string_view sql =
      "SELECT CASE WHEN a = 3 THEN abs(-9223372036854775807 - 1) ELSE a END FROM t";
  // Stepping fails on the third row, which ends the reading there: the fourth row is never
  // reached, and the first two come back without an error.
  auto rows = fetch_all<std::int64_t>(db, sql, kFirstInt);
  ASSERT_OK(rows);
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{1, 2}));
  // The same failure through fetch_one is an error.
  auto one = fetch_one<std::int64_t>(db, "SELECT abs(-9223372036854775807 - 1)", {}, kFirstInt);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(one.error().message, "integer overflow");
}

TEST_F(Store, FailedPrepareNamesTheStatementAndTheOffset) {
  auto db = open();
  struct Case {
    std::string_view sql;
    std::string_view message;
  };
  // The message is SQLite's text, then " in ", the statement, and " at offset " with the byte
  // offset of the fault, such as 7 for zz.
  const Case cases[] = {
      {"SELECT zz FROM t", "no such column: zz in SELECT zz FROM t at offset 7"},
      // SQLite reports no offset for this one, and then the message stands alone.
      {"SELECT a FROM nowhere", "no such table: nowhere"},
      {"SELEC 1", "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
  };
  for (const Case& c : cases) {
    auto all = fetch_all<std::int64_t>(db, c.sql, kFirstInt);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, StoreErrorKind::Sqlite);
    EXPECT_EQ(all.error().code, 1);
    EXPECT_EQ(all.error().message, c.message);
    // run_statement builds the same message from the same failure.
    auto ran = run_statement(db, c.sql, {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, c.message);
  }
  // In a script the statement text is the rest of the script from the failing statement.
  auto script =
      run_script(db, "INSERT INTO t VALUES (1, 'a'); SELEC 2; INSERT INTO t VALUES (2, 'b')");
  ASSERT_FALSE(script);
  // The statement text begins just after the first semicolon, so it keeps the leading space and
  // the offset is 1 rather than 0.
  EXPECT_EQ(script.error().message,
            "near \"SELEC\": syntax error in  SELEC 2; INSERT INTO t VALUES (2, 'b') at offset 1");
  EXPECT_EQ(count_rows(db), 1);  // the statement before the fault ran, the one after did not
}

TEST_F(Store, RunScriptStepsEveryStatementOnceAndIgnoresRows) {
  auto db = open();
  // The SELECTs are stepped once with their rows discarded, and both inserts run.
  ASSERT_OK(run_script(db,
                       "SELECT 1; INSERT INTO t VALUES (1, 'a');\n"
                       "-- a comment\n"
                       "SELECT * FROM t; INSERT INTO t VALUES (2, 'b'); /* trailing */  "));
  EXPECT_EQ(count_rows(db), 2);
  // A script that is only a comment, or empty, runs nothing and succeeds.
  ASSERT_OK(run_script(db, "   -- only a comment\n"));
  ASSERT_OK(run_script(db, ""));
}

TEST_F(Store, SqliteFailuresCarryExtendedCodesAndSqliteMessages) {
  auto db = open();
  auto nulled = run_statement(db, "INSERT INTO t (a, b) VALUES (1, NULL)", {});
  ASSERT_FALSE(nulled);
  EXPECT_EQ(nulled.error().kind, StoreErrorKind::Sqlite);
  EXPECT_EQ(nulled.error().code, 19);             // SQLITE_CONSTRAINT
  EXPECT_EQ(nulled.error().extended_code, 1299);  // SQLITE_CONSTRAINT_NOTNULL
  EXPECT_EQ(nulled.error().message, "NOT NULL constraint failed: t.b");

  // A second connection meets the first one's write lock; without a wait it is busy at once.
  auto other = open();
  // run_script leaves this transaction open, so db keeps holding the write lock.
  ASSERT_OK(run_script(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1, 'a')"));
  // Removes the 5000 ms wait that open_store set, so the lock shows up as busy at once.
  ASSERT_OK(run_script(other, "PRAGMA busy_timeout=0"));
  auto busy = run_statement(other, "INSERT INTO t VALUES (2, 'b')", {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, 5);  // SQLITE_BUSY
  EXPECT_EQ(busy.error().message, "database is locked");
  ASSERT_OK(run_script(db, "COMMIT"));
  // Once db commits, the other connection sees the row.
  EXPECT_EQ(count_rows(other), 1);
}

TEST_F(Store, EmptyTextIsNoStatement) {
  auto db = open();
  // An empty text and a text holding only a comment contain no statement, which both run_statement
  // and fetch_all reject.
  for (std::string_view sql : {""sv, "  -- nothing\n"sv}) {
    auto ran = run_statement(db, sql, {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, StoreErrorKind::Sqlite);
    auto all = fetch_all<std::int64_t>(db, sql, kFirstInt);
    ASSERT_FALSE(all);
  }
}

// A transaction guard that goes uncommitted (a failed step returned early) leaves nothing behind
// and the connection free for its next write; a committed one keeps its rows, and a second begin
// on the same connection works at once.
TEST_F(Store, AWriteTransactionRollsBackUnlessCommitted) {
  StoreConnection db = open();
  {
    auto transaction = begin_write(db);
    ASSERT_TRUE(transaction) << transaction.error().message;
    // The insert runs straight on the connection; the guard only brackets it.
    ASSERT_TRUE(run_script(db, "INSERT INTO t (a, b) VALUES (1, 'dropped')"));
  }
  // Leaving the scope without commit rolled the insert back.
  EXPECT_EQ(count_rows(db), 0);
  {
    auto transaction = begin_write(db);
    ASSERT_TRUE(transaction) << transaction.error().message;
    ASSERT_TRUE(run_script(db, "INSERT INTO t (a, b) VALUES (2, 'kept')"));
    ASSERT_TRUE(transaction->commit());
    auto moved = std::move(*transaction);
    // The moved-to guard holds the already cleared connection pointer, so its commit does nothing
    // and succeeds.
    EXPECT_TRUE(moved.commit());  // nothing left to commit
  }
  EXPECT_EQ(count_rows(db), 1);
  // No transaction was left open by either guard.
  auto again = begin_write(db);
  ASSERT_TRUE(again) << again.error().message;
}

}  // namespace
}  // namespace nuv
