// enqueue, pending_count and send_result (to the spool and over TCP) beside their floors.
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "common/spool.hpp"
#include "common/text.hpp"
#include "fixtures.hpp"
#include "owl/send.hpp"

namespace nuv_bench {
namespace {

constexpr std::string_view kFrom = "bench-sender";
constexpr std::string_view kBody = "  Please rebase onto main and run the asan preset again.  ";
constexpr std::int64_t kSpoolSizes[] = {0, 1000, 100000};

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("benchmark setup: " + what);
}

}  // namespace

void register_store_benchmarks(const std::string& root, Listener& listener) {
  static const BenchHome spool_home = make_home(root, "spool");
  spool_home.activate();
  const std::filesystem::path owlery = nuv::path_from_utf8(spool_home.paths.owlery);
  // A registry with its table, as any earlier send leaves it.
  nuv_floor::make_registry(spool_home.paths.registry, {});

  for (const std::int64_t size : kSpoolSizes) {
    const std::string suffix = std::to_string(size);
    if (!wanted("enqueue/" + suffix) && !wanted("send_result-spool/" + suffix) &&
        !wanted("pending_count/" + suffix)) {
      continue;
    }
    for (const char* use : {"enqueue-", "send-", "count-"}) {
      nuv_floor::make_spool(nuv_floor::perch_paths(spool_home.paths, use + suffix), size);
    }
    const nuv_floor::Perch enqueue_perch =
        nuv_floor::perch_paths(spool_home.paths, "enqueue-" + suffix);
    const nuv_floor::Perch send_perch = nuv_floor::perch_paths(spool_home.paths, "send-" + suffix);
    const nuv_floor::Perch count_perch =
        nuv_floor::perch_paths(spool_home.paths, "count-" + suffix);
    const std::string send_id = "send-" + suffix;
    const std::filesystem::path enqueue_id = nuv::path_from_utf8("enqueue-" + suffix);
    const std::filesystem::path count_id = nuv::path_from_utf8("count-" + suffix);

    // Both sides must count the same messages, and a send must land in the spool.
    auto counted = nuv::pending_count(count_id, owlery);
    require(counted && *counted == size && nuv_floor::pending_count(count_perch) == size,
            "pending_count disagrees with its floor");
    auto sent = nuv::send_result(send_id, kFrom, kBody);
    require(sent && sent->status == nuv::SendStatus::Queued, "send_result did not queue");
    nuv_floor::send_spooled(spool_home.paths, send_perch, send_id, kFrom, kBody);
    require(nuv_floor::pending_count(send_perch) == size + 2, "a send was not stored");

    // Every write adds a message; the spool is cut back to its size now and then, untimed,
    // so that the figure stays the one for a spool of that size.
    const auto activate = [] { spool_home.activate(); };
    register_pair(
        "enqueue/" + suffix,
        [=] {
          auto done = nuv::enqueue(enqueue_id, kFrom, kBody, owlery);
          benchmark::DoNotOptimize(done);
        },
        [=] { nuv_floor::enqueue(enqueue_perch, kFrom, kBody); },
        {.before = activate, .every_64 = [=] { nuv_floor::trim_spool(enqueue_perch, size); }});
    register_pair(
        "send_result-spool/" + suffix,
        [=] {
          auto outcome = nuv::send_result(send_id, kFrom, kBody);
          benchmark::DoNotOptimize(outcome);
        },
        [=] { nuv_floor::send_spooled(spool_home.paths, send_perch, send_id, kFrom, kBody); },
        {.before = activate, .every_64 = [=] { nuv_floor::trim_spool(send_perch, size); }});
    register_pair(
        "pending_count/" + suffix,
        [=] {
          auto count = nuv::pending_count(count_id, owlery);
          benchmark::DoNotOptimize(count);
        },
        [=] { benchmark::DoNotOptimize(nuv_floor::pending_count(count_perch)); },
        {.before = activate, .every_64 = {}});
  }

  // The TCP road: a perch that is not live, registered at the loopback listener.
  if (!wanted("send_result-tcp")) return;
  static const BenchHome tcp_home = make_home(root, "tcp");
  tcp_home.activate();
  const std::string target = "listener";
  const nuv_floor::Perch tcp_perch = nuv_floor::perch_paths(tcp_home.paths, target);
  nuv_floor::make_spool(tcp_perch, 0);
  nuv_floor::make_registry(tcp_home.paths.registry,
                           {{target, listener.address(), static_cast<std::int64_t>(::getpid())}});
  const std::uint64_t before = listener.bytes();
  auto sent = nuv::send_result(target, kFrom, kBody);
  require(sent && sent->status == nuv::SendStatus::Queued, "send_result over TCP failed");
  nuv_floor::send_tcp(tcp_home.paths, tcp_perch, target, kFrom, kBody);
  for (int i = 0; i < 200 && listener.connections() < 2; ++i) ::usleep(5000);
  // Prefix, "__REPLY_TO__:", sender, line feed, trimmed body, line feed: the same from both
  // sides, and nothing spooled.
  const std::size_t frame = 4 + 13 + kFrom.size() + 1 + nuv::trim_unicode_space(kBody).size() + 1;
  require(listener.bytes() - before == 2 * frame, "frames differ between tool and floor");
  require(nuv_floor::pending_count(tcp_perch) == 0, "a TCP send went to the spool");

  register_pair(
      "send_result-tcp",
      [=] {
        auto outcome = nuv::send_result(target, kFrom, kBody);
        benchmark::DoNotOptimize(outcome);
      },
      [=] { nuv_floor::send_tcp(tcp_home.paths, tcp_perch, target, kFrom, kBody); },
      {.before = [] { tcp_home.activate(); }, .every_64 = {}});
}

}  // namespace nuv_bench
