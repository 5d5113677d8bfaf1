// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/threads/KThreadPool.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

// A pool owner as the system writes them: units of work are plain counts here, and a
// closed gate holds every unit a thread has taken.
struct Owner {
  std::mutex lock;
  std::condition_variable changed;
  int pending = 0;       // guarded by lock
  int entered = 0;       // guarded by lock
  bool gateOpen = true;  // guarded by lock
  std::atomic<int> processed{0};
  std::atomic<int> exited{0};
  std::optional<KThreadPool> pool{std::in_place, "TestPool"};  // last: its threads use the rest

  void Post() {
    {
      std::lock_guard<std::mutex> guard(lock);
      pending++;
    }
    pool->Post();
  }
  void SetGate(bool open) {
    {
      std::lock_guard<std::mutex> guard(lock);
      gateOpen = open;
    }
    changed.notify_all();
  }
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 10s, [&] { return entered >= n; });
  }

  static intptr_t Entry(void* p) {
    Owner* self = static_cast<Owner*>(p);
    while (self->pool->WaitForWork()) {
      std::unique_lock<std::mutex> guard(self->lock);
      if (self->pending == 0) continue;
      self->pending--;
      self->entered++;
      self->changed.notify_all();
      self->changed.wait(guard, [&] { return self->gateOpen; });
      self->processed++;
    }
    self->exited++;
    return 0;
  }
  int Start(int initial, int maximum) { return pool->Start(initial, maximum, Entry, this); }
};

TEST(KThreadPool, PostStartsAThreadOnlyWhenNoneIsIdleAndBelowTheMaximum) {
  Owner idle;
  EXPECT_EQ(idle.Start(3, 5), 3);
  ASSERT_TRUE(Eventually([&] { return idle.pool->IdleCount() == 3; }));
  idle.Post();
  ASSERT_TRUE(Eventually([&] { return idle.processed == 1; }));
  EXPECT_EQ(idle.pool->ThreadCount(), 3);

  Owner busy;
  busy.Start(1, 2);
  busy.SetGate(false);
  ASSERT_TRUE(Eventually([&] { return busy.pool->IdleCount() == 1; }));
  busy.Post();
  ASSERT_TRUE(busy.AwaitEntered(1));
  busy.Post();  // none idle, below the maximum: one more thread
  ASSERT_TRUE(busy.AwaitEntered(2));
  EXPECT_EQ(busy.pool->ThreadCount(), 2);
  busy.Post();  // at the maximum: only a signal
  EXPECT_EQ(busy.pool->ThreadCount(), 2);
  busy.SetGate(true);
  ASSERT_TRUE(Eventually([&] { return busy.processed == 3; }));
  EXPECT_EQ(busy.pool->ThreadCount(), 2);
}

// Posts in quick succession while one thread is idle: the idle thread can take only one
// of them, so each further unit starts a thread.
TEST(KThreadPool, ABurstOfPostsStartsAThreadForEachUnitTheIdleThreadsCannotTake) {
  Owner busy;
  busy.Start(1, 8);
  busy.SetGate(false);
  ASSERT_TRUE(Eventually([&] { return busy.pool->IdleCount() == 1; }));
  for (int i = 0; i < 6; i++) busy.Post();
  EXPECT_TRUE(busy.AwaitEntered(6));
  EXPECT_EQ(busy.pool->ThreadCount(), 6);
  busy.SetGate(true);
  ASSERT_TRUE(Eventually([&] { return busy.processed == 6; }));
}

TEST(KThreadPool, ShutdownWithoutLimitWaitsUntilEveryThreadHasLeft) {
  Owner owner;
  owner.Start(3, 3);
  ASSERT_TRUE(Eventually([&] { return owner.pool->IdleCount() == 3; }));
  owner.pool->Shutdown(0);
  EXPECT_EQ(owner.exited.load(), 3);
  EXPECT_EQ(owner.pool->ThreadCount(), 0);
  EXPECT_EQ(owner.pool->IdleCount(), 0);
}

// The pool used to be destroyable while its threads still ran.
TEST(KThreadPool, DestructorWaitsForThreadsStillBusyAfterATimedOutShutdown) {
  ManualClock clock;
  Owner owner;
  owner.Start(1, 1);
  owner.SetGate(false);
  owner.Post();
  ASSERT_TRUE(owner.AwaitEntered(1));
  GuardedThread stopper([&] { owner.pool->Shutdown(30000); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(30000);
  stopper.join();
  EXPECT_EQ(owner.pool->ThreadCount(), 0);
  EXPECT_EQ(owner.pool->IdleCount(), 0);
  EXPECT_EQ(owner.exited.load(), 0);  // still busy
  owner.SetGate(true);
  owner.pool.reset();
  EXPECT_EQ(owner.exited.load(), 1);
  EXPECT_EQ(owner.processed.load(), 1);
}

TEST(KThreadPool, DestructorShutsDownAPoolItsOwnerNeverStopped) {
  Owner owner;
  owner.Start(2, 4);
  ASSERT_TRUE(Eventually([&] { return owner.pool->IdleCount() == 2; }));
  owner.Post();
  ASSERT_TRUE(Eventually([&] { return owner.processed == 1; }));
  owner.pool.reset();
  EXPECT_EQ(owner.exited.load(), 2);
}

TEST(KThreadPool, FailedThreadCreationIsReportedAndNotCounted) {
  Owner owner;
  SetThreadCreationFailure(EAGAIN);
  EXPECT_EQ(owner.Start(1, 2), -EAGAIN);
  owner.Post();
  EXPECT_EQ(owner.pool->ThreadCount(), 0);
  SetThreadCreationFailure(0);
  owner.Post();  // starts a thread, which finds both units
  ASSERT_TRUE(Eventually([&] { return owner.processed == 2; }));
  EXPECT_EQ(owner.pool->ThreadCount(), 1);
}

}  // namespace
