// Vault database: the backup search's tables and the current versions of a directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "backup/db/CurrentFileTable.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

// Runs each test on its own vault database with the search database attached beside it under the
// schema name backupsearch. Tests build versions and directories through BackupDB, then read the
// results back by plain SQL or by walking the search rows.
class BackupDBSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.Open(dir.File("vault-backup.db").c_str());
    db.AttachSearchDB(dir.File("vault-search.db").c_str());
  }
  void TearDown() override { db.DetachSearchDB(); }

  // The time lies above the 32-bit range, so a column or field that cut it to 32 bits would show:
  // file 2 must come back as 5000000002.
  void Version(int64_t fileId, int64_t directoryId, const char* name, int job, int64_t size = 10, int type = 0) {
    BackupFileRecord r;
    r.fileId = fileId;
    r.directoryId = directoryId;
    r.filename = name;
    r.size = size;
    r.type = type;
    r.lastModified = 5000000000 + fileId;
    r.addedInBackupId = 1;
    r.backupJobId = job;
    db.AddFile(r);
  }

  Lines Visited() {
    return QueryRows(db, "select path from backupsearch.backupdirectories where visited = 1 order by path");
  }

  // The cursor starts at -1 and GetNextSearchFile moves it forward on each hit, so rows come in
  // the order they were added. A row reads path/name:status:oldFileId:size, with -1 as the old id
  // of a new file.
  Lines Walk(int mask) {
    Lines out;
    int64_t last = -1;
    BackupSearchFile f;
    while (db.GetNextSearchFile(last, mask, f))
      out.push_back(std::string(f.path.c_str()) + "/" + f.filename.c_str() + ":" + std::to_string(f.status) + ":" +
                    std::to_string(f.oldFileId) + ":" + std::to_string(f.size));
    return out;
  }

  // Declared before db so that it is destroyed after it: the database is closed before its
  // directory goes away.
  TempDir dir;
  BackupDB db;
};

TEST_F(BackupDBSearchTest, SearchRoundForOneJob) {
  const int64_t data = db.GetDirectoryId("/data", true);
  const int64_t docs = db.GetDirectoryId("/data/docs", true);
  const int64_t old = db.GetDirectoryId("/old", true);
  Version(1, data, "a.txt", 1, 11);
  Version(2, docs, "b.txt", 1, 12);
  Version(3, old, "c.txt", 1, 13);
  Version(4, old, "d.txt", 2, 14);  // another job's
  db.SetFileLastBackup(2, 1, 500);  // closed: not current

  db.SeedSearchDirectories(1);
  EXPECT_TRUE(Visited().empty());
  // Visiting /data keeps its a.txt from being reported as deleted later on; /old is left unvisited
  // on purpose.
  db.MarkDirectoryVisited(data, "/data");
  const int64_t fresh = db.GetDirectoryId("/data/new", true);
  db.MarkDirectoryVisited(fresh, "/data/new");  // not seeded: added as visited
  db.MarkDirectoryVisited(fresh, "/data/new");
  EXPECT_EQ(Visited(), (Lines{"/data", "/data/new"}));

  db.AddSearchFile(-1, fresh, "n.txt", 5, 0, kSearchFileNew);
  db.AddSearchFile(1, data, "a.txt", 20, 0, kSearchFileUpdated);
  db.AddSearchFile(1, data, "a.txt", 21, 0, kSearchFileUpdated);
  db.RemoveSearchFile(data, "a.txt", 0);  // drops both earlier rows of the entry
  db.AddSearchFile(1, data, "a.txt", 22, 0, kSearchFileUpdated);
  // Turns what is left unvisited into deleted rows. Only /old/c.txt qualifies, with its file id 3
  // and its stored size 13; d.txt sits in the same directory but belongs to job 2.
  db.AddFilesOfUnvisitedDirectories(1);

  EXPECT_EQ(Walk(7), (Lines{"/data/new/n.txt:1:-1:5", "/data/a.txt:4:1:22", "/old/c.txt:2:3:13"}));
  // The mask selects by status bit: 1 new, 2 deleted, 4 updated. So 5 drops the deleted c.txt and
  // 6 drops the new n.txt.
  EXPECT_EQ(Walk(5), (Lines{"/data/new/n.txt:1:-1:5", "/data/a.txt:4:1:22"}));
  EXPECT_EQ(Walk(6), (Lines{"/data/a.txt:4:1:22", "/old/c.txt:2:3:13"}));

  // A walk is not disturbed by rows deleted behind it.
  int64_t last = -1;
  BackupSearchFile f;
  ASSERT_TRUE(db.GetNextSearchFile(last, 7, f));
  // After the first hit the cursor is the id of that row, so it serves both to delete n.txt and to
  // go on to a.txt.
  db.DeleteSearchFile(last);
  ASSERT_TRUE(db.GetNextSearchFile(last, 7, f));
  EXPECT_EQ(f.filename, "a.txt");
  EXPECT_EQ(Walk(7).size(), 2u);
}

