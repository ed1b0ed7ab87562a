// Assertions whose failure message is "assertion failed: " and the condition's source text.
#pragma once

#include <expected>
#include <string>

#include <gtest/gtest.h>

#include "owl/outcomes.hpp"

// Ends the running test with "assertion failed: <condition as written>" when it is false.
#define NUV_ASSERT(condition)                                    \
  do {                                                           \
    if (!(condition)) FAIL() << "assertion failed: " #condition; \
  } while (false)

// The same with the condition's text given: "assertion failed: <text>" when it is false.
#define NUV_ASSERT_AS(condition, text)                     \
  do {                                                     \
    if (!(condition)) FAIL() << "assertion failed: " text; \
  } while (false)

// Ends the running test with the error of a failed std::expected, or returns its value.
#define ASSERT_OK(expected_value)                                                             \
  do {                                                                                        \
    const auto& nuv_ok_ = (expected_value);                                                   \
    ASSERT_TRUE(nuv_ok_.has_value()) << "error: " << ::nuv_test::error_text(nuv_ok_.error()); \
  } while (false)

namespace nuv_test {
template <class E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message; }) {
    return error.message;
  } else {
    return std::string(error);
  }
}
}  // namespace nuv_test

namespace nuv_test {

// The checks two result-variant cases make on an operation's answer, apart from the operation
// so that a test can hand them wrong answers: each failure message must be exactly the case's.

// Every online entry is online ("assertion failed: info.online"), and offline is empty
// ("assertion failed: outcome.offline.is_empty()").
void check_list_online_only(const nuv::ListOutcome& outcome);

// The answer is an error ("assertion failed: result.is_err()").
void check_stop_no_args(const std::expected<nuv::StopOutcome, std::string>& result);

}  // namespace nuv_test
