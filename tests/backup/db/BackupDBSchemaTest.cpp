// Vault database: creation at schema 12, migration of older databases, pragmas, the
// search database, key/values and the id caches across opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/db/BackupDB.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TempDir.h"

namespace {

using Lines = std::vector<std::string>;

// The vault database at schema 12, written from its format description.
const Lines kTables12 = {
    "backupjobs: backupjobid integer PK AI",
    "backupjobs: backupjobguid text NN",
    "backupjobs: cleanupdays integer NN",
    "backups: backupid integer PK AI",
    "backups: startdate integer NN",
    "backups: state integer NN",
    "backups: cleanupindex integer",
    "backups: backupjobid integer NN",
    "blocks: blockid integer PK",
    "blocks: hash1 integer NN",
    "blocks: hash2 integer NN",
    "blocks: cleanupindex integer NN",
    "blocks: size integer NN",
    "blocks: chunkid integer NN",
    "blocks: chunkoffset integer NN",
    "chunks: chunkid integer PK",
    "chunks: md5 text",
    "chunks: totalsize integer NN",
    "chunks: garbagesize integer NN",
    "chunks: deleteflag integer",
    "directories: directoryid integer PK",
    "directories: parentdirectoryid integer",
    "directories: path text NN",
    "fileblocks: fileid integer NN",
    "fileblocks: blockid integer NN",
    "fileblocks: idx integer NN",
    "files: fileid integer PK",
    "files: directoryid integer NN",
    "files: filename text NN",
    "files: metadata text",
    "files: size integer NN",
    "files: dataoffset integer NN",
    "files: type integer NN",
    "files: lastmodified integer NN",
    "files: addedinbackupid integer NN",
    "files: lastbackupid integer NN",
    "files: cleanupindex integer NN",
    "files: backupjobid integer NN",
    "files: deviceid integer NN",
    "files: devicefileid integer NN",
    "files: blockdata text",
    "keyvalues: keyvalueid integer PK",
    "keyvalues: key text NN",
    "keyvalues: intvalue integer",
    "keyvalues: strvalue text",
    "sqlite_sequence: name ",
    "sqlite_sequence: seq ",
    "validation_blocks: blockid integer PK",
    "validation_blocks: newblockid integer",
    "validation_blocks: validationid integer NN",
    "validation_blocks: hash1 integer NN",
    "validation_blocks: hash2 integer NN",
    "validation_blocks: cleanupindex integer NN",
    "validation_blocks: size integer NN",
    "validation_blocks: chunkid integer NN",
    "validation_blocks: chunkoffset integer NN",
    "validation_chunks: chunkid integer PK",
    "validation_chunks: validationid integer NN",
    "validation_chunks: md5 text",
    "validation_chunks: totalsize integer NN",
    "validation_chunks: garbagesize integer NN",
    "validation_chunks: deleteflag integer",
    "validation_files: fileid integer PK",
    "validation_files: validationid integer NN",
    "validation_files: can_restore integer",
    "validation_files: directoryid integer NN",
    "validation_files: filename text NN",
    "validation_files: metadata text",
    "validation_files: size integer NN",
    "validation_files: dataoffset integer NN",
    "validation_files: type integer NN",
    "validation_files: lastmodified integer NN",
    "validation_files: addedinbackupid integer NN",
    "validation_files: lastbackupid integer NN",
    "validation_files: cleanupindex integer NN",
    "validation_files: backupjobid integer NN",
    "validation_files: deviceid integer NN",
    "validation_files: devicefileid integer NN",
    "validation_files: blockdata text",
    "validations: validationid integer PK AI",
    "validations: backupjobid integer NN",
    "validations: processed_time integer",
    "validations: processed_jobid integer",
};

const Lines kIndexes12 = {
    "backupjobs_guid backupjobs(backupjobguid)",
    "blockid blocks(blockid)",
    "blocks_chunkid blocks(chunkid)",
    "blocks_hash blocks(hash1,hash2,chunkoffset)",
    "directories_parentdirectoryid directories(parentdirectoryid)",
    "directories_path UNIQUE directories(path)",
    "fileblocks_blockid fileblocks(blockid)",
    "fileblocks_fileid fileblocks(fileid,idx)",
    "fileid files(fileid)",
    "files_device files(deviceid,devicefileid)",
    "files_directory files(directoryid)",
    "files_filename files(filename)",
    "keyvalues_key UNIQUE keyvalues(key)",
    "state_cleanupindex_backupjobid backups(state,cleanupindex,backupjobid)",
    "validation_blocks_chunkid validation_blocks(chunkid)",
    "validation_blocks_hash validation_blocks(hash1,hash2,chunkoffset)",
    "validation_chunks_chunkid validation_chunks(chunkid)",
    "validation_files_device validation_files(deviceid,devicefileid)",
    "validation_files_directory validation_files(directoryid)",
    "validation_files_filename validation_files(filename)",
    "validations_processed validations(processed_time)",
};

// Records the migration steps it runs and fails the one it is told to.
class StepDB : public BackupDB {
 public:
  int failStep = 0;
  std::vector<int> steps;

