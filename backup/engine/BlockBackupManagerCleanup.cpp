// BlockBackupManager: the cleanup of expired data (retention, expiry, the journal and
// snapshot uploads, the deletion of freed chunks) and database maintenance. The
// repacking itself is in BlockBackupManagerRepack.cpp (docs/vault-cleanup.md).

#include <memory>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/ConfigList.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelSyslog.h"
#include "foundation/text/KestrelNumbers.h"

namespace {

// Snapshots kept after a cleanup besides the new one.
constexpr int kCleanupSnapshotsKept = 5;
// Versions of a job that vanished without a trace are kept this long (95 days).
constexpr int64_t kOrphanRetentionSeconds = 8208000;
// Processed chunk validations kept.
constexpr size_t kValidationsKept = 3;

// Safe to ask before a disk is bound: without a disk or its configuration the name is empty, and
// the run log line is still written.
CStr BucketNameOf(KestrelDiskBase* disk) {
  BucketConfig* config = disk ? disk->Config() : nullptr;
  return config ? config->bucketName.value : CStr();
}

// Removes the entries from the list before deleting the list itself, so a list fetched from the
// database is released even when a statement throws halfway through the walk.
struct JobListDeleter {
  void operator()(BackupJobList* list) const {
    list->RemoveAll(true);
    delete list;
  }
};
using JobListPtr = std::unique_ptr<BackupJobList, JobListDeleter>;

// The job of the list whose GUID is guid, or null.
const BackupJobConfig* FindJob(const ConfigList<BackupJobConfig>& jobs, const CStr& guid) {
  // Linear search by exact GUID; the first match wins. The pointer refers into the caller's list
  // and is valid only as long as that list is.
  for (const BackupJobConfig* job : jobs)
    if (job->backupJobGUID.value == guid) return job;
  return nullptr;
}

CStr SuccessResult(const BackupOperationGarbageCollection& op) {
  // The text is a run of JSON members without enclosing braces. The casts match the %lld
  // specifiers, and the optimize flag is written as 0 or 1.
  return CStr::Format(
      "\"total_instructions\":%lld,\"total_new_chunks\":%lld,\"chunks_to_delete\":%lld,\"chunks_deleted\":%lld,"
      "\"is_optimization\":%d",
      (long long)op.totalInstructions.load(), (long long)op.newChunks, (long long)op.chunksToDelete.load(),
      (long long)op.chunksDeleted.load(), op.optimize ? 1 : 0);
}

}  // namespace

// ---- The run

