// Runs every benchmark beside its floor and prints, after Google Benchmark's own report, the
// table of time per operation and the ratio tool/floor. Scratch homes live in a fresh directory
// under $NUV_BENCH_DIR, else /dev/shm where it exists (memory: the figures then show what each
// side costs itself, not the disk's flushes, which both sides pay alike), else $TMPDIR or /tmp.
// The directory is removed at the end.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "fixtures.hpp"

namespace {

// Prints Google Benchmark's report with only the aggregates of repeated benchmarks, and keeps
// every repetition's tool time, floor time and ratio by name. The table shows, for each pair,
// the repetition whose ratio is the median of all of them: its three figures belong together
// (the tool's and the floor's medians taken apart may come from different repetitions, whose
// machine was faster or slower as a whole). The table is in name order, whatever order the
// repetitions were interleaved in.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
      if (run.run_type != Run::RT_Iteration) continue;
      const auto tool = run.counters.find("tool");
      const auto floor = run.counters.find("floor");
      const auto ratio = run.counters.find("ratio");
      if (tool == run.counters.end() || floor == run.counters.end() ||
          ratio == run.counters.end()) {
        continue;
      }
      samples_[run.run_name.function_name].push_back(
          {tool->second.value * 1e9, floor->second.value * 1e9, ratio->second.value});
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void print_table() const {
    if (samples_.empty()) {
      std::printf("\nno benchmark ran\n");
      return;
    }
    std::printf("\n%-24s %14s %14s %7s\n", "operation", "tool", "floor", "ratio");
    bool over = false;
    for (const auto& [name, samples] : samples_) {
      const Figures f = median_by_ratio(samples);
      over = over || f.ratio > kTarget;
      std::printf("%-24s %14s %14s %7.2f\n", name.c_str(), human(f.tool_ns).c_str(),
                  human(f.floor_ns).c_str(), f.ratio);
    }
    print_per_perch("list_result");
    print_per_perch("doctor_result");
    std::printf("\n%s %.2f\n", over ? "some ratios are above" : "every ratio is at most", kTarget);
  }

 private:
  static constexpr double kTarget = 1.15;

  struct Figures {
    double tool_ns = 0;
    double floor_ns = 0;
    double ratio = 0;
  };

  static std::string human(double ns) {
    char text[32];
    if (ns >= 1e6) {
      std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
    } else if (ns >= 1e3) {
      std::snprintf(text, sizeof text, "%.2f us", ns / 1e3);
    } else {
      std::snprintf(text, sizeof text, "%.0f ns", ns);
    }
    return text;
  }

  // Time per perch, to show that the command grows linearly with the number of perches.
  void print_per_perch(const std::string& command) const {
    std::string line;
    for (const char* count : {"10", "100", "1000"}) {
      const auto found = samples_.find(command + "/" + count);
      if (found == samples_.end()) return;
      line += "  " + std::string(count) + ": " +
              human(median_by_ratio(found->second).tool_ns / std::atof(count));
    }
    std::printf("%s per perch:%s\n", command.c_str(), line.c_str());
  }

  // The repetition with the median ratio (the lower of the two middle ones for an even count).
  static Figures median_by_ratio(std::vector<Figures> samples) {
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>((samples.size() - 1) / 2);
    std::nth_element(samples.begin(), middle, samples.end(),
                     [](const Figures& a, const Figures& b) { return a.ratio < b.ratio; });
    return *middle;
  }

  std::map<std::string, std::vector<Figures>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults that make the ratios steady on a busy machine; any flag given overrides them.
  std::vector<char*> args(argv, argv + argc);
  std::vector<std::string> defaults = {"--benchmark_repetitions=9",
                                       "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_min_time=0.5"};
  for (auto& flag : defaults) {
    const std::string key = flag.substr(0, flag.find('='));
    bool given = false;
    for (int i = 1; i < argc; ++i)
      given = given || std::strncmp(argv[i], key.c_str(), key.size()) == 0;
    if (!given) args.push_back(flag.data());
  }
  for (const char* arg : args) {
    const std::string_view text(arg);
    constexpr std::string_view kFilter = "--benchmark_filter=";
    if (text.starts_with(kFilter)) nuv_bench::set_filter(std::string(text.substr(kFilter.size())));
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  std::string base;
  if (const char* dir = std::getenv("NUV_BENCH_DIR"); dir != nullptr && *dir != '\0') {
    base = dir;
  } else if (std::filesystem::is_directory("/dev/shm")) {
    base = "/dev/shm";
  } else if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else {
    base = "/tmp";
  }
  std::string pattern = base + "/nuv-bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("scratch homes in %s\n", pattern.c_str());
  nuv_bench::seat_sender();
  const std::string root = pattern;
  int status = 0;
  try {
    nuv_bench::Listener listener;
    nuv_bench::register_store_benchmarks(root, listener);
    nuv_bench::register_command_benchmarks(root);
    nuv_bench::register_listener_benchmarks(root);
    nuv_bench::register_ring_benchmarks(root);
    nuv_bench::register_json_benchmarks();
    nuv_bench::register_inbox_benchmarks(root);
    nuv_bench::register_guard_benchmarks(root);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_table();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "nuv_bench: %s\n", error.what());
    status = 1;
  }
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
