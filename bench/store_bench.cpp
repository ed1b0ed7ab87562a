// enqueue, pending_count, send_result (to the spool, over TCP and to a listener) and a ring
// round trip beside their floors.
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "common/home_id.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "fixtures.hpp"
#include "owl/listen.hpp"
#include "owl/ring.hpp"
#include "owl/send.hpp"

namespace nuv_bench {
namespace {

constexpr std::string_view kFrom = "bench-sender";
constexpr std::string_view kBody = "  Please rebase onto main and run the asan preset again.  ";
constexpr std::int64_t kSpoolSizes[] = {0, 1000, 100000};

void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("benchmark setup: " + what);
}

// nuv's own listener of perch `id` in the active home, on a thread where listeners run, from
// the time it is listening until the program ends. Each printed line goes to /dev/null, then
// to `consume`, whose false stops the listener as a failed output would.
class ToolListener {
 public:
  ToolListener(std::string id, std::function<bool(std::string_view)> consume)
      : consume_(std::move(consume)) {
    request_.id = std::move(id);
    request_.cancel = &stop_;
    request_.on_listening = [this](std::string_view) {
      listened_ = true;
      listening_.set_value();
    };
    request_.print = [this](std::string_view line, const std::atomic<bool>&) {
      return ::write(devnull_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
             consume_(line);
    };
    {
      const ListenerSeat seat;
      thread_ = std::thread([this] {
        auto ran = nuv::listen_run(request_);
        if (!listened_) {
          failure_ = ran ? "it ended at once" : ran.error().message;
          listening_.set_value();
        }
      });
    }
    listening_.get_future().wait();
    if (!listened_) {
      thread_.join();
      ::close(devnull_);
      throw std::runtime_error("benchmark setup: the tool's listener did not start: " + failure_);
    }
  }
  ~ToolListener() {
    stop_ = true;
    thread_.join();
    ::close(devnull_);
  }
  ToolListener(const ToolListener&) = delete;
  ToolListener& operator=(const ToolListener&) = delete;

 private:
  std::function<bool(std::string_view)> consume_;
  const int devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::atomic<bool> stop_{false};
  std::atomic<bool> listened_{false};
  std::string failure_;
  std::promise<void> listening_;
  nuv::ListenRequest request_;
  std::thread thread_;
};

// A perch in the state a listener leaves it: a spool, info.json naming this process, ready.
nuv_floor::Perch live_floor_perch(const BenchHome& home, const std::string& id) {
  const nuv_floor::Perch perch = nuv_floor::perch_paths(home.paths, id);
  nuv_floor::make_spool(perch, 0);
  write_file(perch.dir + "/info.json",
             info_json(id, "listener", static_cast<std::uint64_t>(::getpid()),
                       static_cast<std::uint64_t>(::getppid())));
  write_file(perch.ready, "");
  return perch;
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
  // The home's id, made as the first send would make it; the listener greets with it.
  const auto tcp_home_id = nuv::home_id();
  require(tcp_home_id.has_value(), "the home has no id");
  listener.greet_as(target, *tcp_home_id);
  const std::uint64_t before = listener.bytes();
  auto sent = nuv::send_result(target, kFrom, kBody);
  require(sent && sent->status == nuv::SendStatus::Queued, "send_result over TCP failed");
  nuv_floor::send_tcp(tcp_home.paths, tcp_perch, target, kFrom, kBody);
  for (int i = 0; i < 200 && listener.connections() < 2; ++i) ::usleep(5000);
  // Prefix, the key line, "__REPLY_TO__:", sender, line feed, trimmed body, line feed: the same
  // from both sides, each confirmed, and nothing spooled.
  const std::size_t frame =
      4 + 12 + 32 + 1 + 13 + kFrom.size() + 1 + nuv::trim_unicode_space(kBody).size() + 1;
  require(listener.bytes() - before == 2 * frame, "frames differ between tool and floor");
  require(listener.confirmed() == 2 && nuv_floor::unconfirmed_sends() == 0,
          "a frame was not confirmed");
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

void register_listener_benchmarks(const std::string& root) {
  if (!wanted("send_result-listener")) return;
  // The tool: nuv's own listener on a thread, claiming a perch and registering itself.
  static const BenchHome home = make_home(root, "listener");
  home.activate();
  static const ToolListener tool_listener("tool-owl", [](std::string_view) { return true; });

  // The floor: a perch in the same state registered at the floor's listener.
  const std::string floor_target = "floor-owl";
  const nuv_floor::Perch floor_perch = live_floor_perch(home, floor_target);
  static nuv_floor::FloorListener floor_listener = [&] {
    const ListenerSeat seat;
    return nuv_floor::FloorListener(floor_target, home.paths.home_id, floor_perch);
  }();
  require(nuv::registry_register(floor_target, floor_listener.address(),
                                 static_cast<std::uint32_t>(::getpid()), "now",
                                 nuv::path_from_utf8(home.paths.owlery))
              .has_value(),
          "cannot register the floor's listener");
  const nuv_floor::Perch tool_perch = nuv_floor::perch_paths(home.paths, "tool-owl");

  // Both reach the same end: the message stored once and marked delivered, nothing pending.
  const auto sent = nuv::send_result("tool-owl", kFrom, kBody);
  require(sent && sent->status == nuv::SendStatus::Sent, "send_result to the listener failed");
  nuv_floor::send_tcp_live(home.paths, floor_perch, floor_target, kFrom, kBody);
  require(floor_listener.stored() == 1 && nuv_floor::unconfirmed_sends() == 0,
          "the floor's listener stored nothing");
  const auto tool_stats =
      nuv::spool_stats(nuv::path_from_utf8("tool-owl"), nuv::path_from_utf8(home.paths.owlery));
  const auto floor_stats =
      nuv::spool_stats(nuv::path_from_utf8(floor_target), nuv::path_from_utf8(home.paths.owlery));
  require(tool_stats && floor_stats && tool_stats->message_count == 1 &&
              floor_stats->message_count == 1 &&
              tool_stats->body_length_total == floor_stats->body_length_total &&
              nuv_floor::pending_count(tool_perch) == 0 &&
              nuv_floor::pending_count(floor_perch) == 0,
          "the listeners stored different things");

  register_pair(
      "send_result-listener",
      [] {
        auto outcome = nuv::send_result("tool-owl", kFrom, kBody);
        benchmark::DoNotOptimize(outcome);
      },
      [=] { nuv_floor::send_tcp_live(home.paths, floor_perch, floor_target, kFrom, kBody); },
      {.before = [] { home.activate(); },
       .every_64 =
           [=] {
             nuv_floor::trim_spool(tool_perch, 0);
             nuv_floor::trim_spool(floor_perch, 0);
           }});
}

void register_ring_benchmarks(const std::string& root) {
  if (!wanted("ring_result-listener")) return;
  static const BenchHome home = make_home(root, "ring");
  home.activate();
  const std::filesystem::path owlery = nuv::path_from_utf8(home.paths.owlery);
  // The askers: perches that are neither live nor registered, so an answer goes to the spool.
  const nuv_floor::Perch tool_asker = nuv_floor::perch_paths(home.paths, "tool-asker");
  const nuv_floor::Perch floor_asker = nuv_floor::perch_paths(home.paths, "floor-asker");
  nuv_floor::make_spool(tool_asker, 0);
  nuv_floor::make_spool(floor_asker, 0);
  static constexpr std::string_view kAnswer = "answer";

  // The tool: nuv's own listener on a thread, whose consumer answers every message at once.
  // The listener closes a connection only after printing its message, so the answer is stored
  // before the asker's send returns.
  // A ring takes only the reply to its question, so the answer names the question's key, as
  // an agent answering with `nuv send ... --reply-to KEY` does.
  static const ToolListener tool_listener("tool-host", [](std::string_view line) {
    const auto printed = nlohmann::json::parse(line, nullptr, false);
    if (!printed.is_object() || !printed.contains("key")) return false;
    auto answered = nuv::send_result("tool-asker", "tool-host", kAnswer,
                                     nuv::SendThread{printed["key"].get<std::string>()});
    return answered && answered->status == nuv::SendStatus::Queued;
  });
  const nuv_floor::Perch tool_host = nuv_floor::perch_paths(home.paths, "tool-host");

  // The floor: a perch in the same state registered at the floor's listener, which answers
  // the same way.
  const std::string floor_target = "floor-host";
  const nuv_floor::Perch floor_host = live_floor_perch(home, floor_target);
  static nuv_floor::FloorListener floor_listener = [&] {
    const ListenerSeat seat;
    return nuv_floor::FloorListener(floor_target, home.paths.home_id, floor_host,
                                    nuv_floor::Answer{home.paths, floor_asker, "floor-asker",
                                                      floor_target, std::string(kAnswer)});
  }();
  require(nuv::registry_register(floor_target, floor_listener.address(),
                                 static_cast<std::uint32_t>(::getpid()), "now", owlery)
              .has_value(),
          "cannot register the floor's listener");

  // The answer is in the asker's spool when send returns: a claim made right after it finds it.
  const auto mark = nuv::spool_high_water(nuv::path_from_utf8("tool-asker"), owlery);
  const std::int64_t started = nuv::unix_now();
  std::string question_key;
  const auto sent =
      nuv::send_result("tool-host", "tool-asker", kBody, nuv::SendThread{std::nullopt, &question_key});
  require(mark && sent && sent->status == nuv::SendStatus::Sent, "send to the listener failed");
  const auto claimed = nuv::claim_reply(nuv::path_from_utf8("tool-asker"), owlery, "tool-host",
                                        *mark, started, question_key);
  require(claimed && *claimed && (*claimed)->body == kAnswer,
          "the answer was not stored before send returned");
  for (const auto* perch : {&tool_asker, &tool_host}) {
    nuv_floor::trim_spool(*perch, 0);
  }
  nuv_floor::clear_ring_claims(tool_asker);

  // A timeout of zero: ring claims once and returns. It reports SentAndReplied only when that
  // first claim found the answer, so no round trip, here or timed, ever waits for a change of
  // the spool; one that would have waited stops the benchmark instead.
  const auto tool = [] {
    auto outcome = nuv::ring_result("tool-host", "tool-asker", kBody, std::chrono::milliseconds(0));
    require(
        outcome && outcome->status == nuv::RingStatus::SentAndReplied && outcome->reply == kAnswer,
        "a ring's first claim found no answer");
  };
  const auto floor = [=] {
    const std::string reply =
        nuv_floor::ring(home.paths, floor_asker, "floor-asker", floor_host, floor_target, kBody);
    require(reply == kAnswer, "the floor's claim found no answer");
  };

  // Both reach the same end: the question stored once in the host's spool and marked
  // delivered, the answer stored once in the asker's spool, marked delivered and claimed.
  tool();
  floor();
  require(floor_listener.stored() == 1, "the floor's listener stored nothing");
  const auto stats = [&](std::string_view id) {
    auto counted = nuv::spool_stats(nuv::path_from_utf8(id), owlery);
    require(counted.has_value(), "cannot read a spool");
    return std::pair{counted->message_count, counted->body_length_total};
  };
  require(stats("tool-host") == stats(floor_target) && stats("tool-host").first == 1 &&
              stats("tool-asker") == stats("floor-asker") && stats("tool-asker").first == 1,
          "the round trips stored different things");
  for (const auto* perch : {&tool_host, &floor_host, &tool_asker, &floor_asker}) {
    require(nuv_floor::pending_count(*perch) == 0, "a round trip left a message pending");
  }
  const auto claimed_ids = [&](const nuv_floor::Perch& perch, std::string_view id) {
    const auto high = nuv::spool_high_water(nuv::path_from_utf8(id), owlery);
    return high && nuv_floor::ring_claims(perch) == std::vector<std::int64_t>{*high};
  };
  require(claimed_ids(tool_asker, "tool-asker") && claimed_ids(floor_asker, "floor-asker"),
          "the answer was not claimed once");

  // Both rings add a message to two spools and a row to ring_claims; all are cut back now and
  // then, untimed.
  register_pair(
      "ring_result-listener", tool, floor,
      {.before = [] { home.activate(); },
       .every_64 =
           [=] {
             for (const auto* perch : {&tool_host, &floor_host, &tool_asker, &floor_asker}) {
               nuv_floor::trim_spool(*perch, 0);
             }
             nuv_floor::clear_ring_claims(tool_asker);
             nuv_floor::clear_ring_claims(floor_asker);
           }});
}

}  // namespace nuv_bench
