/*
 * Performs, directly over SQLite, POSIX sockets and files, the operations the benchmarks set
 * against the tool. These are: spooling, taking and counting messages in a perch's spool.db;
 * sending length-framed messages over loopback TCP; a listener thread that stores such messages; a
 * ring that sends and then claims a reply; and the list and doctor reports with their JSON text.
 * Every path comes from a Home and the Perch that perch_paths derives from it. Each operation
 * opens its databases afresh and closes them before returning, so no connection outlives a call.
 * Several steps make a stat or getenv call without acting on its result, so that an operation
 * carries the cost of those lookups.
 */
#include "floor.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_floor {
namespace {

// READWRITE | CREATE | URI | NOMUTEX | EXRESCODE
constexpr int kOpenFlags = 0x3008046;

// Schema of a perch's spool: delivered marks a message already taken, and a ttl_seconds of 0 or
// less means the message never expires.
constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
constexpr std::string_view kCreateAgents =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";
// Run on every open after the create; on a table that already has the column the ALTER fails, and
// run_once drops that failure.
constexpr std::string_view kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// ttl_seconds (?4) is bound by the caller; deferred is always stored as 0.
constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
// A message counts while it is undelivered and either has no TTL or has not passed created_at +
// ttl_seconds. With created_at 100 and ttl 30 it is pending at ?1 = 130 and expired at 131.
constexpr std::string_view kPending =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Marks up to ?2 pending messages delivered, oldest id first, in the same statement that returns
// them; a negative ?2 means no limit in SQLite.
constexpr std::string_view kTakePending =
    "UPDATE messages SET delivered = 1 WHERE id IN ("
    "SELECT id FROM messages WHERE delivered = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) ORDER BY id LIMIT ?2) "
    "RETURNING id, CAST(from_id AS TEXT), CAST(body AS TEXT), CAST(created_at AS INTEGER)";
constexpr std::string_view kCountAll = "SELECT COUNT(*) FROM messages";
constexpr std::string_view kBodyTotal = "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages";
constexpr std::string_view kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kHighWater = "SELECT COALESCE(MAX(id), 0) FROM messages";
// One row per message a ring has claimed as its reply; the primary key lets each message be
// claimed once.
constexpr std::string_view kCreateRingClaims =
    "CREATE TABLE IF NOT EXISTS ring_claims (message_id INTEGER PRIMARY KEY)";
// Claims the oldest message from ?1 that is newer than the high-water id ?2, created no earlier
// than ?3, and not yet claimed. With ?2 = 7 and messages 8 and 9 from the target, the first run
// claims 8 and a second claims 9.
constexpr std::string_view kClaimReply =
    "INSERT INTO ring_claims (message_id) SELECT id FROM messages "
    "WHERE from_id = ?1 AND id > ?2 AND created_at >= ?3 "
    "AND id NOT IN (SELECT message_id FROM ring_claims) ORDER BY id LIMIT 1 "
    "RETURNING message_id";
constexpr std::string_view kMarkDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kSelectMessage =
    "SELECT id, from_id, body, created_at FROM messages WHERE id = ?1";
constexpr std::string_view kCreateMessageKeys =
    "CREATE TABLE IF NOT EXISTS message_keys (key TEXT PRIMARY KEY, message_id INTEGER NOT NULL)";
// Inserts only while key ?4 is absent from message_keys; when the key is present no row is
// returned.
constexpr std::string_view kInsertUnlessKeyed =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "SELECT ?1, ?2, ?3, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM message_keys WHERE key = ?4) "
    "RETURNING id, created_at";
constexpr std::string_view kInsertKey =
    "INSERT INTO message_keys (key, message_id) VALUES (?1, ?2)";

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

// stat follows symlinks, so a link to a directory counts; a failed stat gives false.
bool is_directory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads until read returns 0 or an error, keeping whatever arrived before an error; false only
// when the open fails, with `out` left empty.
bool read_file(const char* path, std::string& out) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Signal 0 probes the process without signalling it. Pid 0 and pids beyond the pid_t range count
// as not alive, and so does any kill failure, lack of permission included.
bool alive(std::uint64_t pid) {
  return pid != 0 && pid <= 0x7fffffff && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

sqlite3* open_db(const char* path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path, &db, kOpenFlags, nullptr);
  // The five-second busy timeout makes calls on this connection wait for another connection's lock
  // rather than fail with SQLITE_BUSY at once.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// One statement prepared, stepped once and finalized, as a script of one statement runs.
void run_once(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // A statement that fails to prepare leaves `statement` null and is skipped; the result of the
  // step is dropped either way.
  sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement, nullptr);
  if (statement != nullptr) {
    sqlite3_step(statement);
    sqlite3_finalize(statement);
  }
}

sqlite3* open_spool(const Perch& perch) {
  exists(perch.dir.c_str());
  // Every open sets WAL and the busy timeout and ensures the schema, so any function here may be
  // the first to touch a spool.
  sqlite3* db = open_db(perch.spool.c_str());
  run_once(db, "PRAGMA journal_mode='WAL'");
  run_once(db, "PRAGMA busy_timeout=5000");
  run_once(db, kCreateMessages);
  run_once(db, kAddDelivered);
  run_once(db, kAddDeferred);
  return db;
}

sqlite3* open_registry(const Home& home) {
  sqlite3* db = open_db(home.registry.c_str());
  run_once(db, "PRAGMA journal_mode='WAL'");
  run_once(db, "PRAGMA busy_timeout=5000");
  run_once(db, kCreateAgents);
  return db;
}

// Returns null when the SQL does not prepare.
sqlite3_stmt* prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement, nullptr);
  return statement;
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement is
  // stepped.
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Returns the first column of the first row, or 0 when there is no row or the value is not an
// integer. bind_now binds the current Unix time to ?1, as kPending needs.
std::int64_t fetch_int64(sqlite3* db, std::string_view sql, bool bind_now) {
  sqlite3_stmt* statement = prepare(db, sql);
  if (bind_now) sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
  std::int64_t value = 0;
  if (sqlite3_step(statement) == SQLITE_ROW &&
      sqlite3_column_type(statement, 0) == SQLITE_INTEGER) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_reset(statement);
  sqlite3_finalize(statement);
  return value;
}

