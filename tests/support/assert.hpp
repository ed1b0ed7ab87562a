// Assertions whose failure message is "assertion failed: " and the condition's source text.
#pragma once

#include <gtest/gtest.h>

// Ends the running test with "assertion failed: <condition as written>" when it is false.
#define NUV_ASSERT(condition)                               \
  do {                                                      \
    if (!(condition)) FAIL() << "assertion failed: " #condition; \
  } while (false)

// Ends the running test with the error of a failed std::expected, or returns its value.
#define ASSERT_OK(expected_value)                                               \
  do {                                                                          \
    const auto& nuv_ok_ = (expected_value);                                     \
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
