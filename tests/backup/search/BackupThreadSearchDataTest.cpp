// The listing collector of a search and its XML form, and the found-file list of the
// service link.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/KFoundBackupFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "foundation/port/KestrelFileMetadata.h"
#include "foundation/xml/KXMLDocument.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Copies the text into a std::string, so that it can be joined with others and printed when a
// comparison fails.
std::string Str(const CStr& s) { return std::string(s.View()); }

// "local|remote|name|size|time|status" per entry.
std::vector<std::string> Entries(const BackupThreadSearchData& data) {
  // The previous size is not part of the line, so comparing two results of this function says
  // nothing about it. The list is walked from First by Next until null.
  std::vector<std::string> out;
  for (const BackupFile* e = data.Files().First(); e; e = BackupThreadSearchData::FileList::Next(e))
    out.push_back(std::string(e->localFolder) + "|" + e->remoteFolder + "|" + e->fileName + "|" +
                  std::to_string(e->fileSize) + "|" + std::to_string(e->modifiedTime) + "|" +
                  std::to_string(e->fileStatus));
  return out;
}

// A parse failure is reported with the text but does not end the test, and the document is
// returned all the same. Callers keep it in a variable while they read the elements found in it.
std::unique_ptr<KXMLDocument> Parse(const std::string& text) {
  auto doc = std::make_unique<KXMLDocument>();
  EXPECT_EQ(doc->Parse(text.c_str(), false), 1) << text;
  return doc;
}

// Folder paths are written once into a table of strings, and the files refer to them by position
// in order of first use: "/l/a" is 0, "/r/a" is 1 and "/same" is 2.
TEST(BackupThreadSearchData, XMLListsEachFolderOnceAndReadsBack) {
  BackupThreadSearchData data;
  data.startTime = 1700000000;
  // Too large for 32 bits, as is the first file's size. The total is set by hand and the XML shows
  // it unchanged, so AddFoundFile does not add file sizes to it.
  data.totalBackupSize = 5000000000;
  data.AddFoundFile("/l/a", "/r/a", "x&<y>.txt", 5000000000, 0, 1700000001, kFoundFileOrdinary);
  data.AddFoundFile("/l/a", "/r/a", "b", 2, 1, 1700000002, kFoundFileOrdinary);
  data.AddFoundFile("/same", "/same", "c", 3, 0, 4102444800, kFoundFileCompanion);  // a time after 2038
  data.AddFoundFile("/l/a", "/r/a", "d", 4, 0, 5, kFoundFileOrdinary);              // a folder seen before
  CStr xml;
  data.WriteXML(xml);
  // "/same" serves as local and remote folder with the single index 2, and the last file goes back
  // to 0 and 1. In the file name "&" and "<" are escaped while ">" stays as it is.
  EXPECT_EQ(Str(xml),
            "<backupThreadSearchData totalBackupSize=\"5000000000\" progress=\"0\" startTime=\"1700000000\">"
            "<fileList>"
            "<file localPath=\"0\" remotePath=\"1\" filename=\"x&amp;&lt;y>.txt\" fileSize=\"5000000000\" "
            "previousSize=\"0\" modifiedTime=\"1700000001\" fileStatus=\"1\" />"
            "<file localPath=\"0\" remotePath=\"1\" filename=\"b\" fileSize=\"2\" previousSize=\"1\" "
            "modifiedTime=\"1700000002\" fileStatus=\"1\" />"
            "<file localPath=\"2\" remotePath=\"2\" filename=\"c\" fileSize=\"3\" previousSize=\"0\" "
            "modifiedTime=\"4102444800\" fileStatus=\"0\" />"
            "<file localPath=\"0\" remotePath=\"1\" filename=\"d\" fileSize=\"4\" previousSize=\"0\" "
            "modifiedTime=\"5\" fileStatus=\"1\" />"
            "</fileList><strings><s>/l/a</s><s>/r/a</s><s>/same</s></strings></backupThreadSearchData>");

  auto doc = Parse(xml.c_str());
  BackupThreadSearchData back;
  back.ReadXML(*doc->Find("backupThreadSearchData"));
  EXPECT_EQ(back.totalBackupSize, 5000000000);
  EXPECT_EQ(back.startTime, 1700000000);
  EXPECT_EQ(Entries(back), Entries(data));
  // Writing the read data again also covers what Entries leaves out, such as the previous size of
  // 1 for file "b".
  CStr again;
  back.WriteXML(again);
  EXPECT_EQ(Str(again), Str(xml));
}

