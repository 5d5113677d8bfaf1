#include "foundation/text/KestrelExcerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextExcerpt, LongTextsAreCutBeforeAWholeCharacter) {
  const ScopedKestrelSetting limit(logExcerptBytesSetting, "8");
  const struct {
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"12345678", "12345678"},
      {"123456789", "12345678... (9 bytes)"},
      {"1234567\xc3\xa9", "1234567... (9 bytes)"},      // é would be cut in two
      {"123456\xe2\x82\xac", "123456... (9 bytes)"},    // so would €
      {"12345\xe2\x82\xac" "9", "12345\xe2\x82\xac... (9 bytes)"},
      {std::string("1234\0" "6789", 9), std::string("1234\0" "678... (9 bytes)", 21)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string(TextExcerpt(c.text.data(), c.text.size()).View()), c.excerpt);
  }
  EXPECT_STREQ(TextExcerpt(nullptr).c_str(), "<NULL>");
}

TEST(TextExcerpt, LimitThatIsNoNumberIsTheDefault) {
  for (const char* value : {"", "x", "-5", "0", "12abc"}) {
    const ScopedKestrelSetting limit(logExcerptBytesSetting, value);
    EXPECT_EQ(ExcerptLimit(), 1024u) << value;
  }
}

}  // namespace
