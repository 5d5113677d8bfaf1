// The per-disk manager on format 2.0 disks of s3rver behind the fault proxy: its timers on
// the test's wall clock with the online-check stand-in (archive cleanup, online check, the
// configured vault opened once), its backup vaults (the open modes, when the disk forgets
// its vault, new vaults for block jobs and their GUIDs), the order in which an operation
// id is cancelled, and a folder sync that a consistency check paused resuming on a tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/BucketNames.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "disk/simple/KestrelDiskCompat.h"
#include "disk/simple/KestrelDiskLegacy.h"
#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/backup/support/VaultManagerSupport.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace {

// Given as the machine ID of vaults that must count as another computer's, so it has to differ
// from what GetMachineID() returns.
constexpr char kOtherMachine[] = "fedcba9876543210fedcba9876543210";
constexpr char kVaultA[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kVaultB[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

std::vector<std::string> VaultGUIDs(const std::vector<BackupVaultInfo>& vaults) {
  std::vector<std::string> guids;
  for (const BackupVaultInfo& vault : vaults) guids.emplace_back(vault.backupGUID.c_str());
  return guids;
}

// The tests pass the result to AddBackupJob or backupJobs.Append and do not delete it themselves.
BackupJobConfig* NewJob(int type) {
  auto* job = new BackupJobConfig();
  job->backupJobType.Set(BackupJobType(type));
  job->enabled.Set(false);  // nothing runs by schedule
  return job;
}

// ---- timers

struct FirstCleanupCase {
  const char* name;
  int64_t cleanedAgo;  // -1: never cleaned
  int64_t expected;    // from kStart
};

const FirstCleanupCase kFirstCleanupCases[] = {
    {"NeverCleaned", -1, 1800},
    {"CleanedMoreThanAWeekAgo", 604801, 1800},
    {"CleanedAnHourAgo", 3600, 604800 - 3600},
};

// An hour-old cleanup is stored as kStart - 3600, and a week later is kStart + 601200. At 604801
// seconds the week has already passed, so the cleanup is due 1800 seconds after the start, the
// same as when none is stored.
TEST_F(BucketManagerTest, FirstArchiveCleanupIsAWeekAfterTheStoredOneOrHalfAnHourWhenOverdue) {
  for (const FirstCleanupCase& c : kFirstCleanupCases) {
    SCOPED_TRACE(c.name);
    // This first run just provides a disk to write the stored time through. The manager under test
    // is the second one, which reads that time while starting.
    Start();
    manager_->Disk()->WriteLastArchiveTime(c.cleanedAgo < 0 ? 0 : kStart - c.cleanedAgo);
    Stop();
    Start();
    EXPECT_EQ(manager_->NextArchiveCleanup(), kStart + c.expected);
    EXPECT_EQ(manager_->NextOnlineCheck(), kStart + 43200);
    EXPECT_EQ(manager_->VaultOpenTime(), 0);  // no vault configured
  }
}

struct TickStep {
  int64_t at;           // from kStart; also the wall clock then
  bool online;          // the stand-in's answer for the step
  int64_t nextCleanup;  // from kStart
  bool cleaned;         // the cleanup ran: the stored cleanup time is the step's
};

// The next cleanup counts from the tick that ran it, not from when it was due: due at 1800 but run
// at 1802, it comes again at 606602. The step one second before that shows that nothing runs
// early.
TEST_F(BucketManagerTest, DueArchiveCleanupWaitsForAFreshOnlineAnswerThenComesWeekly) {
  const TickStep steps[] = {
      {1799, true, 1800, false},          // not yet due
      {1800, false, 1800, false},         // due, offline: nothing changes
      {1801, false, 1800, false},         // tried again on the next tick
      {1802, true, 1802 + 604800, true},  // online: cleaned, next in a week
      {1802 + 604799, true, 1802 + 604800, false},
      {1802 + 604800, true, 1802 + 2 * 604800, true},
  };
  Start();
  ASSERT_EQ(manager_->NextArchiveCleanup(), kStart + 1800);
  for (const TickStep& step : steps) {
    SCOPED_TRACE(step.at);
    SetOnline(step.online);
    now_ = kStart + step.at;
    // Counted after SetOnline, which makes the checker ask as well, so that an increase can come
    // from the tick alone.
    const int probes = Probes();
    // Taken before the tick, because a cleanup that runs moves NextArchiveCleanup a week ahead.
    const bool due = now_ >= manager_->NextArchiveCleanup();
    manager_->Tick(now_);
    EXPECT_EQ(manager_->NextArchiveCleanup(), kStart + step.nextCleanup);
    if (due) {
      EXPECT_GE(Probes(), probes + 1) << "a due cleanup asks afresh";
    }
    if (step.cleaned) {
      // Polled, since the cleanup time may reach the disk after Tick has returned.
      EXPECT_TRUE(Eventually([&] { return manager_->Disk()->ReadLastArchiveTime() == now_.load(); }));
    } else {
      EXPECT_NE(manager_->Disk()->ReadLastArchiveTime(), now_.load());
    }
  }
}

// An offline answer leaves the due time at 43200, so the ticks at 43200 and 43300 both find the
// check due. The online answer at 43400 moves it to 86600, counted from that tick, and 86599 is
// still one second short.
TEST_F(BucketManagerTest, OnlineCheckRepeatsOnEveryTickUntilOnlineThenEvery43200Seconds) {
  const struct {
    int64_t at;
    bool online;
    int64_t next;
  } steps[] = {
      {43199, true, 43200},         {43200, false, 43200},        {43300, false, 43200},
      {43400, true, 43400 + 43200}, {86599, true, 43400 + 43200},
  };
  Start();
  ASSERT_EQ(manager_->NextOnlineCheck(), kStart + 43200);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    SetOnline(step.online);
    now_ = kStart + step.at;
    manager_->Tick(now_);
    EXPECT_EQ(manager_->NextOnlineCheck(), kStart + step.next);
  }
}

TEST_F(BucketManagerTest, ConfiguredVaultIsOpenedOnceOnTheFirstTickMoreThanTenSecondsAfterTheStart) {
  Start();
  // The first run creates the vault, so that the second start finds one that is both configured
  // and present on the disk.
  manager_->CreateBackupVault();
  const std::string vault = config_->blockBackupGUID.value.c_str();
  ASSERT_EQ(vault.size(), 32u);
  Stop();

  // A nonzero result with its modified flag cleared makes the reset visible: opening the vault
  // must set the value to 0 and mark it modified.
  config_->lastBackupValidationResult.Set(2);
  config_->lastBackupValidationResult.modified = false;
  Start();
  // The open time itself is not enough. The tick at 10 leaves the vault closed and the one at 11
  // opens it and sets the open time to 0, which means no open is pending.
  EXPECT_EQ(manager_->VaultOpenTime(), kStart + 10);
  const struct {
    int64_t at;
    int engines;
    int64_t openTime;
  } steps[] = {{5, 0, kStart + 10}, {10, 0, kStart + 10}, {11, 1, 0}, {12, 0, 0}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    now_ = kStart + step.at;
    manager_->Tick(now_);
    EXPECT_EQ(manager_->EngineCount(), step.engines);
    EXPECT_EQ(manager_->VaultOpenTime(), step.openTime);
    if (step.at == 11) {
      EXPECT_EQ(config_->lastBackupValidationResult.value, 0);
      EXPECT_TRUE(config_->lastBackupValidationResult.modified);
      manager_->CloseBackupVault(vault.c_str());  // a second open would bring it back
    }
  }
  // Closing the vault drops its engine but leaves it configured.
  EXPECT_EQ(config_->blockBackupGUID.value, vault.c_str());
}

TEST_F(BucketManagerTest, ConfiguredVaultThatIsMissingIsForgottenAtItsOneOpen) {
  // Nothing creates this vault on the disk, so the open finds it missing.
  config_->blockBackupGUID.Set(kVaultA);
  Start();
  now_ = kStart + 11;
  manager_->Tick(now_);
  EXPECT_EQ(manager_->VaultOpenTime(), 0);
  EXPECT_EQ(manager_->EngineCount(), 0);
  EXPECT_EQ(config_->blockBackupGUID.value, "");
  // The owner records the GUID as it stands during the save, so an empty entry proves it was
  // cleared before saving and not after.
  EXPECT_EQ(owner_.SavedGUIDs(), std::vector<std::string>{""});
  now_ = kStart + 12;
  manager_->Tick(now_);
  // Still one save: with the GUID cleared and no open time left, the later tick has nothing to
  // forget.
  EXPECT_EQ(owner_.SavedGUIDs().size(), 1u);
}

TEST_F(BucketManagerTest, DueCleanupOfTheConfiguredVaultIsQueuedOnceByTheTick) {
  TempDir folder("kdfiles");
  std::ofstream(folder.File("notes.txt")) << "a file to back up";
  Start();
  // Must be set before AddBackupJob, which creates the vault and its engine. The engine then
  // judges whether a cleanup is due by the same clock that the test moves.
  manager_->SetEngineHook([this](BlockBackupManager& engine) { engine.SetWallClock([this] { return now_.load(); }); });
  BackupJobConfig* job = NewBlockJob(folder.Path());
  job->enabled.Set(false);
  const int id = manager_->AddBackupJob(job);
  const CStr vault = config_->blockBackupGUID.value;
  BlockBackupManager* engine = manager_->FindBackupVaultEngine(vault);
  ASSERT_NE(engine, nullptr);

  // A run in a later vault week leaves the weekly cleanup due.
  now_ = kStart + 8 * 86400;
  manager_->RunBackup(id);
  ASSERT_TRUE(AwaitEngineIdle(*engine));
  ASSERT_TRUE(engine->IsCleanupDue());
  EXPECT_TRUE(manager_->Disk()->GetCleanupJournalList(vault.c_str()).empty());

  // Two ticks in a row, because the second may come while the first one's cleanup is still queued
  // or running and must not queue another. One journal at the end shows that a single cleanup ran.
  manager_->Tick(now_);
  manager_->Tick(now_);
  ASSERT_TRUE(AwaitEngineIdle(*engine));
  EXPECT_FALSE(engine->IsCleanupDue());
  EXPECT_EQ(manager_->Disk()->GetCleanupJournalList(vault.c_str()).size(), 1u);
  manager_->Tick(now_);
  ASSERT_TRUE(AwaitEngineIdle(*engine));
  EXPECT_EQ(manager_->Disk()->GetCleanupJournalList(vault.c_str()).size(), 1u);
}

// ---- vaults

TEST_F(BucketManagerTest, ConfiguredVaultOfAnotherComputerIsRefusedAndForgottenInTheSavedSettings) {
  config_->blockBackupGUID.Set(kVaultA);
  Start();
  // The vault exists and is readable, so the refusal can come just from the machine and
  // configuration it names.
  manager_->Disk()->CreateBackupVaultName(kVaultA, "other-config", kOtherMachine, "Other Mac", kStart, nullptr, nullptr,
                                          nullptr);
  const KDException e = CatchKD([&] { manager_->GetBackupVaultEngine(kVaultA, true); });
  EXPECT_EQ(e.code, xBackupVaultMismatch);
  EXPECT_EQ(config_->blockBackupGUID.value, "");
  EXPECT_EQ(owner_.SavedGUIDs(), std::vector<std::string>{""});
  EXPECT_EQ(manager_->EngineCount(), 0);

  // The same vault opened to restore from is not checked, and the disk keeps no vault.
  EXPECT_GE(manager_->OpenBackupVaultForRestore(kVaultA, true), 0);
  EXPECT_EQ(manager_->EngineCount(), 1);
  EXPECT_EQ(owner_.SavedGUIDs().size(), 1u);
}

TEST_F(BucketManagerTest, OnlyAMissingOrForeignVaultMakesTheDiskForgetIt) {
  config_->blockBackupGUID.Set(kVaultA);
  Start();
  // Created with this computer's machine ID and configuration GUID, so that neither a missing nor
  // a foreign vault can explain the failure below.
  manager_->Disk()->CreateBackupVaultName(kVaultA, settings_->Root().configGUID.value.c_str(), GetMachineID().c_str(),
                                          "This Mac", kStart, nullptr, nullptr, nullptr);
  // Added after the vault is written. A server error does not tell whether the vault exists, so
  // the configured GUID must survive it and nothing may be saved.
  Proxy().Add(R"([{"match":"GET","fault":"status","code":500,"times":-1}])");
  EXPECT_EQ(manager_->OpenBackupVaultForRestore(kVaultA, true), -1);
  EXPECT_FALSE(manager_->CheckConfiguredVault("nightly"));
  EXPECT_EQ(config_->blockBackupGUID.value, kVaultA);
  EXPECT_TRUE(owner_.SavedGUIDs().empty());
}

// A run whose vault does not open is recorded in the backup history under the job that
// ran, not under the disk's first block job.
TEST_F(BucketManagerTest, RunWhoseVaultFailsToOpenIsRecordedUnderTheJobThatRan) {
  config_->blockBackupGUID.Set(kVaultA);
  // The jobs get IDs 1 and 2 and are appended before Start, which builds the job objects from the
  // configuration. Running the second one tells the job that ran apart from the first block job.
  int id = 0;
  for (const char* name : {"first", "second"}) {
    BackupJobConfig* job = NewJob(bjBlock);
    job->jobName.Set(name);
    job->backupJobID.Set(++id);
    config_->backupJobs.Append(job);
  }
  Start();
  manager_->Disk()->CreateBackupVaultName(kVaultA, settings_->Root().configGUID.value.c_str(), GetMachineID().c_str(),
                                          "This Mac", kStart, nullptr, nullptr, nullptr);
  const int second = 2;
  ASSERT_NE(manager_->FindBackupJob(second), nullptr);
  Proxy().Add(R"([{"match":"GET","fault":"status","code":500,"times":-1}])");
  // Drops whatever the start logged, so that the one summary expected below is the failed run's.
  log_.Clear();
  EXPECT_FALSE(manager_->FindBackupJob(second)->StartBackup());
  const std::vector<RecordingActivityLog::Summary> runs = log_.Summaries();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].jobName, "second");
  EXPECT_EQ(runs[0].result, "FAILED");
  EXPECT_EQ(runs[0].errorCount, 1);
}

