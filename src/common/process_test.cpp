#include "common/process.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/owlery.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_home.hpp"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include "common/process_posix.hpp"
#endif

namespace nuv {
namespace {

using std::chrono::milliseconds;

TEST(ProcessAlive, RunningChildAndThisProcessAreAlive) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  EXPECT_TRUE(is_process_alive(child->pid()));
  EXPECT_TRUE(is_process_alive(nuv_test::current_pid()));
}

TEST(ProcessAlive, ReapedChildIsNotAlive) {
  const auto pid = nuv_test::dead_pid();
  ASSERT_OK(pid);
  EXPECT_FALSE(is_process_alive(*pid));
}

// Pids that name no single process: 0 is the caller's own process group to kill(), and the
// others do not fit a positive pid_t (4294967295 would become -1, "every process").
// Neither question nor termination may reach anything: afterwards this process and a child
// in its process group still run.
class UnsafePid : public testing::TestWithParam<std::uint32_t> {};

TEST_P(UnsafePid, IsNotAliveAndIsNeverSignalled) {
  auto sibling = nuv_test::ChildProcess::start();
  ASSERT_OK(sibling);
  const std::uint32_t pid = GetParam();
  EXPECT_FALSE(is_process_alive(pid));
  terminate_process(pid);
  EXPECT_EQ(sibling->wait_for_exit(milliseconds(200)).has_value(), false)
      << "a child in our process group was ended";
  EXPECT_TRUE(is_process_alive(sibling->pid()));
  EXPECT_TRUE(is_process_alive(nuv_test::current_pid()));
}

INSTANTIATE_TEST_SUITE_P(Pids, UnsafePid, testing::Values(0u, 2147483648u, 4294967295u),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                           return "pid_" + std::to_string(info.param);
                         });

TEST(TerminateProcess, EndsARunningChildAbnormally) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  terminate_process(child->pid());
  const auto exit = child->wait_for_exit(milliseconds(10000));
  ASSERT_TRUE(exit.has_value()) << "the child still runs";
#ifdef _WIN32
  EXPECT_FALSE(exit->by_signal);
  EXPECT_EQ(exit->value, 1);
#else
  EXPECT_TRUE(exit->by_signal);
  EXPECT_EQ(exit->value, SIGKILL);
#endif
  EXPECT_FALSE(is_process_alive(child->pid()));
}

#ifdef __linux__
// Thread ids and process ids come from one counter on Linux, and kill() takes either. Both ways
// of asking (a pidfd, and /proc where there is no pidfd) must tell the child's second thread
// from a process, and neither may end the child when told to end that thread.
enum class Way { Public, Pidfd, Proc };

bool alive_by(Way way, std::uint32_t pid) {
  switch (way) {
    case Way::Public:
      return is_process_alive(pid);
    case Way::Pidfd:
      return process_detail::alive_by_pidfd(pid).value();
    case Way::Proc:
      return process_detail::alive_by_proc(pid);
  }
  return false;
}

void terminate_by(Way way, std::uint32_t pid) {
  switch (way) {
    case Way::Public:
      terminate_process(pid);
      break;
    case Way::Pidfd:
      ASSERT_TRUE(process_detail::kill_by_pidfd(pid));
      break;
    case Way::Proc:
      process_detail::kill_by_proc(pid);
      break;
  }
}

class ThreadIsNoProcess : public testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (GetParam() == Way::Pidfd && !process_detail::alive_by_pidfd(nuv_test::current_pid())) {
      GTEST_SKIP() << "this system has no pidfds";
    }
  }
};

TEST_P(ThreadIsNoProcess, ThreadIdIsNotAliveAndIsNeverSignalled) {
  auto child = nuv_test::start_threaded_child();
  ASSERT_OK(child);
  const std::uint32_t tid = child->thread_id;
  ASSERT_NE(tid, child->process.pid());
  EXPECT_TRUE(alive_by(GetParam(), child->process.pid()));
  EXPECT_TRUE(alive_by(GetParam(), nuv_test::current_pid()));
  EXPECT_FALSE(alive_by(GetParam(), tid));

  terminate_by(GetParam(), tid);
  EXPECT_FALSE(child->process.wait_for_exit(milliseconds(300)).has_value())
      << "ending the thread id ended its process";

  // The process itself is ended the same way, and is then no longer alive.
  terminate_by(GetParam(), child->process.pid());
  const auto exit = child->process.wait_for_exit(milliseconds(10000));
  ASSERT_TRUE(exit.has_value()) << "the child still runs";
  EXPECT_TRUE(exit->by_signal);
  EXPECT_EQ(exit->value, SIGKILL);
  EXPECT_FALSE(alive_by(GetParam(), child->process.pid()));
}

