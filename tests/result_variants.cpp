// The thirteen result-variant cases: six build an outcome record and check its
// compact JSON text, seven call an operation against the user's home.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/assert.hpp"
#include "owl/outcomes.hpp"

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

// Ring and whoami are commands of other components; only their records live here.

TEST(result_variants, test_ring_outcome_serializes) {
  const nuv::RingOutcome outcome{
      .target = "target",
      .status = nuv::RingStatus::Queued,
      .reply = std::nullopt,
  };
  const std::string json = nuv::to_json(outcome);
  NUV_ASSERT(json.contains("\"status\":\"queued\""));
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
      .online = {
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
  NUV_ASSERT(json.contains("\"pending\":3"));
}

TEST(result_variants, test_stop_outcome_serializes) {
  const nuv::StopOutcome outcome{
      .stopped = {"agent1"},
      .mode = nuv::StopMode::Single,
  };
  const std::string json = nuv::to_json(outcome);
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
