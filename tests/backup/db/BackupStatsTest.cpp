// The vault statistics record: its element as the vault database fills it, and reading it back.
#include <gtest/gtest.h>

#include <string>

#include "backup/db/BackupDB.h"
#include "backup/db/BackupStats.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

// Wraps the output of Serialize in a <value> element, because Read hands the root element to
// Deserialize and the record is looked up inside it. Text made here can therefore go straight back
// through Read.
std::string Xml(const BackupStats& stats) {
  CStr out("<value>");
  stats.Serialize(out);
  return std::string(out.View()) + "</value>";
}

// Reads a <value> text into stats.
void Read(const std::string& xml, BackupStats& stats) {
  KXMLDocument doc;
  // A failed ASSERT leaves only this helper, not the test that called it. The caller then goes on
  // with stats unchanged and fails at its own comparison.
  ASSERT_EQ(doc.Parse(xml.c_str(), true), 1) << xml;
  stats.Deserialize(*doc.Root());
}

// Joins the seven numbers in a fixed order: file counts, total sizes, block sizes, then garbage.
// The expected strings in the XML test are written in this order, so a change here must be made
// there too.
std::string Fields(const BackupStats& s) {
  return std::to_string(s.currentBackupFiles) + " " + std::to_string(s.oldBackupFiles) + " " +
         std::to_string(s.currentBackupTotalSize) + " " + std::to_string(s.oldBackupTotalSize) + " " +
         std::to_string(s.currentBackupBlockSize) + " " + std::to_string(s.oldBackupBlockSize) + " " +
         std::to_string(s.garbageSize);
}

class BackupStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { db.Open(dir.File("vault-backup.db").c_str()); }
  // Declared before db, so that db is destroyed first, while the folder object still exists.
  TempDir dir;
  BackupDB db;
};

TEST_F(BackupStatsTest, AnEmptyVaultGivesZeros) {
  BackupStats stats;
  // Starts away from zero, so the zero expected below shows that GetStats overwrites the field and
  // does not add to it.
  stats.garbageSize = 5;
  db.GetStats(stats);
  EXPECT_EQ(Xml(stats),
            "<value><backupStats currentBackupFiles='0' oldBackupFiles='0' currentBackupTotalSize='0' "
            "oldBackupTotalSize='0' currentBackupBlockSize='0' oldBackupBlockSize='0' garbageSize='0'  /></value>");
}

// Versions kept for ever count as current, blocks kept for ever as old; sizes past 32 bits.
TEST_F(BackupStatsTest, FilesKeptForEverAreCurrent) {
  // One chunk of 150 bytes holds both blocks: block 1 takes bytes 0 to 99, block 2 bytes 100 to
  // 149.
  const CommittedBlock blocks[] = {MakeBlock(1, 0, 100), MakeBlock(2, 100, 50)};
  db.CommitChunk(1, std::string(150, 'x').data(), 150, blocks, 2);
  const int64_t sizes[] = {6000000000, 700, 80};
  for (int64_t id = 1; id <= 3; id++) {
    BackupFileRecord r;
    r.fileId = id;
    r.filename = CStr::Format("f%lld", static_cast<long long>(id));
    r.size = sizes[id - 1];
    r.addedInBackupId = 1;
    r.backupJobId = 1;
    // Files 1 and 2 share block 1, and file 3 has block 2. The current block size is then 100, not
    // 200: a shared block counts once.
    r.blockIds.Add(id == 3 ? 2 : 1);
    db.AddFile(r);
  }
  // File 1 stays as added and file 2 is kept for ever, so both are current: 6000000000 + 700 =
  // 6000000700. File 3 gets an ordinary cleanup index and is the one old file, with 80 bytes.
  db.SetFileLastBackup(2, 1, CleanupIndexForever);
  db.SetFileLastBackup(3, 1, 2800);
  // Written straight to the tables. Block 2 then counts as old with its 50 bytes, and the garbage
  // size of the chunk comes back as garbageSize.
  db.Execute("update blocks set cleanupindex = 1999999999 where blockid = 2; update chunks set garbagesize = 50;");

  BackupStats stats;
  db.GetStats(stats);
  const std::string xml = Xml(stats);
  EXPECT_EQ(xml,
            "<value><backupStats currentBackupFiles='2' oldBackupFiles='1' currentBackupTotalSize='6000000700' "
            "oldBackupTotalSize='80' currentBackupBlockSize='100' oldBackupBlockSize='50' garbageSize='50'  />"
            "</value>");

  BackupStats back;
  Read(xml, back);
  EXPECT_EQ(Fields(back), Fields(stats));

  // Over the service link, as a named parameter.
  KXRMethodCall call("mgr.QueryBackupStats");
  // The parameter list has to be closed by EndParams before the text is taken, since the receiving
  // side parses that text as a whole document.
  call.AddParam("stats", &stats);
  call.EndParams();
  KXRMethodCall received;
  ASSERT_EQ(received.Document().Parse(call.Text().c_str(), true), 1);
  // GetObjectParam finds a parameter by name in the element set here, so this has to come after
  // the parse and before the lookup.
  received.SetParamSource(received.Document().Root()->FindChild("params"));
  BackupStats linked;
  received.GetObjectParam("stats", linked);
  EXPECT_EQ(Fields(linked), Fields(stats));
}

TEST(BackupStatsXML, MissingAttributesReadAsZero) {
  // Counts keep their low 32 bits: 4294967297 is 2^32 + 1 and leaves 1. The 64-bit sizes stop at
  // their largest value instead, so twenty nines read as 9223372036854775807.
  const struct {
    const char* xml;
    const char* fields;
  } cases[] = {
      // No garbageSize: 0, the rest as written.
      {"<value><backupStats currentBackupFiles='3' oldBackupFiles='4' currentBackupTotalSize='5000000000' "
       "oldBackupTotalSize='6' currentBackupBlockSize='7' oldBackupBlockSize='8' /></value>",
       "3 4 5000000000 6 7 8 0"},
      {"<value><backupStats/></value>", "0 0 0 0 0 0 0"},
      // Text that is no number reads as its leading digits, or 0; a count past 32 bits wraps.
      {"<value><backupStats currentBackupFiles='12abc' oldBackupFiles='x' garbageSize='-9' "
       "oldBackupBlockSize='99999999999999999999' /></value>",
       "12 0 0 0 0 9223372036854775807 -9"},
      {"<value><backupStats currentBackupFiles='4294967297' /></value>", "1 0 0 0 0 0 0"},
      // Without the element nothing changes.
      {"<value><struct/></value>", "1 2 3 4 5 6 7"},
      {"<value/>", "1 2 3 4 5 6 7"},
  };
  for (const auto& c : cases) {
    BackupStats stats;
    // The fields start as 1 to 7, which tells two outcomes apart: a missing attribute sets its
    // field to 0, while a missing element leaves all seven as they were.
    stats.currentBackupFiles = 1;
    stats.oldBackupFiles = 2;
    stats.currentBackupTotalSize = 3;
    stats.oldBackupTotalSize = 4;
    stats.currentBackupBlockSize = 5;
    stats.oldBackupBlockSize = 6;
    stats.garbageSize = 7;
    Read(c.xml, stats);
    EXPECT_EQ(Fields(stats), c.fields) << c.xml;
  }
}

}  // namespace
