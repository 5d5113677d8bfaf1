/*
 * Asks a web host for a small text file and keeps the verdict in online_, which IsOnline answers
 * from or renews. Every request goes through Probe, and probeLock_ keeps these to one at a time
 * per checker. A failed ProbeNow or a call of SetOffline starts the retry thread, whose Run probes
 * until online_ is true and then ends. The flags and the success time are atomics, so asking for a
 * cached answer takes no probe lock.
 */
#include "net/http/KestrelOnlineCheck.h"

#include <thread>

#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelExcerpt.h"
#include "foundation/threads/KClock.h"
#include "net/http/KestrelHosts.h"

namespace {

constexpr const char* kCheckPath = "/check.txt";

}  // namespace

KestrelOnlineCheck::KestrelOnlineCheck() : AsyncThread("KD_ONLINE_CHECK_THREAD") { http_.SetMarksOffline(true); }

// The thread must end here, since Run uses members that are destroyed right after this body.
KestrelOnlineCheck::~KestrelOnlineCheck() { StopRetryThread(); }

KestrelOnlineCheck& KestrelOnlineCheck::Global() {
  static KestrelOnlineCheck checker;
  return checker;
}

void KestrelOnlineCheck::ResetGlobal() {
  KestrelOnlineCheck& c = Global();
  c.StopRetryThread();
  KScopedLock probe(c.probeLock_);
  c.online_.store(false);
  c.lastSuccessMs_.store(kNoSuccess);
  c.probeFinished_.store(true);
  {
    std::lock_guard<std::mutex> lock(c.stateLock_);
    c.lastException_.reset();
  }
  c.SetProxy(nullptr);
}

int64_t KestrelOnlineCheck::NowMs() {
  return std::chrono::duration_cast<KClock::Milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

// Takes effect with the next probe. proxyLock_ is separate from probeLock_, so a change does not
// wait for a running request.
void KestrelOnlineCheck::SetProxy(const char* proxy) {
  KScopedLock lock(proxyLock_);
  proxy_ = proxy ? proxy : "";
}

CStr KestrelOnlineCheck::GetProxy() const {
  KScopedLock lock(proxyLock_);
  return proxy_;
}

void KestrelOnlineCheck::StartRetryThread() {
  std::lock_guard<std::mutex> lock(threadLock_);
  if (stopping_) return;  // the thread's own last failure while it is being stopped
  try {
    Start();  // nothing while it runs
  } catch (const KDException& e) {
    // The caller's own failure matters more; the next question starts the thread again.
    KD_REPORT(2, kReportError, e, "Could not start the online check");
  }
}

void KestrelOnlineCheck::StopRetryThread() {
  {
    std::lock_guard<std::mutex> lock(threadLock_);
    stopping_ = true;
  }
  Stop();  // outside threadLock_: the thread itself may want it while it ends
  std::lock_guard<std::mutex> lock(threadLock_);
  stopping_ = false;
}

void KestrelOnlineCheck::SetOffline() {
  online_.store(false, std::memory_order_release);
  // Without this, a recovery found by the retry thread would let IsOnline trust a success from
  // before the failure.
  lastSuccessMs_.store(kNoSuccess, std::memory_order_release);
  StartRetryThread();
}

KDException* KestrelOnlineCheck::GetLastException() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return lastException_ ? new KDException(*lastException_) : nullptr;
}

namespace {

// The probe's answer, and what may stop it.
struct ProbeReading {
  CStr body;
  const std::function<bool()>* stopped = nullptr;
};

// The length is tested before the append and a chunk goes in whole, so 200 bytes held and 1000
// arriving make 1200.
void OnProbeData(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* reading = static_cast<ProbeReading*>(context.userData);
  // Only the answer's head matters.
  if (reading->body.Length() < 256) reading->body.Append(data, size_t(length));
}

void OnProbeProgress(void* userData, double, double, double, double) {
  auto* reading = static_cast<ProbeReading*>(userData);
  if ((*reading->stopped)()) KD_THROW(xOperationAborted, "The online check was stopped");
}

}  // namespace

