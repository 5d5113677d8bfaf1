// kd-test-labels: threads
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/http/RateLimiter.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SteppingClock.h"

namespace {

using namespace std::chrono_literals;

class Limiter : public ::testing::Test {
 protected:
  // Starts Throttle on another thread; the test moves the clock until it returns.
  std::future<int> ThrottleAsync(int n, bool partial) {
    return std::async(std::launch::async, [=, this] { return limiter_.Throttle(n, partial); });
  }
  // Advances the clock one slot at a time, each time the call sleeps, until it returns;
  // answers the number of slots it waited.
  int SlotsUntilDone(std::future<int>& call) {
    for (int slots = 0; slots < 100; slots++) {
      // Until the call sleeps or returns.
      while (clock_.Waiters() == 0 && call.wait_for(1ms) != std::future_status::ready) {
      }
      if (call.wait_for(0ms) == std::future_status::ready) return slots;
      const int64_t woken = clock_.FinishedWaits();
      clock_.Advance(RateLimiter::kSlotMs);
      while (clock_.FinishedWaits() == woken) std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "Throttle did not return";
    return -1;
  }

  ManualClock clock_;
  RateLimiter limiter_;
};

TEST_F(Limiter, BudgetsFollowTheRate) {
  limiter_.SetLimits(200 * 128, false, 0, 0);  // 200 kbps
  EXPECT_EQ(limiter_.BytesPerSecond(), 25600);
  EXPECT_EQ(limiter_.WindowBudget(), 256000);
  EXPECT_EQ(limiter_.SlotBudget(), 12800);
  EXPECT_EQ(limiter_.SlotCap(), 17536);
  EXPECT_TRUE(limiter_.IsActive());
}

TEST_F(Limiter, DailyWindowIncludesBothEnds) {
  const struct {
    int minute, start, end;
    bool active;
  } cases[] = {
      {23 * 60 + 30, 1320, 420, true}, {6 * 60, 1320, 420, true},  {12 * 60, 1320, 420, false},
      {1320, 1320, 420, true},         {420, 1320, 420, true},     {421, 1320, 420, false},
      {9 * 60, 540, 1020, true},       {17 * 60, 540, 1020, true}, {539, 540, 1020, false},
      {1021, 540, 1020, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateLimiter::MinuteInWindow(c.minute, c.start, c.end), c.active) << c.minute << " " << c.start;
  }
}

TEST_F(Limiter, WithoutARateNothingIsCounted) {
  EXPECT_FALSE(limiter_.IsActive());
  EXPECT_EQ(limiter_.Throttle(1 << 30, true), 1 << 30);
  EXPECT_EQ(limiter_.WindowTotal(), 0);
}

TEST_F(Limiter, GrantUpToTheSlotCapPassesAtOnce) {
  limiter_.SetLimits(25600, false, 0, 0);
  EXPECT_EQ(limiter_.Throttle(17536, true), 17536);
  EXPECT_EQ(limiter_.WindowTotal(), 17536);
}

TEST_F(Limiter, ArrivedBytesBeyondTheCapWaitUntilTheyAreAllCharged) {
  limiter_.SetLimits(25600, false, 0, 0);
  auto call = ThrottleAsync(20000, false);
  // The slot's share now, the rest in the next slot.
  EXPECT_EQ(SlotsUntilDone(call), 1);
  EXPECT_EQ(call.get(), 20000);
  EXPECT_EQ(limiter_.WindowTotal(), 20000);
}

TEST_F(Limiter, PartialGrantChargesOnlyWhatIsSent) {
  limiter_.SetLimits(25600, false, 0, 0);
  // The sender may send the slot's share at once; only that is charged.
  EXPECT_EQ(limiter_.Throttle(20000, true), 12800);
  EXPECT_EQ(limiter_.WindowTotal(), 12800);
  // The rest waits for the next slot.
  auto call = ThrottleAsync(7200, true);
  EXPECT_EQ(SlotsUntilDone(call), 1);
  EXPECT_EQ(call.get(), 7200);
  EXPECT_EQ(limiter_.WindowTotal(), 20000);
}

TEST_F(Limiter, ConfigureTakesKilobitsPerSecond) {
  limiter_.Configure(true, 200, false, 0, 0);
  EXPECT_EQ(limiter_.BytesPerSecond(), 25600);
  EXPECT_EQ(limiter_.WindowBudget(), 256000);
  EXPECT_EQ(limiter_.SlotBudget(), 12800);
  EXPECT_EQ(limiter_.SlotCap(), 17536);
  limiter_.Configure(false, 200, true, 1, 2);
  EXPECT_FALSE(limiter_.IsActive());
  EXPECT_EQ(limiter_.WindowBudget(), 0);
  // A rate too large for the window's 32-bit count is cut, not wrapped.
  limiter_.Configure(true, 1 << 30, false, 0, 0);
  EXPECT_GT(limiter_.WindowBudget(), 0);
  EXPECT_TRUE(limiter_.IsActive());
}

TEST_F(Limiter, WindowBudgetHoldsBackUntilOldSlotsExpire) {
  limiter_.SetLimits(1000, false, 0, 0);  // window 10000, slot 500, cap 685
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(limiter_.Throttle(600, false), 600);
    clock_.Advance(RateLimiter::kSlotMs);
  }
  EXPECT_EQ(limiter_.WindowTotal(), 9600);
  // 600 more fit the slot cap but not the window: 500 now, 100 in the next slot, and
  // the call returns once the first slot drops out of the window, 10 s after it began.
  auto call = ThrottleAsync(600, false);
  EXPECT_EQ(SlotsUntilDone(call), 4);
  EXPECT_EQ(call.get(), 600);
}

TEST_F(Limiter, WindowIsEmptyAfterTenQuietSeconds) {
  limiter_.SetLimits(1000, false, 0, 0);
  EXPECT_EQ(limiter_.Throttle(600, false), 600);
  clock_.Advance(10000);
  EXPECT_EQ(limiter_.Throttle(680, false), 680);
  EXPECT_EQ(limiter_.WindowTotal(), 680);
}

TEST_F(Limiter, SwitchingTheLimitOffReleasesAWaitingCallAfterItsSleep) {
  limiter_.SetLimits(1000, false, 0, 0);
  auto call = ThrottleAsync(30000, false);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  limiter_.SetLimits(0, false, 0, 0);
  clock_.Advance(RateLimiter::kSlotMs);
  EXPECT_EQ(call.get(), 30000);
  EXPECT_EQ(limiter_.WindowTotal(), 30000);  // the rest charged at once
}

TEST_F(Limiter, ClockGoingBackDoesNotBlockTransfers) {
  clock_.Advance(100000);
  RateLimiter limiter;
  limiter.SetLimits(1000, false, 0, 0);
  EXPECT_EQ(limiter.Throttle(600, false), 600);
  clock_.Advance(-50000);
  EXPECT_EQ(limiter.Throttle(80, false), 80);
  EXPECT_EQ(limiter.WindowTotal(), 680);
}

TEST_F(Limiter, DirectionsNeverWaitForEachOther) {
  RateLimiterPair pair;
  pair.upload.SetLimits(1000, false, 0, 0);
  pair.download.SetLimits(1000, false, 0, 0);
  // An upload waits for the window (holding its limiter's lock while it sleeps) ...
  auto upload = std::async(std::launch::async, [&] { return pair.upload.Throttle(5000, false); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // ... while downloads go on against their own window.
  EXPECT_EQ(pair.download.Throttle(600, false), 600);
  EXPECT_EQ(pair.download.WindowTotal(), 600);
  pair.upload.SetLimits(0, false, 0, 0);
  clock_.Advance(RateLimiter::kSlotMs);
  EXPECT_EQ(upload.get(), 5000);
}

// ---- sustained rate, on simulated time ----

// The minute of the day that the limiters of these tests see.
std::atomic<int> g_minuteOfDay{12 * 60};
int TestMinuteOfDay() { return g_minuteOfDay.load(); }

class LimiterRate : public ::testing::Test {
 protected:
  struct Grant {
    int64_t atMs;
    int bytes;
  };

  // Moves `seconds` of clock time through the limiter as one transfer would: a sender
  // asks for 64 KiB and sends what it is granted (partial), a receiver charges each
  // 16 KiB piece that arrived (whole).
  std::vector<Grant> Transfer(RateLimiter& limiter, bool partial, int seconds) {
    std::vector<Grant> grants;
    const int64_t end = clock_.Elapsed() + seconds * 1000;
    int pending = 0;
    while (clock_.Elapsed() < end) {
      if (pending == 0) pending = partial ? 65536 : 16384;
      const int got = limiter.Throttle(pending, partial);
      grants.push_back({clock_.Elapsed(), got});
      pending -= got;
    }
    return grants;
  }

  // Every 10 s window that starts at a slot boundary from `fromMs` (after the first
  // burst) until 10 s before the last grant carried within `tolerance` of `budget`.
  static void ExpectWindowsHold(const std::vector<Grant>& grants, int64_t fromMs, int budget, double tolerance) {
    ASSERT_FALSE(grants.empty());
    const int64_t last = grants.back().atMs - 10000;
    int windows = 0;
    for (int64_t t = fromMs; t <= last; t += RateLimiter::kSlotMs, windows++) {
      int64_t sum = 0;
      for (const Grant& g : grants) {
        if (g.atMs >= t && g.atMs < t + 10000) sum += g.bytes;
      }
      EXPECT_NEAR(double(sum), double(budget), budget * tolerance) << "window from " << t << " ms";
    }
    EXPECT_GT(windows, 20);
  }

  SteppingClock clock_;
};

TEST_F(LimiterRate, EachDirectionHoldsItsWindowAtTheLimit) {
  RateLimiterPair pair;
  pair.upload.Configure(true, 200, false, 0, 0);    // 25,600 bytes a second
  pair.download.Configure(true, 800, false, 0, 0);  // 102,400 bytes a second
  int64_t start = clock_.Elapsed();
  ExpectWindowsHold(Transfer(pair.upload, true, 60), start + 10000, 256000, 0.03);
  EXPECT_EQ(pair.download.WindowTotal(), 0);
  start = clock_.Elapsed();
  ExpectWindowsHold(Transfer(pair.download, false, 60), start + 10000, 1024000, 0.03);
}

TEST_F(LimiterRate, DailyRangeLimitsOnlyInsideIt) {
  RateLimiter limiter;
  limiter.SetMinuteOfDaySource(TestMinuteOfDay);
  limiter.Configure(true, 200, true, 9 * 60, 17 * 60);
  g_minuteOfDay = 20 * 60;  // outside: nothing is counted and nothing waits
  EXPECT_FALSE(limiter.IsActive());
  for (int i = 0; i < 1000; i++) EXPECT_EQ(limiter.Throttle(65536, true), 65536);
  EXPECT_EQ(clock_.Elapsed(), 0);
  EXPECT_EQ(limiter.WindowTotal(), 0);
  g_minuteOfDay = 12 * 60;  // inside
  EXPECT_TRUE(limiter.IsActive());
  const int64_t start = clock_.Elapsed();
  ExpectWindowsHold(Transfer(limiter, true, 40), start + 10000, 256000, 0.03);
}

}  // namespace
