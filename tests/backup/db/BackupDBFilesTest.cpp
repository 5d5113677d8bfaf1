// Vault database: ids, backups, jobs, directories, file versions, chunks, blocks and the
// statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

// Each test gets its own directory and a freshly opened database. The tests check results twice
// over: through the class's own methods, and with plain SQL through Query, so that a mistake
// shared by a writer and its matching reader still shows.
class BackupDBFilesTest : public RecordingLogTest {
 protected:
  // The base set-up runs first, so log recording is already in place when the database opens.
  void SetUp() override {
    RecordingLogTest::SetUp();
    db.Open(dir.File("vault-backup.db").c_str());
  }

  // One version in a directory, visible from backup `added` on.
  void AddVersion(int64_t fileId, int64_t directoryId, const char* name, int type, int added,
                  std::vector<long long> blocks = {}, int64_t size = 100, int64_t dataOffset = 20) {
    // With the default size 100 and dataOffset 20, a version's listed size is 80, because listings
    // report size minus dataOffset.
    BackupFileRecord r;
    r.fileId = fileId;
    r.directoryId = directoryId;
    r.filename = name;
    r.type = type;
    r.size = size;
    r.dataOffset = dataOffset;
    // The time is derived from the file id, so a listing shows which version it picked: 1700000002
    // means version 2, even where two versions share a name.
    r.lastModified = 1700000000 + fileId;
    r.addedInBackupId = added;
    r.backupJobId = 1;
    r.deviceId = 5;
    r.deviceFileId = 500 + fileId;
    // Position in this list becomes the idx column, and an entry may carry the
    // kBlockIdRaiseToCurrent flag on top of the block id.
    for (long long b : blocks) r.blockIds.Add(b);
    db.AddFile(r);
  }

  Lines Query(const char* sql) { return QueryRows(db, sql); }

  // Renders each entry as path:size:time in callback order, so that one comparison covers content
  // and order.
  Lines Listing(int64_t directoryId, int backupId, bool links) {
    Lines out;
    db.ListDirectoryFiles(directoryId, backupId, links, [&](const BackupListingEntry& e) {
      out.push_back(std::string(e.path) + ":" + std::to_string(e.fileSize) + ":" + std::to_string(e.modifiedTime));
    });
    return out;
  }

  // Declared before db, so it is destroyed after it: the database object goes while its directory
  // still exists.
  TempDir dir;
  BackupDB db;
};

TEST_F(BackupDBFilesTest, IdsAreDenseAndNeverRepeated) {
  EXPECT_EQ(db.NextBlockId(), 1);
  EXPECT_EQ(db.NextBlockId(), 2);
  EXPECT_EQ(db.NextFileId(), 1);
  EXPECT_EQ(db.GetMaxBackupId(), 0);

  // The arguments are block id, offset in the chunk and size; the two blocks together cover the 20
  // bytes committed below.
  CommittedBlock blocks[] = {MakeBlock(7, 0, 10), MakeBlock(8, 10, 10)};
  // NextChunkId hands out 1 here, which is why the next call expects 2.
  db.CommitChunk(db.NextChunkId(), "0123456789abcdefghij", 20, blocks, 2);
  EXPECT_EQ(db.NextChunkId(), 2);
  db.Execute("delete from chunks;");
  EXPECT_EQ(db.NextChunkId(), 3);  // deleted rows do not bring ids back while the cache is loaded

  EXPECT_EQ(db.AddBackup(1, 100), 1);
  EXPECT_EQ(db.AddBackup(1, 100), 2);
  EXPECT_EQ(db.GetMaxBackupId(), 2);
  EXPECT_EQ(db.GetMaxBackupId(), 2);  // no cache of its own
}