bool KestrelOnlineCheck::Probe(const char* proxy, KDException** exception, const std::function<bool()>& stopped) {
  KScopedLock lock(probeLock_);
  http_.SetProxy(proxy);
  try {
    CStr host, path;
    bool https = false;
    GetOnlineCheckLocation(kCheckPath, host, path, https);
    KestrelHTTPResult result;
    // Stays false when the request raises, so IsOnline then makes its short wait; an answer that
    // is merely wrong has already set it back to true.
    probeFinished_.store(false, std::memory_order_release);
    if (stopped) {
      ProbeReading reading;
      reading.stopped = &stopped;
      http_.GetToCallback(result, https, host.c_str(), path.c_str(), nullptr, 0, &OnProbeData, nullptr, &reading,
                          &OnProbeProgress, &reading, kProbeTimeout);
      if (IsHTTPSuccess(result.status)) result.body = reading.body;
    } else {
      http_.Get(result, https, host.c_str(), path.c_str(), nullptr, kProbeTimeout);
    }
    probeFinished_.store(true, std::memory_order_release);
    // A 200 with any other body, such as a network's login page, counts as a failure; the throw
    // below lands in this function's own catch.
    if (result.status == 200 && result.body.StartsWith("OK")) return true;
    KD_THROW(xInvalidOnlineCheckResult, "Online check returned [%d]: %s", result.status,
             TextExcerpt(result.body.c_str(), result.body.Length()));
  } catch (KDException& e) {
    if (exception) {
      // The caller must pass in null or an exception it owns, never an uninitialised pointer; a
      // successful probe leaves it as it was.
      delete *exception;
      *exception = new KDException(e);
    }
  }
  return false;
}

bool KestrelOnlineCheck::TestConnection(const char* proxy, KDException** exception,
                                        const std::function<bool()>& stopped) {
  KestrelOnlineCheck checker;
  return checker.Probe(proxy, exception, stopped);
}

bool KestrelOnlineCheck::ProbeNow(KDException** exception) {
  const CStr proxy = GetProxy();
  const bool ok = Probe(proxy.c_str(), exception);
  online_.store(ok, std::memory_order_release);
  if (ok) {
    lastSuccessMs_.store(NowMs(), std::memory_order_release);
    return true;
  }
  StartRetryThread();
  return false;
}

bool KestrelOnlineCheck::IsOnline(bool allowCached, KDException** exception) {
  if (!probeFinished_.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const bool online = online_.load(std::memory_order_acquire);
  if (allowCached) {
    if (online) {
      const int64_t last = lastSuccessMs_.load(std::memory_order_acquire);
      // The kNoSuccess test comes first because subtracting INT64_MIN would overflow. An age of
      // exactly 1,800,000 ms still counts; 1,800,001 ms leads to a new probe.
      if (last != kNoSuccess && NowMs() - last <= int64_t(kTrustSeconds) * 1000) return true;
      return ProbeNow(exception);
    }
    StartRetryThread();
    return false;
  }
  if (!online && IsRunning()) {
    // The retry thread keeps probing; this answer only updates the flag.
    const CStr proxy = GetProxy();
    const bool ok = Probe(proxy.c_str(), exception);
    online_.store(ok, std::memory_order_release);
    return ok;
  }
  return ProbeNow(exception);
}

void KestrelOnlineCheck::Run() {
  while (!StopRequested() && !online_.load(std::memory_order_acquire)) {
    const int64_t start = NowMs();
    KDException* failure = nullptr;
    const CStr proxy = GetProxy();
    const bool ok = Probe(proxy.c_str(), &failure);
    // lastSuccessMs_ is left alone here, so after SetOffline the next cached question still makes
    // one probe of its own before successes are trusted again.
    online_.store(ok, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(stateLock_);
      // Takes ownership of the copy; a later success keeps the earlier failure.
      if (failure) lastException_.reset(failure);
    }
    if (ok) break;
    // Spaces the starts of the probes, not the gaps between them: a probe of 1200 ms is followed
    // by a sleep of 3800 ms.
    Sleep(static_cast<int>(kRetryMs - (NowMs() - start)));
  }
}
