/*
 * Exercises file name comparison, Unicode normalisation, right-to-left detection and the
 * UTF-8/UTF-16 conversions. The same accented word in composed and decomposed form runs through
 * most of the tests, so that one visible name has two byte sequences. Length limits and malformed
 * input get as much attention as ordinary names, since there the functions fall back to the
 * unchanged input, an empty result or false. Null arguments are checked as well: some functions
 * accept them and others raise an assertion error.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/KDException.h"
#include "foundation/text/KestrelUnicode.h"
#include "tests/support/CatchKD.h"

namespace {

// Five bytes and four UTF-16 units here, against six bytes and five units for the decomposed form
// below.
const char* const kCafeNFC = "caf\xC3\xA9";   // é precomposed
const char* const kCafeNFD = "cafe\xCC\x81";  // e + combining acute
const char* const kCafeUpperNFD = "CAFE\xCC\x81";
const char* const kHebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D";  // shalom
const char* const kArabic = "\xD9\x85\xD9\x84\xD9\x81";          // "file"

// Reduces a comparison result to -1, 0 or 1, because only its sign is checked.
int Sign(int v) { return (v > 0) - (v < 0); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// A name that does not convert sorts before one that does, whichever side it is on. Identical
// bytes still compare equal, even when they are too long to convert.
TEST(KestrelUnicode, CompareFileNamesIgnoresNormalisationAndOptionallyCase) {
  // Each repetition is two bytes but a single UTF-16 unit, so the limit is reached by units and
  // not by bytes.
  const std::string longName = Repeat("\xC3\xA9", 1100);  // 1100 UTF-16 units
  const std::string fullName = Repeat("\xC3\xA9", 1024);  // fills the buffer, no room for the terminator
  const std::string longerName = longName + "x";
  const struct {
    const char* a;
    const char* b;
    bool caseSensitive;
    int sign;
  } cases[] = {
      {kCafeNFC, kCafeNFD, true, 0},
      {kCafeNFD, kCafeNFC, true, 0},
      {kCafeNFC, kCafeNFD, false, 0},
      {kCafeNFD, kCafeNFC, false, 0},
      {kCafeUpperNFD, kCafeNFC, true, -1},  // 'C' < 'c'
      {kCafeUpperNFD, kCafeNFC, false, 0},
      {kCafeNFC, "cafe", true, 1},
      {"Report.txt", "report.TXT", false, 0},
      {"Report.txt", "report.txt", true, -1},
      {"abc", "abd", false, -1},
      {"[", "A", false, -1},               // folded to lower case, as strcasecmp does
      {"abc", longName.c_str(), true, 1},  // the second name does not convert
      {longName.c_str(), "abc", true, -1},
      {longName.c_str(), longerName.c_str(), true, -1},
      {"abc", fullName.c_str(), true, 1},
      {longName.c_str(), longName.c_str(), true, 0},  // identical bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(Sign(CompareFileNames(c.a, c.b, c.caseSensitive)), c.sign)
        << c.a << " / " << c.b << " case " << c.caseSensitive;
}

// A non-shortest UTF-8 form decodes to an ASCII character only in lenient decoders;
// such a name must neither equal nor turn into the real one.
TEST(KestrelUnicode, MalformedUTF8IsNeverReadAsAnotherName) {
  // C0 AF is the overlong form of '/', so a lenient decoder would make both names here the same.
  const std::string overlongSlash = std::string(kCafeNFD) + "\xC0\xAF" + "etc";
  const std::string slash = std::string(kCafeNFD) + "/etc";
  EXPECT_NE(CompareFileNames(overlongSlash.c_str(), slash.c_str(), true), 0);
  EXPECT_EQ(CompareFileNames(overlongSlash.c_str(), overlongSlash.c_str(), false), 0);
  // The name comes back whole: its valid decomposed part is not composed either, as that would
  // yield a mixture of old and new bytes.
  EXPECT_EQ(NormalizeUnicode(overlongSlash.c_str(), false), overlongSlash.c_str());
  // Text that cannot be decoded counts as not normalised, although NormalizeUnicode returns it
  // unchanged. Comparing its input and output would therefore not answer this question.
  EXPECT_FALSE(IsNormalizedUnicode(overlongSlash.c_str(), false));
  const char* latin1 = "caf\xE9";  // a name from an ISO-8859-1 system
  // ASCII letters are still matched without case when the names are not valid UTF-8.
  EXPECT_EQ(CompareFileNames(latin1, "CAF\xE9", false), 0);
  EXPECT_NE(CompareFileNames(latin1, kCafeNFC, false), 0);
  EXPECT_EQ(NormalizeUnicode(latin1, true), latin1);
  EXPECT_FALSE(HasRightToLeftText("\xFF\xFE"));
}

TEST(KestrelUnicode, NormalizeUnicodeConvertsBetweenForms) {
  EXPECT_EQ(NormalizeUnicode(kCafeNFD, false), kCafeNFC);
  EXPECT_EQ(NormalizeUnicode(kCafeNFD, true), kCafeNFD);
  EXPECT_EQ(NormalizeUnicode(kCafeNFC, true), kCafeNFD);
  EXPECT_EQ(NormalizeUnicode(kCafeNFC, false), kCafeNFC);
  // Mixes a decomposed part with one that is already composed; only the first may change, and the
  // Hebrew part has to pass through untouched.
  const std::string path = std::string("/Users/") + kCafeNFD + "/" + kHebrew + "/r\xC3\xA9sum\xC3\xA9.txt";
  const std::string nfc = std::string("/Users/") + kCafeNFC + "/" + kHebrew + "/r\xC3\xA9sum\xC3\xA9.txt";
  EXPECT_EQ(NormalizeUnicode(path.c_str(), false), nfc.c_str());
  EXPECT_EQ(NormalizeUnicode("plain/ascii", true), "plain/ascii");
  // Too long to convert: returned as it is.
  const std::string longNFD = Repeat("e\xCC\x81", 600);  // 1200 UTF-16 units
  EXPECT_EQ(NormalizeUnicode(longNFD.c_str(), false), longNFD.c_str());
  // 500 pairs make 1000 units, which still fit, and each pair composes into one character.
  const std::string fitsNFD = Repeat("e\xCC\x81", 500);
  EXPECT_EQ(NormalizeUnicode(fitsNFD.c_str(), false), Repeat("\xC3\xA9", 500).c_str());

  EXPECT_TRUE(IsNormalizedUnicode(kCafeNFD, true));
  EXPECT_FALSE(IsNormalizedUnicode(kCafeNFD, false));
  EXPECT_TRUE(IsNormalizedUnicode(nullptr, false));
  EXPECT_TRUE(IsASCIIText(nullptr));
  EXPECT_FALSE(IsASCIIText(kCafeNFC));

  // Unlike the two checks above, which accept null, normalising a null path is a caller error.
  KDException e = CatchKD([] { NormalizeUnicode(nullptr, false); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "0 != path");
}

TEST(KestrelUnicode, RightToLeftText) {
  EXPECT_TRUE(HasRightToLeftText(kHebrew));
  EXPECT_TRUE(HasRightToLeftText(kArabic));
  // One right-to-left run is enough, even when the text begins and ends with Latin letters.
  EXPECT_TRUE(HasRightToLeftText((std::string("Report ") + kHebrew + ".txt").c_str()));  // mixed
  EXPECT_FALSE(HasRightToLeftText(kCafeNFC));
  EXPECT_FALSE(HasRightToLeftText("Report.txt"));
  EXPECT_FALSE(HasRightToLeftText(nullptr));
}

// Sizes count the terminator, in units for UTF-16 and in bytes for UTF-8. A conversion that does
// not fit returns false and leaves an empty string, never a shortened one.
TEST(KestrelUnicode, ConversionsRoundTripAndRefuseWhatDoesNotFit) {
  char16_t wide[8];
  // Starts at -1 so that a length that was never written would show.
  int length = -1;
  ASSERT_TRUE(UTF8ToUTF16(kCafeNFD, wide, 8, &length));
  EXPECT_EQ(length, 5);
  EXPECT_EQ(wide[4], u'\u0301');
  // The terminator matters for the next step: UTF16ToUTF8 gets no length and has to find the end
  // by itself.
  EXPECT_EQ(wide[5], 0);
  char narrow[16];
  ASSERT_TRUE(UTF16ToUTF8(wide, narrow, sizeof narrow));
  EXPECT_STREQ(narrow, kCafeNFD);
  EXPECT_FALSE(UTF16ToUTF8(wide, narrow, 6));  // 6 bytes and the terminator
  EXPECT_STREQ(narrow, "");

  EXPECT_FALSE(UTF8ToUTF16(kCafeNFD, wide, 5, &length));  // 5 units leave no terminator
  EXPECT_EQ(wide[0], 0);
  // A buffer of one unit holds just the terminator, so only the empty string fits.
  EXPECT_FALSE(UTF8ToUTF16("abc", wide, 1, &length));
  EXPECT_TRUE(UTF8ToUTF16("", wide, 1, &length));
  EXPECT_EQ(length, 0);

  auto alloc = UTF8ToUTF16Alloc(kCafeNFC, &length);
  ASSERT_TRUE(alloc);
  // The composed accent is one unit, so four units come before the terminator at index 4.
  EXPECT_EQ(length, 4);
  EXPECT_EQ(alloc[4], 0);
  CStr back;
  EXPECT_TRUE(UTF16ToUTF8CStr(alloc.get(), back));
  EXPECT_EQ(back, kCafeNFC);
  EXPECT_EQ(UTF16ToCStr(alloc.get()), kCafeNFC);
  alloc = UTF8ToUTF16Alloc("", &length);
  ASSERT_TRUE(alloc);
  EXPECT_EQ(alloc[0], 0);
  EXPECT_TRUE(UTF16ToUTF8CStr(alloc.get(), back));
  EXPECT_TRUE(back.IsEmpty());

  // 0xD800 must be followed by a low surrogate, and 'b' is none, so the text has no valid UTF-8
  // form. One function reports this as false, the other as an empty string.
  const char16_t loneSurrogate[] = {u'a', 0xD800, u'b', 0};
  EXPECT_FALSE(UTF16ToUTF8CStr(loneSurrogate, back));
  EXPECT_TRUE(UTF16ToCStr(loneSurrogate).IsEmpty());

  // The assertion text names the offending parameter, which shows that the intended check fired.
  EXPECT_STREQ(CatchKD([&] { UTF8ToUTF16(nullptr, wide, 8, nullptr); }).errorDetails.c_str(), "0 != str");
  EXPECT_STREQ(CatchKD([&] { UTF8ToUTF16("a", nullptr, 8, nullptr); }).errorDetails.c_str(), "0 != result");
  EXPECT_STREQ(CatchKD([&] { UTF16ToUTF8CStr(nullptr, back); }).errorDetails.c_str(), "0 != wstr");
  EXPECT_STREQ(CatchKD([&] { UTF8ToUTF16Alloc(nullptr, nullptr); }).errorDetails.c_str(), "0 != str");
}

}  // namespace
