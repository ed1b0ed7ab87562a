// The benchmark homes and the loopback listener, prepared once before any benchmark runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include "floor.hpp"

namespace nuv_bench {

// A home directory with the five subdirectories the doctor expects.
struct BenchHome {
  nuv_floor::Home paths;
  // Points NUV_HOME at this home; every tool operation reads it afresh.
  void activate() const;
};

// Makes `root`/`name` and its subdirectories.
BenchHome make_home(const std::string& root, std::string_view name);

// A typical info.json for a perch.
std::string info_json(std::string_view id, std::string_view state, std::uint64_t pid,
                      std::uint64_t parent_pid);

// Writes `text` to `path`, replacing what was there.
void write_file(const std::string& path, std::string_view text);

// A loopback TCP listener on its own thread that greets each connection as nuv's listener of
// perch `id` does, reads its frame, answers "stored <key>" for a keyed frame without storing
// anything, reads the connection to its end and counts the bytes it received.
class Listener {
 public:
  explicit Listener(std::string id = "listener");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string address() const;  // "127.0.0.1:<port>"
  // From now on greets as perch `id` of the home whose id is `home_id`.
  void greet_as(std::string_view id, std::string_view home_id);
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t connections() const { return connections_.load(); }
  std::uint64_t confirmed() const { return confirmed_.load(); }

 private:
  void run();
  std::mutex greeting_mutex_;
  std::string greeting_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> confirmed_{0};
  std::thread thread_;
};

// Where the threads of a benchmark run. Left to the scheduler, a listener's thread woke on the
// sender's CPU in one run and on another in the next, and a wake-up across CPUs costs here about
// as much as the differences being measured: the ratio of a sender-listener pair moved between
// 1.02 and 1.24 from run to run while the work stayed the same. So the sender (the main thread)
// runs on the first CPU the process may use and every listener's thread, the tool's and the
// floor's alike, on the second; threads started by a listener's thread stay on its CPU. With a
// single CPU nothing is pinned.
void seat_sender();

// While it lives, threads started by this thread run where listeners run.
class ListenerSeat {
 public:
  ListenerSeat();
  ~ListenerSeat();
  ListenerSeat(const ListenerSeat&) = delete;
  ListenerSeat& operator=(const ListenerSeat&) = delete;
};

// Whether --benchmark_filter selects a benchmark of this name; groups whose benchmarks are all
// left out skip their setup.
void set_filter(std::string filter);
bool wanted(const std::string& name);

// How a pair runs: operations per timed batch (1 for anything that touches files; more for
// operations of a few hundred nanoseconds, so that reading the clock costs nothing next to
// them), the unit it is shown in, and work done between batches without the clock running.
struct PairOptions {
  int batch = 1;
  benchmark::TimeUnit unit = benchmark::kMicrosecond;
  std::function<void()> before;    // once, before the first batch of each run
  std::function<void()> every_64;  // after every 64th iteration, untimed
};

// Work done before each timed batch of the tool and of the floor, untimed: for operations that
// use up what they measure, such as taking messages.
struct Refill {
  std::function<void()> tool;
  std::function<void()> floor;
};

// Registers `name` as one benchmark that times the tool and its floor in alternation, batch
// against batch, swapping which goes first on each iteration. Whatever slows the machine
// down then slows both sides alike, and the ratio stays steady on a busy machine where two
// separate benchmarks would drift apart. The benchmark's own time is the tool's time per
// batch; the counters `tool` and `floor` are seconds per operation, `ratio` is tool/floor.
template <class Tool, class Floor>
void register_pair(const std::string& name, Tool tool, Floor floor, PairOptions options = {},
                   Refill refill = {}) {
  if (!wanted(name)) return;
  benchmark::RegisterBenchmark(
      name.c_str(),
      [=](benchmark::State& state) {
        using Clock = std::chrono::steady_clock;
        if (options.before) options.before();
        auto timed = [&](auto& operation, const std::function<void()>& prepare) {
          if (prepare) prepare();  // untimed
          const auto start = Clock::now();
          for (int i = 0; i < options.batch; ++i) operation();
          return std::chrono::duration<double>(Clock::now() - start).count();
        };
        double tool_seconds = 0;
        double floor_seconds = 0;
        std::int64_t done = 0;
        for (auto _ : state) {
          const bool tool_first = done % 2 == 0;
          const double first = tool_first ? timed(tool, refill.tool) : timed(floor, refill.floor);
          const double second = tool_first ? timed(floor, refill.floor) : timed(tool, refill.tool);
          const double tool_time = tool_first ? first : second;
          tool_seconds += tool_time;
          floor_seconds += tool_first ? second : first;
          state.SetIterationTime(tool_time);
          if (++done % 64 == 0 && options.every_64) options.every_64();
        }
        const auto per_operation = [&](double seconds) {
          return benchmark::Counter(seconds / options.batch, benchmark::Counter::kAvgIterations);
        };
        state.counters["tool"] = per_operation(tool_seconds);
        state.counters["floor"] = per_operation(floor_seconds);
        state.counters["ratio"] =
            benchmark::Counter(floor_seconds > 0 ? tool_seconds / floor_seconds : 0);
      })
      ->UseManualTime()
      ->Unit(options.unit);
}

// Registration of each group of benchmarks; `root` is the scratch directory of the run.
void register_store_benchmarks(const std::string& root, Listener& listener);
void register_command_benchmarks(const std::string& root);
void register_listener_benchmarks(const std::string& root);
void register_ring_benchmarks(const std::string& root);
void register_json_benchmarks();
void register_inbox_benchmarks(const std::string& root);
void register_guard_benchmarks(const std::string& root);

}  // namespace nuv_bench
