/*
 * Converts moments in seconds since 1970 to HTTP and ISO 8601 text and back, using one table for
 * all four directions. The remaining tests fix what happens at the edges: negative times, sloppy
 * but readable texts, and texts that cannot be read.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/text/KestrelDates.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

struct DateCase {
  int64_t time;
  const char* http;
  const char* iso;
};

// 951782400 falls on a leap day that exists only because 2000 is divisible by 400; other century
// years have none.
const DateCase kDates[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT", "1970-01-01T00:00:00.0Z"},
    {784111777, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37.0Z"},  // RFC 7231's example
    {951782400, "Tue, 29 Feb 2000 00:00:00 GMT", "2000-02-29T00:00:00.0Z"},
    {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT", "2099-12-31T23:59:59.0Z"},  // beyond 32 bits
};

TEST(Dates, FormatAndParseBothWays) {
  for (const DateCase& c : kDates) {
    EXPECT_EQ(Str(FormatHTTPDate(c.time)), c.http);
    EXPECT_EQ(Str(FormatISO8601Date(c.time)), c.iso);
    EXPECT_EQ(ParseHTTPDate(c.http), c.time) << c.http;
    EXPECT_EQ(ParseISO8601Date(c.iso), c.time) << c.iso;
  }
}

TEST(Dates, NegativeTimesAreWrittenAsZero) {
  // The time is clamped, so the text is not 23:59:55 on the last day of 1969.
  EXPECT_EQ(Str(FormatHTTPDate(-5)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(Str(FormatISO8601Date(-5)), "1970-01-01T00:00:00.0Z");
}

TEST(Dates, ParseTolerancesAndUnparsableTexts) {
  // The day name is not checked; an unknown month counts as January.
  EXPECT_EQ(ParseHTTPDate("Xyz, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Foo 1994 08:49:37 GMT"), ParseHTTPDate("Sun, 06 Jan 1994 08:49:37 GMT"));
  // Month names are matched with their case, so "nov" is as unknown as "Foo".
  EXPECT_EQ(ParseHTTPDate("Sun, 06 nov 1994 08:49:37 GMT"), ParseHTTPDate("Sun, 06 Jan 1994 08:49:37 GMT"));
  // Fractions and the zone letter are ignored; the text is UTC.
  EXPECT_EQ(ParseISO8601Date("1994-11-06T08:49:37.999Z"), 784111777);
  EXPECT_EQ(ParseISO8601Date("1994-11-06T08:49:37"), 784111777);

  // Both parsers get every text, so a date in one format also has to fail in the other. Month 13
  // is refused here, unlike an unknown month name in an HTTP date.
  const char* unparsable[] = {
      nullptr,
      "",
      "garbage",
      "Sun, 06 Nov 1994",
      "Sun 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49 GMT",
      "1994-11-06",
      "1994-11-06T08:49",
      "1994-13-06T08:49:37Z",
      "99999999999-11-06T08:49:37Z",
  };
  for (const char* text : unparsable) {
    // Zero is also the correct result for the first row of kDates, so a caller cannot tell a
    // failure from the epoch itself.
    EXPECT_EQ(ParseHTTPDate(text), 0) << (text ? text : "(null)");
    EXPECT_EQ(ParseISO8601Date(text), 0) << (text ? text : "(null)");
  }
}

}  // namespace
