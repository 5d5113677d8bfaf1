// The one writer of sizes, rates, counts and the time left that every window uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "monitor/ui/SizeTexts.h"

namespace {

TEST(SizeTexts, SizesHaveThreeSignificantDigitsAndNeverReadAThousand) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "0 bytes"},
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "0.98 KB"},
      {1536, "1.5 KB"},
      {10 * 1024, "10 KB"},
      {1023 * 1024 + 900, "1 MB"},  // 1023.9 KB would read "1024 KB"
      {482344960, "460 MB"},        // "0.4597/1.4 GB (32%)" as reported: one text for one size
      {int64_t(1.47 * 1073741824.0), "1.47 GB"},
      {int64_t(1.5 * 1073741824.0), "1.5 GB"},
      {3LL << 40, "3 TB"},
      {INT64_MAX, "8 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(RateText(40LL << 20), "40 MB/s");
  EXPECT_EQ(RateText(0), "0 bytes/s");
}

TEST(SizeTexts, TimeLeftAndCounts) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {-1, "0 s left"},      {5, "5 s left"},         {59, "59 s left"},        {89, "1 min left"},
      {90, "2 min left"},    {3599, "1 h left"},      {3900, "1 h 5 min left"}, {36000, "10 h left"},
      {86400, "1 day left"}, {200000, "2 days left"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeLeftText(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(CountText(1, "file", "files"), "1 file");
  EXPECT_EQ(CountText(0, "file", "files"), "0 files");
  EXPECT_EQ(CountText(1234567, "file", "files"), "1,234,567 files");
}

}  // namespace
