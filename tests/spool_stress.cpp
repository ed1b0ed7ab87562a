// Many processes use the same spools at the same moment, each opening and closing its own
// connection for every operation, as the tool's commands and its other components do.
// The executable starts copies of itself as the workers ("--worker <mode> ..."). Each scenario
// prints its figures: operations, errors, and how many operations met SQLITE_BUSY or
// SQLITE_LOCKED on their first attempt (each of those would have failed without the retry).
// NUV_STRESS_SPOOLS and NUV_STRESS_MESSAGES make a longer run for measuring.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/spool.hpp"
#include "common/store.hpp"
#include "common/text.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

fs::path g_self;  // this executable

// The kinds of the five operations a new-spools worker runs on each spool (Enqueue,
// Pending count, spool Stats), rotated by the worker's number.
constexpr std::string_view kNewSpoolPattern = "EPESE";

// What one worker did; written by the worker to its result file, one number a line, then
// one line per error.
struct WorkerReport {
  std::uint64_t operations = 0;
  std::uint64_t errors = 0;
  std::uint64_t busy_operations = 0;  // operations whose first attempt met SQLITE_BUSY/LOCKED
  std::uint64_t busy_attempts = 0;
  std::int64_t slowest_ms = 0;  // the longest single operation, for the figures only
  std::vector<std::string> error_texts;
};

void write_report(const fs::path& file, const WorkerReport& report) {
  std::ofstream out(file);
  out << report.operations << '\n'
      << report.errors << '\n'
      << report.busy_operations << '\n'
      << report.busy_attempts << '\n'
      << report.slowest_ms << '\n';
  for (const auto& text : report.error_texts) out << text << '\n';
}

WorkerReport read_report(const fs::path& file) {
  WorkerReport report;
  std::ifstream in(file);
  if (!(in >> report.operations >> report.errors >> report.busy_operations >>
        report.busy_attempts >> report.slowest_ms)) {
    report.errors = 1;
    report.error_texts.push_back("no report in " + file.string());
    return report;
  }
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) report.error_texts.push_back(line);
  return report;
}

void sleep_until_epoch_ms(std::int64_t ms) {
  std::this_thread::sleep_until(SystemClock::time_point(std::chrono::milliseconds(ms)));
}

std::int64_t epoch_ms_from_now(std::chrono::milliseconds delay) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (SystemClock::now() + delay).time_since_epoch())
      .count();
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// ---- workers ----------------------------------------------------------------------------

