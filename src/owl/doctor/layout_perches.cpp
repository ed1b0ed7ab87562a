// The home layout check and the stale-perch check.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/info.hpp"
#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "owl/doctor.hpp"
#include "owl/doctor/listing.hpp"

namespace nuv {
namespace {

// The home's subdirectories, in the order they are reported; each part is one component.
struct Subdirectory {
  std::string_view text;
  std::array<std::string_view, 2> parts;
};

constexpr std::array<Subdirectory, 5> kSubdirectories{{
    {"owlery", {"owlery", ""}},
    {"psyches/tracked", {"psyches", "tracked"}},
    {"pulses", {"pulses", ""}},
    {"status", {"status", ""}},
    {"logs_latest", {"logs_latest", ""}},
}};

}  // namespace

CheckResult check_layout() {
  const std::filesystem::path home = home_dir();
  std::string missing;
  for (const Subdirectory& sub : kSubdirectories) {
    std::filesystem::path path = home;
    for (std::string_view part : sub.parts) {
      if (!part.empty()) path /= path_from_utf8(part);
    }
    if (path_exists(path)) continue;
    if (!missing.empty()) missing += ", ";
    missing += sub.text;
  }
  if (missing.empty()) {
    return {"nuv layout", CheckStatus::Pass, "all subdirectories present at " + path_text(home)};
  }
  return {"nuv layout", CheckStatus::Fail, "missing: " + missing};
}

std::vector<CheckResult> check_perches(bool fix) {
  const auto entries = doctor_detail::list_directory(owlery_dir());
  if (!entries) {
    return {{"stale perches", CheckStatus::Warn, "could not read owlery directory"}};
  }

  std::vector<CheckResult> findings;
  std::uint32_t active = 0;
  std::uint32_t stale = 0;
  for (const std::filesystem::path& perch : *entries) {
    if (!is_dir(perch)) continue;
    const std::filesystem::path ready = perch / "ready";
    if (!path_exists(ready)) continue;
    // Unlike the live-perch rule of send and list, a perch without a numeric pid is not
    // given the benefit of the doubt here: only a running owl or parent keeps it active.
    if (owl_holder(perch)) {
      ++active;
      continue;
    }
    ++stale;
    if (fix) {
      // Only the ready file goes: a directory of that name is left (and still reported, as a
      // ready file that will not go is).
      std::error_code ignored;
      const auto kind = std::filesystem::symlink_status(ready, ignored);
      if (!ignored && !std::filesystem::is_directory(kind)) std::filesystem::remove(ready, ignored);
    }
    findings.push_back({"perch:" + path_text(perch.filename()), CheckStatus::Warn,
                        fix ? "stale -- removed ready file" : "stale (pid + parent_pid dead)"});
  }
  if (stale == 0) {
    findings.push_back(
        {"stale perches", CheckStatus::Pass, std::to_string(active) + " active, 0 stale"});
  }
  return findings;
}

}  // namespace nuv
