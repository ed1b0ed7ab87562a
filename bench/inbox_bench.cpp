// inbox_result taking every pending message (1 and 100) beside its floor.
#include <ctime>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "common/text.hpp"
#include "fixtures.hpp"
#include "owl/inbox.hpp"

namespace nuv_bench {
namespace {

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("benchmark setup: " + what);
}

}  // namespace

void register_inbox_benchmarks(const std::string& root) {
  for (const std::int64_t pending : {1, 100}) {
    const std::string name = "inbox_take/" + std::to_string(pending);
    if (!wanted(name)) continue;
    static const BenchHome home = make_home(root, "inbox");
    home.activate();
    // Each side takes from a spool of its own, refilled (every message marked undelivered
    // again) before each of its takes without the clock running.
    const std::string tool_id = "tool-" + std::to_string(pending);
    const nuv_floor::Perch tool_perch = nuv_floor::perch_paths(home.paths, tool_id);
    const nuv_floor::Perch floor_perch =
        nuv_floor::perch_paths(home.paths, "floor-" + std::to_string(pending));
    // One time for both: two spools made on either side of a second's end would differ.
    const std::int64_t created_at = std::time(nullptr);
    nuv_floor::make_spool(tool_perch, pending, created_at);
    nuv_floor::make_spool(floor_perch, pending, created_at);

    // Both sides take the same messages, and a second take finds nothing.
    auto taken = nuv::inbox_result(tool_id, {});
    const auto floor_taken = nuv_floor::take_pending(home.paths, floor_perch);
    require(taken && taken->messages.size() == static_cast<std::size_t>(pending),
            "inbox_result did not take every message");
    require(floor_taken.size() == taken->messages.size(), "the floor took a different count");
    for (std::size_t i = 0; i < floor_taken.size(); ++i) {
      const auto& a = taken->messages[i];
      const auto& b = floor_taken[i];
      require(a.id == b.id && a.from == b.from && a.body == b.body && a.created_at == b.created_at,
              "inbox_result and its floor took different messages");
    }
    require(nuv::inbox_result(tool_id, {})->messages.empty(), "a second take found messages");
    require(nuv_floor::take_pending(home.paths, floor_perch).empty(),
            "a second floor take found messages");

    register_pair(
        name,
        [=] {
          auto outcome = nuv::inbox_result(tool_id, {});
          benchmark::DoNotOptimize(outcome);
        },
        [=] { benchmark::DoNotOptimize(nuv_floor::take_pending(home.paths, floor_perch)); },
        {.before = [] { home.activate(); }, .every_64 = {}},
        {.tool = [=] { nuv_floor::reset_delivered(tool_perch); },
         .floor = [=] { nuv_floor::reset_delivered(floor_perch); }});
  }
}

}  // namespace nuv_bench