// Runs one spool operation and books its outcome and duration.
template <class Call>
auto tally(WorkerReport& report, std::string_view what, Call call) {
  const auto started = std::chrono::steady_clock::now();
  auto result = call();
  const auto took = std::chrono::steady_clock::now() - started;
  report.slowest_ms = std::max<std::int64_t>(
      report.slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  ++report.operations;
  if (!result) {
    ++report.errors;
    report.error_texts.push_back(std::string(what) + ": " + result.error().message);
  }
  return result;
}

// Adds the tallies of a process's threads to the process's report.
void merge(WorkerReport& report, const std::vector<WorkerReport>& parts) {
  for (const auto& part : parts) {
    report.operations += part.operations;
    report.errors += part.errors;
    report.slowest_ms = std::max(report.slowest_ms, part.slowest_ms);
    report.error_texts.insert(report.error_texts.end(), part.error_texts.begin(),
                              part.error_texts.end());
  }
}

// new-spools <owlery> <worker> <spools> <start ms> <round ms>: at the start of round s every
// worker turns to the new spool "s<s>" and runs five operations on it, the order of kinds
// rotated by the worker's number so that every kind comes first somewhere.
void new_spools_worker(WorkerReport& report, const fs::path& owlery, int worker, int spools,
                       std::int64_t start_ms, int round_ms) {
  for (int s = 0; s < spools; ++s) {
    sleep_until_epoch_ms(start_ms + static_cast<std::int64_t>(s) * round_ms);
    const fs::path perch = "s" + std::to_string(s);
    for (int k = 0; k < 5; ++k) {
      const char kind = kNewSpoolPattern[static_cast<std::size_t>((k + worker) % 5)];
      if (kind == 'E') {
        const std::string body =
            "w" + std::to_string(worker) + "-s" + std::to_string(s) + "-k" + std::to_string(k);
        tally(report, "enqueue", [&] { return nuv::enqueue(perch, "stress", body, owlery); });
      } else if (kind == 'P') {
        tally(report, "pending_count", [&] { return nuv::pending_count(perch, owlery); });
      } else {
        tally(report, "spool_stats", [&] { return nuv::spool_stats(perch, owlery); });
      }
    }
  }
}

// writer <owlery> <worker> <messages> <threads> <start ms> <pause ms>: enqueue calls on the
// spool "shared", split over a few threads of this process, a short pause after each.
void writer_worker(WorkerReport& report, const fs::path& owlery, int worker, int messages,
                   int threads, std::int64_t start_ms, int pause_ms) {
  sleep_until_epoch_ms(start_ms);
  std::vector<WorkerReport> parts(static_cast<std::size_t>(threads));
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        for (int m = t; m < messages; m += threads) {
          const std::string body = "w" + std::to_string(worker) + "-m" + std::to_string(m);
          tally(parts[static_cast<std::size_t>(t)], "enqueue",
                [&] { return nuv::enqueue("shared", "writer", body, owlery); });
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
      });
    }
  }
  merge(report, parts);
}

// reader <owlery> <stop file> <start ms> <pause ms> <threads>: pending_count on "shared" until
// the stop file appears, a short pause between counts, on a few threads of this process.
// Messages are only added, so no thread may see the count go down.
void reader_worker(WorkerReport& report, const fs::path& owlery, const fs::path& stop_file,
                   std::int64_t start_ms, int pause_ms, int threads) {
  sleep_until_epoch_ms(start_ms);
  std::vector<WorkerReport> parts(static_cast<std::size_t>(threads));
  {
    std::vector<std::jthread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        WorkerReport& part = parts[static_cast<std::size_t>(t)];
        std::int64_t last = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (!nuv::path_exists(stop_file) && std::chrono::steady_clock::now() < give_up) {
          const auto pending =
              tally(part, "pending_count", [&] { return nuv::pending_count("shared", owlery); });
          if (pending && *pending < last) {
            ++part.errors;
            part.error_texts.push_back("pending count went down from " + std::to_string(last) +
                                       " to " + std::to_string(*pending));
          }
          if (pending) last = std::max(last, *pending);
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
      });
    }
  }
  merge(report, parts);
}

int run_worker(const std::vector<std::string>& args) {
  // args: --worker <mode> <report file> <owlery> ...
  const std::string& mode = args.at(1);
  const fs::path report_file = args.at(2);
  const fs::path owlery = args.at(3);
  WorkerReport report;
  try {
    if (mode == "new-spools") {
      new_spools_worker(report, owlery, std::stoi(args.at(4)), std::stoi(args.at(5)),
                        std::stoll(args.at(6)), std::stoi(args.at(7)));
    } else if (mode == "writer") {
      writer_worker(report, owlery, std::stoi(args.at(4)), std::stoi(args.at(5)),
                    std::stoi(args.at(6)), std::stoll(args.at(7)), std::stoi(args.at(8)));
    } else if (mode == "reader") {
      reader_worker(report, owlery, args.at(4), std::stoll(args.at(5)), std::stoi(args.at(6)),
                    std::stoi(args.at(7)));
    } else {
      std::cerr << "unknown worker mode " << mode << '\n';
      return 2;
    }
  } catch (const std::exception& error) {
    ++report.errors;
    report.error_texts.push_back(std::string("exception: ") + error.what());
  }
  const nuv::SpoolRetryStats retries = nuv::spool_retry_stats();
  report.busy_operations = retries.operations;
  report.busy_attempts = retries.attempts;
  write_report(report_file, report);
  return 0;
}

