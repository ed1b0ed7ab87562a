#include "cli/setup.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

// Parse errors come back as values: the edits report them instead of throwing.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "cli/setup_os.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace nuv::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Configuration files far above this are not something a person keeps by hand.
constexpr std::uintmax_t kConfigSizeLimit = std::uintmax_t{64} << 20;

// Claude Code wakes an idle session when this async Stop hook exits 2; it waits at most this
// long, and the hook's own timeout is the same so that the host never kills a waiter early.
constexpr int kWaitSeconds = 3600;

// The longest idle wait setup writes: a day, as the hooks' own waits.
constexpr int kMaxIdleWaitSeconds = 86400;

bool is_plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:+=@%,").find(c) != std::string_view::npos;
}

std::string posix_quote(std::string_view value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// Codex counts its hook timeout in seconds, Gemini CLI in milliseconds; either gets this much
// more than the idle wait, so that the host never ends a hook that is about to answer.
constexpr int kIdleWaitMarginSeconds = 30;

// The words every nuv hook command ends with: the host, then the home when there is one.
std::string hook_tail(std::string_view host, const SetupHookOptions& options) {
  std::string tail = " --host " + std::string(host);
  if (options.nuv_home) tail += " --home " + setup_argument_word(*options.nuv_home);
  return tail;
}

Json command_handler(std::string_view nuv, std::string_view event, std::string_view host,
                     const SetupHookOptions& options) {
  Json handler = Json::object();
  handler["type"] = "command";
  handler["command"] =
      setup_command_word(nuv) + " hook " + std::string(event) + hook_tail(host, options);
  return handler;
}

// ---- JSON files -------------------------------------------------------------------------

// The indentation the file already uses (the first indented line's), two spaces by default.
std::pair<char, int> json_indent(std::string_view text) {
  std::size_t at = text.find('\n');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    const std::size_t start = at + 1;
    std::size_t end = start;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end > start && end < text.size() && text[end] != '\n' && text[end] != '\r') {
      const char c = text[start];
      std::size_t count = 0;
      while (start + count < end && text[start + count] == c) ++count;
      return {c, static_cast<int>(count)};
    }
    at = text.find('\n', start);
  }
  return {' ', 2};
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool is_nuv_handler(const Json& handler) {
  if (!handler.is_object()) return false;
  const auto command = handler.find("command");
  return command != handler.end() && command->is_string() &&
         is_nuv_hook_command(command->get_ref<const std::string&>());
}

Json hook_group(const SetupHook& hook) {
  Json group = Json::object();
  if (!hook.matcher.empty()) group["matcher"] = hook.matcher;
  group["hooks"] = hook.handlers;
  return group;
}

// Edits root["hooks"] in place; the error says why it cannot.
std::expected<void, std::string> edit_hooks(Json& root, const std::vector<SetupHook>& hooks,
                                            bool remove, std::vector<std::string>& actions) {
  const auto existing = root.find("hooks");
  if (existing != root.end() && !existing->is_object())
    return std::unexpected("\"hooks\" is not an object");
  if (existing == root.end() && remove) return {};
  std::map<std::string, const SetupHook*> wanted;
  if (!remove) {
    for (const auto& hook : hooks) wanted[hook.event] = &hook;
  }
  const Json old_hooks = existing != root.end() ? *existing : Json::object();
  Json new_hooks = Json::object();
  for (const auto& [event, groups] : old_hooks.items()) {
    const auto want = wanted.find(event);
    if (!groups.is_array()) {
      if (want != wanted.end()) return std::unexpected("\"hooks\"." + event + " is not an array");
      new_hooks[event] = groups;
      continue;
    }
    Json kept = Json::array();
    bool placed = false;
    bool had_ours = false;
    bool same = true;
    for (const auto& group : groups) {
      const auto handlers = group.is_object() ? group.find("hooks") : group.end();
      if (!group.is_object() || handlers == group.end() || !handlers->is_array()) {
        kept.push_back(group);
        continue;
      }
      const auto ours = std::count_if(handlers->begin(), handlers->end(), is_nuv_handler);
      if (ours == 0) {
        kept.push_back(group);
        continue;
      }
      had_ours = true;
      if (static_cast<std::size_t>(ours) < handlers->size()) {
        // A group of the user's that also runs nuv: only nuv's handlers leave it.
        Json trimmed = group;
        Json others = Json::array();
        for (const auto& handler : *handlers) {
          if (!is_nuv_handler(handler)) others.push_back(handler);
        }
        trimmed["hooks"] = std::move(others);
        kept.push_back(std::move(trimmed));
        same = false;
      } else if (want != wanted.end() && !placed) {
        // nuv's own group is rewritten where it stands, so its place in the list is kept.
        Json fresh = hook_group(*want->second);
        if (fresh != group) same = false;
        kept.push_back(std::move(fresh));
        placed = true;
      } else {
        same = false;
      }
    }
    if (want != wanted.end()) {
      if (!placed) {
        kept.push_back(hook_group(*want->second));
        same = false;
      }
      if (!same) actions.push_back("hook " + event + (had_ours ? " updated" : " added"));
      wanted.erase(want);
    } else if (had_ours) {
      actions.push_back("hook " + event + " removed");
    }
    // An event list that only nuv's entry filled goes with it.
    if (kept.empty() && !groups.empty()) continue;
    new_hooks[event] = std::move(kept);
  }
  for (const auto& hook : hooks) {
    if (!wanted.contains(hook.event)) continue;
    new_hooks[hook.event] = Json::array({hook_group(hook)});
    actions.push_back("hook " + hook.event + " added");
  }
  if (new_hooks.empty() && (existing == root.end() || !old_hooks.empty())) {
    if (existing != root.end()) root.erase("hooks");
  } else {
    root["hooks"] = std::move(new_hooks);
  }
  return {};
}

// nuv's keys in its server entry: the user's own ones (a timeout, trust, another variable in
// env) stay where they are.
Json merge_server(const Json& current, const Json& server) {
  if (!current.is_object()) return server;
  Json merged = current;
  for (const auto& [key, value] : server.items()) {
    if (key != "env") merged[key] = value;
  }
  const Json wanted_env = server.value("env", Json::object());
  const auto env = merged.find("env");
  if (env == merged.end()) {
    if (server.contains("env")) merged["env"] = wanted_env;
  } else if (!env->is_object()) {
    *env = wanted_env;
  } else if (wanted_env.contains("NUV_HOME")) {
    (*env)["NUV_HOME"] = wanted_env["NUV_HOME"];
  } else {
    // A home an earlier setup wrote is nuv's to take back.
    env->erase("NUV_HOME");
  }
  return merged;
}

std::expected<void, std::string> edit_server(Json& root, const Json& server, bool remove,
                                             std::vector<std::string>& actions) {
  const auto existing = root.find("mcpServers");
  if (existing != root.end() && !existing->is_object())
    return std::unexpected("\"mcpServers\" is not an object");
  if (remove) {
    if (existing == root.end() || !existing->contains("nuv")) return {};
    existing->erase("nuv");
    actions.push_back("mcp server nuv removed");
    if (existing->empty()) root.erase("mcpServers");
    return {};
  }
  Json& servers = root["mcpServers"];
  if (servers.is_null()) servers = Json::object();
  const auto current = servers.find("nuv");
  if (current == servers.end()) {
    servers["nuv"] = server;
    actions.push_back("mcp server nuv added");
  } else if (Json merged = merge_server(*current, server); merged != *current) {
    *current = std::move(merged);
    actions.push_back("mcp server nuv updated");
  }
  return {};
}

