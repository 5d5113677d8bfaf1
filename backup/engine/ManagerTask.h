// ManagerTask: the base of the service's long-running tasks (backup jobs, restores,
// deletes, upgrades). The service keeps them in its task list, ticks each with the time
// from its main loop and asks them for report entries; each task says which of its
// operations other threads may call.
#pragma once

#include <cstdint>

class OperationReport;

// Values of GetTaskType.
constexpr int kTaskTypeBackupJob = 1;

class ManagerTask {
 public:
  ManagerTask() = default;
  virtual ~ManagerTask() = default;
  ManagerTask(const ManagerTask&) = delete;
  ManagerTask& operator=(const ManagerTask&) = delete;

  // Asks the running work to end; returns at once.
  virtual void Cancel() = 0;
  virtual bool IsRunning() = 0;
  // Entries for what runs now, and for what waits.
  virtual void FillOperationReport(OperationReport& report) = 0;
  virtual void FillPendingOperationReport(OperationReport& report) = 0;
  virtual int64_t GetOperationID() = 0;
  // Ends the work and waits for it.
  virtual void Stop() = 0;
  // The main loop's periodic call, with its current time (seconds since 1970).
  virtual void Tick(int64_t now) {}
  virtual int GetTaskType() = 0;
};
