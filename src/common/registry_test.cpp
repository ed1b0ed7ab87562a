/*
 * Checks the registry functions against a real SQLite file, with a fresh nuv_test::TempHome in
 * each test. Rows are planted with raw SQL through write_registry, including values a listener
 * would never write (negative, oversized, text or real pids, a blob address). They are read back
 * through registered_ids, which opens the file with open_connection and sorts by id, so the
 * expectations do not depend on the functions under test. A parameterized suite starts from a
 * registry that does not exist yet; the other tests cover lookups, removal, replacement,
 * pid-guarded removal, pruning and a missing owlery directory.
 */
#include "common/registry.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Runs test SQL on the registry, as the listening agents would write it.
void write_registry(const fs::path& owlery, const std::string& sql) {
  // Returning void lets ASSERT_OK end this helper on failure; the calling test goes on, and its
  // later expectations then report the missing rows.
  auto connection = open_registry(owlery);
  ASSERT_OK(connection);
  ASSERT_OK(run_script(*connection, sql));
}

// Address and pid are spliced in as raw SQL literals, so callers pass quoted text, bare numbers or
// a blob literal such as x'3132'; the id goes between single quotes, so a quote in it must be
// doubled, as in "it''s".
std::string insert_row(std::string_view id, std::string_view address, std::string_view pid) {
  std::string sql = "INSERT INTO agents (id, address, pid, started) VALUES ('";
  sql.append(id).append("', ").append(address).append(", ").append(pid);
  sql.append(", '2024-01-01T00:00:00Z');");
  return sql;
}

// The ids in the table, in id order; read without the registry's own operations.
std::vector<std::string> registered_ids(const fs::path& owlery) {
  auto connection = open_connection(owlery / ".registry");
  // A failure comes back as one marker element instead of an empty list, so an EXPECT_EQ on the
  // ids shows why the read failed rather than a bare mismatch.
  if (!connection) return {"<open failed: " + connection.error().message + ">"};
  auto ids = fetch_all<std::string>(*connection, "SELECT id FROM agents ORDER BY id",
                                    [](const StoreRow& row) { return read_text(row, 0); });
  if (!ids) return {"<read failed: " + ids.error().message + ">"};
  return *ids;
}

