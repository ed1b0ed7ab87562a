/*
 * Tests write_file_atomically and is_rewrite_leftover in a temporary home directory. A rewrite
 * must hold the whole new text and leave only the target in the directory. New files must be
 * owner-only unless a mode is given. A symbolic link at the target must be replaced, not written
 * through. A failed replace must name the file and clean up.
 */
#include "common/files.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/assert.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Names of everything in `dir`, to see that a write leaves nothing of its own beside the file.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Sorted so that the comparison with an expected list does not depend on the order the directory
  // is listed in.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FilesTest, ReplacesWholeAndLeavesNothingBeside) {
  const nuv_test::TempHome home;
  const fs::path file = home.path() / "settings.json";
  ASSERT_OK(write_file_atomically(file, "first", std::nullopt));
  ASSERT_OK(write_file_atomically(file, "second, longer", std::nullopt));
  EXPECT_EQ(nuv_test::read_file(file), "second, longer");
  // Only the target remains after two writes, so neither write left its temporary file behind.
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"settings.json"});
}

#ifndef _WIN32
TEST(FilesTest, NewFileIsPrivateUnlessAModeIsGiven) {
  const nuv_test::TempHome home;
  const fs::path plain = home.path() / "plain";
  const fs::path shared = home.path() / "shared";
  ASSERT_OK(write_file_atomically(plain, "x", std::nullopt));
  ASSERT_OK(write_file_atomically(shared, "x", fs::perms(0644)));
  // 0600 is owner read and write only; 0644 adds read for group and others, so the given mode is
  // applied as passed.
  EXPECT_EQ(fs::status(plain).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms(0644));
}

// A symbolic link at the target is replaced, not written through.
TEST(FilesTest, ReplacesALinkRatherThanFollowingIt) {
  const nuv_test::TempHome home;
  const fs::path elsewhere = home.path() / "elsewhere";
  nuv_test::write_file(elsewhere, "theirs");
  const fs::path link = home.path() / "link";
  fs::create_symlink(elsewhere, link);
  ASSERT_OK(write_file_atomically(link, "ours", std::nullopt));
  // symlink_status looks at the name itself rather than what it points to, so this proves a
  // regular file now stands where the link was.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(nuv_test::read_file(link), "ours");
  // The file the link pointed to keeps its old text, so the write went to the link's name and not
  // through it.
  EXPECT_EQ(nuv_test::read_file(elsewhere), "theirs");
}
#endif

// A target that cannot be replaced (a directory stands there) fails with its name and leaves
// no temporary file behind.
TEST(FilesTest, FailureNamesTheFileAndCleansUp) {
  const nuv_test::TempHome home;
  const fs::path target = home.path() / "taken";
  // A non-empty directory at the target's name makes the step that moves the new file over it
  // fail.
  fs::create_directories(target / "inside");
  const auto written = write_file_atomically(target, "x", std::nullopt);
  ASSERT_FALSE(written);
  // The error text must contain the target's name; the streamed error shows the full text when it
  // does not.
  EXPECT_NE(written.error().find("taken"), std::string::npos) << written.error();
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"taken"});
}

TEST(FilesTest, RecognisesItsOwnLeftovers) {
  struct Case {
    const char* name;
    bool leftover;
  };
  // The accepted shape is a dot, the target name, a dot, a number and ".tmp" with nothing after
  // it. The false cases drop the leading dot, lengthen the name, leave out the number, drop ".tmp"
  // and add text after it.
  const Case cases[] = {
      {".cache.123.tmp", true},      {".cache.1.tmp", true}, {"cache.123.tmp", false},
      {".cachex.123.tmp", false},    {".cache..tmp", false}, {".cache.123", false},
      {".cache.123.tmp.old", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_rewrite_leftover(c.name, "cache"), c.leftover) << c.name;
}

}  // namespace
}  // namespace nuv
