// KDRelayCallPool: a few worker threads that run the calls relay guests send, so that the
// relay's receive thread only reads and queues them. Calls wait in one bounded queue and
// run in arrival order as workers come free; the workers start with the first call.
//
// Threads: the receive thread posts; the owner stops the pool (also through the
// destructor) and must not do so from a worker. The runner is called on the workers,
// several at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/base/CStr.h"
#include "link/transport/KDGatewayAddress.h"

class KDRelayCallPool {
 public:
  // One received call: who sent it, the id its reply carries, and the request text.
  struct Call {
    KDGatewayAddress party;
    uint32_t messageId = 0;
    int messageClass = 0;
    CStr contents;
  };
  using Runner = std::function<void(Call&)>;

  KDRelayCallPool(const char* threadName, int workers, Runner runner);
  ~KDRelayCallPool();
  KDRelayCallPool(const KDRelayCallPool&) = delete;
  KDRelayCallPool& operator=(const KDRelayCallPool&) = delete;

  // Queues the call unless waitLimit calls wait already or the pool is stopped; false
  // then, with nothing queued.
  bool Post(Call call, size_t waitLimit);
  // Drops the calls still waiting, lets the running ones end and joins the workers.
  // Later posts are refused.
  void Stop();

  size_t Waiting() const;
  int Running() const;

 private:
  class Worker;
  // A worker's loop: takes calls until the pool stops.
  void Serve();

  const CStr threadName_;
  const int workerCount_;
  const Runner runner_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Call> waiting_;                      // guarded by lock_
  int running_ = 0;                               // guarded by lock_
  bool stopped_ = false;                          // guarded by lock_
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by lock_; joined by Stop
};
