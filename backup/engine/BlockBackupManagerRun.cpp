// BlockBackupManager: the backup run and its steps (search, file backup, removal), its
// events, run log and report, and the search-only operation (docs/backup-runs.md).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "backup/engine/FileReadAhead.h"
#include "backup/search/BackupSearchRelay.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/BlockBackupSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/IKDActivityLog.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/files/KestrelFolderTree.h"
#include "foundation/port/KFileAccess.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/port/KestrelScript.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/KClock.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

// Snapshots kept after a run besides the new one.
constexpr int kSnapshotsKept = 10;
// Space the run wants on the cache volume beyond half the vault database.
constexpr int64_t kRequiredSpare = 104857600;     // 100 MiB
constexpr int64_t kComfortableSpare = 786432000;  // 750 MiB
// A backup folder is looked for twice, this far apart, before it counts as missing.
constexpr int kMissingFolderRecheckMs = 250;
// Reads of a file that changes while it is read, before it counts as an error.
constexpr int kFileReadAttempts = 2;
// Account feature: the report may carry the run log.
constexpr int kFeatureReportLogs = 4;
// New bytes of a report whose sum is invalid.
constexpr int64_t kInvalidUploadedBytes = -1;
constexpr int64_t kInvalidNewBytes = -2;

// The key of the vault database that keeps a backup folder's file system as the last
// search found it: its device when that was another than its parent folder's, else 0.
CStr RootDeviceKey(int backupJobId, const CStr& root) { return CStr::Format("rootdevice:%d:%s", backupJobId, root); }

// Why a backup folder that exists says nothing about the files recorded under it ("" when
// it does): on Linux an unmounted volume leaves its mount point as an empty folder on
// the parent's file system. Called inside the search's transaction, after seeding; a
// folder that passes has its file system recorded for the next run.
CStr WhyRootLooksUnmounted(BackupDB& db, int backupJobId, const CStr& path) {
  CStr root = path;
  while (root.Length() > 1 && root.EndsWith('/')) root.DeleteRight(1);
  const CStr key = RootDeviceKey(backupJobId, root);
  const int64_t before = db.GetKeyValue(key.c_str(), 0);
  uint64_t device = 0, parentDevice = 0;
  const CStr parent = GetParentDirectory(root.c_str(), '/');
  const bool known =
      GetFolderDevice(root.c_str(), device) && GetFolderDevice(parent.IsEmpty() ? "/" : parent.c_str(), parentDevice);
  const bool ownFileSystem = known && device != parentDevice;
  // Only where the job has current versions can a wrong folder end them. Vault folder
  // paths have no trailing separator; the root "/" is "".
  if (db.HasSearchDirectoryAt(root.Equals("/") ? "" : root.c_str())) {
    if (known && before != 0 && !ownFileSystem)
      return CStr::Format(
          " (it lay on a file system of its own at the last backup, device %lld, and now lies on its "
          "parent's: the volume is not mounted)",
          (long long)before);
    if (IsDirectoryEmpty(root.c_str())) return " (it is empty, where the last backup found files)";
  }
  const int64_t now = ownFileSystem ? int64_t(device) : 0;
  if (known && now != before) db.SetKeyValue(key.c_str(), now);
  return CStr();
}

// One backup folder's walk, run ahead of the vault database's work on it.
class FolderWalk {
 public:
  BackupDirectoryConfig* Folder() const { return folder_; }

  void Start(BackupDirectoryConfig* folder) {
    Stop();
    search_ = std::make_unique<BackupDirectorySearch>(folder, false);
    BackupDirectorySearch* search = search_.get();
    const bool noSubfolders = !folder->includeSubdirs.value;
    relay_ = std::make_unique<BackupSearchRelay>([search, noSubfolders](BackupSearchFileFinder& collector) {
      return search->Search(&collector, true, nullptr, noSubfolders, true, true, true);
    });
    folder_ = folder;
  }
  // Reports the walk's entries to collector; false when the walk was stopped.
  bool Deliver(BackupSearchFileFinder& collector) {
    const bool walked = relay_->Deliver(collector);
    Stop();
    return walked;
  }
  void Stop() {
    relay_.reset();
    search_.reset();
    folder_ = nullptr;
  }

 private:
  BackupDirectoryConfig* folder_ = nullptr;
  std::unique_ptr<BackupDirectorySearch> search_;
  std::unique_ptr<BackupSearchRelay> relay_;  // walks search_: goes first
};

int64_t ClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

bool FolderExists(const char* path) { return path && *path && DirectoryExists(path); }

const GlobalConfig* RootOf(KestrelDiskBase* disk) {
  BucketConfig* config = disk ? disk->Config() : nullptr;
  return config ? config->globalConfig : nullptr;
}

CStr BucketNameOf(KestrelDiskBase* disk) {
  BucketConfig* config = disk ? disk->Config() : nullptr;
  return config ? config->bucketName.value : CStr();
}

// The run's counters as the success event carries them.
CStr SuccessResult(const BackupOperationRunBackup& op) {
  return CStr::Format(
      "\"total_file_count\":%d,\"raw_backup_size\":%lld,\"raw_upload_size\":%lld,\"compressed_upload_size\":%lld,"
      "\"updated_file_count\":%d,\"removed_file_count\":%d,\"backup_db_size\":%lld,\"error_count\":%d",
      op.totalFileCount, (long long)op.rawBackupSize, (long long)op.rawUploadSize.load(),
      (long long)op.compressedUploadSize, op.updatedFileCount, op.removedFileCount, (long long)op.backupDBSize,
      op.errorCount);
}

}  // namespace