// ---- JSON text edits ------------------------------------------------------------------------
// The edits are made on a parsed document; the new text is the old one with only the values that
// differ rewritten, so every byte the user wrote outside nuv's entries stays as it was (numbers
// beyond double precision, spacing, compact objects, the final newline).

// Where one value sits in the text, with its members or elements.
struct JsonSpan {
  std::size_t begin = 0;
  std::size_t end = 0;        // one past the value's last byte
  std::size_t key_begin = 0;  // an object member: its key's opening quote
  std::size_t key_end = 0;    // one past the key's closing quote
  std::string key;
  bool container = false;
  std::vector<JsonSpan> children;
};

constexpr int kJsonDepthLimit = 512;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : text_(text) {}

  std::expected<JsonSpan, std::string> document() {
    skip_space();
    JsonSpan root;
    if (!value(root, 0)) return std::unexpected(error_);
    return root;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && is_json_space(text_[at_])) ++at_;
  }

  bool fail(std::string message) {
    error_ = std::move(message) + " at byte " + std::to_string(at_);
    return false;
  }

  bool string_end() {
    for (++at_; at_ < text_.size(); ++at_) {
      if (text_[at_] == '\\') {
        ++at_;
      } else if (text_[at_] == '"') {
        ++at_;
        return true;
      }
    }
    return fail("unterminated string");
  }

  bool value(JsonSpan& span, int depth) {
    if (depth > kJsonDepthLimit) return fail("nested too deeply");
    span.begin = at_;
    if (at_ >= text_.size()) return fail("a value is missing");
    const char open = text_[at_];
    if (open == '"') {
      if (!string_end()) return false;
    } else if (open == '{' || open == '[') {
      span.container = true;
      const char close = open == '{' ? '}' : ']';
      ++at_;
      skip_space();
      if (at_ < text_.size() && text_[at_] == close) {
        ++at_;
      } else {
        for (;;) {
          JsonSpan child;
          if (open == '{') {
            child.key_begin = at_;
            if (at_ >= text_.size() || text_[at_] != '"') return fail("a key is missing");
            if (!string_end()) return false;
            child.key_end = at_;
            try {
              child.key = Json::parse(text_.substr(child.key_begin, at_ - child.key_begin))
                              .get<std::string>();
            } catch (const Json::exception&) {
              return fail("a key is not a valid string");
            }
            skip_space();
            if (at_ >= text_.size() || text_[at_] != ':') return fail("':' is missing");
            ++at_;
            skip_space();
          }
          if (!value(child, depth + 1)) return false;
          span.children.push_back(std::move(child));
          skip_space();
          if (at_ < text_.size() && text_[at_] == ',') {
            ++at_;
            skip_space();
            continue;
          }
          if (at_ < text_.size() && text_[at_] == close) {
            ++at_;
            break;
          }
          return fail("',' or the closing bracket is missing");
        }
      }
    } else {
      while (at_ < text_.size() && !is_json_space(text_[at_]) && text_[at_] != ',' &&
             text_[at_] != ']' && text_[at_] != '}')
        ++at_;
      if (at_ == span.begin) return fail("a value is missing");
    }
    span.end = at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

// How new values are written into a file: pretty with its indentation when the file has lines,
// compact when the whole document is on one line.
struct JsonStyle {
  bool multiline = true;
  char indent_char = ' ';
  int indent_width = 2;
};

// The white space that starts the line holding byte `at`.
std::string_view line_indent(std::string_view text, std::size_t at) {
  const std::size_t newline = text.rfind('\n', at == 0 ? 0 : at - 1);
  const std::size_t start = newline == std::string_view::npos || at == 0 ? 0 : newline + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  return text.substr(start, end - start);
}

// What follows the last line break of `space`, or nothing when it has none.
std::optional<std::string_view> indent_after_newline(std::string_view space) {
  const std::size_t newline = space.rfind('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  return space.substr(newline + 1);
}

// `value` as text placed on a line indented by `indent`.
std::string dump_at(const Json& value, std::string_view indent, const JsonStyle& style) {
  if (!style.multiline) return value.dump();
  const std::string text = value.dump(style.indent_width, style.indent_char);
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

void splice_json(std::string_view text, const JsonSpan& span, const Json& was, const Json& now,
                 const JsonStyle& style, std::string& out);

// One entry of the new container: an old member or element (its index) or a new value.
struct SpliceItem {
  std::optional<std::size_t> old_index;
  const Json* now = nullptr;
  std::string key;  // objects: the member's name
};

void splice_container(std::string_view text, const JsonSpan& span, const Json& was, const Json& now,
                      const JsonStyle& style, std::string& out) {
  const bool object = now.is_object();
  std::vector<SpliceItem> items;
  if (object) {
    for (const auto& [key, value] : now.items()) {
      SpliceItem item{std::nullopt, &value, key};
      for (std::size_t i = 0; i < span.children.size(); ++i) {
        if (span.children[i].key == key) item.old_index = i;
      }
      items.push_back(std::move(item));
    }
  } else {
    // Elements that did not change keep their bytes; the rest are new.
    std::size_t next = 0;
    for (const auto& value : now) {
      SpliceItem item{std::nullopt, &value, {}};
      for (std::size_t i = next; i < span.children.size(); ++i) {
        if (was[i] == value) {
          item.old_index = i;
          next = i + 1;
          break;
        }
      }
      items.push_back(std::move(item));
    }
  }
  const auto& old = span.children;
  const std::string_view inner = text.substr(span.begin + 1, span.end - span.begin - 2);
  const std::string_view own_indent = line_indent(text, span.begin);
  std::string unit(static_cast<std::size_t>(style.indent_width), style.indent_char);
  // The space after the opening bracket, between entries and before the closing one, as the
  // container already has them; made up in the file's style when it is empty.
  std::string lead, tail, separator;
  if (!old.empty()) {
    lead = std::string(text.substr(
        span.begin + 1, (old[0].key_end ? old[0].key_begin : old[0].begin) - span.begin - 1));
    tail = std::string(text.substr(old.back().end, span.end - 1 - old.back().end));
    separator =
        old.size() >= 2
            ? std::string(text.substr(
                  old[0].end, (old[1].key_end ? old[1].key_begin : old[1].begin) - old[0].end))
            : "," + lead;
  } else if (style.multiline) {
    lead = "\n" + std::string(own_indent) + unit;
    tail = "\n" + std::string(own_indent);
    separator = "," + lead;
  } else {
    lead = std::string(inner);
    separator = ",";
  }
  const std::string item_indent(
      indent_after_newline(separator).value_or(std::string(own_indent) + unit));
  std::string colon = style.multiline ? ": " : ":";
  if (!old.empty() && object)
    colon = std::string(text.substr(old[0].key_end, old[0].begin - old[0].key_end));

  out += text[span.begin];
  if (items.empty()) {
    out += text[span.end - 1];
    return;
  }
  for (std::size_t j = 0; j < items.size(); ++j) {
    const auto& item = items[j];
    if (j == 0) {
      out += lead;
    } else if (item.old_index && *item.old_index > 0) {
      const JsonSpan& prev = old[*item.old_index - 1];
      const JsonSpan& self = old[*item.old_index];
      out += text.substr(prev.end, (self.key_end ? self.key_begin : self.begin) - prev.end);
    } else {
      out += separator;
    }
    if (item.old_index) {
      const JsonSpan& self = old[*item.old_index];
      if (object) out += text.substr(self.key_begin, self.begin - self.key_begin);
      splice_json(text, self, object ? was[item.key] : was[*item.old_index], *item.now, style, out);
    } else {
      if (object) out += Json(item.key).dump() + colon;
      out += dump_at(*item.now, item_indent, style);
    }
  }
  out += tail;
  out += text[span.end - 1];
}

void splice_json(std::string_view text, const JsonSpan& span, const Json& was, const Json& now,
                 const JsonStyle& style, std::string& out) {
  if (was == now) {
    out += text.substr(span.begin, span.end - span.begin);
  } else if (span.container &&
             ((was.is_object() && now.is_object()) || (was.is_array() && now.is_array()))) {
    splice_container(text, span, was, now, style, out);
  } else {
    out += dump_at(now, line_indent(text, span.begin), style);
  }
}

// ---- TOML (Codex's config.toml) -------------------------------------------------------------

struct TextLine {
  std::size_t begin = 0;  // first byte
  std::size_t end = 0;    // one past the last byte before the line end
  std::size_t next = 0;   // first byte of the next line
};

std::vector<TextLine> split_lines(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    TextLine line;
    line.begin = at;
    if (newline == std::string_view::npos) {
      line.end = line.next = text.size();
    } else {
      line.end = newline > at && text[newline - 1] == '\r' ? newline - 1 : newline;
      line.next = newline + 1;
    }
    lines.push_back(line);
    at = line.next;
  }
  return lines;
}

std::string_view trim_left(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// A table header's dotted key, as its parts; nothing when `line` is no header we can read.
struct TomlHeader {
  std::vector<std::string> key;
  bool array = false;
};

std::optional<TomlHeader> parse_header(std::string_view line) {
  line = trim_left(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  TomlHeader header;
  line.remove_prefix(1);
  if (!line.empty() && line.front() == '[') {
    header.array = true;
    line.remove_prefix(1);
  }
  for (;;) {
    line = trim_left(line);
    std::string part;
    if (line.empty()) return std::nullopt;
    if (line.front() == '"') {
      std::size_t i = 1;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;  // escapes in nuv's own key never occur; any escaped key is simply not ours
          part += '\\';
        }
        part += line[i];
      }
      if (i >= line.size()) return std::nullopt;
      line.remove_prefix(i + 1);
    } else if (line.front() == '\'') {
      const std::size_t close = line.find('\'', 1);
      if (close == std::string_view::npos) return std::nullopt;
      part = std::string(line.substr(1, close - 1));
      line.remove_prefix(close + 1);
    } else {
      std::size_t i = 0;
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                                 line[i] == '_' || line[i] == '-'))
        ++i;
      if (i == 0) return std::nullopt;
      part = std::string(line.substr(0, i));
      line.remove_prefix(i);
    }
    header.key.push_back(std::move(part));
    line = trim_left(line);
    if (line.empty()) return std::nullopt;
    if (line.front() == '.') {
      line.remove_prefix(1);
      continue;
    }
    if (line.front() != ']') return std::nullopt;
    line.remove_prefix(1);
    if (header.array) {
      if (line.empty() || line.front() != ']') return std::nullopt;
      line.remove_prefix(1);
    }
    line = trim_left(line);
    if (!line.empty() && line.front() != '#') return std::nullopt;
    return header;
  }
}

