// Growable arrays over a lock policy: KestrelBasicArray (values), KestrelArray (pointers,
// optionally owned) and KestrelStringArray (owned strings).
// With KFastMutex every operation but Count takes the array's lock; with KNullMutex the
// array belongs to one thread.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"

template <class T, class M = KNullMutex>
class KestrelBasicArray {
  static_assert(std::is_trivially_copyable_v<T>, "slots are moved with the C allocator");

 public:
  explicit KestrelBasicArray(int capacity = 50, int growth = 25)
      : capacity_(capacity < 0 ? 0 : capacity), growth_(growth) {
    slots_ = static_cast<T*>(std::calloc(capacity_ ? capacity_ : 1, sizeof(T)));
    if (!slots_) throw std::bad_alloc();
    std::memset(&default_, 0, sizeof(T));
  }
  virtual ~KestrelBasicArray() { std::free(slots_); }
  KestrelBasicArray(const KestrelBasicArray&) = delete;
  KestrelBasicArray& operator=(const KestrelBasicArray&) = delete;

  int Count() const { return count_.load(std::memory_order_relaxed); }
  int Capacity() const { return capacity_; }
  void SetDefault(T v) { default_ = v; }

  T GetAt(int i) {
    KScopedLockT<M> guard(lock_);
    return (i >= 0 && i < Count()) ? slots_[i] : default_;
  }

  // Stores v at i (i >= 0), growing the slots when needed; slots skipped over stay zero.
  void SetAt(int i, T v) {
    if (i < 0) return;
    KScopedLockT<M> guard(lock_);
    if (i >= capacity_) Grow(i);
    slots_[i] = v;
    if (i + 1 > Count()) count_.store(i + 1, std::memory_order_relaxed);
  }

  // Appends v; returns its index.
  int Add(T v) {
    KScopedLockT<M> guard(lock_);
    int i = Count();
    SetAt(i, v);
    return i;
  }

  T RemoveAt(int i) {
    KScopedLockT<M> guard(lock_);
    const int n = Count();
    if (i < 0 || i >= n) return default_;
    T v = slots_[i];
    std::memmove(static_cast<void*>(slots_ + i), slots_ + i + 1, sizeof(T) * size_t(n - 1 - i));
    count_.store(n - 1, std::memory_order_relaxed);
    return v;
  }

  virtual void RemoveAll() {
    KScopedLockT<M> guard(lock_);
    std::memset(static_cast<void*>(slots_), 0, sizeof(T) * size_t(capacity_));
    count_.store(0, std::memory_order_relaxed);
  }

  // Direct access for owners that hold the lock (or own the array alone).
  T* Data() { return slots_; }
  T operator[](int i) const { return slots_[i]; }
  M& Lock() { return lock_; }

 protected:
  void Grow(int i) {
    long long wanted = static_cast<long long>(capacity_) * (100 + growth_) / 100;
    int capacity = static_cast<int>(wanted);
    if (capacity < i + 1) capacity = i + 1;
    T* slots = static_cast<T*>(std::realloc(slots_, sizeof(T) * size_t(capacity)));
    if (!slots) throw std::bad_alloc();
    std::memset(static_cast<void*>(slots + capacity_), 0, sizeof(T) * size_t(capacity - capacity_));
    slots_ = slots;
    capacity_ = capacity;
  }

  T* slots_;  // guarded by lock_
  T default_;
  int capacity_;
  std::atomic<int> count_{0};
  int growth_;
  M lock_;
};

template <class T, class M = KNullMutex>
class KestrelArray : public KestrelBasicArray<T*, M> {
  using Base = KestrelBasicArray<T*, M>;

 public:
  explicit KestrelArray(int capacity = 50, int growth = 25, bool owns = false) : Base(capacity, growth), owns_(owns) {}
  ~KestrelArray() override {
    if (owns_) RemoveAll(true);
  }

  bool Owns() const { return owns_; }
  void SetOwns(bool owns) { owns_ = owns; }

  // Detaches the element at i; an owning array deletes it and answers null.
  T* RemoveAt(int i) {
    KScopedLockT<M> guard(this->lock_);
    bool inRange = i >= 0 && i < this->Count();
    T* e = Base::RemoveAt(i);
    if (owns_ && inRange) {
      delete e;
      return nullptr;
    }
    return owns_ ? nullptr : e;
  }

  // Empties the array; an owning array deletes its elements.
  void RemoveAll() override { RemoveAll(owns_); }
  virtual void RemoveAll(bool deleteItems) {
    KScopedLockT<M> guard(this->lock_);
    if (deleteItems || owns_) {
      const int n = this->Count();
      for (int i = 0; i < n; i++) delete this->slots_[i];
    }
    Base::RemoveAll();
  }

  // Quicksort of the element pointers; an array already in order is left untouched.
  template <class Compare>
  void Sort(Compare compare, void* context) {
    const int n = this->Count();
    bool ordered = true;
    for (int i = 1; i < n && ordered; i++)
      if (compare(this->slots_[i - 1], this->slots_[i], context) > 0) ordered = false;
    if (!ordered) QuickSort(0, n - 1, compare, context);
  }

 private:
  template <class Compare>
  void QuickSort(int first, int last, Compare& compare, void* context) {
    T** s = this->slots_;
    while (first < last) {
      int pivot = first + std::rand() % (last - first);
      std::swap(s[pivot], s[last]);
      int store = first;
      for (int i = first; i < last; i++) {
        if (compare(s[i], s[last], context) <= 0) std::swap(s[i], s[store++]);
      }
      std::swap(s[store], s[last]);
      QuickSort(first, store - 1, compare, context);
      first = store + 1;
    }
  }

  bool owns_;
};

// Array of owned strings.
class KestrelStringArray : public KestrelArray<CStr, KNullMutex> {
 public:
  explicit KestrelStringArray(int capacity = 50, int growth = 25) : KestrelArray(capacity, growth, true) {}
  KestrelStringArray(const KestrelStringArray& other) : KestrelArray(other.Count(), 25, true) { AppendAll(other); }
  KestrelStringArray& operator=(const KestrelStringArray&) = delete;

  void Add(const CStr& s) { SetAt(Count(), new CStr(s)); }
  void Add(const char* s) { SetAt(Count(), new CStr(s)); }
  int IndexOf(const char* s) const {
    const int n = Count();
    for (int i = 0; i < n; i++)
      if (slots_[i] && slots_[i]->Equals(s)) return i;
    return -1;
  }
  void AppendAll(const KestrelStringArray& other) {
    const int n = other.Count();
    for (int i = 0; i < n; i++) Add(other.slots_[i] ? *other.slots_[i] : CStr());
  }
  // The string at i; an empty string outside the array.
  const CStr& Get(int i) const {
    static const CStr empty;
    return (i >= 0 && i < Count() && slots_[i]) ? *slots_[i] : empty;
  }
};
