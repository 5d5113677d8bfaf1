// CountedKeyTable: records counted by an integer key, spread over a fixed number of
// buckets, each with its own lock, the records taken from a pool. The directory cache
// keeps its per-directory locks in one, the file cache its open-file counts.
// Any thread may use a table.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelLASAlloc.h"
#include "foundation/base/KestrelList.h"

// Record: a KestrelListNode<1> with `Key key` and `int count`, default-constructible.
template <class Record, class Key, int Buckets>
class CountedKeyTable {
 public:
  CountedKeyTable(int initialRecords, int growthPercent) : pool_(growthPercent) { pool_.Grow(initialRecords); }
  CountedKeyTable(const CountedKeyTable&) = delete;
  CountedKeyTable& operator=(const CountedKeyTable&) = delete;

  // The key's record with its count raised by one; a record from the pool with count 1
  // when the key had none. The record stays the key's until its count drops to 0.
  Record* Acquire(Key key) {
    Bucket& b = BucketOf(key);
    KScopedLock lock(b.lock);
    Record* r = Find(b, key);
    if (!r) {
      // A record from the pool starts anew for its new key (nobody holds or waits on a
      // record whose count fell to 0): its mutex, say, is a new one, so lock-order
      // checkers do not mistake two keys that used one record in turn for one lock.
      r = pool_.Alloc();
      r->~Record();
      new (r) Record();
      r->key = key;
      r->count = 0;
      b.records.AddTail(r);
      inUse_.fetch_add(1, std::memory_order_relaxed);
    }
    r->count++;
    return r;
  }

  // Lowers the key's count; before(record) runs first, under the bucket's lock. At 0
  // the record goes back to the pool. False when the key has no record.
  template <class F>
  bool Release(Key key, F&& before) {
    Bucket& b = BucketOf(key);
    KScopedLock lock(b.lock);
    Record* r = Find(b, key);
    if (!r) return false;
    before(*r);
    if (--r->count == 0) {
      b.records.Remove(r);
      inUse_.fetch_sub(1, std::memory_order_relaxed);
      pool_.Free(r);
    }
    return true;
  }
  bool Release(Key key) {
    return Release(key, [](Record&) {});
  }

  bool Contains(Key key) {
    Bucket& b = BucketOf(key);
    KScopedLock lock(b.lock);
    return Find(b, key) != nullptr;
  }

  // Records currently held by some key.
  int InUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  struct Bucket {
    KFastMutex lock;
    KestrelList<Record, KNullMutex, 0> records;  // guarded by lock
  };

  Bucket& BucketOf(Key key) { return buckets_[static_cast<uint64_t>(key) % Buckets]; }

  static Record* Find(Bucket& b, Key key) {
    for (Record* r = b.records.First(); r; r = decltype(b.records)::Next(r))
      if (r->key == key) return r;
    return nullptr;
  }

  Bucket buckets_[Buckets];
  KestrelLASAlloc<Record, KFastMutex> pool_;
  std::atomic<int> inUse_{0};
};
