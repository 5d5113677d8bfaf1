// ManagerTask: the base of the service's long-running engine objects (backup jobs, vault
// engines, restores, deletes, upgrades, the sync manager of an online disk). Each runs its
// work on threads of its own and sits in one TaskList of its owner, which ticks it with the
// time from the service's main loop, asks it for report entries, cancels it by operation id
// and stops and destroys it once it is purged.
//
// Threads: the list calls every operation under its own lock, from the main loop (Tick,
// IsRunning, Stop, the destructor) and from the threads that serve the service link (the
// reports, GetOperationID, Cancel); so no operation may wait for a thread that needs the
// same list. Each subclass says which of its own calls other threads may make.
#pragma once

#include <cstdint>

#include "foundation/base/KestrelList.h"

class OperationReport;

// Values of GetTaskType, one per kind of task.
constexpr int kTaskTypeBackupJob = 1;  // backup jobs and the vault engine (BlockBackupManager)
constexpr int kTaskTypeDeleteBucket = 2;
constexpr int kTaskTypeUpgradeBucket = 3;
constexpr int kTaskTypeRestore = 4;
constexpr int kTaskTypeSyncManager = 5;
constexpr int kTaskTypeDeleteBackupVault = 6;

// The links (link index 0) are the list's: null while the task is in no list, so a task
// is in at most one TaskList at a time.
class ManagerTask : public KestrelListNode<1> {
 public:
  ManagerTask() = default;
  virtual ~ManagerTask() = default;
  ManagerTask(const ManagerTask&) = delete;
  ManagerTask& operator=(const ManagerTask&) = delete;

  // Asks the running operation to end (sets its cancel flag) and returns at once.
  virtual void Cancel() = 0;
  // True while an operation is in progress. Cheap: called under the list's lock.
  virtual bool IsRunning() = 0;
  // One entry per running operation (type, id, path, elapsed seconds, progress, maximum);
  // nothing when idle.
  virtual void FillOperationReport(OperationReport& report) = 0;
  // The queued operations that have not started; none by default.
  virtual void FillPendingOperationReport(OperationReport& report) {}
  // The running operation's id, -1 when none.
  virtual int64_t GetOperationID() = 0;
  // Cancels and returns only once the task no longer runs (joining its threads).
  virtual void Stop() = 0;
  // The main loop's periodic call, with its current time (seconds since 1970).
  virtual void Tick(int64_t now) {}
  // One of the kTaskType values.
  virtual int GetTaskType() = 0;
};