// ---- The run

void BlockBackupManager::RunBackup(BackupOperationRunBackup& op) {
  KD_LOG(3, "Backup Vault: Execute Backup - BEGIN");
  SendRunEvent(op, kEventTagBackup, kEventStarted, CStr());
  HasBackupPrivilege();
  const int64_t startTime = GetCurrentTime();
  op.chunkManager.store(&chunkManager);
  KD_LOG(4, "Initiating Block Backup Process");

  CStr result;
  try {
    result = ExecuteBackup(op, startTime);
  } catch (const KDException& e) {
    validationPending.store(false);
    if (backupDB.IsOpen()) {
      try {
        backupDB.SetJournalMode(BaseDB::kJournalDelete);
        backupDB.SetJournalMode(BaseDB::kJournalWAL);
      } catch (const KDException& mode) {
        KD_REPORT(3, kReportError, mode, "Backup Vault: could not reset the journal mode");
      }
    }
    if (e.code == xOperationAborted) {
      SendRunEvent(op, kEventTagBackup, kEventAborted, op.GetErrorJSON(e));
      result = "CANCELED";
    } else {
      CStr message = "Backup failed";
      KestrelOnlineCheck* check = kestrelDisk ? kestrelDisk->OnlineCheck() : nullptr;
      if (!(check ? *check : KestrelOnlineCheck::Global()).IsOnline(false))
        message += ". Your computer lost its Internet connection during the backup.";
      SendRunEvent(op, kEventTagBackup, kEventFailed, op.GetErrorJSON(e));
      KD_REPORT(3, kReportError, e, "%s", message);
      result = "FAILED";
    }
    if (IKDActivityLog* logger = kestrelDisk ? kestrelDisk->Logger() : nullptr)
      logger->CloseBackupLog(op.logID, startTime, int(GetCurrentTime() - startTime), BucketNameOf(kestrelDisk).c_str(),
                             op.totalFileCount, op.rawBackupSize, op.updatedFileCount,
                             op.backupDBSize + chunkManager.UploadedBytes(), op.errorCount + 1, result.c_str(),
                             op.job->jobName.value.c_str());
  }

  SubmitRunReport(op, startTime, result.c_str());
  try {
    ResetSearchDatabase();
  } catch (const KDException& e) {
    KD_REPORT(2, kReportError, e, "Error");
  }
  KD_LOG(3, "Backup Vault: Execute Backup - END");
  op.SetProgressCounters(nullptr, nullptr);
  op.chunkManager.store(nullptr);
  backupState.store(backupDB.IsOpen() ? bsIdle : bsClosed);
}

CStr BlockBackupManager::ExecuteBackup(BackupOperationRunBackup& op, int64_t startTime) {
  BackupJobConfig& job = *op.job;
  IKDActivityLog* logger = kestrelDisk->Logger();
  if (logger) op.logID = logger->OpenBackupLog();
  chunkManager.SetLogID(op.logID);
  chunkManager.ResetRunCounters();
  const int64_t overallStart = GetCurrentTime();

  try {
    if (!backupDB.IsOpen()) {
      PrepareDatabase();
      KD_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    CheckFreeDiskSpace();
    // The versions a failed run recorded go before the search compares with the current
    // versions: taken as unchanged, they would be missing from this backup once a later
    // open (a fresh computer's among them) rolls that run back.
    RollBackIncompleteBackups();

    // A job that names no count gets one from the CPUs and the storage.
    chunkManager.StartUploads(job.multipleUploads.IsPresent()
                                  ? std::max(1, job.multipleUploads.value)
                                  : ChunkManager::DefaultUploadThreads(kestrelDisk->PreferredUploadStreams()));
    try {
      op.backupJobID =
          backupDB.GetBackupJobId(job.backupJobGUID.value.c_str(), job.archiveCleanupConfig.archiveDuration.value);
      if (RunJobScript(job, job.preBackupScript.value, "pre-backup") != 0)
        KD_THROW(xScriptReturnedError, "Execution of pre-backup script (%s) failed", job.preBackupScript.value);

      try {
        const bool validation = kestrelDisk->IsChunkValidationEnabled();
        if (validation && !backupDB.HasValidations() && backupDB.HasBackups()) {
          KD_LOG(3, "Backup Vault: Execute Backup - BEGIN cleanup chunk validation");
          ValidateCleanupChunks();
          KD_LOG(3, "Backup Vault: Execute Backup - END cleanup chunk validation");
        } else {
          validationPending.store(validation && backupDB.HasUnprocessedValidation());
        }
        KD_LOG(3, "Backup Vault: Execute Backup - BEGIN backup search");
        SearchForChanges();
        KD_LOG(3, "Backup Vault: Execute Backup - END backup search");

        chunkManager.ResetForRun();
        try {
          KD_LOG(3, "Backup Vault: Execute Backup - BEGIN file backup");
          BackupChangedFiles();
          KD_LOG(3, "Backup Vault: Execute Backup - END file backup");

          backupDB.SetJournalMode(BaseDB::kJournalTruncate);
          KScopedLock lock(backupDB);
          backupDB.BeginTransaction();
          try {
            RecordRemovedFiles();
            FinishBackup();
            backupDB.CommitTransaction();
          } catch (KDException& e) {
            backupDB.RollbackTransaction();
            KD_RETHROW(e);
          }
        } catch (KDException& e) {
          AbortBackup();
          KD_RETHROW(e);
        }
      } catch (KDException& e) {
        DetachSearchDatabase(3, "Backup Vault: Detach Backup Search DB failed");
        KD_RETHROW(e);
      }
      DetachSearchDatabase(3, "Backup Vault: Detach Backup Search DB failed");
      chunkManager.StopUploads();
    } catch (KDException& e) {
      chunkManager.StopUploads();
      KD_RETHROW(e);
    }

    // The run is committed: what the post-backup script does cannot undo it.
    try {
      RunJobScript(job, job.postBackupScript.value, "post-backup");
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "Could not run the post-backup script");
    }

    op.backupDBSize = UploadDatabase(op.backupID, op.logID);
    op.SetPhase(OperationType::BlockBackup);
    SendRunEvent(op, kEventTagBackup, kEventSuccess, SuccessResult(op));

    op.SetPhase(OperationType::BackupCleanup);
    DeleteOldSnapshots(kSnapshotsKept, backupGUID, op.backupID, op.logID);
    if (lastGCIndex.load() < GetWeekIndex()) cleanupDue.store(true);

    const char* result = op.errorCount > 0 ? "COMPLETE WITH ERRORS" : "COMPLETE";
    CloseRunLog(op, startTime, overallStart, op.errorCount, result, nullptr);
    return result;
  } catch (KDException& e) {
    if (e.IsNetworkError()) RefreshOnlineState();
    if (logger)
      logger->LogOperation(op.logID, OperationType::Backup, BucketNameOf(kestrelDisk).c_str(), "Overall backup", 0, 0,
                           overallStart, int(GetCurrentTime() - overallStart), e.codeString.c_str(),
                           e.errorDetails.c_str());
    KD_RETHROW(e);
  }
}

