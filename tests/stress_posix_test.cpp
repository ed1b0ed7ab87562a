// Many processes on one home at once: writers and readers together, senders killed with
// SIGKILL at random moments, and stop of every perch while sends run. Each test counts what
// was sent and what was stored; none of them measures time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/commands.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/scenario.hpp"
#include "tests/support/spool_check.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `body` in a forked child and returns the child's pid. The child ends with _exit and
// the value `body` returned (99 for an escaping exception), so it never runs the test's
// clean-up. Call only while the test process has a single thread.
pid_t fork_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), error.what());
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Waits for a child; its exit code, or 128 plus the signal that ended it.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string send_error(const std::expected<nuv::SendOutcome, std::string>& result) {
  return result ? std::string(nuv::wire_name(result->status)) : "error: " + result.error();
}

// ---------------------------------------------------------------------------------------
// Many writers and readers on one perch.

constexpr int kWriterProcesses = 8;
constexpr int kWriterThreads = 4;
constexpr int kSendsPerThread = 100;

std::string writer_from(int process, int thread) {
  return "writer-" + std::to_string(process) + "-" + std::to_string(thread);
}

std::string writer_body(int process, int thread, int k) {
  return "message " + std::to_string(k) + " from " + writer_from(process, thread);
}

// One writer process: four threads of sends to the perch "target", which exists and is not
// live, so every send must answer Queued. Exit code 0 when all of them did.
int run_writer(int process) {
  std::atomic<int> failures{0};
  std::atomic<long long> slowest_ms{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kSendsPerThread; ++k) {
        const auto began = std::chrono::steady_clock::now();
        const auto result =
            nuv::send_result("target", writer_from(process, t), writer_body(process, t, k));
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count();
        for (long long seen = slowest_ms;
             ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
        }
        if (!result || result->status != nuv::SendStatus::Queued || !result->queued) {
          if (failures++ < 5) {
            std::fprintf(stderr, "send failed after %lld ms: %s\n", ms, send_error(result).c_str());
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // For the figures only; nothing is asserted about time.
  std::printf("writer %d: slowest send %lld ms\n", process, slowest_ms.load());
  return failures == 0 ? 0 : 1;
}

// One reader process: runs `step` until the file `stop` appears; exit code 0 when every step
// returned true. Prints how many steps it ran.
int run_reader(const char* name, const fs::path& stop, const std::function<bool()>& step) {
  int runs = 0;
  int failures = 0;
  do {
    if (!step()) ++failures;
    ++runs;
  } while (!fs::exists(stop));
  std::printf("reader %s: %d runs, %d failed\n", name, runs, failures);
  return failures == 0 ? 0 : 1;
}

TEST(ManyWriters, EveryMessageIsStoredExactlyOnceWhileOthersRead) {
  nuv_test::TempHome home;
  nuv_test::make_layout(home.path());
  // The target exists and is not live; its spool does not exist yet, so the writers race to
  // create it. The peers are live (this test's own pid) and give list and the doctor work.
  nuv_test::make_perch(home.path(), "target", std::nullopt, false);
  const std::string own_pid = std::to_string(::getpid());
  for (int i = 0; i < 4; ++i) {
    const std::string id = "peer-" + std::to_string(i);
    nuv_test::make_perch(home.path(), id, nuv_test::info_text(id, "listener", own_pid), true);
  }
  const fs::path stop = home.path() / "readers-stop";
  const fs::path owlery = home.path() / "owlery";

  std::vector<pid_t> readers;
  readers.push_back(fork_child([&] {
    return run_reader("list_result", stop, [] {
      const auto listed = nuv::list_result(false, false, false);
      return listed.online.size() == 4 && listed.offline.empty();
    });
  }));
  readers.push_back(fork_child([&] {
    return run_reader("doctor_result", stop, [] {
      const auto report = nuv::doctor_result(false);
      return report.fail_count == 0 &&
             report.pass_count + report.warn_count + report.fail_count == report.checks.size();
    });
  }));
  readers.push_back(fork_child([&] {
    std::int64_t last = 0;
    return run_reader("pending_count", stop, [&] {
      const auto count = nuv::pending_count(fs::path("target"), owlery);
      // Messages are only ever added, so the count never goes down.
      const bool ok =
          count && *count >= last && *count <= kWriterProcesses * kWriterThreads * kSendsPerThread;
      if (count) last = *count;
      return ok;
    });
  }));
  std::vector<pid_t> writers;
  for (int p = 0; p < kWriterProcesses; ++p) {
    writers.push_back(fork_child([p] { return run_writer(p); }));
  }

  int failed_writers = 0;
  for (const pid_t pid : writers) failed_writers += wait_child(pid) != 0;
  nuv_test::write_bytes(stop, "");
  int failed_readers = 0;
  for (const pid_t pid : readers) failed_readers += wait_child(pid) != 0;
  EXPECT_EQ(failed_writers, 0) << "a writer process met a send that did not answer queued";
  EXPECT_EQ(failed_readers, 0) << "a reader met an error or an impossible answer";

  const auto spool = nuv_test::spool_path(home.path(), "target");
  EXPECT_EQ(nuv_test::integrity_check(spool), "ok");
  const auto stored = nuv_test::read_messages(spool);
  std::map<std::string, int> seen;
  int foreign = 0;
  for (const auto& message : stored) {
    ++seen[message.body];
    foreign += message.from.rfind("writer-", 0) != 0;
  }
  int lost = 0;
  int duplicated = 0;
  int sent = 0;
  for (int p = 0; p < kWriterProcesses; ++p) {
    for (int t = 0; t < kWriterThreads; ++t) {
      for (int k = 0; k < kSendsPerThread; ++k) {
        ++sent;
        const auto found = seen.find(writer_body(p, t, k));
        if (found == seen.end()) {
          ++lost;
        } else {
          duplicated += found->second - 1;
        }
      }
    }
  }
  std::printf("many writers: sent %d, stored %zu, lost %d, duplicated %d\n", sent, stored.size(),
              lost, duplicated);
  EXPECT_EQ(sent, kWriterProcesses * kWriterThreads * kSendsPerThread);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(sent));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(foreign, 0);
  auto pending = nuv::pending_count(fs::path("target"), owlery);
  ASSERT_OK(pending);
  EXPECT_EQ(*pending, sent);
}

// ---------------------------------------------------------------------------------------
// Senders killed with SIGKILL.

constexpr int kCrashRounds = 6;
constexpr int kSendersPerRound = 4;

std::string crash_from(int round, int sender) {
  return "crash-" + std::to_string(round) + "-" + std::to_string(sender);
}

// A body whose every byte follows from its key, from 20 bytes to a few pages long, so that a
// message cut short or mixed with another cannot pass for a whole one.
std::string crash_body(int round, int sender, int k) {
  std::string body = "crash " + std::to_string(round) + " " + std::to_string(sender) + " " +
                     std::to_string(k) + " ";
  const std::size_t length = body.size() + static_cast<std::size_t>((k * 977) % 9000);
  for (std::size_t i = body.size(); i < length; ++i) {
    body.push_back(static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(k)) % 26));
  }
  body.push_back('.');  // send trims white space at the ends; this one has none to trim
  return body;
}

