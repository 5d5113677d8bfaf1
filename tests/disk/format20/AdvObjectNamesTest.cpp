// The object names of format 2.0: markers, data-object names, the attribute field's
// escaping, the name cipher's vector, the parser and its refusals, duplicate names.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "disk/format20/AdvObjectNames.h"
#include "disk/vocabulary/KeyManager.h"
#include "tests/support/CatchKD.h"

namespace {

// Copies the text by its view, so NUL bytes inside a CStr survive into the comparison and gtest
// can print the value when a check fails.
std::string Str(const CStr& s) { return std::string(s.View()); }
// The bytes of a literal that holds NULs (its terminator left out).
template <size_t N>
std::string Lit(const char (&text)[N]) {
  // N counts the terminator, hence N - 1. The length has to be passed: a std::string built from
  // the bare pointer would stop at the first NUL and make the expected buffers too short.
  return std::string(text, N - 1);
}

TEST(AdvMarkers, BeginWithTheTimeLittleEndianThenRandomDigits) {
  const CStr marker = NewMarker(1600000000);  // 0x5F5E1000
  ASSERT_EQ(marker.Length(), kStandardMarkerLength);
  // The least significant byte comes first: 0x5F5E1000 is written as 00, 10, 5e, 5f.
  EXPECT_EQ(Str(marker).substr(0, 8), "00105e5f");
  for (char c : Str(marker)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << Str(marker);
  // Two of one second share their first 8 digits and differ in the rest.
  std::set<std::string> rests;
  for (int i = 0; i < 50; i++) {
    const std::string m = Str(NewMarker(1600000000));
    EXPECT_EQ(m.substr(0, 8), "00105e5f");
    rests.insert(m.substr(8));
  }
  // The set drops repeats, so a size of 50 means no two markers drawn for the same second were
  // alike.
  EXPECT_EQ(rests.size(), 50u);
  // 0x1234567890 loses its top byte 0x12; the remaining 0x34567890 is written from its low end as
  // 90 78 56 34.
  EXPECT_EQ(Str(NewMarker(int64_t(0x1234567890))).substr(0, 8), "90785634");  // the low 32 bits
}

TEST(AdvMarkers, MarkersMadeOneAfterTheOtherOrderByTheirTime) {
  const CStr marker = NewMarker(1600000000, 0xabcdef);
  // Unlike the time, the fraction follows with its most significant digit first: 0xabcdef fills
  // the six digits after the time as "abcdef".
  EXPECT_EQ(Str(marker).substr(0, 14), "00105e5fabcdef");
  struct Case {
    int64_t secondsA;
    uint32_t fractionA;
    int64_t secondsB;
    uint32_t fractionB;
    // The exact result expected of CompareMarkerTimes(a, b), not just its sign. In the wrap case
    // 0xffffffff is followed by 0: modulo 2^32 the second time is 1 second later, so the answer is
    // -1 although its number is smaller.
    int order;
  } cases[] = {
      {1600000000, 5, 1600000000, 6, -1},
      {1600000000, 0xffffff, 1600000001, 0, -1},
      {0x655555ff, 0xfffff0, 0x65555600, 0x10, -1},  // the low byte wraps: byte order says otherwise
      {1600000001, 0, 1600000000, 0xffffff, 1},
      {0xffffffff, 0, int64_t(0x100000000), 0, -1},  // the low 32 bits wrap
      {1600000000, 7, 1600000000, 7, 0},
  };
  for (const Case& c : cases) {
    const CStr a = NewMarker(c.secondsA, c.fractionA), b = NewMarker(c.secondsB, c.fractionB);
    EXPECT_EQ(CompareMarkerTimes(a.c_str(), b.c_str()), c.order) << Str(a) << " " << Str(b);
    // Swapping the arguments must negate the result, which also checks that equal times give 0
    // both ways.
    EXPECT_EQ(CompareMarkerTimes(b.c_str(), a.c_str()), -c.order) << Str(a) << " " << Str(b);
  }
  // Not made by NewMarker: no order.
  EXPECT_EQ(CompareMarkerTimes("ROOT", Str(marker).c_str()), 0);
  // These 14 digits hold the same full time and fraction as the marker, but the text is too short
  // to be a marker. A result of 0 therefore means either equal times or no known order, and
  // callers can't tell which.
  EXPECT_EQ(CompareMarkerTimes("00105e5fabcdef", Str(marker).c_str()), 0);
}

TEST(AdvMarkers, VectorsComeFromHexDigitPairs) {
  struct Case {
    const char* marker;
    // The 16 bytes expected. Digits past the 32nd are ignored, a last digit without a partner is
    // dropped ("ab1" gives only ab), and a character that is not hex counts as 0, so "7g" becomes
    // 0x70. Bytes without a pair are 0.
    std::string iv;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", Lit("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff")},
      {"00112233445566778899AABBCCDDEEFF0011", Lit("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff")},
      {"ab1", Lit("\xab") + std::string(15, '\0')},
      {"zz7g", Lit("\x00\x70") + std::string(14, '\0')},
      {"ROOT", std::string(16, '\0')},
      {"a", std::string(16, '\0')},
  };
  for (const Case& c : cases) {
    // Left uninitialised, so the zero tail expected for short markers has to be written by
    // MarkerToIV itself.
    unsigned char iv[16];
    MarkerToIV(c.marker, iv);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(iv), 16), c.iv) << c.marker;
  }
}

