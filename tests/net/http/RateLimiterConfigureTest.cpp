/*
 * Feeds ConfigRateLimit settings to a RateLimiter and checks the budgets it derives, including for
 * rates that are negative, zero or too large. Configure can be called repeatedly on one limiter,
 * and each call replaces the limits but not the bytes already counted.
 */
#include <gtest/gtest.h>

#include <climits>

#include "config/ConfigSections.h"
#include "net/http/RateLimiter.h"
#include "tests/support/ManualClock.h"

namespace {

TEST(RateLimiterConfigure, TakesTheRateLimitSetting) {
  ManualClock clock;
  RateLimiter limiter;
  ConfigRateLimit setting("uploadLimit");
  setting.enableLimit.Set(true);  // 200 kbps by default
  limiter.Configure(setting);
  // 200 kbps times 128 is 25,600 bytes a second. The window holds ten seconds of that, a slot half
  // a second, and the cap is 1.37 slots.
  EXPECT_EQ(limiter.BytesPerSecond(), 25600);
  EXPECT_EQ(limiter.WindowBudget(), 256000);
  EXPECT_EQ(limiter.SlotBudget(), 12800);
  EXPECT_EQ(limiter.SlotCap(), 17536);
  EXPECT_TRUE(limiter.IsActive());

  // A daily window that covers the whole day.
  setting.limitTimeRange.Set(true);
  setting.startTime.Set(0);
  // Both ends belong to the range, so minutes 0 to 1439 leave no gap.
  setting.endTime.Set(24 * 60 - 1);
  limiter.Configure(setting);
  EXPECT_TRUE(limiter.IsActive());

  // Switching off keeps what the window has counted.
  EXPECT_EQ(limiter.Throttle(1000, false), 1000);
  setting.enableLimit.Set(false);
  limiter.Configure(setting);
  EXPECT_FALSE(limiter.IsActive());
  EXPECT_EQ(limiter.BytesPerSecond(), 0);
  EXPECT_EQ(limiter.WindowBudget(), 0);
  EXPECT_EQ(limiter.WindowTotal(), 1000);
}

TEST(RateLimiterConfigure, OutOfRangeRatesStayUsable) {
  ManualClock clock;
  RateLimiter limiter;
  ConfigRateLimit setting("downloadLimit");
  setting.enableLimit.Set(true);
  setting.rateLimit.Set(INT_MAX);  // would overflow as bytes
  limiter.Configure(setting);
  // A tenth of INT_MAX is the highest rate whose ten-second budget still fits an int.
  EXPECT_EQ(limiter.BytesPerSecond(), INT_MAX / 10);
  setting.rateLimit.Set(-5);
  limiter.Configure(setting);
  EXPECT_FALSE(limiter.IsActive());
  setting.rateLimit.Set(0);
  limiter.Configure(setting);
  EXPECT_FALSE(limiter.IsActive());
}

}  // namespace
