/*
 * Checks strict UTF-8 validation, the decoding of single characters and the conversion between
 * UTF-8 and other encodings. The inputs are written as byte escapes, so the results do not depend
 * on the encoding of the source. The validator also serves the conversion test, where it confirms
 * that converted text is well formed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelUTF8.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// The rejected rows sit just past a limit: U+10FFFF is F4 8F BF BF and passes, while the next
// value, F4 90 80 80, fails.
TEST(IsValidUTF8, StrictForms) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii\x01\x1f\t", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},       // U+20AC
      {"\xef\xbf\xbd", true},       // U+FFFD
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf0\x9f\x98\x80", true},   // U+1F600
      {"\xef\xbf\xbe", false},      // U+FFFE
      {"\xef\xbf\xbf", false},      // U+FFFF
      {"\xed\xa0\x80", false},      // surrogate
      {"\xc0\xaf", false},          // overlong
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x9f\xbf", false},      // overlong
      {"\xf0\x8f\xbf\xbf", false},  // overlong
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},          // lone continuation
      {"abcdefgh\xc3", false},  // cut short after a fast-path block
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"12345678\xe2\x82\xac"
       "12345678",
       true},
  };
  // The bytes are shown in hex because many rows are not printable text.
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << Str(HexEncode(c.text, std::strlen(c.text)));
}

// A failed decode returns 0 and leaves the cursor where it was, so a caller that loops has to step
// on by itself or it will not advance.
TEST(UTF8DecodeChar, DecodesOneSequence) {
  const struct {
    const char* text;
    int length;
    uint32_t codepoint;
  } cases[] = {
      {"A", 1, 'A'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, '?'},  // beyond the BMP
      {"\x80", 0, 0},                // stray continuation
      {"\xf8\x80\x80\x80", 0, 0},    // lead byte above 0xF7
      {"\xe2\x82", 0, 0},            // cut short by the end of the text
  };
  // The cursor must move by exactly the returned length: the euro sign's three bytes move it by 3
  // and give 0x20AC.
  for (const auto& c : cases) {
    const char* cursor = c.text;
    uint32_t codepoint = 0;
    EXPECT_EQ(UTF8DecodeChar(cursor, codepoint), c.length) << c.text;
    EXPECT_EQ(cursor, c.text + c.length);
    if (c.length) {
      EXPECT_EQ(codepoint, c.codepoint);
    }
  }
}

TEST(ConvertEncoding, BetweenUTF8AndTheSystemEncoding) {
  EXPECT_EQ(Str(SystemEncodingToUTF8("caf\xe9")), "caf\xc3\xa9");
  EXPECT_EQ(Str(UTF8ToSystemEncoding("caf\xc3\xa9")), "caf\xe9");
  // Every byte of the system encoding maps.
  std::string all;
  // Starts at 1 because a zero byte would end the C string early.
  for (int i = 1; i < 256; i++) all += char(i);
  CStr utf8 = SystemEncodingToUTF8(all.c_str());
  EXPECT_TRUE(IsValidUTF8(utf8.c_str()));
  // The way back must restore all 255 bytes, so no two of them may share a character.
  EXPECT_EQ(Str(UTF8ToSystemEncoding(utf8.c_str())), all);
  // Unrepresentable characters become '?'; unreadable text and unknown names "Unknown".
  EXPECT_EQ(Str(UTF8ToSystemEncoding("\xe2\x82\xac 5")), "? 5");
  EXPECT_EQ(Str(UTF8ToSystemEncoding("bad \xff")), "Unknown");
  EXPECT_EQ(Str(ConvertEncoding("x", "no-such-encoding", "UTF-8")), "Unknown");
  // The length is given because the expected text starts with a zero byte, where a plain literal
  // would end.
  EXPECT_EQ(Str(ConvertEncoding("\xc3\xa9", "UTF-8", "UTF-16BE")), std::string("\x00\xe9", 2));
  EXPECT_TRUE(HasNonASCII("a\x80"));
  EXPECT_FALSE(HasNonASCII("abc"));
  EXPECT_FALSE(HasNonASCII(nullptr));
}

}  // namespace
