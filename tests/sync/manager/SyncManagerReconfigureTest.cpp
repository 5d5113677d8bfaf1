// Reconfiguring the sync folders of a disk on s3rver: what a removed folder loses, what an
// added one gets, and the state database that another process holds while it is reset,
// which real sync jobs then open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "disk/base/KestrelDiskAPI.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelPrivilegedFiles.h"
#include "sync/state/SyncDB.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/QueryRows.h"
#include "tests/sync/manager/SyncManagerTestSupport.h"
#include "tests/sync/state/SqliteLocker.h"

using Words = std::vector<std::string>;

namespace {

const Words kDatabaseFiles = {".sync.db", ".sync.db-journal", ".sync.db-shm", ".sync.db-wal"};

// Counts, while it exists, the attempts to empty a sync database ("delete from files;",
// the first statement of its clearing) on the connections opened meanwhile.
class ClearAttempts {
 public:
  ClearAttempts() { sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(Install)); }
  ~ClearAttempts() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(Install)); }
  int Count() const { return count_.load(); }

 private:
  static int Install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, nullptr);
    return SQLITE_OK;
  }
  static int OnStatement(unsigned, void*, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql && std::strncmp(sql, "delete from files;", 18) == 0) count_++;
    return 0;
  }
  static inline std::atomic<int> count_{0};
};

}  // namespace

class SyncManagerReconfigureTest : public SyncManagerTest {
 protected:
  // The disk's settings as they are now, with their root, as the per-disk manager keeps
  // the previous configuration.
  std::unique_ptr<BucketConfig> Snapshot() {
    auto copy = std::make_unique<BucketConfig>(*config_, true);
    copy->globalConfig = &settings_->Root();
    return copy;
  }

  void RemoveFolder(const std::string& name) {
    for (BackupDirectoryConfig* folder : config_->syncConfig) {
      if (folder->directoryName.value == LocalRoot(name).c_str()) {
        config_->syncConfig.Unlink(folder);
        delete folder;
        return;
      }
    }
  }

  std::string DatabasePath(const std::string& folder) { return LocalRoot(folder) + "/" + SyncDB::kFileName; }

  // A state database with one row, and its three side files.
  void MakeDatabase(const std::string& folder) {
    {
      SyncDB db;
      db.Open(DatabasePath(folder).c_str());
      db.BeginRun();
      db.InsertFile((LocalRoot(folder) + "/a.txt").c_str(), 1000, 5);
      db.SetMeta("keep", "me");
      db.Close();
    }
    for (const char* suffix : {"-journal", "-shm", "-wal"}) WriteWholeFile(DatabasePath(folder) + suffix, "side");
  }

  Words Rows(const std::string& folder, const char* sql) {
    SyncDB db;
    db.Open(DatabasePath(folder).c_str());
    Words rows = QueryRows(db, sql);
    db.Close();
    return rows;
  }
};

TEST_P(SyncManagerReconfigureTest, ARemovedFolderLosesItsDatabaseItsSideFilesAndItsQueuedWork) {
  MakeManager(true);
  MakeDatabase("A");
  MakeDatabase("B");
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "B/x"));
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/y"));
  const std::unique_ptr<BucketConfig> old = Snapshot();
  RemoveFolder("A");
  manager_->Reconfigure(*old, *config_);
  EXPECT_EQ(FolderEntryNames(LocalRoot("A")), Words{});
  EXPECT_EQ(FolderEntryNames(LocalRoot("B")), kDatabaseFiles);
  EXPECT_EQ(manager_->Queued(), (Words{"B|B/x=/Sync2/x", "B|full"}));
  EXPECT_EQ(owner_->FoldersChanged(), Words{LocalRoot("A")});
}

TEST_P(SyncManagerReconfigureTest, AnAddedFolderGetsItsRemoteFolderAndAFullSyncMarkedNew) {
  MakeManager(true);
  const std::unique_ptr<BucketConfig> old = Snapshot();
  AddFolder("C", "/Deep/er/SyncC/");
  ASSERT_FALSE(PathExists(Disk(), "/Deep/er/SyncC"));
  settings_->Root().enableSync.value = false;
  manager_->Reconfigure(*old, *config_);
  EXPECT_TRUE(PathExists(Disk(), "/Deep/er/SyncC"));
  EXPECT_EQ(manager_->Queued(), (Words{"A|full", "B|full", "C|new"}));
  EXPECT_FALSE(manager_->IsEnabled());  // the setting of the root
  EXPECT_TRUE(owner_->FoldersChanged().empty());

  BucketConfig rootless(*config_, true);
  const KDException e = CatchKD([&] { manager_->Reconfigure(rootless, *config_); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "oldConfig->globalConfig");
}

// A database another process is using is not pulled from under it: it is emptied and
// marked DELETE_ASAP=1 instead, and the folder's next sync job opens it and drops the mark.
TEST_P(SyncManagerReconfigureTest, ADatabaseInUseIsEmptiedAndMarkedAndTheNextJobDropsTheMark) {
  MakeManager(true);
  MakeDatabase("A");
  for (const char* suffix : {"-journal", "-shm", "-wal"}) RemoveFile((DatabasePath("A") + suffix).c_str());
  SqliteLocker reader(DatabasePath("A"), true);
  for (const char* suffix : {"-journal", "-shm", "-wal"}) WriteWholeFile(DatabasePath("A") + suffix, "side");
  // The reader ends its transaction while the reset retries emptying the file: once a
  // second attempt has begun, the first having failed.
  ClearAttempts attempts;
  const int before = attempts.Count();
  GuardedThread release([&] {
    EXPECT_TRUE(Eventually([&] { return attempts.Count() >= before + 2; }));
    reader.Release();
  });
  const std::unique_ptr<BucketConfig> old = Snapshot();
  RemoveFolder("A");
  manager_->Reconfigure(*old, *config_);
  release.join();
  EXPECT_EQ(FolderEntryNames(LocalRoot("A")), Words{".sync.db"});
  EXPECT_EQ(Rows("A", "select count(*) from files"), Words{"0"});
  EXPECT_EQ(Rows("A", "select name, value from meta"), Words{"DELETE_ASAP|1"});

  // The folder syncs again, now as the disk's only one: its job opens the marked database.
  config_->syncConfig.Clear();
  AddFolder("A", "/Sync");
  manager_->DisableSync();
  while (manager_->QueuedCount() > 0) manager_->RunNext();
  manager_->realJobs = true;
  manager_->EnableSync();
  manager_->RunNext();
  EXPECT_EQ(manager_->Runs(), Words{"A|full"});
  EXPECT_TRUE(PathExists(Disk(), "/Sync"));
  EXPECT_EQ(Rows("A", "select count(*) from meta where name = 'DELETE_ASAP'"), Words{"0"});
}

INSTANTIATE_TEST_SUITE_P(S3, SyncManagerReconfigureTest, ::testing::Values(Backend::kS3), BackendName);
