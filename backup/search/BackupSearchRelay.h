// BackupSearchRelay: runs a search's walk on a thread of its own and hands the entries it
// reports, in the walk's order, to a collector on the thread that delivers them. The
// collector's work (the vault database's look-ups of each folder) then overlaps the
// reading of folders and statuses, and the walk can start before the collector is ready.
//
// The walk thread works with the filesystem identity of the thread that made the relay;
// where it cannot take it, or no thread can be started, Deliver walks on its own thread.
// What the walk reports ahead of the collector is bounded (kMaxBatches of kBatchEntries).
//
// Threads: made, delivered and destroyed on one thread; the walk runs on the relay's own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/search/BackupDirectorySearch.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelFsIdentity.h"

class BackupSearchRelay {
 public:
  // A walk reports to the collector it is given and returns whether it ran to its end
  // (BackupDirectorySearch::Search).
  using Walk = std::function<bool(BackupSearchFileFinder& collector)>;

  static constexpr size_t kBatchEntries = 128;
  static constexpr size_t kMaxBatches = 64;

  // Starts the walk.
  explicit BackupSearchRelay(Walk walk);
  // Stops the walk if it still runs, joins its thread and drops what was not delivered.
  ~BackupSearchRelay();
  BackupSearchRelay(const BackupSearchRelay&) = delete;
  BackupSearchRelay& operator=(const BackupSearchRelay&) = delete;

  // Reports every entry to collector in the walk's order and returns what the walk
  // returned. A collector that sets stop or answers false for a folder stops the walk:
  // nothing after that entry is delivered and the result is false. What the walk threw
  // is thrown here after the entries before it; what the collector throws stops the walk
  // and passes through. Once only.
  bool Deliver(BackupSearchFileFinder& collector);

 private:
  // One reported entry: the record's numbers, its texts in the batch's.
  struct Entry {
    int64_t attributes = 0;
    int64_t size = 0;
    int64_t deviceID = 0;
    int64_t deviceFileID = 0;
    int64_t modifiedTime = 0;
    int64_t createTime = 0;
    int64_t lastAccessTime = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t nLinks = 0;
    int32_t reason = 0;
    uint32_t folderAt = 0;  // offsets into the batch's texts
    uint32_t nameAt = 0;
    bool directory = false;
  };
  struct Batch {
    std::vector<Entry> entries;
    std::string texts;  // zero-terminated folders and names
  };
  class Collector;

  void Run(const FsIdentity& identity);
  // Walk thread: hands a full (or the last) batch over; waits while kMaxBatches wait.
  // False when the walk is to stop.
  bool Publish(std::unique_ptr<Batch> batch);
  // Delivering thread: the next batch, null once the walk ended and all were taken.
  std::unique_ptr<Batch> Take();
  void StopAndJoin();

  Walk walk_;
  std::thread thread_;
  bool delivered_ = false;

  std::mutex lock_;
  std::condition_variable filled_;            // a batch is ready or the walk ended
  std::condition_variable drained_;           // room for a batch, or stop
  std::deque<std::unique_ptr<Batch>> ready_;  // guarded by lock_
  bool stop_ = false;                         // guarded by lock_
  std::atomic<bool> stopping_{false};         // stop_, read by the walk without the lock
  bool ended_ = false;                        // guarded by lock_
  // Guarded by lock_ until the thread is joined: the thread could not walk (Deliver walks
  // instead), what the walk returned, what it threw.
  bool walkedHere_ = false;
  bool result_ = false;
  std::exception_ptr failure_;
};
