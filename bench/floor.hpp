// The floors the benchmarks compare against: the same work as each library operation, done
// with the bare SQLite C API and plain system calls. Each floor runs exactly the sequence of
// statements and file operations the operation must run, and nothing else: no error mapping,
// no path building (the caller passes finished paths), no JSON library on the record side.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "owl/outcomes.hpp"

namespace nuv_floor {

// Finished paths of one home; built once, outside the timed loop.
struct Home {
  std::string home;
  std::string owlery;
  std::string status;
  std::string registry;  // owlery/.registry
  std::string home_id;   // home/home-id
};

// Finished paths of one perch; built once, outside the timed loop.
struct Perch {
  std::string dir;
  std::string spool;   // dir/spool.db
  std::string marker;  // dir/.has-messages
  std::string ready;   // dir/ready
};
Perch perch_paths(const Home& home, std::string_view id);

// The system calls of one owlery_dir(): read NUV_HOME, test the home, test the owlery.
void locate_owlery(const Home& home);

// enqueue: open the spool (the full opening sequence), INSERT, close, write .has-messages.
void enqueue(const Perch& perch, std::string_view from, std::string_view body);

// pending_count: open the spool, the COUNT with the current time bound, close.
std::int64_t pending_count(const Perch& perch);

// send_result to a perch that is not live and not registered: the ready and perch tests,
// the registry lookup (open, pragmas, create, SELECT, close), then enqueue.
void send_spooled(const Home& home, const Perch& perch, std::string_view target,
                  std::string_view from, std::string_view body);

// send_result to a registered loopback listener: the ready and perch tests, the registry
// lookup, the home's id (the home test and a read of home-id), then connect, read the
// listener's greeting and compare it with the target's in this home, write
// the keyed frame (length prefix, key line, sender line, body) in one send, read the
// listener's "stored <key>" line, close.
void send_tcp(const Home& home, const Perch& perch, std::string_view target, std::string_view from,
              std::string_view body);

// How many floor sends so far got no "stored <key>" for their frame (0 in every valid run).
std::uint64_t unconfirmed_sends();

// The same to a live perch: the ready file, info.json's pid and whether it runs, then the
// registry lookup and the connection as above.
void send_tcp_live(const Home& home, const Perch& perch, std::string_view target,
                   std::string_view from, std::string_view body);

// What a listener's consumer does with each message it is handed: answers at once with a send
// to the asker, a perch that is not live and not registered (send_spooled).
struct Answer {
  Home home;
  Perch asker;
  std::string asker_id;
  std::string from;
  std::string body;
};

// The listener's work for one connection, on a thread, written directly: accept, one sock_diag
// question (the owner check), the greeting naming perch `id` and the home whose id file is
// `home_id_file` (read once, when the listener starts), read the keyed frame, store it
// (the spool's opening sequence, BEGIN IMMEDIATE, the create of message_keys, the INSERT ...
// SELECT ... RETURNING that skips a known key, the key's INSERT, COMMIT), print its JSON line
// (to /dev/null), answer it when an Answer is given, mark it delivered (the opening sequence
// and an UPDATE), write "stored <key>", read to the end, close.
class FloorListener {
 public:
  FloorListener(std::string id, const std::string& home_id_file, Perch perch,
                std::optional<Answer> answer = std::nullopt);
  ~FloorListener();
  FloorListener(const FloorListener&) = delete;
  FloorListener& operator=(const FloorListener&) = delete;
  std::string address() const;  // "127.0.0.1:<port>"
  std::uint64_t stored() const { return stored_.load(); }

 private:
  void run();
  std::string greeting_;
  Perch perch_;
  std::optional<Answer> answer_;
  int fd_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> stored_{0};
  std::thread thread_;
};

// ring_result(target, asker, body, timeout) when the answer is stored before the send returns:
// the asker's perch test, the high-water mark of its spool (the opening sequence and a SELECT),
// send_tcp_live, then the claim (the opening sequence, the create of ring_claims and the
// INSERT ... SELECT ... RETURNING that picks the answer), the answer marked delivered (the
// opening sequence and an UPDATE) and read (the opening sequence and a SELECT). The answer's
// body, or empty when the claim found none: the floor never waits.
std::string ring(const Home& home, const Perch& asker, std::string_view asker_id,
                 const Perch& target, std::string_view target_id, std::string_view body);

// The message ids recorded in the spool's ring_claims, in order (setup, not timed).
std::vector<std::int64_t> ring_claims(const Perch& perch);
// Empties the spool's ring_claims (setup, not timed): rings add a row each.
void clear_ring_claims(const Perch& perch);

// list_result(false, false, false): one directory scan, then per perch the same file reads,
// liveness questions and spool sequence as the command.
nuv::ListOutcome list(const Home& home);

// doctor_result(false): the same six checks' file tests, reads, liveness questions and
// spool sequences.
nuv::DoctorOutcome doctor(const Home& home);

// inbox_result(id) without --peek or --wait: locate the owlery, test the perch directory, open
// the spool (the full opening sequence), BEGIN IMMEDIATE, the UPDATE ... RETURNING that marks
// the pending messages delivered, COMMIT, close; the messages sorted oldest first.
std::vector<nuv::SpoolMessage> take_pending(const Home& home, const Perch& perch);

// Marks every message of the spool undelivered again (setup, not timed).
void reset_delivered(const Perch& perch);

// Hand-written JSON text of each outcome record: the same bytes as to_json for valid text.
std::string to_json(const nuv::SendOutcome& outcome);
std::string to_json(const nuv::RingOutcome& outcome);
std::string to_json(const nuv::WhoamiOutcome& outcome);
std::string to_json(const nuv::ListOutcome& outcome);
std::string to_json(const nuv::StopOutcome& outcome);
std::string to_json(const nuv::DoctorOutcome& outcome);

// The ten info.json members, filled by name from a SAX pass without any checking.
struct InfoFields {
  std::string owl_id, started, mode, pid_text, session_id, state;
  std::uint64_t pid = 0;
  std::uint64_t parent_pid = 0;
  bool has_parent_pid = false;
  std::string parent_id, agent_id, cwd;
};
bool parse_info(std::string_view text, InfoFields& out);

// Setup helpers (not timed): a spool file with the tool's schema holding `count` messages
// stored at `created_at` (0: now), and a registry with the tool's schema holding the given rows.
void make_spool(const Perch& perch, std::int64_t count, std::int64_t created_at = 0);
// Deletes what was added to a spool made by make_spool(perch, count), back to `count` messages.
void trim_spool(const Perch& perch, std::int64_t count);
struct RegistryRow {
  std::string id, address;
  std::int64_t pid;
};
void make_registry(const std::string& path, const std::vector<RegistryRow>& rows);

}  // namespace nuv_floor
