// kd-test-labels: threads
// The worker thread of a vault engine on a bucket in memory: queued operations run one at
// a time in queue order; a cancel reaches only the running operation; a stop interrupts
// a verification that would last hours (every SQLite step made to crawl) and deletes what
// waits, unrun; a verification that finds damage sets the database aside and fetches the
// snapshot; the statistics come from a thread of their own that a stop interrupts; the
// backup list answers another thread while runs close and reopen the database for their
// snapshots. Were an interrupt missing, the crawling query would outlast the hang guard
// of the wait (or the test's timeout, for a Stop that never returned).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backup/db/BackupData.h"
#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/backup/support/BlockBackupManagerTestAccess.h"
#include "tests/backup/support/VaultManagerSupport.h"
#include "tests/backup/support/VaultTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ScaledClock.h"

namespace {

// The operations the worker began and ended, in order ("begin 30", "end 30", ...).
std::vector<std::string> WorkerSteps(const RecordingEvents& events) {
  std::vector<std::string> steps;
  for (const std::string& line : events.Lines()) {
    int type = 0;
    if (const size_t at = line.find("Backup Vault: Begin operation "); at != std::string::npos) {
      type = std::atoi(line.c_str() + at + 30);
      steps.push_back("begin " + std::to_string(type));
    } else if (const size_t end = line.find("Backup Vault: End operation "); end != std::string::npos) {
      type = std::atoi(line.c_str() + end + 28);
      steps.push_back("end " + std::to_string(type));
    }
  }
  return steps;
}

// The running operation's type, 0 when none.
int ActiveType(BlockBackupManager& manager) {
  OperationReport report;
  manager.FillOperationReport(report);
  return report.First() ? report.First()->opType : 0;
}

// Takes the lists of a search-only run.
class DroppingSink : public BackupJobEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* found, DeletedFileList* deleted, int, int, int) override {
    delete found;
    delete deleted;
  }
};

// Every operation queued so far has ended, those the operations queued themselves too.
bool Idle(BlockBackupManager& manager) { return BlockBackupManagerTestAccess::WorkerIdle(manager); }

// Idle, after queued backup runs (each compresses, uploads and confirms a snapshot).
::testing::AssertionResult AwaitIdle(BlockBackupManager& manager) {
  return Eventually([&] { return Idle(manager); });
}

class VaultWorker : public MemoryVaultTest {
 protected:
  void SetUp() override {
    MemoryVaultTest::SetUp();
    // The crawl reaches the connections opened from here on, those opened before it starts too.
    SetSlowStatements(false);
  }
  void TearDown() override {
    MemoryVaultTest::TearDown();
    // Its retry thread (which the disk's caches may start) waits on the clock.
    KestrelOnlineCheck::ResetGlobal();
  }
  // Queued backup runs wait for their snapshot's confirmation on the clock.
  ScaledClock clock_{50};

  // A vault with enough rows that a crawling verification or statistics query over them
  // would last hours.
  void CreateFilledVault() {
    CreateVault();
    RawDB raw(DatabasePath());
    raw.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 20000) "
        "INSERT INTO directories (directoryid, parentdirectoryid, path) SELECT i, 0, '/d' || i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 20000) "
        "INSERT INTO files (fileid, directoryid, filename, size, dataoffset, type, lastmodified, "
        "addedinbackupid, lastbackupid, cleanupindex, backupjobid, deviceid, devicefileid) "
        "SELECT i, i, 'f', 10, 0, 0, 0, 1, 1, 2000000000, 1, 0, 0 FROM n;");
  }

  // Waits until a statement whose text begins with prefix has started (it then crawls).
  void AwaitStatement(const std::string& prefix, const std::function<void()>& start) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    ArmStatementHook(prefix, false, [started] { started->store(true); });
    start();
    EXPECT_TRUE(Eventually([&] { return started->load(); }));
    DisarmStatementHook();
  }

  // A verification whose check of the database runs, crawling, with two backups queued
  // behind it.
  std::unique_ptr<BlockBackupManager> StartLongVerification() {
    CreateFilledVault();
    auto manager = Open(kVaultTakeOver);
    manager->QueueBackup(NewJob("A"));
    manager->QueueBackup(NewJob("B"));
    SetSlowStatements(true);
    AwaitStatement("pragma quick_check", [&] { manager->StartWorker(); });
    EXPECT_EQ(ActiveType(*manager), OperationType::VerifyDB);
    return manager;
  }
};