// Sends until killed; after each send that answered Queued, appends its number to `log`.
int run_crash_sender(int round, int sender, const fs::path& log) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  for (int k = 0; k < 1000000; ++k) {
    const auto result =
        nuv::send_result("target", crash_from(round, sender), crash_body(round, sender, k));
    if (!result || result->status != nuv::SendStatus::Queued) return 1;
    const std::string line = std::to_string(k) + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  }
  return 0;
}

TEST(Crash, SendersKilledAtRandomMomentsLeaveOnlyWholeMessages) {
  nuv_test::TempHome home;
  nuv_test::make_layout(home.path());
  nuv_test::make_perch(home.path(), "target", std::nullopt, false);
  const unsigned seed = std::random_device{}();
  std::printf("crash test seed %u\n", seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_ms(5, 120);

  int unexpected_endings = 0;
  for (int round = 0; round < kCrashRounds; ++round) {
    std::vector<pid_t> senders;
    for (int s = 0; s < kSendersPerRound; ++s) {
      const fs::path log = home.path() / (crash_from(round, s) + ".log");
      senders.push_back(fork_child([=] { return run_crash_sender(round, s, log); }));
    }
    for (const pid_t pid : senders) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : senders) {
      const int ending = wait_child(pid);
      if (ending != 128 + SIGKILL) {
        ++unexpected_endings;
        std::fprintf(stderr, "sender ended with %d instead of being killed\n", ending);
      }
    }
  }
  EXPECT_EQ(unexpected_endings, 0);

  const auto spool = nuv_test::spool_path(home.path(), "target");
  ASSERT_EQ(nuv_test::integrity_check(spool), "ok");
  const auto stored = nuv_test::read_messages(spool);

  // Each stored message must be one whole message of one sender, stored once.
  std::map<std::pair<int, int>, std::set<int>> stored_keys;
  int malformed = 0;
  int duplicated = 0;
  for (const auto& message : stored) {
    int round = -1, sender = -1, k = -1;
    if (std::sscanf(message.body.c_str(), "crash %d %d %d ", &round, &sender, &k) != 3 ||
        message.body != crash_body(round, sender, k) || message.from != crash_from(round, sender)) {
      ++malformed;
      continue;
    }
    duplicated += !stored_keys[{round, sender}].insert(k).second;
  }

  // Every send that answered before the kill is stored; at most the one in flight per sender
  // is stored without having been logged.
  int reported = 0;
  int lost = 0;
  int in_flight = 0;
  int too_many_in_flight = 0;
  for (int round = 0; round < kCrashRounds; ++round) {
    for (int s = 0; s < kSendersPerRound; ++s) {
      const auto text = nuv::read_text_file(home.path() / (crash_from(round, s) + ".log"));
      std::set<int> logged;
      int k = 0;
      for (const char* p = text ? text->c_str() : ""; std::sscanf(p, "%d", &k) == 1;) {
        logged.insert(k);
        p = std::strchr(p, '\n');
        if (p == nullptr) break;
        ++p;
      }
      reported += static_cast<int>(logged.size());
      const auto& keys = stored_keys[{round, s}];
      for (const int key : logged) lost += keys.count(key) == 0;
      int unlogged = 0;
      for (const int key : keys) unlogged += logged.count(key) == 0;
      in_flight += unlogged;
      too_many_in_flight += unlogged > 1;
    }
  }
  std::printf(
      "crash: %d senders killed, sends reported stored %d, stored %zu, lost %d, duplicated %d, "
      "stored while in flight %d, malformed %d\n",
      kCrashRounds * kSendersPerRound, reported, stored.size(), lost, duplicated, in_flight,
      malformed);
  EXPECT_GT(reported, 0);
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(too_many_in_flight, 0);

  // The spool still takes messages.
  const auto after = nuv::send_result("target", "survivor", "after the crashes");
  ASSERT_OK(after);
  EXPECT_EQ(after->status, nuv::SendStatus::Queued);
  const auto again = nuv_test::read_messages(spool);
  ASSERT_EQ(again.size(), stored.size() + 1);
  EXPECT_EQ(again.back().body, "after the crashes");
  EXPECT_EQ(nuv_test::integrity_check(spool), "ok");
}

