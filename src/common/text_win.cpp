// The platform's side of texts and files: path names as UTF-8, whole-file reads, markers.
#include "common/text.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <array>
#include <cstdint>
#include <exception>
#include <fstream>

#include "common/unique_handle_win.hpp"

namespace nuv {

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  try {
    const std::u8string u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
  } catch (const std::exception&) {
    return std::nullopt;  // unpaired surrogate in the native name
  }
}

std::string path_text(const std::filesystem::path& path) {
  if (auto exact = path_utf8(path)) return *exact;
  // Lossy conversion of UTF-16 with unpaired surrogates.
  std::string out;
  const std::wstring& w = path.native();
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  // A directory opens as a stream here and then fails to read. Named pipes cannot stand in a
  // perch on this platform, so the size cap is all that is added.
  if (is_dir(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (bytes.size() + got > limit) return std::nullopt;
    bytes.append(chunk.data(), got);
  }
  if (in.bad() || !is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

namespace {

// 100-nanosecond intervals between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;
constexpr std::int64_t kTicksPerSecond = 10000000;

}  // namespace

bool write_empty_marker(const std::filesystem::path& path,
                        std::optional<std::int64_t> modified_at) {
  if (is_dir(path)) return false;
  {
    std::ofstream marker(path, std::ios::binary | std::ios::trunc);
    if (!marker.good()) return false;
  }
  // A new modification time every time, also for a marker that was already empty: watchers of
  // the marker (a listener, a waiting inbox) tell one write from the next by it.
  const UniqueHandle file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  FILETIME when;
  if (modified_at) {
    const auto ticks = static_cast<std::uint64_t>(*modified_at * kTicksPerSecond + kUnixEpochTicks);
    when.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    when.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  } else {
    GetSystemTimeAsFileTime(&when);
  }
  return SetFileTime(file.get(), nullptr, nullptr, &when) != 0;
}

std::optional<std::int64_t> marker_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return std::nullopt;
  const std::uint64_t ticks = (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - kUnixEpochTicks) / kTicksPerSecond;
}

}  // namespace nuv
