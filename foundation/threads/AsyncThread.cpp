/*
 * Runs a subclass's Run on a named pthread and manages its start, stop and join through three
 * atomic flags. Start sets running_ and the thread clears it when the body ends, while joinable_
 * stays set until the thread has been joined. A stop request sets stopRequested_ and wakes
 * sleepers, and Stop then waits for the body to return.
 */
#include "foundation/threads/AsyncThread.h"

#include <sched.h>

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/KestrelThread.h"
#include "foundation/threads/OnlineWait.h"

namespace {

constexpr int kSleepStepMs = 250;

}  // namespace

AsyncThread::AsyncThread(const char* name) : name_(name) {}

AsyncThread::~AsyncThread() {
  if (IsRunning()) {
    stopRequested_.store(true, std::memory_order_release);
    WakeSleep();
    WakeStoppableWaits();
  }
  // Applies to a finished body too: joinable_ outlasts running_, and an unjoined thread would keep
  // its resources.
  if (joinable_.load(std::memory_order_acquire)) pthread_join(thread_, nullptr);
}

void AsyncThread::Start(bool raisePriority) {
  if (IsRunning()) return;
  Join();  // a body that has returned leaves a thread to collect

  pthread_attr_t attributes;
  pthread_attr_t* useAttributes = nullptr;
  if (raisePriority && pthread_attr_init(&attributes) == 0) {
    useAttributes = &attributes;
    int policy = SCHED_OTHER;
    struct sched_param param {};
    if (pthread_attr_getschedpolicy(&attributes, &policy) == 0 &&
        pthread_attr_getschedparam(&attributes, &param) == 0 &&
        param.sched_priority + 2 <= sched_get_priority_max(policy)) {
      // Reached only if the policy has room: with priority 0 and maximum 0, 0 + 2 exceeds it and
      // the default stays.
      param.sched_priority += 2;
      pthread_attr_setschedparam(&attributes, &param);
    }
  }

  // Set before the thread exists: a short body may clear running_ before creation returns, and a
  // later store would undo that.
  running_.store(true, std::memory_order_release);
  stopRequested_.store(false, std::memory_order_release);
  joinable_.store(true, std::memory_order_release);
  const int rc = CreateNamedThread(name_.c_str(), &thread_, useAttributes, ThreadMain, this);
  if (useAttributes) pthread_attr_destroy(useAttributes);
  if (rc != 0) {
    // Rolled back so that no later Join waits for a thread that was never created.
    running_.store(false, std::memory_order_release);
    joinable_.store(false, std::memory_order_release);
    char text[128];
    KD_THROW(xFailed, "Could not start thread %s: %s (%d)", name_, strerror_r(rc, text, sizeof text), rc);
  }
}

void AsyncThread::RequestStop() {
  stopRequested_.store(true, std::memory_order_release);
  WakeSleep();
  // A body waiting for the network tests its stop again.
  WakeStoppableWaits();
}

void AsyncThread::Stop() {
  RequestStop();
  Join();
}

void AsyncThread::Join() {
  if (!joinable_.load(std::memory_order_acquire)) return;
  pthread_join(thread_, nullptr);
  joinable_.store(false, std::memory_order_release);
}

void AsyncThread::Sleep(int milliseconds) {
  if (milliseconds <= 0 || StopRequested()) return;
  // Rounds up to whole steps: 600 ms gives (600 + 249) / 250 = 3 steps, or 750 ms.
  const int steps = (milliseconds + kSleepStepMs - 1) / kSleepStepMs;
  std::unique_lock<std::mutex> lock(sleepLock_);
  KClock::Current().WaitFor(sleepWake_, lock, KClock::Milliseconds(int64_t(steps) * kSleepStepMs),
                            [this] { return StopRequested(); });
}

void AsyncThread::WakeSleep() {
  // Taking the lock orders the flag before a sleeper's test of it.
  std::lock_guard<std::mutex> lock(sleepLock_);
  sleepWake_.notify_all();
}

intptr_t AsyncThread::ThreadMain(void* p) {
  AsyncThread* self = static_cast<AsyncThread*>(p);
  try {
    self->Run();
  } catch (const KDException& e) {
    // Reporting may throw as well, and no exception may leave the thread's entry function.
    try {
      KD_REPORT(2, kReportError, e, "Background operation failed");
    } catch (...) {
    }
  } catch (...) {
  }
  self->running_.store(false, std::memory_order_release);
  return 0;
}