// Where a multi-line string that `line` opens (and does not close) ends: the delimiter to look
// for on the next lines, or nothing. Strings and comments on the line are skipped.
std::optional<std::string_view> opens_multiline(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '#') return std::nullopt;
    if (c == '"' || c == '\'') {
      const std::string_view triple = c == '"' ? "\"\"\"" : "'''";
      if (line.substr(i, 3) == triple) {
        const std::size_t close = line.find(triple, i + 3);
        if (close == std::string_view::npos) return triple;
        i = close + 3;
        continue;
      }
      std::size_t j = i + 1;
      while (j < line.size() && line[j] != c) {
        if (c == '"' && line[j] == '\\') ++j;
        ++j;
      }
      i = j + 1;
      continue;
    }
    ++i;
  }
  return std::nullopt;
}

// nuv's tables in the file: [mcp_servers.nuv] and its sub-tables, each as the range of lines
// from its header to its last line that is not blank or a comment (what follows belongs to the
// next table as much as to this one and stays).
struct LineRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
  // The table's name below [mcp_servers.nuv]: empty for that table itself, {"env"} for
  // [mcp_servers.nuv.env], ...
  std::vector<std::string> sub_key;
};

std::vector<LineRange> nuv_tables(std::string_view text, const std::vector<TextLine>& lines) {
  struct Header {
    std::size_t line;
    bool ours;
    std::vector<std::string> sub_key;
  };
  std::vector<Header> headers;
  std::optional<std::string_view> inside;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
    if (inside) {
      // A closing delimiter may end the string and start another one on the same line.
      const std::size_t close = line.find(*inside);
      if (close != std::string_view::npos) {
        std::size_t after = close + 3;
        while (after < line.size() && line[after] == (*inside)[0]) ++after;
        inside = opens_multiline(line.substr(after));
      }
      continue;
    }
    if (const auto header = parse_header(line)) {
      const bool ours = !header->array && header->key.size() >= 2 &&
                        header->key[0] == "mcp_servers" && header->key[1] == "nuv";
      headers.push_back({i, ours, {}});
      if (ours) headers.back().sub_key.assign(header->key.begin() + 2, header->key.end());
      continue;
    }
    if (!trim_left(line).empty() && trim_left(line).front() == '[') {
      headers.push_back({i, false, {}});  // a header we cannot read is someone else's table
      continue;
    }
    inside = opens_multiline(line);
  }
  std::vector<LineRange> ranges;
  for (std::size_t h = 0; h < headers.size(); ++h) {
    if (!headers[h].ours) continue;
    const std::size_t first = headers[h].line;
    const std::size_t stop = h + 1 < headers.size() ? headers[h + 1].line : lines.size();
    std::size_t last = first;
    for (std::size_t i = first + 1; i < stop; ++i) {
      const std::string_view line =
          trim_left(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
      if (!line.empty() && line.front() != '#') last = i;
    }
    ranges.push_back({first, last, headers[h].sub_key});
  }
  return ranges;
}

std::string toml_string(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
  return bare ? std::string(key) : toml_string(key);
}