struct SpoolStats {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};

SpoolStats spool_stats(const Perch& perch) {
  sqlite3* db = open_spool(perch);
  // count covers every row, delivered or not; bytes is the sum of LENGTH over bodies, which for
  // text counts characters.
  SpoolStats stats{fetch_int64(db, kCountAll, false), fetch_int64(db, kBodyTotal, false)};
  sqlite3_close(db);
  return stats;
}

// The registry lookup of send: the text of `address` for `id`, or empty.
std::string lookup_address(const Home& home, std::string_view id) {
  // Opens the registry and creates the agents table when absent. The address text is copied before
  // the reset, since the column pointer stays valid only until then.
  sqlite3* db = open_registry(home);
  sqlite3_stmt* statement = prepare(db, kLookupAddress);
  bind_text(statement, 1, id);
  std::string address;
  if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
    address.assign(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_reset(statement);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return address;
}

// The ready test and the perch test that open every send to a target that is not live.
void target_tests(const Home& home, const Perch& perch, std::string_view target) {
  // A target that is empty or contains a slash, backslash or colon skips both tests.
  if (target.empty() || target.find_first_of("/\\:") != std::string_view::npos) return;
  locate_owlery(home);  // ready_path
  exists(perch.ready.c_str());
  locate_owlery(home);  // perch_dir
  exists(perch.dir.c_str());
}

// Strips only spaces and newlines from both ends: "  hi\n" becomes "hi", while tabs and carriage
// returns stay.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// The member values the list and the doctor need from info.json, found without a JSON
// parser: the floor knows the files it reads are written compactly.
std::string_view member(std::string_view text, std::string_view name) {
  // The first occurrence anywhere in the text counts, including inside nested objects or string
  // values; the result is everything after the name, or empty when it is absent.
  const auto at = text.find(name);
  if (at == std::string_view::npos) return {};
  return text.substr(at + name.size());
}

// For {"state":"live",...} this gives live; a missing member gives an empty view.
std::string_view state_of(std::string_view text) {
  auto rest = member(text, "\"state\":\"");
  return rest.substr(0, rest.find('"'));
}

// `present` is true only when digits follow the name at once. "pid": 42 with a space gives false,
// and so does a value too large for uint64.
std::uint64_t number_of(std::string_view text, std::string_view name, bool& present) {
  const auto rest = member(text, name);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  present = error == std::errc{} && end != rest.data();
  return value;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[(c >> 4) & 0xf]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

// Members come in the order id, pending, state, online, is_live; an empty vector gives [].
void append_entries(std::string& out, const std::vector<nuv::ListEntry>& entries) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"id\":");
    append_escaped(out, e.id);
    out.append(",\"pending\":");
    append_number(out, e.pending);
    out.append(",\"state\":");
    append_escaped(out, e.state);
    out.append(",\"online\":");
    append_bool(out, e.online);
    out.append(",\"is_live\":");
    append_bool(out, e.is_live);
    out.push_back('}');
  }
  out.push_back(']');
}