TEST_F(VaultWorker, OperationsRunOneAtATimeInQueueOrder) {
  SetDebugLevel(5);
  CreateVault();
  auto manager = Open(kVaultTakeOver);
  manager->QueueBackup(NewJob("A"));
  DroppingSink sink;
  manager->QueueBackupSearch(NewJob("B"), &sink, 0);
  manager->QueueOperation(new BackupOperationVerifiyBackupDB(0), false);
  manager->StartWorker();
  ASSERT_TRUE(AwaitIdle(*manager));
  EXPECT_EQ(WorkerSteps(events_), (std::vector<std::string>{"begin 30", "end 30", "begin 28", "end 28", "begin 17",
                                                            "end 17", "begin 30", "end 30"}));
  EXPECT_EQ(manager->DownloadProgress(), kVaultReady);
}

TEST_F(VaultWorker, CancelEndsTheRunningOperationOnly) {
  SetDebugLevel(5);
  auto manager = StartLongVerification();
  manager->Cancel();
  ASSERT_TRUE(Eventually([&] { return ActiveType(*manager) != OperationType::VerifyDB; }));
  SetSlowStatements(false);
  ASSERT_TRUE(AwaitIdle(*manager));
  // A cancelled verification counts as passed; the backups queued behind it still ran.
  EXPECT_EQ(manager->DownloadProgress(), kVaultReady);
  EXPECT_TRUE(FilesStartingWith(CacheFolder(), std::string(kVaultGUID) + "-backup.db.").empty());
  EXPECT_EQ(WorkerSteps(events_),
            (std::vector<std::string>{"begin 30", "end 30", "begin 28", "end 28", "begin 28", "end 28"}));
}

TEST_F(VaultWorker, StopInterruptsALongVerificationAndDeletesTheQueueUnrun) {
  SetDebugLevel(5);
  auto manager = StartLongVerification();
  manager->Stop();
  SetSlowStatements(false);
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_TRUE(PendingTypes(*manager).empty());
  EXPECT_EQ(WorkerSteps(events_), (std::vector<std::string>{"begin 30", "end 30"}));
}

TEST_F(VaultWorker, AVerificationThatFindsDamageSetsTheDatabaseAsideAndFetchesTheSnapshot) {
  CreateFilledVault();
  {
    RawDB raw(DatabasePath());
    const int64_t page = raw.Int("select rootpage from sqlite_master where name = 'directories'");
    OverwriteFileBytes(DatabasePath(), long((page - 1) * 4096), std::string(4096, '\x5a'));
  }
  auto manager = Open(kVaultTakeOver, true);
  // The newest snapshot is the vault's empty first one: an empty database takes the
  // damaged one's place, which stays aside.
  ASSERT_TRUE(Eventually([&] { return manager->DownloadProgress() == kVaultReady && Idle(*manager); }));
  EXPECT_EQ(FilesStartingWith(CacheFolder(), std::string(kVaultGUID) + "-backup.db.").size(), 1u);
  EXPECT_TRUE(manager->Database().IsOpen());
  EXPECT_FALSE(manager->Database().HasFiles());
  EXPECT_EQ(manager->GetBackupState(), bsIdle);
  bool reported = false;
  for (const RecordingEvents::Report& r : events_.Reports())
    reported = reported || r.message == "Failed to open local copy of backup database - downloading previous version";
  EXPECT_TRUE(reported);
}

