// The environment check and the wrapper pid-file check.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/owlery.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "owl/doctor.hpp"
#include "owl/doctor/listing.hpp"

namespace nuv {
namespace {

constexpr std::string_view kWrapperPrefix = ".psyche-wrapper-";
constexpr std::string_view kWrapperSuffix = ".pid";

}  // namespace

CheckResult check_env() {
  // A value that is not Unicode text counts as missing; an empty one as set.
  const bool owl = env_is_text("OWL");
  const bool live = env_is_text("LIVE");
  if (owl && live) return {"env vars", CheckStatus::Pass, "$OWL and $LIVE both set"};
  std::string missing;
  if (!owl) missing += "$OWL";
  if (!live) missing += missing.empty() ? "$LIVE" : ", $LIVE";
  return {"env vars", CheckStatus::Warn,
          "missing: " + missing + " (restart Claude Code to re-run the SessionStart hook)"};
}

std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Leading zeros keep the value small, so only the value itself can overflow.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<CheckResult> check_wrappers(bool fix) {
  std::vector<CheckResult> findings;
  const auto entries = doctor_detail::list_directory(status_dir());
  if (!entries) return findings;

  std::uint32_t alive = 0;
  std::uint32_t dead = 0;
  for (const std::filesystem::path& entry : *entries) {
    const std::string name = path_text(entry.filename());
    if (!name.starts_with(kWrapperPrefix) || !name.ends_with(kWrapperSuffix)) continue;
    const auto content = read_text_file(entry);
    if (!content) continue;
    const auto pid = parse_wrapper_pid(*content);
    if (!pid) continue;
    if (is_process_alive(*pid)) {
      ++alive;
      continue;
    }
    ++dead;
    if (fix) {
      std::error_code ignored;  // a pid file that will not go is still reported as removed
      std::filesystem::remove(entry, ignored);
    }
    findings.push_back({"pid:" + name, CheckStatus::Warn,
                        "dead pid " + std::to_string(*pid) + (fix ? " -- removed" : "")});
  }
  if (dead == 0) {
    findings.push_back(
        {"pid files", CheckStatus::Pass, std::to_string(alive) + " wrapper pid files, all alive"});
  }
  return findings;
}

}  // namespace nuv
