// The benchmark homes and the loopback listener, prepared once before any benchmark runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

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

// A loopback TCP listener on its own thread that reads each connection to its end and
// counts the bytes it received.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string address() const;  // "127.0.0.1:<port>"
  std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t connections() const { return connections_.load(); }

 private:
  void run();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::thread thread_;
};

// Whether --benchmark_filter selects a benchmark of this name; groups whose benchmarks are all
// left out skip their setup.
void set_filter(std::string filter);
bool wanted(const std::string& name);

// Registration of each group of benchmarks; `root` is the scratch directory of the run.
void register_store_benchmarks(const std::string& root, Listener& listener);
void register_command_benchmarks(const std::string& root);
void register_json_benchmarks();

}  // namespace nuv_bench
