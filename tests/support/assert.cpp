#include "tests/support/assert.hpp"

namespace nuv_test {

void check_list_online_only(const nuv::ListOutcome& outcome) {
  for (const nuv::ListEntry& info : outcome.online) {
    NUV_ASSERT(info.online);
  }
  // The condition's text as the case table words it.
  NUV_ASSERT_AS(outcome.offline.empty(), "outcome.offline.is_empty()");
}

void check_stop_no_args(const std::expected<nuv::StopOutcome, std::string>& result) {
  NUV_ASSERT_AS(!result.has_value(), "result.is_err()");
}

}  // namespace nuv_test