void BlockBackupManager::CloseRunLog(BackupOperationRunBackup& op, int64_t startTime, int64_t overallStart, int errors,
                                     const char* result, const KDException* failure) {
  IKDActivityLog* logger = kestrelDisk->Logger();
  if (!logger) return;
  const CStr bucketName = BucketNameOf(kestrelDisk);
  logger->LogOperation(op.logID, OperationType::Backup, bucketName.c_str(), "Overall backup", 0, 0, overallStart,
                       int(GetCurrentTime() - overallStart), failure ? failure->codeString.c_str() : "OK",
                       failure ? failure->errorDetails.c_str() : "");
  logger->CloseBackupLog(op.logID, startTime, int(GetCurrentTime() - startTime), bucketName.c_str(), op.totalFileCount,
                         op.rawBackupSize, op.updatedFileCount, op.backupDBSize + chunkManager.UploadedBytes(), errors,
                         result, op.job->jobName.value.c_str());
}

void BlockBackupManager::SubmitRunReport(BackupOperationRunBackup& op, int64_t startTime, const char* result) {
  const BackupJobConfig& job = *op.job;
  if (!job.reportSummaries.value) return;
  BucketConfig* config = kestrelDisk ? kestrelDisk->Config() : nullptr;
  const GlobalConfig* root = RootOf(kestrelDisk);
  BackupReportSummary summary;
  summary.bucketName = BucketNameOf(kestrelDisk);
  summary.jobName = job.jobName.value;
  summary.startTime = startTime;
  summary.duration = GetCurrentTime() - startTime;
  summary.totalFiles = op.totalFileCount;
  summary.totalBytes = op.rawBackupSize;
  summary.newFiles = op.updatedFileCount;
  const int64_t uploaded = chunkManager.UploadedBytes();
  summary.newBytes = op.backupDBSize + uploaded;
  if (summary.newBytes < 0) summary.newBytes = uploaded < 0 ? kInvalidUploadedBytes : kInvalidNewBytes;
  summary.errors = op.errorCount;
  summary.result = result;
  BackupReportTarget target;
  if (root) {
    summary.computerName = root->computerName.value;
    target.cacheDirectory = root->cacheDirectory.value;
    target.loginTicket = root->loginTicket.value;
    target.proxyURL = root->proxyServer.GetProxyURL();
    target.attachLog = job.reportLogs.value && root->logDuration.value > 0 && config &&
                       config->HasAccountFeature(kFeatureReportLogs) && op.logID > 0;
  }
  target.runLogId = op.logID;
  target.stop = &op.waitSemaphore;
  target.stopState = &op.waitCancelled;
  try {
    SubmitBackupReport(summary, target);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Error while submitting backup report");
  }
}

