#include "owl/listen.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/select.h>
#endif

#include "common/home_id.hpp"
#include "common/net.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/join.hpp"
#include "owl/ring.hpp"
#include "owl/send.hpp"
#include "tests/support/assert.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_home.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on a thread of this test, collecting what it prints. Ends (and is joined) when
// the object goes, on every path.
class ThreadListener {
 public:
  explicit ThreadListener(ListenRequest request) : request_(std::move(request)) {
    request_.cancel = &cancel_;
    request_.on_listening = [this](std::string_view address) {
      const std::lock_guard lock(mutex_);
      address_ = std::string(address);
      changed_.notify_all();
    };
    request_.print = [this](std::string_view line, const std::atomic<bool>& stop) {
      std::function<void(std::string_view)> hook;
      {
        const std::lock_guard lock(mutex_);
        hook = on_line_;
      }
      if (hook) hook(line);
      if (blocked_) {
        // An output nobody reads: the print waits until the listener ends, then gives up.
        while (!stop.load()) std::this_thread::sleep_for(2ms);
        return false;
      }
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
      return true;
    };
    thread_ = std::thread([this] {
      auto result = listen_run(request_);
      const std::lock_guard lock(mutex_);
      result_ = std::move(result);
      changed_.notify_all();
    });
  }
  ~ThreadListener() {
    cancel_ = true;
    thread_.join();
  }

  // Ends the listener as Ctrl-C does.
  void cancel() { cancel_ = true; }

  // From now on every print waits, as on an output nobody reads, until the listener ends.
  void block_output() { blocked_ = true; }

  // The listening address, or empty when it did not start within 10 s.
  std::string address() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return address_.has_value() || result_.has_value(); });
    return address_.value_or("");
  }
  asio::ip::tcp::endpoint endpoint() { return *parse_socket_address(address()); }

  // Waits up to `limit` until `count` lines were printed; the lines printed by then.
  std::vector<std::string> lines(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }

  // Waits up to `limit` for listen_run to return; its result by then.
  std::optional<std::expected<void, ListenError>> result(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return result_.has_value(); });
    return result_;
  }

  // Called on the listener's thread with each line before it counts as printed.
  void set_on_line(std::function<void(std::string_view)> hook) {
    const std::lock_guard lock(mutex_);
    on_line_ = std::move(hook);
  }

 private:
  std::function<void(std::string_view)> on_line_;
  ListenRequest request_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> blocked_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> address_;
  std::vector<std::string> lines_;
  std::optional<std::expected<void, ListenError>> result_;
  std::thread thread_;
};

// True when the listener closed the connection within `limit`: the socket reads to its end
// (past the greeting) within that time.
bool closed_by_listener(TcpStream& stream, std::chrono::milliseconds limit) {
  std::string received;
  for (;;) {
    const auto line = read_line_within(stream, received, 1 << 20, limit);
    if (!line) return line.error() != std::errc::timed_out;
  }
}

ListenRequest request_for(std::string id) {
  ListenRequest request;
  request.id = std::move(id);
  return request;
}

std::int64_t stored_count(std::string_view id) {
  const auto stats = spool_stats(path_from_utf8(id), owlery_dir());
  return stats ? stats->message_count : -1;
}

TEST(Listen, SlowAndSilentConnectionsAreClosedAndNothingOfThemStored) {
  nuv_test::TempHome home;
  ListenRequest request = request_for("bob");
  request.frame_timeout = 300ms;
  request.idle_timeout = 600ms;
  ThreadListener listener(request);
  ASSERT_FALSE(listener.address().empty());
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string frame = *encode_frame("alice", "never finished");
  const Case cases[] = {{"silent", ""},
                        {"prefix only", frame.substr(0, 4)},
                        {"half a frame", frame.substr(0, frame.size() / 2)}};
  for (const Case& c : cases) {
    auto stream = connect_tcp(listener.endpoint(), 2s);
    ASSERT_TRUE(stream.has_value()) << c.name;
    if (!c.bytes.empty()) {
      ASSERT_FALSE(write_all(**stream, c.bytes)) << c.name;
    }
    EXPECT_TRUE(closed_by_listener(**stream, 5s)) << c.name;
  }
  ASSERT_OK(send_result("bob", "alice", "still here"));
  const auto lines = listener.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"body\":\"still here\""), std::string::npos) << lines[0];
  EXPECT_EQ(stored_count("bob"), 1);
}

