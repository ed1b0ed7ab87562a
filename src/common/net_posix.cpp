#include "common/net.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace nuv {
namespace {

// An endpoint as /proc/net/tcp{,6} prints it: the address as 32-bit words in the kernel's
// byte order, each "%08X", a colon and the port as "%04X".
std::string proc_net_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  std::string text;
  char word_text[9];
  const auto add_words = [&](const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; i += 4) {
      std::uint32_t word = 0;
      std::memcpy(&word, bytes + i, 4);
      std::snprintf(word_text, sizeof word_text, "%08X", static_cast<unsigned>(word));
      text += word_text;
    }
  };
  if (endpoint.address().is_v6()) {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    add_words(bytes.data(), bytes.size());
  } else {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    add_words(bytes.data(), bytes.size());
  }
  char port_text[6];
  std::snprintf(port_text, sizeof port_text, "%04X", static_cast<unsigned>(endpoint.port()));
  return text + ":" + port_text;
}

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
  const std::string local = proc_net_endpoint(theirs);
  const std::string remote = proc_net_endpoint(ours);
  std::ifstream table(theirs.address().is_v6() ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, row_local, row_remote, state, queues, timer, retransmits;
    long long uid = -1;
    if (!(fields >> slot >> row_local >> row_remote >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    if (row_local == local && row_remote == remote) {
      return uid == static_cast<long long>(::geteuid());
    }
  }
  return false;  // not found: a peer nobody can vouch for
#else
  (void)accepted;
  return false;
#endif
}

}  // namespace nuv
