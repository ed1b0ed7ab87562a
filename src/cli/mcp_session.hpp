// The JSON-RPC side of the MCP server: the framing of its newline-delimited input, and (in
// mcp_session.cpp, behind serve_mcp) the session itself: the lifecycle, the protocol revisions,
// batches, cancellation, progress and the order in which replies are written.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nuv::cli {

enum class LineRead { Line, TooLong, End };

// One line without its "\n" (and a "\r" before it). A line over `max` bytes is consumed
// without being kept (TooLong). The last line counts even without a final "\n".
LineRead read_line(std::streambuf& in, std::size_t max, std::string& line);

// Deeper nesting than any message of the protocol needs is refused: every copy, comparison and
// destruction of a value would cost one recursion per level.
inline constexpr int kMaxNesting = 64;

struct ParsedLine {
  nlohmann::ordered_json message;  // discarded when the line is no JSON text
  bool too_deep = false;           // values nested deeper than kMaxNesting were left out of it
};

// `line` parsed, with whatever starts deeper than kMaxNesting left out (a dropped member
// leaves its parent), so that what is left, the id among it, can still be read.
ParsedLine parse_line(std::string_view line);

// `line` with every ill-formed UTF-8 sequence and every lone surrogate escape ("\ud83d", what
// JSON.stringify makes of a cut emoji) replaced by U+FFFD. The grammar of JSON admits both;
// the parser refuses them. Only used to read the id of a message refused for them.
std::string without_bad_text(std::string_view line);

}  // namespace nuv::cli
