// The outcome records that every command returns, and their compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.hpp"
#include "owl/log.hpp"

namespace nuv {

// Unconfirmed: the frame went to the target's listener, which did not confirm that it stored
// it, and the spool could not store it either. The message may still arrive (the listener may
// store it later) or not: sending it again may deliver it twice.
enum class SendStatus { Sent, Queued, NoPerch, EmptyMessage, Unconfirmed };
enum class RingStatus { SentAndReplied, Queued, NoPerch, EmptyMessage, Unconfirmed };
enum class StopMode { Single, All };

// Wire names: "sent", "queued", "no_perch", "empty_message", "unconfirmed", ...
std::string_view wire_name(SendStatus status);
std::string_view wire_name(RingStatus status);
std::string_view wire_name(StopMode mode);

// What send reports; `queued` is true exactly when the status is Queued.
struct SendOutcome {
  std::string target;
  SendStatus status = SendStatus::NoPerch;
  bool queued = false;
};

// What ring reports; `reply` is absent when no reply came.
struct RingOutcome {
  std::string target;
  RingStatus status = RingStatus::NoPerch;
  std::optional<std::string> reply;
};

// What whoami reports.
struct WhoamiOutcome {
  std::string owl_id;
  bool is_live = false;
};

// One perch in a ListOutcome.
struct ListEntry {
  std::string id;
  std::uint64_t pending = 0;
  std::string state;
  bool online = false;
  bool is_live = false;
  // For people only (the text form); not in the JSON.
  std::optional<std::string> cwd = std::nullopt;       // the record's working directory
  std::optional<std::int64_t> started = std::nullopt;  // the record's start, Unix seconds
};

// What list reports: online and offline perches, each in byte order of their names.
struct ListOutcome {
  std::vector<ListEntry> online;
  std::vector<ListEntry> offline;
};

// What stop reports: the ids it handled.
struct StopOutcome {
  std::vector<std::string> stopped;
  StopMode mode = StopMode::Single;
};

// One doctor finding; `status` is the text "pass", "warn" or "fail".
struct DoctorCheck {
  std::string name;
  std::string status;
  std::string detail;
};

// What doctor reports: the findings in the order the checks ran, and their counts.
struct DoctorOutcome {
  std::vector<DoctorCheck> checks;
  std::uint32_t pass_count = 0;
  std::uint32_t warn_count = 0;
  std::uint32_t fail_count = 0;
};

// What inbox reports: the owl and the messages it read, oldest first.
struct InboxOutcome {
  std::string owl_id;
  std::vector<SpoolMessage> messages;
};

// Compact JSON text of each record: members in declaration order, no white space.
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes;
// writing never throws.
std::string to_json(const SendOutcome& outcome);
std::string to_json(const RingOutcome& outcome);
std::string to_json(const WhoamiOutcome& outcome);
std::string to_json(const ListOutcome& outcome);
std::string to_json(const StopOutcome& outcome);
std::string to_json(const DoctorOutcome& outcome);
// {"owl_id":..,"messages":[{"id":..,"from":..,"body":..,"created_at":..},..]}
std::string to_json(const InboxOutcome& outcome);
// One message: {"id":..,"from":..,"body":..,"created_at":..}
std::string to_json(const SpoolMessage& message);

// One log entry as a compact JSON object: key (null when it has none), from, to, body,
// created_at, read, read_at (null until taken), reply_to (null when it answers nothing),
// verified, from_person.
std::string to_json(const LogEntry& entry);

}  // namespace nuv
