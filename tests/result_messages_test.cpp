// The failure messages of the result-variant cases' checks, read by handing the checks wrong
// answers: each must be exactly the message its case promises.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "owl/outcomes.hpp"
#include "tests/support/assert.hpp"

namespace {

// The messages of the failures `check` raises, without the harness's "Failed" heading.
std::vector<std::string> failures_of(const std::function<void()>& check) {
  // Failures raised inside `check` land in this array instead of reaching the running test, so a
  // check that fails as intended does not fail this test.
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The reporter is undone when this scope closes and before the array is read, so this test's
    // own EXPECTs report normally.
    check();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    std::string message = results.GetTestPartResult(i).message();
    // Seven characters is the length of "Failed\n"; a message without that heading is kept whole.
    if (message.starts_with("Failed\n")) message.erase(0, 7);
    messages.push_back(message);
  }
  return messages;
}

nuv::ListEntry entry(const char* id, bool online) {
  // Only id and online vary between entries, so the cases differ in nothing but the online flag.
  return nuv::ListEntry{.id = id, .pending = 0, .state = "live", .online = online, .is_live = true};
}

TEST(ResultCaseMessages, EachCheckFailsWithItsCasesExactMessage) {
  using Stop = std::expected<nuv::StopOutcome, std::string>;
  struct Case {
    const char* name;
    std::function<void()> check;
    std::vector<std::string> messages;
  };
  // An empty message list means the check must pass without raising any failure.
  const Case cases[] = {
      {"online only, as it should be",
       [] { nuv_test::check_list_online_only({.online = {entry("a", true)}, .offline = {}}); },
       {}},
      {"online only, an online entry that is not online",
       [] { nuv_test::check_list_online_only({.online = {entry("a", false)}, .offline = {}}); },
       {"assertion failed: info.online"}},
      {"online only, an offline entry",
       [] { nuv_test::check_list_online_only({.online = {}, .offline = {entry("b", false)}}); },
       {"assertion failed: outcome.offline.is_empty()"}},
      {"stop without arguments, an error as it should be",
       [] { nuv_test::check_stop_no_args(Stop(std::unexpect, "stop requires an ID or --all")); },
       {}},
      {"stop without arguments, an outcome",
       [] {
         // Built from an outcome, this is the success value that the check must reject.
         nuv_test::check_stop_no_args(
             Stop(nuv::StopOutcome{.stopped = {}, .mode = nuv::StopMode::Single}));
       },
       {"assertion failed: result.is_err()"}},
  };
  for (const Case& c : cases) {
    // Whole vectors are compared, so a missing, extra or reordered failure also fails the case,
    // which is named by c.name.
    EXPECT_EQ(failures_of(c.check), c.messages) << c.name;
  }
}

}  // namespace