// ---------------------------------------------------------------------------------------
// stop of every perch while sends run.

struct SendRecord {
  std::string target;
  std::string body;
  std::expected<nuv::SendOutcome, std::string> result;
};

TEST(Mixed, StopAllWhileSendingLosesNoMessageReportedStored) {
  nuv_test::TempHome home;
  nuv_test::make_layout(home.path());

  // Owls with records (kept by stop, their spools with them), owls in state working and
  // perches without a record (both removed whole by stop). Each owl with a record runs as a
  // child of this test, which stop ends.
  std::vector<nuv_test::ChildProcess> owls;
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  for (int i = 0; i < 6; ++i) {
    auto child = nuv_test::ChildProcess::start();
    ASSERT_TRUE(child.has_value()) << child.error();
    owls.push_back(std::move(*child));
    const bool working = i >= 4;
    const std::string id = (working ? "worker-" : "owl-") + std::to_string(i);
    nuv_test::make_perch(home.path(), id,
                         nuv_test::info_text(id, working ? "working" : "listener",
                                             std::to_string(owls.back().pid())),
                         true);
    (working ? removed : kept).push_back(id);
  }
  for (int i = 0; i < 2; ++i) {
    const std::string id = "bare-" + std::to_string(i);
    nuv_test::make_perch(home.path(), id, std::nullopt, true);
    removed.push_back(id);
  }
  nuv_test::write_bytes(home.path() / "owlery" / ".session-cache", "s1\towl-0\ns2\tbare-1\n");

  std::vector<std::string> targets = kept;
  targets.insert(targets.end(), removed.begin(), removed.end());
  std::atomic<bool> stopping_done{false};
  std::mutex records_mutex;
  std::vector<SendRecord> records;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      std::vector<SendRecord> mine;
      for (int k = 0; !stopping_done || k < 30; ++k) {
        const std::string& target = targets[static_cast<std::size_t>(k + t) % targets.size()];
        std::string body = "mixed " + std::to_string(t) + " " + std::to_string(k);
        auto result = nuv::send_result(target, "sender", body);
        mine.push_back({target, std::move(body), std::move(result)});
      }
      std::lock_guard lock(records_mutex);
      for (auto& record : mine) records.push_back(std::move(record));
    });
  }
  std::vector<std::expected<nuv::StopOutcome, std::string>> stops;
  for (int round = 0; round < 2; ++round) stops.push_back(nuv::stop_result(std::nullopt, true));
  stopping_done = true;
  for (auto& sender : senders) sender.join();

  // stop ended every owl it found, each one a child of this test.
  int not_ended = 0;
  for (auto& owl : owls) {
    const auto ended = owl.wait_for_exit(5s);
    if (!ended) {
      ++not_ended;
    } else {
      // Asked to end first (SIGTERM); forced (SIGKILL) only if it had not.
      EXPECT_TRUE(ended->by_signal && (ended->value == SIGTERM || ended->value == SIGKILL))
          << "pid " << owl.pid();
    }
  }
  EXPECT_EQ(not_ended, 0);
  for (const auto& outcome : stops) ASSERT_OK(outcome);
  const nuv::StopOutcome& first = *stops[0];
  EXPECT_EQ(first.mode, nuv::StopMode::All);
  for (const auto& id : targets) {
    EXPECT_NE(std::find(first.stopped.begin(), first.stopped.end(), id), first.stopped.end())
        << id << " was not among the stopped";
  }
  EXPECT_FALSE(fs::exists(home.path() / "owlery" / ".session-cache"));

  // Every send answered with a status (a missing perch is NoPerch; nothing else is possible
  // for a non-empty body), and every message reported stored for a kept owl is in its spool.
  std::map<std::string, std::set<std::string>> spooled;
  for (const auto& id : kept) {
    ASSERT_EQ(nuv_test::integrity_check(nuv_test::spool_path(home.path(), id)), "ok");
    for (const auto& message : nuv_test::read_messages(nuv_test::spool_path(home.path(), id))) {
      spooled[id].insert(message.body);
    }
    EXPECT_FALSE(fs::exists(home.path() / "owlery" / id / "ready"));
    EXPECT_TRUE(fs::exists(home.path() / "owlery" / id / "info.json"));
  }
  // A perch that stop removes whole can vanish under a send that is writing its spool; that
  // send says the message was not stored, in its documented words. A kept owl never does.
  int errors = 0, refused = 0, sent = 0, queued = 0, no_perch = 0, missing = 0, to_kept = 0;
  for (const auto& record : records) {
    if (!record.result) {
      const bool being_removed =
          std::find(removed.begin(), removed.end(), record.target) != removed.end();
      const std::string documented =
          "message to " + record.target + " was neither delivered nor stored: ";
      if (being_removed && record.result.error().rfind(documented, 0) == 0) {
        ++refused;
      } else {
        ++errors;
        ADD_FAILURE() << "send to " << record.target << " failed: " << record.result.error();
      }
      continue;
    }
    switch (record.result->status) {
      case nuv::SendStatus::Sent:
        ++sent;
        break;
      case nuv::SendStatus::Queued:
        ++queued;
        break;
      case nuv::SendStatus::NoPerch:
        ++no_perch;
        break;
      case nuv::SendStatus::EmptyMessage:
        ADD_FAILURE() << "empty_message for a non-empty body";
        break;
      case nuv::SendStatus::Unconfirmed:
        // Only a perch that stop removes under the send can leave its frame unconfirmed and
        // its spool unwritable.
        if (std::find(removed.begin(), removed.end(), record.target) != removed.end()) {
          ++refused;
        } else {
          ++errors;
          ADD_FAILURE() << "send to " << record.target << " unconfirmed";
        }
        break;
    }
    const bool stored = record.result->status == nuv::SendStatus::Sent ||
                        record.result->status == nuv::SendStatus::Queued;
    if (stored && spooled.contains(record.target)) {
      ++to_kept;
      missing += spooled[record.target].count(record.body) == 0;
    }
  }
  std::printf(
      "mixed: %zu sends (sent %d, queued %d, no_perch %d, not stored as the perch went %d, "
      "other errors %d); %d reported stored for kept owls, %d of them missing\n",
      records.size(), sent, queued, no_perch, refused, errors, to_kept, missing);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_GT(to_kept, 0);
}

}  // namespace