void BlockBackupManager::CheckFreeDiskSpace() {
  const int64_t databaseSize = GetFileSize(GetDatabasePath().c_str());
  const GlobalConfig* root = RootOf(kestrelDisk);
  const CStr cacheDirectory = root ? root->cacheDirectory.value : CStr();
  int64_t free = 0;
  const bool known =
      freeSpaceProbe ? freeSpaceProbe(cacheDirectory.c_str(), free) : GetFreeDiskSpace(cacheDirectory.c_str(), free);
  if (databaseSize <= 0 || !known) {
    KD_LOG(5, "Backup: Failed to get disk free space for cache dir");
    return;
  }
  const int64_t required = databaseSize / 2 + kRequiredSpare;
  if (free < required)
    KD_THROW(xLowDiskSpace,
             "The drive containing the Kestrel Disk Server Edition cache directory does not have enough free disk "
             "space. Kestrel Disk Server Edition requires at least %s of free space for creating temporary files "
             "during the backup operation.",
             FormatByteSize(required, false));
  if (free < databaseSize / 2 + kComfortableSpare)
    KD_LOG(3,
           "Backup: The drive containing the Kestrel Disk Server Edition cache directory is running low on disk "
           "space. This may cause errors during the backup operation.");
}

void BlockBackupManager::FinishBackup() {
  const int state = backupState.load();
  KD_ASSERT(state == bsFileBackup || state == bsRemovalComplete);
  backupDB.SetBackupState(ActiveRun().backupID, kBackupCompleted);
  backupState.store(bsIdle);
}

void BlockBackupManager::AbortBackup() {
  BackupOperationRunBackup& op = ActiveRun();
  chunkManager.AbortUploads();
  try {
    if (op.backupID != -1) RollBackIncompleteBackup(op.backupID);
  } catch (const KDException& e) {
    // The next run, or the next open, rolls it back before anything else.
    KD_REPORT(3, kReportError, e, "Backup Vault: could not roll back the failed backup");
  }
  backupState.store(bsIdle);
  try {
    RunJobScript(*op.job, op.job->failureBackupScript.value, "failure");
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Could not run the failure script");
  }
}

int BlockBackupManager::RunJobScript(const BackupJobConfig& job, const CStr& script, const char* which) {
  if (!job.scriptsEnabled.value || script.IsEmpty()) return 0;
  const int limit = int(std::strtol(backupScriptTimeLimitSetting.Get().c_str(), nullptr, 10));
  KD_LOG(4, "Backup: running the %s script %s", which, script);
  const int status = RunScriptFile(script.c_str(), limit, ClockMs);
  if (status != 0) KD_LOG(3, "Backup: the %s script %s ended with %d", which, script, status);
  return status;
}

// ---- Events

void BlockBackupManager::PostVaultEvent(BackupOperation& op, const BackupJobConfig* job, const char* tag,
                                        const char* message, const CStr& result, int jobCount) {
  if (op.eventUUID.IsEmpty()) op.eventUUID = NewBackupEventId();
  BackupEventInfo info;
  info.uuid = op.eventUUID;
  info.backupGUID = backupGUID;
  info.machineID = GetMachineID();
  info.timestamp = GetCurrentTime();
  info.bucketName = BucketNameOf(kestrelDisk);
  if (job) {
    info.backupJobName = job->jobName.value;
    info.retentionPeriod = job->archiveCleanupConfig.archiveDuration.value;
    info.backupSchedule = job->schedule.interval.value;
  }
  info.backupJobConfigCount = jobCount;
  CStr proxy;
  if (const GlobalConfig* root = RootOf(kestrelDisk)) {
    info.loginTicket = root->loginTicket.value;
    info.computerName = root->computerName.value;
    proxy = root->proxyServer.GetProxyURL();
  }
  SendBackupEvent(proxy.c_str(), tag, message, FormatBackupEvent(info, tag, result));
}

void BlockBackupManager::SendRunEvent(BackupOperation& op, const char* tag, const char* message, const CStr& result) {
  const int type = op.type.load();
  const bool withJob = type == OperationType::BackupCleanup || type == OperationType::BlockBackup ||
                       type == OperationType::BackupOptimization;
  auto* run = dynamic_cast<BackupOperationRunBackup*>(&op);
  PostVaultEvent(op, withJob && run ? run->job.get() : nullptr, tag, message, result);
}

void BlockBackupManager::SendVaultEvent(BackupOperation& op, const char* tag, const char* message, const CStr& result) {
  PostVaultEvent(op, nullptr, tag, message, result);
}

// ---- Search

void BlockBackupManager::DetachSearchDatabase(int level, const char* text) {
  try {
    backupDB.DetachSearchDB();
  } catch (const KDException& e) {
    KD_REPORT(level, kReportError, e, "%s", text);
  }
}

