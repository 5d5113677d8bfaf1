// KestrelLASAlloc: a node pool handing out elements from blocks, and KestrelArrayLAS,
// an array whose elements come from its own pool. Elements are chained through their
// list link of index 0 while free.
// With KFastMutex the pool takes its lock in Alloc, Free, each push of Grow and while
// deleting blocks; Reset is for pools that one thread owns.
#pragma once

#include <atomic>

#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/base/KestrelList.h"

template <class T, class M = KNullMutex>
class KestrelLASAlloc {
 public:
  explicit KestrelLASAlloc(int growth = 25) : growth_(growth) {}
  ~KestrelLASAlloc() { DeleteBlocks(); }
  KestrelLASAlloc(const KestrelLASAlloc&) = delete;
  KestrelLASAlloc& operator=(const KestrelLASAlloc&) = delete;

  int Total() const { return total_; }
  int FreeCount() const { return free_.load(std::memory_order_relaxed); }

  void Grow(int n) {
    if (n <= 0) return;
    Block* b = new Block;
    b->elements = new T[n];
    b->n = n;
    for (int i = 0; i < n; i++) {
      KScopedLockT<M> guard(lock_);
      Push(&b->elements[i]);
    }
    KScopedLockT<M> guard(lock_);
    total_ += n;
    blocks_.AddTail(b);
  }

  // An element, not cleared: it keeps whatever its previous use left in it.
  T* Alloc() {
    KScopedLockT<M> guard(lock_);
    if (!freeChain_) {
      int n = static_cast<int>(static_cast<long long>(total_) * growth_ / 100);
      Grow(n > 1 ? n : 1);
    }
    T* e = freeChain_;
    freeChain_ = static_cast<T*>(e->kNext[0]);
    free_.fetch_sub(1, std::memory_order_relaxed);
    return e;
  }

  void Free(T* e) {
    KScopedLockT<M> guard(lock_);
    Push(e);
  }

  // Every element of every block becomes free again; the head is the last element of
  // the last block.
  void Reset() {
    freeChain_ = nullptr;
    free_.store(0, std::memory_order_relaxed);
    for (Block* b = blocks_.First(); b; b = decltype(blocks_)::Next(b))
      for (int i = 0; i < b->n; i++) Push(&b->elements[i]);
  }

  void DeleteBlocks() {
    KScopedLockT<M> guard(lock_);
    while (Block* b = blocks_.PopFirst()) {
      delete[] b->elements;
      delete b;
    }
    freeChain_ = nullptr;
    total_ = 0;
    free_.store(0, std::memory_order_relaxed);
  }
  void FreeAll() { DeleteBlocks(); }

  // Element i of block k, for tests that check the pool's order.
  T* ElementAt(int block, int i) {
    Block* b = blocks_.First();
    while (b && block-- > 0) b = decltype(blocks_)::Next(b);
    return (b && i >= 0 && i < b->n) ? &b->elements[i] : nullptr;
  }
  int BlockCount() const { return blocks_.Count(); }

 private:
  struct Block : KestrelListNode<1> {
    T* elements = nullptr;
    int n = 0;
  };

  void Push(T* e) {
    e->kNext[0] = freeChain_;
    freeChain_ = e;
    free_.fetch_add(1, std::memory_order_relaxed);
  }

  T* freeChain_ = nullptr;  // guarded by lock_
  M lock_;
  int total_ = 0;
  std::atomic<int> free_{0};
  int growth_;
  KestrelList<Block, KNullMutex, 0> blocks_;
};

template <class T, class M = KNullMutex>
class KestrelArrayLAS : public KestrelArray<T, M> {
  using Base = KestrelArray<T, M>;

 public:
  explicit KestrelArrayLAS(int capacity = 50, int growth = 25) : Base(capacity, growth, false), pool_(growth) {
    pool_.Grow(capacity);
  }
  ~KestrelArrayLAS() override = default;

  // Takes an element from the pool and appends it; the caller initialises it.
  T* AddNew() {
    KScopedLockT<M> guard(this->lock_);
    T* e = pool_.Alloc();
    this->SetAt(this->Count(), e);
    return e;
  }

  // Forgets every element; they return to the pool, the blocks stay allocated.
  void RemoveAll() override {
    Base::RemoveAll(false);
    pool_.Reset();
  }
  using Base::RemoveAll;

  KestrelLASAlloc<T, M>& Pool() { return pool_; }

 private:
  KestrelLASAlloc<T, M> pool_;
};