// A listener with every place taken says so at once, and the sender stores the message in the
// spool, where the listener's watch finds it: printed once, stored once.
TEST(Listen, ConnectionsAboveTheLimitAreRefusedAtOnce) {
  nuv_test::TempHome home;
  ListenRequest request = request_for("bob");
  request.max_connections = 2;
  ThreadListener listener(request);
  ASSERT_FALSE(listener.address().empty());
  std::string first_bytes;
  std::string second_bytes;
  auto first = connect_tcp(listener.endpoint(), 2s);
  auto second = connect_tcp(listener.endpoint(), 2s);
  ASSERT_TRUE(first && second);
  // Both are taken (greeted) before the third comes.
  // The greeting names the perch and the home.
  const std::string greeting = "nuv/1 bob " + home_id().value_or("?");
  EXPECT_EQ(read_line_within(**first, first_bytes, 4096, 5s), greeting);
  EXPECT_EQ(read_line_within(**second, second_bytes, 4096, 5s), greeting);
  auto third = connect_tcp(listener.endpoint(), 2s);
  ASSERT_TRUE(third.has_value());
  std::string third_bytes;
  EXPECT_EQ(read_line_within(**third, third_bytes, 4096, 5s), "refused busy");
  EXPECT_TRUE(closed_by_listener(**third, 5s));

  ASSERT_OK(send_result("bob", "alice", "fourth"));
  const auto lines = listener.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"body\":\"fourth\""), std::string::npos) << lines[0];
  EXPECT_EQ(stored_count("bob"), 1);
}

// Messages that reach the spool by another road are printed and marked: those that come with
// the .has-messages marker (as every enqueue leaves it) and those whose writer left none.
TEST(Listen, PrintsWhatReachesItsSpoolWithOrWithoutTheMarker) {
  nuv_test::TempHome home;
  {
    ThreadListener listener(request_for("bob"));
    ASSERT_FALSE(listener.address().empty());
    ASSERT_OK(enqueue(path_from_utf8("bob"), "carol", "with the marker", owlery_dir()));
    auto lines = listener.lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"body\":\"with the marker\""), std::string::npos) << lines[0];
    ASSERT_OK(enqueue_message(path_from_utf8("bob"), "dave", "without it", owlery_dir()));
    lines = listener.lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"body\":\"without it\""), std::string::npos) << lines[1];
  }  // ended: each message printed has been marked
  const auto pending = peek_pending(path_from_utf8("bob"), owlery_dir(), std::nullopt);
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_EQ(stored_count("bob"), 2);
}

// Also while its print waits on an output nobody reads: the print is given up, which is no
// failure of the output, and the message stays pending.
TEST(Listen, EndsOnCancelPoisonOrAVanishedReadyFileAndTidiesUp) {
  struct Case {
    const char* name;
    void (*end)(ThreadListener&);
  };
  const Case cases[] = {
      {"poison", [](ThreadListener&) { std::ofstream(perch_dir("bob") / "poison").put('\n'); }},
      {"leave", [](ThreadListener&) { ASSERT_TRUE(leave_result("bob").has_value()); }},
      {"cancel", [](ThreadListener& listener) { listener.cancel(); }},
  };
  for (const bool blocked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (blocked ? ", output blocked" : ""));
      nuv_test::TempHome home;
      {
        std::atomic<bool> printing{false};  // outlives the listener, whose print sets it
        ThreadListener listener(request_for("bob"));
        ASSERT_FALSE(listener.address().empty());
        ASSERT_TRUE(fs::exists(ready_path("bob")));
        EXPECT_TRUE(registry_lookup_address("bob", owlery_dir()).has_value());
        if (blocked) {
          listener.block_output();
          listener.set_on_line([&printing](std::string_view) { printing = true; });
          ASSERT_OK(enqueue(path_from_utf8("bob"), "alice", "never read", owlery_dir()));
          for (int i = 0; i < 1000 && !printing; ++i) std::this_thread::sleep_for(10ms);
          ASSERT_TRUE(printing.load());
        }
        c.end(listener);
        const auto result = listener.result();
        ASSERT_TRUE(result.has_value()) << "it did not end";
        EXPECT_TRUE(result->has_value()) << result->error().message;
      }
      EXPECT_FALSE(fs::exists(ready_path("bob")));
      EXPECT_EQ(registry_lookup_address("bob", owlery_dir()), std::nullopt);
      if (blocked) {
        const auto pending = peek_pending(path_from_utf8("bob"), owlery_dir(), std::nullopt);
        ASSERT_OK(pending);
        ASSERT_EQ(pending->size(), 1u);
        EXPECT_EQ(pending->front().body, "never read");
      }
    }
  }
}

