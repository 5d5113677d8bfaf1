// Vault database: the chunk-validation tables and the restore log, on one seeded vault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "disk/vocabulary/DirectoryList.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

std::string Str(const CStr& s) { return std::string(s.View()); }

// The seeded vault:
//   chunk 1 (with MD5): blocks 1 (10 B), 2 (10 B)
//   chunk 2 (no MD5, the one found missing): blocks 3 (20 B), 4 (30 B)
//   chunk 3 (no MD5, present): block 5 (10 B)
//   directories "" (0), "/docs" (1), "/other" (2)
//   versions: 10 "a.txt" in the root {3}, closed; 11 "a.txt" in the root {3, 5}, current;
//             12 "/docs/a.txt" {1}; 13 "/docs/b.txt" {4}; 14 "/other/c.txt" {2, 5}
class ValidationVault {
 public:
  // The directory ids are checked because the versions below refer to them by number. They use
  // EXPECT, as a fatal ASSERT cannot return from a constructor.
  explicit ValidationVault(const std::string& path) {
    db.Open(path.c_str());
    EXPECT_EQ(db.GetDirectoryId("", true), 0);
    EXPECT_EQ(db.GetDirectoryId("/docs", true), 1);
    EXPECT_EQ(db.GetDirectoryId("/other", true), 2);
    Chunk(1, {MakeBlock(1, 0, 10), MakeBlock(2, 10, 10)});
    Chunk(2, {MakeBlock(3, 0, 20), MakeBlock(4, 20, 30)});
    Chunk(3, {MakeBlock(5, 0, 10)});
    // Committed chunks carry an MD5, so it is taken away by SQL to make chunks 2 and 3 look like
    // ones that validation has to check.
    db.Execute("update chunks set md5 = null where chunkid in (2, 3);");
    Version(10, 0, "a.txt", 1000, {3});
    Version(11, 0, "a.txt", 2000, {3, 5});
    Version(12, 1, "a.txt", 3000, {1});
    Version(13, 1, "b.txt", 4000, {4});
    Version(14, 2, "c.txt", 5000, {2, 5});
    // Closes version 10 with last backup 1 and cleanup index 500, which leaves version 11 as the
    // current a.txt of the root.
    db.SetFileLastBackup(10, 1, 500);
  }

  // The data is as long as the furthest block end: blocks at 0 (20 B) and 20 (30 B) give 50 bytes,
  // the total size later expected for chunk 2. The bytes themselves don't matter, since the
  // digests come from MakeBlock.
  void Chunk(int64_t chunkId, std::vector<CommittedBlock> blocks) {
    int length = 0;
    for (const CommittedBlock& b : blocks) length = std::max(length, b.offset + b.size);
    const std::string data(size_t(length), char('a' + chunkId));
    db.CommitChunk(chunkId, data.data(), data.size(), blocks.data(), blocks.size());
  }

  void Version(int64_t fileId, int64_t directoryId, const char* name, int64_t lastModified,
               std::vector<long long> blocks) {
    BackupFileRecord r;
    r.fileId = fileId;
    r.directoryId = directoryId;
    r.filename = name;
    // The value holds NUL bytes, so its length of 9 is given explicitly. The literal is split
    // because "\0644" would be read as the octal escape \064 followed by a 4.
    r.metadata =
        CStr(std::string_view("mode\0"
                              "644\0",
                              9));
    r.size = 100;
    r.dataOffset = 20;
    r.lastModified = lastModified;
    r.addedInBackupId = 1;
    r.backupJobId = 1;
    r.deviceId = 7;
    r.deviceFileId = 700 + fileId;
    // The order of the ids is the order of the blocks in the file, stored as idx in fileblocks.
    for (long long b : blocks) r.blockIds.Add(b);
    db.AddFile(r);
  }

