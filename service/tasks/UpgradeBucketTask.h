// UpgradeBucketTask: converts an online disk of the 1.0 format into a new format-2.0
// disk on S3 and swaps the configuration over. The disk manager takes the old disk out of
// its configuration, prepares the new disk's settings and starts the task; the task
// checks the old disk (its file count is the conversion's total), converts the whole tree
// (KestrelDiskConverter), checks the new disk and then gives the manager either the new
// disk or, when the conversion did not complete, the old one back, and saves. With
// delete-old, the old online disk is deleted only when everything went right: a complete
// conversion without errors of every file the old check counted, and both checks without
// failure; otherwise it stays in the account and the task reports "Old online disk not
// deleted".
//
// Threads: the owner (the service's task list) calls Start, Stop and the destructor;
// Cancel, IsRunning, FillOperationReport and GetOperationID may come from any thread; the
// work runs on the task's own thread "UpgradeBucketTask". The disks and the converter are
// guarded by lock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "backup/engine/ManagerTask.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/threads/AsyncThread.h"

class BucketConfig;
class GlobalConfig;
class IUpgradeBucketHost;
class KestrelDiskAdv;
class KestrelDiskConverter;
class KestrelDiskLegacy;
class KestrelOnlineCheck;

class UpgradeBucketTask : public ManagerTask, public AsyncThread {
 public:
  UpgradeBucketTask();
  // Stop, then the configuration copy is freed.
  ~UpgradeBucketTask() override;

  // host (not owned) outlives the task. config is a copy of the global configuration that
  // holds oldConfig (a 1.0 disk) and newConfig (a format-2.0 disk on S3); the task owns it
  // from now on, also when Start fails. Creates and configures both disks and the
  // converter, then starts the thread. "xAssertFailed" for disks of other formats; other
  // failures of the disks are passed on (the caller then puts the old disk back).
  void Start(IUpgradeBucketHost* host, std::unique_ptr<GlobalConfig> config, BucketConfig* oldConfig,
             BucketConfig* newConfig, bool deleteOld);

  // ---- ManagerTask
  // Cancels the converter; the run then puts the old disk back.
  void Cancel() override;
  bool IsRunning() override { return AsyncThread::IsRunning(); }
  // While running: an UpgradeBucket entry (the old disk's name, seconds since the
  // conversion began, files converted of the conversion's total), then the running
  // operations of both disks.
  void FillOperationReport(OperationReport& report) override;
  int64_t GetOperationID() override { return operationID_; }
  // Cancels the converter and every operation of both disks, joins the thread, then
  // closes the disks.
  void Stop() override;
  int GetTaskType() override { return kTaskTypeUpgradeBucket; }

  // Shuts down and frees both disks (the converter forgets them first).
  void CloseDisks();

  const CStr& DisplayName() const { return displayName_; }

  // Seams, set before Start. The disks (by default the S3-bound 1.0 and format-2.0
  // disks), the converter's pauses (by default a wait on KClock) and the online checker
  // of the disks and the converter (null: the process's own).
  std::function<KestrelDiskLegacy*()> makeSource;
  std::function<KestrelDiskAdv*()> makeDestination;
  std::function<void(int milliseconds)> converterSleeper;
  KestrelOnlineCheck* onlineCheck = nullptr;

 protected:
  void Run() override;

 private:
  // Closes the disks, gives the manager the old disk back and saves.
  void KeepOldDisk();

  const int64_t operationID_;
  CStr displayName_;
  std::atomic<int64_t> startTime_{0};  // seconds since 1970
  KFastMutex lock_;
  IUpgradeBucketHost* host_ = nullptr;
  std::unique_ptr<GlobalConfig> config_;
  BucketConfig* oldConfig_ = nullptr;                // inside config_
  BucketConfig* newConfig_ = nullptr;                // inside config_
  std::unique_ptr<KestrelDiskLegacy> source_;        // guarded by lock_
  std::unique_ptr<KestrelDiskAdv> destination_;      // guarded by lock_
  std::unique_ptr<KestrelDiskConverter> converter_;  // guarded by lock_
  bool deleteOld_ = false;
};
