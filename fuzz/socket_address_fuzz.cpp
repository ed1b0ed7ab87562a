// parse_socket_address on arbitrary bytes: never crashes, never accepts a host name, and an
// address that parses is written back in its plain form and parses to the same endpoint.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto endpoint = nuv::parse_socket_address(text);
  if (!endpoint) return 0;

  // Only a literal address and a port: the text ends in a colon and decimal digits.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) __builtin_trap();
  for (const char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') __builtin_trap();
  }
  if (endpoint->address().is_v6() && text.front() != '[') __builtin_trap();

  const std::string address = endpoint->address().to_string();
  const std::string port = std::to_string(endpoint->port());
  const std::string plain =
      endpoint->address().is_v4() ? address + ":" + port : "[" + address + "]:" + port;
  const auto again = nuv::parse_socket_address(plain);
  if (!again || *again != *endpoint) __builtin_trap();
  return 0;
}
