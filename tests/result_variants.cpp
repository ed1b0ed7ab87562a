/*
 * Exercises the outcome records that nuv's commands return and the functions that produce them.
 * The serialization cases fill in one record field by field, call nuv::to_json and look for
 * "key":value substrings. Field order and any other fields therefore do not matter, but spacing
 * does: each substring assumes there is no space after the colon. The remaining cases call
 * send_result, list_result, doctor_result and stop_result. They check only properties that hold
 * whatever the home contains, such as how list entries are split or whether doctor's counts agree
 * with its checks.
 */
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "owl/commands.hpp"
#include "tests/support/assert.hpp"

// The enum is expected in snake_case, with NoPerch as "no_perch", and the bool as the bare literal
// false.
TEST(result_variants, test_send_outcome_serializes) {
  const nuv::SendOutcome outcome{
      .target = "test",
      .status = nuv::SendStatus::NoPerch,
      .queued = false,
  };
  const std::string json = nuv::to_json(outcome);
  NUV_ASSERT(json.contains("\"target\":\"test\""));
  NUV_ASSERT(json.contains("\"status\":\"no_perch\""));
  NUV_ASSERT(json.contains("\"queued\":false"));
}

TEST(result_variants, test_ring_outcome_serializes) {
  const nuv::RingOutcome outcome{
      .target = "target",
      .status = nuv::RingStatus::Queued,
      .reply = std::nullopt,
  };
  const std::string json = nuv::to_json(outcome);
  NUV_ASSERT(json.contains("\"status\":\"queued\""));
  // An absent reply must appear as a null value rather than by leaving the key out.
  NUV_ASSERT(json.contains("\"reply\":null"));
}

TEST(result_variants, test_whoami_outcome_serializes) {
  const nuv::WhoamiOutcome outcome{
      .owl_id = "test-agent",
      .is_live = true,
  };
  const std::string json = nuv::to_json(outcome);
  NUV_ASSERT(json.contains("\"owl_id\":\"test-agent\""));
  NUV_ASSERT(json.contains("\"is_live\":true"));
}

TEST(result_variants, test_list_outcome_serializes) {
  const nuv::ListOutcome outcome{
      .online =
          {
              nuv::ListEntry{
                  .id = "agent1",
                  .pending = 3,
                  .state = "listener",
                  .online = true,
                  .is_live = false,
              },
          },
      .offline = {},
  };
  const std::string json = nuv::to_json(outcome);
  NUV_ASSERT(json.contains("\"id\":\"agent1\""));
  // The pending count must be a bare number, not a string.
  NUV_ASSERT(json.contains("\"pending\":3"));
}

TEST(result_variants, test_stop_outcome_serializes) {
  const nuv::StopOutcome outcome{
      .stopped = {"agent1"},
      .mode = nuv::StopMode::Single,
  };
  const std::string json = nuv::to_json(outcome);
  // The stopped ids serialize as an array, and StopMode::Single as "single".
  NUV_ASSERT(json.contains("\"stopped\":[\"agent1\"]"));
  NUV_ASSERT(json.contains("\"mode\":\"single\""));
}

TEST(result_variants, test_doctor_outcome_serializes) {
  const nuv::DoctorOutcome outcome{
      .checks =
          {
              nuv::DoctorCheck{
                  .name = "test-check",
                  .status = "pass",
                  .detail = "all good",
              },
          },
      .pass_count = 1,
      .warn_count = 0,
      .fail_count = 0,
  };
  const std::string json = nuv::to_json(outcome);
  NUV_ASSERT(json.contains("\"name\":\"test-check\""));
  NUV_ASSERT(json.contains("\"pass_count\":1"));
}

TEST(result_variants, test_send_result_no_perch) {
  // A missing perch is a successful outcome with status NoPerch, not an error, so no perch by this
  // name may exist in the home the test runs against.
  const auto result = nuv::send_result("nonexistent-test-perch-xyz", "test-from", "hello");
  ASSERT_TRUE(result.has_value()) << result.error();
  const nuv::SendOutcome& outcome = *result;
  NUV_ASSERT(outcome.status == nuv::SendStatus::NoPerch);
  NUV_ASSERT(!outcome.queued);
}

