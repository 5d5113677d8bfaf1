// Vault database: cleanup indexes under retention, expiry, garbage and the repacking plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

std::string Join(const Lines& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

class BackupDBCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override { db.Open(dir.File("vault-backup.db").c_str()); }

  // A chunk whose blocks follow one another: ids and sizes in order.
  void Chunk(int64_t chunkId, std::vector<std::pair<int64_t, int>> blocks) {
    std::vector<CommittedBlock> rows;
    int offset = 0;
    for (auto& [id, size] : blocks) {
      rows.push_back(MakeBlock(id, offset, size));
      offset += size;
    }
    std::string data(size_t(offset), 'c');
    db.CommitChunk(chunkId, data.data(), data.size(), rows.data(), rows.size());
  }

  void Version(int64_t fileId, int job, int added, std::vector<long long> blocks, int64_t directoryId = 0) {
    BackupFileRecord r;
    r.fileId = fileId;
    r.directoryId = directoryId;
    r.filename = CStr::Format("f%lld", static_cast<long long>(fileId));
    r.addedInBackupId = added;
    r.backupJobId = job;
    for (long long b : blocks) r.blockIds.Add(b);
    db.AddFile(r);
  }

  Lines Query(const char* sql) { return QueryRows(db, sql); }
  Lines Query(const std::string& sql) { return QueryRows(db, sql.c_str()); }

  Lines BlockIndexes() { return Query("select blockid || ':' || cleanupindex from blocks order by blockid"); }

  TempDir dir;
  BackupDB db;
};

// A block carries the highest index of the versions that use it; the collect step sees
// every version of a block, not only the selected ones.
TEST_F(BackupDBCleanupTest, BlockFollowsItsNewestVersion) {
  Chunk(1, {{1, 10}, {2, 10}});
  Version(1, 1, 1, {1, 2});
  Version(2, 1, 2, {1});
  db.SetFileLastBackup(2, 2, 110);

  // Closing version 2 at the end of run 3: block 1 is still used by current version 1.
  db.BeginTransaction();
  db.BeginBlockCleanupIndexUpdate();
  db.CollectBlocksOfFilesLastIn(2);
  db.ApplyBlockCleanupIndexUpdate();
  db.CommitTransaction();
  EXPECT_EQ(BlockIndexes(), (Lines{"1:2000000000", "2:2000000000"}));

  // Now version 1 closes with week 120: both blocks take 120, the higher of 110 and 120.
  db.BeginTransaction();
  db.BeginBlockCleanupIndexUpdate();
  db.SetFileLastBackup(1, 4, 120);
  db.CollectBlocksOfFilesLastIn(4);
  db.ApplyBlockCleanupIndexUpdate();
  db.CommitTransaction();
  EXPECT_EQ(BlockIndexes(), (Lines{"1:120", "2:120"}));
  EXPECT_EQ(Query("select count(*) from sqlite_temp_master where name = '_tempblocks'"), Lines{"0"});
}

TEST_F(BackupDBCleanupTest, DiscardedBackupLeavesGarbage) {
  Chunk(1, {{1, 100}, {2, 40}});
  const int kept = db.AddBackup(1, CleanupIndexCurrent);
  Version(1, 1, kept, {1});
  const int discarded = db.AddBackup(1, CleanupIndexCurrent);
  Version(2, 1, discarded, {1, 2});

  db.BeginTransaction();
  db.SetBackupState(discarded, kBackupDiscarded);
  db.BeginBlockCleanupIndexUpdate();
  db.ResetFilesAddedInBackup(discarded);
  db.CollectBlocksOfFilesAddedIn(discarded);
  db.DeleteFilesAddedInBackup(discarded);
  db.ApplyBlockCleanupIndexUpdate();
  db.CommitTransaction();

  EXPECT_EQ(Query("select fileid from files"), Lines{"1"});
  EXPECT_EQ(Query("select fileid, blockid from fileblocks"), Lines{"1|1"});
  EXPECT_EQ(BlockIndexes(), (Lines{"1:2000000000", "2:0"}));
  db.UpdateGarbageSizes(1000);
  EXPECT_EQ(Query("select garbagesize from chunks"), Lines{"40"});
}

