/*
 * Checks dates and times written for the user's locale and zone. Results depend on both, so the
 * tests that compare texts or offsets first fix them with a ScopedLocalTime. Months count from 0
 * in the calls, as the dates below show.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/text/KestrelLocalTime.h"
#include "tests/support/ScopedLocalTime.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(Uses24HourClock, FollowsTheFormattingLocale) {
  {
    ScopedLocalTime t("UTC", "en_US");
    EXPECT_FALSE(Uses24HourClock());
  }
  {
    // The separate blocks end one setting before the next begins.
    ScopedLocalTime t("UTC", "de_DE");
    EXPECT_TRUE(Uses24HourClock());
  }
}

TEST(FormatLocalizedDateTime, StylesMapOntoTheFormatter) {
  ScopedLocalTime t("UTC", "en_US");
  const struct {
    int dateStyle;
    const char* text;
  } dates[] = {
      {1, "1/15/24"},
      {2, "Jan 15, 2024"},
      {3, "January 15, 2024"},
      {4, "Monday, January 15, 2024"},
  };
  for (const auto& d : dates) EXPECT_EQ(Str(FormatLocalizedDateTime(2024, 0, 15, 9, 5, 7, d.dateStyle, 0)), d.text);
  // Style 0 leaves its part out, so with 0 for both date and time nothing remains.
  EXPECT_EQ(Str(FormatLocalizedDateTime(2024, 0, 15, 9, 5, 7, 0, 0)), "");
  // Month 11 is December.
  EXPECT_EQ(Str(FormatLocalDate(2024, 11, 31)), "12/31/24");
}

TEST(FormatLocalizedDateTime, TimeStylesInAFixedLocale) {
  ScopedLocalTime t("UTC", "de_DE");
  // Here a last argument of 0 still prints hours and minutes, and 1 adds the seconds.
  EXPECT_EQ(Str(FormatLocalTime(20, 5, 7, 0)), "20:05");
  EXPECT_EQ(Str(FormatLocalTime(20, 5, 7, 1)), "20:05:07");
  EXPECT_EQ(Str(FormatLocalDateTime(2024, 6, 1, 8, 0, 0)), "01.07.24, 08:00:00");
}

TEST(FormatTimestamp, JanuaryIsMonthZeroInTheLocalZone) {
  ScopedLocalTime t("Asia/Kolkata", "de_DE");
  // The epoch is midnight UTC, so a zone 5:30 ahead shows half past five.
  EXPECT_EQ(Str(FormatTimestamp(0)), "01.01.70, 05:30:00");
  EXPECT_EQ(Str(FormatTimestamp(1704067200)), "01.01.24, 05:30:00");  // 2024-01-01 00:00 UTC
}

TEST(GetUTCOffsetHours, WholeHoursEastPositive) {
  {
    ScopedLocalTime t("Asia/Kolkata", "de_DE");  // +5:30
    // The half hour is cut off, leaving 5 of 5:30.
    EXPECT_EQ(GetUTCOffsetHours(), 5);
  }
  {
    // Zone names of this kind count west as positive, the opposite of the result's sign.
    ScopedLocalTime t("Etc/GMT+5", "de_DE");  // UTC-5
    EXPECT_EQ(GetUTCOffsetHours(), -5);
  }
  {
    ScopedLocalTime t("UTC", "de_DE");
    EXPECT_EQ(GetUTCOffsetHours(), 0);
  }
}

TEST(GetTickCountMs, FollowsTheWallClock) {
  const uint32_t a = GetTickCountMs();
  const uint32_t b = GetTickCountMs();
  // The unsigned difference stays right even if the 32-bit count wraps between the two calls.
  EXPECT_LT(uint32_t(b - a), 1000u);
}

}  // namespace
