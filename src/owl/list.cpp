#include "owl/list.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"

namespace nuv {
namespace {

namespace fs = std::filesystem;

// Orders file names by their bytes. Windows names are UTF-16: comparing code units would put
// U+E000..U+FFFF after the surrogate pairs, so units from 0xD800 up are rotated to give code
// point order, which is the order of the names' UTF-8 bytes.
bool native_name_less(const fs::path& a, const fs::path& b) {
  const auto& x = a.native();
  const auto& y = b.native();
  using Unit = fs::path::value_type;
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](Unit l, Unit r) {
    if constexpr (sizeof(Unit) == 1) {
      return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
    } else {
      const auto key = [](Unit u) {
        const auto v = static_cast<std::uint32_t>(static_cast<std::uint16_t>(u));
        if (v >= 0xE000) return v - 0x800;
        if (v >= 0xD800) return v + 0x2000;
        return v;
      };
      return key(l) < key(r);
    }
  });
}

// The directories in `owlery` (symbolic links followed), by real name; entries that cannot be
// read or whose type cannot be found out are left out.
std::vector<fs::path> perch_names(const fs::path& owlery) {
  std::vector<fs::path> names;
  std::error_code error;
  fs::directory_iterator it(owlery, error);
  if (error) return names;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (is_dir(it->path())) names.push_back(it->path().filename());
  }
  // A failed step ends the listing early; what was read so far still counts.
  return names;
}

}  // namespace

ListOutcome list_result(bool online_only, bool live_only, bool include_psyche) {
  const fs::path owlery = owlery_dir();
  std::vector<fs::path> names = perch_names(owlery);
  std::ranges::sort(names, native_name_less);

  ListOutcome outcome;
  for (const fs::path& name : names) {
    const fs::path perch = owlery / name;
    const std::optional<InfoJson> record = read_info(perch);
    if (record) {
      const OwlState state = record->state;
      if (state == OwlState::Spine || state == OwlState::Touch || state == OwlState::Working) {
        continue;
      }
      if (state == OwlState::Psyche && !include_psyche) continue;
    }
    const bool is_live = record && record->state == OwlState::Live;
    if (live_only && !is_live) continue;
    const bool online = is_perch_dir_live(perch);
    if (!online && (!record || online_only)) continue;

    // The spool is reached through the real name, never through its text form: a name that is
    // not valid UTF-8 would otherwise lead to a second directory named with U+FFFD.
    const auto pending = pending_count(name, owlery);
    ListEntry entry{
        .id = path_text(name),
        .pending = pending && *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0,
        .state = record ? std::string(state_name(record->state)) : std::string("unknown"),
        .online = online,
        .is_live = is_live,
        .cwd = record ? record->cwd : std::nullopt,
        .started = record ? started_seconds(record->started) : std::nullopt,
    };
    (online ? outcome.online : outcome.offline).push_back(std::move(entry));
  }
  return outcome;
}

}  // namespace nuv
