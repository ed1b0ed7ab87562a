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

Json command_handler(std::string_view nuv, std::string_view event, std::string_view host) {
  Json handler = Json::object();
  handler["type"] = "command";
  handler["command"] =
      setup_command_word(nuv) + " hook " + std::string(event) + " --host " + std::string(host);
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
  } else if (*current != server) {
    *current = server;
    actions.push_back("mcp server nuv updated");
  }
  return {};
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
};

std::vector<LineRange> nuv_tables(std::string_view text, const std::vector<TextLine>& lines) {
  std::vector<std::pair<std::size_t, bool>> headers;  // line index, is nuv's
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
      headers.emplace_back(i, ours);
      continue;
    }
    if (!trim_left(line).empty() && trim_left(line).front() == '[') {
      headers.emplace_back(i, false);  // a header we cannot read is someone else's table
      continue;
    }
    inside = opens_multiline(line);
  }
  std::vector<LineRange> ranges;
  for (std::size_t h = 0; h < headers.size(); ++h) {
    if (!headers[h].second) continue;
    const std::size_t first = headers[h].first;
    const std::size_t stop = h + 1 < headers.size() ? headers[h + 1].first : lines.size();
    std::size_t last = first;
    for (std::size_t i = first + 1; i < stop; ++i) {
      const std::string_view line =
          trim_left(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
      if (!line.empty() && line.front() != '#') last = i;
    }
    ranges.push_back({first, last});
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
  const auto* env_table = (*table)["env"].as_table();
  const std::size_t env_size = env_table == nullptr ? 0 : env_table->size();
  if (env_size != env.size()) return false;
  for (const auto& [name, value] : env.items()) {
    const auto got = (*env_table)[name].value<std::string>();
    if (!got || *got != value.get<std::string>()) return false;
  }
  return table->size() == (env.empty() ? 2u : 3u);
}

// ---- files ----------------------------------------------------------------------------------

struct PlannedFile {
  fs::path path;    // as named (user's view)
  fs::path target;  // after symbolic links
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  std::vector<std::string> actions;
  std::optional<fs::perms> mode;
};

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

}  // namespace

std::string setup_command_word(std::string_view path) {
  std::string word(path);
  // Only a Windows path ("C:\\..." or "\\\\server\\...") has back slashes to turn; on POSIX one
  // is a character of the file name.
  const bool windows_path = (word.size() > 2 && std::isalpha(static_cast<unsigned char>(word[0])) &&
                             word[1] == ':' && (word[2] == '\\' || word[2] == '/')) ||
                            word.starts_with("\\\\");
  if (windows_path) std::replace(word.begin(), word.end(), '\\', '/');
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_word_char)) return word;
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

std::vector<SetupHook> setup_hooks(AgentHost host, std::string_view nuv) {
  const std::string_view name = agent_host_name(host);
  const auto one = [&](std::string_view event) {
    return Json::array({command_handler(nuv, event, name)});
  };
  switch (host) {
    case AgentHost::Claude: {
      Json stop = one("stop");
      Json wait = Json::object();
      wait["type"] = "command";
      wait["command"] = setup_command_word(nuv) + " hook wait --host claude --timeout " +
                        std::to_string(kWaitSeconds);
      wait["async"] = true;
      wait["asyncRewake"] = true;
      wait["timeout"] = kWaitSeconds;
      stop.push_back(std::move(wait));
      return {{"SessionStart", "", one("session-start")},
              {"UserPromptSubmit", "", one("prompt")},
              {"PostToolBatch", "", one("post-tool")},
              {"Stop", "", std::move(stop)},
              {"SessionEnd", "", one("session-end")},
              {"PreToolUse", "Edit|Write|MultiEdit|NotebookEdit", one("pre-tool")}};
    }
    case AgentHost::Codex:
      return {{"SessionStart", "", one("session-start")},
              {"UserPromptSubmit", "", one("prompt")},
              {"PostToolUse", "", one("post-tool")},
              {"Stop", "", one("stop")},
              {"SessionEnd", "", one("session-end")},
              {"PreToolUse", "apply_patch", one("pre-tool")}};
    case AgentHost::Gemini:
      return {{"SessionStart", "", one("session-start")},
              {"BeforeAgent", "", one("prompt")},
              {"AfterTool", "", one("post-tool")},
              {"AfterAgent", "", one("stop")},
              {"SessionEnd", "", one("session-end")},
              {"BeforeTool", "write_file|replace", one("pre-tool")}};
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
    text = root.dump(indent_width, indent_char);
  } catch (const Json::type_error& error) {
    return std::unexpected(std::string("cannot write it back: ") + error.what());
  }
  const bool newline = !old_text || old_text->empty() || old_text->back() == '\n';
  if (newline) text += '\n';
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
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const auto& range = ranges[r];
    std::size_t start = lines[range.first].begin;
    const std::size_t stop = lines[range.last].next;
    const auto blank_line = [&](std::size_t index) {
      return is_blank(
          std::string_view(old).substr(lines[index].begin, lines[index].end - lines[index].begin));
    };
    if (remove || r > 0) {
      // The blank line that set the table apart goes with it when another blank line (or the
      // end of the file) follows: setup wrote it so, and two blank lines would be left.
      const bool blank_after = range.last + 1 >= lines.size() || blank_line(range.last + 1);
      if (blank_after && range.first > 0 && blank_line(range.first - 1) &&
          lines[range.first - 1].begin >= at)
        start = lines[range.first - 1].begin;
      text += old.substr(at, start - at);
    } else {
      text += old.substr(at, start - at);
      text += table;
    }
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
  const auto hooks = setup_hooks(request.host, request.nuv);
  const Json server = setup_mcp_server(request.host, request.nuv, request.nuv_home);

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
      plans.push_back({base / ".claude" / "settings.json", hooks, false, false});
      plans.push_back({project ? base / ".mcp.json" : base / ".claude.json", {}, true, false});
      break;
    case AgentHost::Codex: {
      const fs::path dir = project ? base / ".codex" : request.codex_home.value_or(base / ".codex");
      plans.push_back({dir / "config.toml", {}, true, true});
      plans.push_back({dir / "hooks.json", hooks, false, false});
      break;
    }
    case AgentHost::Gemini:
      plans.push_back({base / ".gemini" / "settings.json", hooks, true, false});
      break;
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
    const auto edited =
        plan.toml ? edit_codex_toml(file.old_text, server, remove, file.actions)
                  : edit_json_config(file.old_text, plan.hooks,
                                     plan.server ? std::optional<Json>(server) : std::nullopt,
                                     remove, file.actions);
    if (!edited) {
      return std::unexpected(path_text(plan.path) + ": " + edited.error() +
                             "; left untouched, nothing written");
    }
    file.new_text = *edited;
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
  if (!write) return outcome;

  for (const auto& file : files) {
    if (file.new_text == file.old_text) continue;
    if (file.old_text) {
      fs::path backup = file.target;
      backup += ".nuv-backup";
      if (auto saved = write_atomically(backup, *file.old_text, file.mode); !saved)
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
  if (outcome.action == "check") {
    text += outcome.up_to_date
                ? "nuv's entries for " + outcome.host + " are installed as setup writes them\n"
                : "nuv's entries for " + outcome.host + " differ from what setup writes\n";
  }
  return text;
}

}  // namespace nuv::cli
