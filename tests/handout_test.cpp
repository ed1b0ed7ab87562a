// Readers that know before handing anything over that they could not mark it read: a home on a
// full disk and on a read-only one (a small tmpfs this test mounts, so Linux and root only). The
// tool runs as real processes; every message the sender was told was queued is handed out once
// in all, or is still pending.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "tests/support/run_process.hpp"
#include "tests/support/temp_home.hpp"

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

#ifdef __linux__

// A tmpfs mounted on a directory for the life of the object.
class Tmpfs {
 public:
  explicit Tmpfs(fs::path dir) : dir_(std::move(dir)) {}
  ~Tmpfs() {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);  // the test is over either way
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  // Mounts it; the reason when it cannot.
  std::optional<std::string> mount() {
    if (::geteuid() != 0) return "mounting a tmpfs needs root";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, kOptions) != 0)
      return std::string("mount -t tmpfs: ") + std::strerror(errno);
    mounted_ = true;
    return std::nullopt;
  }

  bool read_only(bool on) {
    const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, kOptions) == 0;
  }

 private:
  static constexpr const char* kOptions = "size=4m,mode=0700";
  fs::path dir_;
  bool mounted_ = false;
};

// Fills the file system of `dir` with page-sized files until it is full, then gives `pages`
// pages back: room for a reader's index of the spool (8 pages) and its lock file, none for a
// write to the spool. The files that stay.
std::vector<fs::path> fill_leaving(const fs::path& dir, int pages) {
  std::vector<fs::path> files;
  const std::string page(4096, 'f');
  for (int i = 0;; ++i) {
    const fs::path file = dir / ("filler-" + std::to_string(i));
    std::ofstream out(file, std::ios::binary);
    out << page;
    out.flush();
    if (!out) {
      out.close();
      fs::remove(file);
      break;
    }
    files.push_back(file);
  }
  for (int i = 0; i < pages && !files.empty(); ++i) {
    fs::remove(files.back());
    files.pop_back();
  }
  return files;
}

struct DiskCase {
  const char* name;
  // Makes the home's disk refuse the marking; `undo` makes it whole again.
  std::function<bool(const fs::path& home, Tmpfs& disk, std::vector<fs::path>& fillers)> spoil;
  std::function<bool(Tmpfs& disk, std::vector<fs::path>& fillers)> undo;
  const char* inbox_says;  // part of inbox's error
};

const DiskCase kDiskCases[] = {
    {"full",
     [](const fs::path& home, Tmpfs&, std::vector<fs::path>& fillers) {
       fillers = fill_leaving(home, 9);
       return !fillers.empty();
     },
     [](Tmpfs&, std::vector<fs::path>& fillers) {
       for (const fs::path& file : fillers) fs::remove(file);
       return true;
     },
     // It can read them, and finds before printing that it could not mark them.
     "nothing was handed out"},
    {"read only",
     [](const fs::path&, Tmpfs& disk, std::vector<fs::path>&) { return disk.read_only(true); },
     [](Tmpfs& disk, std::vector<fs::path>&) { return disk.read_only(false); },
     // It cannot even take the perch's lock.
     "Read-only file system"},
};

class UnmarkableHome : public testing::TestWithParam<DiskCase> {};

TEST_P(UnmarkableHome, ReadersHandNothingOverAndSaySo) {
  const DiskCase& row = GetParam();
  nuv_test::TempHome home;
  Tmpfs disk(home.path());
  if (const auto why = disk.mount()) GTEST_SKIP() << *why;
  const std::map<std::string, std::string> env = {
      {"NUV_HOME", nuv::path_text(home.path())}, {"NUV_OWL", "bob"}, {"OWL", "bob"}};
  const auto nuv = [&](std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), NUV_CLI_PATH);
    return nuv_test::run_process(args, env, input);
  };
  fs::create_directories(nuv::perch_dir("bob"));
  ASSERT_EQ(nuv({"inbox", "bob"}).exit_code, 0);  // its lock file is there from now on
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back("note " + std::to_string(i));
    const auto sent = nuv({"send", "bob", bodies.back(), "--from", "alice"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    ASSERT_NE(sent.out.find("\"status\":\"queued\""), std::string::npos) << sent.out;
  }
  std::vector<fs::path> fillers;
  ASSERT_TRUE(row.spoil(home.path(), disk, fillers)) << row.name;

  const auto inbox = nuv({"inbox", "bob"});
  EXPECT_EQ(inbox.exit_code, 1) << row.name << ": " << inbox.out;
  EXPECT_EQ(inbox.out, "") << row.name;
  EXPECT_NE(inbox.err.find(row.inbox_says), std::string::npos) << row.name << ": " << inbox.err;
  for (const char* event : {"prompt", "post-tool", "stop"}) {
    const nlohmann::json input = {{"session_id", "s1"}, {"cwd", nuv::path_text(home.path())}};
    const auto hook = nuv({"hook", event}, input.dump());
    EXPECT_EQ(hook.exit_code, 0) << row.name << " " << event;
    EXPECT_EQ(hook.out, "") << row.name << " " << event;
    // The post-tool hook may also give up quietly: it never holds an agent up.
    if (std::string_view(event) != "post-tool") {
      EXPECT_NE(hook.err, "") << row.name << " " << event;
    }
  }

  ASSERT_TRUE(row.undo(disk, fillers)) << row.name;
  const auto pending =
      nuv::peek_pending(nuv::path_from_utf8("bob"), nuv::owlery_dir(), std::nullopt);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), bodies.size()) << row.name;
  const auto after = nuv({"inbox", "bob"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  const auto messages = nlohmann::json::parse(after.out).at("messages");
  ASSERT_EQ(messages.size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(messages[i].at("body"), bodies[i]);
}

std::string disk_name(const testing::TestParamInfo<DiskCase>& info) {
  std::string name;
  for (const char c : std::string_view(info.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name.push_back(c);
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, UnmarkableHome, testing::ValuesIn(kDiskCases), disk_name);

#endif

}  // namespace