TEST_F(BackupDBSearchTest, JobWithoutCurrentVersionsSeedsNothing) {
  Version(1, db.GetDirectoryId("/x", true), "a", 2);
  db.SeedSearchDirectories(1);
  db.AddFilesOfUnvisitedDirectories(1);
  // An empty Visited() alone would not prove that nothing was seeded, since seeded directories
  // start unvisited; the walk shows that none was there to report.
  EXPECT_TRUE(Walk(7).empty());
  EXPECT_TRUE(Visited().empty());
}

// A folder found missing or empty marks itself and everything below it, by exact bytes:
// case, '_' and '%' in names have no special meaning.
TEST_F(BackupDBSearchTest, MarkPathVisitedTakesExactlyTheSubtree) {
  // Each neighbour defeats one shortcut: /database a bare prefix test, /data0 a range bound that
  // is off by one ('0' is the byte after '/'), /DATA/x a match that ignores case, /aXb/c and
  // /100abc/in the wildcards of LIKE.
  const Lines paths = {"/data", "/data/x", "/data/x/y", "/database", "/data0",   "/DATA/x",
                       "/a_b",  "/a_b/c",  "/aXb/c",    "/100%",     "/100%/in", "/100abc/in"};
  int64_t id = 100;
  // Unknown directories are added as visited, so the flags are cleared before the first case and
  // again after each one.
  for (const std::string& p : paths) db.MarkDirectoryVisited(id++, p.c_str());
  db.Execute("update backupsearch.backupdirectories set visited = 0;");

  struct Case {
    const char* path;
    Lines visited;
  };
  const Case cases[] = {
      {"/data", {"/data", "/data/x", "/data/x/y"}},
      {"/a_b", {"/a_b", "/a_b/c"}},
      {"/100%", {"/100%", "/100%/in"}},
      {"/data/x", {"/data/x", "/data/x/y"}},
      {"/nothing", {}},
  };
  for (const Case& c : cases) {
    db.MarkPathVisited(c.path);
    EXPECT_EQ(Visited(), c.visited) << c.path;
    db.Execute("update backupsearch.backupdirectories set visited = 0;");
  }
}

TEST_F(BackupDBSearchTest, CurrentFilesOfADirectory) {
  const int64_t data = db.GetDirectoryId("/data", true);
  const int64_t empty = db.GetDirectoryId("/empty", true);
  Version(1, data, "a.txt", 1, 100);
  Version(2, data, "b", 2, 0, kFileTypeDirectory);
  Version(3, data, "closed.txt", 1);
  Version(4, data, "a.txt", 2, 200);  // the same name in another job
  db.SetFileLastBackup(3, 1, 300);

  CurrentFileTable table;
  // The load is not limited to one job: versions 1, 2 and 4 count, while the closed version 3 is
  // left out.
  db.GetCurrentFiles(data, table);
  EXPECT_EQ(table.Count(), 3);
  EXPECT_EQ(table.Find("closed.txt"), nullptr);
  CurrentFile* b = table.Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->type, kFileTypeDirectory);
  EXPECT_EQ(b->backupJobId, 2);
  EXPECT_EQ(b->lastModified, 5000000002);
  CurrentFile* a = table.Find("a.txt");
  ASSERT_NE(a, nullptr);
  CurrentFile* a2 = table.FindNext(a);
  ASSERT_NE(a2, nullptr);
  // The order of entries with equal names is left open, so the sum 1 + 4 is checked instead of
  // each id.
  EXPECT_EQ(a->fileId + a2->fileId, 5);  // both jobs' versions are there
  EXPECT_EQ(table.FindNext(a2), nullptr);
  table.Remove(a);
  EXPECT_EQ(table.Count(), 2);
  int seen = 0;
  table.ForEach([&](CurrentFile*) { seen++; });
  EXPECT_EQ(seen, 2);

  // Loading a directory without files must still drop the earlier entries. The buckets are checked
  // one by one because a stale chain would not show in the count.
  db.GetCurrentFiles(empty, table);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.Find("b"), nullptr);
  for (int i = 0; i < CurrentFileTable::kBuckets; i++) ASSERT_EQ(table.BucketCount(i), 0);

  db.GetCurrentFiles(data, table);  // reused after a clear
  EXPECT_EQ(table.Count(), 3);
}

TEST(CurrentFileTableTest, ManyNamesAndClears) {
  CurrentFileTable table;
  for (int round = 0; round < 3; round++) {
    table.Clear();
    for (int i = 0; i < 5000; i++) {
      // Names grow from 6 to 308 bytes as the suffix runs from 0 to 299 characters, so entries of
      // very different length share the table, and three rounds refill it after a clear.
      std::string name = "file-" + std::to_string(i) + std::string(size_t(i % 300), 'x');
      table.Add(i, name.c_str(), i, i, 0, 1);
    }
    EXPECT_EQ(table.Count(), 5000);
    // Steps of 499 sample eleven entries from 0 to 4990, with differing suffix lengths.
    for (int i = 0; i < 5000; i += 499) {
      std::string name = "file-" + std::to_string(i) + std::string(size_t(i % 300), 'x');
      CurrentFile* e = table.Find(name.c_str());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->fileId, i);
    }
  }
}

}  // namespace
