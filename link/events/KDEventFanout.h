// KDEventFanout: the disk manager's one event sink in a service with several fronts: it
// hands each notification to every receiver added (each front's KDServiceProxy), in the
// order they were added. The search data and deleted-file list of a backup file list go
// to the last receiver; the others get copies, as each receiver owns what it is handed.
//
// Threads: notifications come from any thread and run side by side; receivers are added
// and removed by the host, and once RemoveReceiver returns no call to that receiver runs.
#pragma once

#include <shared_mutex>
#include <vector>

#include "service/events/KestrelDiskManagerEvents.h"

class KDEventFanout : public KestrelDiskManagerEvents {
 public:
  KDEventFanout() = default;
  ~KDEventFanout() override = default;
  KDEventFanout(const KDEventFanout&) = delete;
  KDEventFanout& operator=(const KDEventFanout&) = delete;

  // Not owned; must stay until removed. Adding one twice adds it once.
  void AddReceiver(KestrelDiskManagerEvents* receiver);
  void RemoveReceiver(KestrelDiskManagerEvents* receiver);
  size_t ReceiverCount() const;

  // KestrelDiskManagerEvents
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override;
  void OnDebugPrint(const CStr& line) override;
  void OnException(int type, const KDException& e, const CStr& message) override;
  void OnClearException(int activityId) override;
  void OnConfigurationChanged() override;
  void OnMapDrive(const CStr& skipPrefix, int port, const CStr& localPath, bool localhostDriveMapping) override;
  void OnUnmapDrive(const CStr& localPath) override;
  void OnFileSync(const CStr& path, int fse, int fso) override;
  void OnRefreshSyncFolderIcon(const CStr& path) override;
  void OnMoveToTrashOrDelete(const CStr& path) override;
  void OnShowConfiguration(int sc) override;

 private:
  template <class F>
  void ForEach(const F& f);

  mutable std::shared_mutex lock_;  // shared while notifying, exclusive to change receivers_
  std::vector<KestrelDiskManagerEvents*> receivers_;  // guarded by lock_
};
