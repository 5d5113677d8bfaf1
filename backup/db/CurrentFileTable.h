// CurrentFileTable: the current versions of one vault directory, by file name, as the
// backup search compares them with what it finds on disk. Entries and names live in the
// table's arena; clearing rewinds it. Belongs to one thread (the vault's worker).
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/KestrelHash.h"
#include "foundation/base/MemoryArena.h"

struct CurrentFile : KestrelListNode<1> {
  int64_t fileId;
  const char* name;  // in the table's arena
  int64_t lastModified;
  int64_t size;
  int type;
  int backupJobId;
  int64_t dataLength;    // size less the stream's header and metadata; -1 when unknown
  int64_t deviceFileId;  // inode when it was recorded; 0 or -1 when unknown

  const char* GetHashKey() const { return name; }
};

class CurrentFileTable {
 public:
  static constexpr int kBuckets = 500;

  CurrentFileTable() = default;
  CurrentFileTable(const CurrentFileTable&) = delete;
  CurrentFileTable& operator=(const CurrentFileTable&) = delete;

  // Forgets every entry; their memory is reused by the next ones.
  void Clear();
  // A new entry at the head of its bucket, so Find answers the newest entry of a name.
  CurrentFile* Add(int64_t fileId, const char* name, int64_t lastModified, int64_t size, int type, int backupJobId,
                   int64_t dataLength = -1, int64_t deviceFileId = 0);
  // The most recently added entry of that name (byte comparison), or null.
  CurrentFile* Find(const char* name);
  // The next entry of the same name after e, or null.
  CurrentFile* FindNext(CurrentFile* e);
  // Takes the entry out of the table (its memory stays in the arena until Clear).
  void Remove(CurrentFile* e);

  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int BucketCount(int bucket) { return table_.BucketAt(bucket).Count(); }

  // Calls f(CurrentFile*) for every entry, bucket by bucket; f must not change the table.
  template <class F>
  void ForEach(F f) {
    for (int i = 0; i < kBuckets; i++) {
      using Bucket = KestrelList<CurrentFile, KNullMutex, 0>;
      for (CurrentFile* e = table_.BucketAt(i).First(); e; e = Bucket::Next(e)) f(e);
    }
  }

 private:
  static constexpr uint32_t kArenaBlockSize = 64 * 1024;

  KestrelHash<CurrentFile, const char*, const char*, kBuckets> table_{HashString, CompareStrings};
  MemoryArena arena_{kArenaBlockSize};
  std::atomic<int64_t> count_{0};
};