  // Stage 1 for the given missing chunks, in one transaction as the validation runs it.
  int64_t Stage1(const VaultIdSet& missing) {
    // The validation record is added before the transaction starts, so it stays behind when the
    // stage is rolled back.
    const int64_t validationId = db.AddValidation(db.AddValidationBackup());
    db.BeginTransaction();
    try {
      // The order matters. Blocks are copied before their hashes are zeroed, files are copied
      // before their times are aged, and the file step finds its versions through the block copies
      // saved here.
      db.SaveValidationBlocks(missing, validationId);
      db.SaveValidationChunks(missing, validationId);
      db.SaveValidationFiles(db.GetFilesUsingBlocks(db.GetValidationBlockIds(validationId)), validationId);
      db.InvalidateValidationBlocks(validationId);
      db.AgeValidationFiles(validationId);
      db.CommitTransaction();
    } catch (KDException&) {
      // Rolls back before passing the exception on, so the caller sees the error code and the
      // connection has no open transaction left.
      db.RollbackTransaction();
      throw;
    }
    return validationId;
  }

  // Stage 2 of a validation; "matched changed-lists changed-records".
  std::string Stage2(int64_t validationId) {
    db.BeginTransaction();
    // Pairs are (new block, lost block). File lists are remapped first, and replacements are
    // recorded only when a list really changed. The missing chunks are deleted after that, and the
    // validation is marked processed in the same transaction.
    const BlockReplacementSet pairs = db.GetReplacementBlocks(validationId);
    unsigned lists = 0, records = 0;
    if (!pairs.empty() && db.RemapFileBlocks(pairs, lists)) db.SetValidationNewBlocks(pairs, records);
    db.DeleteValidatedChunks(validationId);
    db.SetValidationProcessed(validationId, db.AddValidationBackup(), 1700000000);
    db.CommitTransaction();
    return std::to_string(pairs.size()) + " " + std::to_string(lists) + " " + std::to_string(records);
  }