void BlockBackupManager::SearchForChanges() {
  BackupOperation* active = activeOperation.load();
  KD_ASSERT(active != NULL);
  auto& op = dynamic_cast<BackupOperationRunBackup&>(*active);
  BackupJobConfig& job = *op.job;

  // The first folder's walk starts before the search database is ready: it reads only
  // the folder, and the database's work of each folder overlaps the walk's from then on.
  BucketConfig* config = kestrelDisk->Config();
  if (config && config->globalConfig) AddNetworkDriveExclusions(*config->globalConfig, job);
  FolderWalk walk;
  BackupDirectoryConfig* first = job.backupDirectories.First();
  if (first && FolderExists(first->directoryName.value.c_str()) &&
      WhyWalkRefusesTop(first->directoryName.value.c_str()).IsEmpty())
    walk.Start(first);

  ResetSearchDatabase();
  backupDB.AttachSearchDB(GetSearchDatabasePath().c_str());
  KScopedLock lock(backupDB);
  bool inTransaction = false;
  try {
    KD_ASSERT(backupState.load() == bsIdle);
    backupState.store(bsSearching);
    backupDB.SeedSearchDirectories(op.backupJobID);

    BlockBackupSearchData data(&backupDB, &job, op.backupJobID, &op.cancelRequested);
    op.SetPhase(OperationType::BackupSearch);
    op.SetProgressCounters(&op.bytesDone, nullptr);

    backupDB.BeginTransaction();
    inTransaction = true;
    for (BackupDirectoryConfig* folder : job.backupDirectories) {
      const CStr& path = folder->directoryName.value;
      // A backup folder that is not there (an unmounted volume, a share offline) says
      // nothing about the files recorded under it: none of them counts as deleted.
      bool missing = !FolderExists(path.c_str());
      if (missing) {
        SleepOnClock(kMissingFolderRecheckMs);
        missing = !FolderExists(path.c_str());
      }
      // A folder reached through a link that another user could have placed is not read,
      // and the files recorded under it stay as they are.
      const CStr refused = missing ? CStr() : WhyWalkRefusesTop(path.c_str());
      CStr why;
      if (!missing && refused.IsEmpty()) {
        why = WhyRootLooksUnmounted(backupDB, op.backupJobID, path);
        missing = !why.IsEmpty();
      }
      if (missing || !refused.IsEmpty()) {
        walk.Stop();
        const KDException error =
            missing ? KD_EXCEPTION(xMissingDirectory, "Directory is missing or empty: %s%s", path, why)
                    : KD_EXCEPTION(xInvalidDirectory, "%s", refused);
        KD_REPORT(1, kReportError, error,
                  missing ? "Backup Search: Skipping empty or missing backup directory"
                          : "Backup Search: Skipping a backup directory reached through another user's link");
        op.errorCount++;
        if (IKDActivityLog* logger = kestrelDisk->Logger())
          logger->LogOperation(op.logID, OperationType::BackupSearch, BucketNameOf(kestrelDisk).c_str(), path.c_str(),
                               0, 0, GetCurrentTime(), 0, error.codeString.c_str(), error.errorDetails.c_str());
        backupDB.MarkPathVisited(path.c_str());
        continue;
      }
      if (walk.Folder() != folder) walk.Start(folder);
      data.SetBackupDirectory(folder);
      const bool walked = walk.Deliver(data);
      op.bytesDone.store(data.TotalSize());
      if (!walked && op.IsCancelled()) KD_THROW(xOperationAborted);
    }
    data.FinishSearch();
    backupDB.CommitTransaction();
    inTransaction = false;

    op.rawUploadSize.store(data.ChangedSize());
    op.rawBackupSize = data.TotalSize();
    op.totalFileCount = data.FoundCount();
    op.bytesDone.store(0);
    op.SetProgressCounters(&op.bytesDone, &op.rawUploadSize);
    backupState.store(bsSearchComplete);
  } catch (KDException& e) {
    if (inTransaction) backupDB.RollbackTransaction();
    DetachSearchDatabase(3, "Backup Vault: Detach Backup Search DB failed");
    backupState.store(bsIdle);
    KD_RETHROW(e);
  }
}

// ---- File step

int BlockBackupManager::RetentionCleanupIndex(const BackupJobConfig& job) {
  const int days = job.archiveCleanupConfig.archiveDuration.value;
  if (days == -1) return CleanupIndexForever;
  return WeekIndex(Now() + int64_t(days) * kSecondsPerDay, gcOffset.load());
}

namespace {

// A file read whose version waits until its records are packed.
struct ReadFile {
  BackupFileRecord record;
  BackupSearchFile row;
  int64_t searchRow = -1;
  CStr fullPath;
  int64_t start = 0;
  int64_t storedInline = 0;
};

// Files read and waiting for their records at most; beyond, the step waits for the oldest.
constexpr size_t kMaxReadFiles = 256;
// Search rows looked at ahead of the file being read, for the read-ahead thread.
constexpr size_t kRowsAhead = 2 * FileReadAhead::kHeldFiles;

}  // namespace

// The files of a folder follow each other in the search's order: the folder is opened
// and its id looked up once for all of them. It is reached from the top of its backup
// folder without following a link, and each entry is read only while it is the one the
// search found there.
struct BlockBackupManager::FileStepFolder {
  KBackupFolder folder;
  CStr path;  // whose id directoryId is
  int64_t directoryId = -1;
  CStr topOf;  // the folder whose backup folder top is
  CStr top;
};

