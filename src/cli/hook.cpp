#include "cli/hook.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace nuv::cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::expected<HookInput, std::string> parse_hook_input(std::string_view text) {
  if (trim_unicode_space(text).empty()) return std::unexpected("the hook input is empty");
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("the hook input is not JSON");
  if (!value.is_object()) return std::unexpected("the hook input is not a JSON object");
  HookInput input;
  const std::pair<const char*, std::string*> members[] = {
      {"session_id", &input.session_id},
      {"cwd", &input.cwd},
      {"hook_event_name", &input.hook_event_name},
      {"source", &input.source}};
  for (const auto& [name, target] : members) {
    const auto found = value.find(name);
    if (found == value.end() || found->is_null()) continue;
    if (!found->is_string()) {
      return std::unexpected(std::string("the hook input's ") + name + " is not a string");
    }
    *target = found->get<std::string>();
  }
  return input;
}

std::string id_piece(std::string_view text, std::size_t max) {
  std::string piece;
  for (const char raw : text) {
    if (piece.size() >= max) break;
    const auto c = static_cast<unsigned char>(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      piece.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      piece.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!piece.empty() && piece.back() != '-') {
      piece.push_back('-');
    }
  }
  while (!piece.empty() && piece.back() == '-') piece.pop_back();
  return piece;
}

std::expected<std::string, std::string> choose_owl_id(const HookInput& input,
                                                      const std::optional<std::string>& nuv_owl) {
  if (nuv_owl) return *nuv_owl;
  const std::string session = id_piece(input.session_id, 8);
  if (session.empty()) {
    return std::unexpected("the hook input has no session_id (set NUV_OWL to choose an id)");
  }
  fs::path folder = input.cwd.empty() ? fs::current_path() : path_from_utf8(input.cwd);
  folder = folder.lexically_normal();
  // "/work/proj/" normalises to a path whose last component is empty.
  if (folder.filename().empty()) folder = folder.parent_path();
  std::string project = id_piece(path_text(folder.filename()), 32);
  if (project.empty()) project = "owl";
  return project + "-" + session;
}

std::string shell_quote(std::string_view value) {
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string hook_output(std::string_view event_name, std::string_view context) {
  const json answer = {
      {"hookSpecificOutput", {{"hookEventName", event_name}, {"additionalContext", context}}}};
  return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::size_t context_length(std::string_view text) {
  std::size_t units = 0;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts one code point
    if (c >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
  }
  return units;
}

}  // namespace nuv::cli
