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

// Keeps the median of every benchmark (or its single run) by name, in nanoseconds.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      const double ns =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (std::find(order_.begin(), order_.end(), run.run_name.function_name) == order_.end()) {
        order_.push_back(run.run_name.function_name);
      }
      ns_[run.run_name.function_name] = ns;
    }
  }

  void print_table() const {
    std::printf("\n%-28s %14s %14s %7s\n", "operation", "tool", "floor", "ratio");
    bool over = false;
    for (const auto& name : order_) {
      const auto cut = name.rfind("/tool");
      if (cut == std::string::npos || cut + 5 != name.size()) continue;
      const std::string base = name.substr(0, cut);
      const auto floor = ns_.find(base + "/floor");
      if (floor == ns_.end()) continue;
      const double tool = ns_.at(name);
      const double ratio = tool / floor->second;
      over = over || ratio > 1.15;
      std::printf("%-28s %14s %14s %7.2f\n", base.c_str(), human(tool).c_str(),
                  human(floor->second).c_str(), ratio);
    }
    print_per_perch("list_result");
    print_per_perch("doctor_result");
    std::printf("\n%s\n", over ? "some ratios are above 1.15" : "every ratio is at most 1.15");
  }

 private:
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
      const auto found = ns_.find(command + "/" + count + "/tool");
      if (found == ns_.end()) return;
      line += "  " + std::string(count) + ": " + human(found->second / std::atof(count));
    }
    std::printf("%s per perch:%s\n", command.c_str(), line.c_str());
  }

  std::vector<std::string> order_;
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults that make the ratios steady on a busy machine; any flag given overrides them.
  std::vector<char*> args(argv, argv + argc);
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
      "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.5"};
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
  const std::string root = pattern;
  int status = 0;
  try {
    nuv_bench::Listener listener;
    nuv_bench::register_store_benchmarks(root, listener);
    nuv_bench::register_command_benchmarks(root);
    nuv_bench::register_json_benchmarks();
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
