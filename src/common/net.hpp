// The TCP client side: literal socket addresses, a connect with a time-out, complete writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace nuv {

// A dotted IPv4 address or a bracketed IPv6 address, a colon and a decimal port.
// Host names are never resolved: they do not parse.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// A connected TCP stream, held as the socket's native handle and closed (plainly, nothing
// read) when destroyed. It needs no io_context: the connect and the writes are direct calls on
// the socket, which spares every message an event queue of its own.
class TcpStream {
 public:
  using Handle = asio::detail::socket_type;
  explicit TcpStream(Handle handle) : handle_(handle) {}
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();
  Handle handle() const { return handle_; }

 private:
  Handle handle_;
};

// Connects to `endpoint`, giving up after `timeout`.
std::expected<std::unique_ptr<TcpStream>, std::error_code> connect_tcp(
    const asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout);

// Writes all of `bytes`: partial writes continue, interrupted writes are retried, a
// write that takes 0 bytes is an error. A closed peer is an error, never SIGPIPE.
std::error_code write_all(TcpStream& stream, std::span<const char> bytes);

// One write attempt: the number of bytes taken, or 0 with `error` set.
using WriteSome = std::function<std::size_t(std::span<const char> bytes, std::error_code& error)>;

// The loop behind write_all, over any single-write function: continues after partial writes,
// retries interrupted ones; a write that takes 0 bytes without an error is io_error.
std::error_code write_all_with(std::span<const char> bytes, const WriteSome& write_some);

}  // namespace nuv
