// AsyncBackupEnumerator: a thread that runs the backup search over one backup folder and
// counts the files and bytes that would be backed up, and, when asked, the files and
// bytes of each file type and file-type group.
//
// Threads: the owner (the backup-job oracle) starts, stops and destroys it on its own
// thread; the counters and ForEachType may be read from any thread while the walk runs.
// The walking thread is the only writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "backup/search/BackupDirectorySearch.h"
#include "config/BackupDirectoryConfig.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelHash.h"
#include "foundation/threads/AsyncThread.h"

class BackupJobConfig;

class AsyncBackupEnumerator : public AsyncThread, public BackupSearchFileFinder {
 public:
  static constexpr int kTypeBuckets = 100;
  using TypeTable = KestrelHash<FileTypeCounts, const char*, const char*, kTypeBuckets, KFastMutex, 0>;

  // Keeps a copy of the folder configuration (modified flags cleared) whose job is job.
  AsyncBackupEnumerator(const BackupDirectoryConfig& directory, BackupJobConfig* job, bool countTypes);
  // Stops and joins the thread.
  ~AsyncBackupEnumerator() override;

  // Every file reported, and the files reported as backed up with the sum of their sizes.
  int FilesSeen() const { return filesSeen_.load(std::memory_order_relaxed); }
  int IncludedCount() const { return includedCount_.load(std::memory_order_relaxed); }
  int64_t IncludedBytes() const { return includedBytes_.load(std::memory_order_relaxed); }
  bool CountsTypes() const { return countTypes_; }

  // Passes every type entry to fn, bucket by bucket and in insertion order within one,
  // each bucket locked while its entries are passed; stops when fn answers false.
  void ForEachType(const std::function<bool(const FileTypeCounts&)>& fn);

  // BackupSearchFileFinder, on the walking thread.
  void OnFile(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;
  bool OnDirectory(const char* folder, const KFoundFile& entry, int reason, bool& stop) override;

 protected:
  void Run() override;

 private:
  // Adds one file of size to the entry of name (looked up in any case), creating it with
  // state: an extension's entry (member null) named in lower case, or a group's entry,
  // which also keeps member, the extension as the file name spells it.
  void CountType(const char* name, int64_t size, int state, const char* member);

  BackupDirectoryConfig config_;
  const bool countTypes_;
  std::atomic<int32_t> filesSeen_{0};
  std::atomic<int32_t> includedCount_{0};
  std::atomic<int64_t> includedBytes_{0};
  // Entries are inserted and changed under their bucket's lock, so a reader walking a
  // bucket sees whole entries.
  TypeTable typeCounts_{HashStringNoCase, CompareStringsNoCase};
};
