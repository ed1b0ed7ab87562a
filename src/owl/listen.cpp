#include "owl/listen.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "common/home_id.hpp"
#include "common/info.hpp"
#include "common/net.hpp"
#include "common/owlery.hpp"
#include "common/perch_lock.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "owl/handout.hpp"
#include "owl/join.hpp"
#include "owl/outcomes.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often the listener looks for a poison file, a vanished ready file and a cancel request.
constexpr auto kTick = std::chrono::milliseconds(100);
// The longest one wait of the spool watcher; it ends sooner when the listener stops.
constexpr auto kWatchSlice = std::chrono::milliseconds(500);
// The longest a message that changed the spool without touching its marker waits for a look.
constexpr auto kUnmarkedLook = std::chrono::seconds(1);
// How long a new listener waits for the perch's previous consumer to let go of it.
constexpr auto kTakeoverWait = std::chrono::seconds(10);
// The place of .has-messages in a SpoolFilesMark.
constexpr std::size_t kMarkerFile = 2;
// Frames waiting for the worker beyond this many are refused when their sender waits for a
// word (it stores the message itself at once instead of after its wait).
constexpr std::size_t kMaxBacklog = 256;

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &now);
#else
  gmtime_r(&now, &parts);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// False once the perch's info.json is gone or names another process: a join or listen with
// --force took the perch over, and from then on its messages are the new owner's. A record
// that cannot be read for a moment (being replaced) changes nothing.
bool still_holds_perch(const fs::path& perch) {
  if (!path_exists(perch / "info.json")) return false;
  const auto pid = read_info_pid(perch);
  return !pid || *pid == current_process_id();
}

// One accepted connection. Its handlers hold it by shared_ptr, so it lives until the last of
// them has run, also after the listener closed it.
struct Connection {
  Connection(asio::io_context& context, std::uint32_t max_frame)
      : socket(context), decoder(max_frame), frame_timer(context), idle_timer(context) {}
  asio::ip::tcp::socket socket;
  FrameDecoder decoder;
  asio::steady_timer frame_timer;
  asio::steady_timer idle_timer;
  // Closing, and the worker's writes of its answers, happen under this lock: the worker writes
  // to the socket itself rather than waking the accepting thread for every answer.
  std::mutex send_mutex;
  std::atomic<bool> closed{false};
  // Left uninitialised on purpose: a read fills only what it returns, and zeroing 64 KB for
  // every connection evicted the spool's working set from the cache on every message.
  std::array<char, 64 * 1024> buffer;
};

class Listener {
 public:
  Listener(const ListenRequest& request, fs::path owlery)
      : request_(request),
        owlery_(std::move(owlery)),
        perch_(path_from_utf8(request.id)),
        perch_dir_(perch_dir(request.id)),
        handout_(held_handout(request.id)),
        acceptor_(context_),
        tick_(context_) {}

  ~Listener() {
    stopping_ = true;
    finish_worker();
    if (watcher_.joinable()) watcher_.join();
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::expected<void, ListenError> bind(const asio::ip::tcp::endpoint& endpoint) {
    std::error_code error;
    acceptor_.open(endpoint.protocol(), error);
#ifndef _WIN32
    // POSIX: rebinding a port left in TIME_WAIT. Windows' SO_REUSEADDR would instead let
    // another process bind the same port and take our connections, so it stays off there.
    if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
#endif
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (!error) bound_ = acceptor_.local_endpoint(error);
    if (error) {
      return std::unexpected(ListenError{
          ListenErrorKind::Failed,
          "cannot listen on " + socket_address_text(endpoint) + ": " + error.message()});
    }
    return {};
  }

  std::string address() const { return socket_address_text(bound_); }

  // The home's id for the greeting; empty greets without one. Set before run().
  void set_home_id(std::string home_id) { home_id_ = std::move(home_id); }

  // Runs until a stop condition; the error is the output's, when printing failed.
  std::expected<void, ListenError> run() {
    // Taken before the first look, so that whatever lands after it is seen by the watcher.
    const SpoolFilesMark seen = spool_files_mark(perch_, owlery_);
    request_drain();  // what was pending before this listener began comes first
    worker_ = std::thread([this] { work(); });
    accept_next();
    schedule_tick();
    watcher_ = std::thread([this, seen] { watch_spool(seen); });
    context_.run();
    stopping_ = true;
    watcher_.join();
    finish_worker();
    if (failure_) return std::unexpected(ListenError{ListenErrorKind::Failed, *failure_});
    return {};
  }

 private:
  void warn(std::string_view text) {
    if (request_.warn) request_.warn(text);
  }

  // Every stop ends here: no more accepts, every connection closed with its unfinished frame
  // dropped. Whole frames handed to the worker are still stored by it (not printed).
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    std::error_code ignored;  // the acceptor and the sockets are being dropped anyway
    acceptor_.close(ignored);
    tick_.cancel();
    for (const auto& connection : connections_) close(*connection);
    connections_.clear();
    context_.stop();
  }

