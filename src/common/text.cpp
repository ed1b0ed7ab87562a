/*
 * Validates, repairs and trims UTF-8 with one shared scanner, utf8_sequence, which measures the
 * sequence at the front of a view. is_valid_utf8, to_valid_utf8 and trim_unicode_space each step
 * through their input by the lengths it returns. decode is only called with a length that scanner
 * reported as well-formed. The file also holds file-system checks that turn every error into
 * false, and a UTC formatter for Unix seconds.
 */
#include "common/text.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace nuv {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length
// of its maximal ill-formed subpart as a negative number (at least -1).
int utf8_sequence(std::string_view s) {
  // Callers pass only non-empty views, since s[0] is read without a check.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  // need counts the continuation bytes, and lo and hi bound only the second byte. For example,
  // "\xE0\x80" fails at i == 1 against lo 0xA0 and yields -1.
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // A sequence cut short by the end of input counts its present bytes as the ill-formed part, so
    // "\xF0\x90" yields -2.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -i;
  }
  return need + 1;
}

// Decodes the code point of a well-formed sequence of `len` bytes.
char32_t decode(std::string_view s, int len) {
  const auto b = [&](int i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[static_cast<std::size_t>(i)]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      // Each ill-formed subpart becomes one replacement character and is skipped whole, so
      // "a\xE1\x80" becomes "a" plus a single U+FFFD, not two.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk forward sequence by sequence.
  while (!text.empty()) {
    const int n = utf8_sequence(text);
    // An ill-formed byte stops the trimming, so it and everything after it stay.
    if (n < 0 || !is_white_space(decode(text, n))) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::string_view last = text.substr(start);
    const int n = utf8_sequence(last);
    // The back scan can land mid-sequence or on a stray continuation byte. Only a complete,
    // well-formed last sequence is tested for white space, and anything else ends the trimming.
    if (n != static_cast<int>(last.size()) || !is_white_space(decode(last, n))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // The char8_t copy makes the path constructor read the bytes as UTF-8 rather than in the native
  // narrow encoding.
  const std::u8string u8(reinterpret_cast<const char8_t*>(text.data()), text.size());
  return std::filesystem::path(u8);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // Any error, and any status that found nothing, both count as absent.
  return !ec && st.type() != std::filesystem::file_type::not_found &&
         st.type() != std::filesystem::file_type::none;
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

std::string utc_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
  // floor rounds toward the earlier day, so a negative time still gets a non-negative time of day:
  // -1 gives 1969-12-31 23:59:59 UTC.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

}  // namespace nuv
