#include "common/net.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net_os.hpp"
#include "common/text.hpp"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace nuv {
namespace {

#if defined(__linux__)
// The owner of one TCP socket, asked of the kernel by its exact four-tuple (sock_diag): a
// lookup in the kernel's hash, whatever the number of sockets. The socket whose local end is
// `local` and whose remote end is `remote`. Nothing when the kernel cannot answer (no such
// socket, or no sock_diag support); `found` tells the two apart.
struct SocketOwner {
  bool found = false;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
};

std::optional<SocketOwner> diag_owner(const asio::ip::tcp::endpoint& local,
                                      const asio::ip::tcp::endpoint& remote) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  request.body.sdiag_family = local.address().is_v6() ? AF_INET6 : AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port());
  request.body.id.idiag_dport = htons(remote.port());
  if (local.address().is_v6()) {
    const auto a = local.address().to_v6().to_bytes();
    const auto b = remote.address().to_v6().to_bytes();
    std::memcpy(request.body.id.idiag_src, a.data(), a.size());
    std::memcpy(request.body.id.idiag_dst, b.data(), b.size());
  } else {
    const auto a = local.address().to_v4().to_bytes();
    const auto b = remote.address().to_v4().to_bytes();
    std::memcpy(request.body.id.idiag_src, a.data(), a.size());
    std::memcpy(request.body.id.idiag_dst, b.data(), b.size());
  }
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<SocketOwner> owner;
  alignas(nlmsghdr) char reply[8192];
  if (::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (n > 0 && NLMSG_OK(header, static_cast<unsigned>(n))) {
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
        const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        owner = SocketOwner{true, message->idiag_uid, message->idiag_inode};
      } else if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // ENOENT: the kernel looked and no such socket exists. Anything else (no inet_diag
        // support, say) leaves the question to the table in /proc.
        if (error->error == -ENOENT) owner = SocketOwner{};
      }
    }
  }
  ::close(fd);
  return owner;
}
#endif

}  // namespace

bool peer_is_same_user(const asio::ip::tcp::socket& accepted) {
#if defined(__linux__)
  std::error_code error;
  const auto ours = accepted.local_endpoint(error);
  if (error) return false;
  const auto theirs = accepted.remote_endpoint(error);
  if (error) return false;
  // The peer's own socket is the row whose local end is the peer and whose remote end is us;
  // our accepted socket has the same pair the other way round and must not be taken for it.
  // A socket its process has already closed (inode 0) is shown as root's: its owner is no
  // longer known, and a closed socket of any user would pass for root's.
  if (const auto owner = diag_owner(theirs, ours)) {
    return owner->found && owner->inode != 0 && owner->uid == ::geteuid();
  }
  const auto table = read_text_file(theirs.address().is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp",
                                    kTcpTableSizeLimit);
  if (!table) return false;
  const auto owner = find_in_proc_net_tcp(*table, theirs, ours);
  // Not found: a peer nobody can vouch for.
  return owner && owner->inode != 0 && owner->uid == ::geteuid();
#else
  (void)accepted;
  return false;
#endif
}

}  // namespace nuv

namespace nuv::net_os {

std::error_code last_socket_error() {
  return std::error_code(errno, asio::error::get_system_category());
}

int wait_socket(SocketHandle handle, bool write, std::int64_t timeout_ms) {
  pollfd entry{handle, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  return ::poll(&entry, 1, static_cast<int>(timeout_ms));
}

std::error_code connect_outcome(SocketHandle handle, int& outcome) {
  socklen_t size = sizeof outcome;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) return last_socket_error();
  return {};
}

std::ptrdiff_t send_some(SocketHandle handle, const char* data, std::size_t size) {
#if defined(MSG_NOSIGNAL)
  return ::send(handle, data, size, MSG_NOSIGNAL);
#else
  return ::send(handle, data, size, 0);
#endif
}

std::ptrdiff_t receive_some(SocketHandle handle, char* data, std::size_t size) {
  return ::recv(handle, data, size, 0);
}

}  // namespace nuv::net_os