TEST(AdvNames, DataObjectsAreNamedByMarkerAndBlock) {
  EXPECT_EQ(Str(GetObjectNameForFile("0123", 0)), "FILES/0123/0");
  EXPECT_EQ(Str(GetObjectNameForFile("0123", 7)), "FILES/0123/7");
  // A null marker throws instead of yielding a name with an empty field.
  const KDException e = CatchKD([] { GetObjectNameForFile(nullptr, 0); });
  EXPECT_EQ(e.code, xInvalidMarker);
  EXPECT_EQ(Str(e.errorDetails), "Null marker in GetObjectNameForFile");
}

TEST(AdvNames, AttributeFieldsEscapeAndReadBack) {
  struct Case {
    const char* name;
    // Names and values alternate, each closed by a NUL. The literals are split after "\0" where a
    // digit follows, because "\01234" would be read as the octal escape \012 and then "34".
    std::string buffer;
    // '-' stands for a NUL, so a real hyphen becomes "_-" and an underscore "__"; other escaped
    // bytes become '_' and two lowercase hex digits. The closing NUL is normally left out and
    // restored on decoding. After an empty last value it is kept: "a-1-k-" would decode to three
    // NULs, which is an incomplete pair and refused.
    const char* field;
  } cases[] = {
      {"one item",
       Lit("mtime\0"
           "1234\0"),
       "mtime-1234"},
      {"two items",
       Lit("mtime\0"
           "1\0md5\0"
           "ab\0"),
       "mtime-1-md5-ab"},
      {"hyphen, slash, e-acute",
       Lit("n\0"
           "a-b/c\xc3\xa9\0"),
       "n-a_-b_2fc_c3_a9"},
      {"underscores double",
       Lit("a_b\0"
           "_\0"),
       "a__b-__"},
      {"reserved characters", Lit("k\0\"*:;<=>?@\\\0"), "k-_22_2a_3a_3b_3c_3d_3e_3f_40_5c"},
      {"controls and DEL", Lit("k\0\x01\x7f\0"), "k-_01_7f"},
      {"others stay", Lit("k\0 !#.~AZ09\0"), "k- !#.~AZ09"},
      {"an empty last value keeps its NUL",
       Lit("a\0"
           "1\0k\0\0"),
       "a-1-k--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from a view with its length, since c_str() alone would cut the buffer at its first
    // NUL.
    const CStr buffer(std::string_view(c.buffer));
    EXPECT_EQ(Str(EncodeAttributeString(buffer)), c.field);
    EXPECT_EQ(Str(DecodeAttributeString(c.field)), c.buffer);
  }
  // Shorter than 2 bytes: as it is; empty reads as empty.
  EXPECT_EQ(Str(EncodeAttributeString(CStr(std::string_view("\0", 1)))), Lit("\0"));
  EXPECT_EQ(Str(DecodeAttributeString("")), "");
}

TEST(AdvNames, AttributeFieldsDecodeLeniently) {
  // These fields are read but are not what the encoder writes, so only decoding is checked.
  struct Case {
    const char* field;
    std::string buffer;
  } cases[] = {
      {"k-_C3_A9", Lit("k\0\xc3\xa9\0")},  // uppercase hex
      {"k-_zz", Lit("k\0\0")},             // not hex: 0, and the NULs pair up
      {"k-v_x", Lit("k\0vx\0")},           // one character after '_'
      {"k-v_", Lit("k\0v\0")},             // a '_' at the very end goes
      {"k-v-", Lit("k\0v\0")},             // already ends with a NUL
  };
  for (const Case& c : cases) EXPECT_EQ(Str(DecodeAttributeString(c.field)), c.buffer) << c.field;
  // The decoded buffer must hold an even number of NULs, one for each name and one for each value.
  // "a-b-c" and "k-v-x-" both end up with three, and "_00" decodes to a single one.
  for (const char* odd : {"a-b-c", "k-v-x-", "_00"}) {
    const KDException e = CatchKD([&] { DecodeAttributeString(odd); });
    EXPECT_EQ(e.code, xInvalidFilename) << odd;
    EXPECT_EQ(Str(e.errorDetails), std::string("Invalid attribute string: ") + odd);
  }
}

TEST(AdvNames, PointerNamesAssembleAndParse) {
  // A directory's name carries no size or block, so the 16 passed here vanishes, and empty
  // attributes add no trailing '/'.
  EXPECT_EQ(Str(AssemblePointerObjectName("ROOT", "m1", true, "Docs", 16, 0, "")), "ROOT/m1/dir/Docs");
  EXPECT_EQ(Str(AssemblePointerObjectName("p", "m2", false, "a_b-c.txt", 1234, 0, "mtime-5")),
            "p/m2/file/a_b-c.txt/1234/0/mtime-5");

  struct Case {
    const char* name;
    // The value ParseObjectName returns: true for a data object under FILES/, false for a pointer.
    bool data;
    const char* parent;
    const char* marker;
    const char* leaf;
    bool isDirectory;
    int64_t size;
    int32_t block;
    // Attributes directly follow the name of a directory, but come after size and block for a
    // file. A missing field is null, whereas a missing name is the empty string.
    const char* attributes;  // null: none
  } cases[] = {
      {"0.dir", false, "ROOT", "ROOT", "", true, 0, 0, nullptr},
      {"ROOT/m1/dir/Docs", false, "ROOT", "m1", "Docs", true, 0, 0, nullptr},
      {"ROOT/m1/dir/Docs/mtime-1", false, "ROOT", "m1", "Docs", true, 0, 0, "mtime-1"},
      {"p/m2/file/a_b-c.txt/1234/0", false, "p", "m2", "a_b-c.txt", false, 1234, 0, nullptr},
      {"p/m2/file/x/-5/7/k-v", false, "p", "m2", "x", false, -5, 7, "k-v"},
      {"p/m3/link/x/9/0", false, "p", "m3", "x", false, 9, 0, nullptr},  // any other kind: a file
      {"p/m4/dir", false, "p", "m4", "", true, 0, 0, nullptr},           // a directory without name
      {"FILES/m5/0", true, "FILES", "m5", "", false, 0, 0, nullptr},
      {"FILES/m5/12", true, "FILES", "m5", "", false, 0, 12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedObjectName parsed;
    EXPECT_EQ(ParseObjectName(c.name, parsed), c.data);
    EXPECT_STREQ(parsed.parentMarker, c.parent);
    EXPECT_STREQ(parsed.marker, c.marker);
    EXPECT_STREQ(parsed.name, c.leaf);
    EXPECT_EQ(parsed.isDirectory, c.isDirectory);
    EXPECT_EQ(parsed.size, c.size);
    EXPECT_EQ(parsed.blockSize, c.block);
    if (c.attributes) {
      EXPECT_STREQ(parsed.attributes, c.attributes);
    } else {
      EXPECT_EQ(parsed.attributes, nullptr);
    }
  }
}

TEST(AdvNames, TheParserRefusesBrokenNames) {
  // The prefix has 12 characters and the suffix 4, so 1008 x's bring the name to exactly 1024, the
  // shortest length refused as too long.
  const std::string tooLong = "ROOT/m/file/" + std::string(1024 - 16, 'x') + "/1/0";
  ASSERT_EQ(tooLong.size(), 1024u);
  struct Case {
    std::string name;
    // The text with %s in place of the object name, which is filled in below.
    const char* message;
  } cases[] = {
      {"FILES/m", "Invalid object name: %s"},
      {"FILES/m/x", "Invalid object name: %s"},
      {"ROOT", "Invalid object name: %s"},
      {"ROOT/m", "Invalid object name: %s"},
      {"ROOT/m/file/x.txt", "Invalid object name: %s"},
      {"ROOT/m/file/x.txt/12", "Invalid object name: %s"},
      {"ROOT/m/file/x.txt/12x/0", "Invalid object name: %s"},
      {"ROOT/m/file//12/0", "Invalid object name: %s"},  // an empty field ends the fields
      {"/m/dir/x", "Invalid object name: %s"},
      {tooLong, "Object name too long: %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    ParsedObjectName parsed;
    const KDException e = CatchKD([&] { ParseObjectName(c.name.c_str(), parsed); });
    EXPECT_EQ(e.code, xInvalidFilename);
    std::string expected(c.message);
    // The whole name must appear in the message, even the one of 1024 characters.
    expected.replace(expected.find("%s"), 2, c.name);
    EXPECT_EQ(Str(e.errorDetails), expected);
  }
  ParsedObjectName fits;
  // Dropping the first character leaves 1023, the longest length accepted; the parent simply
  // becomes "OOT".
  const std::string longest = tooLong.substr(1);
  EXPECT_FALSE(ParseObjectName(longest.c_str(), fits));
}

// A listed pointer names one entry of the listed folder: its path is the folder's path,
// '/' and the name, so a name that is empty, "." or ".." (plain or once decrypted) would
// name the folder itself or its parent.
TEST(AdvNames, ListedPointersNameOneLeafOfTheFolder) {
  KeyManager keys;
  keys.Init("secret", "key", nullptr, true, "name key");
  const char* const marker = "00105e5f0123456789abcdef01234567";
  unsigned char iv[kNameIVLength];
  // The vector comes from the same marker that goes into the object name, so ReadListedPointer can
  // derive it again from the name when it decrypts.
  MarkerToIV(marker, iv);
  // Builds a directory pointer whose name field is plain or encrypted.
  auto pointer = [&](const char* name, bool encrypted) {
    const CStr field = encrypted ? keys.EncryptFileName(name, iv) : CStr(name);
    return Str(AssemblePointerObjectName("ROOT", marker, true, field.c_str(), 0, 0, ""));
  };
  struct Case {
    std::string objectName;
    // Whether the reader gets the keys, which is separate from how the name was built: one case
    // hands a plain ".." to a reader that expects encrypted names.
    bool encrypted;
    // The check has to follow decryption: "a/b" hides its slash in the encrypted field, so
    // splitting the object name at '/' can't catch it. Names that merely begin with dots, such as
    // "..." and "..a", are accepted.
    const char* name;  // null: refused
  } cases[] = {
      {pointer("..", false), false, nullptr},
      {pointer(".", false), false, nullptr},
      {"ROOT/m/dir", false, nullptr},  // no name field
      {kRootPointerName, false, nullptr},
      {"ROOT/m/file/../12/0", false, nullptr},
      {pointer("..", true), true, nullptr},
      {pointer(".", true), true, nullptr},
      {pointer("a/b", true), true, nullptr},
      {pointer("...", false), false, "..."},
      {pointer(".profile", false), false, ".profile"},
      {pointer("..", false), true, nullptr},  // not an encrypted name: not whole blocks
      {pointer("..a", true), true, "..a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.objectName);
    ListedPointer listed;
    // Null keys make the reader take the name field as plain text.
    const KeyManager* nameKeys = c.encrypted ? &keys : nullptr;
    if (c.name) {
      EXPECT_NO_THROW(ReadListedPointer(c.objectName.c_str(), nameKeys, listed));
      EXPECT_EQ(Str(listed.name), c.name);
    } else {
      EXPECT_EQ(CatchKD([&] { ReadListedPointer(c.objectName.c_str(), nameKeys, listed); }).code, xInvalidFilename);
    }
  }
  const std::string dots = pointer("..", false);
  ListedPointer listed;
  const KDException e = CatchKD([&] { ReadListedPointer(dots.c_str(), nullptr, listed); });
  // The message quotes the object name as it was listed, not just the leaf that was refused.
  EXPECT_EQ(Str(e.errorDetails), "Invalid object name: " + dots);
}

TEST(AdvNames, DuplicatesTakeTheMarkerBeforeTheExtension) {
  EXPECT_EQ(Str(MakeDuplicateName("/a/x.txt", "m1")), "/a/x-m1.txt");
  EXPECT_EQ(Str(MakeDuplicateName("/a/x.tar.gz", "m1")), "/a/x.tar-m1.gz");
  EXPECT_EQ(Str(MakeDuplicateName("/a.d/readme", "m1")), "/a.d/readme-m1");  // a dot before the last '/' does not count
  // The last dot opens the name, so all of ".profile" counts as the extension and the marker lands
  // in front of it.
  EXPECT_EQ(Str(MakeDuplicateName("/.profile", "m1")), "/-m1.profile");
}

}  // namespace