TEST_P(ThreadIsNoProcess, ReapedAndUnsafePidsAreNotAlive) {
  const auto dead = nuv_test::dead_pid();
  ASSERT_OK(dead);
  for (const std::uint32_t pid : {*dead, 0u, 2147483648u, 4294967295u}) {
    EXPECT_FALSE(alive_by(GetParam(), pid)) << pid;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ThreadIsNoProcess,
                         testing::Values(Way::Public, Way::Pidfd, Way::Proc),
                         [](const testing::TestParamInfo<Way>& info) {
                           return std::string(info.param == Way::Public  ? "public"
                                              : info.param == Way::Pidfd ? "pidfd"
                                                                         : "proc");
                         });
#endif

#ifdef _WIN32
// Windows keeps the object of an ended process, and its pid, while anyone holds a handle to
// it: such a process is openable but has ended, and counts as dead both while it is held and
// once the last handle is closed.
TEST(ProcessAlive, WindowsEndedProcessIsDeadAlsoWhileAHandleIsOpen) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  HANDLE held = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child->pid());
  ASSERT_NE(held, nullptr) << "OpenProcess failed with error " << GetLastError();
  terminate_process(child->pid());
  const DWORD waited = WaitForSingleObject(held, 10000);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(held, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(is_process_alive(child->pid())) << "an ended process held open counts as dead";
  CloseHandle(held);
  const auto exit = child->wait_for_exit(milliseconds(10000));  // closes the last handle
  ASSERT_TRUE(exit.has_value());
  EXPECT_FALSE(is_process_alive(child->pid()));
}
#endif

// INT_MAX passes the guard but is beyond every pid the system hands out, so this reaches the
// system call and meets "no such process" without any risk of hitting a stranger.
TEST(TerminateProcess, MissingProcessReturnsQuietly) {
  constexpr std::uint32_t kNoSuchPid = INT_MAX;
  ASSERT_FALSE(is_process_alive(kNoSuchPid));
  terminate_process(kNoSuchPid);
  EXPECT_FALSE(is_process_alive(kNoSuchPid));
}

// The live-perch rule, over the combinations of ready file and recorded pids.
enum class Pid { Live, Dead, Zero, Text, Absent };
enum class Info { Written, Missing, Malformed };

struct PerchCase {
  const char* name;
  bool ready;
  Info info;
  Pid pid;
  Pid parent_pid;
  bool live;
};

std::ostream& operator<<(std::ostream& out, const PerchCase& c) { return out << c.name; }

const PerchCase kPerchCases[] = {
    {"running_pid", true, Info::Written, Pid::Live, Pid::Absent, true},
    {"pid_zero", true, Info::Written, Pid::Zero, Pid::Absent, false},
    {"pid_zero_running_parent", true, Info::Written, Pid::Zero, Pid::Live, true},
    {"text_pid", true, Info::Written, Pid::Text, Pid::Absent, true},
    {"no_info_json", true, Info::Missing, Pid::Absent, Pid::Absent, true},
    {"malformed_info_json", true, Info::Malformed, Pid::Absent, Pid::Absent, true},
    {"dead_pid_running_parent", true, Info::Written, Pid::Dead, Pid::Live, true},
    {"dead_pid_no_parent", true, Info::Written, Pid::Dead, Pid::Absent, false},
    {"dead_pid_dead_parent", true, Info::Written, Pid::Dead, Pid::Dead, false},
    {"dead_pid_parent_zero", true, Info::Written, Pid::Dead, Pid::Zero, false},
    {"running_but_not_ready", false, Info::Written, Pid::Live, Pid::Live, false},
    {"not_ready_no_info", false, Info::Missing, Pid::Absent, Pid::Absent, false},
};

class PerchLive : public testing::TestWithParam<PerchCase> {
 protected:
  void SetUp() override {
    auto child = nuv_test::ChildProcess::start();
    ASSERT_OK(child);
    child_.emplace(std::move(*child));
    const auto dead = nuv_test::dead_pid();
    ASSERT_OK(dead);
    dead_pid_ = *dead;
  }

  std::string pid_json(Pid pid) const {
    switch (pid) {
      case Pid::Live:
        return std::to_string(child_->pid());
      case Pid::Dead:
        return std::to_string(dead_pid_);
      case Pid::Zero:
        return "0";
      case Pid::Text:
        return std::string("\"").append(std::to_string(child_->pid())).append("\"");
      case Pid::Absent:
        return "null";
    }
    return "null";
  }

  // Lays out the perch `id` in `owlery` as the case describes.
  void make_perch(const std::filesystem::path& perch, const PerchCase& c) const {
    std::filesystem::create_directories(perch);
    if (c.ready) std::ofstream(perch / "ready").flush();
    if (c.info == Info::Missing) return;
    std::ofstream info(perch / "info.json", std::ios::binary);
    if (c.info == Info::Malformed) {
      info << R"({"owl_id":"a","pid":)" << pid_json(Pid::Dead) << ",";
      return;
    }
    info << R"({"owl_id":"a","started":"x","mode":"m","session_id":"s","state":"live","pid":)"
         << pid_json(c.pid) << R"(,"parent_pid":)" << pid_json(c.parent_pid) << "}";
  }

