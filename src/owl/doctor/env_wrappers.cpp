// The environment check and the wrapper pid-file check.
#include <cstdint>
#include <cstdlib>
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

// True when the variable exists and its value is Unicode text; an empty value counts.
bool env_is_set(const char* name) {
#ifdef _WIN32
  // The wide form, so that the value is not pushed through the ANSI code page.
  const std::wstring wide(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return false;
  for (const wchar_t* c = value; *c != 0; ++c) {
    if (*c >= 0xD800 && *c <= 0xDBFF) {
      if (c[1] < 0xDC00 || c[1] > 0xDFFF) return false;
      ++c;
    } else if (*c >= 0xDC00 && *c <= 0xDFFF) {
      return false;
    }
  }
  return true;
#else
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value);
#endif
}

}  // namespace

CheckResult check_env() {
  const bool owl = env_is_set("OWL");
  const bool live = env_is_set("LIVE");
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