TEST_F(BucketManagerTest, BlockJobOnADiskWithoutVaultCreatesTheVaultFirst) {
  Start();
  const int id = manager_->AddBackupJob(NewJob(bjBlock));
  EXPECT_GT(id, 0);
  const std::string vault = config_->blockBackupGUID.value.c_str();
  ASSERT_EQ(vault.size(), 32u);
  EXPECT_EQ(vault.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(VaultGUIDs(manager_->GetBackupVaultList()), std::vector<std::string>{vault});
  // There is a single save, and the new GUID is already in the configuration when it happens.
  EXPECT_EQ(owner_.SavedGUIDs(), std::vector<std::string>{vault});
  EXPECT_EQ(manager_->JobCount(), 1);
  ASSERT_NE(manager_->FindBackupJob(id), nullptr);
  EXPECT_EQ(config_->backupJobs.Count(), 1);

  // A second block job uses the same vault.
  manager_->AddBackupJob(NewJob(bjBlock));
  EXPECT_EQ(config_->blockBackupGUID.value, vault.c_str());
  EXPECT_EQ(owner_.SavedGUIDs().size(), 1u);
  EXPECT_EQ(manager_->JobCount(), 2);
}

TEST_F(BucketManagerTest, BlockJobWhoseVaultCannotBeCreatedLeavesTheConfiguration) {
  Start();
  // Reads still work, so the start and the vault listing are unaffected and the failure comes when
  // the new vault is written.
  Proxy().Add(R"([{"match":"PUT","fault":"status","code":500,"times":-1}])");
  const KDException e = CatchKD([&] { manager_->AddBackupJob(NewJob(bjBlock)); });
  EXPECT_NE(e.code, 0);
  EXPECT_EQ(config_->backupJobs.Count(), 0);
  // The list is empty again but stays marked as modified, so Count alone does not show that it was
  // touched.
  EXPECT_TRUE(config_->backupJobs.IsModified());
  EXPECT_EQ(config_->blockBackupGUID.value, "");
  EXPECT_TRUE(owner_.SavedGUIDs().empty());
  EXPECT_EQ(manager_->JobCount(), 0);
  // The engine whose vault was never made goes at the next tick.
  EXPECT_EQ(manager_->EngineCount(), 1);
  manager_->Tick(now_);
  EXPECT_EQ(manager_->EngineCount(), 0);
}

TEST_F(BucketManagerTest, NewVaultGUIDIsDrawnAgainWhileItNamesAListedVault) {
  Start();
  manager_->Disk()->CreateBackupVaultName(kVaultA, "other-config", kOtherMachine, "Other Mac", kStart, nullptr, nullptr,
                                          nullptr);
  // The first two draws name the vault already listed and are rejected, and the third is taken,
  // hence three draws in all.
  std::vector<std::string> draws = {kVaultA, kVaultA, kVaultB};
  size_t drawn = 0;
  manager_->SetGUIDSource([&] { return CStr(draws[drawn++].c_str()); });
  manager_->CreateBackupVault();
  EXPECT_EQ(drawn, 3u);
  EXPECT_EQ(config_->blockBackupGUID.value, kVaultB);
  std::vector<std::string> listed = VaultGUIDs(manager_->GetBackupVaultList());
  // Sorted because the order of the listing is not part of what is tested.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{kVaultA, kVaultB}));
}

// A vault that is not the disk's own is closed once it has been idle for a while, but
// never while one of its operations runs, however long ago that operation began.
TEST_F(BucketManagerTest, AnotherVaultsEngineIsClosedWhenIdleButNeverWhileItRuns) {
  SetSlowStatements(false);  // the statement hook sees the connections opened from here on
  Start();
  manager_->CreateBackupVault();
  const CStr vault = config_->blockBackupGUID.value;
  BlockBackupManager* engine = manager_->FindBackupVaultEngine(vault);
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(AwaitEngineIdle(*engine));
  config_->blockBackupGUID.Set("");  // now another vault than the disk's

  // A verification held in its check until released (or until the engine is stopped).
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, released = false;
  // The hook blocks the verification inside its statement, which keeps the engine running for as
  // long as the test wants. It wakes every 20 ms to look at StopRequested, since a stop does not
  // notify this condition variable; without that, stopping the engine would wait for a release
  // that may not come.
  ArmStatementHook("pragma quick_check", false, [&] {
    std::unique_lock<std::mutex> guard(lock);
    held = true;
    changed.notify_all();
    while (!released && !engine->StopRequested()) changed.wait_for(guard, std::chrono::milliseconds(20));
  });
  engine->QueueOperation(new BackupOperationVerifiyBackupDB(0), false);
  {
    std::unique_lock<std::mutex> guard(lock);
    // Waits until the hook has been reached, so that the tick below surely falls in the middle of
    // the operation.
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return held; }));
  }
  ASSERT_TRUE(engine->IsRunning());

  // This engine is not put on now_, so the times passed to Tick are built from GetCurrentTime().
  // The result lies 60 seconds beyond the idle limit, and only the running operation keeps the
  // engine open.
  const int64_t idleSince = GetCurrentTime() + BucketManager::kVaultIdleSeconds + 60;
  manager_->Tick(idleSince);
  EXPECT_EQ(manager_->EngineCount(), 1) << "the running engine was closed";
  EXPECT_EQ(manager_->FindBackupVaultEngine(vault), engine);
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  changed.notify_all();
  DisarmStatementHook();
  // If the tick did close the engine, the pointer is dangling, so the test ends here with the
  // failures already reported.
  if (manager_->EngineCount() == 0) return;
  ASSERT_TRUE(AwaitEngineIdle(*engine));
  // After the release the idle time counts from the end of the operation: 60 seconds later the
  // engine stays, and 60 seconds past the limit it is closed.
  manager_->Tick(GetCurrentTime() + 60);
  EXPECT_EQ(manager_->EngineCount(), 1) << "used a minute ago";
  manager_->Tick(GetCurrentTime() + BucketManager::kVaultIdleSeconds + 60);
  EXPECT_EQ(manager_->EngineCount(), 0) << "idle";
}

