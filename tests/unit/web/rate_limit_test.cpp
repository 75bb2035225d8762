// The per-client rate limit on a clock the test moves.
#include "internal/orv42/web/frame/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orv42::web {
namespace {

using namespace std::chrono_literals;

TEST(ClientRateLimiterTest, ABurstThenTheSteadyRateForEachClientApart) {
  ManualClock clock;
  ClientRateLimiter limit(clock, 2, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limit.Take("a"), 0) << i;
  EXPECT_EQ(limit.Take("a"), 1);  // half a second until the next request: told as one whole second
  EXPECT_EQ(limit.Take("b"), 0);  // another client has a burst of its own
  clock.Advance(500ms);
  EXPECT_EQ(limit.Take("a"), 0);
  EXPECT_EQ(limit.Take("a"), 1);
  // A long pause fills the bucket to the burst, never beyond.
  clock.Advance(1h);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limit.Take("a"), 0) << i;
  EXPECT_GT(limit.Take("a"), 0);
}

TEST(ClientRateLimiterTest, SlowRatesTellTheWholeWait) {
  ManualClock clock;
  ClientRateLimiter limit(clock, 0.1, 1);
  EXPECT_EQ(limit.Take("a"), 0);
  EXPECT_EQ(limit.Take("a"), 10);
  clock.Advance(4s);
  EXPECT_EQ(limit.Take("a"), 6);
}

TEST(ClientRateLimiterTest, ZeroTurnsItOff) {
  ManualClock clock;
  ClientRateLimiter limit(clock, 0, 1);
  EXPECT_FALSE(limit.enabled());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(limit.Take("a"), 0);
}

TEST(ClientRateLimiterTest, AFullTableForgetsIdleClientsElseNewcomersShareOneBucket) {
  ManualClock clock;
  ClientRateLimiter limit(clock, 1, 2, 3);
  for (const char* c : {"a", "b", "c"}) {
    EXPECT_EQ(limit.Take(c), 0);
    EXPECT_EQ(limit.Take(c), 0);
  }
  // The table is full of clients that used their burst: newcomers share one bucket.
  EXPECT_EQ(limit.Take("d"), 0);
  EXPECT_EQ(limit.Take("e"), 0);
  EXPECT_GT(limit.Take("f"), 0);
  // Known clients keep their own.
  EXPECT_GT(limit.Take("a"), 0);
  // Once their buckets are full again they are forgotten and a newcomer gets its own.
  clock.Advance(10s);
  EXPECT_EQ(limit.Take("g"), 0);
  EXPECT_EQ(limit.Take("g"), 0);
  EXPECT_GT(limit.Take("g"), 0);
}

}  // namespace
}  // namespace orv42::web
