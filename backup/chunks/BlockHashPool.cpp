/*
 * Hashes a batch on the caller and its helpers together, with the batch fields as the only
 * hand-over between them. HashAll publishes the items under lock_ and wakes the helpers, then
 * works through TakeAndHash as they do. A range is claimed by moving next_ under the lock, hashed
 * with the lock released, and reported by adding it to finished_.
 */
#include "backup/chunks/BlockHashPool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/port/KestrelLog.h"
#include "foundation/threads/KestrelThread.h"

BlockHashPool::BlockHashPool(int threads) : threadCount_(std::max(threads, 0)) {}

BlockHashPool::~BlockHashPool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

KestrelSetting hashThreadsSetting("hashThreads", "");

int BlockHashPool::HelpersFor(const std::string& value, unsigned cores) {
  // For example, 4 cores give 2 helpers, and 6 or more give 3.
  if (value.empty()) return cores < 4 ? 0 : int(std::min(3u, cores / 2));
  // Text that is not a number reads as 0, so it means no helpers; "12" is cut to 7.
  const long long set = std::strtoll(value.c_str(), nullptr, 10);
  return int(std::clamp<long long>(set, 0, 7));
}

int BlockHashPool::DefaultThreads() { return HelpersFor(hashThreadsSetting.Get().c_str(), unsigned(UsableCpuCount())); }

void BlockHashPool::Start() {
  try {
    for (int i = 0; i < threadCount_; i++) {
      threads_.emplace_back([this] { Run(); });
      pthread_setname_np(threads_.back().native_handle(), "BlockHashers");
    }
  } catch (const std::system_error& e) {
    // The threads that did start help; the caller hashes whatever they leave.
    KD_LOG(3, "Could not start thread BlockHashers: %s", e.what());
  }
}

void BlockHashPool::HashAll(Item* items, size_t count) {
  if (count < 2 || threadCount_ == 0) {
    for (size_t first = 0; first < count; first += kMD5BatchLanes)
      MD5Batch(items + first, std::min(kMD5BatchLanes, count - first));
    return;
  }
  if (threads_.empty()) Start();
  std::unique_lock<std::mutex> lock(lock_);
  items_ = items;
  count_ = count;
  next_ = 0;
  finished_ = 0;
  lock.unlock();
  work_.notify_all();
  lock.lock();
  TakeAndHash(lock);
  // next_ reaches count_ while other threads still hash their last shares, so only finished_ tells
  // that all digests are filled.
  done_.wait(lock, [&] { return finished_ == count_; });
  items_ = nullptr;
  // Equal counters keep a helper that wakes late from touching the caller's items.
  count_ = next_ = finished_ = 0;
}

void BlockHashPool::TakeAndHash(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    // An even share of what is left for each thread, at most what one digests side by
    // side, and no fewer than make the lanes pay while that many are left.
    const size_t threads = size_t(threadCount_) + 1;
    const size_t left = count_ - next_;
    // With 20 items left and 3 helpers the share is (20 + 3) / 4 = 5 before the clamp.
    const size_t share =
        std::min(left, std::clamp<size_t>((left + threads - 1) / threads, kMD5BatchMinimum, kMD5BatchLanes));
    Item* first = items_ + next_;
    next_ += share;
    lock.unlock();
    MD5Batch(first, share);
    lock.lock();
    finished_ += share;
    if (finished_ == count_) done_.notify_all();
  }
}

void BlockHashPool::Run() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || next_ < count_; });
    if (stopping_) return;
    TakeAndHash(lock);
  }
}