void BlockBackupManager::RunGarbageCollection(BackupOperationGarbageCollection& op) {
  KD_LOG(1, "Initiating Cleanup Operation for Backups");
  WriteSyslog("Kestrel Disk Server Edition Initiating Cleanup Operation for Backups");
  // The week is taken once, so retention, repack plan, expiry and the stored lastgcindex agree
  // even when the run crosses a week boundary.
  const int week = GetWeekIndex();
  const int64_t startTime = GetCurrentTime();
  IKDActivityLog* logger = kestrelDisk ? kestrelDisk->Logger() : nullptr;
  if (logger) op.logID = logger->OpenBackupLog();
  chunkManager.SetLogID(op.logID);
  chunkManager.ResetRunCounters();
  SendCleanupEvent(op, kEventTagCleanup, kEventStarted, CStr());
  // The progress counters are pointers into op. ExecuteCleanup and DeleteFlaggedChunks switch them
  // per phase, and they are cleared again at the end of this method.
  op.SetProgressCounters(&op.instructionsDone, &op.totalInstructions);

  try {
    ExecuteCleanup(op, week, startTime);
  } catch (const KDException& e) {
    // A cancel travels as an exception too; only its code separates it from a failure. It gets the
    // aborted event, the cancelled state and no error report.
    const bool cancelled = e.code == xOperationAborted;
    SendCleanupEvent(op, kEventTagCleanup, cancelled ? kEventAborted : kEventFailed, op.GetErrorJSON(e));
    if (!cancelled) KD_REPORT(3, kReportError, e, "Backup Cleanup Process failed");
    if (backupDB.IsOpen()) {
      try {
        // The failure may have struck after ExecuteCleanup chose the truncate journal mode, so the
        // database is led through DELETE back to WAL before the outcome is recorded. A sequence
        // number of -1 means that no backups row was added yet, so there is nothing to mark.
        backupDB.SetJournalMode(BaseDB::kJournalDelete);
        backupDB.SetJournalMode(BaseDB::kJournalWAL);
        if (op.sequenceNumber != -1)
          backupDB.SetBackupState(op.sequenceNumber, cancelled ? kCleanupCancelled : kCleanupFailed);
      } catch (const KDException& state) {
        KD_REPORT(3, kReportError, state, "Backup Vault: could not record the end of the cleanup");
      }
    }
    if (logger)
      logger->CloseBackupLog(op.logID, startTime, int(GetCurrentTime() - startTime), BucketNameOf(kestrelDisk).c_str(),
                             0, 0, 0, 0, 0, cancelled ? "CLEANUP CANCELED" : "CLEANUP FAILED", "");
  }

  // Runs after success and failure alike, because the search database holds only this run's plan.
  // Failing to delete it is logged and does not change the outcome.
  try {
    ResetSearchDatabase();
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  op.SetProgressCounters(nullptr, nullptr);
  // A failure can leave the vault database closed, so the state is taken from the database instead
  // of being assumed idle.
  backupState.store(backupDB.IsOpen() ? bsIdle : bsClosed);
}

void BlockBackupManager::ExecuteCleanup(BackupOperationGarbageCollection& op, int week, int64_t startTime) {
  ResetSearchDatabase();
  chunkManager.ResetForRun();
  KD_ASSERT_TEXT(op.jobs != nullptr, "op->backupJobList != NULL");
  if (!backupDB.IsOpen()) {
    // Reopening may queue a verification or download, which the worker can run only after this
    // operation. The cleanup therefore ends here as failed instead of waiting.
    PrepareDatabase();
    KD_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
  }

  // Attached only for planning and repacking. The catch below detaches through the helper that
  // merely logs its own failure, so the original exception is the one that reaches
  // RunGarbageCollection.
  backupDB.AttachSearchDB(GetSearchDatabasePath().c_str());
  try {
    op.sequenceNumber = backupDB.AddCleanupBackup();
    UpdateRetention(*op.jobs, week, op.sequenceNumber);
    PruneValidations();
    KD_LOG(4, "Cleanup: retention applied for week %d", week);
    if (op.IsCancelled()) KD_THROW(xOperationAborted);
    op.totalInstructions.store(PlanRepack(week));
    KD_LOG(4, "Cleanup: plan of %lld repack instructions", (long long)op.totalInstructions.load());
    backupDB.SetJournalMode(BaseDB::kJournalTruncate);
    ExecuteRepack(op);
    KD_LOG(4, "Cleanup: repack done, %lld new chunks", (long long)op.newChunks);
  } catch (KDException& e) {
    DetachSearchDatabase(3, "Backup Vault: Detach Backup Search DB failed");
    KD_RETHROW(e);
  }
  backupDB.DetachSearchDB();

  {
    // The three deletions commit together or not at all, and the lock is held throughout.
    // Directories come last, since removing the files is what empties them.
    KScopedLock lock(backupDB);
    backupDB.BeginTransaction();
    try {
      backupDB.DeleteExpiredFiles(week);
      backupDB.DeleteExpiredBackups(week);
      backupDB.DeleteEmptyDirectories();
      backupDB.CommitTransaction();
    } catch (KDException& e) {
      backupDB.RollbackTransaction();
      KD_RETHROW(e);
    }
  }
  if (op.IsCancelled()) KD_THROW(xOperationAborted);

  if (op.optimize) {
    // Maintenance reports its own 0 to 100 scale; afterwards phase and counters return to those of
    // the cleanup.
    op.SetPhase(OperationType::BackupOptimization);
    op.maintenanceProgress.store(0);
    op.SetProgressCounters(&op.maintenanceProgress, &op.maintenanceMaximum);
    RunDatabaseMaintenance(op.maintenanceProgress);
    op.SetPhase(OperationType::BackupCleanup);
    op.SetProgressCounters(&op.instructionsDone, &op.totalInstructions);
  }

  UploadCleanupJournal(op, op.sequenceNumber);
  // Marked completed before the upload so that the stored snapshot carries a finished cleanup. The
  // local row then moves to the deleting state and returns to completed only once the deletions
  // are through.
  backupDB.SetBackupState(op.sequenceNumber, kCleanupCompleted);
  UploadDatabase(op.sequenceNumber, op.logID);
  op.SetPhase(OperationType::BackupCleanup);
  op.SetProgressCounters(&op.instructionsDone, &op.totalInstructions);
  KD_LOG(4, "Cleanup: snapshot %d stored", op.sequenceNumber);

  // The new snapshot no longer names the flagged chunks: from here on they may go.
  backupDB.SetBackupState(op.sequenceNumber, kCleanupDeletingChunks);
  DeleteFlaggedChunks(op);
  KD_LOG(4, "Cleanup: deletions done, %lld chunks", (long long)op.chunksDeleted.load());

  // Reached only after every deletion succeeded, so a cancelled or failed cleanup does not record
  // this week as done.
  backupDB.SetKeyValue("lastgcindex", week);
  lastGCIndex.store(week);
  DeleteOldSnapshots(kCleanupSnapshotsKept, backupGUID, op.sequenceNumber, op.logID);
  backupDB.SetBackupState(op.sequenceNumber, kCleanupCompleted);

  // This only queues the validation; the worker starts it after the current operation has ended.
  // Without new chunks there is nothing fresh to check.
  if (op.newChunks > 0 && kestrelDisk->IsChunkValidationEnabled()) StartChunkValidation(backupGUID);
  if (IKDActivityLog* logger = kestrelDisk->Logger())
    logger->CloseBackupLog(op.logID, startTime, int(GetCurrentTime() - startTime), BucketNameOf(kestrelDisk).c_str(), 0,
                           0, 0, 0, 0, "CLEANUP", "");
  SendCleanupEvent(op, kEventTagCleanup, kEventSuccess, SuccessResult(op));
}

void BlockBackupManager::DeleteFlaggedChunks(BackupOperationGarbageCollection& op) {
  op.chunksToDelete.store(backupDB.CountFlaggedChunks());
  if (op.chunksToDelete.load() <= 0) return;
  op.chunksDeleted.store(0);
  op.SetProgressCounters(&op.chunksDeleted, &op.chunksToDelete);
  // The rows stay flagged during the loop, so the id is what moves the search forward; -1 starts
  // it before the first chunk.
  int64_t chunkId = -1;
  while (backupDB.GetNextFlaggedChunk(chunkId)) {
    if (op.IsCancelled()) KD_THROW(xOperationAborted);
    try {
      kestrelDisk->DeleteChunk(backupGUID.c_str(), chunkId, op.logID);
    } catch (const KDException& e) {
      // Deleted before: a cleanup that stopped half way through its deletions.
      if (e.code != xFileNotFound) throw;
    }
    // Chunks that storage no longer had are counted as well, so the progress still reaches the
    // total.
    op.chunksDeleted.fetch_add(1);
  }
  // Rows go only after all objects are gone. A cancel or storage error in the loop leaves every
  // flag in place, and the next cleanup goes through them again.
  KScopedLock lock(backupDB);
  backupDB.BeginTransaction();
  try {
    backupDB.DeleteFlaggedChunks();
    backupDB.CommitTransaction();
  } catch (KDException& e) {
    backupDB.RollbackTransaction();
    KD_RETHROW(e);
  }
}

void BlockBackupManager::SendCleanupEvent(BackupOperationGarbageCollection& op, const char* tag, const char* message,
                                          const CStr& result) {
  const int count = op.jobs ? int(op.jobs->Count()) : 0;
  const BackupJobConfig* job = count == 1 ? op.jobs->First() : nullptr;
  PostVaultEvent(op, job, tag, message, result, count);
}

// ---- Retention

void BlockBackupManager::UpdateRetention(const ConfigList<BackupJobConfig>& jobs, int weekIndex, int sequence) {
  KScopedLock lock(backupDB);
  backupDB.BeginTransaction();
  try {
    const int64_t now = Now();
    const int offset = gcOffset.load();
    // Turns a retention in days into the week index at which it ends; -1 means forever. With
    // offset 0 and now at the start of week 2900, 30 days are 2592000 seconds, or 4.28 weeks,
    // giving index 2904.
    auto retentionIndex = [&](int days) {
      return days == -1 ? CleanupIndexForever : WeekIndex(now + int64_t(days) * kSecondsPerDay, offset);
    };

    backupDB.ResetUnreferencedBlocks();

    // Current versions of jobs that have no row at all.
    backupDB.CloseOrphanFiles(sequence - 1, WeekIndex(now + kOrphanRetentionSeconds, offset));
    // The same three calls follow each change to file versions below: begin, collect the affected
    // blocks, apply. They must come after the change, as the blocks' cleanup indexes are derived
    // from the versions.
    backupDB.BeginBlockCleanupIndexUpdate();
    backupDB.CollectBlocksOfOrphanFiles();
    backupDB.ApplyBlockCleanupIndexUpdate();

    // Jobs no longer configured: their current versions are kept for the stored
    // retention, counted from now.
    {
      // The rows are held in memory, so deleting a job's database row neither disturbs the walk
      // nor loses the id that the block update still needs.
      JobListPtr rows(backupDB.GetBackupJobs());
      for (BackupJob* row = rows->First(); row; row = BackupJobList::Next(row)) {
        if (FindJob(jobs, row->guid)) continue;
        backupDB.CloseCurrentFilesOfJob(row->backupJobId, sequence - 1, retentionIndex(row->cleanupDays));
        backupDB.DeleteBackupJob(row->backupJobId);
        backupDB.BeginBlockCleanupIndexUpdate();
        backupDB.CollectBlocksOfJobFiles(row->backupJobId);
        backupDB.ApplyBlockCleanupIndexUpdate();
      }
    }

    // Jobs whose retention changed.
    {
      JobListPtr rows(backupDB.GetBackupJobs());
      for (BackupJob* row = rows->First(); row; row = BackupJobList::Next(row)) {
        const BackupJobConfig* job = FindJob(jobs, row->guid);
        if (!job) continue;
        const int days = job->archiveCleanupConfig.archiveDuration.value;
        // Only a changed retention causes work. The new value is stored below, so the next cleanup
        // skips this job unless it changes again.
        if (days == row->cleanupDays) continue;
        if (days == -1)
          backupDB.SetJobCleanupIndex(row->backupJobId, CleanupIndexForever);
        else
          backupDB.SetJobRetention(row->backupJobId, days, offset, retentionIndex(days));
        backupDB.SetBackupJobCleanupDays(row->backupJobId, days);
        backupDB.BeginBlockCleanupIndexUpdate();
        backupDB.CollectBlocksOfJobFiles(row->backupJobId);
        backupDB.ApplyBlockCleanupIndexUpdate();
      }
    }

    // Comes after all the index updates, since garbage is judged by them against this week;
    // PlanRepack then works with the same week.
    backupDB.UpdateGarbageSizes(weekIndex);
    backupDB.CommitTransaction();
  } catch (KDException& e) {
    backupDB.RollbackTransaction();
    KD_RETHROW(e);
  }
}

void BlockBackupManager::PruneValidations() {
  KScopedLock lock(backupDB);
  backupDB.BeginTransaction();
  try {
    VaultIdSet processed = backupDB.GetProcessedValidations();
    // Removes from the low end until three remain: processed ids 4, 7, 9, 12 and 15 lose 4 and 7.
    // Three or fewer are left alone. The dependent rows go before the validation's own record.
    while (processed.size() > kValidationsKept) {
      const int64_t id = *processed.begin();
      backupDB.DeleteValidationBlocks(id);
      backupDB.DeleteValidationChunks(id);
      backupDB.DeleteValidationFiles(id);
      backupDB.DeleteValidationRecord(id);
      processed.erase(processed.begin());
    }
    backupDB.CommitTransaction();
  } catch (KDException& e) {
    backupDB.RollbackTransaction();
    KD_RETHROW(e);
  }
}

// ---- Database maintenance

void BlockBackupManager::RunDatabaseMaintenance(std::atomic<int64_t>& progress) {
  // Each step throws on failure and so stops ExecuteCleanup before anything is uploaded. The quick
  // check keeps a damaged database from being rebuilt; the full check after VACUUM examines the
  // rewritten file that the snapshot will be made from.
  progress.store(0);
  if (!backupDB.CheckIntegrity(false))
    KD_THROW(xBackupDatabaseIntegrityCheck, "Local backup database failed a quick integrity check.");
  progress.store(10);
  if (!backupDB.Analyze()) KD_THROW(xBackupAnalyzeFailed, "Local backup database analyze operation failed.");
  progress.store(20);
  if (!backupDB.Reindex()) KD_THROW(xBackupAnalyzeFailed, "Local backup database reindex operation failed.");
  progress.store(40);
  if (!backupDB.Vacuum()) KD_THROW(xBackupVacuumFailed, "Local backup database vacuum operation failed.");
  progress.store(60);
  if (!backupDB.CheckIntegrity(true))
    KD_THROW(xBackupDatabaseIntegrityCheck, "Local backup database failed a full integrity check.");
  progress.store(100);
  // Version 1 moves on to 2; a vault on version 3 stays there for good.
  if (backupDB.GetKeyValue(BlockBackupConstantsSet::kVersionKey, 0) == 1)
    backupDB.SetKeyValue(BlockBackupConstantsSet::kVersionKey, 2);
}
