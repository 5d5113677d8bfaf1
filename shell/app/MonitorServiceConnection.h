// The monitor's service-connection thread ("KDMAsyncServiceConnection"): says "Hello"
// when asked, then polls "GetEvents" (and "mgr.IsOnline" while the start-up waits) every
// poll interval. It never touches the application's state: it reports through its
// owner's Post... calls, which hand the work to the user-interface thread. The owner sets
// the state and intervals from the user-interface thread; every wait goes through KClock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"

class KDManagerMonitorData;
class KDManagerProxy;

class IServiceConnectionOwner {
 public:
  virtual ~IServiceConnectionOwner() = default;
  // Called on the connection thread; each hands its work to the user-interface thread.
  virtual void PostConnected() = 0;
  virtual void PostConnectFailed(const KDException& e) = 0;
  virtual void PostEventsPending() = 0;
  virtual void PostServiceOnline() = 0;
  // The poll found the manager handle taken by another client (110 in the chain).
  virtual void PostTakenOver() = 0;
  // The poll could not reach the service (109, 112, 134) while a session was held.
  virtual void PostLinkDropped() = 0;
  // Read on the connection thread.
  virtual bool StartupPending() const = 0;
  virtual bool SessionReady() const = 0;
  // The proxy to poll through (null: none yet).
  virtual std::shared_ptr<KDManagerProxy> PollProxy() = 0;
  virtual KDManagerMonitorData& MonitorData() = 0;
  virtual std::atomic<int64_t>& LastLoggerTime() = 0;
};

class MonitorServiceConnection : public AsyncThread {
 public:
  enum State { kIdle = 0, kIntroduce = 1, kPoll = 2 };
  static constexpr int kNormalPollMilliseconds = 5000;
  static constexpr int kFastPollMilliseconds = 500;
  static constexpr int kHelloTimeoutSeconds = 60;

  explicit MonitorServiceConnection(IServiceConnectionOwner& owner);
  ~MonitorServiceConnection() override;

  // Starts the thread idle, unless it runs (signals left from an earlier run dropped).
  void Begin();
  // Throws "xFailed" while the thread is not running.
  void SetState(int state);
  int GetState() const { return state_.load(); }
  // What the next "Hello" sends (before SetState(kIntroduce)).
  void SetHello(const CStr& password, const CStr& token);
  // The service's admin group as the last "Hello" answer named it ("" when it did not).
  CStr AdminGroup();
  // The last "Hello" answer said this user only watches (no administrator of the service).
  bool Observer();
  void SetPollInterval(int milliseconds) { pollInterval_.store(milliseconds); }
  int PollInterval() const { return pollInterval_.load(); }
  // Ends the wait under way (one signal, one early poll).
  void Wake() { wakeup_.Signal(); }
  // Polling, and the last poll began more than currentWait / 1000 + 10 seconds ago.
  bool IsStalled() const;
  void RequestStop() override;

 protected:
  void Run() override;

 private:
  void Body();
  void Introduce();
  void Poll();
  // Back to idle when still polling; false when the owner set another state meanwhile.
  bool LeavePolling();
  static int64_t NowMs();

  IServiceConnectionOwner& owner_;
  std::atomic<int> state_{kIdle};
  std::atomic<int> pollInterval_{1000};
  std::atomic<int> currentWait_{1000};
  std::atomic<int64_t> lastPollStartMs_{0};
  KSemaphore wakeup_{0};
  std::mutex stateLock_;
  std::condition_variable stateChanged_;  // with stateLock_: the state left idle, or a stop
  CStr password_;                         // guarded by stateLock_
  CStr token_;                            // guarded by stateLock_
  CStr adminGroup_;                       // guarded by stateLock_
  bool observer_ = false;                 // guarded by stateLock_
};
