// Writing each outcome record's JSON, and parse_info_json, beside hand-written floors.
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "common/info.hpp"
#include "fixtures.hpp"
#include "owl/outcomes.hpp"

namespace nuv_bench {
namespace {

nuv::ListOutcome typical_list() {
  nuv::ListOutcome outcome;
  for (int i = 0; i < 10; ++i) {
    const bool online = i < 6;
    auto& side = online ? outcome.online : outcome.offline;
    side.push_back({"owl-" + std::to_string(i), static_cast<std::uint64_t>(i * 3),
                    i % 3 == 0 ? "live" : "listener", online, i % 3 == 0});
  }
  return outcome;
}

nuv::DoctorOutcome typical_doctor() {
  nuv::DoctorOutcome outcome;
  outcome.checks = {
      {"nuv layout", "pass", "all subdirectories present at /home/user/.local/share/nuv"},
      {"env vars", "warn",
       "missing: $OWL, $LIVE (restart Claude Code to re-run the SessionStart hook)"},
      {"perch:reviewer-2", "warn", "stale (pid + parent_pid dead)"},
      {"registry", "pass", "3 entries, all healthy"},
      {"pid:.psyche-wrapper-7.pid", "warn", "dead pid 48213"},
      {"spool:builder-1", "warn", "131 messages, 42KB -- consider draining"},
  };
  outcome.pass_count = 2;
  outcome.warn_count = 4;
  return outcome;
}

// Enough records per timed batch that reading the clock is lost in the work.
const PairOptions kBatched{
    .batch = 256, .unit = benchmark::kNanosecond, .before = {}, .every_64 = {}};

template <class Record>
void register_json_pair(const std::string& name, const Record& record) {
  if (!wanted("to_json-" + name)) return;
  if (nuv::to_json(record) != nuv_floor::to_json(record)) {
    throw std::runtime_error("benchmark setup: the JSON floor of " + name + " writes other bytes");
  }
  register_pair(
      "to_json-" + name,
      [record] {
        auto text = nuv::to_json(record);
        benchmark::DoNotOptimize(text);
      },
      [record] {
        auto text = nuv_floor::to_json(record);
        benchmark::DoNotOptimize(text);
      },
      kBatched);
}

}  // namespace

void register_json_benchmarks() {
  register_json_pair("send", nuv::SendOutcome{"reviewer-2", nuv::SendStatus::Queued, true});
  register_json_pair("ring", nuv::RingOutcome{"reviewer-2", nuv::RingStatus::SentAndReplied,
                                              "merged \"evidence\" into main"});
  register_json_pair("whoami", nuv::WhoamiOutcome{"builder-1", true});
  register_json_pair("list", typical_list());
  register_json_pair("stop",
                     nuv::StopOutcome{{"builder-1", "reviewer-2", "tester-3"}, nuv::StopMode::All});
  register_json_pair("doctor", typical_doctor());

  if (!wanted("parse_info_json")) return;
  const std::string text = info_json("builder-1", "listener", 48213, 48100);
  auto parsed = nuv::parse_info_json(text);
  nuv_floor::InfoFields fields;
  if (!parsed || !nuv_floor::parse_info(text, fields) || parsed->owl_id != fields.owl_id ||
      parsed->cwd != fields.cwd || parsed->parent_pid != fields.parent_pid ||
      std::get<0>(parsed->pid) != fields.pid) {
    throw std::runtime_error("benchmark setup: parse_info_json disagrees with its floor");
  }
  register_pair(
      "parse_info_json",
      [text] {
        auto record = nuv::parse_info_json(text);
        benchmark::DoNotOptimize(record);
      },
      [text] {
        nuv_floor::InfoFields out;
        benchmark::DoNotOptimize(nuv_floor::parse_info(text, out));
        benchmark::DoNotOptimize(out);
      },
      kBatched);
}

}  // namespace nuv_bench