void BlockBackupManager::BackupChangedFiles() {
  BackupOperationRunBackup& op = ActiveRun();
  IKDActivityLog* logger = kestrelDisk->Logger();
  const CStr bucketName = BucketNameOf(kestrelDisk);
  std::deque<std::unique_ptr<ReadFile>> waiting;
  std::vector<std::unique_ptr<ReadFile>> spare;

  // A file that could not be read or stored: the previous version stays current.
  const auto fileFailed = [&](const BackupSearchFile& row, int64_t searchRow, const CStr& fullPath, int64_t start,
                              int64_t recordSize, KDException& e) {
    if (e.IsNetworkError()) RefreshOnlineState();
    if (logger)
      logger->LogOperation(op.logID, OperationType::Write, bucketName.c_str(), fullPath.c_str(), recordSize, 0, start,
                           int(GetCurrentTime() - start), e.codeString.c_str(), e.errorDetails.c_str());
    op.errorCount++;
    op.rawUploadSize.fetch_sub(row.size);
    op.uploadMaximum.fetch_sub(row.size);
    if (e.FindCode(xOperationAborted)) KD_RETHROW(e);
    // Versions recorded before this one went with the failed transaction: the run
    // cannot go on as if they were there.
    if (backupDB.FileBatchLost()) KD_RETHROW(e);
    KD_REPORT(3, kReportError, e, "Backup: Failed to backup single file: %s", row.filename);
    if (row.status == kSearchFileUpdated) backupDB.DeleteSearchFile(searchRow);
  };

  // The version of a file whose records are all packed (or one of them failed).
  const auto storeVersion = [&](ReadFile& file, ChunkManager::PackedFile& packed) {
    try {
      if (packed.error) throw KDException(*packed.error);
      for (int i = 0; i < file.record.blockIds.Count(); i++)
        if (chunkManager.IsFailedBlock(file.record.blockIds[i]))
          KD_THROW(xFailed, "A block this file shares with an earlier one could not be stored: %s", file.fullPath);
      backupDB.AddFile(file.record);
      op.fileUploadBytes = file.storedInline + packed.bytes;
      op.compressedUploadSize += op.fileUploadBytes;
      if (logger)
        logger->LogOperation(op.logID, OperationType::Write, bucketName.c_str(), file.fullPath.c_str(),
                             file.record.size, op.fileUploadBytes, file.start, int(GetCurrentTime() - file.start), "OK",
                             "");
      op.uploadMaximum.fetch_add(op.fileUploadBytes - file.row.size);
      if (!(file.row.type & kFileTypeDirectory)) op.updatedFileCount++;
    } catch (KDException& e) {
      op.bytesDone.fetch_sub(file.row.size);
      fileFailed(file.row, file.searchRow, file.fullPath, file.start, file.record.size, e);
    }
  };

  // Stores the versions of the files read whose records are packed, in the order read;
  // with all, of every file read.
  const auto storeReadFiles = [&](bool all) {
    while (!waiting.empty()) {
      ChunkManager::PackedFile packed;
      if (!chunkManager.TakePackedFile(packed, all || waiting.size() > kMaxReadFiles)) break;
      std::unique_ptr<ReadFile> file = std::move(waiting.front());
      waiting.pop_front();
      storeVersion(*file, packed);
      spare.push_back(std::move(file));
    }
  };

  try {
    KD_ASSERT(backupState.load() == bsSearchComplete);
    op.SetPhase(OperationType::BlockBackup);
    op.backupID = backupDB.AddBackup(op.backupJobID, RetentionCleanupIndex(*op.job));
    backupState.store(bsFileBackup);
    op.uploadMaximum.store(op.rawUploadSize.load());
    KFileAccess access(op.job->useSnapshots.value);
    FileStepFolder folder;
    // The top of the backup folder of each folder the read-ahead plans.
    CStr plannedFolder, plannedTop;

    KD_LOG(5, "Backup Vault: Run File Backup - BEGIN individual files backup");
    // The versions share transactions; each still lands whole or not at all.
    backupDB.BeginFileBatch();
    feed.SetFileMarks(true);
    // The search rows ahead of the one being read; their small plain files are read on
    // the read-ahead thread meanwhile.
    FileReadAhead readAhead;
    KReadAheadFile readAheadFile;
    std::deque<std::pair<int64_t, BackupSearchFile>> upcoming;
    int64_t aheadRow = -1;
    bool moreRows = true;
    int64_t last = -1;
    BackupSearchFile row;
    for (;;) {
      while (moreRows && upcoming.size() < kRowsAhead) {
        BackupSearchFile next;
        moreRows = backupDB.GetNextSearchFile(aheadRow, kSearchFileNew | kSearchFileUpdated, next);
        if (!moreRows) break;
        if (next.type == 0) {
          if (plannedTop.IsEmpty() || !plannedFolder.Equals(next.path.c_str())) {
            plannedFolder = next.path;
            plannedTop = BackupFolderTop(*op.job, next.path.c_str());
          }
          if (!plannedTop.IsEmpty())
            readAhead.Plan(aheadRow, plannedTop, next.path, next.filename,
                           CStr::Format("%s/%s", next.path, next.filename), next.size, next.deviceId,
                           next.deviceFileId);
        }
        upcoming.emplace_back(aheadRow, std::move(next));
      }
      if (upcoming.empty()) break;
      last = upcoming.front().first;
      row = std::move(upcoming.front().second);
      upcoming.pop_front();
      const CStr fullPath = CStr::Format("%s/%s", row.path, row.filename);
      const int64_t start = GetCurrentTime();
      bool read = false;
      try {
        const bool readBefore = row.type == 0 && readAhead.Take(last, readAheadFile);
        ReadOneFile(access, folder, row, fullPath, readBefore ? &readAheadFile : nullptr);
        read = true;
      } catch (KDException& e) {
        // The files read before it come first, in the run log too.
        storeReadFiles(true);
        fileFailed(row, last, fullPath, start, op.feed.fileRecord.size, e);
      }
      if (read) {
        std::unique_ptr<ReadFile> file;
        if (spare.empty()) {
          file = std::make_unique<ReadFile>();
        } else {
          file = std::move(spare.back());
          spare.pop_back();
        }
        op.feed.fileRecord.MoveTo(file->record);
        file->row = row;
        file->searchRow = last;
        file->fullPath = fullPath;
        file->start = start;
        file->storedInline = op.feed.fileBytesStored;
        waiting.push_back(std::move(file));
        op.bytesDone.fetch_add(row.size);
      }
      storeReadFiles(false);
      if (op.IsCancelled()) KD_THROW(xOperationAborted);
      if (const KDException* upload = chunkManager.GetUploadError()) {
        op.errorCount++;
        KDException copy(*upload);
        copy.AddLocation(__FILE__, __LINE__, "");
        throw copy;
      }
    }
    storeReadFiles(true);
    feed.SetFileMarks(false);
    chunkManager.StopFileMarks();
    backupDB.EndFileBatch();
    KD_LOG(5, "Backup Vault: Run File Backup - END individual files backup");
    KD_LOG(5, "Backup Vault: Run File Backup - BEGIN wait for upload completion");
    chunkManager.WaitForUploads();
    KD_LOG(5, "Backup Vault: Run File Backup - END wait for upload completion");
    op.uploadMaximum.store(0);
  } catch (KDException& e) {
    feed.SetFileMarks(false);
    chunkManager.StopFileMarks();
    op.uploadMaximum.store(0);
    // The run's versions are rolled back next; the batch must not hold a transaction open.
    try {
      backupDB.EndFileBatch();
    } catch (const KDException& end) {
      KD_REPORT(3, kReportError, end, "Backup Vault: could not end the batch of versions");
    }
    KD_RETHROW(e);
  }
}

