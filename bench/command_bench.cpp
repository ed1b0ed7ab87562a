// list_result and doctor_result(false) over 10, 100 and 1000 perches beside their floors.
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "fixtures.hpp"
#include "owl/doctor.hpp"
#include "owl/list.hpp"

namespace nuv_bench {
namespace {

// Each count gets its own home, so up to three homes are built.
constexpr int kPerchCounts[] = {10, 100, 1000};

// Half of the perches are up (a ready file and this process's pid), half are down.
BenchHome make_perches(const std::string& root, int count) {
  BenchHome home = make_home(root, "perches-" + std::to_string(count));
  for (int i = 0; i < count; ++i) {
    char id[32];
    // Zero-padded ids such as owl-0007 make name order match creation order up to owl-9999.
    std::snprintf(id, sizeof id, "owl-%04d", i);
    const nuv_floor::Perch perch = nuv_floor::perch_paths(home.paths, id);
    nuv_floor::make_spool(perch, 3);
    // Even indexes are up, with this process's pid, its parent's pid and a ready file; odd ones
    // record pid 0 and have no ready file.
    const bool up = i % 2 == 0;
    write_file(
        perch.dir + "/info.json",
        info_json(id, up ? "listener" : "capsule", up ? static_cast<std::uint64_t>(::getpid()) : 0,
                  up ? static_cast<std::uint64_t>(::getppid()) : 0));
    if (up) write_file(perch.ready, "");
  }
  return home;
}

}  // namespace

void register_command_benchmarks(const std::string& root) {
  for (const int count : kPerchCounts) {
    const std::string suffix = std::to_string(count);
    // Skips building a home whose benchmarks the filter excludes.
    if (!wanted("list_result/" + suffix) && !wanted("doctor_result/" + suffix)) continue;
    // A deque keeps earlier elements in place on emplace_back, and being static it outlives
    // registration, so the pointer captured below stays valid.
    static std::deque<BenchHome> homes;  // outlive the registered benchmarks
    const BenchHome& home = homes.emplace_back(make_perches(root, count));
    // The command calls take no paths, so the home they see is the one named by NUV_HOME here.
    home.activate();

    // The floors must reach the same outcome as the commands.
    const nuv::ListOutcome listed = nuv::list_result(false, false, false);
    // Checked once at registration, so a mismatch stops the run before any timing.
    if (listed.online.size() + listed.offline.size() != static_cast<std::size_t>(count) ||
        nuv::to_json(listed) != nuv_floor::to_json(nuv_floor::list(home.paths))) {
      throw std::runtime_error("benchmark setup: list_result disagrees with its floor");
    }
    if (nuv::to_json(nuv::doctor_result(false)) !=
        nuv_floor::to_json(nuv_floor::doctor(home.paths))) {
      throw std::runtime_error("benchmark setup: doctor_result disagrees with its floor");
    }

    const BenchHome* used = &home;
    // Each registered home sets NUV_HOME at setup, so before re-activates this one ahead of every
    // run.
    const PairOptions options{
        .unit = benchmark::kMillisecond, .before = [used] { used->activate(); }, .every_64 = {}};
    register_pair(
        "list_result/" + suffix,
        [] {
          auto outcome = nuv::list_result(false, false, false);
          benchmark::DoNotOptimize(outcome);
        },
        [used] {
          auto outcome = nuv_floor::list(used->paths);
          benchmark::DoNotOptimize(outcome);
        },
        options);
    register_pair(
        "doctor_result/" + suffix,
        [] {
          auto outcome = nuv::doctor_result(false);
          benchmark::DoNotOptimize(outcome);
        },
        [used] {
          auto outcome = nuv_floor::doctor(used->paths);
          benchmark::DoNotOptimize(outcome);
        },
        options);
  }
}

}  // namespace nuv_bench