  void schedule_tick() {
    tick_.expires_after(kTick);
    tick_.async_wait([this](const std::error_code& error) {
      if (error || stopping_) return;
      const bool cancelled = request_.cancel != nullptr && request_.cancel->load();
      if (cancelled || path_exists(perch_dir_ / "poison") || !path_exists(perch_dir_ / "ready") ||
          !still_holds_perch(perch_dir_)) {
        stop();
        return;
      }
      schedule_tick();
    });
  }

  // Runs on its own thread: a change of the spool's files brings a look at what is pending, on
  // the listener's thread. Every message the listener stores and marks itself changes the
  // database files too, and a look after each would cost it a spool opening per message. A
  // message stored by another road comes with the .has-messages marker, which the listener
  // itself never writes: a changed marker brings the look at once. A change of the database
  // alone brings one within kUnmarkedLook, for a writer whose marker could not be written.
  void watch_spool(SpoolFilesMark seen) {
    std::optional<Clock::time_point> unexplained;
    while (!stopping_) {
      auto until = Clock::now() + kWatchSlice;
      if (unexplained) until = std::min(until, *unexplained + kUnmarkedLook);
      const bool changed = wait_for_spool_change(perch_, owlery_, seen, until, &stopping_);
      bool look = false;
      if (changed) {
        // The new mark is taken before the look is posted: a commit after it wakes the watcher
        // again, and one before it is in the spool when the look runs.
        const SpoolFilesMark now = spool_files_mark(perch_, owlery_);
        const bool marker_changed = now.sizes[kMarkerFile] != seen.sizes[kMarkerFile] ||
                                    now.times[kMarkerFile] != seen.times[kMarkerFile];
        seen = now;
        if (marker_changed) {
          look = true;
        } else if (!unexplained) {
          unexplained = Clock::now();
        }
      }
      if (!look && unexplained && Clock::now() - *unexplained >= kUnmarkedLook) look = true;
      // Printed messages that could not be marked yet: each look tries their marks again.
      if (!look && marks_owed_) look = true;
      if (look) {
        unexplained.reset();
        request_drain();
      }
    }
  }

  // A whole frame taken from a connection, for the worker thread.
  struct Job {
    std::shared_ptr<Connection> connection;
    std::optional<std::string> key;  // the frame's key, when its sender waits for a word
    FramePayload message;
    MessageMeta meta;  // a keyed frame's thread and sender proof
  };

  void push_job(Job job) {
    {
      const std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(std::move(job));
    }
    jobs_changed_.notify_one();
  }

  // Asks the worker for a look at the spool; one waiting look is enough.
  void request_drain() {
    {
      const std::lock_guard lock(jobs_mutex_);
      if (drain_requested_) return;
      drain_requested_ = true;
    }
    jobs_changed_.notify_one();
  }

  std::size_t backlog() {
    const std::lock_guard lock(jobs_mutex_);
    return jobs_.size();
  }