TEST(Registry, StoresTheAgentsTableTextExactly) {
  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  auto connection = open_registry(owlery);
  ASSERT_OK(connection);
  const StoreParam params[] = {std::string_view("agents")};
  const auto sql = fetch_one<std::string>(
      *connection, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", params,
      [](const StoreRow& row) { return read_text(row, 0); });
  ASSERT_OK(sql);
  // Compared byte for byte: changing any indentation or line break in kCreateAgents fails this
  // check.
  EXPECT_EQ(*sql,
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  EXPECT_TRUE(fs::exists(owlery / ".registry"));
}

// Every operation creates a missing registry with an empty table, and finds nothing in it.
struct FirstUse {
  const char* name;
  std::function<bool(const fs::path&)> found_nothing;
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const FirstUse& c) { return out << c.name; }

class RegistryFirstUse : public testing::TestWithParam<FirstUse> {};

TEST_P(RegistryFirstUse, CreatesTheFileWithAnEmptyTable) {
  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  ASSERT_FALSE(fs::exists(owlery / ".registry"));
  EXPECT_TRUE(GetParam().found_nothing(owlery));
  EXPECT_TRUE(fs::exists(owlery / ".registry"));
  // The SELECT in registered_ids would fail without the agents table, so an empty list shows that
  // the table exists and holds no rows.
  EXPECT_EQ(registered_ids(owlery), std::vector<std::string>{});
}

// The last argument names each instance after its case, giving test names such as
// Operations/RegistryFirstUse.CreatesTheFileWithAnEmptyTable/prune.
INSTANTIATE_TEST_SUITE_P(
    Operations, RegistryFirstUse,
    testing::Values(
        FirstUse{"lookup_pid",
                 [](const fs::path& o) { return !registry_lookup_pid("a", o).has_value(); }},
        FirstUse{"lookup_address",
                 [](const fs::path& o) { return !registry_lookup_address("a", o).has_value(); }},
        FirstUse{"remove", [](const fs::path& o) { return registry_remove("a", o).has_value(); }},
        FirstUse{"prune", [](const fs::path& o) { return registry_prune(o).has_value(); }}),
    [](const testing::TestParamInfo<FirstUse>& info) { return std::string(info.param.name); });

struct LookupCase {
  const char* id;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> address;
};

TEST(Registry, LooksUpPidAndAddressOfOneRow) {
  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  write_registry(
      owlery, insert_row("a", "'127.0.0.1:4100'", "1234") +
                  insert_row("max", "'[::1]:1'", "4294967295") +
                  insert_row("neg", "'not an address at all'", "-1") +
                  insert_row("big", "'x'", "4294967296") + insert_row("text", "'y'", "'12x'") +
                  insert_row("real", "'z'", "12.5") + insert_row("blob_address", "x'3132'", "7"));
  // The pid must read as an unsigned 32-bit value: 4294967295 does, while -1 and 4294967296 fall
  // outside it, and '12x' and 12.5 stay text and real despite the INTEGER column, so all four look
  // up as absent. The blob address fails as text while its pid 7 still reads; "A" finds nothing
  // because ids compare case-sensitively.
  const LookupCase cases[] = {
      {"a", 1234, "127.0.0.1:4100"},
      {"max", 4294967295u, "[::1]:1"},
      {"neg", std::nullopt, "not an address at all"},
      {"big", std::nullopt, "x"},
      {"text", std::nullopt, "y"},
      {"real", std::nullopt, "z"},
      {"blob_address", 7, std::nullopt},
      {"unknown", std::nullopt, std::nullopt},
      {"A", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_lookup_pid(c.id, owlery), c.pid) << c.id;
    EXPECT_EQ(registry_lookup_address(c.id, owlery), c.address) << c.id;
  }
}

// "it''s" stores it's. Spliced into the SQL, "a' OR '1'='1" would match every row; bound as a
// parameter it matches none, so the lookup is absent and the remove deletes nothing.
TEST(Registry, IdsTravelAsParameters) {
  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  write_registry(owlery,
                 insert_row("a", "'127.0.0.1:1'", "5") + insert_row("it''s", "'127.0.0.1:2'", "6"));
  EXPECT_EQ(registry_lookup_pid("it's", owlery), 6u);
  EXPECT_EQ(registry_lookup_pid("a' OR '1'='1", owlery), std::nullopt);
  ASSERT_OK(registry_remove("a' OR '1'='1", owlery));
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"a", "it's"}));
}

TEST(Registry, RemoveDeletesOnlyThatId) {
  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  write_registry(owlery,
                 insert_row("a", "'127.0.0.1:1'", "5") + insert_row("b", "'127.0.0.1:2'", "6"));
  // Removing an id without a row succeeds and leaves the table alone, both before the id ever
  // existed and after its row is gone.
  ASSERT_OK(registry_remove("nobody", owlery));
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"a", "b"}));
  ASSERT_OK(registry_remove("a", owlery));
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"b"}));
  ASSERT_OK(registry_remove("a", owlery));
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"b"}));
}

