/*
 * Recycles message records through a locked free list that grows by whole blocks. Blocks are never
 * moved or released before the pool, so record pointers stay valid.
 */
#include "link/relay/KDGatewayMessagePool.h"

#include <algorithm>

KDGatewayMessagePool::KDGatewayMessagePool(int initialRecords) {
  std::lock_guard<std::mutex> lock(lock_);
  Grow(std::max(1, initialRecords));
}

void KDGatewayMessagePool::Grow(int records) {
  blocks_.push_back(std::make_unique<KDGatewayMessage[]>(size_t(records)));
  KDGatewayMessage* block = blocks_.back().get();
  for (int i = 0; i < records; i++) free_.AddTail(&block[i]);
  created_ += records;
}

KDGatewayMessage* KDGatewayMessagePool::Take() {
  KDGatewayMessage* message;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // From 10 records it adds 2, then 3 at 12; below four, the minimum of 1 applies.
    if (!free_.First()) Grow(std::max(1, created_ / 4));
    message = free_.PopFirst();
  }
  message->Clear();
  return message;
}

void KDGatewayMessagePool::Return(KDGatewayMessage* message) {
  if (!message) return;
  // Done before locking, so other threads don't wait while contents are released.
  message->Clear();
  std::lock_guard<std::mutex> lock(lock_);
  free_.AddTail(message);
}

int KDGatewayMessagePool::Created() const {
  std::lock_guard<std::mutex> lock(lock_);
  return created_;
}