  // Lets the worker store what it still holds and end, and waits for it.
  void finish_worker() {
    {
      const std::lock_guard lock(jobs_mutex_);
      finishing_ = true;
    }
    jobs_changed_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // The worker's thread: every spool write, every print and every mark happen here, one at a
  // time, so that the thread that accepts and answers connections never waits on SQLite or on
  // the consumer reading the output, and no message is printed by two paths at once. Once the
  // listener stops, frames still held are stored (not printed): they stay pending for the
  // next reader.
  void work() {
    for (;;) {
      bool drain = false;
      Job job;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_changed_.wait(lock, [&] { return finishing_ || drain_requested_ || !jobs_.empty(); });
        if (drain_requested_) {
          drain_requested_ = false;
          drain = true;
        } else if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        } else {
          return;  // finishing, and nothing left
        }
      }
      if (drain) {
        drain_spool();
      } else {
        receive(job);
      }
    }
  }

  // Writes a short answer from the worker, straight to the socket (see Connection). A failed
  // write is left to the accepting thread, which sees the connection fail when it reads.
  static void answer(Connection& connection, std::string_view line) {
    const std::lock_guard lock(connection.send_mutex);
    if (connection.closed) return;
    std::error_code ignored;
    (void)send_without_waiting(connection.socket, line, ignored);
  }

  // Tells the accepting thread to stop, from the worker.
  void stop_from_worker() {
    asio::post(context_, [this] { stop(); });
  }

  bool printing() const { return !stopping_ && !output_failed_; }

  // Prints and marks every pending message. Messages the listener stored itself are marked
  // before this can run, so it sees only those that came by another road, and none that it
  // printed but could not mark yet: their marks are tried again first.
  void drain_spool() {
    if (!printing()) return;
    if (!handout_.unmarked.empty()) (void)mark_handed(handout_, {});  // warned of already
    marks_owed_ = !handout_.unmarked.empty();
    auto pending = choose_handout(handout_, {});
    if (!pending) {
      warn(pending.error());
      return;
    }
    for (const SpoolMessage& message : *pending) {
      if (!printing() || !hand_on(message)) return;
    }
  }

  // Prints one stored message and marks it delivered. False when the output failed.
  bool hand_on(const SpoolMessage& message) {
    std::string line = to_json(message);
    line.push_back('\n');
    if (!request_.print || !request_.print(line, stopping_)) {
      // A print given up because the listener is ending is no failure of the output.
      if (!stopping_) failure_ = "cannot write messages to the output; they stay pending";
      output_failed_ = true;
      stop_from_worker();
      return false;
    }
    if (message.id == 0) return true;  // never stored: nothing to mark
    const std::int64_t printed[] = {message.id};
    // One that fails stays in the hand-out: never printed again by this listener, marked by a
    // later look.
    if (auto marked = mark_handed(handout_, printed); !marked) warn(marked.error());
    marks_owed_ = !handout_.unmarked.empty();
    return true;
  }

  // A frame's message: stored first, so that a listener dying now leaves it pending for the next
  // one, then printed, then marked delivered. A keyed frame is confirmed once all that is done;
  // when its key is already in the spool (its sender stored it after giving up waiting) it is
  // confirmed and left to the look at the spool that the sender's marker brings.
  void receive(Job& job) {
    FramePayload& parsed = job.message;
    if (trim_unicode_space(parsed.body).empty()) return;  // nothing said, as send refuses it
    if (job.key) {
      auto stored =
          enqueue_keyed_message(perch_, *job.key, parsed.from, parsed.body, owlery_, job.meta);
      if (!stored) {
        // Its sender stores it instead (or reports that it could not).
        warn("cannot store a message from " + parsed.from + ": " + stored.error().message);
        answer(*job.connection, refused_line("not-stored"));
        return;
      }
      if (*stored && printing()) hand_on(**stored);
      answer(*job.connection, stored_line(*job.key));
      return;
    }
    auto stored = enqueue_message(perch_, parsed.from, parsed.body, owlery_);
    if (!stored) {
      // Not durable, but not lost: the consumer still gets it.
      warn("cannot store a message from " + parsed.from + ": " + stored.error().message);
      if (printing()) {
        hand_on(SpoolMessage{0, std::move(parsed.from), std::move(parsed.body), unix_now()});
      }
      return;
    }
    if (printing()) hand_on(*stored);
  }

  // Writes a short line to a connection without waiting: it fits an idle socket's buffer.
  // A peer that let our lines pile up unread is dropped.
  void say(Connection& connection, std::string_view line) {
    std::error_code error;
    std::size_t sent = 0;
    {
      const std::lock_guard lock(connection.send_mutex);
      if (connection.closed) return;
      sent = send_without_waiting(connection.socket, line, error);
    }
    if (error || sent != line.size()) close_and_forget(connection);
  }

  // Closes a connection whether or not it is in connections_.
  void close_and_forget(Connection& connection) {
    if (connection.closed) return;
    close(connection);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->get() == &connection) {
        connections_.erase(it);
        accept_next();
        break;
      }
    }
  }

  // Accepts every connection at once. Past max_connections a connection is told so and
  // closed, rather than left in the system's queue where its sender could not tell a full
  // listener from a stopped one.
  void accept_next() {
    if (stopping_ || accepting_) return;
    accepting_ = true;
    auto connection = std::make_shared<Connection>(context_, request_.max_frame);
    acceptor_.async_accept(connection->socket, [this, connection](const std::error_code& error) {
      accepting_ = false;
      if (stopping_) return;
      if (!error) {
        std::error_code ignored;  // a socket that cannot be made non-blocking fails its first send
        connection->socket.non_blocking(true, ignored);
        if (connections_.size() >= request_.max_connections) {
          say(*connection, refused_line("busy"));
          close(*connection);
        } else if (peer_is_same_user(connection->socket)) {
          connections_.insert(connection);
          // Names the perch before anything is read: a sender learns whom it reached before it
          // hands over a message.
          say(*connection, greeting_line(request_.id, home_id_));
          if (!connection->closed) {
            arm_idle(connection);
            read_next(connection);
          }
        } else {
          // Another user's process: closed before a byte is read or written.
          close(*connection);
        }
      }
      accept_next();
    });
  }

  void read_next(const std::shared_ptr<Connection>& connection) {
    connection->socket.async_read_some(asio::buffer(connection->buffer), [this, connection](
                                                                             const std::error_code&
                                                                                 error,
                                                                             std::size_t length) {
      if (stopping_ || connection->closed) return;
      if (length > 0) {
        arm_idle(connection);
        const bool was_mid_frame = connection->decoder.mid_frame();
        std::vector<std::string> payloads;
        const auto status = connection->decoder.feed({connection->buffer.data(), length}, payloads);
        for (const std::string& payload : payloads) take(connection, payload);
        if (connection->closed) return;
        if (status == FrameDecoder::Status::TooLarge) {
          // Said at once, right after the length: its sender stores the message itself.
          say(*connection, refused_line("too-large"));
          drop(connection);
          return;
        }
        // The frame clock starts at a frame's first byte: a new frame began in this read
        // when one finished here or none was under way before it.
        if (!connection->decoder.mid_frame()) {
          connection->frame_timer.cancel();
        } else if (!was_mid_frame || !payloads.empty()) {
          arm_frame(connection);
        }
      }
      if (error) {
        drop(connection);  // the peer closed or failed; an unfinished frame goes with it
        return;
      }
      read_next(connection);
    });
  }

  // Hands a whole frame to the worker. A keyed frame whose sender waits for a word is refused
  // at once when the worker is far behind: its sender stores it without waiting.
  void take(const std::shared_ptr<Connection>& connection, std::string_view payload) {
    Job job;
    job.connection = connection;
    job.key = take_message_key(payload);
    if (job.key && backlog() >= kMaxBacklog) {
      say(*connection, refused_line("busy"));
      return;
    }
    job.message = parse_frame_payload(payload);
    if (job.key) job.meta = take_message_meta(job.message.body).value_or(MessageMeta{});
    push_job(std::move(job));
  }

  void arm_idle(const std::shared_ptr<Connection>& connection) {
    connection->idle_timer.expires_after(request_.idle_timeout);
    connection->idle_timer.async_wait([this, connection](const std::error_code& error) {
      if (!error && !stopping_) drop(connection);
    });
  }

  void arm_frame(const std::shared_ptr<Connection>& connection) {
    connection->frame_timer.expires_after(request_.frame_timeout);
    connection->frame_timer.async_wait([this, connection](const std::error_code& error) {
      if (!error && !stopping_) drop(connection);
    });
  }

  static void close(Connection& connection) {
    {
      const std::lock_guard lock(connection.send_mutex);
      connection.closed = true;
      std::error_code ignored;  // closing a socket that failed leaves nothing to do
      connection.socket.close(ignored);
    }
    connection.frame_timer.cancel();
    connection.idle_timer.cancel();
  }

  void drop(const std::shared_ptr<Connection>& connection) {
    if (connection->closed) return;
    close(*connection);
    connections_.erase(connection);
    accept_next();  // a place is free again
  }

  const ListenRequest& request_;
  const fs::path owlery_;
  std::string home_id_;  // empty when the home's id could not be read
  const fs::path perch_;
  const fs::path perch_dir_;
  OpenHandout handout_;  // the worker's; the consumer lock is listen_run's
  std::atomic<bool> marks_owed_{false};
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint bound_;
  asio::steady_timer tick_;
  std::set<std::shared_ptr<Connection>> connections_;
  bool accepting_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> output_failed_{false};
  std::optional<std::string> failure_;  // written by the worker, read once it has ended
  std::thread watcher_;
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::deque<Job> jobs_;
  bool drain_requested_ = false;
  bool finishing_ = false;
  std::thread worker_;
};

