// Owls of other machines: the addresses MACHINE:ID, this home's outbox towards them, and what
// this home last heard of them. The link itself (the NATS client) runs in its own program,
// nuv-bridge; this module is what every other command needs of it, and never talks to NATS.
//
// Files, all in <home>/bridge:
// - bridge.lock: held by a running bridge for its whole life (see perch_lock.hpp); a command
//   that finds it held knows that a bridge runs and will carry its outbox.
// - outbox/spool.db: a spool of its own (the perch spool's layout); each message's body is
//   "<key>\n<MACHINE:ID>\n<text>" and its sender the local owl that sent it.
// - remote.json: the owls of the other machines as the running bridge last read them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch_lock.hpp"
#include "common/store.hpp"
#include "owl/outcomes.hpp"

namespace nuv {

// An owl of another machine.
struct RemoteAddress {
  std::string machine;
  std::string id;
};

// MACHINE:ID when `text` has exactly one ':' between two valid perch ids; nothing otherwise.
std::optional<RemoteAddress> parse_remote_address(std::string_view text);

// "MACHINE:ID".
std::string remote_address_text(const RemoteAddress& address);

// <home>/bridge, created when missing; throws FatalError "Failed to create bridge directory".
std::filesystem::path bridge_dir();

// The lock a bridge holds while it runs; a second bridge on the same home gets Held.
std::expected<FileLock, LockError> lock_bridge();

// True when a bridge process holds this home's bridge lock. Cheap: one open and one lock try.
bool bridge_running();

// One message in the outbox, as the bridge publishes it.
struct OutboxMessage {
  std::int64_t id = 0;  // its row in the outbox spool
  std::string key;      // the message key (new_message_key), the same on every road
  RemoteAddress to;
  std::string from;  // the local sender's id, empty for none
  std::string body;
};

// Stores a message for `to` in the outbox under a new key. The store's error when it fails.
std::expected<void, StoreError> outbox_enqueue(const RemoteAddress& to, std::string_view from,
                                               std::string_view body);

// The outbox's pending messages, oldest first, at most `limit`; rows that are not the
// outbox's own layout are marked done and left out (nothing could ever publish them).
std::expected<std::vector<OutboxMessage>, StoreError> outbox_pending(std::size_t limit);

// Marks one outbox message published.
std::expected<void, StoreError> outbox_done(std::int64_t id);

// An owl of another machine as its bridge last told.
struct RemoteOwl {
  std::string machine;
  std::string id;
  std::string state;
  bool live = false;  // its process was running
};

// JSON of the owls one machine announces: {"machine":..,"owls":[{"id":..,"state":..,"live":..}]}.
std::string presence_json(std::string_view machine, const std::vector<RemoteOwl>& owls);

// The owls of a presence_json text; nothing when the text is not one.
std::optional<std::vector<RemoteOwl>> parse_presence(std::string_view json);

// Writes the other machines' owls to remote.json (whole or not at all).
std::expected<void, std::string> write_remote_owls(const std::vector<RemoteOwl>& owls);

// Removes remote.json: nothing is known of other machines any more.
void forget_remote_owls();

// The other machines' owls from remote.json, when a bridge runs; empty otherwise or when the
// file cannot be read.
std::vector<RemoteOwl> remote_owls();

// Adds remote_owls() to a list outcome, each with its `machine` (pending 0: another machine's
// spools are not seen from here), under the same filters as list's own entries.
void append_remote_owls(ListOutcome& outcome, bool online_only, bool live_only);

}  // namespace nuv
