/*
 * Runs a single vault deletion on its own thread and repeats it after failures with growing
 * pauses. Start stores the disk and the vault before the thread begins, and Run ends on success,
 * on an abort, on a stop or when the retries are used up.
 */
#include "service/tasks/DeleteBackupVaultTask.h"

#include "disk/base/KestrelDiskBase.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"

DeleteBackupVaultTask::DeleteBackupVaultTask()
    : AsyncThread("DeleteBackupVaultTask"),
      operationID_(AllocateOperationID()),
      sleeper_([this](int ms) { Sleep(ms); }) {}

// Joins here because Run uses vaultGUID_ and sleeper_, which are destroyed before the AsyncThread
// base.
DeleteBackupVaultTask::~DeleteBackupVaultTask() { AsyncThread::Stop(); }

void DeleteBackupVaultTask::SetSleeper(std::function<void(int)> sleeper) {
  // An empty function restores the default pause, as calling an empty std::function would throw.
  sleeper_ = sleeper ? std::move(sleeper) : std::function<void(int)>([this](int ms) { Sleep(ms); });
}

void DeleteBackupVaultTask::Start(KestrelDiskBase* disk, const char* vaultGUID) {
  KD_ASSERT(disk && vaultGUID);
  disk_ = disk;
  vaultGUID_ = vaultGUID;
  AsyncThread::Start();
}

void DeleteBackupVaultTask::Run() {
  for (int retries = 0;; retries++) {
    try {
      disk_->DeleteBackupVault(vaultGUID_.c_str(), 0);
      return;
    } catch (KDException& e) {
      if (e.code == xOperationAborted) return;
      // retries counts from 0, so the eleventh failure is the one reported, after pauses adding up
      // to 55 s.
      if (retries >= kRetries) {
        KD_REPORT(3, kReportError, e, "Error occurred while deleting backup vault");
        return;
      }
      sleeper_((retries + 1) * 1000);
      // A stop (the disk closing, the service ending) ends the pause and the retries.
      if (StopRequested()) {
        KD_REPORT(3, kReportError, e, "Error occurred while deleting backup vault");
        return;
      }
    }
  }
}