  std::optional<nuv_test::ChildProcess> child_;
  std::uint32_t dead_pid_ = 0;
};

TEST_P(PerchLive, ById) {
  const PerchCase& c = GetParam();
  nuv_test::TempHome home;
  make_perch(owlery_dir() / "owl", c);
  EXPECT_EQ(is_perch_live("owl"), c.live);
}

TEST_P(PerchLive, ByDirectory) {
  const PerchCase& c = GetParam();
  nuv_test::TempHome home;
  const auto perch = home.path() / "elsewhere" / "owl";
  make_perch(perch, c);
  EXPECT_EQ(is_perch_dir_live(perch), c.live);
}

INSTANTIATE_TEST_SUITE_P(Cases, PerchLive, testing::ValuesIn(kPerchCases),
                         [](const testing::TestParamInfo<PerchCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(PerchLive, MissingPerchIsNotLiveAndIsNotCreated) {
  nuv_test::TempHome home;
  EXPECT_FALSE(is_perch_live("nobody"));
  EXPECT_FALSE(std::filesystem::exists(owlery_dir() / "nobody"));
}

TEST(PerchLive, ReadyDirectoryCountsAsReady) {
  nuv_test::TempHome home;
  std::filesystem::create_directories(owlery_dir() / "owl" / "ready");
  EXPECT_TRUE(is_perch_live("owl"));
}

TEST(ParentProcess, AChildsParentIsThisProcess) {
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  EXPECT_EQ(current_process_id(), nuv_test::current_pid());
  EXPECT_EQ(parent_process_id(child->pid()), current_process_id());
  child->kill_and_reap();
  EXPECT_EQ(parent_process_id(child->pid()), std::nullopt);
  EXPECT_EQ(parent_process_id(0), std::nullopt);
}

#if defined(__linux__) || defined(_WIN32)
TEST(ProcessStartTime, IsWhenTheChildStartedAndNothingOnceItIsGone) {
  using std::chrono::system_clock;
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = seconds_now();
  auto child = nuv_test::ChildProcess::start();
  ASSERT_OK(child);
  const std::int64_t after = seconds_now();
  const auto started = process_start_time(child->pid());
  ASSERT_TRUE(started.has_value());
  // The boot time Linux derives it from is itself whole seconds: one second either way.
  EXPECT_GE(*started, before - 1);
  EXPECT_LE(*started, after + 1);
  child->kill_and_reap();
  EXPECT_EQ(process_start_time(child->pid()), std::nullopt);
  EXPECT_EQ(process_start_time(0), std::nullopt);
}
#endif

}  // namespace
}  // namespace nuv

namespace {

TEST(ProcessName, ShellsAreKnownByName) {
  for (const char* shell : {"sh", "bash", "dash", "zsh", "fish", "cmd.exe", "CMD.EXE",
                            "powershell.exe", "pwsh", "pwsh.exe", "bash.exe"}) {
    EXPECT_TRUE(nuv::is_shell_name(shell)) << shell;
  }
  for (const char* agent : {"claude", "node", "codex", "gemini", "ctest", "shx", "bashful", "",
                            "sh.exe.exe", "python3"}) {
    EXPECT_FALSE(nuv::is_shell_name(agent)) << agent;
  }
}

#ifdef __linux__
TEST(ProcessName, NamesThisProcessAndFindsAnAncestor) {
  const auto name = nuv::process_name(nuv::current_process_id());
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  const auto dead = nuv_test::dead_pid();
  ASSERT_TRUE(dead.has_value()) << dead.error();
  EXPECT_FALSE(nuv::process_name(*dead).has_value());
  const auto ancestor = nuv::nearest_non_shell_ancestor();
  ASSERT_TRUE(ancestor.has_value());
  EXPECT_NE(*ancestor, nuv::current_process_id());
}
#endif

// The lineage starts at this process and climbs through its parent, each process once.
TEST(CallerLineage, IsThisProcessThenItsAncestors) {
  const std::vector<std::uint32_t> lineage = nuv::caller_lineage();
  ASSERT_FALSE(lineage.empty());
  EXPECT_EQ(lineage.front(), nuv::current_process_id());
  const auto parent = nuv::parent_process_id(nuv::current_process_id());
  ASSERT_TRUE(parent.has_value());
  ASSERT_GE(lineage.size(), 2u);
  EXPECT_EQ(lineage[1], *parent);
  for (std::size_t i = 1; i < lineage.size(); ++i) {
    EXPECT_EQ(nuv::parent_process_id(lineage[i - 1]).value_or(0), lineage[i]) << i;
    EXPECT_EQ(std::count(lineage.begin(), lineage.end(), lineage[i]), 1) << lineage[i];
  }
}

}  // namespace
