// Ids that Win32 path handling turns into another name ("bob." opens "bob", "..." the owlery
// itself, "nul.txt" a device) name no perch on Windows: send finds none and stop refuses them,
// and the perches whose names they would have reached stay exactly as they were. On POSIX the
// same ids are ids of their own, and no such perch exists either.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "owl/send.hpp"
#include "owl/stop.hpp"
#include "tests/support/child.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RewrittenIds, ReachNoOtherPerch) {
  // The owl of every decoy perch: stop of a decoy would end it.
  auto owl = nuv_test::ChildProcess::start();
  ASSERT_TRUE(owl.has_value()) << owl.error();
  const nuv_test::TempHome home;
  const fs::path owlery = owlery_dir();
  // The names Win32 would make of the ids below: a live owl, and perches that are not live.
  for (const char* decoy : {"bob", "carol", "x", "axb", "a"}) {
    const fs::path perch = owlery / decoy;
    nuv_test::write_info(perch, "working", owl->pid());
    nuv_test::add_spool_rows(owlery, decoy, {{"eve", "kept", 1'700'000'000, 0, 0}});
  }
  nuv_test::write_file(owlery / "bob" / "ready", "");
  const auto before = nuv_test::tree_snapshot(home.path());

  const std::string ids[] = {"bob.",        "bob ",        "...",   "carol. .", "x ..", "CON",
                             "nul.txt",     "NUL .txt",    "aux",   "prn",      "Com1", "LPT9.log",
                             "COM\xc2\xb9", "lpt\xc2\xb3", "a?b",   "a*b",      "a<b",  "a>b",
                             "a|b",         "a\"b",        "a\x01", "a\x1f"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto sent = send_result(id, "eve", "hi");
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(sent->status, SendStatus::NoPerch);
    EXPECT_EQ(sent->target, id);
    const auto stopped = stop_result(id, false);
    if (kPlatformIdRules == IdRules::Windows) {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error(), "invalid perch id: " + id);
    }
  }
  EXPECT_EQ(nuv_test::tree_snapshot(home.path()), before);
  EXPECT_FALSE(owl->wait_for_exit(100ms).has_value()) << "the decoys' owl was ended";
}

}  // namespace
}  // namespace nuv
