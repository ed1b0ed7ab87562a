// The session-cache editing of stop on arbitrary bytes: never crashes, and agrees with a plain
// reading of the rule. The first byte gives the length of the owl id, the id follows, the rest
// is the cache's text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "owl/stop.hpp"

namespace {

// Lines end at a line feed (a carriage return before it belongs to the ending); lines that end
// with a tab and the id go; the others come back each followed by one line feed.
std::string reference(std::string_view text, std::string_view id) {
  const std::string suffix = "\t" + std::string(id);
  std::string kept;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with(suffix)) continue;
    kept.append(line).push_back('\n');
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t id_length = data[0] % 16;
  if (size - 1 < id_length) return 0;
  const std::string_view id(reinterpret_cast<const char*>(data + 1), id_length);
  const std::string_view text(reinterpret_cast<const char*>(data + 1 + id_length),
                              size - 1 - id_length);
  if (nuv::forget_session_lines(text, id) != reference(text, id)) __builtin_trap();
  return 0;
}