// ---- the parent side --------------------------------------------------------------------

// One worker process started by this test.
class Worker {
 public:
  Worker(std::string mode, const fs::path& report_file, const std::vector<std::string>& rest)
      : report_file_(report_file) {
    std::vector<std::string> args = {g_self.string(), "--worker", std::move(mode),
                                     report_file.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    spawned_ = posix_spawn(&pid_, g_self.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { wait(); }

  // Waits for the worker and returns its report (an error report when it did not finish well).
  WorkerReport wait() {
    if (spawned_ && !reaped_) {
      reaped_ = true;
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exited_well_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!spawned_ || !exited_well_) {
      WorkerReport failed;
      failed.errors = 1;
      failed.error_texts.push_back(spawned_ ? "worker did not exit cleanly" : "spawn failed");
      return failed;
    }
    return read_report(report_file_);
  }

 private:
  fs::path report_file_;
  pid_t pid_ = 0;
  bool spawned_ = false;
  bool reaped_ = false;
  bool exited_well_ = false;
};

struct Totals {
  std::uint64_t operations = 0;
  std::uint64_t errors = 0;
  std::uint64_t busy_operations = 0;
  std::uint64_t busy_attempts = 0;
  std::int64_t slowest_ms = 0;
  std::vector<std::string> error_texts;

  void add(const WorkerReport& report) {
    operations += report.operations;
    errors += report.errors;
    busy_operations += report.busy_operations;
    busy_attempts += report.busy_attempts;
    slowest_ms = std::max(slowest_ms, report.slowest_ms);
    for (const auto& text : report.error_texts) {
      if (error_texts.size() < 20) error_texts.push_back(text);
    }
  }

  void print(std::string_view scenario) const {
    std::cout << "[stress] " << scenario << ": " << operations << " operations, " << errors
              << " errors, " << busy_operations
              << " operations met SQLITE_BUSY/LOCKED on their first attempt and were retried ("
              << busy_attempts << " repeated attempts); slowest operation " << slowest_ms
              << " ms\n";
    testing::Test::RecordProperty("operations", std::to_string(operations));
    testing::Test::RecordProperty("busy_operations", std::to_string(busy_operations));
  }
};

std::map<std::string, int> bodies_in(const fs::path& spool_file) {
  std::map<std::string, int> seen;
  auto db = nuv::open_connection(spool_file);
  if (!db) return seen;
  auto bodies =
      nuv::fetch_all<std::string>(*db, "SELECT body FROM messages",
                                  [](const nuv::StoreRow& row) { return nuv::read_text(row, 0); });
  if (bodies) {
    for (const auto& body : *bodies) ++seen[body];
  }
  return seen;
}

TEST(SpoolStress, ManyProcessesOnManyNewSpools) {
  const nuv_test::TempHome home;
  const fs::path owlery = home.path() / "owlery";
  const int workers = 16;
  const int spools = env_int("NUV_STRESS_SPOOLS", 40);
  const int round_ms = 200;
  const std::int64_t start = epoch_ms_from_now(std::chrono::milliseconds(500));

  Totals totals;
  {
    std::vector<std::unique_ptr<Worker>> running;
    for (int w = 0; w < workers; ++w) {
      running.push_back(std::make_unique<Worker>(
          "new-spools", home.path() / ("report-" + std::to_string(w)),
          std::vector<std::string>{owlery.string(), std::to_string(w), std::to_string(spools),
                                   std::to_string(start), std::to_string(round_ms)}));
    }
    for (auto& worker : running) totals.add(worker->wait());
  }
  totals.print("16 processes x 5 operations on each of " + std::to_string(spools) + " new spools");
  EXPECT_EQ(totals.errors, 0u);
  EXPECT_EQ(totals.error_texts, std::vector<std::string>{});
  EXPECT_EQ(totals.operations, static_cast<std::uint64_t>(workers * 5 * spools));

  // Each worker enqueued three messages on every spool: each is there exactly once.
  for (int s = 0; s < spools; ++s) {
    const auto seen = bodies_in(owlery / ("s" + std::to_string(s)) / "spool.db");
    std::size_t expected = 0;
    for (int w = 0; w < workers; ++w) {
      for (int k = 0; k < 5; ++k) {
        if (kNewSpoolPattern[static_cast<std::size_t>((k + w) % 5)] != 'E') continue;
        ++expected;
        const std::string body =
            "w" + std::to_string(w) + "-s" + std::to_string(s) + "-k" + std::to_string(k);
        const auto it = seen.find(body);
        EXPECT_TRUE(it != seen.end() && it->second == 1) << body;
      }
    }
    EXPECT_EQ(seen.size(), expected) << "spool s" << s;
  }
}

TEST(SpoolStress, WritersAndReadersOnOneSpool) {
  const nuv_test::TempHome home;
  const fs::path owlery = home.path() / "owlery";
  const fs::path stop_file = home.path() / "stop";
  const int writers = 8;
  const int messages = env_int("NUV_STRESS_MESSAGES", 200);
  // Each reader process counts on two threads. Writers and readers pause briefly between
  // calls: SQLite's busy handler sleeps up to 100 ms between its looks at a lock, so on a
  // CPU crowded by other work a waiter can be passed over by writers in a tight loop for
  // longer than the 5000 ms a statement may wait. The writers still overlap all the time.
  const int readers = 3;
  const int reader_threads = 2;
  const int reader_pause_ms = 20;
  const int writer_pause_ms = 10;
  const std::int64_t start = epoch_ms_from_now(std::chrono::milliseconds(500));

  Totals totals;
  {
    std::vector<std::unique_ptr<Worker>> reading;
    for (int r = 0; r < readers; ++r) {
      reading.push_back(std::make_unique<Worker>(
          "reader", home.path() / ("reader-" + std::to_string(r)),
          std::vector<std::string>{owlery.string(), stop_file.string(), std::to_string(start),
                                   std::to_string(reader_pause_ms),
                                   std::to_string(reader_threads)}));
    }
    {
      std::vector<std::unique_ptr<Worker>> writing;
      for (int w = 0; w < writers; ++w) {
        writing.push_back(std::make_unique<Worker>(
            "writer", home.path() / ("writer-" + std::to_string(w)),
            std::vector<std::string>{owlery.string(), std::to_string(w), std::to_string(messages),
                                     "1", std::to_string(start), std::to_string(writer_pause_ms)}));
      }
      for (auto& worker : writing) totals.add(worker->wait());
    }
    std::ofstream(stop_file).put('\n');
    for (auto& worker : reading) totals.add(worker->wait());
  }
  totals.print("8 processes x " + std::to_string(messages) +
               " enqueue calls on one spool, with 3 processes (6 threads) counting");
  EXPECT_EQ(totals.errors, 0u);
  EXPECT_EQ(totals.error_texts, std::vector<std::string>{});

  const auto seen = bodies_in(owlery / "shared" / "spool.db");
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(writers * messages));
  for (int w = 0; w < writers; ++w) {
    for (int m = 0; m < messages; ++m) {
      const std::string body = "w" + std::to_string(w) + "-m" + std::to_string(m);
      const auto it = seen.find(body);
      EXPECT_TRUE(it != seen.end() && it->second == 1) << body;
    }
  }
  EXPECT_EQ(nuv::pending_count("shared", owlery).value_or(-1), writers * messages);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  g_self = fs::canonical("/proc/self/exe", ec);
  if (ec) g_self = fs::absolute(argv[0]);
  if (!args.empty() && args[0] == "--worker") return run_worker(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
