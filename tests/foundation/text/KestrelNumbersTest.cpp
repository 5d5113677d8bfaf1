// kd-test-labels: threads
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/KestrelNumbers.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ScopedLocalTime.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(FormatWithThousands, GroupsOfThree) {
  // A full leading group gets no comma in front, as 100000 shows, and a negative number gives an
  // empty text.
  const struct {
    int64_t number;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {100000, "100,000"},
      {9223372036854775807LL, "9,223,372,036,854,775,807"},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(FormatWithThousands(c.number)), c.text) << c.number;
}

TEST(FormatByteSize, EachUnitStrictlyAboveItsBound) {
  const int64_t KB = 1024, MB = KB * KB, GB = MB * KB, TB = GB * KB;
  // A size equal to a unit is still written in the one below: 1024 stays in bytes and 1025 becomes
  // "1 KB", with the fraction cut off. GB and TB carry two decimals, and nothing larger than TB is
  // used. The flag matters only for zero.
  const struct {
    int64_t size;
    bool emptyForZero;
    const char* text;
  } cases[] = {
      {0, true, ""},
      {0, false, "0 bytes"},
      {1024, false, "1024 bytes"},
      {1025, false, "1 KB"},
      {MB, false, "1024 KB"},
      {MB + 1, false, "1 MB"},
      {GB, false, "1024 MB"},
      {GB + GB / 2, false, "1.50 GB"},
      {TB, false, "1024.00 GB"},
      {3 * TB, false, "3.00 TB"},
      {5000 * TB, false, "5000.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(FormatByteSize(c.size, c.emptyForZero)), c.text) << c.size;
}

TEST(Clock, SecondsSinceCountsFromNow) {
  const int64_t now = GetCurrentTime();
  EXPECT_GT(now, 1600000000);
  // The clock may advance between the calls, so the result is held between bounds and not compared
  // with exactly 100.
  EXPECT_GE(SecondsSince(now - 100), 100);
  EXPECT_LE(SecondsSince(now - 100), GetCurrentTime() - (now - 100));
}

TEST(AdjustForDaylightSaving, AddsAnHourOnlyFromSummerToWinter) {
  ScopedLocalTime zone("Europe/Berlin", "de_DE");
  const int64_t july = 1720000000;     // 2024-07-03, summer time
  const int64_t january = 1705000000;  // 2024-01-11, standard time
  int64_t t = january;
  // The first argument is the moment compared against, the second is changed in place, and the
  // result tells whether it was. The opposite direction does not take an hour off.
  EXPECT_TRUE(AdjustForDaylightSaving(july, t));
  EXPECT_EQ(t, january + 3600);
  t = july;
  EXPECT_FALSE(AdjustForDaylightSaving(january, t));
  EXPECT_EQ(t, july);
  t = july;
  EXPECT_FALSE(AdjustForDaylightSaving(july, t));
  EXPECT_EQ(t, july);
}

TEST(Counters, StartAtOneAndNeverRepeatAcrossThreads) {
  // This needs a process in which no id has been drawn yet; an earlier call anywhere in it would
  // move the start.
  EXPECT_EQ(NewUniqueId(), 1);
  EXPECT_EQ(AllocateOperationID(), 1);  // a counter of its own
  constexpr int kThreads = 4, kEach = 5000;
  // Sized before the threads start, so the outer vector never moves. Each thread appends only to
  // its own inner vector, and no lock is needed.
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<GuardedThread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kEach; i++) seen[t].push_back(NewUniqueId());
    });
  // The results may be read only once every thread has finished.
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // The id 1 was used up above, so 20000 draws must run from 2 to 20001. With both ends right and
  // no duplicates, there can be no gaps either.
  EXPECT_EQ(all.front(), 2);
  EXPECT_EQ(all.back(), 1 + kThreads * kEach);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
