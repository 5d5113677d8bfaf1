/*
 * Checks the XML form of a file record and the tests on its mode word. Sample fills a record,
 * Write turns it into text, Read parses text into a record and ExpectSameRecord compares two of
 * them, so a round trip is Read(Write(x)) against x. Other tests pin the exact text, the defaults,
 * the accepted number forms and the rule that a refused element leaves the record as it was. The
 * last ones cover entry kinds and SetDirectory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

KFoundFile Sample(const std::string& name) {
  KFoundFile f;
  // No length check here: the longest name the tests pass has kMaxNameLength bytes, so fileName
  // needs room for that and the terminator.
  std::memcpy(f.fileName, name.data(), name.size());
  f.fileName[name.size()] = 0;
  f.fileAttributes = 0100644;
  f.fileSize = 5LL << 30;  // 5 GiB
  f.deviceID = 2049;
  f.deviceFileID = 0x7FFFFFFF00000001;  // inode numbers use all 64 bits
  f.modifiedTime = 4102444800;          // 2100-01-01
  // Both times must be equal, because FromXML takes createTime from modifiedTime; another value
  // would not survive a round trip.
  f.createTime = f.modifiedTime;
  f.lastAccessTime = 4102444801;
  f.uid = 1000;
  f.gid = 0xFFFFFFFEu;
  f.nLinks = 3;
  return f;
}

// Parses text as the link does and reads its root into a copy of `into`.
KFoundFile Read(const std::string& text, KFoundFile into = KFoundFile()) {
  KXMLDocument doc;
  doc.SetTextForm(XMLTextForm::kSystem);
  EXPECT_EQ(doc.Parse(text.c_str(), false), 1) << text;
  if (doc.Root()) into.FromXML(*doc.Root());
  return into;
}

std::string Write(const KFoundFile& f) {
  CStr out;
  f.ToXML(out);
  return std::string(out.View());
}

void ExpectSameRecord(const KFoundFile& a, const KFoundFile& b) {
  EXPECT_STREQ(a.fileName, b.fileName);
  EXPECT_EQ(a.fileAttributes, b.fileAttributes);
  EXPECT_EQ(a.fileSize, b.fileSize);
  EXPECT_EQ(a.deviceID, b.deviceID);
  EXPECT_EQ(a.deviceFileID, b.deviceFileID);
  EXPECT_EQ(a.modifiedTime, b.modifiedTime);
  EXPECT_EQ(a.createTime, b.createTime);
  EXPECT_EQ(a.lastAccessTime, b.lastAccessTime);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.nLinks, b.nLinks);
}

TEST(FoundFileXML, WrittenOnOneLineWithSixtyFourBitTimesAndSizes) {
  EXPECT_EQ(Write(Sample("a")),
            "<foundFile fileName='a' fileAttributes='33188' fileSize='5368709120' deviceID='2049' "
            "deviceFileID='9223372032559808513' modifiedTime='4102444800' createTime='4102444800' "
            "lastAccessTime='4102444801' uid='1000' gid='4294967294' nLinks='3' />");
}

TEST(FoundFileXML, RoundTripKeepsEveryField) {
  // The third literal is broken after \x9F because a hex escape takes as many hex digits as
  // follow, and the e would be read as one of them.
  const std::string names[] = {
      "plain.txt",
      "it's \"quoted\" & <angled> >",
      "Gr\xC3\xB6\xC3\x9F"
      "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt",  // Größe 日本 😀
      "ctl\x01\x02\x1f|tab\t|lf\n|cr\r|end",
      "photo\xEF\xB7\x95.jpg \xEF\xB7\x90",  // noncharacters of the name itself
      std::string(KFoundFile::kMaxNameLength, 'n'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const KFoundFile original = Sample(name);
    ExpectSameRecord(Read(Write(original)), original);
  }
  // A cleared record as well: uid and gid of all ones, negative numbers.
  KFoundFile cleared;
  cleared.Clear();
  cleared.modifiedTime = cleared.createTime = -86400;
  ExpectSameRecord(Read(Write(cleared)), cleared);
}

TEST(FoundFileXML, ReadingTakesDefaultsAndIgnoresCreateTime) {
  // Reading starts from a filled record, so the zeros below show that a missing attribute resets
  // its field instead of leaving the old value.
  KFoundFile f = Read("<foundFile fileName='x' modifiedTime='42' createTime='7'/>", Sample("old"));
  EXPECT_STREQ(f.fileName, "x");
  EXPECT_EQ(f.modifiedTime, 42);
  EXPECT_EQ(f.createTime, 42);
  EXPECT_EQ(f.fileAttributes, 0);
  EXPECT_EQ(f.fileSize, 0);
  EXPECT_EQ(f.deviceFileID, 0);
  EXPECT_EQ(f.lastAccessTime, 0);
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(f.gid, 0u);
  EXPECT_EQ(f.nLinks, 0);

  f = Read("<foundFile/>", Sample("old"));
  EXPECT_STREQ(f.fileName, "");
}

TEST(FoundFileXML, AttributeNamesIgnoreCaseAndOwnersTakeAnyBase) {
  // For the owners 0x10 gives 16 and 010, read as octal, gives 8. deviceID takes no such prefix:
  // 0x10 is refused there in the next test.
  const KFoundFile f =
      Read("<foundFile FILENAME='n' FileSize='12' MODIFIEDTIME='-5' UID='0x10' gid='010' nlinks='2'/>");
  EXPECT_STREQ(f.fileName, "n");
  EXPECT_EQ(f.fileSize, 12);
  EXPECT_EQ(f.modifiedTime, -5);  // what 32-bit writers sent for times after 2038
  EXPECT_EQ(f.uid, 16u);
  EXPECT_EQ(f.gid, 8u);
  EXPECT_EQ(f.nLinks, 2);
}

TEST(FoundFileXML, BadValuesAreRefusedAndChangeNothing) {
  const std::string tooLong(KFoundFile::kMaxNameLength + 1, 'n');
  // Three values sit just past a limit: 4294967296 is one above the largest 32-bit uid, 2147483648
  // one above the largest signed 32-bit link count, and the name is one byte over kMaxNameLength.
  const std::string bad[] = {
      "fileSize='12x'",      "fileSize=''",
      "fileSize=' '",        "modifiedTime='99999999999999999999'",
      "deviceID='0x10'",     "uid='-1'",
      "uid='4294967296'",    "gid='abc'",
      "nLinks='2147483648'", "fileName='" + tooLong + "'",
  };
  const KFoundFile before = Sample("kept");
  for (const std::string& attribute : bad) {
    SCOPED_TRACE(attribute);
    KXMLDocument doc;
    // A valid name goes first, so a reader that stored attributes as it met them would already
    // have replaced "kept". It is left out when the bad attribute is fileName itself, as XML
    // forbids the same attribute twice.
    const std::string name = attribute.rfind("fileName", 0) == 0 ? "" : "fileName='new' ";
    ASSERT_EQ(doc.Parse(("<foundFile " + name + attribute + "/>").c_str(), false), 1);
    KFoundFile f = before;
    try {
      f.FromXML(*doc.Root());
      ADD_FAILURE() << "accepted";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xBadXML);
    }
    ExpectSameRecord(f, before);
  }
}

TEST(FoundFileKinds, TypeBitsOfTheModeWord) {
  struct Case {
    int64_t mode;
    bool folder, link, special;
  };
  // Kinds are values of the whole type field, not single bits: block device 0060000 and socket
  // 0140000 both contain the folder bit 0040000, yet must not count as folders.
  const Case cases[] = {
      {0040755, true, false, false},   // folder
      {0100644, false, false, false},  // plain file
      {0120777, false, true, false},   // symbolic link
      {0010644, false, false, true},   // pipe
      {0020600, false, false, true},   // character device
      {0060600, false, false, true},   // block device
      {0140755, false, false, true},   // socket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    KFoundFile f;
    f.fileAttributes = c.mode;
    EXPECT_EQ(f.IsDirectory(), c.folder);
    EXPECT_EQ(f.IsLink(), c.link);
    EXPECT_EQ(f.IsSpecialFile(), c.special);
    EXPECT_EQ(f.GetAttributes(), c.mode);
    EXPECT_FALSE(f.IsHidden());
    EXPECT_FALSE(f.TestAttribute(2));
  }
}

TEST(FoundFileKinds, SetDirectoryMakesAFolderOfAnyEntry) {
  KFoundFile f;
  f.fileAttributes = 0100644;
  f.SetDirectory(true);  // setting the one bit alone would make a socket of a file
  EXPECT_TRUE(f.IsDirectory());
  EXPECT_EQ(f.fileAttributes & 07777, 0644);
  // Clearing a folder removes its type bits altogether and keeps the permissions, so the word
  // becomes 0644 and no longer names a kind.
  f.SetDirectory(false);
  EXPECT_FALSE(f.IsDirectory());
  EXPECT_EQ(f.fileAttributes, 0644);

  f.fileAttributes = 0140755;  // clearing leaves other kinds alone
  f.SetDirectory(false);
  EXPECT_EQ(f.fileAttributes, 0140755);

  KFoundFile fromListing;  // storage listings start from zero
  fromListing.fileAttributes = 0;
  fromListing.SetDirectory(true);
  EXPECT_EQ(fromListing.fileAttributes, 0x4000);
}

}  // namespace
