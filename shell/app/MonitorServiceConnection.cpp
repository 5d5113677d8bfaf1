/*
 * Runs a three-state loop on its own thread: idle waits on stateChanged_, introducing sends one
 * Hello, and polling asks for events and then waits on wakeup_. The owner calls Begin, stores the
 * login with SetHello and moves the thread on with SetState; the thread itself only falls back to
 * idle and posts the outcome. The login and the Hello answers are shared under stateLock_, the
 * state and the times as atomics.
 */
#include "shell/app/MonitorServiceConnection.h"

#include <chrono>

#include "foundation/port/KestrelLog.h"
#include "foundation/threads/KClock.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"

namespace {

constexpr int kIdleWaitMilliseconds = 1000;

bool IsLinkFailure(const KDException& e) {
  return e.code == xServiceTransport || e.code == xMethodCallBeforeHello || e.code == xGatewayTransport;
}

}  // namespace

MonitorServiceConnection::MonitorServiceConnection(IServiceConnectionOwner& owner)
    : AsyncThread("KDMAsyncServiceConnection"), owner_(owner) {}

MonitorServiceConnection::~MonitorServiceConnection() { Stop(); }

int64_t MonitorServiceConnection::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(KClock::Current().Now().time_since_epoch()).count();
}

// An ended thread is joined and its leftovers are cleared before Start; otherwise the new run
// could begin in the old state or with an early wake-up.
void MonitorServiceConnection::Begin() {
  if (IsRunning()) return;
  Join();
  wakeup_.Release();
  state_.store(kIdle);
  Start();
}

void MonitorServiceConnection::SetState(int state) {
  if (!IsRunning()) KD_THROW(xFailed, "Attempt to set state when async service connection not running.");
  KD_LOG(4, "Async service connection state %d -> %d\n", state_.load(), state);
  // Set before the state, so IsStalled cannot see kPoll together with the start time of an earlier
  // spell of polling.
  if (state == kPoll) lastPollStartMs_.store(NowMs());
  {
    // Changed under the lock of the idle wait; otherwise the notice could fall between that wait's
    // test and its sleep, and be missed for up to a second.
    std::lock_guard<std::mutex> guard(stateLock_);
    state_.store(state);
  }
  stateChanged_.notify_all();
}

void MonitorServiceConnection::SetHello(const CStr& password, const CStr& token) {
  std::lock_guard<std::mutex> guard(stateLock_);
  password_ = password;
  token_ = token;
}

bool MonitorServiceConnection::IsStalled() const {
  if (state_.load() != kPoll) return false;
  // The division drops part seconds: a wait of 5000 gives (5 + 10) * 1000 = 15000 ms, a wait of
  // 500 gives (0 + 10) * 1000 = 10000 ms.
  const int64_t limitMs = (int64_t(currentWait_.load()) / 1000 + 10) * 1000;
  return NowMs() - lastPollStartMs_.load() > limitMs;
}

void MonitorServiceConnection::RequestStop() {
  AsyncThread::RequestStop();
  // The stop is recorded first, so a woken thread finds it. This signal ends the wait in Poll, the
  // notice below the idle one; taking the lock in between lets a thread that has just tested the
  // flag fall asleep before it is notified.
  wakeup_.Signal();
  { std::lock_guard<std::mutex> guard(stateLock_); }
  stateChanged_.notify_all();
}

void MonitorServiceConnection::Run() {
  KD_LOG(4, "Async service connection started\n");
  while (!StopRequested()) {
    try {
      Body();
    } catch (const KDException& e) {
      KD_REPORT(0, kReportError, e, "Uncaught KDException in async service connection");
      Sleep(1000);
    } catch (...) {
      KD_LOG(2, "Uncaught exception in async service connection\n");
      Sleep(1000);
    }
  }
  KD_LOG(4, "Async service connection stopped\n");
}