// The disk's own vault stays open when idle, but gives back its last snapshot's parts.
TEST_F(BucketManagerTest, TheDisksOwnVaultFreesItsSnapshotPartsWhenIdle) {
  TempDir folder("kdfiles");
  std::ofstream(folder.File("notes.txt")) << "a file to back up";
  Start();
  BackupJobConfig* job = NewBlockJob(folder.Path());
  job->enabled.Set(false);
  const int id = manager_->AddBackupJob(job);
  BlockBackupManager* engine = manager_->FindBackupVaultEngine(config_->blockBackupGUID.value);
  ASSERT_NE(engine, nullptr);
  manager_->RunBackup(id);
  ASSERT_TRUE(AwaitEngineIdle(*engine));
  // Checked first, because a run that kept no parts would make the final check for 0 pass without
  // proving anything.
  ASSERT_GT(engine->SnapshotPartBytes(), 0u) << "the run's snapshot";
  manager_->Tick(GetCurrentTime() + 60);
  EXPECT_GT(engine->SnapshotPartBytes(), 0u) << "used a minute ago";
  manager_->Tick(GetCurrentTime() + BucketManager::kVaultIdleSeconds + 60);
  // The engine is still there, unlike that of another vault, which the same tick would close.
  EXPECT_EQ(manager_->EngineCount(), 1);
  EXPECT_EQ(engine->SnapshotPartBytes(), 0u) << "idle";
}

