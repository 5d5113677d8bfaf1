// Object names of the Compatible and 1.0 formats both ways, the names a conversion gives
// to invalid UTF-8, and the repair of short AppleDouble companions (no storage).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "disk/simple/KestrelDiskConverter.h"
#include "disk/simple/KestrelDiskSimple.h"
#include "disk/simple/SimpleObjectNames.h"
#include "foundation/text/KestrelUTF8.h"
#include "tests/support/CatchKD.h"

namespace {

// Copies the whole view rather than a C text, so zero bytes inside attribute strings take part in
// the comparisons.
std::string Str(const CStr& s) { return std::string(s.View()); }

// Each row is checked in both directions. A name starts with the number of path components, then
// has a "." for each further "/", and ends with the kind. "/My Docs/a_b.txt" has two components,
// so it begins with "2."; its "_" doubles to "__", its own "." becomes "_-" so that it can't be
// taken for a separator, and ".file" closes it. Control characters, bytes from 0x7f up and some
// punctuation become "_" with two hex digits.
TEST(LegacyNames, PathsBecomeNamesAndBack) {
  const struct {
    const char* path;
    int kind;
    const char* name;
  } cases[] = {
      {"/My Docs/a_b.txt", kSimpleFile, "2.My Docs.a__b_-txt.file"},
      {"/a.b", kSimpleFile, "1.a_-b.file"},
      {"", kSimpleDirectory, "0.dir"},
      {"/docs", kSimpleDirectory, "1.docs.dir"},
      {"/caf\xc3\xa9", kSimpleFile, "1.caf_c3_a9.file"},
      {"/q\"*:;<=>?@", kSimpleFile, "1.q_22_2a_3a_3b_3c_3d_3e_3f_40.file"},
      {"/tab\tdel\x7f", kSimpleFile, "1.tab_09del_7f.file"},
      {"/a/b/c/d/e/f/g", kSimpleDirectory, "7.a.b.c.d.e.f.g.dir"},
      {"/~!#$%&'()+,-[]^`{|}", kSimpleFile, "1.~!#$%&'()+,-[]^`{|}.file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(MakeLegacyName(c.path, c.kind)), c.name);
    // Starts at a value that is no kind, so the check below passes only if the call sets it.
    int kind = -1;
    // A file or directory name carries no attributes, and the caller's string must then be left as
    // it was.
    CStr attributes("untouched");
    EXPECT_EQ(Str(LegacyPathFromName(0, c.name, kind, &attributes)), c.path);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(Str(attributes), "untouched");
    ValidateLegacyName(c.name);
  }
  // The number counts the components of the entries inside the directory, not of the directory
  // itself: "/docs" is "1.docs.dir", but what lies in it starts with "2.docs.".
  EXPECT_EQ(Str(GetLegacyListingPrefix("")), "1.");
  EXPECT_EQ(Str(GetLegacyListingPrefix("/docs")), "2.docs.");
  EXPECT_EQ(Str(GetLegacyListingPrefix("/My Docs/x.y")), "3.My Docs.x_-y.");
}

// An attribute string is a run of names and values, each closed by a zero byte. Writing drops the
// very last zero and escapes the others as "_00", so "x\0y\0" becomes "x_00y", and "k\0\0", whose
// value is empty, becomes "k_00".
TEST(LegacyNames, AttributeObjectsCarryTheAttributeString) {
  // The length is given because a view made from the bare literal would end at the first zero.
  const CStr xy(std::string_view("x\0y\0", 4));
  EXPECT_EQ(Str(MakeLegacyAttributeName("/a", kSimpleFileAttributes, xy)), "1.a.file.x_00y.attr");
  EXPECT_EQ(Str(MakeLegacyAttributeName("/a", kSimpleFileAttributes, CStr(std::string_view("k\0\0", 3)))),
            "1.a.file.k_00.attr");
  constexpr char kTimes[] =
      "mtime\0"
      "1234\0"
      "md5\0"
      "a/b\0";
  // Subtracting 1 removes only the terminator the compiler adds; the zero written after "a/b"
  // stays. In the name below that slash is "_2f", since "." stands for "/" in the path part alone.
  const CStr times(std::string_view(kTimes, sizeof kTimes - 1));
  EXPECT_EQ(Str(MakeLegacyAttributeName("/d", kSimpleDirectoryAttributes, times)),
            "1.d.dir.mtime_001234_00md5_00a_2fb.attr");

  // Reading restores the dropped zero so that names and values pair up, which makes the number of
  // zeros even. "x_00y" holds one and gets a second, "x_00y_00" already has two and stays, and
  // "x_00y_00k_00" goes from three to four.
  const struct {
    const char* name;
    const char* path;
    int kind;
    std::string attributes;
  } cases[] = {
      {"1.a.file.x_00y.attr", "/a", kSimpleFileAttributes, std::string("x\0y\0", 4)},
      {"1.a.file.x_00y_00.attr", "/a", kSimpleFileAttributes, std::string("x\0y\0", 4)},  // final zero kept
      {"1.d.dir.mtime_001234_00md5_00a_2fb.attr", "/d", kSimpleDirectoryAttributes, std::string(times.View())},
      {"2.p_-q.r.file.k_00v.attr", "/p.q/r", kSimpleFileAttributes, std::string("k\0v\0", 4)},
      // An empty last value: what MakeLegacyAttributeName writes for "k\0\0" reads back.
      {"1.a.file.k_00.attr", "/a", kSimpleFileAttributes, std::string("k\0\0", 3)},
      {"1.a.file.x_00y_00k_00.attr", "/a", kSimpleFileAttributes, std::string("x\0y\0k\0\0", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int kind = -1;
    CStr attributes;
    EXPECT_EQ(Str(LegacyPathFromName(0, c.name, kind, &attributes)), c.path);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(Str(attributes), c.attributes);
  }
}

// A refusal is always xInvalidFilename, and the message tells which step gave up: the attribute
// string, the ending, the part before the attributes, or the finished path. The path is judged
// after unescaping, so "2.a._-_-.file" fails because it reads as "/a/..", and "1.a_00b.file"
// because of its zero byte.
TEST(LegacyNames, NamesOfNoKnownFormAreRefused) {
  const struct {
    const char* name;
    int type;
    const char* message;
  } cases[] = {
      {"1.a.file.x.attr", 0, "Invalid attribute string: 1.a.file.x.attr"},  // one zero byte
      {"1.a.file..attr", 0, "Invalid attribute string: 1.a.file..attr"},
      {"1.a.file", 1, "Wrong object type (1): 1.a.file"},
      {"nodot", 0, "Invalid PathFromName: nodot"},
      {".file", 0, "Invalid PathFromName: .file"},
      {"1.a.txt", 0, "Invalid PathFromName: 1.a.txt"},
      {"1.a.data.x_00y.attr", 0, "Invalid AttributePathFromName: 1.a.data.x_00y.attr"},
      {"x_00y.attr", 0, "Invalid AttributePathFromName: x_00y.attr"},
      {"a.x_00y.attr", 0, "Invalid AttributePathFromName: a.x_00y.attr"},
      // Paths that could leave the tree or end a C text early.
      {"1.file", 0, "Invalid path in object name: 1.file"},
      {"2.a..file", 0, "Invalid path in object name: 2.a..file"},
      {"2.a._-_-.file", 0, "Invalid path in object name: 2.a._-_-.file"},
      {"1._-.dir", 0, "Invalid path in object name: 1._-.dir"},
      {"1.a_00b.file", 0, "Invalid path in object name: 1.a_00b.file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int kind = -1;
    CStr attributes;
    // The type from the row is 0 except where a type that doesn't fit the name is the thing
    // tested; "1.a.file" is refused with type 1.
    const KDException e = CatchKD([&] { LegacyPathFromName(c.type, c.name, kind, &attributes); });
    EXPECT_EQ(e.code, xInvalidFilename);
    EXPECT_EQ(Str(e.errorDetails), c.message);
  }
}

// After "_" the check accepts another "_", a "-", or two digits from 0-9 and a-f. "1.a___-b.file"
// passes as "__" followed by "_-", while a name that ends inside an escape gets its own message.
TEST(LegacyNames, ValidationWantsLowercaseHexEscapes) {
  const struct {
    const char* name;
    const char* message;  // null: valid
  } cases[] = {
      {"1.a_2fb.file", nullptr},
      {"1.a___-b.file", nullptr},
      {"1.a_2Gb.file", "Invalid hex digits"},
      {"1.a_2Fb.file", "Invalid hex digits"},  // unescaping would take it; the check does not
      {"1.ab.file_", "Invalid escape sequence"},
      {"1.ab.file_2", "Invalid escape sequence"},
      {"1.a_x-.file", "Invalid hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.message) {
      ValidateLegacyName(c.name);
      continue;
    }
    const KDException e = CatchKD([&] { ValidateLegacyName(c.name); });
    EXPECT_EQ(e.code, xInvalidFilename);
    EXPECT_EQ(Str(e.errorDetails), c.message);
  }
  // Reading is lenient: a non-hex digit counts as 0, uppercase is hex.
  EXPECT_EQ(Str(UnescapeLegacyText("_2G_2F_", 7)), std::string(" /_"));
}

TEST(LegacyNames, EveryByteSurvivesEscapingInBothModes) {
  // The fixed seed gives the same byte strings in each run, so a failing round can be repeated.
  std::mt19937 random(1234);
  for (int round = 0; round < 500; round++) {
    // Lengths run from 0 to 39, which includes the empty text, and the bytes may be zero, so the
    // calls below pass an explicit length.
    std::string bytes(random() % 40, '\0');
    for (char& b : bytes) b = static_cast<char>(random() % 256);
    for (bool attributeMode : {false, true}) {
      const CStr escaped = EscapeLegacyText(bytes.data(), bytes.size(), attributeMode);
      // What S3 and the 1.0 naming need: printable ASCII, a "." only for each "/" of a
      // path, and neither in an attribute text.
      for (char c : escaped.View()) {
        EXPECT_GE(static_cast<unsigned char>(c), 32);
        // Without the cast a byte from 0x80 up would be negative where char is signed, and would
        // pass this upper bound.
        EXPECT_LT(static_cast<unsigned char>(c), 127);
        EXPECT_NE(c, '/');
      }
      const size_t dots = std::count(escaped.View().begin(), escaped.View().end(), '.');
      // A dot in the input must not show up as one: in path mode "a.b/c" gives "a_-b.c", with one
      // dot for the one slash. In attribute mode the slash is escaped too, so no dots are left.
      EXPECT_EQ(dots, attributeMode ? 0 : size_t(std::count(bytes.begin(), bytes.end(), '/')));
      ValidateLegacyName(escaped.c_str());
      // Unescaping isn't told the mode; it has to turn both "." and "_2f" back into "/".
      EXPECT_EQ(Str(UnescapeLegacyText(escaped.c_str(), escaped.Length())), bytes);
    }
  }
}

// The key is the path without its first slash, and a directory is told from a file by a slash at
// the end. The root would have an empty key, so it takes "0.dir" instead.
TEST(CompatNames, KeysAreThePaths) {
  const struct {
    const char* path;
    int kind;
    const char* name;
  } cases[] = {
      {"", kSimpleDirectory, "0.dir"},
      {"/docs", kSimpleDirectory, "docs/"},
      {"/docs/a b.txt", kSimpleFile, "docs/a b.txt"},
      {"/caf\xc3\xa9/x", kSimpleFile, "caf\xc3\xa9/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Str(MakeCompatName(c.path, c.kind)), c.name);
    int kind = -1;
    EXPECT_EQ(Str(CompatPathFromName(c.name, kind)), c.path);
    EXPECT_EQ(kind, c.kind);
  }
  EXPECT_EQ(Str(GetCompatListingPrefix("")), "");
  EXPECT_EQ(Str(GetCompatListingPrefix("/docs")), "docs/");
  // Empty, "." and ".." components are refused, since such a key has no proper path to map to.
  for (const char* bad : {"a//b", "a/../b", "./a", "//"}) {
    int kind = -1;
    EXPECT_EQ(CatchKD([&] { CompatPathFromName(bad, kind); }).code, xInvalidFilename) << bad;
  }
}

TEST(ConvertedNames, InvalidBytesAloneBecomeUnderscoresAndCollisionsTakeASerial) {
  // Both the stray 0xff and the 0xc3 cut off from its second byte become one "_" each, while the
  // complete two-byte character before them is kept.
  EXPECT_EQ(Str(ReplaceInvalidUTF8("caf\xc3\xa9\xff-\xc3", '_')), "caf\xc3\xa9_-_");
  // Results stand in the order of the input. A replaced name that is already taken gets a serial
  // from 2 up, placed before the extension: "r_sum_-2.doc". Serials skip names in use, so "\xff"
  // beside "_" and "_-2" becomes "_-3".
  const struct {
    std::vector<CStr> names;
    std::vector<CStr> expected;
  } cases[] = {
      // The valid "a_" keeps its name wherever it is listed.
      {{"a\xfe", "a\xff", "a_"}, {"a_-2", "a_-3", "a_"}},
      {{"a_", "a\xff", "a\xfe"}, {"a_", "a_-2", "a_-3"}},
      {{"r\xe9sum\xe9.doc", "r_sum_.doc", "x.tar\xff.gz"}, {"r_sum_-2.doc", "r_sum_.doc", "x.tar_.gz"}},
      {{".\xff", "._"}, {"._-2", "._"}},  // a leading dot is no extension
      {{"\xff", "_", "_-2"}, {"_-3", "_", "_-2"}},
      {{"caf\xc3\xa9", "b"}, {"caf\xc3\xa9", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MapConvertedNames(c.names), c.expected);
}

// The 70 bytes of an AppleDouble companion with only its Finder Info entry.
std::array<unsigned char, KestrelDiskSimple::kAppleDoubleShortSize> ShortAppleDouble() {
  std::array<unsigned char, KestrelDiskSimple::kAppleDoubleShortSize> in{};
  // Numbers are big-endian: magic, version and 16 filler bytes, then at 24 the count 1, and at 26
  // the one entry with id 9, offset 38 and length 32. 38 + 32 gives the 70 bytes.
  const unsigned char head[] = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00, 'M', 'a', 'c', ' ', 'O',
                                'S',  ' ',  'X',  ' ',  ' ',  ' ',  ' ',  ' ',  ' ', ' ', ' ', 0,   1,
                                0,    0,    0,    9,    0,    0,    0,    38,   0,   0,   0,   32};
  std::copy(std::begin(head), std::end(head), in.begin());
  // Each data byte differs from the others, 0xC6 up to 0xE5, so a wrong shift or a lost byte shows
  // in the comparison.
  for (int i = 38; i < 70; i++) in[i] = static_cast<unsigned char>(0xA0 + i);
  return in;
}

// The added entry takes 12 bytes between the first entry and the data, so the size grows from 70
// to 82 and the Finder Info moves from 38 to 50.
TEST(AppleDoubleRepair, ShortCompanionGetsAnEmptyResourceForkEntry) {
  auto in = ShortAppleDouble();
  unsigned char out[KestrelDiskSimple::kAppleDoubleRepairedSize];
  ASSERT_TRUE(KestrelDiskSimple::RepairShortAppleDouble(in.data(), out));
  std::array<unsigned char, 82> expected{};
  std::copy(in.begin(), in.begin() + 38, expected.begin());
  expected[25] = 2;                                                    // two entries
  expected[33] = 50;                                                   // Finder Info now at 50
  const unsigned char fork[] = {0, 0, 0, 2, 0, 0, 0, 82, 0, 0, 0, 0};  // id 2, offset 82, length 0
  std::copy(std::begin(fork), std::end(fork), expected.begin() + 38);
  std::copy(in.begin() + 38, in.end(), expected.begin() + 50);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 82), std::vector<unsigned char>(expected.begin(), expected.end()));

  // Anything else of 70 bytes is not an AppleDouble companion of that form: left alone.
  const struct {
    int at;
    unsigned char value;
  } changes[] = {{0, 0x01}, {3, 0x08}, {25, 2}, {29, 2}, {33, 40}, {37, 31}};
  // Each change hits one header field: the magic twice, then the count, id, offset and length. A
  // fresh copy per round keeps the other fields right, so one wrong field alone must cause the
  // refusal.
  for (const auto& c : changes) {
    auto other = ShortAppleDouble();
    other[c.at] = c.value;
    EXPECT_FALSE(KestrelDiskSimple::RepairShortAppleDouble(other.data(), out)) << c.at;
  }
}

}  // namespace
