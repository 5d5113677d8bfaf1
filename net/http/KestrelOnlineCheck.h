// KestrelOnlineCheck: whether the maker's online-check host is reachable. One checker
// serves the process (Global); any thread may ask it. While offline, its own thread
// ("KD_ONLINE_CHECK_THREAD") probes every 5 s until the host answers.
//
// A probe is a GET of "/check.txt" below the online-check URL (KestrelHosts) that must
// answer 200 with a body beginning "OK". A success is trusted for 1800 s. Times come
// from KClock, so tests move them by hand.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/threads/AsyncThread.h"
#include "net/http/KestrelHTTP.h"

class KestrelOnlineCheck : public AsyncThread {
 public:
  static constexpr int kTrustSeconds = 1800;
  static constexpr int kRetryMs = 5000;
  static constexpr int kProbeTimeout = 20;

  KestrelOnlineCheck();
  ~KestrelOnlineCheck() override;

  // The process-wide checker.
  static KestrelOnlineCheck& Global();
  // Stops the global checker's thread and brings it back to its starting state (tests).
  static void ResetGlobal();

  // allowCached: a success of the last 1800 s suffices, and while offline the answer is
  // false without a request. Otherwise probes now. exception, when given, receives a copy
  // of a probe's failure (any exception it held is deleted first).
  bool IsOnline(bool allowCached, KDException** exception = nullptr);
  // One probe through the given proxy (null: none). Never raises. stopped (may be
  // empty) is asked about once a second while the request runs: once it answers true
  // the probe ends, failed ("xOperationAborted").
  bool Probe(const char* proxy, KDException** exception = nullptr, const std::function<bool()>& stopped = {});
  // Probes once with a temporary checker, to test a proxy setting before it is applied.
  static bool TestConnection(const char* proxy, KDException** exception = nullptr,
                             const std::function<bool()>& stopped = {});

  void SetProxy(const char* proxy);
  CStr GetProxy() const;

  // Goes offline and starts the retry thread. Called on every transport failure of a
  // storage or online-check client (KestrelHTTP::SetMarksOffline).
  void SetOffline();
  // A copy of the retry thread's latest probe failure (the caller owns it), or null.
  KDException* GetLastException() const;

  bool IsOnlineFlag() const { return online_.load(std::memory_order_acquire); }

 protected:
  void Run() override;

 private:
  static int64_t NowMs();
  void StartRetryThread();
  void StopRetryThread();
  bool ProbeNow(KDException** exception);

  std::atomic<int64_t> lastSuccessMs_{kNoSuccess};  // KClock time of the last success by IsOnline
  std::atomic<bool> online_{false};
  std::atomic<bool> probeFinished_{true};  // false while a probe's request runs, or when it raised
  mutable std::mutex stateLock_;
  std::unique_ptr<KDException> lastException_;  // guarded by stateLock_
  mutable KFastMutex proxyLock_;
  CStr proxy_;             // guarded by proxyLock_
  KFastMutex probeLock_;   // held for the whole of each probe
  KestrelHTTP http_;       // used under probeLock_
  std::mutex threadLock_;  // serialises starting and stopping the retry thread
  bool stopping_ = false;  // guarded by threadLock_

  static constexpr int64_t kNoSuccess = INT64_MIN;
};