TEST_F(BackupDBFilesTest, BackupRows) {
  EXPECT_FALSE(db.HasBackups());
  // A value no real backup id has, so that a later match must come from the call.
  int incomplete = -1;
  EXPECT_FALSE(db.GetIncompleteBackup(incomplete));
  const int first = db.AddBackup(3, 2900);
  const int cleanup = db.AddCleanupBackup();
  const int64_t validation = db.AddValidationBackup();
  const int second = db.AddBackup(3, 2901);
  EXPECT_TRUE(db.HasBackups());
  // Marker rows get job 0 and no cleanup index, never the one of the run before them.
  EXPECT_EQ(Query("select backupid, state, coalesce(cleanupindex, 'NULL'), backupjobid from backups order by backupid"),
            (Lines{"1|0|2900|3", "2|4|NULL|0", "3|8|NULL|0", "4|0|2901|3"}));
  EXPECT_EQ(cleanup, 2);
  EXPECT_EQ(validation, 3);
  // Backups 1 and 4 are both still in state 0, and the one with the lower id is reported. The
  // marker rows have states 4 and 8 and do not count as incomplete.
  ASSERT_TRUE(db.GetIncompleteBackup(incomplete));
  EXPECT_EQ(incomplete, first);

  db.SetBackupState(first, kBackupCompleted);
  db.SetBackupState(second, kBackupCompleted);
  // Fixed dates replace the real start times, so the list can be compared with exact values. The
  // later one does not fit in 32 bits.
  db.Execute(
      "update backups set startdate = 1000 where backupid = 1; update backups set startdate = 5000000000 "
      "where backupid = 4;");
  BackupInfoList* list = db.GetBackupList();
  // Four rows exist, but the two marker rows are left out of the list.
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->First()->backupId, second);       // newest first
  EXPECT_EQ(list->First()->startDate, 5000000000);  // past 2038
  EXPECT_EQ(list->Last()->backupId, first);
  // The caller owns the result: the entries are released first, then the list object itself.
  list->RemoveAll(true);
  delete list;
  // Only marker rows are left in a state other than completed, and they must not look like an
  // interrupted backup.
  EXPECT_FALSE(db.GetIncompleteBackup(incomplete));
}

TEST_F(BackupDBFilesTest, BackupJobs) {
  const int a = db.GetBackupJobId("11111111-aaaa", 30);
  const int b = db.GetBackupJobId("22222222-bbbb", -1);
  EXPECT_EQ(db.GetBackupJobId("11111111-aaaa", 90), a);  // an existing job keeps its retention
  db.SetBackupJobCleanupDays(b, 7);
  BackupJobList* jobs = db.GetBackupJobs();
  ASSERT_EQ(jobs->Count(), 2);
  EXPECT_EQ(jobs->First()->guid, "11111111-aaaa");
  EXPECT_EQ(jobs->First()->cleanupDays, 30);
  EXPECT_EQ(jobs->Last()->backupJobId, b);
  EXPECT_EQ(jobs->Last()->cleanupDays, 7);
  jobs->RemoveAll(true);
  delete jobs;
  db.DeleteBackupJob(a);
  EXPECT_EQ(Query("select backupjobguid from backupjobs"), Lines{"22222222-bbbb"});
}

TEST_F(BackupDBFilesTest, DirectoriesAreCreatedWithTheirAncestors) {
  // A lookup without the create flag answers -1 and adds nothing; the row listing below would show
  // any extra directory.
  EXPECT_EQ(db.GetDirectoryId("/a/b", false), -1);
  // Creation fills in the missing chain from the top: the root with id 0 and no parent, then /a as
  // 1, then /a/b as 2.
  const int64_t b = db.GetDirectoryId("/a/b", true);
  EXPECT_EQ(
      Query("select directoryid, coalesce(parentdirectoryid, 'NULL'), path from directories order by directoryid"),
      (Lines{"0|NULL|", "1|0|/a", "2|1|/a/b"}));
  EXPECT_EQ(b, 2);
  EXPECT_EQ(db.GetDirectoryId("/a/b", true), 2);
  // /a exists by now, so only one row is added and the id follows directly on 2.
  EXPECT_EQ(db.GetDirectoryId("/a/c", true), 3);
  EXPECT_EQ(db.GetDirectoryId("", false), 0);
  // The path has a single slash, at its start, so it becomes a direct child of the root and turns
  // up again in the root's id list below.
  EXPECT_EQ(db.GetDirectoryId("/a'; drop table files; --", true), 4);  // names are data

  DirectoryInfoList children;
  db.GetSubdirectories(1, children);
  ASSERT_EQ(children.Count(), 2);
  EXPECT_EQ(children.First()->path, "/a/b");
  EXPECT_EQ(children.Last()->directoryId, 3);
  children.RemoveAll(true);

  Lines listed;
  db.ListSubdirectories(1, [&](const BackupListingEntry& e) {
    EXPECT_TRUE(e.isDirectory);
    EXPECT_EQ(e.fileSize, 0);
    listed.push_back(e.path);
  });
  EXPECT_EQ(listed, (Lines{"/a/b", "/a/c"}));

  // Only direct children are returned: /a/b and /a/c (2 and 3) lie one level deeper and are
  // missing. The caller deletes the array.
  KestrelBasicArray<long long, KNullMutex>* ids = db.GetSubdirectoryIds(0);
  ASSERT_EQ(ids->Count(), 2);
  EXPECT_EQ((*ids)[0], 1);
  EXPECT_EQ((*ids)[1], 4);
  delete ids;
}

