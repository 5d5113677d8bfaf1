// KDEventFanout: the disk manager's one event sink in a service with several fronts: it
// hands each notification to every receiver added (each front's KDServiceProxy), in the
// order they were added. The search data and deleted-file list of a backup file list go
// to the last receiver; the others get copies, as each receiver owns what it is handed.
//
// Threads: notifications come from any thread and run side by side, without a lock held
// while a receiver runs (a receiver may notify again, also on the same thread). The host
// adds and removes receivers; once RemoveReceiver returns no call to that receiver runs
// (it waits for the notifications that started before it, never for later ones), so it is
// never called from a receiver.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  // Changes of the receivers waiting for older notifications to end (tests wait on it).
  int WaitingChanges() const;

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
  using Receivers = std::vector<KestrelDiskManagerEvents*>;
  // One notification's hold on the receivers it started with.
  class Use;
  template <class F>
  void ForEach(const F& f);
  // Applies change to a copy of the receivers; when it answers true, installs the copy
  // and waits for the notifications that began with an older list.
  template <class F>
  void Change(const F& change);

  mutable std::mutex lock_;
  std::condition_variable finished_;
  std::shared_ptr<const Receivers> receivers_ = std::make_shared<Receivers>();  // guarded by lock_
  uint64_t epoch_ = 0;               // guarded by lock_: bumped by every change of receivers_
  std::map<uint64_t, int> running_;  // guarded by lock_: notifications running, by the epoch they began in
  int waitingChanges_ = 0;           // guarded by lock_
};