std::string codex_table(const Json& server, std::string_view newline) {
  std::string text = "[mcp_servers.nuv]";
  text += newline;
  text += "command = " + toml_string(server["command"].get<std::string>());
  text += newline;
  text += "args = [";
  bool first = true;
  for (const auto& arg : server["args"]) {
    if (!first) text += ", ";
    first = false;
    text += toml_string(arg.get<std::string>());
  }
  text += "]";
  text += newline;
  if (server.contains("env") && !server["env"].empty()) {
    text += "env = { ";
    first = true;
    for (const auto& [name, value] : server["env"].items()) {
      if (!first) text += ", ";
      first = false;
      text += toml_key(name) + " = " + toml_string(value.get<std::string>());
    }
    text += " }";
    text += newline;
  }
  return text;
}

// A key line in one of nuv's tables: its dotted key and the lines its value spans.
struct TomlKeyLines {
  std::vector<std::string> key;
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

// The dotted key that starts `line` (before its '='); nothing for a blank or comment line.
std::optional<std::vector<std::string>> line_key(std::string_view line) {
  line = trim_left(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const auto header = parse_header("[" + std::string(line.substr(0, line.find('='))) + "]");
  if (!header || line.find('=') == std::string_view::npos) return std::nullopt;
  return header->key;
}

// The index of the line that holds byte `at`.
std::size_t line_of(const std::vector<TextLine>& lines, std::size_t at) {
  std::size_t index = 0;
  while (index + 1 < lines.size() && lines[index + 1].begin <= at) ++index;
  return index;
}

// The last line of the value that follows the first '=' of line `first` (arrays and inline
// tables may go on over several lines, and so may multi-line strings).
std::size_t value_last_line(std::string_view text, const std::vector<TextLine>& lines,
                            std::size_t first) {
  std::size_t at = text.find('=', lines[first].begin) + 1;
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
      const std::size_t close = text.find(rest.substr(0, 3), at + 3);
      if (close == std::string_view::npos) return lines.size() - 1;
      at = close + 3;
      while (at < text.size() && text[at] == c) ++at;
      continue;
    }
    if (c == '"' || c == '\'') {
      ++at;
      while (at < text.size() && text[at] != c && text[at] != '\n') {
        if (c == '"' && text[at] == '\\') ++at;
        ++at;
      }
      ++at;
      continue;
    }
    if (c == '#') {
      while (at < text.size() && text[at] != '\n') ++at;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    if (c == '\n' && depth <= 0) break;
    ++at;
  }
  return line_of(lines, at == 0 ? 0 : at - 1);
}

std::vector<TomlKeyLines> table_keys(std::string_view text, const std::vector<TextLine>& lines,
                                     const LineRange& range) {
  std::vector<TomlKeyLines> keys;
  for (std::size_t i = range.first + 1; i <= range.last; ++i) {
    auto key = line_key(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    if (!key) continue;
    const std::size_t last = value_last_line(text, lines, i);
    keys.push_back({std::move(*key), i, last});
    i = last;
  }
  return keys;
}

// One change to the text: [begin, end) becomes `text`. Insertions have begin == end.
struct TextEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

std::string toml_string_array(const Json& values) {
  std::string text = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) text += ", ";
    first = false;
    text += toml_string(value.get<std::string>());
  }
  return text + "]";
}

// The edits that give nuv's existing table nuv's command, args and NUV_HOME and keep every other
// key and sub-table of it as the user wrote them. `document` is the old text parsed.
std::expected<std::vector<TextEdit>, std::string> codex_key_edits(
    std::string_view text, const std::vector<TextLine>& lines, const std::vector<LineRange>& ranges,
    const toml::table& document, const Json& server, std::string_view newline) {
  const LineRange* main = nullptr;
  const LineRange* env_table = nullptr;
  for (const auto& range : ranges) {
    if (range.sub_key.empty() && main == nullptr) main = &range;
    if (range.sub_key == std::vector<std::string>{"env"} && env_table == nullptr)
      env_table = &range;
  }
  if (main == nullptr)
    return std::unexpected(
        "mcp_servers.nuv has sub-tables but no [mcp_servers.nuv] header; change it by hand or "
        "remove it first");
  const toml::table& table = *document["mcp_servers"]["nuv"].as_table();
  const auto keys = table_keys(text, lines, *main);
  const auto find = [&](const std::vector<TomlKeyLines>& in,
                        std::vector<std::string> key) -> const TomlKeyLines* {
    for (const auto& line : in) {
      if (line.key == key) return &line;
    }
    return nullptr;
  };
  std::vector<TextEdit> edits;
  const auto replace = [&](const TomlKeyLines& line, std::string with) {
    edits.push_back({lines[line.first].begin, lines[line.last].end, std::move(with)});
  };
  const auto drop = [&](const TomlKeyLines& line) {
    edits.push_back({lines[line.first].begin, lines[line.last].next, {}});
  };
  const auto insert_after = [&](std::size_t index, const std::string& with) {
    const TextLine& line = lines[index];
    // The file's last line may have no line end of its own.
    if (line.next == line.end) {
      edits.push_back({line.next, line.next, std::string(newline) + with});
    } else {
      edits.push_back({line.next, line.next, with + std::string(newline)});
    }
  };

  const std::string command = server["command"].get<std::string>();
  const TomlKeyLines* command_line = find(keys, {"command"});
  if (command_line == nullptr) {
    insert_after(main->first, "command = " + toml_string(command));
  } else if (table["command"].value<std::string>() != command) {
    replace(*command_line, "command = " + toml_string(command));
  }

  bool args_same = false;
  if (const auto* args = table["args"].as_array(); args && args->size() == server["args"].size()) {
    args_same = true;
    for (std::size_t i = 0; i < args->size(); ++i) {
      if ((*args)[i].value<std::string>() != server["args"][i].get<std::string>())
        args_same = false;
    }
  }
  const TomlKeyLines* args_line = find(keys, {"args"});
  const std::string args_text = "args = " + toml_string_array(server["args"]);
  if (args_line == nullptr) {
    insert_after(command_line ? command_line->last : main->first, args_text);
  } else if (!args_same) {
    replace(*args_line, args_text);
  }

  // NUV_HOME is nuv's; the other variables of env are the user's.
  const std::optional<std::string> home =
      server.contains("env") && server["env"].contains("NUV_HOME")
          ? std::optional<std::string>(server["env"]["NUV_HOME"].get<std::string>())
          : std::nullopt;
  const auto current = table["env"]["NUV_HOME"].value<std::string>();
  if (table["env"] && !table["env"].is_table()) return std::unexpected("its env is not a table");
  if (current == home) return edits;
  const TomlKeyLines* dotted = find(keys, {"env", "NUV_HOME"});
  const TomlKeyLines* inline_env = find(keys, {"env"});
  const std::vector<TomlKeyLines> env_keys =
      env_table ? table_keys(text, lines, *env_table) : std::vector<TomlKeyLines>{};
  const TomlKeyLines* in_env_table = find(env_keys, {"NUV_HOME"});
  const TomlKeyLines* home_line = dotted ? dotted : in_env_table;
  if (home_line) {
    const std::string prefix = home_line == dotted ? "env." : "";
    if (home) {
      replace(*home_line, prefix + "NUV_HOME = " + toml_string(*home));
    } else {
      drop(*home_line);
    }
  } else if (inline_env) {
    std::string entries;
    for (const auto& [name, value] : *table["env"].as_table()) {
      if (name.str() == "NUV_HOME") continue;
      const auto string = value.value<std::string>();
      if (!string) return std::unexpected("its env holds a value that is not a string");
      entries +=
          (entries.empty() ? "" : ", ") + toml_key(name.str()) + " = " + toml_string(*string);
    }
    if (home)
      entries += (entries.empty() ? "" : ", ") + std::string("NUV_HOME = ") + toml_string(*home);
    if (entries.empty()) {
      drop(*inline_env);
    } else {
      replace(*inline_env, "env = { " + entries + " }");
    }
  } else if (home && env_table) {
    insert_after(env_table->last, "NUV_HOME = " + toml_string(*home));
  } else if (home) {
    insert_after(main->last, "env = { NUV_HOME = " + toml_string(*home) + " }");
  }
  return edits;
}