void BlockBackupManager::ReadOneFile(KFileAccess& access, FileStepFolder& folder, const BackupSearchFile& row,
                                     const CStr& fullPath, const KReadAheadFile* readBefore) {
  BackupOperationRunBackup& op = ActiveRun();
  op.fileUploadBytes = 0;
  BackupFileRecord& record = op.feed.fileRecord;
  const CStr& folderPath = row.path;
  const CStr& fileName = row.filename;
  // The folder is reached as the search's walk reached it, never through a link put in
  // its way since; what stands at the name is read only while it is the entry the search
  // found (device and inode). A file read ahead was read the same way, and held still.
  if (!folder.topOf.Equals(folderPath.c_str()) || folder.top.IsEmpty()) {
    folder.topOf = folderPath;
    folder.top = BackupFolderTop(*op.job, folderPath.c_str());
  }
  if (folder.top.IsEmpty() || !folder.folder.Open(folder.top.c_str(), folderPath.c_str())) {
    const int error = folder.top.IsEmpty() ? EINVAL : errno;
    if (error == ENOENT) KD_THROW(xFileNotFound, "Missing file for backup: %s (skipped)", fullPath);
    if (error == ELOOP || error == ENOTDIR) ThrowReplacedSinceSearch(fullPath.c_str());
    KD_THROW(xFileOpenFailed, "Cannot open the folder of %s: %s (%d)", fullPath, SystemErrorText(error), error);
  }
  if (readBefore && (readBefore->Device() != row.deviceId || readBefore->Inode() != row.deviceFileId))
    readBefore = nullptr;
  KOpenedPlainFile plain;
  try {
    // A file that changes while it is read is read once more; what was read is no
    // version the file ever had, so it is never recorded.
    for (int attempt = 1;; attempt++) {
      // The blocks of an attempt before count for no file.
      feed.BeginFileAttempt();
      record.Clear();
      if (readBefore && attempt == 1) {
        record.type = 0;
        record.deviceId = readBefore->Device();
        record.deviceFileId = readBefore->Inode();
        record.lastModified = readBefore->Modified();
      } else if (row.type == 0 && access.OpenPlainFileAt(folder.folder, fileName.c_str(), plain)) {
        if (plain.Device() != row.deviceId || plain.Inode() != row.deviceFileId) {
          plain.Close();
          ThrowReplacedSinceSearch(fullPath.c_str());
        }
        record.type = 0;
        record.deviceId = plain.Device();
        record.deviceFileId = plain.Inode();
        record.lastModified = plain.Modified();
      } else {
        const int openError = errno;  // why a plain file did not open
        KFoundFile found;
        if (!access.StatEntryAt(folder.folder, fileName.c_str(), found)) {
          const int error = errno;
          if (error == ENOENT) KD_THROW(xFileNotFound, "Missing file for backup: %s (skipped)", fullPath);
          KD_THROW(xFileReadFailed, "Failed to back up file attributes: %s.  Error = %s (%d)", fullPath,
                   SystemErrorText(error), error);
        }
        if (found.deviceID != row.deviceId || found.deviceFileID != row.deviceFileId)
          ThrowReplacedSinceSearch(fullPath.c_str());
        // The file listed, but it cannot be opened.
        if (row.type == 0)
          KD_THROW(xFileOpenFailed, "Failed to open file for backup: %s.  Error = %s (%d)", fullPath,
                   SystemErrorText(openError), openError);
        record.type = BlockBackupSearchData::EntryType(found);
        record.deviceId = found.deviceID;
        record.deviceFileId = found.deviceFileID;
        record.lastModified = found.modifiedTime;
      }
      record.fileId = backupDB.NextFileId();
      if (folder.directoryId == -1 || !folder.path.Equals(folderPath.c_str())) {
        folder.directoryId = backupDB.GetDirectoryId(folderPath.c_str(), true);
        folder.path = folderPath;
      }
      record.directoryId = folder.directoryId;
      record.filename = fileName;
      record.addedInBackupId = op.backupID;
      record.backupJobId = op.backupJobID;

      SetFileChunkParameters(fileName.c_str());
      bool heldStill = true;
      if (readBefore && attempt == 1)
        access.BackupReadAheadFile(*readBefore, fullPath.c_str(), *this);
      else if (plain.IsOpen())
        heldStill = access.BackupOpenedPlainFile(plain, fullPath.c_str(), *this, 0);
      else
        heldStill = access.BackupEntryAt(record.type, folder.folder, fileName.c_str(), fullPath.c_str(), row.deviceId,
                                         row.deviceFileId, *this, 0);
      if (heldStill) {
        feed.EndFile();
        return;
      }
      if (attempt == kFileReadAttempts)
        KD_THROW(xFileReadFailed, "The file changed while it was read for backup, %d times: %s", attempt, fullPath);
      KD_LOG(3, "Backup: %s changed while it was read; reading it again", fullPath);
    }
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

void BlockBackupManager::SetFileChunkParameters(const char* fileName) {
  const ChunkParameters p = constants.Current().ChunkParametersFor(ChunkingExtension(fileName).c_str());
  ActiveRun().feed.BeginFile(p.minBlockSize, p.divisor, std::min(p.maxBlockSize, ChunkManager::kMaxBlockSize));
}

// ---- Removal step

void BlockBackupManager::RecordRemovedFiles() {
  BackupOperationRunBackup& op = ActiveRun();
  try {
    KD_ASSERT(backupState.load() == bsFileBackup);
    backupState.store(bsRemoving);
    backupDB.BeginBlockCleanupIndexUpdate();
    const int cleanupIndex = RetentionCleanupIndex(*op.job);
    IKDActivityLog* logger = kestrelDisk->Logger();
    const CStr bucketName = BucketNameOf(kestrelDisk);
    int64_t last = -1;
    BackupSearchFile row;
    while (backupDB.GetNextSearchFile(last, kSearchFileDeleted | kSearchFileUpdated, row)) {
      KD_ASSERT_TEXT(row.oldFileId != -1, "foundFile.oldFileID != -1");
      op.removedFileCount++;
      backupDB.SetFileLastBackup(row.oldFileId, op.backupID - 1, cleanupIndex);
      if (row.status == kSearchFileDeleted && logger)
        logger->LogOperation(op.logID,
                             (row.type & kFileTypeDirectory) ? OperationType::DeleteDir : OperationType::DeleteFile,
                             bucketName.c_str(), JoinPath(row.path.c_str(), row.filename.c_str()).c_str(), row.size, 0,
                             GetCurrentTime(), 0, "OK", "");
    }
    backupDB.CollectBlocksOfFilesLastIn(op.backupID - 1);
    backupDB.ApplyBlockCleanupIndexUpdate();
    backupState.store(bsRemovalComplete);
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- Search-only operation

void BlockBackupManager::RunSearchOperation(BackupOperationRunBackupSearch& op) {
  BackupThreadSearchData* found = nullptr;
  DeletedFileList* deleted = nullptr;
  try {
    if (!backupDB.IsOpen()) {
      PrepareDatabase();
      KD_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    CheckFreeDiskSpace();
    op.backupJobID = backupDB.GetBackupJobId(op.job->backupJobGUID.value.c_str(),
                                             op.job->archiveCleanupConfig.archiveDuration.value);
    SearchForChanges();

    found = new BackupThreadSearchData(&op.cancelRequested);
    deleted = new DeletedFileList(bucketID, op.job->backupJobID.value);
    int64_t last = -1;
    BackupSearchFile row;
    while (backupDB.GetNextSearchFile(last, kSearchFileNew | kSearchFileDeleted | kSearchFileUpdated, row)) {
      const bool isDir = (row.type & kFileTypeDirectory) != 0;
      if (row.status == kSearchFileDeleted) {
        deleted->Add(JoinPath(row.path.c_str(), row.filename.c_str()).c_str(), isDir);
      } else {
        // A vault keeps each file under its local path: that is its remote path too.
        BackupFile* entry = found->AddFoundFile(row.path.c_str(), row.path.c_str(), row.filename.c_str(), row.size, 0,
                                                0, row.status == kSearchFileNew ? 2 : 3);
        entry->isDirectory = isDir;
        found->totalBackupSize += row.size;
      }
    }
    if (op.eventSink) {
      BackupThreadSearchData* handedFound = found;
      DeletedFileList* handedDeleted = deleted;
      found = nullptr;
      deleted = nullptr;
      op.eventSink->OnBackupFileList(handedFound, handedDeleted, bucketID, op.job->backupJobID.value, op.notifyParam);
    }
    try {
      backupDB.DetachSearchDB();
    } catch (const KDException& e) {
      KD_REPORT(5, kReportError, e, "Could not detatch DB. Backup search was probably cancelled.");
    }
  } catch (const KDException& e) {
    if (e.code != xOperationAborted) KD_REPORT(3, kReportError, e, "Backup search failed");
  }
  delete found;
  delete deleted;
  op.SetProgressCounters(nullptr, nullptr);
  backupState.store(backupDB.IsOpen() ? bsIdle : bsClosed);
}
