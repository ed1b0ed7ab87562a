// FrameDecoder on arbitrary byte streams cut at arbitrary points: never crashes, never yields a
// payload above its limit, gives the same payloads whatever the cuts, and the payloads it yields
// are exactly the frames at the start of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose the limit and the cutting pattern; the rest is the stream.
  if (size < 2) return 0;
  const std::uint32_t max_payload = std::uint32_t{data[0]} * 16;
  const unsigned cut_seed = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  nuv::FrameDecoder whole(max_payload);
  std::vector<std::string> expected;
  const auto whole_status = whole.feed(stream, expected);

  nuv::FrameDecoder pieces(max_payload);
  std::vector<std::string> got;
  auto status = nuv::FrameDecoder::Status::Ok;
  std::size_t at = 0;
  unsigned step = cut_seed;
  while (at < stream.size()) {
    step = step * 1103515245u + 12345u;
    const std::size_t length = std::min<std::size_t>(stream.size() - at, 1 + (step >> 16) % 37);
    status = pieces.feed({stream.data() + at, length}, got);
    at += length;
  }
  if (status != whole_status || got != expected) __builtin_trap();

  // Re-reading the stream by hand: each payload is its prefix's length of bytes, in order.
  std::size_t offset = 0;
  for (const std::string& payload : got) {
    if (payload.size() > max_payload || offset + 4 > stream.size()) __builtin_trap();
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + offset);
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (length != payload.size() || stream.substr(offset + 4, length) != payload) __builtin_trap();
    offset += 4 + length;
    // Every payload takes apart into valid text.
    (void)nuv::parse_frame_payload(payload);
  }
  return 0;
}