std::string apply_edits(std::string_view text, std::vector<TextEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const auto& edit : edits) {
    out += text.substr(at, edit.begin - at);
    out += edit.text;
    at = edit.end;
  }
  out += text.substr(at);
  return out;
}

// nuv's table without the keys nuv owns: what is left is the user's and must not change.
toml::table users_part(const toml::table& document) {
  const auto* table = document["mcp_servers"]["nuv"].as_table();
  if (table == nullptr) return {};
  toml::table rest = *table;
  rest.erase("command");
  rest.erase("args");
  if (auto* env = rest["env"].as_table()) {
    env->erase("NUV_HOME");
    if (env->empty()) rest.erase("env");
  }
  return rest;
}

std::string parse_error_text(const toml::parse_error& error) {
  std::ostringstream out;
  out << error.description() << " (line " << error.source().begin.line << ", column "
      << error.source().begin.column << ")";
  return out.str();
}

// The document without nuv's server (and without an mcp_servers table left empty by that).
void drop_nuv_server(toml::table& document) {
  if (auto* servers = document["mcp_servers"].as_table()) {
    servers->erase("nuv");
    if (servers->empty()) document.erase("mcp_servers");
  }
}

// True when nuv's table holds nuv's command, args and NUV_HOME (or no NUV_HOME when `server`
// has none); the user's other keys in it do not matter.
bool toml_server_matches(const toml::table& document, const Json& server) {
  const auto* table = document["mcp_servers"]["nuv"].as_table();
  if (table == nullptr) return false;
  const auto command = (*table)["command"].value<std::string>();
  if (!command || *command != server["command"].get<std::string>()) return false;
  const auto* args = (*table)["args"].as_array();
  if (args == nullptr || args->size() != server["args"].size()) return false;
  for (std::size_t i = 0; i < args->size(); ++i) {
    const auto arg = (*args)[i].value<std::string>();
    if (!arg || *arg != server["args"][i].get<std::string>()) return false;
  }
  const Json env = server.value("env", Json::object());
  const auto home = (*table)["env"]["NUV_HOME"].value<std::string>();
  if (env.contains("NUV_HOME")) return home == env["NUV_HOME"].get<std::string>();
  return !home;
}

// ---- files ----------------------------------------------------------------------------------

struct PlannedFile {
  fs::path path;    // as named (user's view)
  fs::path target;  // after symbolic links
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::vector<std::string> actions;
  std::optional<fs::perms> mode;
  fs::path backup;  // <target>.nuv-backup
  std::optional<std::string> backup_text;
  bool refresh_backup = false;  // the old text is the user's own: it becomes the backup
};

fs::path backup_path(const fs::path& target) {
  fs::path backup = target;
  backup += ".nuv-backup";
  return backup;
}

// `path` with every symbolic link along the final component followed, also a dangling one.
std::expected<fs::path, std::string> resolve_links(const fs::path& path) {
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto status = fs::symlink_status(current, ec);
    if (ec || status.type() != fs::file_type::symlink) return current;
    const fs::path link = fs::read_symlink(current, ec);
    if (ec)
      return std::unexpected("cannot read the link " + path_text(current) + ": " + ec.message());
    current = link.is_absolute() ? link : current.parent_path() / link;
  }
  return std::unexpected(path_text(path) + ": too many symbolic links");
}

std::expected<std::optional<std::string>, std::string> read_config(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec && status.type() != fs::file_type::not_found)
    return std::unexpected("cannot read " + path_text(path) + ": " + ec.message());
  if (status.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (status.type() != fs::file_type::regular)
    return std::unexpected(path_text(path) + " is not a regular file");
  const auto size = fs::file_size(path, ec);
  if (ec || size > kConfigSizeLimit)
    return std::unexpected("cannot read " + path_text(path) +
                           (ec ? ": " + ec.message() : ": too large"));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return std::unexpected("cannot read " + path_text(path));
  return std::optional<std::string>(std::move(text));
}

// Writes `text` to a fresh file beside `target` and moves it over `target`, creating the folder;
// a new file gets the usual mode of a settings file.
std::expected<void, std::string> write_atomically(const fs::path& target, std::string_view text,
                                                  std::optional<fs::perms> mode) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec)
    return std::unexpected("cannot create " + path_text(target.parent_path()) + ": " +
                           ec.message());
  return write_file_atomically(target, text,
                               mode.value_or(fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read));
}

std::vector<std::string> split_keep_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t newline = text.find('\n', at);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    lines.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

std::string_view action_name(SetupAction action) {
  switch (action) {
    case SetupAction::Install:
      return "install";
    case SetupAction::Remove:
      return "remove";
    case SetupAction::Check:
      return "check";
  }
  return "install";
}

// A Windows path ("C:\\..." or "\\\\server\\...") with forward slashes, which every shell a host
// runs hooks in takes as they are; on POSIX a back slash is a character of the name and stays.
std::string forward_slashes(std::string_view path) {
  std::string word(path);
  const bool windows_path = (word.size() > 2 && std::isalpha(static_cast<unsigned char>(word[0])) &&
                             word[1] == ':' && (word[2] == '\\' || word[2] == '/')) ||
                            word.starts_with("\\\\");
  if (windows_path) std::replace(word.begin(), word.end(), '\\', '/');
  return word;
}

}  // namespace

std::string setup_command_word(std::string_view path) {
  const std::string word = forward_slashes(path);
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_word_char)) return word;
  return posix_quote(word);
}

std::string setup_argument_word(std::string_view value) {
  const std::string word = forward_slashes(value);
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_word_char)) return word;
  // Inside double quotes sh still expands $, ` and \ (and ! in bash), PowerShell $ and `, cmd
  // % and !; a value without them reads back the same in all three.
  if (word.find_first_of("\"$`\\!%") == std::string::npos) return "\"" + word + "\"";
  return posix_quote(word);
}

