// Shared by the tests of the write-back queue: a fixture with a recording disk in memory
// (started as the service starts disks), the queue over it, the online-check stand-in
// answering "OK", a recording events sink and a sleeper that notes every pause and
// returns at once; helpers to hold the queue's thread before it takes an operation and
// to queue, read and look at storage.
// The fixture runs on the test thread; its recorders may be used from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/writeback/KestrelDiskAsync.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/disk/support/RecordingDisk.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"

// File names in a folder (none when it is missing), sorted.
std::vector<std::string> FilesIn(const std::string& folder);

class WriteBackTest : public NetTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A new disk and queue (or, after StopQueue, a new queue over the same disk). The
  // settings may be changed before.
  KestrelDiskAsync& StartQueue();
  // Shuts the queue down and forgets it; the disk stays.
  void StopQueue();
  // Queue and disk go; the cache folder and the bucket in memory... go too (the next
  // StartQueue begins afresh).
  void StopAll();

  // The recording disk (the default factory's only).
  RecordingDisk& Disk() { return static_cast<RecordingDisk&>(*manager_->Disk()); }
  // The disk of any factory.
  KestrelDiskBase& AnyDisk() { return *manager_->Disk(); }
  KestrelDiskAsync& Queue() { return *queue_; }
  MemoryStorageRequest& Storage() { return Disk().Storage(); }

  // While held, the queue's thread waits before it takes the next operation.
  void Hold(bool held) { held_.store(held); }
  // True once the queue is empty (10 s at most).
  bool Drained();

  // Through the queue.
  void Write(const std::string& path, const std::string& data, const CStr* attributes = nullptr);
  std::string Read(const std::string& path);
  // Straight into the disk (not recorded as queue traffic; the calls are cleared).
  void Store(const std::string& path, const std::string& data, const CStr* attributes = nullptr);
  // The stored object's bytes, and its attribute object's text ("" when none), as the
  // bucket holds them.
  std::string Stored(const std::string& path);
  bool IsStored(const std::string& path);
  std::string StoredAttributes(const std::string& path);
  // "op path" of each queued operation, oldest first.
  std::vector<std::string> QueuedTexts();

  // Pauses the queue asked for, in milliseconds.
  std::vector<int> Sleeps();
  // Reports of one type (0 information, 1 warning, 2 error) whose message starts with prefix.
  std::vector<RecordingEvents::Report> ReportsOf(int type, const std::string& prefix = "");
  // The disk's cache folder and the FailedUploads folder of the disk.
  std::string CacheFolder();
  std::string FailedFolder();
  // Rows of the cache database as "col|col...".
  std::vector<std::string> Rows(const char* sql);

  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
  // The disk StartQueue makes; empty: NewRecordingDisk.
  BucketManagerStandIn::Factory factory_;
  // A RecordingDisk in memory whose retries do not sleep.
  static KestrelDiskBase* NewRecordingDisk(const BucketConfig&);
  KestrelOnlineCheck online_;
  std::unique_ptr<KestrelDiskAsync> queue_;
  RecordingEvents events_;
  KestrelDiskAsync::TestHook extraHook_;  // also called at every test point (before the hold)
  bool fastSleeper_ = true;               // false: the queue's own sleeps
  std::function<void(int)> sleepHook_;    // called on the queue's thread at each pause of the fast sleeper
  std::atomic<bool> held_{false};
  std::mutex sleepsLock_;
  std::vector<int> sleeps_;  // guarded by sleepsLock_

  static inline std::unique_ptr<OnlineCheckStandin> check_;
};