// Backups of a job expire in the week of their start plus the retention; closed versions
// in the week of the start of the backup that followed their last one.
TEST_F(BackupDBCleanupTest, RetentionChanges) {
  const int job = db.GetBackupJobId("job-a", 30);
  const int other = db.GetBackupJobId("job-b", 30);
  for (int i = 0; i < 3; i++) db.AddBackup(job, CleanupIndexCurrent);
  db.AddBackup(other, 500);
  db.Execute("update backups set startdate = 1209600 * backupid;");  // backup b starts in week 2b
  Version(1, job, 1, {});
  Version(2, job, 1, {});
  Version(3, job, 1, {});
  Version(4, job, 1, {});
  Version(5, other, 1, {});
  db.SetFileLastBackup(1, 1, 300);                  // followed by backup 2 (week 4)
  db.SetFileLastBackup(2, 3, 301);                  // backup 4 is another job's; still the one that followed
  db.SetFileLastBackup(3, 7, 302);                  // the following backup is gone: keeps its week
  db.SetFileLastBackup(4, 8, CleanupIndexForever);  // kept for ever, following backup gone: fallback
  db.SetFileLastBackup(5, 1, 303);                  // another job: untouched

  EXPECT_EQ(CatchKD([&] { db.SetJobRetention(job, -1, 0, 0); }).errorDetails, "cleanupDays >= 0");
  db.SetJobRetention(job, 0, 0, 999);
  EXPECT_EQ(Query("select cleanupindex from backups order by backupid"), (Lines{"2", "4", "6", "500"}));
  EXPECT_EQ(Query("select cleanupindex from files order by fileid"), (Lines{"4", "8", "302", "999", "303"}));

  // Seven days more with an offset of half a week.
  db.SetJobRetention(job, 7, 302400, 999);
  EXPECT_EQ(Query("select cleanupindex from files where fileid = 1"), Lines{"5"});
  EXPECT_EQ(Query("select cleanupindex from backups where backupid = 1"), Lines{"3"});

  db.SetJobCleanupIndex(job, CleanupIndexForever);
  EXPECT_EQ(Query("select cleanupindex from backups order by backupid"),
            (Lines{"1999999999", "1999999999", "1999999999", "500"}));
  EXPECT_EQ(Query("select cleanupindex from files order by fileid"),
            (Lines{"1999999999", "1999999999", "1999999999", "1999999999", "303"}));
}

TEST_F(BackupDBCleanupTest, RemovedJobsAndOrphans) {
  Chunk(1, {{1, 10}, {2, 10}, {3, 10}});
  const int gone = db.GetBackupJobId("gone", 30);
  const int kept = db.GetBackupJobId("kept", 30);
  Version(1, gone, 1, {1});
  Version(2, kept, 1, {2});
  Version(3, 77, 1, {3});  // a job that no longer exists

  db.BeginTransaction();
  db.CloseOrphanFiles(5, 130);
  db.BeginBlockCleanupIndexUpdate();
  db.CollectBlocksOfOrphanFiles();
  db.ApplyBlockCleanupIndexUpdate();
  db.CloseCurrentFilesOfJob(gone, 5, 140);
  db.DeleteBackupJob(gone);
  db.BeginBlockCleanupIndexUpdate();
  db.CollectBlocksOfJobFiles(gone);
  db.ApplyBlockCleanupIndexUpdate();
  db.CommitTransaction();

  EXPECT_EQ(Query("select fileid || ':' || lastbackupid || ':' || cleanupindex from files order by fileid"),
            (Lines{"1:5:140", "2:2000000000:2000000000", "3:5:130"}));
  EXPECT_EQ(BlockIndexes(), (Lines{"1:140", "2:2000000000", "3:130"}));
}