bool is_nuv_hook_command(std::string_view command) {
  command = trim_left(command);
  std::string program;
  std::size_t i = 0;
  if (!command.empty() && (command.front() == '\'' || command.front() == '"')) {
    const char quote = command.front();
    for (i = 1; i < command.size(); ++i) {
      if (command[i] == quote) {
        // '\'' continues a single-quoted word, as setup_command_word writes it.
        if (quote == '\'' && command.substr(i, 4) == "'\\''") {
          program += '\'';
          i += 3;
          continue;
        }
        break;
      }
      program += command[i];
    }
    if (i >= command.size()) return false;
    ++i;
  } else {
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') program += command[i++];
  }
  std::replace(program.begin(), program.end(), '\\', '/');
  const std::size_t slash = program.rfind('/');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name != "nuv" && name != "nuv.exe") return false;
  const std::string_view rest = trim_left(command.substr(i));
  if (rest.size() < 4 || rest.substr(0, 4) != "hook") return false;
  return rest.size() == 4 || rest[4] == ' ' || rest[4] == '\t';
}

std::vector<SetupHook> setup_hooks(AgentHost host, std::string_view nuv,
                                   const SetupHookOptions& options) {
  const std::string_view name = agent_host_name(host);
  const auto one = [&](std::string_view event) {
    return Json::array({command_handler(nuv, event, name, options)});
  };
  // Codex and Gemini CLI cannot wake an idle session, so the stop hook itself waits for mail.
  const auto stop = [&](int timeout_scale) {
    if (!options.idle_wait) return one("stop");
    Json handler = Json::object();
    handler["type"] = "command";
    handler["command"] = setup_command_word(nuv) + " hook stop" + hook_tail(name, options) +
                         " --wait " + std::to_string(*options.idle_wait);
    handler["timeout"] = (*options.idle_wait + kIdleWaitMarginSeconds) * timeout_scale;
    return Json::array({std::move(handler)});
  };
  switch (host) {
    case AgentHost::Claude: {
      Json stop_hooks = one("stop");
      Json wait = Json::object();
      wait["type"] = "command";
      wait["command"] = setup_command_word(nuv) + " hook wait" + hook_tail(name, options) +
                        " --timeout " + std::to_string(kWaitSeconds);
      wait["async"] = true;
      wait["asyncRewake"] = true;
      wait["timeout"] = kWaitSeconds;
      stop_hooks.push_back(std::move(wait));
      return {{"SessionStart", "", one("session-start")},
              {"UserPromptSubmit", "", one("prompt")},
              {"PostToolBatch", "", one("post-tool")},
              {"Stop", "", std::move(stop_hooks)},
              {"SessionEnd", "", one("session-end")},
              {"PreToolUse", "Edit|Write|MultiEdit|NotebookEdit|Bash", one("pre-tool")}};
    }
    case AgentHost::Codex:
      return {{"SessionStart", "", one("session-start")},
              {"UserPromptSubmit", "", one("prompt")},
              {"PostToolUse", "", one("post-tool")},
              {"Stop", "", stop(1)},
              {"SessionEnd", "", one("session-end")},
              {"PreToolUse", "apply_patch|Bash", one("pre-tool")}};
    case AgentHost::Gemini:
      return {{"SessionStart", "", one("session-start")},
              {"BeforeAgent", "", one("prompt")},
              {"AfterTool", "", one("post-tool")},
              {"AfterAgent", "", stop(1000)},
              {"SessionEnd", "", one("session-end")},
              {"BeforeTool", "write_file|replace|run_shell_command", one("pre-tool")}};
  }
  return {};
}

Json setup_mcp_server(AgentHost host, std::string_view nuv,
                      const std::optional<std::string>& nuv_home) {
  Json server = Json::object();
  if (host == AgentHost::Claude) server["type"] = "stdio";
  server["command"] = std::string(nuv);
  server["args"] = Json::array({"mcp"});
  Json env = Json::object();
  if (nuv_home) env["NUV_HOME"] = *nuv_home;
  // Claude Code writes an empty env itself; the others get one only when it holds something.
  if (host == AgentHost::Claude || !env.empty()) server["env"] = std::move(env);
  return server;
}

