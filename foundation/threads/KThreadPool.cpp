#include "foundation/threads/KThreadPool.h"

#include "foundation/threads/KAtomic.h"
#include "foundation/threads/KClock.h"

KThreadPool::KThreadPool(const char* name) : name_(name) {}

KThreadPool::~KThreadPool() { JoinAll(); }

void KThreadPool::Signal(int64_t n) {
  if (n <= 0) return;
  int64_t waiters;
  {
    std::lock_guard<std::mutex> lock(workLock_);
    work_ += n;
    waiters = workWaiters_;
  }
  if (waiters == 0) return;
  if (n == 1)
    workReady_.notify_one();
  else
    workReady_.notify_all();
}

int KThreadPool::Start(int initialThreads, int maxThreads, KThreadEntry entry, void* argument) {
  JoinAll();
  {
    // Signals of an earlier run that no thread took are dropped.
    std::lock_guard<std::mutex> lock(workLock_);
    work_ = 0;
  }
  shuttingDown_.store(false, std::memory_order_release);
  idle_.store(0, std::memory_order_release);
  threads_.store(0, std::memory_order_release);
  signalled_.store(0, std::memory_order_release);
  maxThreads_ = maxThreads;
  entry_ = entry;
  argument_ = argument;
  int result = 0;
  for (int i = 0; i < initialThreads; i++) result = SpawnThread();
  return result;
}

int KThreadPool::CreatePoolThread() {
  pthread_t handle;
  const int rc = CreateNamedThread(name_.c_str(), &handle, nullptr, entry_, argument_);
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(lock_);
    handles_.push_back(handle);
  }
  return rc;
}

int KThreadPool::SpawnThread() {
  const int rc = CreatePoolThread();
  if (rc != 0) return -rc;
  return static_cast<int>(AtomicIncrement64(threads_));
}

void KThreadPool::Post() {
  // An idle thread that an earlier Post has already woken is no longer free: compare the
  // idle threads with the units not yet taken, this one included.
  const int64_t untaken = signalled_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (IdleCount() < untaken) {
    // Reserve a place below the maximum before starting, so that concurrent posts
    // cannot start more threads than allowed.
    int64_t count = threads_.load(std::memory_order_acquire);
    while (count < maxThreads_ && !threads_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
    }
    if (count < maxThreads_ && CreatePoolThread() != 0) AtomicDecrement64(threads_);
  }
  Signal(1);
}

bool KThreadPool::WaitForWork() {
  if (!shuttingDown_.load(std::memory_order_acquire)) {
    AtomicIncrement64(idle_);
    {
      std::unique_lock<std::mutex> lock(workLock_);
      workWaiters_++;
      workReady_.wait(lock, [this] { return work_ > 0; });
      workWaiters_--;
      work_--;
    }
    AtomicDecrement64(idle_);
    if (!shuttingDown_.load(std::memory_order_acquire)) {
      int64_t untaken = signalled_.load(std::memory_order_acquire);
      while (untaken > 0 && !signalled_.compare_exchange_weak(untaken, untaken - 1, std::memory_order_acq_rel)) {
      }
      return true;
    }
  }
  // Leaving; a thread that outlived a timed-out Shutdown finds the count at 0 already.
  int64_t count = threads_.load(std::memory_order_acquire);
  while (count > 0 && !threads_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
  }
  std::lock_guard<std::mutex> lock(lock_);
  threadLeft_.notify_all();
  return false;
}

void KThreadPool::Shutdown(int64_t milliseconds) {
  shuttingDown_.store(true, std::memory_order_release);
  Signal(ThreadCount());
  bool allLeft;
  {
    std::unique_lock<std::mutex> lock(lock_);
    const auto gone = [this] { return ThreadCount() <= 0; };
    if (milliseconds > 0) {
      allLeft = KClock::Current().WaitFor(threadLeft_, lock, KClock::Milliseconds(milliseconds), gone);
    } else {
      threadLeft_.wait(lock, gone);
      allLeft = true;
    }
  }
  idle_.store(0, std::memory_order_release);
  threads_.store(0, std::memory_order_release);
  // Threads that have left WaitForWork are ending; collect them now. Busy ones are
  // collected by the next Start or the destructor.
  if (allLeft) JoinAll();
}

void KThreadPool::JoinAll() {
  std::vector<pthread_t> handles;
  {
    std::lock_guard<std::mutex> lock(lock_);
    handles.swap(handles_);
  }
  if (handles.empty()) return;
  shuttingDown_.store(true, std::memory_order_release);
  Signal(static_cast<int64_t>(handles.size()));
  for (pthread_t handle : handles) pthread_join(handle, nullptr);
}
