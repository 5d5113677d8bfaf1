// PingwellClientSingleton: the client of the maker's notification service, a long-poll
// service of named channels whose messages carry sequence numbers. Computers that share
// an online disk tell each other about changes through it.
//
// One process-wide client (Global), reached through the static facade from any thread.
// Its poll thread ("PingwellClient") asks for new messages on every channel that has
// subscribers, every 90 s, or every 15 s for 10 minutes after a message arrived; its
// notifier thread ("PingwellObserverNotifier") hands each message to the channel's
// observers, one at a time, in the order received. Every request is signed with the
// client key (the setting "notificationClientKey") over "channel\ndate\nuser agent". The wire form is in
// docs/notifications.md. Waits run on KClock, so tests move them by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelList.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KBackgroundWorker.h"
#include "net/http/KestrelHTTP.h"

// The key the notification service shares with its clients.
extern KestrelSetting notificationClientKeySetting;

// A subscriber of channels.
class IPingwellObserver {
 public:
  // One message of a subscribed channel, on the notifier thread. A KDException that
  // escapes is logged and dropped.
  virtual void OnPingwellEvent(CStr message, CStr channel) = 0;
  // A failed poll, on the poll thread while it holds the subscriptions: it must not
  // subscribe, unsubscribe or remove channels.
  virtual void OnPingwellError(const KDException& failure) { (void)failure; }

 protected:
  ~IPingwellObserver() = default;
};

class PingwellClientSingleton : public AsyncThread {
 public:
  static constexpr int kCycleSeconds = 90;
  static constexpr int kFastCycleSeconds = 15;
  static constexpr int kFastModeSeconds = 600;
  static constexpr int kPollTimeout = 20;
  static constexpr int kBroadcastTimeout = 30;
  static constexpr int kBroadcastAttempts = 4;
  static constexpr int kBroadcastPauseMs = 2000;
  // A poll reply larger than this is refused as malformed.
  static constexpr int64_t kMaxReplyBytes = 4 << 20;
  static constexpr const char* kVersionText = "3.23.0.0";
  static constexpr const char* kAPIVersion = "2010-08-02";

  // One queued delivery.
  struct ObserverNotification : KestrelListNode<> {
    IPingwellObserver* observer = nullptr;  // not owned
    CStr message;
    CStr channel;
  };

  class ObserverNotifier : public KBackgroundWorker<ObserverNotification> {
   public:
    explicit ObserverNotifier(PingwellClientSingleton& client)
        : KBackgroundWorker("PingwellObserverNotifier"), client_(client) {}
    ~ObserverNotifier() override { Stop(); }
    void Notify(IPingwellObserver* observer, const CStr& message, const CStr& channel);

   protected:
    void ProcessJob(ObserverNotification* job) override;

   private:
    PingwellClientSingleton& client_;
  };

  // Starts the notifier and the poll thread. machineID goes into the user agent.
  explicit PingwellClientSingleton(const CStr& machineID);
  ~PingwellClientSingleton() override;

  // The process-wide client, created on first use.
  static PingwellClientSingleton& Global();
  // Stops the global client's poll thread, forgets its subscriptions, sequence numbers
  // and fast mode, and starts polling again (tests).
  static void ResetGlobal();

  // The facade on the global client; any thread.
  // Posts one message; a reply other than 200 is only logged. A failed attempt is
  // repeated after 2 s, at most four attempts; the last failure is raised.
  static void Broadcast(const CStr& message, const CStr& channel);
  // From the next poll cycle on the channel is polled for the observer (null:
  // "xAssertFailed"). Waits while a poll cycle runs.
  static void Subscribe(IPingwellObserver* observer, const CStr& channel);
  // Once these return, no message of the channel is handed to the observer (a delivery
  // running on another thread has finished). The channel's sequence number is kept.
  static void Unsubscribe(IPingwellObserver* observer, const CStr& channel);
  static void RemoveChannel(const CStr& channel);
  static void SetProxy(const char* proxy);
  // Stops the poll thread (a poll in progress ends at once) and drops every
  // subscription; at program exit.
  static void Shutdown();
  // Shutdown when the global client was ever created; nothing otherwise (program exit
  // must not start a client only to stop it).
  static void ShutdownIfStarted();

  // The members behind the facade.
  void BroadcastMessage(const CStr& message, const CStr& channel);
  void AddObserver(IPingwellObserver* observer, const CStr& channel);
  void RemoveObserver(IPingwellObserver* observer, const CStr& channel);
  void DropChannel(const CStr& channel);
  void ApplyProxy(const char* proxy);
  void StopPolling();

  // The signed header lines of one request on the channel, dated now.
  CStr MakeAuthHeaders(const CStr& channel) const;
  // The highest sequence number seen on the channel (0 when none).
  int64_t SequenceNumber(const CStr& channel) const;
  // The pause between broadcast attempts (milliseconds); by default a wait on KClock.
  // Set while no broadcast runs.
  void SetBroadcastSleeper(std::function<void(int milliseconds)> sleeper);
  // Poll cycles finished so far (tests wait on it).
  int64_t CompletedCycles() const { return completedCycles_.load(std::memory_order_acquire); }
  // True while the poll thread waits for its next cycle.
  bool IsWaitingForCycle() const { return waiting_.load(std::memory_order_acquire); }
  // Returns once every notification queued so far has been handed to its observer or
  // dropped (tests wait on it before they look at what observers received).
  void AwaitNotifications();
  // Threads waiting for a delivery on another thread to finish, as Unsubscribe does
  // (tests wait on it).
  int DeliveryWaiters() const { return deliveryWaiters_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  using ObserverList = std::vector<IPingwellObserver*>;

  void WaitForCycle();
  void PollCycle();
  // One channel; true when its reply held at least one event.
  bool PollChannel(const CStr& channel, const ObserverList& observers);
  // The reply body of a poll; raises on transport failures.
  CStr FetchEvents(const CStr& channel);
  void ReportError(const ObserverList& observers, const KDException& failure);
  bool IsLive(IPingwellObserver* observer, const CStr& channel);
  // Waits until a delivery running on another thread has finished.
  void AwaitDelivery();
  static int64_t NowMs();

  ObserverNotifier notifier_{*this};
  mutable KFastMutex subscriptionLock_;         // held by the poll thread for a whole cycle
  std::map<CStr, ObserverList> subscriptions_;  // guarded by subscriptionLock_
  std::map<CStr, int64_t> sequenceNumbers_;     // guarded by subscriptionLock_
  KFastMutex proxyLock_;
  KestrelHTTP broadcastClient_;
  KestrelHTTP pollClient_;
  CStr machineID_;
  std::function<void(int)> broadcastSleeper_;
  int64_t fastUntilMs_ = 0;  // KClock time; used by the poll thread only
  std::atomic<int64_t> completedCycles_{0};
  std::atomic<bool> waiting_{false};

  // The pairs a delivery may still go to, mirrored from subscriptions_ so the notifier
  // need not wait for a poll cycle to read it.
  std::mutex liveLock_;
  std::set<std::pair<IPingwellObserver*, CStr>> live_;  // guarded by liveLock_
  KFastMutex deliveryLock_;                             // held by the notifier while an observer runs
  std::atomic<int> deliveryWaiters_{0};
};

// The signature of a request: standard Base64 of HMAC-SHA1 under key over
// "channel\ndate\nuserAgent".
CStr PingwellSignature(const char* channel, const char* date, const char* userAgent, const char* key);
// The message inside a CDATA section: every "]]>" is split across two sections, so the
// receiver reads the message unchanged.
CStr PingwellEventBody(const CStr& message);