std::expected<std::optional<std::string>, std::string> edit_json_config(
    const std::optional<std::string>& old_text, const std::vector<SetupHook>& hooks,
    const std::optional<Json>& server, bool remove, std::vector<std::string>& actions) {
  Json root = Json::object();
  if (old_text && !is_blank(*old_text)) {
    try {
      root = Json::parse(*old_text);
    } catch (const Json::parse_error& error) {
      return std::unexpected(std::string("not valid JSON: ") + error.what());
    }
    if (!root.is_object()) return std::unexpected("not a JSON object");
  }
  const Json before = root;
  if (!hooks.empty()) {
    if (auto edited = edit_hooks(root, hooks, remove, actions); !edited)
      return std::unexpected(edited.error());
  }
  if (server) {
    if (auto edited = edit_server(root, *server, remove, actions); !edited)
      return std::unexpected(edited.error());
  }
  if (root == before && old_text) return old_text;
  if (root == before && !old_text && remove) return std::optional<std::string>();
  // A removal that leaves nothing: the file goes too (its backup keeps what it held).
  if (remove && root.empty()) return std::optional<std::string>();
  const auto [indent_char, indent_width] = json_indent(old_text.value_or(""));
  std::string text;
  try {
    if (!old_text || is_blank(*old_text)) {
      text = root.dump(indent_width, indent_char) + "\n";
    } else {
      const auto span = JsonScanner(*old_text).document();
      if (!span) return std::unexpected("cannot locate its values: " + span.error());
      JsonStyle style;
      style.multiline = old_text->substr(0, old_text->find_last_not_of(" \t\r\n") + 1).find('\n') !=
                        std::string::npos;
      style.indent_char = indent_char;
      style.indent_width = indent_width;
      text = old_text->substr(0, span->begin);
      splice_json(*old_text, *span, before, root, style, text);
      text += old_text->substr(span->end);
      // The splice must say exactly what the edited document says, or nothing is written.
      if (Json::parse(text) != root) return std::unexpected("the edit did not read back");
    }
  } catch (const Json::exception& error) {
    return std::unexpected(std::string("cannot write it back: ") + error.what());
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<std::optional<std::string>, std::string> edit_codex_toml(
    const std::optional<std::string>& old_text, const Json& server, bool remove,
    std::vector<std::string>& actions) {
  const std::string old = old_text.value_or("");
  toml::parse_result parsed_old = toml::parse(old);
  if (!parsed_old)
    return std::unexpected("not valid TOML: " + parse_error_text(parsed_old.error()));
  toml::table old_document = std::move(parsed_old).table();
  const bool had_server = old_document["mcp_servers"]["nuv"].is_table();
  if (old_document["mcp_servers"]["nuv"] && !had_server)
    return std::unexpected("mcp_servers.nuv is not a table");

  const auto lines = split_lines(old);
  const auto ranges = nuv_tables(old, lines);
  if (had_server && ranges.empty())
    return std::unexpected(
        "mcp_servers.nuv is written without its own [mcp_servers.nuv] header (inline or with "
        "dotted keys); change it by hand or remove it first");
  const std::string_view newline =
      old.find("\r\n") != std::string::npos ? std::string_view("\r\n") : std::string_view("\n");
  const std::string table = codex_table(server, newline);

  std::string text;
  std::size_t at = 0;  // bytes of `old` copied so far
  if (!remove && !ranges.empty()) {
    // An existing table keeps its place and the user's keys and sub-tables in it.
    const auto edits = codex_key_edits(old, lines, ranges, old_document, server, newline);
    if (!edits) return std::unexpected(edits.error());
    text = apply_edits(old, *edits);
    at = old.size();
  }
  for (std::size_t r = 0; remove && r < ranges.size(); ++r) {
    const auto& range = ranges[r];
    std::size_t start = lines[range.first].begin;
    const std::size_t stop = lines[range.last].next;
    const auto blank_line = [&](std::size_t index) {
      return is_blank(
          std::string_view(old).substr(lines[index].begin, lines[index].end - lines[index].begin));
    };
    // The blank line that set the table apart goes with it when another blank line (or the
    // end of the file) follows: setup wrote it so, and two blank lines would be left.
    const bool blank_after = range.last + 1 >= lines.size() || blank_line(range.last + 1);
    if (blank_after && range.first > 0 && blank_line(range.first - 1) &&
        lines[range.first - 1].begin >= at)
      start = lines[range.first - 1].begin;
    text += old.substr(at, start - at);
    at = stop;
  }
  text += old.substr(at);
  if (ranges.empty() && !remove) {
    if (!text.empty() && text.back() != '\n') text += newline;
    if (!text.empty()) text += newline;
    text += table;
  }

  toml::parse_result parsed_new = toml::parse(text);
  if (!parsed_new)
    return std::unexpected("the edit would not be valid TOML (" +
                           parse_error_text(parsed_new.error()) + "); nothing written");
  toml::table new_document = std::move(parsed_new).table();
  if (!remove && !toml_server_matches(new_document, server))
    return std::unexpected("the edit did not produce the [mcp_servers.nuv] table; nothing written");
  if (remove && new_document["mcp_servers"]["nuv"])
    return std::unexpected("mcp_servers.nuv is still there after the edit; nothing written");
  if (!remove && users_part(old_document) != users_part(new_document))
    return std::unexpected(
        "the edit would change the user's own keys in [mcp_servers.nuv]; "
        "nothing written");
  drop_nuv_server(old_document);
  drop_nuv_server(new_document);
  if (old_document != new_document)
    return std::unexpected("the edit would change more than [mcp_servers.nuv]; nothing written");

  if (text == old) return old_text;
  if (remove) {
    actions.push_back("mcp server nuv removed");
    if (is_blank(text)) return std::optional<std::string>();
  } else {
    actions.push_back(had_server ? "mcp server nuv updated" : "mcp server nuv added");
  }
  return std::optional<std::string>(std::move(text));
}

std::string unified_diff(std::string_view old_text, std::string_view new_text,
                         std::string_view path) {
  if (old_text == new_text) return {};
  const auto a = split_keep_lines(old_text);
  const auto b = split_keep_lines(new_text);
  // The common head and tail need no table; the middle is where setup's few entries changed.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  const std::size_t n = a.size() - head - tail;
  const std::size_t m = b.size() - head - tail;
  // Longest common subsequence of the middles, then the edit script from it.
  std::vector<std::vector<std::uint32_t>> lcs(n + 1, std::vector<std::uint32_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                             : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Op {
    char kind;  // ' ', '-', '+'
    std::size_t a_line, b_line;
  };
  std::vector<Op> ops;
  for (std::size_t i = 0; i < head; ++i) ops.push_back({' ', i, i});
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[head + i] == b[head + j]) {
      ops.push_back({' ', head + i, head + j});
      ++i;
      ++j;
    } else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) {
      ops.push_back({'-', head + i, head + j});
      ++i;
    } else {
      ops.push_back({'+', head + i, head + j});
      ++j;
    }
  }
  for (std::size_t k = 0; k < tail; ++k) ops.push_back({' ', head + n + k, head + m + k});

  std::string out = "--- " + (old_text.empty() ? std::string("/dev/null") : std::string(path)) +
                    "\n+++ " + (new_text.empty() ? std::string("/dev/null") : std::string(path)) +
                    "\n";
  constexpr std::size_t kContext = 3;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].kind == ' ') {
      ++k;
      continue;
    }
    // One hunk: from kContext lines before this change to kContext after the last change that
    // is closer than 2 * kContext lines to the one before it.
    const std::size_t begin = k >= kContext ? k - kContext : 0;
    std::size_t end = k;
    std::size_t quiet = 0;
    for (std::size_t x = k; x < ops.size(); ++x) {
      if (ops[x].kind == ' ') {
        if (++quiet > 2 * kContext) break;
      } else {
        quiet = 0;
        end = x;
      }
    }
    const std::size_t stop = std::min(ops.size(), end + 1 + kContext);
    std::size_t a_count = 0, b_count = 0;
    for (std::size_t x = begin; x < stop; ++x) {
      if (ops[x].kind != '+') ++a_count;
      if (ops[x].kind != '-') ++b_count;
    }
    const std::size_t a_start = a_count == 0 ? ops[begin].a_line : ops[begin].a_line + 1;
    const std::size_t b_start = b_count == 0 ? ops[begin].b_line : ops[begin].b_line + 1;
    out += "@@ -" + std::to_string(a_start) + "," + std::to_string(a_count) + " +" +
           std::to_string(b_start) + "," + std::to_string(b_count) + " @@\n";
    for (std::size_t x = begin; x < stop; ++x) {
      const std::string& line = ops[x].kind == '+' ? b[ops[x].b_line] : a[ops[x].a_line];
      out += ops[x].kind;
      out += line;
      if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
    }
    k = stop;
  }
  return out;
}