TEST_F(BucketManagerTest, DeletedVaultIsForgottenSavedAndItsDeletionPurgedOnceDone) {
  Start();
  manager_->CreateBackupVault();
  const std::string vault = config_->blockBackupGUID.value.c_str();
  manager_->DeleteBackupVault(vault.c_str());
  EXPECT_EQ(config_->blockBackupGUID.value, "");
  // The first save is from creating the vault and the second from deleting it, after its GUID was
  // cleared.
  EXPECT_EQ(owner_.SavedGUIDs(), (std::vector<std::string>{vault, ""}));
  EXPECT_EQ(manager_->EngineCount(), 0);
  EXPECT_EQ(manager_->VaultDeletionCount(), 1);
  EXPECT_TRUE(manager_->GetBackupVaultList().empty());
  // The manager hides the vault from its list at once but keeps the deletion until a tick finds it
  // done, so the ticks are repeated while waiting.
  EXPECT_TRUE(Eventually([&] {
    manager_->Tick(now_);
    return manager_->VaultDeletionCount() == 0;
  }));
  // Asks the disk rather than the manager, whose list was empty even before the deletion finished.
  EXPECT_TRUE(manager_->Disk()->GetBackupVaultList().empty());
}

// ---- cancelling

TEST_F(BucketManagerTest, CancelledIdGoesToTheFirstThatClaimsIt) {
  const struct {
    const char* name;
    bool blockJob;
    bool byDiskID;  // else -1
    bool diskCancelled;
  } cases[] = {
      {"AllWithoutJobs", false, false, true},
      {"AllClaimedByTheBlockJob", true, false, false},
      {"DiskOperationOnly", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    if (c.blockJob) manager_->AddBackupJob(NewJob(bjBlock));
    // Registered in the disk's list of active operations for this round. It is destroyed at the
    // end of the loop body, before the next Start shuts that disk down.
    ActiveOperation operation(&manager_->Disk()->ActiveOperations(), OperationType::Read, "/file");
    manager_->CancelActiveOperation(c.byDiskID ? operation.GetOperationID() : -1);
    EXPECT_EQ(operation.IsCancelled(), c.diskCancelled);
  }
}

// ---- the consistency check's pause of folder sync

TEST_F(BucketManagerTest, FolderSyncPausedForACheckResumesOnTheTickAfterTheCheck) {
  Start();
  ASSERT_TRUE(manager_->Sync()->IsEnabled());
  manager_->RunConsistencyCheck();
  EXPECT_FALSE(manager_->Sync()->IsEnabled());
  ASSERT_TRUE(Eventually([&] { return manager_->ConsistencyCheckDonePending(); }));
  EXPECT_FALSE(manager_->Sync()->IsEnabled()) << "the write-back thread leaves the sync manager alone";
  EXPECT_TRUE(Eventually([&] {
    manager_->Tick(now_);
    return manager_->Sync()->IsEnabled();
  }));

  // With sync off before the check, it stays off.
  manager_->DisableSync();
  manager_->RunConsistencyCheck();
  ASSERT_TRUE(Eventually([&] { return manager_->WriteBack()->QueuedCount() == 0; }));
  manager_->Tick(now_);
  EXPECT_FALSE(manager_->Sync()->IsEnabled());
}

// ---- start and stop

TEST_F(BucketManagerTest, StartPicksTheFormatByNameAndInstallsTheLocalCleanupCollector) {
  Start();
  EXPECT_EQ(manager_->GetBucketType(), btAdv);
  auto* disk = dynamic_cast<KestrelDiskAdv*>(manager_->Disk());
  ASSERT_NE(disk, nullptr);
  ASSERT_NE(disk->CleanupCollector(), nullptr);
  // Without a gateway, cleanup sessions are the local collector's.
  const CStr session = disk->GCStart(kVaultA, 0);
  EXPECT_TRUE(disk->CleanupCollector()->HasOpenSession());
  disk->GCComplete(session.c_str(), 0);
  EXPECT_FALSE(disk->CleanupCollector()->HasOpenSession());
  // Callers are given the write-back layer, not the format object behind it.
  EXPECT_EQ(manager_->ActiveDisk(), static_cast<KestrelDiskAPI*>(manager_->WriteBack()));
  EXPECT_TRUE(manager_->IsReady());
  EXPECT_EQ(owner_.registered, 1);
  Stop();
  EXPECT_EQ(owner_.unregistered, 1);
}

TEST_F(BucketManagerTest, StartFailingAfterTheFormatObjectLeavesNeitherDiskNorQueue) {
  config_->backupJobs.Append(NewJob(bjSimple));
  // The valid job comes first, so that the start fails with one job already made. The disk and the
  // queue must then be taken down again, and the owner must not have been told of the manager.
  BackupJobConfig* unknown = NewJob(bjSimple);
  unknown->backupJobType.value = BackupJobType(7);
  config_->backupJobs.Append(unknown);
  manager_ = NewManager();
  const KDException e = CatchKD([&] { manager_->Initialize(false, &log_, &limiters_, nullptr, nullptr); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "Unknown backupJobType");
  EXPECT_EQ(manager_->Disk(), nullptr);
  EXPECT_EQ(manager_->WriteBack(), nullptr);
  EXPECT_EQ(manager_->ActiveDisk(), nullptr);
  EXPECT_FALSE(manager_->IsReady());
  EXPECT_EQ(manager_->JobCount(), 1) << "jobs made stay until the manager goes";
  EXPECT_EQ(owner_.registered, 0);
  manager_.reset();
}

TEST_F(BucketManagerTest, StartOnAMissingBucketFailsWithoutDisk) {
  // A well-formed format 2.0 name that differs from kDiskBucket, so the start gets as far as
  // looking for the bucket and fails there.
  config_->bucketName.Set("kd2-fedcba9876543210fedcba9876543210-us/disk");
  manager_ = NewManager();
  const KDException e = CatchKD([&] { manager_->Initialize(false, &log_, &limiters_, nullptr, nullptr); });
  EXPECT_EQ(e.code, xBucketNotFound);
  EXPECT_EQ(manager_->Disk(), nullptr);
  EXPECT_EQ(manager_->WriteBack(), nullptr);
  manager_.reset();
}

TEST_F(BucketManagerTest, ReconfigureTakesOverTheNewVaultAndHandsJobsTheirNewSettings) {
  Start();
  const int id = manager_->AddBackupJob(NewJob(bjSimple));
  manager_->Disk()->CreateBackupVaultName(kVaultA, "other-config", kOtherMachine, "Other Mac", kStart, nullptr, nullptr,
                                          nullptr);
  // The copy carries over the job added above, so the running job can be matched to its
  // counterpart in the new settings.
  auto* next = new BucketConfig(*config_, false);
  next->blockBackupGUID.Set(kVaultA);
  next->backupJobs.First()->jobName.Set("Renamed");
  settings_->Root().AddBucket(next);
  // The fixture and the owner both switch before Reconfigure, so that a save made during it
  // records the GUID of the new settings.
  config_ = next;
  owner_.config = next;
  manager_->Reconfigure(next);
  EXPECT_TRUE(manager_->IsReady());
  EXPECT_EQ(manager_->Config(), next);
  EXPECT_EQ(manager_->EngineCount(), 1) << "another computer's vault, taken over";
  // GetBackupVaultEngine refuses a configured vault of another computer, while Reconfigure adopts
  // it and opens its engine.
  EXPECT_NE(manager_->FindBackupVaultEngine(kVaultA), nullptr);
  ASSERT_NE(manager_->FindBackupJob(id), nullptr);
  // Compares pointers: the job has to refer to the new configuration's object, as equal contents
  // in the old one would not do.
  EXPECT_EQ(manager_->FindBackupJob(id)->Configuration(), next->backupJobs.First());
  // One registration is from Start and one from Reconfigure, which unregisters the manager in
  // between.
  EXPECT_EQ(owner_.registered, 2);
  EXPECT_EQ(owner_.unregistered, 1);
  EXPECT_TRUE(manager_->Sync()->IsEnabled());
}

TEST_F(BucketManagerTest, FormatObjectFollowsTheBucketNameAndOnlyFormat20KeepsVaults) {
  const struct {
    const char* name;
    std::string bucket;
    int type;
  } cases[] = {
      {"Compatible", NewBucket(), btCompat},
      {"Legacy", "0123456789abcdef0-legacy", btLegacy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type == btLegacy) {
      // The bucket is made directly on the server, then requests go through the proxy again, so
      // that the request count below covers what the manager asks.
      PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
      NewS3Request("")->CreateAndSetBucket(c.bucket.c_str(), nullptr);
      PointS3At(Proxy().Port(), S3rverPeer::kXmlNamespace);
    }
    config_->bucketName.Set(c.bucket.c_str());
    Start();
    EXPECT_EQ(manager_->GetBucketType(), c.type);
    const bool compat = dynamic_cast<KestrelDiskCompatS3*>(manager_->Disk()) != nullptr;
    const bool legacy = dynamic_cast<KestrelDiskLegacyS3*>(manager_->Disk()) != nullptr;
    EXPECT_EQ(compat, c.type == btCompat);
    EXPECT_EQ(legacy, c.type == btLegacy);
    // The count is the same before and after the listing, so the empty list comes from the bucket
    // type alone and not from a storage request.
    const size_t requests = Proxy().Requests().size();
    EXPECT_TRUE(manager_->GetBackupVaultList().empty());
    EXPECT_EQ(Proxy().Requests().size(), requests) << "no storage asked";
    const KDException e = CatchKD([&] { manager_->ChangeBucketPassword("", "new", false, nullptr); });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_STREQ(e.errorDetails.c_str(), "bt == btAdv || bt == btAdvCF");
    // Stopped within the round, so that no manager is running when the next round changes the
    // bucket name in config_.
    Stop();
  }
}

// The name and the key are joined without a separator before hashing, and the digest follows
// "fchg-". Equal settings in separate objects share a channel, while another access key on the
// same bucket gets its own.
TEST(BucketManagerChannel, ChannelIsTheMD5OfNameAndAccessKey) {
  BucketConfig a, b, c;
  a.bucketName.Set("kd2-0123456789abcdef0123456789abcdef-us/Photos");
  a.accessKey.Set("AKIDEXAMPLE");
  b.bucketName.Set(a.bucketName.value);
  b.accessKey.Set("AKIDEXAMPLE");
  c.bucketName.Set(a.bucketName.value);
  c.accessKey.Set("AKIDOTHER");
  CStr digest;
  MD5Hex(CStr("kd2-0123456789abcdef0123456789abcdef-us/PhotosAKIDEXAMPLE"), digest);
  EXPECT_EQ(BucketManager::GetFileChangeChannel(a), CStr("fchg-") + digest);
  EXPECT_EQ(BucketManager::GetFileChangeChannel(a), BucketManager::GetFileChangeChannel(b));
  EXPECT_NE(BucketManager::GetFileChangeChannel(a), BucketManager::GetFileChangeChannel(c));
}

}  // namespace
