// doctor: the fixed series of health checks and their findings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owl/outcomes.hpp"

namespace nuv {

enum class CheckStatus { Pass, Warn, Fail };

// "pass", "warn" or "fail".
std::string_view status_text(CheckStatus status);

// One finding of one check.
struct CheckResult {
  std::string name;
  CheckStatus status = CheckStatus::Pass;
  std::string detail;
};

// Runs layout, env, perches, registry, wrappers and spools in that order and counts the
// findings. With `fix`, stale ready files, dead wrapper pid files and dead registry rows go.
DoctorOutcome doctor_result(bool fix);

// True when nothing has joined this home yet: its owlery holds no directory (no perch), or it
// is missing. The layout check fails on such a home, whose layout joining makes.
bool nothing_joined_yet();

// The five home subdirectories; exactly one finding.
CheckResult check_layout();
// OWL and LIVE in the environment; exactly one finding.
CheckResult check_env();
// Ready perches whose pid and parent are both dead; one or more findings.
std::vector<CheckResult> check_perches(bool fix);
// Registered agents probed for a live process and an answering address; exactly one finding.
CheckResult check_registry(bool fix);
// Wrapper pid files in the status directory whose process is dead; zero or more findings.
std::vector<CheckResult> check_wrappers(bool fix);
// Spools over 100 messages or 512000 bytes of bodies; zero or more findings.
std::vector<CheckResult> check_spools();

// A wrapper pid file's content: optional white space, an optional "+", digits, at most
// 4294967295, optional white space. Nothing for anything else.
std::optional<std::uint32_t> parse_wrapper_pid(std::string_view text);

}  // namespace nuv
