// BlockBackupJob: a backup job (backupJobType 1) whose runs the disk's backup vault
// performs: starting a run or a search hands a copy of the job's configuration to the
// vault engine through the per-disk manager, which reports the run itself.
//
// Threads: as BackupJobBase; the host's calls may come from any of those threads.
#pragma once

#include "backup/jobs/BackupJobBase.h"

class BackupJobConfig;
class BackupJobEvents;

// What a block job needs of its per-disk manager. Failures are logged by the host;
// QueueBackupRun and QueueBackupSearch may also throw.
class IBlockBackupJobHost {
 public:
  virtual ~IBlockBackupJobHost() = default;
  // Makes sure the disk's configured vault is open before a run of job; false when there
  // is none or it could not be opened (the failed run is the job's).
  virtual bool OpenConfiguredVault(const BackupJobConfig& job) = 0;
  // Queues a backup run of (a copy of) the job on the configured vault.
  virtual void QueueBackupRun(const BackupJobConfig& job) = 0;
  // Queues a search-only run; its result goes to the sink with notifyParam.
  virtual void QueueBackupSearch(const BackupJobConfig& job, BackupJobEvents* sink, int notifyParam) = 0;
};

class BlockBackupJob : public BackupJobBase {
 public:
  BlockBackupJob(IBlockBackupJobHost* host, CacheDB* lastStartStore, BackupJobConfig* config);

  // The vault engine runs and reports the work: nothing to cancel, report or stop here.
  void Cancel() override {}
  bool IsRunning() override { return false; }
  void FillOperationReport(OperationReport&) override {}
  void FillPendingOperationReport(OperationReport&) override {}
  int64_t GetOperationID() override { return -1; }
  void Stop() override {}

  // Always true.
  bool StartSearch(BackupJobEvents* sink, int notifyParam) override;
  // Keeps the start, then hands the run to the vault; false when the vault is not open.
  bool StartBackup() override;
  // Vault cleanups are not a job's: "xAssertFailed".
  bool StartCleanup(DeletedFileList* list) override;

 private:
  IBlockBackupJobHost* const host_;
};
