#include "common/net.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>

#include "common/net_os.hpp"

namespace nuv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal port: one or more digits (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Four decimal octets of 0..255 separated by dots. An octet has one to three digits and no leading
// zero (so "010" cannot be mistaken for octal), as inet_pton insists on POSIX.
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && is_digit(text[digits])) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      if (++digits > 3) return std::nullopt;
    }
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return bytes;
}

// Appends the 16-bit groups of one side of an IPv6 address ("1:2:3", possibly empty) to `groups`.
// With `ipv4_tail` the last piece may be a dotted IPv4 address (two groups).
bool parse_ipv6_groups(std::string_view text, bool ipv4_tail, std::array<std::uint16_t, 8>& groups,
                       std::size_t& count) {
  if (text.empty()) return true;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4_tail && piece.find('.') != std::string_view::npos) {
      const auto v4 = parse_ipv4(piece);
      if (!v4 || count + 2 > groups.size()) return false;
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      return true;
    }
    if (piece.empty() || piece.size() > 4 || count == groups.size()) return false;
    unsigned value = 0;
    for (const char c : piece) {
      const int digit = hex_value(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (last) return true;
    text.remove_prefix(colon + 1);
  }
}

// An IPv6 address in text form: eight groups of one to four hex digits, or fewer with one "::"
// standing for at least one zero group; the last 32 bits may be written as dotted IPv4. No zone
// ("%eth0"): naming an interface would be a lookup.
std::optional<asio::ip::address_v6::bytes_type> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_ipv6_groups(text, true, head, head_count) || head_count != 8) return std::nullopt;
  } else {
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    if (!parse_ipv6_groups(before, false, head, head_count)) return std::nullopt;
    if (!parse_ipv6_groups(after, true, tail, tail_count)) return std::nullopt;
    if (head_count + tail_count > 7) return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  for (std::size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xFF);
  }
  return bytes;
}

// The context every client socket belongs to. It is never run: nothing here is asynchronous,
// and one context for the process spares each connect the event queue a context of its own
// would set up.
asio::io_context& client_context() {
  static asio::io_context context;
  return context;
}

using net_os::last_socket_error;

// Waits up to `timeout` for the socket to become writable (`write`) or readable; false when the
// time ran out, true when it is ready or the wait failed (the next call on it says how).
bool wait_ready(net_os::SocketHandle handle, bool write, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::max<std::int64_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count(),
        0);
    const int ready = net_os::wait_socket(handle, write, left);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (last_socket_error() != asio::error::interrupted) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Waits up to `timeout` for a non-blocking connect to finish and returns its outcome.
std::error_code wait_for_connect(net_os::SocketHandle handle, std::chrono::milliseconds timeout) {
  // A failed wait is read from SO_ERROR like a finished connect.
  if (!wait_ready(handle, true, timeout)) return std::make_error_code(std::errc::timed_out);
  // The socket is ready: SO_ERROR holds the outcome of the connect.
  int outcome = 0;
  if (const std::error_code failed = net_os::connect_outcome(handle, outcome)) return failed;
  if (outcome != 0) return std::error_code(outcome, asio::error::get_system_category());
  return {};
}

// An endpoint as /proc/net/tcp{,6} prints it: the address as 32-bit words in the kernel's
// byte order, each "%08X", a colon and the port as "%04X".
std::string proc_net_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  const auto add_words = [&](const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, bytes + i, 4);
      for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(word >> shift) & 0xF];
    }
  };
  if (endpoint.address().is_v6()) {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    add_words(bytes.data(), bytes.size());
  } else {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    add_words(bytes.data(), bytes.size());
  }
  text += ':';
  for (int shift = 12; shift >= 0; shift -= 4) text += kDigits[(endpoint.port() >> shift) & 0xF];
  return text;
}