TEST_F(BackupDBFilesTest, AddFileStoresTheVersionAndItsBlocks) {
  CommittedBlock blocks[] = {MakeBlock(1, 0, 10), MakeBlock(2, 10, 10)};
  db.CommitChunk(1, "0123456789abcdefghij", 20, blocks, 2);
  // Puts both blocks below the current index, otherwise raising one of them would change nothing
  // visible.
  db.Execute("update blocks set cleanupindex = 1500;");

  BackupFileRecord r;
  r.fileId = 1;
  r.directoryId = db.GetDirectoryId("", true);  // the root
  r.filename = "name with 'quotes'";
  // The length is given explicitly because a view made from the literal alone would end at the
  // first NUL, right after "mtime".
  r.metadata =
      CStr(std::string_view("mtime\0"
                            "5000000000\0md5\0abc\0",
                            24));
  r.size = 300;
  r.dataOffset = 26;
  r.type = 0;
  r.lastModified = 5000000000;  // 64-bit times
  r.addedInBackupId = 3;
  r.backupJobId = 2;
  r.deviceId = 1LL << 40;
  r.deviceFileId = 99;
  // Block 2 is listed twice, first with the flag. The flag must be stripped before the id is
  // stored, the repeated block must keep both positions, and only block 2 may be raised; block 1
  // stays at 1500.
  r.blockIds.Add(2 | kBlockIdRaiseToCurrent);
  r.blockIds.Add(1);
  r.blockIds.Add(2);
  db.AddFile(r);

  AddVersion(2, 0, "empty", 0, 3);  // no blocks, no metadata, no inline data

  EXPECT_EQ(Query("select fileid, blockid, idx from fileblocks order by fileid, idx"),
            (Lines{"1|2|0", "1|1|1", "1|2|2"}));
  EXPECT_EQ(Query("select blockid, cleanupindex from blocks order by blockid"), (Lines{"1|1500", "2|2000000000"}));
  EXPECT_EQ(Query("select fileid, lastbackupid, cleanupindex, coalesce(metadata, 'NULL'), coalesce(blockdata, 'NULL') "
                  "from files where fileid = 2"),
            (Lines{"2|2000000000|2000000000|NULL|NULL"}));

  BackupFileRecord found;
  ASSERT_TRUE(db.FindFileInBackup(3, "", "name with 'quotes'", found));
  EXPECT_EQ(found.metadata.View(), r.metadata.View());  // every byte, NULs included
  // The column is NULL for a version without inline data and reads back as an empty string.
  EXPECT_EQ(found.blockData.Length(), 0u);
  EXPECT_EQ(found.lastModified, 5000000000);
  EXPECT_EQ(found.deviceId, 1LL << 40);
  EXPECT_EQ(found.deviceFileId, 99);
  EXPECT_EQ(found.size, 300);
  EXPECT_EQ(found.dataOffset, 26);
  EXPECT_EQ(found.addedInBackupId, 3);
  EXPECT_EQ(found.backupJobId, 2);

  BlockLocationList locations;
  // Locations come in idx order, not in block or offset order: blocks 2, 1, 2 give offsets 10, 0,
  // 10 in chunk 1.
  db.GetFileBlocks(1, locations);
  std::string order;
  for (BlockLocation* l = locations.First(); l; l = BlockLocationList::Next(l))
    order += std::to_string(l->chunkId) + "@" + std::to_string(l->offset) + "+" + std::to_string(l->size) + " ";
  EXPECT_EQ(order, "1@10+10 1@0+10 1@10+10 ");
  // Emptied before reuse, so the count below concerns file 2 alone.
  locations.RemoveAll(true);
  db.GetFileBlocks(2, locations);
  EXPECT_EQ(locations.Count(), 0);

  // Inline data is kept byte for byte.
  BackupFileRecord small;
  small.fileId = 3;
  small.filename = "small";
  // Four raw bytes and the six letters of "inline" make 10. The early NUL would cut the value
  // short if it were handled as a C string.
  small.blockData = CStr(std::string_view("\x01\x00\x02\x00inline", 10));
  small.size = 10;
  small.addedInBackupId = 3;
  db.AddFile(small);
  BackupFileRecord back;
  // The root is found as "/" as well as by the empty path used above.
  ASSERT_TRUE(db.FindFileInBackup(3, "/", "small", back));
  EXPECT_EQ(back.blockData.View(), small.blockData.View());
}

