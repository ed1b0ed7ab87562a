// The socket calls that differ between the platforms (Winsock on Windows), one file each
// (net_posix.cpp, net_win.cpp). Each is the system call itself, with no retry or wait of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

namespace nuv::net_os {

using SocketHandle = asio::ip::tcp::socket::native_handle_type;

// The error of the socket call that just failed (errno; WSAGetLastError on Windows).
std::error_code last_socket_error();

// Waits up to `timeout_ms` for `handle` to become writable (`write`) or readable: above 0 when
// it is ready, 0 when the time ran out, below 0 when the wait failed (see last_socket_error).
// poll() on POSIX; select() on Windows, where WSAPoll does not report a failed connect on every
// release.
int wait_socket(SocketHandle handle, bool write, std::int64_t timeout_ms);

// The outcome of a finished non-blocking connect (SO_ERROR) in `outcome`; an error when it cannot
// be read.
std::error_code connect_outcome(SocketHandle handle, int& outcome);

// One send (never raising SIGPIPE where the system allows) or one receive of at most `size`
// bytes: the count, or below 0 on failure (see last_socket_error).
std::ptrdiff_t send_some(SocketHandle handle, const char* data, std::size_t size);
std::ptrdiff_t receive_some(SocketHandle handle, char* data, std::size_t size);

}  // namespace nuv::net_os
