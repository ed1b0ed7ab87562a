#include "common/home_id.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/frame.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"
#include "tests/support/perch.hpp"
#include "tests/support/temp_home.hpp"
#ifndef _WIN32
#include "tests/support/fifo.hpp"
#endif

namespace nuv {
namespace {

namespace fs = std::filesystem;

const std::string kKept = "0123456789abcdef0123456789abcdef";

// What stands at the id file's name before the first look, and whether its id is taken.
struct Case {
  const char* name;
  std::function<void(const fs::path& file)> lay_out;
  std::optional<std::string> id;  // the id read; nothing when there is no usable one
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"an id and a line feed", [](const fs::path& f) { nuv_test::write_file(f, kKept + "\n"); },
     kKept},
    {"an id alone", [](const fs::path& f) { nuv_test::write_file(f, kKept); }, kKept},
    {"an id and CR LF", [](const fs::path& f) { nuv_test::write_file(f, kKept + "\r\n"); }, kKept},
    {"empty", [](const fs::path& f) { nuv_test::write_file(f, ""); }, std::nullopt},
    {"31 digits", [](const fs::path& f) { nuv_test::write_file(f, kKept.substr(1) + "\n"); },
     std::nullopt},
    {"upper case", [](const fs::path& f) { nuv_test::write_file(f, std::string(32, 'A')); },
     std::nullopt},
    {"two ids", [](const fs::path& f) { nuv_test::write_file(f, kKept + "\n" + kKept + "\n"); },
     std::nullopt},
    {"a directory", [](const fs::path& f) { fs::create_directories(f); }, std::nullopt},
#ifndef _WIN32
    {"a FIFO", [](const fs::path& f) { nuv_test::make_fifo(f); }, std::nullopt},
    {"a dangling link", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "gone", f); },
     std::nullopt},
#endif
};

class HomeIdFiles : public testing::TestWithParam<Case> {};

// Whatever stands at the name stays as it was: an id is never made over it.
TEST_P(HomeIdFiles, AnExistingEntryIsReadAndNeverReplaced) {
  const Case& c = GetParam();
  const nuv_test::TempHome home;
  const fs::path file = home_dir() / path_from_utf8(kHomeIdFile);
  c.lay_out(file);
  // (A FIFO's content cannot be read for a snapshot: it would wait for a writer.)
  const auto snapshot = [&] {
    return fs::is_fifo(fs::symlink_status(file)) ? std::vector<std::string>{"fifo"}
                                                 : nuv_test::tree_snapshot(home.path());
  };
  const auto before = snapshot();
  const auto id = home_id();
  if (c.id) {
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, *c.id);
  } else {
    EXPECT_FALSE(id.has_value()) << *id;
  }
  EXPECT_EQ(home_id(), id);
  EXPECT_EQ(snapshot(), before);
  if (fs::is_regular_file(fs::symlink_status(file)) && !c.id) {
    EXPECT_NE(id.error().find("remove it to make a new one"), std::string::npos) << id.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, HomeIdFiles, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char ch : std::string(info.param.name)) {
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return name;
});

TEST(HomeIdTest, MadeOnceAndKeptByEveryCaller) {
  const nuv_test::TempHome home;
  const fs::path file = home_dir() / path_from_utf8(kHomeIdFile);
  // Callers racing to make it: one makes it, every one reads the id it made.
  std::vector<std::optional<std::string>> ids(8);
  {
    std::vector<std::jthread> callers;
    for (auto& id : ids) {
      callers.emplace_back([&id, &file] {
        if (auto made = home_id_in(file)) id = *made;
      });
    }
  }
  ASSERT_TRUE(ids.front().has_value());
  EXPECT_TRUE(is_message_key(*ids.front())) << *ids.front();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(nuv_test::read_file(file), *ids.front() + "\n");
  EXPECT_EQ(home_id(), *ids.front());
  // Only the file itself: no temporary is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home_dir())) {
    names.push_back(path_text(entry.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(kHomeIdFile)});

  // Another home has another id.
  const nuv_test::TempHome other;
  const auto elsewhere = home_id();
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  EXPECT_NE(*elsewhere, *ids.front());
}

TEST(HomeIdTest, CreateFileOnceNeverReplaces) {
  const nuv_test::TempHome home;
  const fs::path file = home.path() / "once";
  EXPECT_EQ(create_file_once(file, "first"), true);
  EXPECT_EQ(create_file_once(file, "second"), false);
  EXPECT_EQ(nuv_test::read_file(file), "first");
  const auto missing = create_file_once(home.path() / "no-such-dir" / "once", "x");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(nuv_test::tree_snapshot(home.path()).size(), 1u);
}

}  // namespace
}  // namespace nuv