// Every message costs the listener two spool connections, opened and closed on its own thread,
// and each connection takes SQLite's page cache in one block of about 90 KB. glibc's heap of a
// thread other than the main one gives memory back to the system as soon as its free top
// reaches 128 KB, and it did so on nearly every close; the next connection then faulted the
// same pages in again, about 30 page faults and two madvise calls per message. Above 1 MB the
// freed top stays for the next connection. The setting is the process's: a listener's process
// does little else, and the memory kept is bounded by this threshold per heap.
void keep_freed_heap_top() {
#if defined(__GLIBC__)
  static const bool done = [] {
    (void)mallopt(M_TRIM_THRESHOLD, 1 << 20);  // a refusal only leaves the default
    return true;
  }();
  (void)done;
#endif
}

}  // namespace

std::expected<void, ListenError> listen_run(const ListenRequest& request) {
  const auto usage = [](std::string text) {
    return std::unexpected(ListenError{ListenErrorKind::Usage, std::move(text)});
  };
  if (!is_claimable_perch_id(request.id)) {
    return std::unexpected(
        ListenError{ListenErrorKind::Failed, "invalid perch id: " + to_valid_utf8(request.id)});
  }
  std::error_code parse_error;
  const auto address = asio::ip::make_address(request.address, parse_error);
  if (parse_error || !is_loopback_address(address)) {
    return usage("not a loopback address: " + to_valid_utf8(request.address) +
                 " (a listener takes only 127.0.0.0/8 or ::1)");
  }
  if (request.max_connections == 0) return usage("at least one connection must be allowed");
  if (request.max_frame < kMinMaxFramePayload) {
    return usage("a largest frame of " + std::to_string(request.max_frame) +
                 " bytes is too small: a listener takes frames of at least " +
                 std::to_string(kMinMaxFramePayload) + " bytes");
  }

  keep_freed_heap_top();
  const fs::path owlery = owlery_dir();
  const std::uint32_t pid = current_process_id();
  Listener listener(request, owlery);
  // The port first: a listener that cannot listen must not take the perch from anyone.
  if (auto bound = listener.bind({address, request.port}); !bound) return bound;

  // Read before the join below replaces it: an owl joined from the shell that starts this
  // listener gets its perch back when the listener ends.
  const std::optional<InfoJson> earlier = read_info(perch_dir(request.id));
  JoinRequest join;
  join.id = request.id;
  join.state = OwlState::Listener;
  join.pid = pid;  // and no parent_pid: a listener is live exactly while its own process runs
  join.force = request.force;
  if (auto joined = join_result(join); !joined) {
    return std::unexpected(ListenError{ListenErrorKind::Failed, joined.error()});
  }
  // One consumer per perch: held until this listener returns. A listener that was just taken
  // over lets go within moments of seeing the new record; a reader taking messages, sooner.
  auto consumer = lock_file(consumer_lock_path(perch_dir(request.id)), kTakeoverWait);
  if (!consumer) {
    if (read_info_pid(perch_dir(request.id)) == pid) {
      std::error_code ignored;  // already gone is as good
      fs::remove(ready_path(request.id), ignored);
    }
    const auto& holder = consumer.error().holder;
    return std::unexpected(ListenError{
        ListenErrorKind::Failed,
        consumer.error().kind == LockErrorKind::Held
            ? to_valid_utf8(request.id) + " is still being read by " +
                  (holder ? "pid " + std::to_string(*holder) : std::string("another process"))
            : consumer.error().message});
  }
  // The perch is ours now; a poison file left from an earlier stop would end this new owl at once.
  {
    std::error_code ignored;  // nothing there is the usual case
    fs::remove(perch_dir(request.id) / "poison", ignored);
  }
  // Read (and made, the first time) only once the perch is ours: a listener that could not
  // start leaves the home as it was.
  const auto home = home_id();
  if (!home && request.warn) {
    request.warn("cannot tell senders this home's id (" + home.error() +
                 "); they store their messages in the spool, where this listener finds them");
  }
  listener.set_home_id(home.value_or(std::string()));
  const std::string text = listener.address();
  if (auto registered = registry_register(request.id, text, pid, utc_now_text(), owlery);
      !registered) {
    // Senders still reach it through the spool, which the listener watches.
    if (request.warn) request.warn("cannot enter the registry: " + registered.error().message);
  }
  if (request.on_listening) request.on_listening(text);

  auto ran = listener.run();

  // Ours to remove only while they still name this process: a listener started with --force
  // in the meantime owns them now.
  if (read_info_pid(perch_dir(request.id)) == pid &&
      !(earlier && give_perch_back(request.id, pid, *earlier))) {
    std::error_code ignored;  // already gone is as good
    fs::remove(ready_path(request.id), ignored);
  }
  (void)registry_remove_if_pid(request.id, pid, owlery);  // a stale row is dropped by send later
  return ran;
}

}  // namespace nuv
