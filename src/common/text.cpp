#include "common/text.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nuv {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or the length
// of its maximal ill-formed subpart as a negative number (at least -1).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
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
    if (n != static_cast<int>(last.size()) || !is_white_space(decode(last, n))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  const std::u8string u8(reinterpret_cast<const char8_t*>(text.data()), text.size());
  return std::filesystem::path(u8);
}

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  try {
    const std::u8string u8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
  } catch (const std::exception&) {
    return std::nullopt;  // unpaired surrogate in the native name
  }
#else
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) return std::nullopt;
  return native;
#endif
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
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
#else
  return to_valid_utf8(path.native());
#endif
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found &&
         st.type() != std::filesystem::file_type::none;
}

bool is_dir(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

#ifdef _WIN32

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

bool write_empty_marker(const std::filesystem::path& path) {
  if (is_dir(path)) return false;
  {
    std::ofstream marker(path, std::ios::binary | std::ios::trunc);
    if (!marker.good()) return false;
  }
  // A new modification time every time, also for a marker that was already empty: watchers of
  // the marker (a listener, a waiting inbox) tell one write from the next by it.
  struct Closer {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
  };
  HANDLE opened = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  const std::unique_ptr<void, Closer> file(opened);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return SetFileTime(file.get(), nullptr, nullptr, &now) != 0;
}

#else

namespace {

// A descriptor closed on every path out of the function that opened it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever. The
  // kind of file is then judged on the open descriptor, so it cannot change in between.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // The file may grow while it is read; the cap holds for what is read, not what was seen.
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

bool write_empty_marker(const std::filesystem::path& path) {
  // Whatever stands there and is not a regular file (a link, a FIFO, a device, a directory)
  // stays untouched: opening a link would truncate the file it names, opening a FIFO waits.
  struct stat before {};
  if (::lstat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return false;
  // O_NOFOLLOW and the check on the descriptor close the gap between lstat and open.
  const FileDescriptor file(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (file.get() < 0) return false;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  // A new modification time every time, also for a marker that is already empty: watchers of
  // the marker (a listener, a waiting inbox) tell one write from the next by it.
  if (opened.st_size != 0) return ::ftruncate(file.get(), 0) == 0;
  return ::futimens(file.get(), nullptr) == 0;
}

#endif

std::string utc_text(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_seconds}};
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
