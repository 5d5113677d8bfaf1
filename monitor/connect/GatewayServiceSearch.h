// The running part of the relay service panel: registered with the relay connection for
// the matchmaker messages (class 3) it hands them to the finder, and its thread says
// "hello" every 5 s on each account channel that has other members, dropping channels
// the connection no longer holds; a failed "hello" is posted as sendFailed. New services and lost channels reach the
// panel only through `post` (queued on the user-interface thread). The owner destroys it before the window goes: the
// handler is removed and the thread joined first.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"
#include "link/relay/KDGatewayMessageHandler.h"
#include "monitor/connect/GatewayServiceFinder.h"

class KDGatewayConnection;

class GatewayServiceSearch : public AsyncThread, public KDGatewayMessageHandler {
 public:
  static constexpr int kHelloIntervalMilliseconds = 5000;

  using Post = std::function<void(std::function<void()>)>;

  GatewayServiceSearch(KDGatewayConnection& connection, std::shared_ptr<ECCKeyManager> keys,
                       std::vector<KDGatewayAddress> channels, std::function<int64_t()> now, Post post,
                       std::function<void()> partiesChanged);
  ~GatewayServiceSearch() override;

  // Registers the handler and starts the thread.
  void Begin();
  // Posted when a "hello" could not be sent (the connector then connects and joins again
  // with its ticket). Set before Begin.
  void SetSendFailed(std::function<void()> sendFailed) { sendFailed_ = std::move(sendFailed); }
  void RequestStop() override;

  GatewayServiceFinder& Finder() { return finder_; }
  // Channel addresses left (any thread).
  size_t ChannelCount() const;

  void HandleMessage(KDGatewayConnection& connection, KDGatewayMessage& message) override;

 protected:
  void Run() override;

 private:
  KDGatewayConnection& connection_;
  GatewayServiceFinder finder_;
  Post post_;
  std::function<void()> partiesChanged_;
  std::function<void()> sendFailed_;
  mutable std::mutex lock_;
  std::vector<KDGatewayAddress> channels_;  // guarded by lock_
  KSemaphore wake_{0};
  bool registered_ = false;
};
