// A backup job whose runs only record when they started, for the job tests. Tick and the
// service calls may come from different threads; read the record after they are done.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "backup/jobs/BackupJobBase.h"

class RecordingJob : public BackupJobBase {
 public:
  using BackupJobBase::BackupJobBase;

  void Cancel() override {
    cancels++;
    running = false;
  }
  bool IsRunning() override { return running; }
  void FillOperationReport(OperationReport&) override {}
  void FillPendingOperationReport(OperationReport&) override {}
  int64_t GetOperationID() override { return 0; }
  void Stop() override {}
  bool StartSearch(BackupJobEvents*, int) override { return true; }
  // Keeps the start as the runs do and counts as running until cancelled.
  bool StartBackup() override {
    const int64_t now = Now();
    {
      std::lock_guard<std::mutex> lock(startsLock_);
      starts_.push_back(now);
    }
    StoreLastStart(now);
    running = true;
    return true;
  }
  bool StartCleanup(DeletedFileList*) override { return false; }

  std::vector<int64_t> Starts() const {
    std::lock_guard<std::mutex> lock(startsLock_);
    return starts_;
  }

  std::atomic<int> cancels{0};
  std::atomic<bool> running{false};

 private:
  mutable std::mutex startsLock_;
  std::vector<int64_t> starts_;  // guarded by startsLock_
};
