// RestoreTask: runs a RestoreFileList against one online disk: each entry is downloaded
// to a local path (a local restore) or copied to another path of the same disk (an
// on-disk restore). The per-disk manager starts one on its own thread for a restore the
// user asked for (Start); a sync job runs one on its own thread for what the sync run
// downloads (RunWith), reporting each file back to the entry's job.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/engine/ManagerTask.h"
#include "backup/engine/RestoreFileList.h"

class KestrelDiskAPI;
class QueuedSyncOperation;

class RestoreTask : public ManagerTask {
 public:
  // The disk is not owned and outlives the task.
  explicit RestoreTask(KestrelDiskAPI& disk);
  ~RestoreTask() override;

  // Takes the list and runs it on a detached thread "RestoreTask"; false (the list is
  // freed) when the disk is not configured or a run is in progress.
  bool Start(std::unique_ptr<RestoreFileList> list);
  // Runs the list on the calling thread for a sync run: its cancel flag is honoured and
  // its first byte total grows with the bytes downloaded. Not reported as running.
  void RunWith(std::unique_ptr<RestoreFileList> list, QueuedSyncOperation* syncRun);

  void Cancel() override;
  bool IsRunning() override;
  void FillOperationReport(OperationReport& report) override;
  int64_t GetOperationID() override;
  void Stop() override;
  int GetTaskType() override { return kTaskTypeRestore; }

 private:
  KestrelDiskAPI& disk_;
};
