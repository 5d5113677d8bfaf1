// A disk manager's events sink that records every call, from any thread; read its records
// from any thread. Debug lines and exception reports are kept as RecordingEvents keeps them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/engine/BackupJobEvents.h"
#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "tests/support/RecordingEvents.h"

class RecordingManagerEvents : public KestrelDiskManagerEvents {
 public:
  // One call other than the log sink's: its name and its arguments as text.
  struct Call {
    std::string name;
    std::string args;
  };

  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override {
    delete searchData;
    delete deletedFiles;
    Add("OnBackupFileList",
        std::to_string(bucketID) + "," + std::to_string(backupJobID) + "," + std::to_string(notifyParam));
  }
  void OnDebugPrint(const CStr& line) override { log_.OnDebugPrint(line); }
  void OnException(int type, const KDException& e, const CStr& message) override { log_.OnException(type, e, message); }
  void OnClearException(int activityId) override { log_.OnClearException(activityId); }
  void OnConfigurationChanged() override { Add("OnConfigurationChanged", ""); }
  void OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhost) override {
    Add("OnMapDrive", std::string(skipPrefix.c_str()) + "," + std::to_string(port) + "," + localPath.c_str() + "," +
                          (localhost ? "1" : "0"));
  }
  void OnUnmapDrive(const CStr& localPath) override { Add("OnUnmapDrive", localPath.c_str()); }
  void OnFileSync(const CStr& path, int fse, int fso) override {
    Add("OnFileSync", std::string(path.c_str()) + "," + std::to_string(fse) + "," + std::to_string(fso));
  }
  void OnRefreshSyncFolderIcon(const CStr& path) override { Add("OnRefreshSyncFolderIcon", path.c_str()); }
  void OnMoveToTrashOrDelete(const CStr& path) override { Add("OnMoveToTrashOrDelete", path.c_str()); }
  void OnShowConfiguration(int sc) override { Add("OnShowConfiguration", std::to_string(sc)); }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  int Count(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const Call& call : calls_) n += call.name == name;
    return n;
  }
  // Debug lines and reports.
  RecordingEvents& Log() { return log_; }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
    log_.Clear();
  }

 private:
  void Add(const char* name, std::string args) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back({name, std::move(args)});
  }

  mutable std::mutex lock_;
  std::vector<Call> calls_;  // guarded by lock_
  RecordingEvents log_;
};