TEST(BackupThreadSearchData, ReadingRefusesFolderIndexesOutsideTheStrings) {
  struct Case {
    const char* file;
    const char* message;
  };
  // The table holds two strings, so 0 and 1 are valid. The rows try the first index past the end
  // and a negative one, once as the local and once as the remote folder. The message names both
  // indexes and then the number of strings.
  const Case cases[] = {
      {"<file localPath=\"2\" remotePath=\"0\" filename=\"a\" />", "Invalid string array index: 2 0 vs 2"},
      {"<file localPath=\"0\" remotePath=\"-1\" filename=\"a\" />", "Invalid string array index: 0 -1 vs 2"},
  };
  for (const Case& c : cases) {
    auto doc = Parse(std::string("<backupThreadSearchData><fileList>") + c.file +
                     "</fileList><strings><s>x</s><s>y</s></strings></backupThreadSearchData>");
    BackupThreadSearchData data;
    KDException e = CatchKD([&] { data.ReadXML(*doc->Find("backupThreadSearchData")); });
    EXPECT_EQ(e.code, xXMLParseFailed);
    EXPECT_EQ(Str(e.errorDetails), c.message);
  }
  // Missing numbers read as 0, a missing name as empty.
  auto doc = Parse(
      "<backupThreadSearchData><fileList><file/></fileList><strings><s>x</s></strings>"
      "</backupThreadSearchData>");
  // The file element has no attributes, so both folder indexes read as 0. That is valid only
  // because the table has one string, and it makes "x" both the local and the remote folder.
  BackupThreadSearchData data;
  data.ReadXML(*doc->Find("backupThreadSearchData"));
  EXPECT_EQ(Entries(data), std::vector<std::string>{"x|x||0|0|0"});
  EXPECT_EQ(data.startTime, 0);
}

TEST(BackupThreadSearchData, SearchMapsLocalFoldersToRemoteOnes) {
  TempDir dir;
  const std::string top = dir.File("top");
  fs::create_directories(top + "/sub/deep");
  WriteWholeFile(top + "/a.txt", "aa");
  WriteWholeFile(top + "/sub/b.txt", "bbb");
  WriteWholeFile(top + "/sub/deep/c.txt", "c");
  WriteWholeFile(top + "/skip.tmp", "skip");
  // Not every filesystem accepts this attribute. Where setting it fails, the test goes on and
  // expects no companion entry.
  const bool forks = setxattr((top + "/a.txt").c_str(), kResourceForkXattr, "fork", 4, 0) == 0;

  struct Case {
    const char* basePath;
    std::vector<std::string> remotes;  // of a.txt, sub/b.txt, sub/deep/c.txt
  };
  // The base path takes the place of the local top folder. Its trailing slash is dropped, so "/"
  // leaves an empty remote folder for "a.txt" and "/sub" for the level below.
  const Case cases[] = {
      {"/Backup/", {"/Backup", "/Backup/sub", "/Backup/sub/deep"}},
      {"/", {"", "/sub", "/sub/deep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basePath);
    BackupDirectoryConfig config;
    config.directoryName.value = top.c_str();
    config.basePath.value = c.basePath;
    // Written in upper case although the file is "skip.tmp", as the wildcard list ignores case.
    config.excludeFilesWildcard.value.Add("*.TMP");
    BackupDirectorySearch search(&config, false);
    BackupThreadSearchData data(nullptr, true);
    data.SetCurrentSearch(&search);
    EXPECT_TRUE(search.Search(&data, false, nullptr, false, true, false, false));
    // The order is compared too: a folder's own file comes before those of its subfolders. Each
    // text ends after the size, because the modification time differs from run to run.
    std::vector<std::string> expected = {top + "|" + c.remotes[0] + "|a.txt|2|",
                                         top + "/sub|" + c.remotes[1] + "|b.txt|3|",
                                         top + "/sub/deep|" + c.remotes[2] + "|c.txt|1|"};
    // The resource fork appears as an entry of its own right after its file, named with "._" in
    // front and with size 0.
    if (forks) expected.insert(expected.begin() + 1, top + "|" + c.remotes[0] + "|._a.txt|0|");
    std::vector<std::string> got = Entries(data);
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]);
    // The sum is 2 + 3 + 1. Neither the four bytes of the excluded file nor the four of the
    // resource fork are counted.
    EXPECT_EQ(data.totalBackupSize, 6);
  }
}