TEST_F(BackupDBCleanupTest, ExpiredRowsAreDeleted) {
  Chunk(1, {{1, 100}, {2, 50}, {3, 25}});
  const int64_t dirA = db.GetDirectoryId("/a", true);
  const int64_t dirB = db.GetDirectoryId("/b", true);
  Version(1, 1, 1, {1, 2}, dirA);
  Version(2, 1, 1, {2}, dirB);
  db.SetFileLastBackup(1, 1, 99);  // expired at week 100
  db.AddBackup(1, 99);
  db.AddBackup(1, 100);
  db.AddCleanupBackup();  // NULL index: stays

  db.DeleteExpiredFiles(100);
  db.DeleteExpiredBackups(100);
  db.DeleteEmptyDirectories();
  EXPECT_EQ(Query("select fileid from files"), Lines{"2"});
  EXPECT_EQ(Query("select fileid || ':' || blockid from fileblocks"), Lines{"2:2"});
  EXPECT_EQ(Query("select backupid from backups order by backupid"), (Lines{"2", "3"}));
  EXPECT_EQ(Query("select path from directories order by directoryid"), (Lines{"", "/b"}));

  db.ResetUnreferencedBlocks();
  EXPECT_EQ(BlockIndexes(), (Lines{"1:0", "2:2000000000", "3:0"}));
  db.UpdateGarbageSizes(100);
  EXPECT_EQ(Query("select garbagesize from chunks"), Lines{"125"});
}

// Each run of the removal takes the leaves; 51 runs per cleanup.
TEST_F(BackupDBCleanupTest, EmptyDirectoryChainGoesFromTheLeaves) {
  std::string path;
  for (int i = 1; i <= 60; i++) path += "/d" + std::to_string(i);
  db.GetDirectoryId(path.c_str(), true);
  EXPECT_EQ(Query("select count(*) from directories"), Lines{"61"});  // the root and 60 levels
  db.DeleteEmptyDirectories();
  EXPECT_EQ(Query("select max(length(path) - length(replace(path, '/', ''))) from directories"), Lines{"9"});
  EXPECT_EQ(Query("select count(*) from directories"), Lines{"10"});
  db.DeleteEmptyDirectories();
  EXPECT_EQ(Query("select count(*) from directories"), Lines{"0"});  // the root goes too
  EXPECT_EQ(db.GetDirectoryId("", true), 0);
}

TEST_F(BackupDBCleanupTest, ChunksChosenForRepacking) {
  db.Execute(
      "insert into chunks (chunkid, totalsize, garbagesize, deleteflag) values (1, 1000, 250, 0), (2, 1000, 249, 0), "
      "(3, 0, 0, 0), (4, 500, 500, 0), (5, 100, 90, 0);");
  db.AttachSearchDB(dir.File("vault-search.db").c_str());
  db.SelectChunksToRemove(BackupDB::kRepackThresholdPercent);
  EXPECT_EQ(Query("select chunkid from backupsearch.removechunks order by chunkid"), (Lines{"1", "4", "5"}));
  // The walk skips chunks that are all garbage (nothing to copy).
  int64_t last = -1;
  Lines walk;
  while (db.GetNextChunkToRepack(last)) walk.push_back(std::to_string(last));
  EXPECT_EQ(walk, (Lines{"1", "5"}));
  db.DetachSearchDB();
}

TEST_F(BackupDBCleanupTest, RemappingText) {
  db.AttachSearchDB(dir.File("vault-search.db").c_str());
  db.AddRemapping(3, 10, 5, 150, 8, 0);
  db.AddRemapping(1, 100, 5, 0, 7, 0);
  db.AddRemapping(2, 50, 5, 100, 7, 100);
  db.AddRemapping(9, 10, 6, 0, 7, 150);  // another chunk's
  EXPECT_EQ(db.GetRemappingText(5), "0\t150\t7\n150\t10\t8\n");
  EXPECT_EQ(db.GetRemappingText(4), "");
  // A gap breaks a run even toward the same new chunk.
  db.AddRemapping(10, 10, 11, 0, 7, 0);
  db.AddRemapping(11, 10, 11, 20, 7, 10);
  EXPECT_EQ(db.GetRemappingText(11), "0\t10\t7\n20\t10\t7\n");
  db.DetachSearchDB();
}

