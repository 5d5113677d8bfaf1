/*
 * Passes searches and runs to the host, which queues them; a run first needs its vault opened,
 * outside the job lock.
 */
#include "backup/jobs/BlockBackupJob.h"

#include <memory>

#include "config/BackupJobConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

BlockBackupJob::BlockBackupJob(IBlockBackupJobHost* host, CacheDB* lastStartStore, BackupJobConfig* config)
    : BackupJobBase(lastStartStore, config), host_(host) {}

bool BlockBackupJob::StartSearch(BackupJobEvents* sink, int notifyParam) {
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  if (!Config()) return true;
  try {
    host_->QueueBackupSearch(*Config(), sink, notifyParam);
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to open backup vault for backup search");
  }
  return true;
}

bool BlockBackupJob::StartBackup() {
  // Stored before the vault is opened, so an attempt that fails there also counts as the last
  // start.
  StoreLastStart(Now());
  // The vault opens without the job's lock held; a failure is recorded under this job.
  std::unique_ptr<BackupJobConfig> job;
  {
    std::lock_guard<std::recursive_mutex> lock(jobLock_);
    if (!Config()) return false;
    // A copy, since SetConfiguration may replace the job's configuration while the vault is
    // opening.
    job = std::make_unique<BackupJobConfig>(*Config(), false);
  }
  if (!host_->OpenConfiguredVault(*job)) return false;
  std::lock_guard<std::recursive_mutex> lock(jobLock_);
  // Read again after the unlocked stretch: the run is queued with the configuration now in force,
  // not the copy.
  if (!Config()) return false;
  try {
    host_->QueueBackupRun(*Config());
  } catch (KDException& e) {
    KD_REPORT(3, kReportError, e, "Failed to open backup vault for backup");
  }
  return true;
}

bool BlockBackupJob::StartCleanup(DeletedFileList*) {
  KD_ASSERT(false);
  return false;
}