TEST(result_variants, test_send_result_empty_body) {
  const std::filesystem::path perch = nuv::perch_dir("test-empty-body-perch");
  std::error_code ignored;
  // The perch exists so that the empty-body check, not the missing perch, decides the status; a
  // body of only spaces must count as empty.
  std::filesystem::create_directories(perch, ignored);
  const auto result = nuv::send_result("test-empty-body-perch", "test-from", "   ");
  // The directory is removed before the assertions, so a failing ASSERT_TRUE that returns early
  // still leaves nothing behind; the error code keeps both calls from throwing.
  std::filesystem::remove_all(perch, ignored);
  ASSERT_TRUE(result.has_value()) << result.error();
  const nuv::SendOutcome& outcome = *result;
  NUV_ASSERT(outcome.status == nuv::SendStatus::EmptyMessage);
}

TEST(result_variants, test_list_result_returns_outcome) {
  const nuv::ListOutcome outcome = nuv::list_result(false, false, false);
  // Whatever the home holds, each entry sits in the half its own flag names, and no perch is
  // listed twice.
  std::set<std::string> seen;
  for (const nuv::ListEntry& entry : outcome.online) {
    NUV_ASSERT(entry.online);
    // insert returns false for an id already seen in either half.
    NUV_ASSERT(seen.insert(entry.id).second);
  }
  for (const nuv::ListEntry& entry : outcome.offline) {
    NUV_ASSERT(!entry.online);
    NUV_ASSERT(seen.insert(entry.id).second);
  }
}

TEST(result_variants, test_list_result_online_only) {
  // Setting the first flag asks for online entries only.
  const nuv::ListOutcome outcome = nuv::list_result(true, false, false);
  // Fails with "assertion failed: info.online" or
  // "assertion failed: outcome.offline.is_empty()".
  nuv_test::check_list_online_only(outcome);
}

TEST(result_variants, test_doctor_result_has_checks) {
  const nuv::DoctorOutcome outcome = nuv::doctor_result(false);
  // FAIL returns at once, so an empty check list fails instead of passing the zero-equals-zero
  // comparison below.
  if (outcome.checks.empty()) FAIL() << "doctor should have at least 1 check";
  const std::size_t total =
      std::size_t{outcome.pass_count} + outcome.warn_count + outcome.fail_count;
  ASSERT_EQ(total, outcome.checks.size());
}

TEST(result_variants, test_doctor_result_valid_statuses) {
  const nuv::DoctorOutcome outcome = nuv::doctor_result(false);
  std::size_t passes = 0;
  std::size_t warnings = 0;
  std::size_t failures = 0;
  for (const nuv::DoctorCheck& check : outcome.checks) {
    const bool known = check.status == "pass" || check.status == "warn" || check.status == "fail";
    // Any other status ends the test before the counts are compared.
    if (!known) FAIL() << "unexpected status: " << check.status;
    passes += check.status == "pass";
    warnings += check.status == "warn";
    failures += check.status == "fail";
  }
  // The counts are the statuses' own, not totals that merely add up.
  EXPECT_EQ(passes, outcome.pass_count);
  EXPECT_EQ(warnings, outcome.warn_count);
  EXPECT_EQ(failures, outcome.fail_count);
}

TEST(result_variants, test_stop_result_no_args) {
  // Passing no ID and a false second argument must yield an error, not an outcome.
  const auto result = nuv::stop_result(std::nullopt, false);
  nuv_test::check_stop_no_args(result);  // "assertion failed: result.is_err()"
}

// The thirteen result-variant cases. The six *_serializes cases build an outcome record and
// check substrings of its compact JSON; the seven others call send, list, stop and the doctor
// against the home of whoever runs them (NUV_HOME, else the platform's default).