 protected:
  void MigrationStepDone(int step) override {
    steps.push_back(step);
    if (step == failStep) KD_THROW(xDatabaseFailure, "injected failure in step %d", step);
  }
};

class BackupDBSchemaTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir.File("vault-backup.db");
};

TEST_F(BackupDBSchemaTest, NewFileGetsSchema12InOneGo) {
  {
    BackupDB db;
    db.Open(file.c_str());
    db.Close();
  }
  RawDB raw(file);
  EXPECT_EQ(raw.Int("pragma user_version"), 12);
  EXPECT_EQ(raw.TableColumns(true), kTables12);
  EXPECT_EQ(raw.Indexes(), kIndexes12);
  Lines objects = raw.SchemaObjects();
  EXPECT_EQ(objects.size(), 13u + kIndexes12.size());  // 12 tables, sqlite_sequence, the indexes
  for (const char* table : {"directories", "backups", "files", "blocks", "chunks", "keyvalues"})
    EXPECT_EQ(raw.Int(std::string("select count(*) from ") + table), 0) << table;
  const std::string before = raw.Dump();

  {
    StepDB db;  // opening again changes nothing and runs no step
    db.Open(file.c_str());
    db.Close();
    EXPECT_TRUE(db.steps.empty());
  }
  EXPECT_EQ(RawDB(file).Dump(), before);
}

// The vault database's settings reach the attached search database too (at FULL its
// restore log would sync on every insert).
TEST_F(BackupDBSchemaTest, ConnectionSettings) {
  const struct {
    const char* pragma;
    const char* value;
  } kSettings[] = {
      {"journal_mode", "wal"}, {"locking_mode", "exclusive"}, {"synchronous", "1"},
      {"cache_size", "4000"},  {"page_size", "4096"},
  };
  BackupDB db;
  db.Open(file.c_str());
  db.AttachSearchDB(dir.File("vault-search.db").c_str());
  for (const char* schema : {"main", "backupsearch"}) {
    for (const auto& setting : kSettings) {
      const std::string pragma = std::string("pragma ") + schema + "." + setting.pragma + ";";
      EXPECT_EQ(QueryRows(db, pragma.c_str()).at(0), setting.value) << pragma;
    }
  }
  db.DetachSearchDB();
  db.Close();
  EXPECT_EQ(RawDB(file).Value("pragma journal_mode"), "delete");  // closing leaves a plain file
}

// A version outside 1..11 (newer, or damaged) is used as it is.
TEST_F(BackupDBSchemaTest, UnknownVersionsAreLeftAlone) {
  {
    BackupDB db;
    db.Open(file.c_str());
  }
  for (int version : {13, -1}) {
    RawDB(file).Exec("DROP INDEX fileid; PRAGMA user_version = " + std::to_string(version) + ";");
    const std::string before = RawDB(file).Dump();
    StepDB db;
    db.Open(file.c_str());
    db.Close();
    EXPECT_TRUE(db.steps.empty());
    EXPECT_EQ(RawDB(file).Dump(), before) << version;
    RawDB(file).Exec("CREATE INDEX fileid on files (fileid);");
  }
}

