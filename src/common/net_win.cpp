#include "common/net.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/net_os.hpp"
#include "common/text.hpp"
#include "common/unique_handle_win.hpp"
// After winsock2.h, which they need.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <iphlpapi.h>
#include <windows.h>

namespace nuv {
namespace {

std::uint16_t network_port(DWORD field) { return ntohs(static_cast<u_short>(field & 0xFFFF)); }

// The table of one address family with owning pids, or nothing when the system cannot give it.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size + 4096);  // the table may grow between the two calls
  }
  return std::nullopt;
}

// The pid owning the socket whose local end is `local` and whose remote end is `remote`.
std::optional<DWORD> owning_pid(const asio::ip::tcp::endpoint& local,
                                const asio::ip::tcp::endpoint& remote) {
  if (local.address().is_v4()) {
    const auto table = tcp_table(AF_INET);
    if (!table) return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    const auto local_bytes = local.address().to_v4().to_bytes();
    const auto remote_bytes = remote.address().to_v4().to_bytes();
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      if (std::memcmp(&row.dwLocalAddr, local_bytes.data(), 4) == 0 &&
          std::memcmp(&row.dwRemoteAddr, remote_bytes.data(), 4) == 0 &&
          network_port(row.dwLocalPort) == local.port() &&
          network_port(row.dwRemotePort) == remote.port()) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  const auto table = tcp_table(AF_INET6);
  if (!table) return std::nullopt;
  const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table->data());
  const auto local_bytes = local.address().to_v6().to_bytes();
  const auto remote_bytes = remote.address().to_v6().to_bytes();
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
    if (std::memcmp(row.ucLocalAddr, local_bytes.data(), 16) == 0 &&
        std::memcmp(row.ucRemoteAddr, remote_bytes.data(), 16) == 0 &&
        network_port(row.dwLocalPort) == local.port() &&
        network_port(row.dwRemotePort) == remote.port()) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The user SID of a process's token, as bytes.
std::optional<std::vector<unsigned char>> token_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  const UniqueHandle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  if (!::IsValidSid(user->User.Sid)) return std::nullopt;
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + length);
}

// True inside Wine, whose ntdll exports its version; Windows' own never does.
bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine's TCP table names no owning process (every row's pid is 0, and a connection whose peer
// has shut down its sending side may be missing), but its sockets are the host kernel's, and
// the host's file system is its drive Z:. The question is then the one Linux answers: the uid
// owning the peer's socket against the uid owning ours (the accepted one, held by this process
// or the wineserver), both still held by a process.
bool wine_peer_is_same_user(const asio::ip::tcp::endpoint& ours,
                            const asio::ip::tcp::endpoint& theirs) {
  const auto table = read_text_file(
      ours.address().is_v6() ? L"Z:\\proc\\net\\tcp6" : L"Z:\\proc\\net\\tcp", kTcpTableSizeLimit);
  if (!table) return false;
  const auto peer = find_in_proc_net_tcp(*table, theirs, ours);
  const auto self = find_in_proc_net_tcp(*table, ours, theirs);
  return peer && self && peer->inode != 0 && self->inode != 0 && peer->uid == self->uid;
}

}  // namespace

bool peer_is_same_user(const asio::ip::tcp::socket& accepted) {
  std::error_code error;
  const auto ours = accepted.local_endpoint(error);
  if (error) return false;
  const auto theirs = accepted.remote_endpoint(error);
  if (error) return false;
  if (running_under_wine()) return wine_peer_is_same_user(ours, theirs);
  // The peer's own socket: local end the peer, remote end us.
  const std::optional<DWORD> pid = owning_pid(theirs, ours);
  if (!pid) return false;
  if (*pid == ::GetCurrentProcessId()) return true;
  HANDLE raw_process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
  if (raw_process == nullptr) return false;
  const UniqueHandle process(raw_process);
  const auto peer = token_user(raw_process);
  const auto self = token_user(::GetCurrentProcess());
  return peer && self && *peer == *self;
}

}  // namespace nuv

namespace nuv::net_os {

std::error_code last_socket_error() {
  return std::error_code(::WSAGetLastError(), asio::error::get_system_category());
}

int wait_socket(SocketHandle handle, bool write, std::int64_t timeout_ms) {
  fd_set ready_set;
  fd_set failed;
  FD_ZERO(&ready_set);
  FD_ZERO(&failed);
  FD_SET(handle, &ready_set);
  FD_SET(handle, &failed);
  timeval limit{static_cast<long>(timeout_ms / 1000),
                static_cast<long>((timeout_ms % 1000) * 1000)};
  return write ? ::select(0, nullptr, &ready_set, &failed, &limit)
               : ::select(0, &ready_set, nullptr, &failed, &limit);
}

std::error_code connect_outcome(SocketHandle handle, int& outcome) {
  int size = sizeof outcome;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&outcome), &size) != 0)
    return last_socket_error();
  return {};
}

std::ptrdiff_t send_some(SocketHandle handle, const char* data, std::size_t size) {
  return ::send(handle, data, static_cast<int>(size), 0);
}

std::ptrdiff_t receive_some(SocketHandle handle, char* data, std::size_t size) {
  return ::recv(handle, data, static_cast<int>(size), 0);
}

}  // namespace nuv::net_os