// The plan: chunks 1 and 2 feed new chunk 10; chunk 3 holds garbage only. Success is
// recorded per instruction: 2 and 3 are the steps of chunks 1 and 2, 4 the upload of 10.
// An old chunk gives up its blocks only when its own step counts as done; a stored new
// chunk that keeps no block and a chunk of garbage only are flagged too.
TEST_F(BackupDBCleanupTest, RepackResultsApplied) {
  struct Case {
    const char* name;
    int chunk1, chunk2, chunk10;
    Lines chunks;  // chunkid:totalsize:deleteflag after the transaction
    Lines blocks;  // blockid:chunkid:chunkoffset
  };
  const Case cases[] = {
      {"all done", 1, 1, 1, {"1:180:1", "2:100:1", "3:50:1", "10:190:0"}, {"1:10:0", "3:10:100", "4:10:130"}},
      {"chunk 2 failed, 10 still stored",
       1,
       0,
       1,
       {"1:180:1", "2:100:0", "3:50:1", "10:190:0"},
       {"1:10:0", "3:10:100", "4:2:0", "5:2:60"}},
      {"10 not stored", 0, 0, 0, {"1:180:0", "2:100:0", "3:50:1"}, {"1:1:0", "2:1:100", "3:1:150", "4:2:0", "5:2:60"}},
      {"10 stored but keeps nothing",
       0,
       0,
       1,
       {"1:180:0", "2:100:0", "3:50:1", "10:190:1"},
       {"1:1:0", "2:1:100", "3:1:150", "4:2:0", "5:2:60"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.Execute("delete from blocks; delete from chunks;");
    Chunk(1, {{1, 100}, {2, 50}, {3, 30}});
    Chunk(2, {{4, 60}, {5, 40}});
    Chunk(3, {{6, 50}});
    db.Execute("update blocks set cleanupindex = 10 where blockid in (2, 5, 6);");
    db.UpdateGarbageSizes(50);
    db.AttachSearchDB(dir.File("vault-search.db").c_str());
    db.Execute(
        "delete from backupsearch.removechunks; delete from backupsearch.remapping; "
        "delete from backupsearch.instructions;");
    db.SelectChunksToRemove(25);

    KestrelArrayLAS<BlockToRepack, KNullMutex> live(4, 25);
    db.GetLiveBlocksOfChunk(1, live, 50);
    ASSERT_EQ(live.Count(), 2);
    EXPECT_EQ(live[0]->blockId, 1);
    EXPECT_EQ(live[1]->blockId, 3);
    EXPECT_EQ(live[1]->offset, 150);
    EXPECT_EQ(live[1]->size, 30);
    EXPECT_EQ(live[1]->cleanupIndex, CleanupIndexCurrent);

    EXPECT_EQ(db.AddInstruction(kInstructionNewChunk, 10, 0), 1);
    db.AddRemapping(1, 100, 1, 0, 10, 0);
    db.AddRemapping(3, 30, 1, 150, 10, 100);
    db.AddInstruction(kInstructionOldChunkEmptied, 1, 0);
    db.AddRemapping(4, 60, 2, 0, 10, 130);
    db.AddInstruction(kInstructionOldChunkEmptied, 2, 0);
    db.AddInstruction(kInstructionNewChunkCompleted, 10, 190);
    int64_t last = -1;
    int action = -1;
    int64_t chunk = -1;
    Lines instructions;
    while (db.GetNextInstruction(last, action, chunk))
      instructions.push_back(std::to_string(last) + ":" + std::to_string(action) + ":" + std::to_string(chunk));
    EXPECT_EQ(instructions, (Lines{"1:0:10", "2:1:1", "3:1:2", "4:2:10"}));
    db.SetInstructionSuccess(1, 1);
    db.SetInstructionSuccess(2, c.chunk1);
    db.SetInstructionSuccess(3, c.chunk2);
    db.SetInstructionSuccess(4, c.chunk10);

    db.BeginTransaction();
    db.AddRepackedChunks();
    db.DropFailedRemappings();
    db.ApplyRemappings();
    db.FlagRemovedChunks();
    db.DeleteBlocksOfFlaggedChunks();
    db.CommitTransaction();

    EXPECT_EQ(Query("select chunkid || ':' || totalsize || ':' || deleteflag from chunks order by chunkid"), c.chunks);
    EXPECT_EQ(Query("select blockid || ':' || chunkid || ':' || chunkoffset from blocks order by blockid"), c.blocks);
    Lines flagged;
    last = -1;
    while (db.GetNextFlaggedChunk(last)) flagged.push_back(std::to_string(last));
    EXPECT_EQ(db.CountFlaggedChunks(), int64_t(flagged.size()));
    db.DeleteFlaggedChunks();
    EXPECT_EQ(db.CountFlaggedChunks(), 0);
    EXPECT_EQ(Query("select count(*) from chunks where chunkid in (" + Join(flagged) + ")"), Lines{"0"});
    db.DetachSearchDB();
  }
}

}  // namespace
