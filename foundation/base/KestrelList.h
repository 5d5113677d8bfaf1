// KestrelList: intrusive doubly linked list over a lock policy.
// With KFastMutex every operation but Count takes the list's recursive lock, so any
// thread may use it; walks of a shared list run between LockFirst and Unlock. With
// KNullMutex the list belongs to one thread (or to an outer lock).
#pragma once

#include <atomic>

#include "foundation/base/KFastMutex.h"

// Links carried by an element that can sit in lists: one pair per link index.
// A list with link index N reads and writes entry N only.
template <int Links = 1>
struct KestrelListNode {
  void* kNext[Links] = {};
  void* kPrev[Links] = {};
};

template <class T, class M = KNullMutex, int N = 0>
class KestrelList {
 public:
  KestrelList() = default;
  virtual ~KestrelList() = default;
  KestrelList(const KestrelList&) = delete;
  KestrelList& operator=(const KestrelList&) = delete;

  int Count() const { return count_.load(std::memory_order_relaxed); }
  T* First() const { return first_; }
  T* Last() const { return last_; }
  static T* Next(const T* e) { return static_cast<T*>(e->kNext[N]); }
  static T* Prev(const T* e) { return static_cast<T*>(e->kPrev[N]); }

  void AddTail(T* e) {
    KScopedLockT<M> guard(lock_);
    e->kNext[N] = nullptr;
    e->kPrev[N] = last_;
    if (last_)
      last_->kNext[N] = e;
    else
      first_ = e;
    last_ = e;
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  void AddHead(T* e) {
    KScopedLockT<M> guard(lock_);
    e->kPrev[N] = nullptr;
    e->kNext[N] = first_;
    if (first_)
      first_->kPrev[N] = e;
    else
      last_ = e;
    first_ = e;
    count_.fetch_add(1, std::memory_order_relaxed);
  }

  // e must be a member of this list; its own links are left as they were.
  void Remove(T* e) {
    KScopedLockT<M> guard(lock_);
    T* prev = Prev(e);
    T* next = Next(e);
    if (prev)
      prev->kNext[N] = next;
    else
      first_ = next;
    if (next)
      next->kPrev[N] = prev;
    else
      last_ = prev;
    count_.fetch_sub(1, std::memory_order_relaxed);
  }

  T* PopFirst() {
    KScopedLockT<M> guard(lock_);
    T* e = first_;
    if (e) Remove(e);
    return e;
  }

  // Takes the lock and returns the first element; the lock stays held until Unlock
  // unless the list is empty (then null, lock released).
  T* LockFirst() {
    lock_.Lock();
    if (!first_) {
      lock_.Unlock();
      return nullptr;
    }
    return first_;
  }

  // As LockFirst, also storing the first element's successor.
  T* LockFirstNext(T*& next) {
    lock_.Lock();
    if (!first_) {
      next = nullptr;
      lock_.Unlock();
      return nullptr;
    }
    next = Next(first_);
    return first_;
  }

  // The list's lock alone, for a caller that looks up and changes elements in one stretch.
  void Lock() { lock_.Lock(); }
  void Unlock() { lock_.Unlock(); }

  void RemoveAll(bool deleteItems) {
    KScopedLockT<M> guard(lock_);
    if (deleteItems) {
      while (T* e = first_) {
        Remove(e);
        delete e;
      }
    }
    first_ = last_ = nullptr;
    count_.store(0, std::memory_order_relaxed);
  }

  // Exchanges the places of two members, adjacent or not.
  void SwapNodes(T* a, T* b) {
    KScopedLockT<M> guard(lock_);
    if (a == b) return;
    T* q = a;
    T* r = b;
    if (Next(b) == a) {
      q = b;
      r = a;
    }
    if (Next(q) == r) {
      T* before = Prev(q);
      T* after = Next(r);
      q->kNext[N] = after;
      q->kPrev[N] = r;
      r->kNext[N] = q;
      r->kPrev[N] = before;
    } else {
      void* t = q->kNext[N];
      q->kNext[N] = r->kNext[N];
      r->kNext[N] = t;
      t = q->kPrev[N];
      q->kPrev[N] = r->kPrev[N];
      r->kPrev[N] = t;
    }
    for (T* e : {q, r}) {
      if (T* p = Prev(e))
        p->kNext[N] = e;
      else
        first_ = e;
      if (T* n = Next(e))
        n->kPrev[N] = e;
      else
        last_ = e;
    }
  }

  // Stable bubble sort; compare > 0 means the first belongs after the second.
  template <class Compare>
  void Sort(Compare compare) {
    KScopedLockT<M> guard(lock_);
    const int n = Count();
    for (int pass = 0; n - 1 - pass > 0; pass++) {
      bool swapped = false;
      T* x = first_;
      for (int i = 0; i < n - 1 - pass && x; i++) {
        T* y = Next(x);
        if (!y) break;
        if (compare(x, y) > 0) {
          SwapNodes(x, y);  // x is now one place later
          swapped = true;
        } else {
          x = y;
        }
      }
      if (!swapped) break;
    }
  }

 protected:
  T* first_ = nullptr;  // guarded by lock_
  T* last_ = nullptr;   // guarded by lock_
  M lock_;
  std::atomic<int> count_{0};
};