TEST_F(VaultWorker, StatisticsComeFromTheirOwnThread) {
  CreateVault();
  auto manager = Open(kVaultTakeOver, true);
  ASSERT_TRUE(Eventually([&] { return manager->DownloadProgress() == kVaultReady; }));
  BackupStats none;
  none.garbageSize = 99;
  EXPECT_TRUE(manager->QueryStats(false, none));  // none ever started: nothing to wait for
  EXPECT_EQ(none.garbageSize, 0);

  {
    BackupDB& db = manager->Database();
    const int job = db.GetBackupJobId("0123456789abcdef", 30);
    const int backup = db.AddBackup(job, CleanupIndexCurrent);
    BackupFileRecord r;
    r.fileId = db.NextFileId();
    r.directoryId = db.GetDirectoryId("/Users/me", true);
    r.filename = "a.txt";
    r.size = 1000;
    r.addedInBackupId = backup;
    r.backupJobId = job;
    db.AddFile(r);
  }
  BackupStats expected;
  manager->Database().GetStats(expected);
  ASSERT_EQ(expected.currentBackupFiles, 1);

  BackupStats stats;
  EXPECT_FALSE(manager->QueryStats(true, stats));
  ASSERT_TRUE(Eventually([&] { return manager->QueryStats(false, stats); }));
  EXPECT_EQ(stats.currentBackupFiles, expected.currentBackupFiles);
  EXPECT_EQ(stats.currentBackupTotalSize, expected.currentBackupTotalSize);
}

TEST_F(VaultWorker, StopInterruptsARunningStatisticsQuery) {
  CreateFilledVault();
  auto manager = Open(kVaultTakeOver, true);
  ASSERT_TRUE(Eventually([&] { return manager->DownloadProgress() == kVaultReady; }));
  SetSlowStatements(true);
  BackupStats stats;
  AwaitStatement("select count(*),sum(size), cleanupindex from files",
                 [&] { EXPECT_FALSE(manager->QueryStats(true, stats)); });
  EXPECT_FALSE(manager->QueryStats(false, stats)) << "the query should still run";
  manager->Stop();  // returns once the statistics thread has ended
  SetSlowStatements(false);
  // The query ended interrupted, its figures untaken.
  EXPECT_TRUE(manager->QueryStats(false, stats));
  EXPECT_EQ(stats.currentBackupFiles + stats.oldBackupFiles, 0);
  bool reported = false;
  for (const RecordingEvents::Report& r : events_.Reports())
    reported = reported || r.message == "An error occurred while querying Backup Vault stats";
  EXPECT_TRUE(reported);
}

TEST_F(VaultWorker, TheBackupListAnswersWhileRunsUploadTheirSnapshots) {
  CreateVault();
  auto manager = Open(kVaultTakeOver, true);
  ASSERT_TRUE(Eventually([&] { return manager->DownloadProgress() == kVaultReady && Idle(*manager); }));
  manager->QueueBackup(NewJob("A"));
  manager->QueueBackup(NewJob("B"));
  // Each run closes the database while it compresses, uploads and confirms its snapshot.
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  int answers = 0;
  GuardedThread reader([&] {
    while (!done.load()) {
      try {
        std::unique_ptr<BackupInfoList> list(manager->GetBackupList());
        list->RemoveAll(true);
        answers++;
      } catch (const KDException& e) {
        failures.push_back(std::to_string(e.code) + " " + e.errorDetails.c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool idle = AwaitIdle(*manager);
  done.store(true);
  reader.join();
  ASSERT_TRUE(idle);
  EXPECT_GT(answers, 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  std::unique_ptr<BackupInfoList> list(manager->GetBackupList());
  EXPECT_EQ(list->Count(), 2);
  list->RemoveAll(true);
  EXPECT_TRUE(manager->Database().IsOpen());
}

// Listing a backup's folders from another thread while the database is closed (as a run
// keeps it while it stores its snapshot) is a clear refusal, not an assertion.
TEST_F(VaultWorker, FolderListingsOfAClosedDatabaseAreRefusedPlainly) {
  CreateVault();
  auto manager = Open(kVaultTakeOver, true);
  ASSERT_TRUE(Eventually([&] { return manager->DownloadProgress() == kVaultReady && Idle(*manager); }));
  manager->Database().Close();
  int count = 0;
  int64_t bytes = 0;
  for (int which = 0; which < 2; which++) {
    try {
      if (which == 0)
        delete manager->GetBackupDirectoryListing(1, "/", true, true);
      else
        manager->GetBackupDirectorySize(1, "/", true, count, bytes);
      ADD_FAILURE() << which << ": no refusal";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, xBackupDatabaseUnavailable) << which << ": " << e.errorDetails.c_str();
    }
  }
}

}  // namespace