std::expected<SetupOutcome, std::string> setup_run(const SetupRequest& request) {
  const bool project = request.scope == SetupScope::Project;
  const fs::path base = project ? request.project : request.home;
  const bool remove = request.action == SetupAction::Remove;
  if (request.idle_wait && request.host == AgentHost::Claude)
    return std::unexpected(
        "--idle-wait is for codex and gemini; Claude Code wakes an idle session itself");
  if (request.idle_wait && (*request.idle_wait < 1 || *request.idle_wait > kMaxIdleWaitSeconds))
    return std::unexpected("--idle-wait must be from 1 to " + std::to_string(kMaxIdleWaitSeconds) +
                           " seconds");
  // A project's files are shared: a person's home has no place in them.
  const std::optional<std::string> nuv_home = project ? std::nullopt : request.nuv_home;
  const auto hooks =
      setup_hooks(request.host, request.nuv, SetupHookOptions{nuv_home, request.idle_wait});
  const Json server = setup_mcp_server(request.host, request.nuv, nuv_home);

  // Each file and how its text changes.
  struct FilePlan {
    fs::path path;
    std::vector<SetupHook> hooks;
    bool server = false;
    bool toml = false;
  };
  std::vector<FilePlan> plans;
  switch (request.host) {
    case AgentHost::Claude:
      if (project) {
        plans.push_back({base / ".claude" / "settings.json", hooks, false, false});
        plans.push_back({base / ".mcp.json", {}, true, false});
      } else if (request.claude_config_dir) {
        plans.push_back({*request.claude_config_dir / "settings.json", hooks, false, false});
        plans.push_back({*request.claude_config_dir / ".claude.json", {}, true, false});
      } else {
        plans.push_back({base / ".claude" / "settings.json", hooks, false, false});
        plans.push_back({base / ".claude.json", {}, true, false});
      }
      break;
    case AgentHost::Codex: {
      const fs::path dir = project ? base / ".codex" : request.codex_home.value_or(base / ".codex");
      plans.push_back({dir / "config.toml", {}, true, true});
      plans.push_back({dir / "hooks.json", hooks, false, false});
      break;
    }
    case AgentHost::Gemini: {
      const fs::path dir = project ? base : request.gemini_cli_home.value_or(base);
      plans.push_back({dir / ".gemini" / "settings.json", hooks, true, false});
      break;
    }
  }

  std::vector<PlannedFile> files;
  for (const auto& plan : plans) {
    PlannedFile file;
    file.path = plan.path;
    const auto target = resolve_links(plan.path);
    if (!target) return std::unexpected(target.error() + "; nothing written");
    file.target = *target;
    const auto text = read_config(file.target);
    if (!text) return std::unexpected(text.error() + "; nothing written");
    file.old_text = *text;
    const auto edit = [&](const std::optional<std::string>& old_text, bool removing,
                          std::vector<std::string>& actions) {
      return plan.toml ? edit_codex_toml(old_text, server, removing, actions)
                       : edit_json_config(old_text, plan.hooks,
                                          plan.server ? std::optional<Json>(server) : std::nullopt,
                                          removing, actions);
    };
    const auto edited = edit(file.old_text, remove, file.actions);
    if (!edited) {
      return std::unexpected(path_text(plan.path) + ": " + edited.error() +
                             "; left untouched, nothing written");
    }
    file.new_text = *edited;
    file.backup = backup_path(file.target);
    const auto backup_text = read_config(file.backup);
    if (backup_text) file.backup_text = *backup_text;
    std::vector<std::string> ignored;
    if (remove && file.new_text != file.old_text && file.backup_text) {
      // The file just as setup made it from the backup: the backup's bytes are the way back.
      const auto from_backup = edit(file.backup_text, false, ignored);
      const auto backup_without_nuv = edit(file.backup_text, true, ignored);
      if (from_backup && *from_backup == file.old_text && backup_without_nuv &&
          *backup_without_nuv == file.backup_text)
        file.new_text = file.backup_text;
    }
    if (!remove && file.old_text && file.new_text != file.old_text) {
      // Only a version that holds nothing of nuv's is the user's own to keep.
      const auto without_nuv = edit(file.old_text, true, ignored);
      file.refresh_backup = without_nuv && *without_nuv == file.old_text;
    }
    if (file.old_text) {
      std::error_code ec;
      file.mode = fs::status(file.target, ec).permissions();
      if (ec) file.mode.reset();
    }
    const bool changes = file.new_text != file.old_text;
    if (changes && request.action != SetupAction::Check && !request.dry_run && file.mode &&
        (*file.mode & fs::perms::owner_write) == fs::perms::none) {
      return std::unexpected(path_text(plan.path) +
                             " is read-only; left untouched, nothing written");
    }
    files.push_back(std::move(file));
  }

  SetupOutcome outcome;
  outcome.host = std::string(agent_host_name(request.host));
  outcome.scope = project ? "project" : "user";
  outcome.action = std::string(action_name(request.action));
  outcome.dry_run = request.dry_run;
  const bool write = !request.dry_run && request.action != SetupAction::Check;
  for (auto& file : files) {
    SetupFileChange change;
    change.path = path_text(file.path);
    change.actions = file.actions;
    if (file.new_text == file.old_text) {
      change.change = "unchanged";
    } else {
      outcome.up_to_date = false;
      change.change = !file.old_text ? "created" : !file.new_text ? "deleted" : "updated";
      if (!write)
        change.diff =
            unified_diff(file.old_text.value_or(""), file.new_text.value_or(""), change.path);
    }
    outcome.files.push_back(std::move(change));
  }
  if (request.host == AgentHost::Codex && request.action == SetupAction::Install) {
    outcome.notes.push_back(
        "Codex runs new or changed hooks only after you review them: open /hooks in an "
        "interactive Codex session and trust nuv's hooks (codex exec runs none until then).");
  }
  if (!write) return outcome;

  for (const auto& file : files) {
    if (file.new_text == file.old_text) continue;
    if (file.refresh_backup) {
      if (auto saved = write_atomically(file.backup, *file.old_text, file.mode); !saved)
        return std::unexpected(saved.error());
    }
    if (file.new_text) {
      if (auto written = write_atomically(file.target, *file.new_text, file.mode); !written)
        return std::unexpected(written.error());
    } else {
      std::error_code ec;
      fs::remove(file.target, ec);
      if (ec)
        return std::unexpected("cannot remove " + path_text(file.target) + ": " + ec.message());
    }
    if (remove && file.backup_text && file.new_text == file.backup_text) {
      // The file holds the backup's bytes again: nothing is left to keep.
      std::error_code ec;
      fs::remove(file.backup, ec);
      if (ec)
        return std::unexpected("cannot remove " + path_text(file.backup) + ": " + ec.message());
    }
    if (!file.new_text) {
      // The host's folder left empty goes too (.claude, .codex or .gemini, which setup creates);
      // a folder the user named in CLAUDE_CONFIG_DIR or CODEX_HOME stays.
      const fs::path folder = file.target.parent_path();
      const auto name = folder.filename();
      const bool host_folder = name == ".claude" || name == ".codex" || name == ".gemini";
      std::error_code ec;
      if (host_folder && folder != request.claude_config_dir && folder != request.codex_home &&
          fs::is_empty(folder, ec) && !ec)
        fs::remove(folder, ec);
    }
  }
  return outcome;
}

std::string setup_json(const SetupOutcome& outcome) {
  Json json = Json::object();
  json["host"] = outcome.host;
  json["scope"] = outcome.scope;
  json["action"] = outcome.action;
  json["dry_run"] = outcome.dry_run;
  json["up_to_date"] = outcome.up_to_date;
  Json files = Json::array();
  for (const auto& file : outcome.files) {
    Json entry = Json::object();
    entry["path"] = to_valid_utf8(file.path);
    entry["change"] = file.change;
    entry["actions"] = file.actions;
    if (!file.diff.empty()) entry["diff"] = to_valid_utf8(file.diff);
    files.push_back(std::move(entry));
  }
  json["files"] = std::move(files);
  return json.dump();
}

std::string setup_text(const SetupOutcome& outcome) {
  std::string text;
  const bool would = outcome.dry_run || outcome.action == "check";
  for (const auto& file : outcome.files) {
    text += file.path + ": " + (would && file.change != "unchanged" ? "would be " : "") +
            file.change + "\n";
    for (const auto& action : file.actions) text += "  " + action + "\n";
    text += file.diff;
  }
  for (const auto& note : outcome.notes) text += note + "\n";
  if (outcome.action == "check") {
    text += outcome.up_to_date
                ? "nuv's entries for " + outcome.host + " are installed as setup writes them\n"
                : "nuv's entries for " + outcome.host + " differ from what setup writes\n";
  }
  return text;
}

}  // namespace nuv::cli