TEST(BackupThreadSearchData, OwnersStopFlagEndsTheWalk) {
  TempDir dir;
  WriteWholeFile(dir.File("a"), "a");
  BackupDirectoryConfig config;
  config.directoryName.value = dir.Path().c_str();
  BackupDirectorySearch search(&config, false);
  // Set before the walk starts, so not even the one file in the folder may be recorded.
  std::atomic<bool> stop{true};
  BackupThreadSearchData data(&stop);
  data.SetCurrentSearch(&search);
  EXPECT_FALSE(search.Search(&data, false, nullptr, false, true, false, false));
  EXPECT_EQ(data.Count(), 0);
}

// The size is written as text with the prefix "_i8:", even when it is 0, while checkState is a
// plain int.
TEST(KFoundBackupFileList, StructOfFilesBothWays) {
  KFoundBackupFileList list;
  list.Add("a&b.txt", 5000000000, 1);
  list.Add("c", 0, 2);
  CStr out;
  list.Serialize(out);
  EXPECT_EQ(Str(out),
            "<struct><member><name>files</name><value><array><data>"
            "<value><struct><member><name>filename</name><value><string>a&amp;b.txt</string></value></member>"
            "<member><name>size</name><value><string>_i8:5000000000</string></value></member>"
            "<member><name>checkState</name><value><int>1</int></value></member></struct></value>"
            "<value><struct><member><name>filename</name><value><string>c</string></value></member>"
            "<member><name>size</name><value><string>_i8:0</string></value></member>"
            "<member><name>checkState</name><value><int>2</int></value></member></struct></value>"
            "</data></array></value></member></struct>");

  // Serialize writes the bare struct, but Deserialize starts from the value element around it, so
  // the test adds that wrapper.
  auto doc = Parse("<value>" + Str(out) + "</value>");
  KFoundBackupFileList back;
  back.Deserialize(*doc->Find("value"));
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(Str(back.First()->filename), "a&b.txt");
  EXPECT_EQ(back.First()->size, 5000000000);
  EXPECT_EQ(back.Last()->checkState, 2);

  // Unknown members are skipped, a missing size reads as 0.
  auto partial = Parse(
      "<value><struct><member><name>files</name><value><array><data><value><struct>"
      "<member><name>other</name><value><int>7</int></value></member>"
      "<member><name>filename</name><value><string>x</string></value></member>"
      "</struct></value></data></array></value></member></struct></value>");
  KFoundBackupFileList one;
  one.Deserialize(*partial->Find("value"));
  ASSERT_EQ(one.Count(), 1);
  EXPECT_EQ(one.First()->size, 0);
}

TEST(KFoundBackupFileList, MalformedValuesAreRefused) {
  // The faults move inwards: no struct, a struct without "files", "files" without a value, a value
  // that is no array, an array item that is no struct, and a file member without a value. A file's
  // missing size is accepted, but a broken structure is not.
  const char* const values[] = {
      "<value><array/></value>",
      "<value><struct/></value>",
      "<value><struct><member><name>files</name></member></struct></value>",
      "<value><struct><member><name>files</name><value><int>1</int></value></member></struct></value>",
      "<value><struct><member><name>files</name><value><array><data><value><int>1</int></value>"
      "</data></array></value></member></struct></value>",
      "<value><struct><member><name>files</name><value><array><data><value><struct><member><name>size</name>"
      "</member></struct></value></data></array></value></member></struct></value>",
  };
  for (const char* text : values) {
    SCOPED_TRACE(text);
    // Each text is well-formed XML and passes this step, so the error expected below comes from
    // Deserialize and not from the parser.
    auto doc = Parse(text);
    KFoundBackupFileList list;
    EXPECT_EQ(CatchKD([&] { list.Deserialize(*doc->Find("value")); }).code, xXMLParseFailed);
  }
}

}  // namespace
