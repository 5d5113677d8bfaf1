// Doubles for the event monitors' tests: a per-disk manager with settings of its own, an
// observer that records events, and small file helpers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/threads/KObservable.h"
#include "sync/events/SyncFsEventsMonitor.h"

// A disk with its own configuration root; sync folders are added by the test.
class TestSyncBucket : public ISyncBucket {
 public:
  explicit TestSyncBucket(int bucketID = 7);
  BucketConfig* GetBucketConfig() override { return bucket_; }
  // Appends a sync folder: local path and online-disk path as the settings hold them.
  void AddFolder(const std::string& directoryName, const std::string& basePath);
  GlobalConfig& Root() { return root_; }

 private:
  GlobalConfig root_;
  BucketConfig* bucket_;  // owned by root_
};

// Records every event it is given; any thread.
class RecordingSyncObserver : public IObserver<SyncFileSystemEvent, int> {
 public:
  void Notify(int cookie, std::unique_ptr<SyncFileSystemEvent> event) override;
  std::vector<SyncFileSystemEvent> Events() const;
  size_t Count() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<SyncFileSystemEvent> events_;  // guarded by lock_
};

// One line per event: "local|remote|fse|type|side|rescan|bucket".
std::string Describe(const SyncFileSystemEvent& event);
std::vector<std::string> Describe(const std::vector<SyncFileSystemEvent>& events);

void MakeFolders(const std::string& path);  // mkdir -p
// Creates or extends a file with count separate writes of one byte.
void WriteBytes(const std::string& path, int count = 1);
