/*
 * Checks the shortened, printable form in which texts are quoted in the log. The limit comes from
 * a setting that each test overrides for its own scope. It counts the bytes after escaping, and
 * the note appended to a cut text comes on top of it and gives the length of the source.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/text/KestrelExcerpt.h"

namespace {

TEST(TextExcerpt, LongTextsAreCutBeforeAWholeCharacter) {
  const ScopedKestrelSetting limit(logExcerptBytesSetting, "8");
  // With a limit of 8, "1234567" leaves one byte, too few for the two of é, so the cut moves
  // before it. A zero byte takes four as \x00, which after "1234" fills the limit exactly.
  const struct {
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"12345678", "12345678"},
      {"123456789", "12345678... (9 bytes)"},
      {"1234567\xc3\xa9", "1234567... (9 bytes)"},    // é would be cut in two
      {"123456\xe2\x82\xac", "123456... (9 bytes)"},  // so would €
      {"12345\xe2\x82\xac"
       "9",
       "12345\xe2\x82\xac... (9 bytes)"},
      {std::string("1234\0"
                   "6789",
                   9),
       "1234\\x00... (9 bytes)"},  // the escape counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(std::string(TextExcerpt(c.text.data(), c.text.size()).View()), c.excerpt);
  }
  EXPECT_STREQ(TextExcerpt(nullptr).c_str(), "<NULL>");
}

// A quoted text never breaks the line it is quoted in, nor writes terminal controls.
TEST(TextExcerpt, ControlBytesAreEscaped) {
  const ScopedKestrelSetting limit(logExcerptBytesSetting, "16");
  // Escapes are kept whole like characters: 15 bytes plus the two of \n exceed 16, so the newline
  // goes entirely. In the last row x, \n and 13 more bytes make exactly 16.
  const struct {
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
      {"\xc3\xa9\x01", "\xc3\xa9\\x01"},
      {"0123456789abcde\n", "0123456789abcde... (16 bytes)"},  // "\\n" would not fit whole
      {"x\nFAKE LOG LINE!!", "x\\nFAKE LOG LINE... (17 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.excerpt);
    EXPECT_EQ(std::string(TextExcerpt(c.text.data(), c.text.size()).View()), c.excerpt);
  }
  // A long reply quoted at the default limit.
  const ScopedKestrelSetting defaultLimit(logExcerptBytesSetting, "1024");
  // These 8388608 newlines take two bytes each once escaped, so 512 of them fill the limit of
  // 1024.
  const std::string body(8 << 20, '\n');
  const CStr excerpt = TextExcerpt(body.data(), body.size());
  EXPECT_EQ(excerpt.Length(), 1024u + std::strlen("... (8388608 bytes)"));
  EXPECT_EQ(excerpt.Find('\n'), CStr::npos);
}

TEST(TextExcerpt, LimitThatIsNoNumberIsTheDefault) {
  // "12abc" is not read as 12, and zero or a negative number does not count as a limit either.
  for (const char* value : {"", "x", "-5", "0", "12abc"}) {
    const ScopedKestrelSetting limit(logExcerptBytesSetting, value);
    EXPECT_EQ(ExcerptLimit(), 1024u) << value;
  }
}

}  // namespace
