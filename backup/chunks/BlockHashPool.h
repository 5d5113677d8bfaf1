// BlockHashPool: the MD5 digests of a batch of blocks, computed on threads of its own and
// on the caller's, so that a backup's worker does not hash every block itself. Each thread
// takes a share of the batch (at most eight blocks) and digests it side by side
// (MD5Batch). The threads start with the first batch of two or more blocks.
//
// Threads: HashAll from one thread at a time (the owner's); the pool's threads touch an
// item only between HashAll's start and its return.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "foundation/crypto/MD5Batch.h"

// Helper threads hashing a backup's blocks beside the worker, for every feed made from
// now on: empty (the default) half the CPUs the process may use (UsableCpuCount), at most
// 3, and none below 4 of them; "0" none, the worker hashes each block itself; a positive
// number that many, at most 7. With two cores, or all cores busy, waiting for the helpers
// cost what they saved (docs/performance.md).
extern KestrelSetting hashThreadsSetting;

class BlockHashPool {
 public:
  using Item = MD5BatchItem;

  // threads: helpers besides the caller (0: the caller hashes every block).
  explicit BlockHashPool(int threads);
  // Stops and joins the threads.
  ~BlockHashPool();
  BlockHashPool(const BlockHashPool&) = delete;
  BlockHashPool& operator=(const BlockHashPool&) = delete;

  // Helpers for a new pool: hashThreadsSetting.
  static int DefaultThreads();
  // The helpers a value of the setting asks for on a machine of `cores` cores.
  static int HelpersFor(const std::string& value, unsigned cores);

  // Fills the digest of each of items[0, count) and returns when all are filled.
  void HashAll(Item* items, size_t count);

 private:
  void Start();
  void Run();
  // Hashes items until none is left to take; with lock held on entry and exit.
  void TakeAndHash(std::unique_lock<std::mutex>& lock);

  const int threadCount_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  // Guarded by lock_: the batch, the next item to take and the items finished.
  Item* items_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t finished_ = 0;
  bool stopping_ = false;
};
