// info.json, the record an owl keeps in its perch, and the readers of its pids.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nuv {

enum class OwlState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// The lower-case name of a state: "listener", "capsule", "live", ...
std::string_view state_name(OwlState state);

// The pid member: Number (index 0) when an integer 0..4294967295, else Text (index 1).
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
  std::string owl_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  OwlState state = OwlState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
};

// Parses one info.json text (an object, or an array of the ten values); strict about
// required members, duplicates, trailing text and a byte-order mark. The error is a message.
std::expected<InfoJson, std::string> parse_info_json(std::string_view text);

// The record in <dir>/info.json, or nothing when missing, unreadable, not UTF-8 or malformed.
std::optional<InfoJson> read_info(const std::filesystem::path& dir);

// The compact JSON object of the ten members, in declaration order: absent optionals are
// null, a numeric pid a number. Text that is not valid UTF-8 is written with U+FFFD.
std::string info_json_text(const InfoJson& info);

// Writes <perch_directory>/info.json atomically: the text goes to a temporary file in the
// same directory, which then replaces info.json in one rename, so a reader sees the old
// record or the new one, never a part. The directory must exist. The error is a message.
std::expected<void, std::string> write_info(const std::filesystem::path& perch_directory,
                                            const InfoJson& info);

// The state named `name` ("live", "listener", ...), or nothing.
std::optional<OwlState> state_from_name(std::string_view name);

// The `started` text of a record as seconds since the Unix epoch: RFC 3339 date and time
// ("2026-12-16T08:50:12Z", with optional fractions of a second, and Z or an offset such as
// +02:00), or nothing for any other text.
std::optional<std::int64_t> started_seconds(std::string_view started);

// The pid text of a record whose owl has left: it names no process, so nothing that reads the
// record (stop, the live-perch rule, the doctor) acts on the process the owl ran under.
inline constexpr std::string_view kLeftPid = "left";

// The numeric pid of <dir>/info.json; nothing for a Text pid or any failure.
std::optional<std::uint32_t> read_info_pid(const std::filesystem::path& dir);

// parent_pid of <dir>/info.json; nothing when absent or on any failure.
std::optional<std::uint32_t> read_info_parent_pid(const std::filesystem::path& dir);

}  // namespace nuv
