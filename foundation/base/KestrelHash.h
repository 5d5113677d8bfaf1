// KestrelHash: chained hash table with a fixed number of buckets, and the key
// functions of the system's tables.
// With KFastMutex every bucket carries its own lock and the count is atomic, so any
// thread may use the table; there is no table-wide lock.
#pragma once

#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"

// One-at-a-time hash of the bytes, modulo buckets (0: no modulo).
inline uint32_t HashBytes(const void* data, size_t length, uint32_t buckets) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t h = 0;
  for (size_t i = 0; i < length; i++) {
    h += p[i];
    h *= 1025;
    h ^= h >> 6;
  }
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  return buckets ? h % buckets : h;
}

inline uint32_t HashString(const char* text, uint32_t buckets) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    h += *p;
    h *= 1025;
    h ^= h >> 6;
  }
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  return buckets ? h % buckets : h;
}

inline uint32_t HashStringNoCase(const char* text, uint32_t buckets) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    unsigned char c = (*p >= 'A' && *p <= 'Z') ? static_cast<unsigned char>(*p + 32) : *p;
    h += c;
    h *= 1025;
    h ^= h >> 6;
  }
  h *= 9;
  h ^= h >> 11;
  h *= 32769;
  return buckets ? h % buckets : h;
}

inline uint32_t HashCStrKey(const CStr& key, uint32_t buckets) { return HashString(key.c_str(), buckets); }
inline uint32_t HashUInt(uint32_t key, uint32_t buckets) { return buckets ? key % buckets : key; }
inline uint32_t HashPointer(const void* p, uint32_t buckets) {
  uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return static_cast<uint32_t>(buckets ? v % buckets : v);
}

inline int CompareStrings(const char* a, const char* b) { return std::strcmp(a, b); }
inline int CompareStringsNoCase(const char* a, const char* b) { return strcasecmp(a, b); }
inline int CompareCStrKeys(const CStr& a, const CStr& b) { return std::strcmp(a.c_str(), b.c_str()); }
inline int CompareUInt(uint32_t a, uint32_t b) { return static_cast<int>(b - a); }
inline int CompareInt(int32_t a, int32_t b) {
  return static_cast<int>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a));
}
inline int CompareInt64(long long a, long long b) { return a < b ? 1 : (a > b ? -1 : 0); }

// T supplies its key with `KeyStored GetHashKey() const`. KeyArg is the key a lookup
// takes; the hash function takes a key and the bucket count, the compare function an
// element's key and the key looked up (0 when equal).
template <class T, class KeyArg, class KeyStored, int N, class M = KNullMutex, int I = 0>
class KestrelHash {
 public:
  using HashFn = uint32_t (*)(KeyArg, uint32_t);
  using CompareFn = int (*)(KeyStored, KeyArg);
  using Bucket = KestrelList<T, M, I>;

  KestrelHash(HashFn hash, CompareFn compare) : hash_(hash), compare_(compare) {}
  KestrelHash(const KestrelHash&) = delete;
  KestrelHash& operator=(const KestrelHash&) = delete;

  long long Count() const { return count_.load(std::memory_order_relaxed); }

  // Does not look for an equal key: both stay, and lookups find the earlier one.
  void Insert(T* e) {
    buckets_[hash_(e->GetHashKey(), N)].AddTail(e);
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  T* Lookup(KeyArg key) {
    Bucket& b = buckets_[hash_(key, N)];
    T* e = b.LockFirst();
    if (!e) return nullptr;  // empty bucket, lock already released
    for (; e; e = Bucket::Next(e))
      if (compare_(e->GetHashKey(), key) == 0) break;
    b.Unlock();
    return e;
  }

  void Remove(T* e) {
    buckets_[hash_(e->GetHashKey(), N)].Remove(e);
    count_.fetch_sub(1, std::memory_order_relaxed);
  }

  void RemoveAll(bool deleteItems) {
    for (int i = 0; i < N; i++) buckets_[i].RemoveAll(deleteItems);
    count_.store(0, std::memory_order_relaxed);
  }

  // Iteration in bucket order, insertion order within a bucket. The current bucket
  // stays locked while its elements are visited; run the iteration to its end.
  T* GetFirst(T*& next, int& bucket) {
    if (Count() == 0) return nullptr;
    return ScanFrom(0, next, bucket);
  }

  T* GetNext(T*& next, int& bucket) {
    if (bucket >= N) return nullptr;
    if (T* e = next) {
      next = Bucket::Next(e);
      return e;
    }
    buckets_[bucket].Unlock();
    return ScanFrom(bucket + 1, next, bucket);
  }

  Bucket& BucketAt(int i) { return buckets_[i]; }

 private:
  T* ScanFrom(int from, T*& next, int& bucket) {
    for (int i = from; i < N; i++) {
      if (T* e = buckets_[i].LockFirstNext(next)) {
        bucket = i;
        return e;
      }
    }
    bucket = N;
    next = nullptr;
    return nullptr;
  }

  Bucket buckets_[N];
  HashFn hash_;
  CompareFn compare_;
  std::atomic<long long> count_{0};
};
