// parse_info_json on arbitrary bytes: never crashes, and a record that parses holds only
// valid UTF-8 text and survives being written back as JSON and parsed again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/info.hpp"
#include "common/text.hpp"

namespace {

// An absent optional becomes JSON null and a present one its value, so the record written below
// carries every field whether or not it was set.
nlohmann::json optional_json(const auto& value) {
  if (!value) return nullptr;
  return *value;
}

// Compares, field by field, exactly the members the record below writes back; a difference in any
// one of them fails the round trip.
bool same(const nuv::InfoJson& a, const nuv::InfoJson& b) {
  return a.owl_id == b.owl_id && a.started == b.started && a.mode == b.mode && a.pid == b.pid &&
         a.session_id == b.session_id && a.state == b.state && a.parent_pid == b.parent_pid &&
         a.parent_id == b.parent_id && a.agent_id == b.agent_id && a.cwd == b.cwd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = nuv::parse_info_json(text);
  if (!record) return 0;

  for (const std::string* member :
       {&record->owl_id, &record->started, &record->mode, &record->session_id}) {
    if (!nuv::is_valid_utf8(*member)) __builtin_trap();
  }
  // A state that state_name cannot name could not be written back below, so a parsed record
  // holding one counts as a failure.
  if (nuv::state_name(record->state).empty()) __builtin_trap();

  nlohmann::json pid;
  // The pid is a two-way variant; whichever alternative it holds is written as itself, so the
  // reparsed record must hold that same alternative for same to agree.
  if (record->pid.index() == 0) {
    pid = std::get<0>(record->pid);
  } else {
    pid = std::get<1>(record->pid);
  }
  const nlohmann::json written = {{"owl_id", record->owl_id},
                                  {"started", record->started},
                                  {"mode", record->mode},
                                  {"pid", pid},
                                  {"session_id", record->session_id},
                                  {"state", nuv::state_name(record->state)},
                                  {"parent_pid", optional_json(record->parent_pid)},
                                  {"parent_id", optional_json(record->parent_id)},
                                  {"agent_id", optional_json(record->agent_id)},
                                  {"cwd", optional_json(record->cwd)}};
  const auto again = nuv::parse_info_json(written.dump());
  if (!again || !same(*again, *record)) __builtin_trap();
  return 0;
}
