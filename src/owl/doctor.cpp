/*
 * Runs the doctor's checks in a fixed order and folds their findings into a DoctorOutcome. The
 * outcome holds a count per status and each finding as a DoctorCheck, with its status in text
 * form. nothing_joined_yet is a separate look at the owlery that doctor_result does not call.
 */
#include "owl/doctor.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/owlery.hpp"
#include "common/text.hpp"

namespace nuv {

std::string_view status_text(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "pass";
    case CheckStatus::Warn:
      return "warn";
    case CheckStatus::Fail:
      return "fail";
  }
  // This is reached only for a value outside the three enumerators, and it reports fail.
  return "fail";
}

bool nothing_joined_yet() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(home_dir() / "owlery", error);
  // Any error opening the owlery, including its absence, counts as nothing joined.
  if (error) return true;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // One directory is enough to count as a perch; plain files in the owlery do not count.
    if (is_dir(it->path())) return false;
  }
  return true;
}

DoctorOutcome doctor_result(bool fix) {
  // The layout check goes first: the later checks ask for the owlery and status
  // directories, which creates them, and the layout must be reported as it was found.
  std::vector<CheckResult> findings;
  findings.push_back(check_layout());
  findings.push_back(check_env());
  for (CheckResult& finding : check_perches(fix)) findings.push_back(std::move(finding));
  findings.push_back(check_registry(fix));
  for (CheckResult& finding : check_wrappers(fix)) findings.push_back(std::move(finding));
  for (CheckResult& finding : check_spools()) findings.push_back(std::move(finding));

  DoctorOutcome outcome;
  outcome.checks.reserve(findings.size());
  // Every finding is counted exactly once, so the three counts add up to checks.size().
  for (CheckResult& finding : findings) {
    switch (finding.status) {
      case CheckStatus::Pass:
        ++outcome.pass_count;
        break;
      case CheckStatus::Warn:
        ++outcome.warn_count;
        break;
      case CheckStatus::Fail:
        ++outcome.fail_count;
        break;
    }
    outcome.checks.push_back(DoctorCheck{std::move(finding.name),
                                         std::string(status_text(finding.status)),
                                         std::move(finding.detail)});
  }
  return outcome;
}

}  // namespace nuv
