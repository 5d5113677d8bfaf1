// The deleted-file list and its "deletedFileList" element: written and read back with
// awkward paths, read from elements with missing attributes and any child names.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "backup/search/DeletedFileList.h"
#include "foundation/xml/KXMLDocument.h"

namespace {

// Flattens the linked list, first to last, into pairs that own their text, so one EXPECT_EQ
// compares paths, flags and order together.
std::vector<std::pair<std::string, bool>> Entries(const DeletedFileList& list) {
  std::vector<std::pair<std::string, bool>> out;
  for (const DeletedFileInfo* e = list.Files().First(); e; e = DeletedFileList::Entries::Next(e))
    out.emplace_back(e->path, e->isDir);
  return out;
}

// The parsed document ends with this call, so what the tests read from the list afterwards must
// not depend on it. A failed ASSERT leaves only this helper: the list stays as it was and the
// calling test goes on.
void Load(DeletedFileList& list, const std::string& xml) {
  KXMLDocument doc;
  ASSERT_EQ(doc.Parse(xml.c_str(), false), 1) << xml;
  list.Load(*doc.Root());
}

TEST(DeletedFileList, WrittenAndReadBack) {
  DeletedFileList list(3, 7);
  list.Add("/Backup/a \"quoted\" & <odd>.txt", false);
  list.Add("/Backup/caf\xc3\xa9", true);
  // A null path still makes an entry, hence the count of three after reading back.
  list.Add(nullptr, false);
  CStr xml;
  list.ToXML(xml);
  // Only the prefix is compared; the escaping of the awkward paths is checked by the round trip
  // below.
  EXPECT_EQ(
      std::string(xml.c_str()).rfind("<deletedFileList bucketID=\"3\" backupJobID=\"7\"><file isDir=\"0\" path=\"", 0),
      0u);
  DeletedFileList read;
  Load(read, xml.c_str());
  EXPECT_EQ(read.bucketID, 3);
  EXPECT_EQ(read.backupJobID, 7);
  EXPECT_EQ(Entries(read), Entries(list));
  EXPECT_EQ(read.Count(), 3);
}

TEST(DeletedFileList, AListWithoutEntriesKeepsItsIds) {
  const DeletedFileList empty(4, -9);
  CStr xml;
  empty.ToXML(xml);
  EXPECT_EQ(std::string(xml.c_str()), "<deletedFileList bucketID=\"4\" backupJobID=\"-9\"></deletedFileList>");
  DeletedFileList read(1, 1);
  Load(read, xml.c_str());
  EXPECT_EQ(read.bucketID, 4);
  EXPECT_EQ(read.backupJobID, -9);
  EXPECT_EQ(read.Count(), 0);
}

TEST(DeletedFileList, ReadsWhatOtherWritersLeaveOut) {
  DeletedFileList list;
  Load(list, R"(<deletedFileList bucketID="3" backupJobID="7"><file isDir="1" path="/a" /></deletedFileList>)");
  EXPECT_EQ(list.bucketID, 3);
  EXPECT_EQ(list.backupJobID, 7);
  EXPECT_EQ(Entries(list), (std::vector<std::pair<std::string, bool>>{{"/a", true}}));

  // The ids start at 5 to show that missing attributes reset them to 0. The child's name does not
  // matter, isDir="2" counts as true, and a child without attributes becomes an entry with an
  // empty path.
  DeletedFileList bare(5, 5);
  Load(bare, R"(<deletedFileList><x path="/b" isDir="2"/><file/></deletedFileList>)");
  EXPECT_EQ(bare.bucketID, 0);
  EXPECT_EQ(bare.backupJobID, 0);
  EXPECT_EQ(Entries(bare), (std::vector<std::pair<std::string, bool>>{{"/b", true}, {"", false}}));
}

}  // namespace
