#include "common/perch_lock.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

#ifndef _WIN32
#include "tests/support/fifo.hpp"
#endif

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PerchLock, OneHolderAtATimeAndTheNextOnceItLetsGo) {
  nuv_test::TempHome home;
  const fs::path file = consumer_lock_path(home.path());
  std::optional<FileLock> first;
  {
    auto taken = try_lock_file(file);
    ASSERT_OK(taken);
    first.emplace(std::move(*taken));
  }
  EXPECT_TRUE(first->held());
  // Every open handle is a holder of its own, also a second one in the same process.
  const auto second = try_lock_file(file);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockErrorKind::Held);
  EXPECT_EQ(second.error().holder, current_process_id());  // the holder wrote its pid

  // A waiter gets it once the holder lets go within its wait, and not before.
  const auto started = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    first.reset();
  });
  auto waited = lock_file(file, 30s);
  release.join();
  ASSERT_OK(waited);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  // A moved-from lock holds nothing; the moved-to one keeps it.
  FileLock moved = std::move(*waited);
  EXPECT_FALSE(waited->held());
  EXPECT_TRUE(moved.held());
  const auto bounded = lock_file(file, 50ms);
  ASSERT_FALSE(bounded.has_value());
  EXPECT_EQ(bounded.error().kind, LockErrorKind::Held);
}

#ifndef _WIN32
TEST(PerchLock, NeverFollowsALinkNorWaitsOnAFifo) {
  nuv_test::TempHome home;
  const fs::path outside = home.path() / "outside";
  fs::create_directories(home.path() / "perch");
  const fs::path link = consumer_lock_path(home.path() / "perch");
  fs::create_symlink(outside, link);
  const auto through_link = try_lock_file(link);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().kind, LockErrorKind::Failed);
  EXPECT_FALSE(fs::exists(outside));  // nothing made where the link points

  const fs::path fifo = claim_lock_path(home.path() / "perch");
  nuv_test::make_fifo(fifo);
  std::optional<std::expected<FileLock, LockError>> on_fifo;
  ASSERT_TRUE(nuv_test::returns_within([&] { on_fifo = try_lock_file(fifo); }, {fifo}));
  ASSERT_FALSE(on_fifo->has_value());
  EXPECT_EQ(on_fifo->error().kind, LockErrorKind::Failed);
}
#endif

}  // namespace
}  // namespace nuv