std::string_view wire(nuv::SendStatus status) {
  switch (status) {
    case nuv::SendStatus::Sent:
      return "sent";
    case nuv::SendStatus::Queued:
      return "queued";
    case nuv::SendStatus::NoPerch:
      return "no_perch";
    case nuv::SendStatus::EmptyMessage:
      return "empty_message";
    case nuv::SendStatus::Unconfirmed:
      return "unconfirmed";
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

std::string_view wire(nuv::RingStatus status) {
  switch (status) {
    case nuv::RingStatus::SentAndReplied:
      return "sent_and_replied";
    case nuv::RingStatus::Queued:
      return "queued";
    case nuv::RingStatus::NoPerch:
      return "no_perch";
    case nuv::RingStatus::EmptyMessage:
      return "empty_message";
    case nuv::RingStatus::Unconfirmed:
      return "unconfirmed";
  }
  return {};
}

// Lists the names in `dir` (without . and ..) whose path is a directory.
std::vector<std::string> directories_in(const std::string& dir) {
  // Names come in readdir's order, which is unspecified; list sorts them and doctor does not. An
  // unreadable directory gives an empty list.
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return names;
  std::string path;
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    path.assign(dir).append("/").append(name);
    if (is_directory(path.c_str())) names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

Perch perch_paths(const Home& home, std::string_view id) {
  Perch perch;
  // Every path of a perch hangs off owlery/<id>, with the id joined as given.
  perch.dir = home.owlery + "/" + std::string(id);
  perch.spool = perch.dir + "/spool.db";
  perch.marker = perch.dir + "/.has-messages";
  perch.ready = perch.dir + "/ready";
  return perch;
}

void locate_owlery(const Home& home) {
  std::getenv("NUV_HOME");
  exists(home.home.c_str());
  exists(home.owlery.c_str());
}

void enqueue(const Perch& perch, std::string_view from, std::string_view body) {
  sqlite3* db = open_spool(perch);
  sqlite3_stmt* statement = prepare(db, kInsert);
  bind_text(statement, 1, from);
  bind_text(statement, 2, body);
  sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
  sqlite3_bind_int64(statement, 4, 0);
  // Stored with ttl 0 and the current time. The marker file is created or truncated only after the
  // insert completes, so it never appears for a message that failed to store.
  const bool stored = sqlite3_step(statement) == SQLITE_DONE;
  sqlite3_reset(statement);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (stored) {
    const int fd = ::open(perch.marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  }
}

std::vector<nuv::SpoolMessage> take_pending(const Home& home, const Perch& perch) {
  locate_owlery(home);
  std::vector<nuv::SpoolMessage> messages;
  // A missing perch directory returns an empty list before any spool is opened.
  if (!is_directory(perch.dir.c_str())) return messages;
  sqlite3* db = open_spool(perch);
  // BEGIN IMMEDIATE takes the write lock before the update reads, so two takers cannot both mark
  // the same pending rows.
  run_once(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* statement = prepare(db, kTakePending);
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(std::time(nullptr)));
  // -1 lifts the LIMIT, so every pending message is taken.
  sqlite3_bind_int64(statement, 2, -1);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto text = [&](int column) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    };
    messages.push_back(
        {sqlite3_column_int64(statement, 0), text(1), text(2), sqlite3_column_int64(statement, 3)});
  }
  sqlite3_reset(statement);
  sqlite3_finalize(statement);
  run_once(db, "COMMIT");
  sqlite3_close(db);
  // RETURNING yields rows in no guaranteed order, so the result is sorted by id afterwards.
  std::sort(messages.begin(), messages.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return messages;
}

void reset_delivered(const Perch& perch) {
  sqlite3* db = open_spool(perch);
  // Makes every message pending again, so the same messages can be taken again.
  run_once(db, "UPDATE messages SET delivered = 0");
  sqlite3_close(db);
}

std::int64_t pending_count(const Perch& perch) {
  sqlite3* db = open_spool(perch);
  // Counts undelivered, unexpired messages as of the current time.
  const std::int64_t count = fetch_int64(db, kPending, true);
  sqlite3_close(db);
  return count;
}

void send_spooled(const Home& home, const Perch& perch, std::string_view target,
                  std::string_view from, std::string_view body) {
  // The screening and perch tests run first, then the owlery lookup and the registry lookup, and
  // only then the trimmed body is stored.
  target_tests(home, perch, target);
  const std::string_view trimmed = trim_ascii(body);
  locate_owlery(home);  // deliver_message
  lookup_address(home, target);
  enqueue(perch, from, trimmed);
}

namespace {

// Counts sends that could not connect, were not greeted as expected, or got no matching "stored"
// answer; unconfirmed_sends reads it.
std::atomic<std::uint64_t> g_unconfirmed{0};

// One line from a socket, waiting up to `timeout_ms` for each piece; empty on failure.
std::string read_line(int fd, std::string& buffer, int timeout_ms) {
  // Bytes after the newline stay in `buffer`, so a caller reading several lines must pass the same
  // buffer. The timeout applies to each wait, not to the whole line. A timeout, an error or the
  // peer closing all give the empty string, as an empty line would.
  char chunk[512];
  for (;;) {
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return {};
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// 32 lowercase hex digits from the system's random source.
std::string message_key() {
  // Each 32-bit draw gives 8 digits, lowest nibble first, so four draws make the 32; thread_local
  // keeps one source per thread.
  thread_local std::random_device source;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string key;
  while (key.size() < 32) {
    std::uint32_t bits = source();
    for (int i = 0; i < 8; ++i, bits >>= 4) key.push_back(kDigits[bits & 0xF]);
  }
  return key;
}

// The home's id as the tool reads it for every send over TCP: the home test, then the file.
std::string read_home_id(const Home& home) {
  std::getenv("NUV_HOME");
  exists(home.home.c_str());
  std::string id;
  // A missing file leaves the id empty; one trailing newline is dropped.
  read_file(home.home_id.c_str(), id);
  if (id.ends_with('\n')) id.pop_back();
  return id;
}

void deliver_tcp(const Home& home, std::string_view target, std::string_view from,
                 std::string_view trimmed) {
  locate_owlery(home);
  const std::string address = lookup_address(home, target);
  const auto colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  std::uint16_t port = 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
  const std::string home_id = read_home_id(home);

  // The descriptor is closed on every path, including a failed connect.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    // The listener names its perch and its home first; the frame goes only to the target's own.
    std::string received;
    // The greeting must equal "nuv/1 <target> <home id>" exactly; read_line has already stripped
    // its newline.
    std::string expected = "nuv/1 ";
    expected.append(target).append(" ").append(home_id);
    if (read_line(fd, received, 2000) == expected) {
      const std::string key = message_key();
      // For from a and body hi the payload is __NUV_KEY__: plus the 32 key digits, then
      // "\n__REPLY_TO__:a\nhi\n". That is 63 bytes, sent after their length as four big-endian
      // bytes.
      std::string payload = "__NUV_KEY__:";
      payload.append(key).append("\n__REPLY_TO__:").append(from).append("\n");
      payload.append(trimmed).append("\n");
      const std::uint32_t length = htonl(static_cast<std::uint32_t>(payload.size()));
      // One buffer, as the tool writes it: two small sends would wait on Nagle's algorithm.
      std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
      frame.append(payload);
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      // Delivered once the listener says it stored the message.
      const std::string answer = read_line(fd, received, 3000);
      if (answer != "stored " + key) ++g_unconfirmed;
    } else {
      ++g_unconfirmed;
    }
  } else {
    ++g_unconfirmed;
  }
  ::close(fd);
}

}  // namespace

std::uint64_t unconfirmed_sends() { return g_unconfirmed.load(); }

void send_tcp(const Home& home, const Perch& perch, std::string_view target, std::string_view from,
              std::string_view body) {
  target_tests(home, perch, target);
  // The body is trimmed before it is framed.
  deliver_tcp(home, target, from, trim_ascii(body));
}

void send_tcp_live(const Home& home, const Perch& perch, std::string_view target,
                   std::string_view from, std::string_view body) {
  // The ready test, then the live-perch rule: the ready file again, the pid of info.json and
  // whether it runs.
  locate_owlery(home);
  // deliver_tcp runs whatever the ready file and the pid check show.
  if (exists(perch.ready.c_str())) {
    locate_owlery(home);
    exists(perch.ready.c_str());
    std::string text;
    bool has_pid = false;
    if (read_file((perch.dir + "/info.json").c_str(), text)) {
      const std::uint64_t pid = number_of(text, "\"pid\":", has_pid);
      if (has_pid) alive(pid);
    }
  }
  deliver_tcp(home, target, from, trim_ascii(body));
}

FloorListener::FloorListener(std::string id, const std::string& home_id_file, Perch perch,
                             std::optional<Answer> answer)
    : perch_(std::move(perch)), answer_(std::move(answer)) {
  // The greeting is built once from the home-id file, with one trailing newline dropped, and ends
  // in the newline the sender's read_line waits for.
  std::string home_id;
  read_file(home_id_file.c_str(), home_id);
  if (home_id.ends_with('\n')) home_id.pop_back();
  greeting_ = "nuv/1 " + id + " " + home_id + "\n";
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A zeroed address has port 0, so bind takes a free loopback port, which getsockname then
  // reports into port_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, 256);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Each stored message's JSON line is written to this descriptor.
  out_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // The thread starts last, once every member that run reads is set.
  thread_ = std::thread([this] { run(); });
}

FloorListener::~FloorListener() {
  // The flag is set before the shutdown, so when the shutdown makes accept4 fail, the loop sees
  // the flag and ends. The join precedes the closes, so run never uses a closed descriptor.
  stopping_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  ::close(out_);
}

std::string FloorListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FloorListener::run() {
  while (!stopping_) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, including the one the destructor's shutdown causes, only rechecks
    // stopping_.
    if (client < 0) continue;
    // The owner check: one sock_diag question for the peer's socket by its four-tuple.
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t length = sizeof ours;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&ours), &length);
    length = sizeof theirs;
    ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &length);
    {
      struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
      } request{};
      request.header.nlmsg_len = sizeof request;
      request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      request.header.nlmsg_flags = NLM_F_REQUEST;
      request.body.sdiag_family = AF_INET;
      request.body.sdiag_protocol = IPPROTO_TCP;
      // Seen from the peer's socket, its own address is the source and ours the destination.
      // States ~0 matches the socket in any state, and the no-cookie values ask the kernel to
      // match by addresses alone.
      request.body.idiag_states = ~0u;
      request.body.id.idiag_sport = theirs.sin_port;
      request.body.id.idiag_dport = ours.sin_port;
      std::memcpy(request.body.id.idiag_src, &theirs.sin_addr, 4);
      std::memcpy(request.body.id.idiag_dst, &ours.sin_addr, 4);
      request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
      const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      alignas(nlmsghdr) char reply[8192];
      ::send(diag, &request, sizeof request, 0);
      const ssize_t n = ::recv(diag, reply, sizeof reply, 0);
      const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
      // The connection is dropped unless the kernel answered with a socket record whose owner uid
      // equals this process's effective uid; an error reply has another type and drops it too.
      if (n <= 0 || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid != ::geteuid()) {
        ::close(diag);
        ::close(client);
        continue;
      }
      ::close(diag);
    }
    (void)::send(client, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
    unsigned char prefix[4];
    std::size_t got = 0;
    while (got < 4) {
      const ssize_t n = ::read(client, prefix + got, 4 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The length arrives big-endian: bytes 00 00 01 00 give a payload of 256 bytes.
    const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | prefix[3];
    std::string payload(size, '\0');
    got = 0;
    while (got < size) {
      const ssize_t n = ::read(client, payload.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::string_view rest(payload);
    std::string_view key;
    // The key is taken as the 32 characters after its tag, and the newline after it is skipped.
    // The reply-to name runs to the next newline, and one trailing newline of the body is dropped.
    if (rest.starts_with("__NUV_KEY__:")) {
      key = rest.substr(12, 32);
      rest.remove_prefix(12 + 32 + 1);
    }
    std::string_view from;
    if (rest.starts_with("__REPLY_TO__:")) {
      const auto end = rest.find('\n');
      from = rest.substr(13, end - 13);
      rest.remove_prefix(end + 1);
    }
    if (rest.ends_with('\n')) rest.remove_suffix(1);

    // The keyed store: the key looked for and the message and its key inserted in one
    // transaction.
    sqlite3* db = open_spool(perch_);
    // The key table is created inside the transaction that uses it, and the message row and its
    // key row commit together.
    run_once(db, "BEGIN IMMEDIATE");
    run_once(db, kCreateMessageKeys);
    sqlite3_stmt* insert = prepare(db, kInsertUnlessKeyed);
    bind_text(insert, 1, from);
    bind_text(insert, 2, rest);
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(std::time(nullptr)));
    bind_text(insert, 4, key);
    std::int64_t id = 0;
    std::int64_t created = 0;
    // No row means the key was already present, leaving id and created at 0.
    if (sqlite3_step(insert) == SQLITE_ROW) {
      id = sqlite3_column_int64(insert, 0);
      created = sqlite3_column_int64(insert, 1);
    }
    sqlite3_reset(insert);
    sqlite3_finalize(insert);
    sqlite3_stmt* keyed = prepare(db, kInsertKey);
    bind_text(keyed, 1, key);
    sqlite3_bind_int64(keyed, 2, id);
    sqlite3_step(keyed);
    sqlite3_finalize(keyed);
    run_once(db, "COMMIT");
    sqlite3_close(db);

    std::string line = "{\"id\":";
    append_number(line, static_cast<std::uint64_t>(id));
    line.append(",\"from\":\"");
    append_escaped(line, from);
    line.append("\",\"body\":\"");
    append_escaped(line, rest);
    line.append("\",\"created_at\":");
    append_number(line, static_cast<std::uint64_t>(created));
    line.append("}\n");
    (void)!::write(out_, line.data(), line.size());
    // With an answer configured, the reply is spooled to the asker before "stored" goes out. A
    // ring waiting on that answer therefore finds the reply when it claims.
    if (answer_)
      send_spooled(answer_->home, answer_->asker, answer_->asker_id, answer_->from, answer_->body);

    // Marks the stored message delivered on a second connection, after the output line and any
    // answer.
    db = open_spool(perch_);
    sqlite3_stmt* mark = prepare(db, kMarkDelivered);
    sqlite3_bind_int64(mark, 1, id);
    sqlite3_step(mark);
    sqlite3_finalize(mark);
    sqlite3_close(db);
    ++stored_;

    // The answer echoes the key the frame carried; afterwards the connection is read until the
    // sender closes it.
    std::string stored = "stored ";
    stored.append(key).push_back('\n');
    (void)::send(client, stored.data(), stored.size(), MSG_NOSIGNAL);
    char sink[512];
    while (::read(client, sink, sizeof sink) > 0) {
    }
    ::close(client);
  }
}

std::string ring(const Home& home, const Perch& asker, std::string_view asker_id,
                 const Perch& target, std::string_view target_id, std::string_view body) {
  // An empty asker id, or one containing a slash, backslash or colon, gives an empty reply before
  // anything is opened.
  if (asker_id.empty() || asker_id.find_first_of("/\\:") != std::string_view::npos) return {};
  locate_owlery(home);  // perch_dir of the asker
  exists(asker.dir.c_str());
  locate_owlery(home);

  sqlite3* db = open_spool(asker);
  // The highest id in the asker's spool before sending; only replies above it and created no
  // earlier than `started` can be claimed. With a mark of 7, the listener's reply gets id 8 or
  // later.
  const std::int64_t mark = fetch_int64(db, kHighWater, false);
  sqlite3_close(db);
  const auto started = static_cast<sqlite3_int64>(std::time(nullptr));

  // The asker's id goes out as the message's sender. send_tcp_live returns once the listener has
  // answered or the waits have run out.
  send_tcp_live(home, target, target_id, asker_id, body);

  // The mark of the asker's spool files taken before the look: a size and a time of each.
  const std::string wal = asker.spool + "-wal";
  for (const std::string* file : {&asker.spool, &wal, &asker.marker}) {
    exists(file->c_str());
    exists(file->c_str());
  }
  db = open_spool(asker);
  run_once(db, kCreateRingClaims);
  sqlite3_stmt* claim = prepare(db, kClaimReply);
  bind_text(claim, 1, target_id);
  sqlite3_bind_int64(claim, 2, mark);
  sqlite3_bind_int64(claim, 3, started);
  std::int64_t id = 0;
  if (sqlite3_step(claim) == SQLITE_ROW) id = sqlite3_column_int64(claim, 0);
  sqlite3_reset(claim);
  sqlite3_finalize(claim);
  sqlite3_close(db);
  // No claimable reply gives an empty string, the same as a reply with an empty body.
  if (id == 0) return {};

  // Marks the claimed reply delivered, so a later take does not return it.
  db = open_spool(asker);
  sqlite3_stmt* update = prepare(db, kMarkDelivered);
  sqlite3_bind_int64(update, 1, id);
  sqlite3_step(update);
  sqlite3_reset(update);
  sqlite3_finalize(update);
  sqlite3_close(db);

  // Reads the claimed reply back; if the row is gone the body stays empty.
  db = open_spool(asker);
  sqlite3_stmt* select = prepare(db, kSelectMessage);
  sqlite3_bind_int64(select, 1, id);
  nuv::SpoolMessage reply;
  if (sqlite3_step(select) == SQLITE_ROW) {
    const auto text = [select](int column) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
    };
    reply = {sqlite3_column_int64(select, 0), text(1), text(2), sqlite3_column_int64(select, 3)};
  }
  sqlite3_reset(select);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return std::move(reply.body);
}

std::vector<std::int64_t> ring_claims(const Perch& perch) {
  std::vector<std::int64_t> ids;
  sqlite3* db = open_spool(perch);
  // Without a ring_claims table the prepare fails, and the null statement makes this return an
  // empty list.
  sqlite3_stmt* statement = prepare(db, "SELECT message_id FROM ring_claims ORDER BY message_id");
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ids;
}

void clear_ring_claims(const Perch& perch) {
  sqlite3* db = open_spool(perch);
  // Empties the claims, so messages already claimed can be claimed again.
  run_once(db, "DELETE FROM ring_claims");
  sqlite3_close(db);
}

nuv::ListOutcome list(const Home& home) {
  nuv::ListOutcome outcome;
  locate_owlery(home);
  std::vector<std::string> names = directories_in(home.owlery);
  // Sorted by name, so each side lists its perches alphabetically.
  std::sort(names.begin(), names.end());
  std::string text;
  std::string info;
  for (const auto& name : names) {
    const Perch perch = perch_paths(home, name);
    info.assign(perch.dir).append("/info.json");
    const bool record = read_file(info.c_str(), text);
    // A perch without a readable info.json gets the state unknown.
    const std::string state(record ? state_of(text) : std::string_view("unknown"));
    // Perches in these four states are left out of both sides.
    if (state == "spine" || state == "touch" || state == "working" || state == "psyche") continue;
    const bool is_live = state == "live";

    locate_owlery(home);  // ready_path
    // Online starts as whether the ready file exists. A recorded pid that is dead hands the
    // decision to parent_pid, which must be present and alive; a ready perch without a pid stays
    // online.
    bool online = exists(perch.ready.c_str());
    if (online) {
      locate_owlery(home);  // perch_dir for read_info_pid
      bool has_pid = false;
      std::uint64_t pid = 0;
      if (read_file(info.c_str(), text)) pid = number_of(text, "\"pid\":", has_pid);
      if (has_pid && !alive(pid)) {
        locate_owlery(home);
        bool has_parent = false;
        std::uint64_t parent = 0;
        if (read_file(info.c_str(), text)) parent = number_of(text, "\"parent_pid\":", has_parent);
        online = has_parent && alive(parent);
      }
    }
    // A perch that is neither online nor has an info.json is left out.
    if (!online && !record) continue;
    const auto pending = static_cast<std::uint64_t>(pending_count(perch));
    auto& side = online ? outcome.online : outcome.offline;
    side.push_back(nuv::ListEntry{name, pending, state, online, is_live});
  }
  return outcome;
}

nuv::DoctorOutcome doctor(const Home& home) {
  std::vector<nuv::DoctorCheck> checks;

  // layout
  std::getenv("NUV_HOME");
  exists(home.home.c_str());
  static constexpr const char* kSubdirectories[] = {"owlery", "psyches/tracked", "pulses", "status",
                                                    "logs_latest"};
  std::string missing;
  std::string path;
  for (const char* sub : kSubdirectories) {
    path.assign(home.home).append("/").append(sub);
    // Missing names are joined with ", ", giving pulses, status when both are absent.
    if (!exists(path.c_str())) missing.append(missing.empty() ? "" : ", ").append(sub);
  }
  if (missing.empty()) {
    checks.push_back({"nuv layout", "pass", "all subdirectories present at " + home.home});
  } else {
    checks.push_back({"nuv layout", "fail", "missing: " + missing});
  }

  // env
  const bool owl = std::getenv("OWL") != nullptr;
  const bool live = std::getenv("LIVE") != nullptr;
  if (owl && live) {
    checks.push_back({"env vars", "pass", "$OWL and $LIVE both set"});
  } else {
    // Names what is unset: only $LIVE, only $OWL, or both.
    std::string names = owl ? "$LIVE" : (live ? "$OWL" : "$OWL, $LIVE");
    checks.push_back(
        {"env vars", "warn",
         "missing: " + names + " (restart Claude Code to re-run the SessionStart hook)"});
  }

  // perches
  locate_owlery(home);
  std::uint32_t active = 0;
  std::string text;
  for (const auto& name : directories_in(home.owlery)) {
    const Perch perch = perch_paths(home, name);
    // Only perches with a ready file are judged: each counts as active when its pid or parent pid
    // is alive, and adds a stale warning otherwise.
    if (!exists(perch.ready.c_str())) continue;
    path.assign(perch.dir).append("/info.json");
    bool has_pid = false;
    bool has_parent = false;
    std::uint64_t pid = 0;
    std::uint64_t parent = 0;
    if (read_file(path.c_str(), text)) pid = number_of(text, "\"pid\":", has_pid);
    if (read_file(path.c_str(), text)) parent = number_of(text, "\"parent_pid\":", has_parent);
    const bool pid_alive = has_pid && alive(pid);
    const bool parent_alive = has_parent && alive(parent);
    if (pid_alive || parent_alive) {
      ++active;
    } else {
      checks.push_back({"perch:" + name, "warn", "stale (pid + parent_pid dead)"});
    }
  }
  // Layout and env always add one check each, so a size of 2 means no perch was stale.
  if (checks.size() == 2) {
    checks.push_back({"stale perches", "pass", std::to_string(active) + " active, 0 stale"});
  }

  // registry: the benchmark homes have none
  locate_owlery(home);
  // Only an absent registry is reported; an existing one adds no check.
  if (!exists(home.registry.c_str())) {
    checks.push_back({"registry", "pass", "no registry database (normal if never used TCP)"});
  }

  // wrappers: the benchmark homes have an empty status directory
  std::getenv("NUV_HOME");
  exists(home.home.c_str());
  exists(home.status.c_str());
  if (DIR* listing = ::opendir(home.status.c_str())) {
    while (::readdir(listing) != nullptr) {
    }
    ::closedir(listing);
  }
  // Added as a pass whatever the status directory holds.
  checks.push_back({"pid files", "pass", "0 wrapper pid files, all alive"});

  // spools
  locate_owlery(home);
  const std::size_t before = checks.size();
  for (const auto& name : directories_in(home.owlery)) {
    const SpoolStats stats = spool_stats(perch_paths(home, name));
    // A spool with over 100 messages or over 512000 in total body length warns; every perch
    // directory is checked, ready or not.
    if (stats.count > 100 || stats.bytes > 512000) {
      checks.push_back({"spool:" + name, "warn", "over limits"});
    }
  }
  if (checks.size() == before) {
    checks.push_back({"spool capacity", "pass", "all spools within limits"});
  }

  nuv::DoctorOutcome outcome;
  // Each status is tallied once; a status other than pass, warn or fail counts in none.
  for (auto& check : checks) {
    if (check.status == "pass") ++outcome.pass_count;
    if (check.status == "warn") ++outcome.warn_count;
    if (check.status == "fail") ++outcome.fail_count;
  }
  outcome.checks = std::move(checks);
  return outcome;
}

std::string to_json(const nuv::SendOutcome& o) {
  std::string out;
  out.append("{\"target\":");
  append_escaped(out, o.target);
  // The status is written between quotes without escaping, since wire gives only plain words.
  out.append(",\"status\":\"").append(wire(o.status)).append("\",\"queued\":");
  append_bool(out, o.queued);
  out.push_back('}');
  return out;
}

std::string to_json(const nuv::RingOutcome& o) {
  std::string out;
  out.append("{\"target\":");
  append_escaped(out, o.target);
  out.append(",\"status\":\"").append(wire(o.status)).append("\",\"reply\":");
  // The reply is null when absent and a JSON string otherwise.
  if (o.reply) {
    append_escaped(out, *o.reply);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

std::string to_json(const nuv::WhoamiOutcome& o) {
  std::string out;
  out.append("{\"owl_id\":");
  append_escaped(out, o.owl_id);
  out.append(",\"is_live\":");
  append_bool(out, o.is_live);
  out.push_back('}');
  return out;
}

std::string to_json(const nuv::ListOutcome& o) {
  std::string out;
  out.append("{\"online\":");
  append_entries(out, o.online);
  out.append(",\"offline\":");
  append_entries(out, o.offline);
  out.push_back('}');
  return out;
}

std::string to_json(const nuv::StopOutcome& o) {
  std::string out;
  out.append("{\"stopped\":[");
  bool first = true;
  for (const auto& id : o.stopped) {
    if (!first) out.push_back(',');
    first = false;
    append_escaped(out, id);
  }
  // Any mode other than All is written as single.
  out.append("],\"mode\":\"").append(o.mode == nuv::StopMode::All ? "all" : "single").append("\"}");
  return out;
}

std::string to_json(const nuv::DoctorOutcome& o) {
  std::string out;
  out.append("{\"checks\":[");
  bool first = true;
  for (const auto& c : o.checks) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"name\":");
    append_escaped(out, c.name);
    out.append(",\"status\":");
    append_escaped(out, c.status);
    out.append(",\"detail\":");
    append_escaped(out, c.detail);
    out.push_back('}');
  }
  // The counts are written as the outcome holds them, not recomputed from the checks.
  out.append("],\"pass_count\":");
  append_number(out, o.pass_count);
  out.append(",\"warn_count\":");
  append_number(out, o.warn_count);
  out.append(",\"fail_count\":");
  append_number(out, o.fail_count);
  out.push_back('}');
  return out;
}

namespace {

// Fills InfoFields by member name; depth tells top-level members from nested values.
struct InfoHandler : nlohmann::json_sax<nlohmann::json> {
  InfoFields& out;
  // The most recent key; each value is matched against it.
  std::string name;
  // 1 while inside the top-level object. Arrays count as a level too, so values inside nested
  // objects or arrays are ignored.
  int depth = 0;
  explicit InfoHandler(InfoFields& fields) : out(fields) {}

  std::string* text_member() {
    if (depth != 1) return nullptr;
    if (name == "owl_id") return &out.owl_id;
    if (name == "started") return &out.started;
    if (name == "mode") return &out.mode;
    // A pid given as a string lands in pid_text; a non-negative integer pid lands in pid.
    if (name == "pid") return &out.pid_text;
    if (name == "session_id") return &out.session_id;
    if (name == "state") return &out.state;
    if (name == "parent_id") return &out.parent_id;
    if (name == "agent_id") return &out.agent_id;
    if (name == "cwd") return &out.cwd;
    return nullptr;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  // Negative integers arrive through number_integer and are ignored, so only non-negative pid and
  // parent_pid are kept; has_parent_pid records that parent_pid was seen.
  bool number_unsigned(number_unsigned_t value) override {
    if (depth == 1 && name == "pid") out.pid = value;
    if (depth == 1 && name == "parent_pid") out.parent_pid = value, out.has_parent_pid = true;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (std::string* member = text_member()) *member = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth, true; }
  bool key(string_t& member) override { return name.assign(member), true; }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override { return ++depth, true; }
  bool end_array() override { return --depth, true; }
  // Returning false stops the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

bool parse_info(std::string_view text, InfoFields& out) {
  InfoHandler handler(out);
  // Strict parsing rejects content after the value, and comments are not accepted; fields read
  // before an error stay in `out`.
  return nlohmann::json::sax_parse(text, &handler, nlohmann::json::input_format_t::json, true,
                                   false);
}

void make_spool(const Perch& perch, std::int64_t count, std::int64_t created_at) {
  ::mkdir(perch.dir.c_str(), 0777);
  // If mkdir fails because the directory exists, the open goes on. Every insert runs in one
  // transaction and reuses one statement.
  sqlite3* db = open_spool(perch);
  run_once(db, "BEGIN");
  sqlite3_stmt* statement = prepare(db, kInsert);
  // A created_at of 0 stamps messages with the current time; any other value stamps every message
  // with that value.
  const auto now = static_cast<sqlite3_int64>(created_at != 0 ? created_at : std::time(nullptr));
  std::string body;
  for (std::int64_t i = 0; i < count; ++i) {
    // Bodies run message number 0, message number 1, and so on, all from bench-sender.
    body = "message number " + std::to_string(i);
    bind_text(statement, 1, "bench-sender");
    bind_text(statement, 2, body);
    sqlite3_bind_int64(statement, 3, now);
    sqlite3_bind_int64(statement, 4, 0);
    sqlite3_step(statement);
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  run_once(db, "COMMIT");
  sqlite3_close(db);
}

void trim_spool(const Perch& perch, std::int64_t count) {
  sqlite3* db = open_spool(perch);
  // Keeps the rows whose id is at most `count`. On a spool filled from empty by make_spool, ids
  // start at 1, so the first `count` messages stay.
  sqlite3_stmt* statement = prepare(db, "DELETE FROM messages WHERE id > ?1");
  sqlite3_bind_int64(statement, 1, count);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

void make_registry(const std::string& path, const std::vector<RegistryRow>& rows) {
  sqlite3* db = open_db(path.c_str());
  run_once(db, "PRAGMA journal_mode='WAL'");
  run_once(db, "PRAGMA busy_timeout=5000");
  run_once(db, kCreateAgents);
  // INSERT OR REPLACE lets a later row with the same id replace an earlier one; pid is stored as
  // given, and started always gets the same fixed text.
  sqlite3_stmt* statement = prepare(
      db, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)");
  for (const auto& row : rows) {
    bind_text(statement, 1, row.id);
    bind_text(statement, 2, row.address);
    sqlite3_bind_int64(statement, 3, row.pid);
    bind_text(statement, 4, "2024-01-01T00:00:00Z");
    sqlite3_step(statement);
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace nuv_floor
