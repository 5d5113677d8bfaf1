// Shared by the sync manager tests: a recording stand-in of the per-disk manager, a sync
// manager whose runs are recorded (and, when asked, carried out by real sync jobs), and a
// fixture with sync folders "A" and "B" in a temporary folder on a disk of the backend.
// Operations in words: "<folder>|full", "<folder>|new" for full syncs, "<folder>|<local>=<remote>"
// for events, local paths relative to the temporary folder.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/manager/SyncManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"

class RecordingSyncOwner : public ISyncManagerOwner {
 public:
  explicit RecordingSyncOwner(BucketConfig& config) : config_(config) {}
  BucketConfig* GetBucketConfig() override { return &config_; }
  void AnnounceRemoteFolderChanged(const char* remotePath) override;
  void SyncFoldersChanged(const char* localFolder) override;
  std::vector<std::string> Announced();
  std::vector<std::string> FoldersChanged();

 private:
  BucketConfig& config_;
  std::mutex lock_;
  std::vector<std::string> announced_;  // guarded by lock_
  std::vector<std::string> changed_;    // guarded by lock_
};

class RecordingSyncManager : public SyncManager {
 public:
  RecordingSyncManager(ISyncManagerOwner* owner, KestrelDiskBase* disk, std::string base)
      : SyncManager(owner, disk), base_(std::move(base)) {}
  ~RecordingSyncManager() override { Stop(); }

  using SyncManager::RunNext;

  // The operations run so far, and the queue, in words.
  std::vector<std::string> Runs();
  std::vector<std::string> Queued();
  std::string Describe(const QueuedSyncOperation& operation) const;

  // Called with each operation run (on the running thread); set before the thread starts.
  std::function<void(QueuedSyncOperation&)> onRun;
  // Runs real sync jobs after onRun.
  bool realJobs = false;
  // Runs that have returned or failed, and the failures' messages.
  std::atomic<int> finishedRuns{0};
  std::vector<std::string> Failures();

 protected:
  void RunOperation(QueuedSyncOperation& operation) override;

 private:
  std::string base_;
  std::mutex lock_;
  std::vector<std::string> runs_;      // guarded by lock_
  std::vector<std::string> failures_;  // guarded by lock_
};

class SyncManagerTest : public DiskTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A sync folder local_/name synced with basePath (stored as given), created locally.
  BackupDirectoryConfig& AddFolder(const std::string& name, const std::string& basePath);
  // The manager, with folders A ("/Sync", as code may leave it without its trailing '/')
  // and B ("/Sync2/"), over the started disk of the backend, or over a disk that is never
  // started (no threads of its own, none of its operations usable) when only the queue
  // matters. With the started disk the service is online: the process's online checker
  // asks a stand-in (one for the program) that answers "OK", and has asked it once.
  void MakeManager(bool startDisk = false);
  // A manual clock for the rest of the test; it outlives the disk and the online checker,
  // whose threads may wait on it.
  ManualClock& InstallManualClock();
  KestrelDiskBase& ManagedDisk() { return idleDisk_ ? *idleDisk_ : Disk(); }
  // A fresh manager in place of the last one.
  void NewManager();
  // An event of a kind and type for a path relative to the temporary folder ("A/x/f.txt"),
  // on a side; the first component names the sync folder whose roots derive the other side.
  std::unique_ptr<SyncFileSystemEvent> Event(int fse, int type, const std::string& path, int side = kSyncSideLocal,
                                             const std::string& destination = "");
  std::string LocalRoot(const std::string& folder) const { return local_.Path() + "/" + folder; }
  std::string RemoteRoot(const std::string& folder) const;

  TempDir local_{"kdsyncmgr"};
  std::unique_ptr<RecordingSyncOwner> owner_;
  std::unique_ptr<ManualClock> manualClock_;
  std::unique_ptr<KestrelDiskBase> idleDisk_;
  std::unique_ptr<RecordingSyncManager> manager_;
};