// Rows of a version-1 vault: three backups, blocks that name their last backup (one a
// backup that is gone), a current version, a closed one whose following backup exists
// and one whose following backup does not; metadata with a NUL inside.
const char* const kVersion1Rows =
    "INSERT INTO backups VALUES (1, 1000000000, 1), (2, 1000604800, 1), (3, 1001209600, 1);"
    "INSERT INTO chunks VALUES (1, 4096, 0, 0);"
    "INSERT INTO blocks VALUES (1, 11, 12, 2000000000, 100, 1, 0), (2, 21, 22, 1, 50, 1, 100),"
    " (3, 31, 32, 9, 10, 1, 150);"
    "INSERT INTO directories VALUES (0, NULL, ''), (1, 0, '/data');"
    "INSERT INTO files VALUES (1, 1, 'current.txt', CAST(X'6D74696D650031323300' AS TEXT), 160, 0, 1234, 1,"
    " 2000000000, 1, 7, 70, NULL),"
    " (2, 1, 'closed.txt', NULL, 52, 0, 1111, 1, 1, 1, 7, 71, NULL),"
    " (3, 1, 'orphan.txt', NULL, 12, 0, 2222, 2, 3, 1, 7, 72, 'inline');"
    "INSERT INTO fileblocks VALUES (1, 1, 0), (1, 2, 1), (2, 2, 0), (3, 3, 0);";

// Rows of a version-5 vault: backups with and without a cleanup index.
const char* const kVersion5Rows =
    "INSERT INTO backups VALUES (1, 1000000000, 1, 1700, 1), (2, 1000604800, 1, NULL, 1);"
    "INSERT INTO backupjobs VALUES (1, 'job-guid-1');"
    "INSERT INTO keyvalues VALUES (1, 'gcoffset', 1234, NULL);"
    "INSERT INTO chunks VALUES (1, 4096, 0, 0);"
    "INSERT INTO blocks VALUES (1, 11, 12, 1, 100, 1, 0), (2, 21, 22, 2, 50, 1, 100), (3, 31, 32, 7, 10, 1, 150);"
    "INSERT INTO directories VALUES (0, NULL, ''), (1, 0, '/data');"
    "INSERT INTO files VALUES (1, 1, 'current.txt', NULL, 160, 0, 1234, 1, 2000000000, 1, 7, 70, NULL, 60),"
    " (2, 1, 'closed-in-1.txt', NULL, 52, 0, 1111, 1, 1, 1, 7, 71, NULL, 2),"
    " (3, 1, 'closed-in-0.txt', NULL, 12, 0, 2222, 1, 0, 1, 7, 72, NULL, 2);"
    "INSERT INTO fileblocks VALUES (1, 1, 0), (1, 2, 1), (2, 2, 0), (3, 3, 0);";

