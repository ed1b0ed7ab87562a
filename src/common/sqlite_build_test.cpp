// The SQLite that every build carries: the version with the WAL-reset fix, compiled into the
// executable (never a shared libsqlite3 of the system), with the options the store relies on.
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <link.h>
#endif

namespace {

TEST(SqliteBuild, CarriesTheWalResetFix) {
  // 3.51.3 is the first release in which processes that write and checkpoint one WAL
  // database at the same moment cannot corrupt it.
  EXPECT_GE(sqlite3_libversion_number(), 3051003) << sqlite3_libversion();
  // The header the code was compiled against and the library it runs are the same source.
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
}

TEST(SqliteBuild, IsLinkedIntoTheExecutable) {
#ifdef _WIN32
  for (const wchar_t* name : {L"sqlite3.dll", L"libsqlite3.dll", L"libsqlite3-0.dll"}) {
    EXPECT_EQ(GetModuleHandleW(name), nullptr);
  }
#else
  std::string shared;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("sqlite") != std::string::npos) *static_cast<std::string*>(out) += name;
        return 0;
      },
      &shared);
  EXPECT_EQ(shared, "") << "a shared SQLite library is loaded";
#endif
}

TEST(SqliteBuild, HasTheOptionsTheStoreRelies) {
  // Connections are opened SQLITE_OPEN_NOMUTEX: that needs a thread-safe build.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  for (const char* option : {"THREADSAFE=1", "SECURE_DELETE", "OMIT_LOAD_EXTENSION",
                             "DEFAULT_MEMSTATUS=0", "OMIT_SHARED_CACHE", "OMIT_DEPRECATED",
                             "OMIT_PROGRESS_CALLBACK", "OMIT_DECLTYPE", "DQS=0"}) {
    EXPECT_EQ(sqlite3_compileoption_used(option), 1) << option;
  }
  // Debian's dialect, which nuv does not use, is left out.
  for (const char* option : {"ENABLE_UPDATE_DELETE_LIMIT", "ENABLE_MATH_FUNCTIONS", "USE_URI"}) {
    EXPECT_EQ(sqlite3_compileoption_used(option), 0) << option;
  }

  // The dialect those options give, run for real: what the store runs works, what was left out
  // is an error.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
            SQLITE_OK);
  const auto run = [db](const char* sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    sqlite3_free(error);
    return rc;
  };
  EXPECT_EQ(run("CREATE TABLE t (a INTEGER);"
                "INSERT INTO t VALUES (1), (2), (3);"
                "UPDATE t SET a = 10 WHERE a IN (SELECT a FROM t WHERE a > 1 ORDER BY a LIMIT 1);"
                "DELETE FROM t WHERE a = 1 RETURNING a;"
                "SELECT value FROM json_each('[1,2]');"),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(run("UPDATE t SET a = 11 WHERE a > 1 LIMIT 1"), SQLITE_ERROR);
  EXPECT_EQ(run("SELECT floor(2.5)"), SQLITE_ERROR);
  EXPECT_EQ(run("SELECT a FROM t WHERE a = \"text\""), SQLITE_ERROR);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)", -1,
                               &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "3,10");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace
