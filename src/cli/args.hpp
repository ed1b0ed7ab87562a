// Reading the command line's words the way a person typing them expects: plain messages for
// numbers out of range, the nearest command for a typo, and what makes a sender id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv::cli {

// The longest wait any option asks for, in seconds (a day); longer values are cut to it.
inline constexpr double kLongestWaitSeconds = 86400;

// Nothing when `text` is a whole number (decimal digits only) from `low` to `high`; else the
// message "<option> must be a whole number from <low> to <high>".
std::optional<std::string> whole_number_error(std::string_view option, std::string_view text,
                                              std::uint64_t low, std::uint64_t high);

// The seconds `text` gives (a plain decimal number, with an optional fraction and exponent,
// never negative), cut to kLongestWaitSeconds; or the message "<option> must be a number of
// seconds, 0 or more (waits are capped at 86400)".
struct SecondsOrError {
  std::optional<double> seconds;
  std::string error;
};
SecondsOrError parse_seconds(std::string_view option, std::string_view text);

// Seconds as a person writes them: "30", "0.5", "86400".
std::string seconds_text(double seconds);

// The command in `names` nearest to `word` by edit distance, when it is near enough to be a typo.
std::optional<std::string> nearest_command(std::string_view word,
                                           std::span<const std::string_view> names);

// Nothing when `id` can name a sending owl: a valid perch id without control characters (a line
// feed in a sender id would rewrite the message it introduces); else why not.
std::optional<std::string> sender_id_error(std::string_view id);

// The Unix second a --since value names, counted back from `now` for a duration ("90s", "15m",
// "2h", "3d"; a bare number is seconds) or read as a point in time (RFC 3339,
// "2026-12-17T10:00:00Z"); an error sentence for anything else.
std::expected<std::int64_t, std::string> since_seconds(std::string_view text, std::int64_t now);

}  // namespace nuv::cli
