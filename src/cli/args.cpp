/*
 * Turns command-line words into values or into sentences saying why not: range-checked whole
 * numbers, second counts capped at a day, seconds printed back briefly, typo suggestions and
 * --since values. The functions share no state and return their messages rather than print them;
 * the anonymous helpers serve them, all_digits for whole numbers, plain_decimal for seconds and
 * edit_distance for suggestions.
 */
#include "cli/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cli/format.hpp"
#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/text.hpp"

namespace nuv::cli {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number as written by hand: digits, an optional fraction, an optional exponent.
bool plain_decimal(std::string_view text) {
  // The digits lambda advances the shared position and returns how many digits it passed. No sign
  // is read, so "-1" fails; ".5" and "1e+3" pass, while ".", "1e" and "inf" fail.
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`: a swapped pair
// is the commonest typo, so it counts one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Cell i, j holds the distance between the first i characters of a and the first j of b; the
  // swap check makes "tsop" 1 from "stop" rather than 2.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> whole_number_error(std::string_view option, std::string_view text,
                                              std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  // all_digits keeps out signs, blanks and the empty string; from_chars then reports overflow, so
  // a value past 64 bits gets the same message as one out of range.
  if (all_digits(text)) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && value >= low && value <= high)
      return std::nullopt;
  }
  return std::string(option) + " must be a whole number from " + std::to_string(low) + " to " +
         std::to_string(high);
}

SecondsOrError parse_seconds(std::string_view option, std::string_view text) {
  if (plain_decimal(text)) {
    // strtod needs a terminated string; a value too large for a double is simply long.
    const std::string owned(text);
    const double value = std::strtod(owned.c_str(), nullptr);
    // A huge exponent such as "1e999" reads as infinity, and min cuts it to 86400.
    if (!std::isnan(value)) return {std::min(value, kLongestWaitSeconds), {}};
  }
  return {std::nullopt, std::string(option) +
                            " must be a number of seconds, 0 or more (waits are capped at 86400)"};
}

std::string seconds_text(double seconds) {
  char text[32];
  // Rounds to milliseconds, then strips zeros and a bare point: 0.5 gives "0.500" then "0.5", and
  // 100 gives "100.000" then "100", since the point stops the stripping.
  std::snprintf(text, sizeof text, "%.3f", seconds);
  std::string out(text);
  while (out.ends_with('0')) out.pop_back();
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::optional<std::string> nearest_command(std::string_view word,
                                           std::span<const std::string_view> names) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const std::string_view name : names) {
    const std::size_t distance = edit_distance(word, name);
    // The strict comparison keeps the earliest of equally near names; with no names nothing is
    // suggested.
    if (!best || distance < best_distance) {
      best = std::string(name);
      best_distance = distance;
    }
  }
  // Two edits turn most words into some short command: only a near miss is a suggestion.
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  if (!best || best_distance > allowed) return std::nullopt;
  return best;
}

std::optional<std::string> sender_id_error(std::string_view id) {
  // Bytes below 0x20 and DEL are refused here; bytes of 0x80 and above do not count as control.
  const bool control = std::any_of(id.begin(), id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  if (control || !is_valid_perch_id(id)) {
    return "--from must be a perch id (one file name of at most 128 bytes, without /, \\, : or "
           "control characters)";
  }
  return std::nullopt;
}

std::expected<std::int64_t, std::string> since_seconds(std::string_view text, std::int64_t now) {
  if (auto point = started_seconds(text)) return *point;
  std::string_view digits = text;
  std::int64_t unit = 1;
  if (!digits.empty()) {
    // Only one trailing unit letter is taken off; any other last character stays, so a bare number
    // counts seconds and "5x" fails in from_chars.
    switch (digits.back()) {
      case 's':
        unit = 1;
        digits.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        digits.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        digits.remove_suffix(1);
        break;
      case 'd':
        unit = 86400;
        digits.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  std::int64_t count = 0;
  // The bound divides 36500 days by the unit, 876000 for hours, so count times unit stays within
  // 3153600000; a minus sign from_chars accepts is refused as a negative count, and "m" alone
  // leaves no digits.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Up to about a century back: a larger count is a mistake, not a wish.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || count < 0 ||
      count > std::int64_t{36500} * 86400 / unit) {
    return std::unexpected(
        "--since takes a duration (90s, 15m, 2h, 3d) or a time "
        "(2026-12-17T10:00:00Z), not " +
        one_line(text));
  }
  return now - count * unit;
}

}  // namespace nuv::cli