void MonitorServiceConnection::Body() {
  while (!StopRequested()) {
    switch (state_.load()) {
      case kIntroduce:
        Introduce();
        break;
      case kPoll:
        Poll();
        break;
      default: {
        // Idle: until the owner sets another state (or a second has passed).
        std::unique_lock<std::mutex> lock(stateLock_);
        KClock::Current().WaitFor(stateChanged_, lock, std::chrono::milliseconds(kIdleWaitMilliseconds),
                                  [this] { return state_.load() != kIdle || StopRequested(); });
        break;
      }
    }
  }
}

CStr MonitorServiceConnection::AdminGroup() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return CStr(adminGroup_.View());
}

bool MonitorServiceConnection::Observer() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return observer_;
}

void MonitorServiceConnection::Introduce() {
  CStr password, token;
  {
    // Copied out so that the lock is not held during Send, which would make SetHello or AdminGroup
    // wait for the network.
    std::lock_guard<std::mutex> guard(stateLock_);
    password = password_;
    token = token_;
  }
  try {
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", KDServiceProxy::kMajorVersion);
    hello.AddParam("minor", KDServiceProxy::kMinorVersion);
    hello.AddParam("password", password);
    if (!token.IsEmpty()) hello.AddParam("token", token);
    hello.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(hello, response, kHelloTimeoutSeconds);
    CStr group;
    if (response.HasParam("adminGroup")) response.GetStringParam("adminGroup", group);
    const bool observer = response.HasParam("observer") && response.GetBoolParam("observer");
    // Both are replaced by each answer, so a field left out gives an empty group or false, not the
    // value of an earlier Hello.
    std::lock_guard<std::mutex> guard(stateLock_);
    adminGroup_ = group;
    observer_ = observer;
  } catch (const KDException& e) {
    if (StopRequested()) return;
    state_.store(kIdle);
    owner_.PostConnectFailed(e);
    return;
  }
  if (StopRequested()) return;
  // Idle comes before the post: the owner may react with SetState at once, and a later store would
  // wipe that state out.
  state_.store(kIdle);
  owner_.PostConnected();
}

bool MonitorServiceConnection::LeavePolling() {
  std::lock_guard<std::mutex> guard(stateLock_);
  int polling = kPoll;
  // If the owner has just set kIntroduce, the exchange fails, kIntroduce stands and Poll drops its
  // finding.
  return state_.compare_exchange_strong(polling, kIdle);
}

void MonitorServiceConnection::Poll() {
  lastPollStartMs_.store(NowMs());
  try {
    if (const std::shared_ptr<KDManagerProxy> proxy = owner_.PollProxy()) {
      int64_t loggerTime = owner_.LastLoggerTime().load();
      const bool pending = proxy->PollEvents(loggerTime, &owner_.MonitorData());
      // Reached only when PollEvents returns; after an exception the next poll starts from the old
      // time.
      owner_.LastLoggerTime().store(loggerTime);
      if (pending) owner_.PostEventsPending();
      if (owner_.StartupPending()) {
        std::unique_ptr<KDException> failure;
        if (proxy->IsOnline(false, &failure)) owner_.PostServiceOnline();
      }
    }
  } catch (const KDException& e) {
    if (StopRequested()) return;
    if (e.FindCode(xBadObjectHandle)) {
      // A state set meanwhile (a reconnect's introduction) is newer than this poll's finding.
      if (!LeavePolling()) return;
      if (owner_.SessionReady()) KD_REPORT(2, kReportError, e, "Another client has connected to the service");
      // Posted with or without a session, whereas a link failure without a session just lets
      // polling go on.
      owner_.PostTakenOver();
      return;
    }
    if (IsLinkFailure(e)) {
      if (owner_.SessionReady()) {
        if (!LeavePolling()) return;
        KD_REPORT(2, kReportError, e, "Error communicating with service");
        owner_.PostLinkDropped();
        return;
      }
    }
    // Anything else: polling goes on.
  }
  const int interval = pollInterval_.load();
  // Kept apart from pollInterval_, which may change during the wait: a wait of 5000 keeps its
  // 15-second limit after the interval drops to 500.
  currentWait_.store(interval);
  wakeup_.WaitTimeout(interval);
}
