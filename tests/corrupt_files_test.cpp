// Damaged store files: a spool.db or .registry of random bytes, of zero length, truncated in the
// middle, or a directory where the file should be. list, send, stop and the doctor each meet
// every damage in a fresh home and must give their documented answer, never crash.
#include <array>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/scenario.hpp"
#include "tests/support/spool_check.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

enum class Store { Spool, Registry };
enum class Damage { RandomBytes, Empty, Truncated, Directory };

// What a send to the perch gives when this damage is in place.
enum class SendAnswer {
  Stored,  // Sent, and the message is in the spool afterwards
  Error,   // the error text of a message that could not be stored
};

struct Case {
  const char* name;
  Store store;
  Damage damage;
  std::uint64_t listed_pending;  // the perch's pending count as list shows it
  SendAnswer send;
  const char* registry_status;  // the doctor's registry finding
  const char* registry_detail;  // its detail, or its beginning when it names a path
};

std::string random_bytes(std::size_t size) {
  std::mt19937 random(20240501);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

// A sound file of several pages, written through the library, with its WAL folded in.
void fill_spool(const fs::path& owlery) {
  auto spool = nuv::open_spool(fs::path("p"), owlery);
  ASSERT_OK(spool);
  ASSERT_OK(nuv::run_script(*spool, "BEGIN"));
  const std::string body(200, 'm');
  for (int i = 0; i < 400; ++i) {
    const std::array<nuv::StoreParam, 2> params{std::string_view(body), std::int64_t{i}};
    ASSERT_OK(nuv::run_statement(*spool,
                                 "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                 "deferred) VALUES ('filler', ?1, ?2, 0, 0)",
                                 params));
  }
  ASSERT_OK(nuv::run_script(*spool, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
}

void fill_registry(const fs::path& owlery) {
  auto registry = nuv::open_registry(owlery);
  ASSERT_OK(registry);
  ASSERT_OK(nuv::run_script(*registry, "BEGIN"));
  for (int i = 0; i < 300; ++i) {
    // Refused at once (port 1 on loopback) and dead (pid 0), so a probe costs nothing.
    const std::string id = "agent-" + std::to_string(i);
    const std::array<nuv::StoreParam, 1> params{std::string_view(id)};
    ASSERT_OK(nuv::run_statement(
        *registry,
        "INSERT INTO agents (id, address, pid, started) VALUES (?1, '127.0.0.1:1', 0, "
        "'2024-05-01T10:00:00Z')",
        params));
  }
  ASSERT_OK(nuv::run_script(*registry, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A home with one live perch "p" (a ready file and a record that names no process) and the
// chosen store file damaged.
class DamagedHome {
 public:
  explicit DamagedHome(const Case& c) {
    nuv_test::make_layout(home_.path());
    nuv_test::make_perch(home_.path(), "p", nuv_test::info_text("p", "listener", "\"none\""), true);
    const fs::path owlery = home_.path() / "owlery";
    file_ = c.store == Store::Spool ? owlery / "p" / "spool.db" : owlery / ".registry";
    switch (c.damage) {
      case Damage::RandomBytes:
        nuv_test::write_bytes(file_, random_bytes(8192));
        break;
      case Damage::Empty:
        nuv_test::write_bytes(file_, "");
        break;
      case Damage::Truncated:
        if (c.store == Store::Spool) {
          fill_spool(owlery);
        } else {
          fill_registry(owlery);
        }
        fs::remove(fs::path(file_.string() + "-wal"));
        fs::remove(fs::path(file_.string() + "-shm"));
        fs::resize_file(file_, fs::file_size(file_) / 2);
        break;
      case Damage::Directory:
        fs::create_directories(file_ / "inside");
        break;
    }
  }
  const fs::path& home() const { return home_.path(); }
  const fs::path& file() const { return file_; }

 private:
  nuv_test::TempHome home_;
  fs::path file_;
};

class CorruptFiles : public ::testing::TestWithParam<Case> {};

TEST_P(CorruptFiles, ListShowsThePerchWithItsCountOrZero) {
  DamagedHome home(GetParam());
  const auto listed = nuv::list_result(false, false, false);
  ASSERT_EQ(listed.online.size(), 1u);
  EXPECT_TRUE(listed.offline.empty());
  EXPECT_EQ(listed.online[0].id, "p");
  EXPECT_EQ(listed.online[0].state, "listener");
  EXPECT_EQ(listed.online[0].pending, GetParam().listed_pending);
}

TEST_P(CorruptFiles, SendStoresTheMessageOrSaysItCouldNot) {
  DamagedHome home(GetParam());
  const auto result = nuv::send_result("p", "sender", "hello through the damage");
  if (GetParam().send == SendAnswer::Error) {
    ASSERT_FALSE(result.has_value()) << "status " << nuv::wire_name(result->status);
    EXPECT_FALSE(result.error().empty());
    return;
  }
  ASSERT_OK(result);
  EXPECT_EQ(result->status, nuv::SendStatus::Sent);
  const auto stored = nuv_test::read_messages(nuv_test::spool_path(home.home(), "p"));
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored.back().body, "hello through the damage");
  EXPECT_EQ(stored.back().from, "sender");
}

TEST_P(CorruptFiles, StopTidiesThePerchAndLeavesTheStoreFileAlone) {
  DamagedHome home(GetParam());
  const bool was_directory = fs::is_directory(home.file());
  const auto size = was_directory ? 0 : fs::file_size(home.file());
  const auto outcome = nuv::stop_result("p", false);
  ASSERT_OK(outcome);
  EXPECT_EQ(outcome->stopped, std::vector<std::string>{"p"});
  EXPECT_EQ(outcome->mode, nuv::StopMode::Single);
  EXPECT_FALSE(fs::exists(home.home() / "owlery" / "p" / "ready"));
  EXPECT_TRUE(fs::exists(home.home() / "owlery" / "p" / "info.json"));
  EXPECT_EQ(fs::is_directory(home.file()), was_directory);
  if (!was_directory) {
    EXPECT_EQ(fs::file_size(home.file()), size);
  }
}

TEST_P(CorruptFiles, DoctorReportsTheRegistryAndSkipsTheBrokenSpool) {
  DamagedHome home(GetParam());
  const auto report = nuv::doctor_result(false);
  ASSERT_GE(report.checks.size(), 4u);
  EXPECT_EQ(report.pass_count + report.warn_count + report.fail_count, report.checks.size());
  const nuv::DoctorCheck* registry = nullptr;
  const nuv::DoctorCheck* spools = nullptr;
  for (const auto& check : report.checks) {
    if (check.name == "registry") registry = &check;
    if (check.name == "spool capacity") spools = &check;
    EXPECT_NE(check.name, "spool:p") << check.detail;
  }
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->status, GetParam().registry_status);
  EXPECT_EQ(registry->detail.rfind(GetParam().registry_detail, 0), 0u) << registry->detail;
  ASSERT_NE(spools, nullptr);
  EXPECT_EQ(spools->status, "pass");
  EXPECT_EQ(report.fail_count, std::string(GetParam().registry_status) == "fail" ? 1u : 0u)
      << "the layout check passes; only an unopenable registry fails";
}

constexpr const char* kNoRegistry = "no registry database (normal if never used TCP)";
constexpr const char* kNoTable = "empty registry (no agents table)";

const Case kCases[] = {
    {"SpoolRandomBytes", Store::Spool, Damage::RandomBytes, 0, SendAnswer::Error, "pass",
     kNoRegistry},
    {"SpoolEmpty", Store::Spool, Damage::Empty, 0, SendAnswer::Stored, "pass", kNoRegistry},
    {"SpoolTruncated", Store::Spool, Damage::Truncated, 0, SendAnswer::Error, "pass", kNoRegistry},
    {"SpoolDirectory", Store::Spool, Damage::Directory, 0, SendAnswer::Error, "pass", kNoRegistry},
    {"RegistryRandomBytes", Store::Registry, Damage::RandomBytes, 0, SendAnswer::Stored, "pass",
     kNoTable},
    {"RegistryEmpty", Store::Registry, Damage::Empty, 0, SendAnswer::Stored, "pass", kNoTable},
    // The header counts more pages than the file holds: SQLite refuses the file as malformed
    // before any statement prepares, which the doctor reports as a registry without a table.
    {"RegistryTruncated", Store::Registry, Damage::Truncated, 0, SendAnswer::Stored, "pass",
     kNoTable},
    {"RegistryDirectory", Store::Registry, Damage::Directory, 0, SendAnswer::Stored, "fail",
     "cannot open registry: unable to open database file: "},
};

INSTANTIATE_TEST_SUITE_P(Damages, CorruptFiles, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
