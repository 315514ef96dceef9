/*
 * Takes a series of delays from one RetryDelay and checks that they double up to a cap, then that
 * reset returns to the first.
 */
#include "auth/retry_delay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vpntolvek::auth {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RetryDelayTest, DoublesUpToTheMaximumAndStartsOverAfterASuccess) {
  struct Case {
    std::string name;
    nanoseconds initial;
    nanoseconds maximum;
    std::vector<nanoseconds> takes;
  };
  // The cap replaces the doubled value: 60s would become 120s but gives 100s, and 1920s would
  // become 3840s but gives 3600s.
  const std::vector<Case> cases{
      {"doubles, then holds at the maximum", 30s, 100s, {30s, 60s, 100s, 100s}},
      {"reaches the maximum exactly", 30s, 3600s, {30s, 60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}},
      {"initial equal to the maximum", 5s, 5s, {5s, 5s}},
      {"sub-second", 250ms, 1s, {250ms, 500ms, 1s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetryDelay delay(c.initial, c.maximum);
    for (const auto expected : c.takes) EXPECT_EQ(delay.take(), expected);
    // By now each series has reached its maximum, so the next value shows that reset clears the
    // growth.
    delay.reset();
    EXPECT_EQ(delay.take(), c.initial);
  }
}

}  // namespace
}  // namespace vpntolvek::auth