TEST(Listen, RefusesWhatItCannotBe) {
  nuv_test::TempHome home;
  ThreadListener holder(request_for("bob"));
  const auto used = holder.endpoint();
  auto other = nuv_test::ChildProcess::start();
  ASSERT_TRUE(other.has_value()) << other.error();
  struct Case {
    const char* name;
    std::string id;
    std::string address;
    std::uint16_t port;
    ListenErrorKind kind;
    std::uint32_t max_frame = kDefaultMaxFramePayload;
  };
  const Case cases[] = {
      {"any address", "carol", "0.0.0.0", 0, ListenErrorKind::Usage},
      {"LAN address", "carol", "192.168.1.10", 0, ListenErrorKind::Usage},
      {"mapped loopback", "carol", "::ffff:127.0.0.1", 0, ListenErrorKind::Usage},
      {"host name", "carol", "localhost", 0, ListenErrorKind::Usage},
      {"invalid id", "../x", "127.0.0.1", 0, ListenErrorKind::Failed},
      {"the owlery's own file", ".registry", "127.0.0.1", 0, ListenErrorKind::Failed},
      {"largest frame of 0", "carol", "127.0.0.1", 0, ListenErrorKind::Usage, 0},
      {"largest frame below 64 KiB", "carol", "127.0.0.1", 0, ListenErrorKind::Usage, 65535},
      {"port in use", "carol", "127.0.0.1", used.port(), ListenErrorKind::Failed},
      {"live under another listener", "bob", "127.0.0.1", 0, ListenErrorKind::Failed},
  };
  for (const Case& c : cases) {
    ListenRequest request = request_for(c.id);
    request.address = c.address;
    request.port = c.port;
    request.max_frame = c.max_frame;
    // The holder runs in this very process, so "another" live process must be simulated:
    // a perch whose info.json names a different live pid, a child of this test.
    if (c.id == "bob") {
      ASSERT_TRUE(join_result(
          JoinRequest{"bob", OwlState::Listener, other->pid(), std::nullopt, "cli", "", true}));
    }
    // Already cancelled: a listener wrongly started ends at its first look instead of hanging.
    std::atomic<bool> cancelled{true};
    request.cancel = &cancelled;
    const auto result = listen_run(request);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
  }
  EXPECT_FALSE(fs::exists(perch_dir("carol")));  // nothing claimed by a refused listener
}

TEST(Ring, TakesTheAnswerOnceAndOnlyAnAnswerGivenAfterTheQuestion) {
  nuv_test::TempHome home;
  ASSERT_OK(join_result(
      JoinRequest{"alice", OwlState::Live, current_process_id(), std::nullopt, "cli", "", true}));
  // An older message from bob must never pass for an answer.
  ASSERT_OK(enqueue(path_from_utf8("alice"), "bob", "old news", owlery_dir()));
  ThreadListener listener(request_for("bob"));
  ASSERT_FALSE(listener.address().empty());
  std::atomic<int> answered{0};
  // bob says something else first: only the message that replies to the question answers it.
  listener.set_on_line([&](std::string_view line) {
    const auto question = nlohmann::json::parse(line, nullptr, false);
    std::optional<std::string> key;
    if (question.is_object() && question.contains("key")) key = question["key"].get<std::string>();
    const std::string n = std::to_string(++answered);
    (void)send_result("alice", "bob", "FYI unrelated " + n);
    (void)send_result("alice", "bob", "answer " + n, SendThread{key});
  });
  const auto first = ring_result("bob", "alice", "question one", 10s);
  ASSERT_OK(first);
  EXPECT_EQ(first->status, RingStatus::SentAndReplied);
  EXPECT_EQ(first->reply, "answer 1");
  const auto second = ring_result("bob", "alice", "question two", 10s);
  ASSERT_OK(second);
  EXPECT_EQ(second->reply, "answer 2");  // not answer 1 again

  listener.set_on_line(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const auto unanswered = ring_result("bob", "alice", "question three", 300ms);
  ASSERT_OK(unanswered);
  EXPECT_EQ(unanswered->status, RingStatus::Queued);
  EXPECT_EQ(unanswered->reply, std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The messages that answered nothing reached alice's inbox; the answers did not.
  auto pending = peek_pending(path_from_utf8("alice"), owlery_dir(), std::nullopt);
  ASSERT_OK(pending);
  std::vector<std::string> bodies;
  for (const SpoolMessage& m : *pending) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"old news", "FYI unrelated 1", "FYI unrelated 2"}));
}

TEST(Ring, TwoTakersNeverGetTheSameAnswer) {
  nuv_test::TempHome home;
  const fs::path alice = path_from_utf8("alice");
  const auto mark = spool_high_water(alice, owlery_dir());
  ASSERT_OK(mark);
  ASSERT_OK(enqueue(alice, "bob", "only one", owlery_dir()));
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    takers.emplace_back([&] {
      const auto reply = claim_reply(alice, owlery_dir(), "bob", *mark, 0, "");
      if (reply && *reply && (*reply)->body == "only one") ++taken;
    });
  }
  for (auto& taker : takers) taker.join();
  EXPECT_EQ(taken.load(), 1);
  // Claimed, not marked: until its taker marks it, the answer waits in the inbox, so a taker
  // that dies first loses nothing.
  auto pending = peek_pending(alice, owlery_dir(), std::nullopt);
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().body, "only one");
  ASSERT_OK(mark_delivered(alice, owlery_dir(), pending->front().id));
  pending = peek_pending(alice, owlery_dir(), std::nullopt);
  ASSERT_OK(pending);
  EXPECT_TRUE(pending->empty());
}

}  // namespace
}  // namespace nuv