TEST_F(BackupDBSchemaTest, Version1MigratesWithItsRows) {
  BuildFixture(file, std::string(kVersion1Schema) + kVersion1Rows);
  StepDB db;
  db.Open(file.c_str());
  EXPECT_EQ(db.steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  // Operations work on the migrated rows.
  BackupFileRecord r;
  ASSERT_TRUE(db.FindFileInBackup(1, "/data/", "current.txt", r));
  EXPECT_EQ(r.fileId, 1);
  EXPECT_EQ(std::string(r.metadata.c_str(), r.metadata.Length()), std::string("mtime\0"
                                                                              "123\0",
                                                                              10));
  EXPECT_EQ(r.dataOffset, 0);  // NULL since the column was added
  EXPECT_EQ(db.GetDirectoryId("/data", false), 1);
  EXPECT_EQ(db.NextBlockId(), 4);
  db.Close();

  RawDB raw(file);
  EXPECT_EQ(raw.Int("pragma user_version"), 12);
  // A block takes its last backup's cleanup index, and current when that has none or is gone.
  EXPECT_EQ(raw.Column("select cleanupindex from blocks order by blockid"),
            (Lines{"2000000000", "2000000000", "2000000000"}));
  EXPECT_EQ(raw.Column("select hash1 || ',' || hash2 || ',' || size || ',' || chunkid || ',' || chunkoffset "
                       "from blocks order by blockid"),
            (Lines{"11,12,100,1,0", "21,22,50,1,100", "31,32,10,1,150"}));
  // A closed version expires 31 days after the start of the backup that followed its last
  // one (1000604800 + 31 days is in week 1658); without such a backup it gets NULL.
  EXPECT_EQ(raw.Column("select cleanupindex from files order by fileid"), (Lines{"2000000000", "1658", "NULL"}));
  EXPECT_EQ(raw.Column("select backupjobid || ',' || coalesce(cleanupindex, 'NULL') from backups order by backupid"),
            (Lines{"1,NULL", "1,NULL", "1,NULL"}));
  EXPECT_EQ(raw.Value("select blockdata from files where fileid=3"), "inline");
  EXPECT_EQ(raw.Int("select count(*) from fileblocks"), 4);
  EXPECT_EQ(raw.Int("select count(*) from keyvalues"), 0);

  // Same tables, columns and indexes as a new database.
  TempDir other;
  {
    BackupDB fresh;
    fresh.Open(other.File("fresh.db").c_str());
  }
  RawDB created(other.File("fresh.db"));
  EXPECT_EQ(raw.SchemaObjects(), created.SchemaObjects());
  EXPECT_EQ(raw.TableColumns(false), created.TableColumns(false));
  EXPECT_EQ(raw.Indexes(), kIndexes12);
}

TEST_F(BackupDBSchemaTest, Version5MigratesWithItsRows) {
  BuildFixture(file, std::string(kVersion5Schema) + kVersion5Rows);
  StepDB db;
  db.Open(file.c_str());
  EXPECT_EQ(db.steps, (std::vector<int>{5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(db.GetKeyValue("gcoffset", -1), 1234);  // settings survive from step 5 on
  int cleanupIndex = 0;
  const uint8_t digest[16] = {0, 0, 0, 0, 0, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 22};
  EXPECT_EQ(db.FindBlock(digest, cleanupIndex), 2);
  EXPECT_EQ(cleanupIndex, CleanupIndexCurrent);
  db.Close();

  RawDB raw(file);
  EXPECT_EQ(raw.Int("pragma user_version"), 12);
  // Block 1's backup has index 1700; backup 2 has none; backup 7 does not exist.
  EXPECT_EQ(raw.Column("select cleanupindex from blocks order by blockid"),
            (Lines{"1700", "2000000000", "2000000000"}));
  // Version 2 follows backup 1 (index NULL, so 31 days after its start); version 3
  // follows backup 0, i.e. backup 1 with its index.
  EXPECT_EQ(raw.Column("select cleanupindex from files order by fileid"), (Lines{"2000000000", "1658", "1700"}));
  EXPECT_EQ(raw.Column("select dataoffset from files order by fileid"), (Lines{"60", "2", "2"}));
  EXPECT_EQ(raw.Value("select backupjobguid || ',' || cleanupdays from backupjobs"), "job-guid-1,31");
  EXPECT_EQ(raw.Indexes(), kIndexes12);
  EXPECT_EQ(raw.Int("select count(*) from validations"), 0);
}

TEST_F(BackupDBSchemaTest, Version11RunsTheLastStepOnly) {
  {
    BackupDB db;
    db.Open(file.c_str());
    db.Close();
  }
  RawDB(file).Exec(
      "DROP TABLE validations; DROP TABLE validation_blocks; DROP TABLE validation_chunks; "
      "DROP TABLE validation_files; PRAGMA user_version = 11;");
  StepDB db;
  db.Open(file.c_str());
  db.Close();
  EXPECT_EQ(db.steps, std::vector<int>{11});
  RawDB raw(file);
  EXPECT_EQ(raw.Indexes(), kIndexes12);
  EXPECT_EQ(raw.TableColumns(true), kTables12);
}

// Each step runs in one transaction with its version change: a failure anywhere in a step
// leaves the database at the version before it, and the next open runs the step again and
// ends where an undisturbed migration ends.
TEST_F(BackupDBSchemaTest, FailedStepLeavesVersionAndRunsAgain) {
  TempDir reference;
  const std::string clean = reference.File("clean.db");
  BuildFixture(clean, std::string(kVersion1Schema) + kVersion1Rows);
  {
    BackupDB db;
    db.Open(clean.c_str());
  }
  const std::string expected = RawDB(clean).Dump();

  for (int step = 1; step <= 11; step++) {
    SCOPED_TRACE(step);
    std::filesystem::remove(file);
    BuildFixture(file, std::string(kVersion1Schema) + kVersion1Rows);
    {
      StepDB db;
      db.failStep = step;
      KDException e = CatchKD([&] { db.Open(file.c_str()); });
      EXPECT_EQ(e.code, xDatabaseFailure);
      EXPECT_FALSE(db.IsOpen());
    }
    {
      RawDB raw(file);
      EXPECT_EQ(raw.Int("pragma user_version"), step);
      EXPECT_EQ(raw.Int("select count(*) from files"), 3);
      EXPECT_EQ(raw.Int("select count(*) from blocks"), 3);
    }
    StepDB db;
    db.Open(file.c_str());
    db.Close();
    EXPECT_EQ(db.steps.front(), step);
    EXPECT_EQ(RawDB(file).Dump(), expected);
  }
}

TEST_F(BackupDBSchemaTest, SearchDatabaseAttachAndDetach) {
  const std::string search = dir.File("vault-search.db");
  BackupDB db;
  db.Open(file.c_str());
  // The search statements are not there before the first attach.
  EXPECT_EQ(CatchKD([&] { db.AddSearchFile(-1, 1, "a", 1, 0, kSearchFileNew); }).code, xAssertFailed);

  db.AttachSearchDB(search.c_str());
  EXPECT_TRUE(std::filesystem::exists(search));
  db.AddSearchFile(-1, 1, "kept.txt", 5, 0, kSearchFileNew);
  db.DetachSearchDB();
  EXPECT_EQ(CatchKD([&] { db.AddSearchFile(-1, 1, "b", 1, 0, kSearchFileNew); }).code, xDatabaseFailure);

  // Attaching a file that already holds the tables keeps their rows.
  db.AttachSearchDB(search.c_str());
  db.MarkDirectoryVisited(1, "/data");
  int64_t last = -1;
  BackupSearchFile found;
  ASSERT_TRUE(db.GetNextSearchFile(last, 7, found));
  EXPECT_EQ(found.filename, "kept.txt");
  EXPECT_EQ(found.path, "/data");
  db.DetachSearchDB();
  db.Close();

  RawDB raw(search);
  EXPECT_EQ(
      raw.SchemaObjects(),
      (Lines{"index blockid_chunk_newchunk_oldchunk on remapping", "index chunkid_garbagesize on removechunks",
             "index directoryid_filename_type on backupfiles", "index directoryid_path on backupdirectories",
             "index instructionid_action on instructions", "index restorelog_id on restorelog",
             "table backupdirectories on backupdirectories", "table backupfiles on backupfiles",
             "table instructions on instructions", "table remapping on remapping", "table removechunks on removechunks",
             "table restorelog on restorelog", "table sqlite_sequence on sqlite_sequence"}));
  EXPECT_EQ(raw.Int("pragma user_version"), 0);
}

TEST_F(BackupDBSchemaTest, KeyValuesAndQuickCheck) {
  BackupDB db;
  db.Open(file.c_str());
  EXPECT_EQ(db.GetKeyValue("gcoffset", -1), -1);
  db.SetKeyValue("gcoffset", 5);
  db.SetKeyValue("gcoffset", 6);
  EXPECT_EQ(db.GetKeyValue("gcoffset", -1), 6);
  db.SetKeyValue("big", 1LL << 40);
  EXPECT_EQ(db.GetKeyValue("big", 0), 1LL << 40);
  db.Execute("insert into keyvalues (key, intvalue) values ('empty', NULL);");
  EXPECT_EQ(db.GetKeyValue("empty", 77), 77);
  // Keys are data, never SQL.
  db.SetKeyValue("x'); drop table keyvalues; --", 1);
  EXPECT_EQ(db.GetKeyValue("x'); drop table keyvalues; --", 0), 1);

  CStr result("unchanged");
  EXPECT_TRUE(db.QuickCheck(result));
  EXPECT_EQ(result, "ok");
  db.Close();
  RawDB raw(file);
  EXPECT_EQ(raw.Int("select count(*) from keyvalues where key='gcoffset'"), 1);
  EXPECT_EQ(raw.Value("select coalesce(strvalue, 'NULL') from keyvalues where key='gcoffset'"), "NULL");
}

// The check of a closed file (before its snapshot is made): what quick_check finds, a file
// without a backup and one that is no database fail; the file is left as it was, with
// nothing beside it, whatever its folder's name.
TEST_F(BackupDBSchemaTest, QuickCheckFileOfAClosedDatabase) {
  const std::string folder = dir.File("a %41 b?c#d");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/vault-backup.db";
  int64_t fillerPage = 0;
  {
    BackupDB db;
    db.Open(path.c_str());
    db.AddBackup(db.GetBackupJobId("job", 30), 1);
    db.Execute("create table filler (n integer primary key, bytes blob);");
    db.Execute(
        "with recursive k(n) as (select 1 union all select n + 1 from k where n < 3000) "
        "insert into filler select n, randomblob(200) from k;");
    db.Close();
    fillerPage = RawDB(path).Int("select rootpage from sqlite_master where name = 'filler'");
  }
  const std::string sound = ReadWholeFile(path);
  const auto check = [&](const std::string& bytes, CStr& result) {
    WriteWholeFile(path, bytes);
    const bool passed = BackupDB::QuickCheckFile(path.c_str(), result);
    EXPECT_EQ(ReadWholeFile(path), bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    return passed;
  };
  CStr result;
  EXPECT_TRUE(check(sound, result)) << result.c_str();

  // A table's root page that is no b-tree page.
  std::string damaged = sound;
  damaged[size_t(fillerPage - 1) * 4096] = 0x7f;
  result = "";
  EXPECT_FALSE(check(damaged, result));
  EXPECT_FALSE(result.IsEmpty());

  EXPECT_FALSE(check(std::string(8192, 'x'), result));
  EXPECT_FALSE(check("", result));
  std::filesystem::remove(path);
  EXPECT_FALSE(BackupDB::QuickCheckFile(path.c_str(), result));

  {
    WriteWholeFile(path, sound);
    BackupDB db;
    db.Open(path.c_str());
    db.Execute("delete from backups;");
    db.Close();
  }
  EXPECT_FALSE(BackupDB::QuickCheckFile(path.c_str(), result));
  EXPECT_STREQ(result.c_str(), "The database holds no backup.");
}

// The id caches are emptied at every open: a file replaced by a snapshot with higher ids
// never makes the vault hand out an id that the snapshot already uses.
TEST_F(BackupDBSchemaTest, IdCachesStartEmptyAtEveryOpen) {
  const std::string snapshot = dir.File("snapshot.db");
  {
    BackupDB other;
    other.Open(snapshot.c_str());
    for (int64_t chunk = 1; chunk <= 10; chunk++) {
      CommittedBlock block = MakeBlock(chunk * 100, 0, 10);
      other.CommitChunk(chunk, "x", 1, &block, 1);
    }
  }

  BackupDB db;
  db.Open(file.c_str());
  EXPECT_EQ(db.NextChunkId(), 1);
  EXPECT_EQ(db.NextChunkId(), 2);
  EXPECT_EQ(db.NextBlockId(), 1);
  EXPECT_EQ(db.NextFileId(), 1);
  db.Close();
  std::filesystem::copy_file(snapshot, file, std::filesystem::copy_options::overwrite_existing);

  db.Open(file.c_str());
  EXPECT_EQ(db.NextChunkId(), 11);
  EXPECT_EQ(db.NextBlockId(), 1001);
  EXPECT_EQ(db.NextFileId(), 1);
  CommittedBlock block = MakeBlock(1001, 0, 10);
  db.CommitChunk(11, "y", 1, &block, 1);  // would collide with chunk 3 without the reset
}

TEST_F(BackupDBSchemaTest, DamagedFileIsRefused) {
  BuildFixture(file, "CREATE TABLE t (x integer);");
  {
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fwrite("not a database at all, just text!", 1, 33, f);
    std::fclose(f);
  }
  BackupDB db;
  EXPECT_EQ(CatchKD([&] { db.Open(file.c_str()); }).code, xDatabaseFailure);
  EXPECT_FALSE(db.IsOpen());
}

}  // namespace
