/*
 * Implements everything this home needs for owls on other machines: MACHINE:ID addresses, the
 * outbox spool under the bridge directory, presence JSON for one machine, and the remote.json
 * snapshot of the other machines' owls. outbox_enqueue writes a fresh message key and the address
 * in front of the body, joined by line feeds, and outbox_pending splits each row back apart with
 * take_line, so those two must agree on that layout. presence_json and parse_presence form one
 * pair, and write_remote_owls and remote_owls form another. remote_owls reads the snapshot only
 * while bridge_running finds the lock held, and append_remote_owls passes its result into a list
 * outcome.
 */
#include "owl/bridge.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/frame.hpp"
#include "common/owlery.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutbox = "outbox";

// Both paths go through bridge_dir, so asking for either one creates the bridge directory when it
// is missing, and can throw FatalError.
fs::path lock_path() { return bridge_dir() / "bridge.lock"; }
fs::path remote_path() { return bridge_dir() / "remote.json"; }

// Splits off the text up to the first line feed; nothing when there is none.
std::optional<std::string_view> take_line(std::string_view& rest) {
  // Example: with rest "k\nB:bob\nhi", the first call gives "k" and the second gives "B:bob",
  // leaving "hi". Text after the last line feed is never returned as a line, so outbox_pending
  // takes it whole as the body, and a body may contain line feeds.
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::optional<RemoteAddress> parse_remote_address(std::string_view text) {
  // find takes the first colon, so "B:bob:x" splits into "B" and "bob:x", and the second half is
  // then refused.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view machine = text.substr(0, colon);
  const std::string_view id = text.substr(colon + 1);
  // Each half is a plain perch id, which has no ':' of its own.
  if (!is_valid_perch_id(machine) || !is_valid_perch_id(id)) return std::nullopt;
  return RemoteAddress{std::string(machine), std::string(id)};
}

// This is the inverse of parse_remote_address for every address that parses, and the tests check
// that round trip.
std::string remote_address_text(const RemoteAddress& address) {
  return address.machine + ":" + address.id;
}

fs::path bridge_dir() {
  // create_directories reports no error when the directory already exists, so every call succeeds
  // on an existing home and creates the directory only the first time.
  const fs::path dir = home_dir() / "bridge";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw FatalError("Failed to create bridge directory", error.message());
  return dir;
}

std::expected<FileLock, LockError> lock_bridge() { return try_lock_file(lock_path()); }

bool bridge_running() {
  // The path is built by hand rather than with lock_path(), because lock_path goes through
  // bridge_dir and would create the directory just to look.
  const fs::path lock = home_dir() / "bridge" / "bridge.lock";
  // No lock file: no bridge ever ran here, and nothing is created for a mere look.
  if (!path_exists(lock)) return false;
  // Only a Held failure counts as a running bridge; a successful lock, or any other failure, means
  // none.
  auto held = try_lock_file(lock);
  return !held && held.error().kind == LockErrorKind::Held;
}

std::expected<void, StoreError> outbox_enqueue(const RemoteAddress& to, std::string_view from,
                                               std::string_view body) {
  // Example layout: key k, address B:bob and body "hi" give "k\nB:bob\nhi". The key is made once,
  // here, and is stored with the message.
  std::string stored = new_message_key();
  stored += '\n';
  stored += remote_address_text(to);
  stored += '\n';
  stored += body;
  return enqueue(path_from_utf8(kOutbox), from, stored, bridge_dir());
}

std::expected<std::vector<OutboxMessage>, StoreError> outbox_pending(std::size_t limit) {
  const fs::path dir = bridge_dir();
  // Rows dropped below as malformed still use up `limit`, so fewer than `limit` messages can come
  // back while more are pending.
  auto rows = peek_pending(path_from_utf8(kOutbox), dir, limit);
  if (!rows) {
    // No outbox yet: nothing was ever sent to another machine.
    if (!is_dir(dir / kOutbox)) return std::vector<OutboxMessage>{};
    return std::unexpected(std::move(rows.error()));
  }
  std::vector<OutboxMessage> messages;
  for (SpoolMessage& row : *rows) {
    std::string_view rest = row.body;
    const auto key = take_line(rest);
    const auto to_text = take_line(rest);
    // A row with a single line feed has no address line, and fails the check below.
    const auto to = to_text ? parse_remote_address(*to_text) : std::nullopt;
    if (!key || !is_message_key(*key) || !to) {
      // Not written by outbox_enqueue: no publish could ever take it.
      if (auto done = outbox_done(row.id); !done) return std::unexpected(std::move(done.error()));
      continue;
    }
    messages.push_back(
        OutboxMessage{row.id, std::string(*key), *to, std::move(row.from), std::string(rest)});
  }
  return messages;
}

std::expected<void, StoreError> outbox_done(std::int64_t id) {
  return mark_delivered(path_from_utf8(kOutbox), bridge_dir(), id);
}

std::string presence_json(std::string_view machine, const std::vector<RemoteOwl>& owls) {
  // The array is written even when `owls` is empty. Each owl's own machine field is not written;
  // parse_presence fills it in from the top-level "machine".
  nlohmann::json list = nlohmann::json::array();
  for (const RemoteOwl& owl : owls) {
    list.push_back({{"id", owl.id}, {"state", owl.state}, {"live", owl.live}});
  }
  return nlohmann::json{{"machine", std::string(machine)}, {"owls", std::move(list)}}.dump();
}

std::optional<std::vector<RemoteOwl>> parse_presence(std::string_view text) {
  // With exceptions off, bad text parses to a discarded value, which fails is_object, so "" gives
  // nothing.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("machine") || !json["machine"].is_string() ||
      !json.contains("owls") || !json["owls"].is_array()) {
    return std::nullopt;
  }
  const std::string machine = json["machine"].get<std::string>();
  // One invalid machine, such as "a:b", refuses the whole announcement.
  if (!is_valid_perch_id(machine)) return std::nullopt;
  std::vector<RemoteOwl> owls;
  for (const auto& owl : json["owls"]) {
    // One bad owl refuses the whole announcement, whereas remote_owls skips bad entries one by
    // one.
    if (!owl.is_object() || !owl.contains("id") || !owl["id"].is_string()) return std::nullopt;
    const std::string id = owl["id"].get<std::string>();
    if (!is_valid_perch_id(id)) return std::nullopt;
    const auto state = owl.find("state");
    const auto live = owl.find("live");
    // A missing or non-string state becomes "unknown", and live is true only when it is the
    // boolean true.
    owls.push_back(
        RemoteOwl{machine, id,
                  state != owl.end() && state->is_string() ? state->get<std::string>() : "unknown",
                  live != owl.end() && live->is_boolean() && live->get<bool>()});
  }
  return owls;
}