// A failure part-way leaves neither a partial version nor a raised block.
TEST_F(BackupDBFilesTest, FailedAddFileLeavesNothing) {
  CommittedBlock block = MakeBlock(1, 0, 10);
  db.CommitChunk(1, "0123456789", 10, &block, 1);
  // The trigger fires at the third block row, when the version's own row and two block rows have
  // been written. RAISE(ABORT) undoes just the failing statement and keeps the transaction open,
  // so AddFile itself has to take back the earlier rows and the raise.
  db.Execute(
      "update blocks set cleanupindex = 1500;"
      "CREATE TEMP TRIGGER fail_third BEFORE INSERT ON fileblocks WHEN NEW.idx = 2 "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // Three entries are needed to reach idx 2, and the flag on the first one gives the failure a
  // raise to undo.
  EXPECT_EQ(CatchKD([&] { AddVersion(1, 0, "f", 0, 1, {1 | kBlockIdRaiseToCurrent, 1, 1}); }).code, xDatabaseFailure);
  EXPECT_EQ(Query("select count(*) from files"), Lines{"0"});
  EXPECT_EQ(Query("select count(*) from fileblocks"), Lines{"0"});
  EXPECT_EQ(Query("select cleanupindex from blocks"), Lines{"1500"});
  db.Execute("DROP TRIGGER fail_third;");
  AddVersion(1, 0, "f", 0, 1, {1, 1, 1});  // the database is usable again (no transaction left open)
  EXPECT_EQ(Query("select count(*) from fileblocks"), Lines{"3"});
}

// A batch's versions are committed before each chunk, every kFileBatchSize versions and
// at its end (a reopen shows what a killed process leaves); a version that fails alone
// leaves the others of its batch.
TEST_F(BackupDBFilesTest, BatchedVersionsAreCommittedBeforeChunksAndAtTheEnd) {
  // Closing drops whatever is uncommitted, and the TEMP trigger with it, since that belongs to the
  // connection and not to the file.
  const auto reopen = [&] {
    db.Close();
    db.Open(dir.File("vault-backup.db").c_str());
  };
  // The inner select puts the names in id order before they are joined.
  const char* names = "select group_concat(filename) from (select filename from files order by fileid)";
  CommittedBlock block = MakeBlock(1, 0, 10);
  db.CommitChunk(1, "0123456789", 10, &block, 1);
  db.Execute("update blocks set cleanupindex = 1500;");
  db.Execute(
      "CREATE TEMP TRIGGER fail_third BEFORE INSERT ON fileblocks WHEN NEW.idx = 2 "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  db.BeginFileBatch();
  AddVersion(1, 0, "a", 0, 1, {1});
  // Inside a batch the earlier version "a" shares the open transaction, so the failed version must
  // undo its own rows without rolling back everything.
  EXPECT_EQ(CatchKD([&] { AddVersion(2, 0, "bad", 0, 1, {1 | kBlockIdRaiseToCurrent, 1, 1}); }).code, xDatabaseFailure);
  EXPECT_FALSE(db.FileBatchLost());
  // Two blocks stop at idx 1, so the trigger stays quiet.
  AddVersion(3, 0, "c", 0, 1, {1, 1});
  // This is the same connection, so it sees rows that are not committed yet; only the reopen
  // further down proves what has reached the file.
  EXPECT_EQ(Query(names), Lines{"a,c"});
  CommittedBlock second = MakeBlock(2, 0, 10);
  // Committing the chunk first commits "a" and "c". Version "d" comes after it and is therefore
  // still pending at the reopen.
  db.CommitChunk(2, "abcdefghij", 10, &second, 1);
  AddVersion(4, 0, "d", 0, 1, {2});
  reopen();  // as after a kill: "d" was not committed yet
  EXPECT_EQ(Query(names), Lines{"a,c"});
  // One row from "a" and two from "c"; "bad" and "d" left none.
  EXPECT_EQ(Query("select count(*) from fileblocks"), Lines{"3"});
  EXPECT_EQ(Query("select count(*) from chunks"), Lines{"2"});
  EXPECT_EQ(Query("select cleanupindex from blocks where blockid = 1"), Lines{"1500"});  // the failed raise is undone

  // Without another chunk in between, "e" can only have been committed by EndFileBatch.
  db.BeginFileBatch();
  AddVersion(5, 0, "e", 0, 1, {2});
  db.EndFileBatch();
  reopen();
  EXPECT_EQ(Query(names), Lines{"a,c,e"});

  db.BeginFileBatch();
  // One version more than a full batch: the first kFileBatchSize are committed on the way, and the
  // last is lost at the reopen because the batch is never ended.
  for (int i = 0; i < BackupDB::kFileBatchSize + 1; i++) AddVersion(10 + i, 0, "n", 0, 1);
  reopen();
  EXPECT_EQ(Query("select count(*) from files where filename = 'n'"), Lines{std::to_string(BackupDB::kFileBatchSize)});
}

// A failure that ends the whole transaction takes the batch's earlier versions with it:
// the batch says so, and its end throws.
TEST_F(BackupDBFilesTest, AFailureThatEndsTheTransactionLosesTheBatchAndSaysSo) {
  // Unlike ABORT, RAISE(ROLLBACK) ends the whole transaction, so SQLite itself discards "a" before
  // AddFile can limit the damage to "bad".
  db.Execute(
      "CREATE TEMP TRIGGER lose BEFORE INSERT ON files WHEN NEW.filename = 'bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'injected'); END;");
  db.BeginFileBatch();
  AddVersion(1, 0, "a", 0, 1);
  EXPECT_EQ(CatchKD([&] { AddVersion(2, 0, "bad", 0, 1); }).code, xDatabaseFailure);
  EXPECT_TRUE(db.FileBatchLost());
  EXPECT_EQ(Query("select count(*) from files"), Lines{"0"});
  AddVersion(3, 0, "c", 0, 1);  // a new transaction
  // The end throws because "a" was lost, yet "c" is kept, as the next query shows. A caller must
  // not read this failure as "nothing was stored".
  EXPECT_EQ(CatchKD([&] { db.EndFileBatch(); }).code, xDatabaseFailure);
  EXPECT_EQ(Query("select group_concat(filename) from files"), Lines{"c"});
  EXPECT_EQ(CatchKD([&] { AddVersion(4, 0, "bad", 0, 1); }).code, xDatabaseFailure);  // outside a batch, as before
  db.BeginFileBatch();
  // A new batch starts with the lost mark cleared.
  EXPECT_FALSE(db.FileBatchLost());
  AddVersion(5, 0, "e", 0, 1);
  db.EndFileBatch();
  EXPECT_EQ(Query("select group_concat(filename) from files"), Lines{"c,e"});
}

TEST_F(BackupDBFilesTest, VersionsVisibleInABackup) {
  // This local id hides the fixture's directory member of the same name for the rest of the test.
  const int64_t dir = db.GetDirectoryId("/a/b", true);
  AddVersion(1, dir, "doc.txt", 0, 2);
  db.SetFileLastBackup(1, 4, 1600);  // closed: last present in backup 4
  // The successor of version 1 begins at backup 5, right after the last backup that holds version
  // 1, so each backup sees at most one doc.txt.
  AddVersion(2, dir, "doc.txt", 0, 5, {}, 180, 30);
  AddVersion(3, dir, "sub", kFileTypeDirectory, 2);
  AddVersion(4, dir, "link", kFileTypeLink, 2, {}, 40, 40);
  AddVersion(5, dir, "dirlink", kFileTypeDirectory | kFileTypeLink, 2, {}, 60, 20);
  AddVersion(6, dir, "fifo", kFileTypeSpecial, 6);

  BackupFileRecord r;
  // One trailing separator is accepted and makes no difference.
  for (const char* path : {"/a/b", "/a/b/"}) {
    r.Clear();
    ASSERT_TRUE(db.FindFileInBackup(4, path, "doc.txt", r)) << path;
    EXPECT_EQ(r.fileId, 1);
  }
  r.Clear();
  ASSERT_TRUE(db.FindFileInBackup(5, "/a/b", "doc.txt", r));
  EXPECT_EQ(r.fileId, 2);
  // Version 1 was added in backup 2, so backup 1 is too early for either version.
  EXPECT_FALSE(db.FindFileInBackup(1, "/a/b", "doc.txt", r));
  EXPECT_FALSE(db.FindFileInBackup(4, "/a/b//", "doc.txt", r));  // only one separator is dropped
  EXPECT_FALSE(db.FindFileInBackup(4, "/a", "doc.txt", r));

  // Backup 4 picks version 1 (100 - 20 = 80). The fifo arrives only in backup 6, the plain folder
  // is never listed here, and the link to a directory is held back because links is false.
  EXPECT_EQ(Listing(dir, 4, false), (Lines{"doc.txt:80:1700000001", "link:0:1700000004"}));
  // Backup 6 picks version 2 (180 - 30 = 150). With links set, dirlink appears too (60 - 20 = 40),
  // after the fifo despite its lower id.
  EXPECT_EQ(Listing(dir, 6, true),
            (Lines{"doc.txt:150:1700000002", "link:0:1700000004", "fifo:80:1700000006", "dirlink:40:1700000005"}));
  int count = -1;
  int64_t size = -1;
  // doc.txt, link and fifo count, giving 150 + 0 + 80 = 230; the folder and the link to a
  // directory do not.
  db.GetDirectoryTotals(dir, 6, count, size);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(size, 230);
  db.GetDirectoryTotals(dir, 1, count, size);  // nothing visible: a NULL sum stays 0
  EXPECT_EQ(count, 0);
  EXPECT_EQ(size, 0);

  BackupFileRecordList versions;
  // The backup id comes first here, the other way round from ListDirectoryFiles. Folders and links
  // to directories are included, unlike in the listing.
  db.GetFilesInDirectory(4, dir, versions);
  Lines names;
  for (BackupFileRecord* v = versions.First(); v; v = BackupFileRecordList::Next(v))
    names.push_back(v->filename.c_str());
  EXPECT_EQ(names, (Lines{"doc.txt", "sub", "link", "dirlink"}));
  versions.RemoveAll(true);

  // The variable is a cursor: it starts below the first id, and each successful call moves it to
  // the next version added in exactly backup 2. Versions 2 and 6 were added later and are skipped.
  int64_t last = -1;
  Lines added;
  while (db.GetNextFileAddedInBackup(last, 2)) added.push_back(std::to_string(last));
  EXPECT_EQ(added, (Lines{"1", "3", "4", "5"}));

  db.DeleteFile(1);
  r.Clear();
  // Version 2 does not step in for the deleted one, since it starts at backup 5.
  EXPECT_FALSE(db.FindFileInBackup(4, "/a/b", "doc.txt", r));
}

TEST_F(BackupDBFilesTest, CommitChunkAndFindBlock) {
  CommittedBlock blocks[3] = {MakeBlock(10, 0, 3), MakeBlock(11, 3, 2), MakeBlock(12, 5, 1)};
  // Both halves have their top bit set, so they are negative as signed numbers: 0x8000000000000001
  // is -9223372036854775807 and 0xfffffffffffffffe is -2.
  const uint8_t high[16] = {0x80, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  std::memcpy(blocks[2].digest, high, 16);
  db.CommitChunk(4, "abc", 3, blocks, 3);
  db.CommitChunk(5, "", 0, nullptr, 0);  // a chunk without blocks gets its row only

  EXPECT_EQ(Query("select chunkid, md5, totalsize, garbagesize, deleteflag from chunks order by chunkid"),
            (Lines{"4|900150983cd24fb0d6963f7d28e17f72|3|0|0", "5|d41d8cd98f00b204e9800998ecf8427e|0|0|0"}));
  // Halves are the digest's bytes read big-endian as signed 64-bit numbers.
  EXPECT_EQ(Query("select hash1, hash2, cleanupindex, size, chunkid, chunkoffset from blocks where blockid = 12"),
            Lines{"-9223372036854775807|-2|2000000000|1|4|5"});

  int cleanupIndex = 0;
  EXPECT_EQ(db.FindBlock(high, cleanupIndex), 12);
  EXPECT_EQ(cleanupIndex, CleanupIndexCurrent);
  Digest d = MakeDigest(11);
  EXPECT_EQ(db.FindBlock(d.bytes, cleanupIndex), 11);
  d.bytes[15] ^= 1;  // one byte off
  // A marker value: a miss must leave the caller's variable untouched.
  cleanupIndex = 42;
  EXPECT_EQ(db.FindBlock(d.bytes, cleanupIndex), -1);
  EXPECT_EQ(cleanupIndex, 42);

  // A block id that exists already: nothing of the chunk is kept, and the failure is logged.
  SetDebugLevel(3);
  // The new block 20 comes before the duplicate 10, so it is the failure at the second block that
  // has to remove the chunk row and block 20 again.
  CommittedBlock again[2] = {MakeBlock(20, 0, 1), MakeBlock(10, 1, 1)};
  EXPECT_EQ(CatchKD([&] { db.CommitChunk(6, "xy", 2, again, 2); }).code, xDatabaseFailure);
  EXPECT_EQ(Query("select count(*) from chunks where chunkid = 6"), Lines{"0"});
  EXPECT_EQ(Query("select count(*) from blocks where blockid = 20"), Lines{"0"});
  bool logged = false;
  for (const RecordingEvents::Report& report : events_.Reports())
    logged |= report.message.find("Failed to commit Chunk in Backup DB") != std::string::npos;
  EXPECT_TRUE(logged);
}

// A cleanup stopped while it deletes flagged chunks leaves their rows; a later backup
// must not share their blocks, whose objects may be gone and go with the next cleanup.
TEST_F(BackupDBFilesTest, BlocksOfChunksFlaggedForDeletionAreNotFound) {
  CommittedBlock blocks[1] = {MakeBlock(30, 0, 3)};
  db.CommitChunk(7, "abc", 3, blocks, 1);
  // Block 31 gets the digest of block 30, making it a second copy of the same content under
  // another id.
  CommittedBlock copy[1] = {MakeBlock(31, 0, 3)};
  std::memcpy(copy[0].digest, MakeDigest(30).bytes, 16);
  int cleanupIndex = 0;
  const Digest d = MakeDigest(30);
  EXPECT_EQ(db.FindBlock(d.bytes, cleanupIndex), 30);

  Query("update chunks set deleteflag = 1 where chunkid = 7");
  // The block row still exists; the flag on its chunk alone hides it.
  EXPECT_EQ(db.FindBlock(d.bytes, cleanupIndex), -1);
  // Another copy of the block in a chunk that stays is found.
  db.CommitChunk(8, "abc", 3, copy, 1);
  EXPECT_EQ(db.FindBlock(d.bytes, cleanupIndex), 31);
}
TEST_F(BackupDBFilesTest, Statistics) {
  // The three sizes are chosen so that every sum below shows which blocks went into it.
  CommittedBlock blocks[] = {MakeBlock(1, 0, 100), MakeBlock(2, 100, 50), MakeBlock(3, 150, 7)};
  db.CommitChunk(1, std::string(157, 'x').c_str(), 157, blocks, 3);
  AddVersion(1, 0, "current", 0, 1, {1}, 1000);
  AddVersion(2, 0, "forever", 0, 1, {2}, 200);
  AddVersion(3, 0, "old", 0, 1, {3}, 30);
  AddVersion(4, 0, "folder", kFileTypeDirectory, 1, {}, 4096);  // a folder is no file, its size no data
  db.SetFileLastBackup(2, 1, CleanupIndexForever);
  db.SetFileLastBackup(3, 1, 1200);
  db.Execute(
      "update blocks set cleanupindex = 1999999999 where blockid = 2;"
      "update blocks set cleanupindex = 1200 where blockid = 3;"
      "update chunks set garbagesize = 7;");
  BackupStats stats;
  // A stale value, to show that GetStats overwrites the field and does not add to it.
  stats.oldBackupFiles = 99;
  db.GetStats(stats);
  EXPECT_EQ(stats.currentBackupFiles, 2);  // versions kept for ever count as current
  // 1000 + 200. The full sizes are summed, without subtracting dataOffset as listings do.
  EXPECT_EQ(stats.currentBackupTotalSize, 1200);
  EXPECT_EQ(stats.oldBackupFiles, 1);
  EXPECT_EQ(stats.oldBackupTotalSize, 30);
  EXPECT_EQ(stats.currentBackupBlockSize, 100);
  // 50 + 7, from blocks 2 and 3. Block 2 belongs to a version counted as current above, so the
  // file and block figures split differently.
  EXPECT_EQ(stats.oldBackupBlockSize, 57);  // blocks kept for ever count as old
  EXPECT_EQ(stats.garbageSize, 7);
}

}  // namespace