TEST(Registry, RegisterReplacesTheRowOfItsIdAndRemoveIfPidTakesOnlyItsOwn) {
  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  ASSERT_OK(registry_register("bob", "127.0.0.1:4000", 11, "2026-12-16T08:00:00Z", owlery));
  ASSERT_OK(registry_register("carol", "[::1]:5000", 12, "2026-12-16T08:00:01Z", owlery));
  EXPECT_EQ(registry_lookup_address("bob", owlery), "127.0.0.1:4000");
  EXPECT_EQ(registry_lookup_pid("bob", owlery), 11u);
  // A second listener of the same id takes the row over.
  ASSERT_OK(registry_register("bob", "127.0.0.1:4001", 21, "2026-12-16T08:00:02Z", owlery));
  EXPECT_EQ(registry_lookup_address("bob", owlery), "127.0.0.1:4001");
  EXPECT_EQ(registry_lookup_pid("bob", owlery), 21u);
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"bob", "carol"}));

  struct Case {
    const char* id;
    std::uint32_t pid;
    bool removed;
  };
  // The first listener, ending now, must leave the second one's row alone.
  const Case cases[] = {{"bob", 11, false},
                        {"carol", 21, false},
                        {"bob", 21, true},
                        {"bob", 21, false},
                        {"nobody", 0, false}};
  for (const Case& c : cases) {
    const auto removed = registry_remove_if_pid(c.id, c.pid, owlery);
    ASSERT_OK(removed);
    EXPECT_EQ(*removed, c.removed) << c.id << " " << c.pid;
  }
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"carol"}));
  EXPECT_EQ(registry_lookup_pid("carol", owlery), 12u);
}

TEST(Registry, PruneDeletesOnlyRowsOfEndedProcesses) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  const auto dead = nuv_test::dead_pid();
  ASSERT_OK(dead);
  const std::string live_pid = std::to_string(child->pid());
  const std::string dead_pid = std::to_string(*dead);

  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  write_registry(
      owlery,
      insert_row("a", "'127.0.0.1:1'", live_pid) + insert_row("b", "'127.0.0.1:2'", dead_pid) +
          insert_row("c", "'127.0.0.1:3'", "'not a number'") +
          insert_row("d", "'127.0.0.1:4'", "-1") + insert_row("e", "'127.0.0.1:5'", "4294967296") +
          insert_row("f", "'127.0.0.1:6'", "0") + insert_row("h", "'127.0.0.1:8'", dead_pid));
  ASSERT_OK(registry_prune(owlery));
  // b and h name an ended process, f a pid that no process has; c, d and e do not map.
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"a", "c", "d", "e"}));
  // A second run deletes nothing more: rows that do not map stay however often prune runs, and a
  // keeps its row while the child is alive.
  ASSERT_OK(registry_prune(owlery));
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST(Registry, PruneStopsAtTheFirstFailedDelete) {
  const auto dead = nuv_test::dead_pid();
  ASSERT_OK(dead);
  const std::string dead_pid = std::to_string(*dead);

  nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  // Rows come back in the order they were written; the trigger makes the delete of "m" fail.
  write_registry(owlery, insert_row("z", "'127.0.0.1:1'", dead_pid) +
                             insert_row("m", "'127.0.0.1:2'", dead_pid) +
                             insert_row("a", "'127.0.0.1:3'", dead_pid) +
                             "CREATE TRIGGER keep_m BEFORE DELETE ON agents WHEN old.id = 'm' "
                             "BEGIN SELECT RAISE(ABORT, 'm stays'); END;");
  // Deletes follow the read order z, m, a: z goes, the trigger aborts the delete of m with its
  // message, and a is never reached, which leaves a and m.
  const auto pruned = registry_prune(owlery);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().kind, StoreErrorKind::Sqlite);
  EXPECT_NE(pruned.error().message.find("m stays"), std::string::npos) << pruned.error().message;
  EXPECT_EQ(registered_ids(owlery), (std::vector<std::string>{"a", "m"}));
}

TEST(Registry, MissingOwleryIsAnErrorAndCreatesNothing) {
  nuv_test::TempHome home;
  const fs::path owlery = home.path() / "no-such-owlery";
  // Without the owlery directory the open fails: the lookups just read as absent, while remove and
  // prune return the error, of kind Sqlite, and no call creates the directory.
  EXPECT_EQ(registry_lookup_pid("a", owlery), std::nullopt);
  EXPECT_EQ(registry_lookup_address("a", owlery), std::nullopt);
  const auto removed = registry_remove("a", owlery);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, StoreErrorKind::Sqlite);
  const auto pruned = registry_prune(owlery);
  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error().kind, StoreErrorKind::Sqlite);
  EXPECT_FALSE(fs::exists(owlery));
}

}  // namespace
}  // namespace nuv
