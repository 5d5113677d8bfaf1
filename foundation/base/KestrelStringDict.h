// KestrelStringDict: dictionary from text keys to pointers, optionally owning its values.
// With KFastMutex, Set and Get run under the dictionary's lock and the buckets have
// locks of their own, so any thread may use it.
#pragma once

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelHash.h"

template <class V>
struct DictPair : KestrelListNode<1> {
  CStr key;
  V* value = nullptr;
  bool ownsValue = false;

  DictPair(const char* k, V* v, bool owns) : key(k), value(v), ownsValue(owns) {}
  ~DictPair() {
    if (ownsValue) delete value;
  }
  const char* GetHashKey() const { return key.c_str(); }
};

template <class V, class M = KNullMutex>
class KestrelStringDict {
 public:
  using Pair = DictPair<V>;
  using Table = KestrelHash<Pair, const char*, const char*, 100, M, 0>;

  explicit KestrelStringDict(bool ownsValues) : table_(HashString, CompareStrings), owns_(ownsValues) {}
  ~KestrelStringDict() { table_.RemoveAll(true); }
  KestrelStringDict(const KestrelStringDict&) = delete;
  KestrelStringDict& operator=(const KestrelStringDict&) = delete;

  long long Count() const { return table_.Count(); }

  void Set(const char* key, V* value) {
    KScopedLockT<M> guard(lock_);
    if (Pair* p = table_.Lookup(key)) {
      if (owns_ && p->value && p->value != value) delete p->value;
      p->value = value;
      return;
    }
    table_.Insert(new Pair(key, value, owns_));
  }

  V* Get(const char* key) {
    KScopedLockT<M> guard(lock_);
    Pair* p = table_.Lookup(key);
    return p ? p->value : nullptr;
  }

  // True when the key is present, whatever its value (null included).
  bool Contains(const char* key) {
    KScopedLockT<M> guard(lock_);
    return table_.Lookup(key) != nullptr;
  }

  // Calls f(key, value) for every pair in hash-iteration order (bucket by bucket,
  // insertion order within one) until f answers false. f must not change the dictionary.
  template <class F>
  void ForEach(F f) {
    Pair* next = nullptr;
    int bucket = 0;
    for (Pair* p = table_.GetFirst(next, bucket); p; p = table_.GetNext(next, bucket)) {
      if (!f(p->key.c_str(), p->value)) {
        table_.BucketAt(bucket).Unlock();  // the iteration holds the current bucket
        return;
      }
    }
  }

  // Keys in hash-iteration order; run the iteration to its end (it holds bucket locks).
  const char* GetFirstKey(Pair*& pos, int& bucket) {
    Pair* p = table_.GetFirst(pos, bucket);
    return p ? p->key.c_str() : nullptr;
  }
  const char* GetNextKey(Pair*& pos, int& bucket) {
    Pair* p = table_.GetNext(pos, bucket);
    return p ? p->key.c_str() : nullptr;
  }

 private:
  M lock_;
  Table table_;
  bool owns_;
};
