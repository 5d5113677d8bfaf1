// KDGatewayMessagePool: the message records of one relay connection. Records are taken
// from a free list and given back; when it is empty a block of max(1, a quarter of the
// records made so far) is added. Records are freed only with the pool. Any thread may
// take and return.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/KestrelList.h"
#include "link/relay/KDGatewayMessage.h"

class KDGatewayMessagePool {
 public:
  explicit KDGatewayMessagePool(int initialRecords = 10);
  KDGatewayMessagePool(const KDGatewayMessagePool&) = delete;
  KDGatewayMessagePool& operator=(const KDGatewayMessagePool&) = delete;

  // A cleared record (KDGatewayMessage::Clear).
  KDGatewayMessage* Take();
  // Gives a record back; its contents' memory is released. Null is ignored.
  void Return(KDGatewayMessage* message);

  int Created() const;
  int Free() const { return free_.Count(); }

 private:
  void Grow(int records);  // with lock_ held

  mutable std::mutex lock_;
  std::vector<std::unique_ptr<KDGatewayMessage[]>> blocks_;  // guarded by lock_
  int created_ = 0;                                          // guarded by lock_
  KestrelList<KDGatewayMessage, KNullMutex, 0> free_;        // guarded by lock_
};
