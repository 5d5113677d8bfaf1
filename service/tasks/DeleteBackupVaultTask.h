// DeleteBackupVaultTask: deletes one backup vault of an online disk through the disk's
// vault deletion, on a thread of its own. A failure is retried 10 times, pausing 1 s,
// 2 s ... 10 s in between; a cancelled deletion ("xOperationAborted") is not retried, and
// a stop request ends a pause and the retries.
//
// Threads: the owner (the per-disk manager's list of vault deletions) calls Start, Stop
// and the destructor; the other ManagerTask calls and VaultGUID may come from any
// thread; the work runs on the task's own thread "DeleteBackupVaultTask".
#pragma once

#include <cstdint>
#include <functional>

#include "backup/engine/ManagerTask.h"
#include "foundation/base/CStr.h"
#include "foundation/threads/AsyncThread.h"

class KestrelDiskBase;

class DeleteBackupVaultTask : public ManagerTask, public AsyncThread {
 public:
  static constexpr int kRetries = 10;

  DeleteBackupVaultTask();
  // Stops and joins the thread.
  ~DeleteBackupVaultTask() override;

  // The disk (not owned) must outlive the task's run. Starts the thread.
  void Start(KestrelDiskBase* disk, const char* vaultGUID);

  // ---- ManagerTask
  void Cancel() override { RequestStop(); }
  bool IsRunning() override { return AsyncThread::IsRunning(); }
  // Nothing: the vault deletion shows as the disk's own operation.
  void FillOperationReport(OperationReport&) override {}
  int64_t GetOperationID() override { return operationID_; }
  void Stop() override { AsyncThread::Stop(); }
  int GetTaskType() override { return kTaskTypeDeleteBackupVault; }

  // The vault being deleted (set by Start, then constant).
  const CStr& VaultGUID() const { return vaultGUID_; }

  // Seam, set before Start: the pauses (milliseconds); by default a wait on KClock that
  // ends on a stop request.
  void SetSleeper(std::function<void(int milliseconds)> sleeper);

 protected:
  void Run() override;

 private:
  const int64_t operationID_;
  KestrelDiskBase* disk_ = nullptr;
  CStr vaultGUID_;
  std::function<void(int)> sleeper_;
};
