// Doubles for the event monitors' tests: a per-disk manager with settings of its own, an
// observer that records events, and small file helpers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/threads/KObservable.h"
#include "sync/events/OsxFsEventsMonitor.h"
#include "sync/events/SyncFsEventsMonitor.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/TempDir.h"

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

// A local monitor over a temporary folder on a manual clock. The disk (bucket 7) holds
// first a sync folder "Sentinel" (online "/Sentinel/") with a subfolder "s", whose
// changes mark the end of what a test waits for; tests add their own folders after it.
class MonitorFixture : public RecordingLogTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A path below the temporary folder.
  std::string Path(const std::string& relative) const { return tmp_.Path() + "/" + relative; }
  // Waits until the monitor has handled every notice so far.
  void Settle();
  // Ends the current window and one more that holds a change of the sentinel folder, so
  // that every event before it has been delivered; answers the events before the
  // sentinel's (described) and forgets all of them.
  std::vector<std::string> Window();
  // Moves the clock a window at a time until count events have come (at most 10 s of
  // real time); answers them (described) and forgets them.
  std::vector<std::string> Collect(size_t count);
  // Log lines that contain the text.
  int LinesWith(const std::string& text) const;

  ManualClock clock_;  // first in, last out: the monitor waits on it
  TempDir tmp_;
  TestSyncBucket bucket_;
  RecordingSyncObserver observer_;
  OsxFsEventsMonitor monitor_{nullptr};
};
