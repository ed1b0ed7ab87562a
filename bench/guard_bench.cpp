// The guard before an edit with 1,000 live reservations (ten owls, 100 files each): the check
// itself, in-process, for a file nobody holds and for one another owl holds. A whole
// `nuv hook pre-tool` adds the process start and the hook's input to this (bench/guard-1000).
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/process.hpp"
#include "fixtures.hpp"
#include "owl/join.hpp"
#include "owl/reserve.hpp"

namespace nuv_bench {

void register_guard_benchmarks(const std::string& root) {
  if (!wanted("guard/1000_live/free") && !wanted("guard/1000_live/held")) return;
  static const BenchHome home = make_home(root, "guard");
  home.activate();
  const std::string repo = root + "/guard/repo";
  for (int o = 0; o < 10; ++o) {
    nuv::JoinRequest join;
    join.id = "owl" + std::to_string(o);
    join.pid = nuv::current_process_id();  // live while the benchmarks run
    if (!nuv::join_result(join)) throw std::runtime_error("benchmark setup: join");
    nuv::ReserveRequest request;
    request.owl_id = join.id;
    for (int f = 0; f < 100; ++f)
      request.paths.push_back(repo + "/dir" + std::to_string(o) + "/file" + std::to_string(f));
    const auto reserved = nuv::reserve_result(request);
    if (!reserved || reserved->granted.size() != 100)
      throw std::runtime_error("benchmark setup: reserve");
  }
  struct Case {
    const char* name;
    std::string target;
    std::size_t hits;
  };
  for (const Case& c : {Case{"guard/1000_live/free", repo + "/free.cpp", 0},
                        Case{"guard/1000_live/held", repo + "/dir7/file50", 1}}) {
    if (!wanted(c.name)) continue;
    const auto found = nuv::reservation_guard({c.target}, "reader", "", 100);
    if (!found || found->size() != c.hits) throw std::runtime_error("benchmark setup: guard");
    benchmark::RegisterBenchmark(c.name, [target = c.target](benchmark::State& state) {
      home.activate();
      for (auto _ : state) {
        auto hits = nuv::reservation_guard({target}, "reader", "", 100);
        benchmark::DoNotOptimize(hits);
      }
    })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace nuv_bench