  // The unrestorable listing as "path mtime size", sorted.
  Lines Unrestorable(int64_t validationId) {
    DirectoryList list;
    db.ListUnrestorableFiles(validationId, list);
    Lines out;
    // A directory entry would get the suffix " dir" and so fail a comparison that expects files.
    // Sorting makes the result independent of the listing order.
    for (const DirectoryEntry* e = list.First(); e; e = list.Next(e))
      out.push_back(std::string(e->path) + " " + std::to_string(e->modifiedTime) + " " + std::to_string(e->fileSize) +
                    (e->isDirectory ? " dir" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  Lines Query(const char* sql) { return QueryRows(db, sql); }

  // Everything validation may touch, for "nothing changed" comparisons.
  Lines State() {
    // The validations and backups tables are left out on purpose: stage 1 adds a row to each
    // before its transaction, even when nothing else changes. Each query is ordered so that equal
    // contents give equal lines.
    Lines out;
    for (const char* sql :
         {"select * from blocks order by blockid", "select * from chunks order by chunkid",
          "select * from files order by fileid", "select * from fileblocks order by fileid, idx",
          "select * from validation_blocks order by blockid", "select * from validation_chunks order by chunkid",
          "select * from validation_files order by fileid"})
      for (const std::string& row : Query(sql)) out.push_back(row);
    return out;
  }

  // Joins the ids with commas; an empty set gives an empty string.
  static std::string Ids(const VaultIdSet& ids) {
    std::string out;
    for (int64_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  }

  BackupDB db;
};

// Reads eight bytes, highest first, as the signed 64-bit number that SQLite stores: bytes ending
// in 1, 2 after zeros give 258, and a set top bit gives a negative number. The shift is done
// unsigned to avoid signed overflow.
std::string Half(const uint8_t* bytes) {
  int64_t v = 0;
  for (int i = 0; i < 8; i++) v = int64_t((uint64_t(v) << 8) | bytes[i]);
  return std::to_string(v);
}

// The stored halves of a block made by MakeBlock(n).
std::string Halves(uint32_t n) {
  const Digest d = MakeDigest(n);
  return Half(d.bytes) + "|" + Half(d.bytes + 8);
}

// Hands out a new file name for each vault, because one test opens many vaults in the same
// temporary directory.
class BackupDBValidationTest : public RecordingLogTest {
 protected:
  TempDir dir;
  int vaults = 0;
  std::string NextPath() { return dir.File("vault-" + std::to_string(++vaults) + "-backup.db"); }
};

// One scenario: run acts on a fresh vault and returns what it saw as text lines, which must equal
// expected in number and order.
struct Case {
  const char* name;
  std::function<Lines(ValidationVault&)> run;
  Lines expected;
};

TEST_F(BackupDBValidationTest, EdgeCasesOnASeededVault) {
  const Case cases[] = {
      {"a validation without missing chunks saves and changes nothing",
       [](ValidationVault& v) {
         // With no missing chunks there are no block ids, hence the empty first line, and the
         // copied tables stay as they were.
         const Lines before = v.State();
         const int64_t id = v.Stage1({});
         return Lines{v.Ids(v.db.GetValidationBlockIds(id)), v.State() == before ? "unchanged" : "changed"};
       },
       {"", "unchanged"}},

      {"copies are taken before the hash halves go to 0",
       [](ValidationVault& v) {
         v.Stage1({2});
         int index = 0;
         Lines out = v.Query(
             "select blockid, hash1, hash2, size, chunkid, chunkoffset, cleanupindex, newblockid from "
             "validation_blocks order by blockid");
         // Block 3 can no longer be found by its digest, so new data can't be matched to the lost
         // block. Block 5 lies in chunk 3, which is not missing, and is still found.
         out.push_back(std::to_string(v.db.FindBlock(MakeDigest(3).bytes, index)));
         out.push_back(std::to_string(v.db.FindBlock(MakeDigest(5).bytes, index)));
         for (const std::string& row : v.Query("select blockid, hash1, hash2 from blocks where chunkid = 2"))
           out.push_back(row);
         return out;
       },
       {"3|" + Halves(3) + "|20|2|0|2000000000|NULL", "4|" + Halves(4) + "|30|2|20|2000000000|NULL", "-1", "5", "3|0|0",
        "4|0|0"}},

      {"the chunk row and every version using a lost block are copied, restorable",
       [](ValidationVault& v) {
         // Versions 10 and 11 use block 3 and version 13 uses block 4, so these three are copied,
         // the closed one included. Versions 12 and 14 use neither. The copies keep the unaged
         // times, and can_restore starts at 1.
         v.Stage1({2});
         Lines out =
             v.Query("select chunkid, validationid, md5, totalsize, garbagesize, deleteflag from validation_chunks");
         for (const std::string& row :
              v.Query("select fileid, validationid, can_restore, directoryid, filename, lastmodified, hex(metadata), "
                      "lastbackupid, cleanupindex, deviceid, devicefileid from validation_files order by fileid"))
           out.push_back(row);
         return out;
       },
       {"2|1|NULL|50|0|0", "10|1|1|0|a.txt|1000|6D6F64650036343400|1|500|7|710",
        "11|1|1|0|a.txt|2000|6D6F64650036343400|2000000000|2000000000|7|711",
        "13|1|1|1|b.txt|4000|6D6F64650036343400|2000000000|2000000000|7|713"}},

      {"only the newest version of a name is aged, in every directory holding the name",
       [](ValidationVault& v) {
         // Ageing takes 10 off the time. Version 12 loses no block but is aged as well, because it
         // shares the name a.txt with version 11. Version 10 is not the newest in its directory
         // and keeps 1000, and no c.txt lost a block.
         v.Stage1({2});
         return v.Query("select fileid, lastmodified from files order by fileid");
       },
       {"10|1000", "11|1990", "12|2990", "13|3990", "14|5000"}},

      {"replacements need equal halves and equal size",
       [](ValidationVault& v) {
         const int64_t id = v.Stage1({2});
         // Two blocks match block 3 in hash and size. The third has the hash of block 4 but 31
         // bytes instead of 30; the last has the right size but another hash. Neither may replace
         // block 4.
         CommittedBlock same = MakeBlock(3, 0, 20), twice = MakeBlock(3, 20, 20), wider = MakeBlock(4, 40, 31),
                        other = MakeBlock(9, 71, 30);
         // MakeBlock(3) numbers its block 3, an id already in use, so the copies get ids of their
         // own.
         same.blockId = 6;
         twice.blockId = 8;
         wider.blockId = 7;
         v.Chunk(4, {same, twice, wider, other});
         std::string pairs;
         for (const auto& [newId, oldId] : v.db.GetReplacementBlocks(id))
           pairs += "(" + std::to_string(newId) + "," + std::to_string(oldId) + ")";
         return Lines{pairs};
       },
       {"(6,3)(8,3)"}},

      {"the first replacement takes the lists and is the one recorded",
       [](ValidationVault& v) {
         const int64_t id = v.Stage1({2});
         CommittedBlock same = MakeBlock(3, 0, 20), twice = MakeBlock(3, 20, 20);
         same.blockId = 6;
         twice.blockId = 8;
         v.Chunk(4, {same, twice});
         // Gives "2 2 1": two pairs, two changed lists (versions 10 and 11), one changed record.
         // Pair (6,3) comes first and takes both lists, so (8,3) finds no use of block 3 left and
         // must not overwrite the recorded 6.
         Lines out{v.Stage2(id)};
         for (const std::string& row : v.Query("select fileid, blockid from fileblocks order by fileid, idx"))
           out.push_back(row);
         for (const std::string& row : v.Query("select blockid, newblockid from validation_blocks order by blockid"))
           out.push_back(row);
         // Chunk 2 was deleted by stage 2 and chunk 4 was committed with an MD5, so only chunk 3
         // is still listed.
         out.push_back(v.Ids(v.db.GetChunksWithoutMD5()));
         return out;
       },
       {"2 2 1", "10|6", "11|6", "11|5", "12|1", "13|4", "14|2", "14|5", "3|6", "4|NULL", "3"}},

      {"unrestorable versions are named by directory path, '/' and name, the root's too",
       [](ValidationVault& v) {
         const int64_t id = v.Stage1({2});
         v.Stage2(id);
         // The root's path is empty, so '/' and the name give "/a.txt". It appears twice, for the
         // closed version with 1000 and for the current one with its aged time 1990, not the 2000
         // kept in the copy. The last number is the entry's size.
         Lines out = v.Unrestorable(id);
         out.push_back(std::to_string(v.db.CountRestorableValidationFiles(id)));
         for (const std::string& row : v.Query("select fileid, can_restore from validation_files order by fileid"))
           out.push_back(row);
         return out;
       },
       {"/a.txt 1000 0", "/a.txt 1990 0", "/docs/b.txt 3990 0", "0", "10|0", "11|0", "13|0"}},

      {"a replaced block leaves only the rest unrestorable",
       [](ValidationVault& v) {
         const int64_t id = v.Stage1({2});
         CommittedBlock same = MakeBlock(3, 0, 20);
         same.blockId = 6;
         v.Chunk(4, {same});
         v.Stage2(id);
         Lines out = v.Unrestorable(id);
         // Block 6 stands in for block 3, which makes versions 10 and 11 whole again and gives a
         // count of 2. Version 13 still needs block 4.
         out.push_back(std::to_string(v.db.CountRestorableValidationFiles(id)));
         return out;
       },
       {"/docs/b.txt 3990 0", "2"}},

      {"an unknown validation has no restorable versions",
       [](ValidationVault& v) { return Lines{std::to_string(v.db.CountRestorableValidationFiles(99))}; },
       {"0"}},

      {"validation records: unprocessed until finished",
       [](ValidationVault& v) {
         // Each two-digit line is a pair of flags: has validations, has an unprocessed one. It
         // reads "00" at first and "11" once two records exist.
         Lines out{std::to_string(v.db.HasValidations()) + std::to_string(v.db.HasUnprocessedValidation()),
                   v.Ids(v.db.GetChunksWithoutMD5())};
         // The backup ids 40 to 43 have no backup rows; the record stores them as given. Its
         // columns come out as id, backup of the check, time processed, backup of the processing.
         const int64_t first = v.db.AddValidation(40);
         const int64_t second = v.db.AddValidation(41);
         out.push_back(std::to_string(v.db.HasValidations()) + std::to_string(v.db.HasUnprocessedValidation()));
         v.db.SetValidationProcessed(first, 42, 1700000123);
         out.push_back(v.Ids(v.db.GetProcessedValidations()) + " / " + v.Ids(v.db.GetUnprocessedValidations()));
         v.db.SetValidationProcessed(second, 43, 1700000456);
         out.push_back(std::to_string(v.db.HasUnprocessedValidation()));
         for (const std::string& row : v.Query("select * from validations order by validationid")) out.push_back(row);
         return out;
       },
       {"00", "2,3", "11", "1 / 2", "0", "1|40|1700000123|42", "2|41|1700000456|43"}},

      {"a validation is ready once a backup run completed after its check",
       [](ValidationVault& v) {
         // This run completed before the check, so it must not count, although its state is the
         // right one.
         const int earlier = v.db.AddBackup(1, 0);
         v.db.SetBackupState(earlier, kBackupCompleted);
         const int64_t id = v.Stage1({2});
         Lines out{std::to_string(v.db.HasRunSinceValidation(id))};
         const int run = v.db.AddBackup(1, 0);
         out.push_back(std::to_string(v.db.HasRunSinceValidation(id)));
         // Neither a discarded run nor a cleanup makes the validation ready; the completed run
         // added next does. An id without a record, such as 99, is never ready.
         v.db.SetBackupState(run, kBackupDiscarded);
         v.db.AddCleanupBackup();
         out.push_back(std::to_string(v.db.HasRunSinceValidation(id)));
         v.db.SetBackupState(v.db.AddBackup(1, 0), kBackupCompleted);
         out.push_back(std::to_string(v.db.HasRunSinceValidation(id)));
         out.push_back(std::to_string(v.db.HasRunSinceValidation(99)));
         return out;
       },
       {"0", "0", "0", "1", "0"}},

      {"a version an earlier validation holds keeps that copy; the later stage 1 still runs",
       [](ValidationVault& v) {
         const int64_t first = v.Stage1({2});
         v.Stage2(first);
         // Block 5 of chunk 3 is used by versions 11 and 14. Version 11 already has a copy under
         // validation 1 and keeps it, so only 14 is added for the second validation, which
         // therefore counts one restorable version.
         const int64_t second = v.Stage1({3});
         Lines out = v.Query("select fileid, validationid from validation_files order by fileid");
         out.push_back(v.Query("select hash1 from blocks where blockid = 5")[0]);
         out.push_back(std::to_string(v.db.CountRestorableValidationFiles(second)));
         return out;
       },
       {"10|1", "11|1", "13|1", "14|2", "0", "1"}},

      {"a block another validation holds fails the stage and the rollback keeps everything",
       [](ValidationVault& v) {
         v.Stage1({2});
         const Lines before = v.State();
         // Blocks 3 and 4 are already held by the first validation, so saving them a second time
         // fails. Stage1 rolls back and rethrows, and the comparison proves that no partial copy
         // is left.
         const KDException e = CatchKD([&] { v.Stage1({2}); });
         return Lines{std::to_string(e.code), v.State() == before ? "unchanged" : "changed"};
       },
       {std::to_string(xDatabaseFailure), "unchanged"}},

      {"removing an old validation leaves the others",
       [](ValidationVault& v) {
         const int64_t first = v.Stage1({2});
         v.Stage2(first);
         // The second validation holds block 5, chunk 3 and version 14, so each of the four tables
         // has a row that the deletions must spare.
         v.Stage1({3});
         v.db.DeleteValidationBlocks(first);
         v.db.DeleteValidationChunks(first);
         v.db.DeleteValidationFiles(first);
         v.db.DeleteValidationRecord(first);
         Lines out;
         for (const char* table : {"validations", "validation_blocks", "validation_chunks", "validation_files"})
           for (const std::string& id : v.Query(("select distinct validationid from " + std::string(table)).c_str()))
             out.push_back(table + (": " + id));
         return out;
       },
       {"validations: 2", "validation_blocks: 2", "validation_chunks: 2", "validation_files: 2"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case keeps the ids predictable and the cases independent of each other.
    ValidationVault vault(NextPath());
    try {
      EXPECT_EQ(c.run(vault), c.expected);
    } catch (KDException& e) {
      // Turns an unexpected database error into a failure of this case alone, so the remaining
      // cases still run.
      ADD_FAILURE() << "KDException " << e.code << ": " << e.errorDetails.c_str();
    }
  }
}

// Chunks from before MD5s were recorded are what validation checks, and the versions of
// such old vaults may lack a data offset or a cleanup index.
TEST_F(BackupDBValidationTest, VersionsOfAMigratedVaultAreCopied) {
  const std::string path = NextPath();
  // Builds a database with the older schema by hand; Open then brings it up to date.
  // ValidationVault can't be used here, since it would write its rows in the current form.
  BuildFixture(path, std::string(kVersion5Schema) +
                         "INSERT INTO backups VALUES (1, 1000000000, 1, NULL, 1);"
                         "INSERT INTO backupjobs VALUES (1, 'job');"
                         "INSERT INTO chunks VALUES (1, 60, 0, 0);"
                         "INSERT INTO blocks VALUES (1, 11, 12, 1, 60, 1, 0);"
                         "INSERT INTO directories VALUES (0, NULL, ''), (1, 0, '/old');"
                         // Closed in backup 5, whose successor is gone: no cleanup index.
                         "INSERT INTO files VALUES (1, 1, 'old.txt', NULL, 60, 0, 1234, 1, 5, 1, 7, 70, NULL, NULL);"
                         "INSERT INTO fileblocks VALUES (1, 1, 0);");
  BackupDB db;
  db.Open(path.c_str());
  // Confirms that opening leaves both values NULL; otherwise the copies below would not exercise
  // the missing values at all.
  ASSERT_EQ(QueryRows(db, "select dataoffset, cleanupindex from files"), Lines{"NULL|NULL"});
  ASSERT_EQ(db.GetChunksWithoutMD5(), VaultIdSet{1});
  const int64_t id = db.AddValidation(db.AddValidationBackup());
  // The same steps in the same order as Stage1, for chunk 1 and its single block.
  db.BeginTransaction();
  db.SaveValidationBlocks({1}, id);
  db.SaveValidationChunks({1}, id);
  db.SaveValidationFiles(db.GetFilesUsingBlocks(db.GetValidationBlockIds(id)), id);
  db.InvalidateValidationBlocks(id);
  db.AgeValidationFiles(id);
  db.CommitTransaction();
  // The copy can't hold the NULLs: the data offset becomes 0 and the cleanup index 1999999999, one
  // below the 2000000000 of current versions, so that the closed version doesn't pass for a
  // current one.
  EXPECT_EQ(QueryRows(db, "select fileid, dataoffset, cleanupindex, lastmodified from validation_files"),
            Lines{"1|0|1999999999|1234"});
  // Although closed, this is the newest version of its name, so it is aged from 1234 to 1224,
  // while the copy keeps 1234.
  EXPECT_EQ(QueryRows(db, "select lastmodified from files"), Lines{"1224"});
  DirectoryList unrestorable;
  db.ListUnrestorableFiles(id, unrestorable);
  // Must be fatal, because the next line reads through First(), which needs an entry.
  ASSERT_EQ(unrestorable.Count(), 1);
  EXPECT_STREQ(unrestorable.First()->path, "/old/old.txt");
}

TEST_F(BackupDBValidationTest, MissingChunksAreLogged) {
  ValidationVault vault(NextPath());
  // The message is written at debug level 3 but not at 2, one line for each missing chunk, in
  // ascending order.
  SetDebugLevel(3);
  vault.Stage1({2, 3});
  Lines found;
  for (const std::string& line : events_.Lines())
    if (line.find("FOUND MISSING CHUNK") != std::string::npos) found.push_back(line);
  EXPECT_EQ(found, (Lines{"FOUND MISSING CHUNK: 2\n", "FOUND MISSING CHUNK: 3\n"}));
  SetDebugLevel(2);
  // Chunk 1 is not held by the earlier validation, so its blocks can be saved without a conflict.
  // The quiet level must leave the number of log lines at two.
  vault.db.SaveValidationBlocks({1}, 9);
  size_t after = 0;
  for (const std::string& line : events_.Lines()) after += line.find("FOUND MISSING CHUNK") != std::string::npos;
  EXPECT_EQ(after, 2u);
}

// The restore log lives in the search database, which a restore starts afresh: one
// restore links the names of one source file, the next writes them in full.
TEST_F(BackupDBValidationTest, RestoreLogFindsEarlierNamesOfOneRestore) {
  ValidationVault vault(NextPath());
  BackupDB& db = vault.db;
  const std::string search = dir.File("vault-search.db");
  db.AttachSearchDB(search.c_str());
  const CStr name("a.txt");
  // With an empty log the lookup gives an empty path rather than an error.
  EXPECT_EQ(Str(db.FindRestoredPath(4, 7, 711, 1, 0, name)), "");
  db.AddRestoreLog(4, 7, 711, 1, 0, name, "/restore/a.txt");
  // Each row changes the logged entry in one or two fields. A hit needs the same restored backup,
  // device, file number and version, together with a different directory or name; the entry itself
  // is not an earlier name to link to.
  const struct {
    int restoreFrom;
    int64_t device, file;
    int backup;
    int64_t directory;
    const char* name;
    const char* expected;
  } lookups[] = {
      {4, 7, 711, 1, 1, "a.txt", "/restore/a.txt"},  // the same file in another directory
      {4, 7, 711, 1, 0, "b.txt", "/restore/a.txt"},  // under another name
      {4, 7, 711, 1, 0, "a.txt", ""},                // the logged name itself
      {5, 7, 711, 1, 1, "a.txt", ""},                // another backup restored
      {4, 8, 711, 1, 1, "a.txt", ""},                // another device
      {4, 7, 712, 1, 1, "a.txt", ""},                // another file number
      {4, 7, 711, 2, 1, "a.txt", ""},                // another version
  };
  for (const auto& l : lookups)
    EXPECT_EQ(Str(db.FindRestoredPath(l.restoreFrom, l.device, l.file, l.backup, l.directory, l.name)), l.expected)
        << l.restoreFrom << " " << l.device << " " << l.file << " " << l.backup << " " << l.directory << " " << l.name;

  // Paths and names are bound as they are.
  const CStr odd("it's'; drop table files; --");
  db.AddRestoreLog(4, 9, 1, 1, 0, odd, "/restore/it's");
  EXPECT_EQ(Str(db.FindRestoredPath(4, 9, 1, 1, 2, odd)), "/restore/it's");
  // The table must not turn up in the vault's own schema, as the log belongs to the attached
  // search database.
  EXPECT_EQ(vault.Query("select count(*) from main.sqlite_master where name = 'restorelog'"), Lines{"0"});

  db.DetachSearchDB();
  // Once detached, the log is out of reach and a lookup fails with an error, instead of an empty
  // path that would look like "not restored before".
  EXPECT_EQ(CatchKD([&] { db.FindRestoredPath(4, 7, 711, 1, 1, name); }).code, xDatabaseFailure);
  // The file can be replaced because it was detached first. The check is fatal, since with the old
  // file still in place the last lookup would prove nothing.
  ASSERT_EQ(std::remove(search.c_str()), 0);
  db.AttachSearchDB(search.c_str());
  // The lookup that found /restore/a.txt earlier now finds nothing: attaching created an empty log
  // in the new file.
  EXPECT_EQ(Str(db.FindRestoredPath(4, 7, 711, 1, 1, name)), "");
  db.DetachSearchDB();
}

}  // namespace
