/*
 * Covers hex, Base64 and URL encoding together with their decoders. Base64 is written in two
 * alphabets, the standard one and one for names, and the decoder reads both without being told
 * which. Most tests compare against fixed texts, one round-trips every byte value, and one asks
 * for outputs too long for a string. The decoders are lenient, so the tests also pin what a bad
 * character or a cut-off ending turns into.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const unsigned char bytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(Str(HexEncode(bytes, sizeof bytes)), "00017f80abff");
  EXPECT_EQ(Str(HexEncode(bytes, 0)), "");

  unsigned char out[8] = {};
  // The result is the number of bytes written, half the number of digits.
  EXPECT_EQ(HexDecode("00017F80abFF", out), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string(reinterpret_cast<const char*>(bytes), 6));
  // Non-hex characters count as 0; a trailing odd digit is not written.
  unsigned char guard[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // "zz" gives 0x00, "1g" gives 0x10 and the single "7" gives nothing, so the third guard byte
  // keeps its mark.
  EXPECT_EQ(HexDecode("zz1g7", guard), 2u);
  EXPECT_EQ(guard[0], 0x00);
  EXPECT_EQ(guard[1], 0x10);
  EXPECT_EQ(guard[2], 0xEE);
}

// One text with its form in each alphabet. In these rows the two differ only in the padding, '='
// against '_'.
struct Base64Case {
  const char* plain;
  const char* standard;
  const char* nameSafe;
};

// RFC 4648 section 10, and the same in the name-safe alphabet.
const Base64Case kRFC4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg__"},
    {"fo", "Zm8=", "Zm8_"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg__"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE_"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"abc", "YWJj", "YWJj"},
    {"ab", "YWI=", "YWI_"},
    {"a", "YQ==", "YQ__"},
};

TEST(Base64, RFC4648VectorsInBothAlphabets) {
  for (const Base64Case& c : kRFC4648) {
    const size_t n = std::strlen(c.plain);
    EXPECT_EQ(Str(Base64Encode(c.plain, n)), c.standard) << c.plain;
    EXPECT_EQ(Str(Base64Encode(c.plain, n, kNameSafePad, kNameSafeChar62, kNameSafeChar63)), c.nameSafe) << c.plain;
    EXPECT_EQ(Str(Base64Decode(c.standard)), c.plain) << c.standard;
    EXPECT_EQ(Str(Base64Decode(c.nameSafe)), c.plain) << c.nameSafe;
  }
}

TEST(Base64, CharactersSixtyTwoAndSixtyThreeFollowTheAlphabet) {
  // The 24 bits split into the six-bit groups 62, 63, 62, 63, so the output consists of just the
  // two characters that differ between the alphabets.
  const unsigned char bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(Str(Base64Encode(bytes, 3)), "+/+/");
  EXPECT_EQ(Str(Base64Encode(bytes, 3, kNameSafePad, kNameSafeChar62, kNameSafeChar63)), "[][]");
  char buffer[16];
  // Two bytes leave the groups 62, 63 and 60, the last filled up with two zero bits; 60 is '8' and
  // one pad completes the four. The buffer also needs room for the closing zero byte.
  Base64EncodeBuffer(bytes, 2, buffer);
  EXPECT_STREQ(buffer, "+/8=");
  Base64EncodeBuffer(bytes, 2, buffer, kNameSafePad, kNameSafeChar62, kNameSafeChar63);
  EXPECT_STREQ(buffer, "[]8_");
}

TEST(Base64, EveryByteValueRoundTripsThroughBothAlphabets) {
  std::string all;
  for (int i = 0; i < 256; i++) all += char(i);
  // These lengths leave 2, 0 and 1 bytes after the last full group of three, so they end in one,
  // no and two pad characters.
  for (size_t length : {size_t(254), size_t(255), size_t(256)}) {
    CStr standard = Base64Encode(all.data(), length);
    CStr nameSafe = Base64Encode(all.data(), length, kNameSafePad, kNameSafeChar62, kNameSafeChar63);
    EXPECT_EQ(standard.Length(), Base64EncodedLength(length));
    EXPECT_EQ(Str(Base64Decode(standard.c_str())), all.substr(0, length));
    EXPECT_EQ(Str(Base64Decode(nameSafe.c_str())), all.substr(0, length));
  }
}

TEST(Base64, DecodeEdgeCases) {
  // The marks show which bytes the decoder touched.
  unsigned char out[8] = {0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(Base64DecodeBuffer("YWJ", out), 0u);  // three characters or fewer: nothing
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(Base64DecodeBuffer("YQ==", out), 1u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 0x55);  // nothing written past the count
  EXPECT_EQ(Base64DecodeBuffer("YQ__", out), 1u);
  EXPECT_EQ(out[0], 'a');
  // Characters outside both alphabets count as 0.
  EXPECT_EQ(Base64DecodeBuffer("A*A*", out), 3u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(Str(Base64Decode(nullptr)), "");
}

struct URLCase {
  const char* text;
  bool spaceAsPlus;
  bool encodeSlash;
  const char* expected;
};

// The slash is missing from this set, so a '/' that stays in the output stays because of
// encodeSlash being false.
constexpr const char* kStorageSafe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!~*'()";

// Output lengths past a string's 32-bit limit used to wrap around to a small buffer that
// the encoder then overran. They are refused before any input is read.
TEST(Encoding, OutputsPastTheStringLimitAreRefused) {
  // Only eight bytes exist behind the huge lengths passed below, so an encoder that began to read
  // would run off the array. Counted modulo 2^32, the outputs would be 2, 0 and 4 characters long.
  static const char small[8] = "abcdefg";
  struct Case {
    const char* name;
    std::function<void()> encode;
  } cases[] = {
      {"hex of 2 GiB + 1", [] { HexEncode(small, (size_t(1) << 31) + 1); }},
      {"hex of 4 GiB", [] { HexEncode(small, size_t(1) << 32); }},
      {"base64 of 3 GiB + 3", [] { Base64Encode(small, (size_t(3) << 30) + 3); }},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    try {
      c.encode();
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, 1) << c.name;
      // A result of 0 from this rfind means the details begin with the text; what follows it is
      // left open.
      EXPECT_EQ(std::string(e.errorDetails.c_str()).rfind("CStr error (5)", 0), 0u) << c.name;
    }
  }
  // Ends the capture and gives stdout back; the captured text is dropped.
  testing::internal::GetCapturedStdout();
}

TEST(URLEncode, KeepsSafeBytesAndEncodesTheRest) {
  // Escapes are written with lowercase digits, one per byte, so the two-byte é becomes %c3%a9.
  // Blank and slash follow their own flags.
  const URLCase cases[] = {
      {" ", true, false, "+"},
      {" ", false, false, "%20"},
      {"a/b c", false, false, "a/b%20c"},
      {"a/b c", true, true, "a%2fb+c"},
      {"caf\xc3\xa9", false, false, "caf%c3%a9"},
      {"x=1&y=2", false, false, "x%3d1%26y%3d2"},
      {"Plain-Name_1.txt", true, true, "Plain-Name_1.txt"},
      {"", true, true, ""},
  };
  for (const URLCase& c : cases)
    EXPECT_EQ(Str(URLEncode(c.text, c.spaceAsPlus, c.encodeSlash, kStorageSafe)), c.expected) << c.text;
  EXPECT_EQ(Str(URLEncode(nullptr, true, true, kStorageSafe)), "");
  // A blank in the caller's safe set stays.
  EXPECT_EQ(Str(URLEncode("a b", true, false, "ab ")), "a b");
}

TEST(URLDecode, DecodesEscapesAndStopsAtACutEscape) {
  // An escape cut off by the end of the text is dropped, as in "abc%4", while a complete one
  // without hex digits, as in "%zz", is kept as it stands.
  const struct {
    const char* text;
    bool plusAsSpace;
    const char* expected;
  } cases[] = {
      {"a%2Fb%2fc", false, "a/b/c"},       {"a+b", true, "a b"},    {"a+b", false, "a+b"},
      {"caf%c3%a9", false, "caf\xc3\xa9"}, {"abc%4", false, "abc"}, {"abc%", false, "abc"},
      {"100%zz", false, "100%zz"},         {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(URLDecode(c.text, c.plusAsSpace)), c.expected) << c.text;
}

}  // namespace