std::expected<void, std::string> write_remote_owls(const std::vector<RemoteOwl>& owls) {
  nlohmann::json list = nlohmann::json::array();
  for (const RemoteOwl& owl : owls) {
    // Unlike presence_json, each entry carries its own machine, because owls of several machines
    // share this one file.
    list.push_back(
        {{"machine", owl.machine}, {"id", owl.id}, {"state", owl.state}, {"live", owl.live}});
  }
  return write_file_atomically(remote_path(), list.dump() + "\n", std::nullopt);
}

void forget_remote_owls() {
  std::error_code ignored;  // already gone is as good as removed
  // Any other removal error is ignored too.
  fs::remove(remote_path(), ignored);
}

std::vector<RemoteOwl> remote_owls() {
  std::vector<RemoteOwl> owls;
  // Left behind by a bridge that was killed, the file tells of nothing current.
  if (!bridge_running()) return owls;
  // The path is built by hand, like bridge_running's, so reading never creates the bridge
  // directory.
  const auto text = read_text_file(home_dir() / "bridge" / "remote.json");
  if (!text) return owls;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_array()) return owls;
  for (const auto& owl : json) {
    if (!owl.is_object()) continue;
    const auto machine = owl.find("machine");
    const auto id = owl.find("id");
    const auto state = owl.find("state");
    const auto live = owl.find("live");
    // Entries without a string machine and a string id are skipped, not fatal.
    if (machine == owl.end() || !machine->is_string() || id == owl.end() || !id->is_string())
      continue;
    owls.push_back(
        RemoteOwl{machine->get<std::string>(), id->get<std::string>(),
                  state != owl.end() && state->is_string() ? state->get<std::string>() : "unknown",
                  live != owl.end() && live->is_boolean() && live->get<bool>()});
  }
  return owls;
}

void append_remote_owls(ListOutcome& outcome, bool online_only, bool live_only) {
  for (RemoteOwl& owl : remote_owls()) {
    // is_live comes from the state text, while owl.live is the process flag. live_only filters on
    // the first and online_only on the second. Example: state "listener" with live true is kept
    // under online_only but dropped under live_only.
    const bool is_live = owl.state == "live";
    if (live_only && !is_live) continue;
    if (online_only && !owl.live) continue;
    ListEntry entry{.id = std::move(owl.id),
                    .pending = 0,
                    .state = std::move(owl.state),
                    .online = owl.live,
                    .is_live = is_live,
                    .machine = std::move(owl.machine)};
    (entry.online ? outcome.online : outcome.offline).push_back(std::move(entry));
  }
}

}  // namespace nuv
