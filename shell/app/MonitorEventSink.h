// What the monitor does with the service's events (the receiver of the manager proxy's
// replay, and of this process's own log lines and reports). The replay runs on the
// user-interface thread; OnDebugPrint and OnException may come from any thread and touch
// only the pending text (under its lock) and the main window's error list (which guards
// itself).
//
// The service may be on another computer: it gets to trash, delete or mount here only
// over the local road, and trashing or deleting only inside one of this computer's sync
// folders (both sides resolved with realpath); anything else is logged and ignored.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "service/events/KestrelDiskManagerEvents.h"

class IMonitorMainWindow;
class KDManagerProxy;

class MonitorEventSink : public KestrelDiskManagerEvents {
 public:
  // What the sink reads of its application (user-interface thread).
  struct Context {
    std::function<IMonitorMainWindow*()> mainWindow;
    std::function<std::shared_ptr<KDManagerProxy>()> manager;
    std::function<bool()> localRoad;
    // Runs work later on the user-interface thread (any thread).
    std::function<void(std::function<void()>)> post;
    // The local volume's credentials as the service hands them to an administrator;
    // false when it gives none. Asked when this user cannot read them from their file.
    std::function<bool(CStr& user, CStr& password)> volumeCredentials;
  };
  // Seams to the desktop (defaults: shell/volumes and the freedesktop Trash).
  // 0 and the mount point, or the failure's status, why (one sentence, shown to the user)
  // and details (what the mounting tool said, shown only under the row's details).
  using Mounter = std::function<int(const char* urlPath, int port, const char* volumeName, bool localhost,
                                    CStr& mountPath, std::string& why, std::string& details)>;
  using Unmounter = std::function<bool(const char* mountPath)>;
  using Trasher = std::function<int(const char* path)>;  // 0 when moved to the Trash

  explicit MonitorEventSink(Context context);

  void SetMounter(Mounter mounter, Unmounter unmounter);
  void SetTrasher(Trasher trasher) { trasher_ = std::move(trasher); }

  // The most text kept waiting: past it the oldest whole lines go.
  static constexpr unsigned kMaxPendingDebugText = 1u << 20;

  // The debug text waiting for the debug-log window; taken (emptied) by the call.
  CStr TakePendingDebugText();
  const std::vector<CStr>& MappedDrives() const { return mappedDrives_; }
  const std::vector<CStr>& MountedVolumePaths() const { return mountedVolumePaths_; }
  // Shutdown: unmaps every mapped volume.
  void UnmapAll();

  // ---- KestrelDiskManagerEvents
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override;
  void OnConfigurationChanged() override;
  void OnDebugPrint(const CStr& line) override;
  void OnException(int type, const KDException& e, const CStr& message) override;
  void OnClearException(int activityId) override;
  void OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) override;
  void OnUnmapDrive(const CStr& localPath) override;
  void OnFileSync(const CStr& path, int fse, int fso) override;
  void OnRefreshSyncFolderIcon(const CStr& path) override;
  void OnMoveToTrashOrDelete(const CStr& path) override;
  void OnShowConfiguration(int sc) override;

 private:
  void AppendDebugText(const CStr& text);
  // True when path lies inside one of the configuration's sync folders.
  bool InsideSyncFolder(const CStr& path);

  Context context_;
  Mounter mounter_;
  Unmounter unmounter_;
  Trasher trasher_;
  std::mutex pendingLock_;
  CStr pendingDebugText_;           // guarded by pendingLock_
  std::vector<CStr> mappedDrives_;  // volume names; same index as mountedVolumePaths_
  std::vector<CStr> mountedVolumePaths_;
  // The error row of each drive whose mount failed, by volume name: a new failure replaces
  // it, a mount that works takes it away.
  std::map<std::string, int> failedMountRows_;
};