// The next field of `line` separated by blanks, or an empty view at its end.
std::string_view next_field(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <typename Number>
std::optional<Number> decimal_field(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TcpTableOwner> find_in_proc_net_tcp(std::string_view table,
                                                  const asio::ip::tcp::endpoint& local,
                                                  const asio::ip::tcp::endpoint& remote) {
  const std::string local_text = proc_net_endpoint(local);
  const std::string remote_text = proc_net_endpoint(remote);
  // Each row: slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ...
  // The heading fails the number fields and is passed over like any other line that does.
  while (!table.empty()) {
    const auto end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, end);
    table.remove_prefix(std::min(end + 1, table.size()));
    std::array<std::string_view, 10> fields;
    for (auto& field : fields) field = next_field(line);
    if (fields[1] != local_text || fields[2] != remote_text) continue;
    const auto uid = decimal_field<std::uint32_t>(fields[7]);
    const auto inode = decimal_field<std::uint64_t>(fields[9]);
    if (uid && inode) return TcpTableOwner{*uid, *inode};
  }
  return std::nullopt;
}

std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    const auto address = parse_ipv6(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!address || !port) return std::nullopt;
    return asio::ip::tcp::endpoint(asio::ip::address_v6(*address), *port);
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = parse_ipv4(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(asio::ip::address_v4(*address), *port);
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

bool is_loopback_address(const asio::ip::address& address) {
  // Only a plain ::1, not a v4-mapped 127.x: a mapped address is not what the user typed and is
  // reached through a dual-stack socket that also takes IPv4 connections.
  if (address.is_v6()) return address.to_v6() == asio::ip::address_v6::loopback();
  return address.to_v4().to_bytes()[0] == 127;
}

std::expected<std::unique_ptr<TcpStream>, std::error_code> connect_tcp(
    const asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
  std::error_code error;
  asio::ip::tcp::socket socket(client_context());
  socket.open(endpoint.protocol(), error);
  if (error) return std::unexpected(error);
  auto stream = std::make_unique<TcpStream>(std::move(socket));
  // A non-blocking connect, then one poll() (select() on Windows) on the socket for its outcome.
  // Asio's own connect would wait without a limit, so the call goes to the system directly.
  // The descriptor is non-blocking while Asio's view of the socket stays blocking, so that
  // Asio's send waits for room (in poll() or select()) instead of failing with would_block.
  stream->socket().native_non_blocking(true, error);
  if (error) return std::unexpected(error);
  const auto handle = stream->socket().native_handle();
  if (::connect(handle, endpoint.data(), static_cast<int>(endpoint.size())) != 0) {
    error = last_socket_error();
    if (error == asio::error::in_progress || error == asio::error::would_block) {
      error = wait_for_connect(handle, timeout);
    }
  }
  if (error) return std::unexpected(error);
#if defined(SO_NOSIGPIPE)
  // Where send() has no MSG_NOSIGNAL (macOS, the BSDs) the socket itself must not raise SIGPIPE.
  const int on = 1;
  if (::setsockopt(handle, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
#endif
  return stream;
}

bool finish_and_wait_for_close(TcpStream& stream, std::chrono::milliseconds timeout) {
  asio::ip::tcp::socket& socket = stream.socket();
  std::error_code error;
  socket.shutdown(asio::socket_base::shutdown_send, error);
  if (error) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 512> sink;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_ready(socket.native_handle(), false, left)) return false;
    socket.read_some(asio::buffer(sink), error);
    if (error == asio::error::eof) return true;
    if (error && error != asio::error::interrupted && error != asio::error::would_block) {
      return error == asio::error::connection_reset;  // closed, if not politely
    }
  }
}

std::error_code write_all_with(std::span<const char> bytes, const WriteSome& write_some) {
  while (!bytes.empty()) {
    std::error_code error;
    const std::size_t taken = write_some(bytes, error);
    if (error == asio::error::interrupted || error == std::errc::interrupted) continue;
    if (error) return error;
    if (taken == 0) return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(std::min(taken, bytes.size()));
  }
  return {};
}

std::error_code write_all(TcpStream& stream, std::span<const char> bytes) {
  // A peer that has closed must give EPIPE, not kill the process: MSG_NOSIGNAL where the platform
  // has it, SO_NOSIGPIPE (set at connect) where it has not, nothing on Windows.
  asio::socket_base::message_flags flags = 0;
#if defined(MSG_NOSIGNAL)
  flags = MSG_NOSIGNAL;
#endif
  // The descriptor stays non-blocking from the connect on, and each send that finds no room
  // waits for it inside Asio (poll() or select()). A blocking send of a large buffer is not
  // woken by the peer's reset everywhere (under Wine it waits on forever), while that wait
  // always ends and the next send reports the error. An interrupted wait comes back as
  // `interrupted`, which the loop retries.
  asio::ip::tcp::socket& socket = stream.socket();
  return write_all_with(bytes, [&](std::span<const char> rest, std::error_code& error) {
    return socket.send(asio::buffer(rest.data(), rest.size()), flags, error);
  });
}

namespace {

// One send or receive on the descriptor itself, which connect_tcp left non-blocking: a call that
// cannot go on returns would_block at once and the wait is ours, with its deadline. (Asio's own
// calls would wait in poll() without a limit, and switching its view of the socket back and
// forth would cost system calls and leave the descriptor blocking.)
std::size_t native_send(asio::ip::tcp::socket& socket, std::span<const char> bytes,
                        std::error_code& error) {
  const std::size_t size = std::min<std::size_t>(bytes.size(), 1 << 30);
  const auto sent = net_os::send_some(socket.native_handle(), bytes.data(), size);
  if (sent < 0) {
    error = last_socket_error();
    return 0;
  }
  error.clear();
  return static_cast<std::size_t>(sent);
}

// The bytes received, 0 with `error` clear at the end of the stream, or 0 with `error` set.
std::size_t native_receive(asio::ip::tcp::socket& socket, std::span<char> into,
                           std::error_code& error) {
  const auto got = net_os::receive_some(socket.native_handle(), into.data(), into.size());
  if (got < 0) {
    error = last_socket_error();
    return 0;
  }
  error.clear();
  return static_cast<std::size_t>(got);
}

}  // namespace

std::size_t send_without_waiting(asio::ip::tcp::socket& socket, std::span<const char> bytes,
                                 std::error_code& error) {
  return native_send(socket, bytes, error);
}

namespace {

bool would_block(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::interrupted;
}

}  // namespace

std::error_code write_all_within(TcpStream& stream, std::span<const char> bytes,
                                 std::chrono::milliseconds stall_limit, std::size_t* written) {
  asio::ip::tcp::socket& socket = stream.socket();
  std::size_t ignored = 0;
  std::size_t& taken_so_far = written != nullptr ? *written : ignored;
  taken_so_far = 0;
  while (!bytes.empty()) {
    std::error_code error;
    const std::size_t taken = native_send(socket, bytes, error);
    if (would_block(error)) {
      if (!wait_ready(socket.native_handle(), true, stall_limit)) {
        return std::make_error_code(std::errc::timed_out);
      }
      continue;
    }
    if (error) return error;
    if (taken == 0) return std::make_error_code(std::errc::io_error);
    taken_so_far += std::min(taken, bytes.size());
    bytes = bytes.subspan(std::min(taken, bytes.size()));
  }
  return {};
}

std::expected<std::string, std::error_code> read_line_within(TcpStream& stream, std::string& buffer,
                                                             std::size_t max_length,
                                                             std::chrono::milliseconds timeout) {
  asio::ip::tcp::socket& socket = stream.socket();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 512> chunk;
  for (;;) {
    if (const std::size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    if (buffer.size() >= max_length) {
      return std::unexpected(std::make_error_code(std::errc::message_size));
    }
    // The wait comes first: a line is awaited only when the peer has not said it yet, and
    // trying a receive before it would mostly cost one that finds nothing.
    const auto left = std::max(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(0));
    if (!wait_ready(socket.native_handle(), false, left)) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
    std::error_code error;
    const std::size_t got = native_receive(socket, chunk, error);
    if (got > 0) {
      buffer.append(chunk.data(), got);
      continue;
    }
    if (!error) return std::unexpected(make_error_code(asio::error::eof));
    if (!would_block(error)) return std::unexpected(error);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::make_error_code(std::errc::timed_out));
    }
  }
}

}  // namespace nuv
