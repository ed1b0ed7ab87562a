// The socket layer of the TCP client and the listener: literal socket addresses, a connect with a
// time-out, complete writes, and who owns the other end of an accepted connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/ip/tcp.hpp>

namespace nuv {

// A dotted IPv4 address or a bracketed IPv6 address, a colon and a decimal port.
// Host names are never resolved: they do not parse.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// A connected TCP stream, closed (plainly, nothing read) when destroyed. Its socket belongs to
// one process-wide io_context that is never run: the connect and the writes are direct calls on
// the socket, which spares every message an event queue and its threads of its own.
class TcpStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Connects to `endpoint`, giving up after `timeout`.
std::expected<std::unique_ptr<TcpStream>, std::error_code> connect_tcp(
    const asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout);

// Writes all of `bytes`: partial writes continue, interrupted writes are retried, a
// write that takes 0 bytes is an error. A closed peer is an error, never SIGPIPE.
std::error_code write_all(TcpStream& stream, std::span<const char> bytes);

// The text form parse_socket_address reads back: "a.b.c.d:port" or "[v6]:port".
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

// True for the loopback addresses a listener may bind: 127.0.0.0/8 and ::1.
bool is_loopback_address(const asio::ip::address& address);

// Whether the process at the other end of an accepted loopback connection runs as the same
// user as this one. Linux: the owner of the peer's socket, asked of the kernel by both
// endpoints (sock_diag; /proc/net/tcp or /proc/net/tcp6 when that cannot answer). Windows: the
// owning process of the peer's entry in the TCP table and the user of its token; under Wine,
// whose table names no owning process, the host kernel's table as above. False when the owner
// cannot be found.
bool peer_is_same_user(const asio::ip::tcp::socket& accepted);

// The owner of one socket in a table in the form of Linux's /proc/net/tcp or /proc/net/tcp6:
// the uid of the row whose local end is `local` and whose remote end is `remote`, and its
// inode (0 once no process holds the socket any more). Nothing when no row matches.
// Such a table holds a line of about 150 bytes per socket of the machine.
inline constexpr std::size_t kTcpTableSizeLimit = std::size_t{64} << 20;
struct TcpTableOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};
std::optional<TcpTableOwner> find_in_proc_net_tcp(std::string_view table,
                                                  const asio::ip::tcp::endpoint& local,
                                                  const asio::ip::tcp::endpoint& remote);

// Ends our side of the stream (shutdown for sending) and waits up to `timeout` for the peer to
// close its side, discarding anything it sends. True when the peer closed in time.
bool finish_and_wait_for_close(TcpStream& stream, std::chrono::milliseconds timeout);

// One send on a socket whose descriptor is non-blocking, straight to the system: the bytes
// taken (possibly fewer than given), or 0 with `error` set (would_block when there is no room).
// A closed peer is an error, never SIGPIPE. It touches nothing of Asio's state of the socket,
// so another thread may call it while Asio waits on that socket, as long as nobody closes the
// socket meanwhile.
std::size_t send_without_waiting(asio::ip::tcp::socket& socket, std::span<const char> bytes,
                                 std::error_code& error);

// Writes all of `bytes`, giving up with timed_out once `stall_limit` passes in which the peer
// took nothing (a stopped or wedged receiver), or with the peer's error. `written`, when given,
// receives how many bytes the system took, also when it gave up.
std::error_code write_all_within(TcpStream& stream, std::span<const char> bytes,
                                 std::chrono::milliseconds stall_limit,
                                 std::size_t* written = nullptr);

// Reads one line (up to its line feed, which is not returned) within `timeout`. Bytes read
// past the line stay in `buffer` for the next call. Errors: timed_out, eof when the peer
// closed first, message_size when no line feed came within `max_length` bytes, or the
// socket's own (a reset, say).
std::expected<std::string, std::error_code> read_line_within(TcpStream& stream, std::string& buffer,
                                                             std::size_t max_length,
                                                             std::chrono::milliseconds timeout);

// One write attempt: the number of bytes taken, or 0 with `error` set.
using WriteSome = std::function<std::size_t(std::span<const char> bytes, std::error_code& error)>;

// The loop behind write_all, over any single-write function: continues after partial writes,
// retries interrupted ones; a write that takes 0 bytes without an error is io_error.
std::error_code write_all_with(std::span<const char> bytes, const WriteSome& write_some);

}  // namespace nuv
