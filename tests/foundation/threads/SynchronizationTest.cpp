// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/threads/KAtomic.h"
#include "foundation/threads/KCondition.h"
#include "foundation/threads/KSemaphore.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

TEST(KSemaphore, CountsSignals) {
  KSemaphore semaphore;
  semaphore.Create(2);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  // A signal of 0 is accepted and adds nothing, so the count stays at 0.
  semaphore.Signal(0);
  EXPECT_FALSE(semaphore.TryWait());
  // Three units are added, and the wait without limit, the wait of 0 ms and the try each take one.
  // The fourth attempt finds the count at 0.
  semaphore.Signal(3);
  semaphore.Wait();
  EXPECT_TRUE(semaphore.WaitTimeout(0));
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.WaitTimeout(0));
  semaphore.Signal(2);
  // Release drops the two units signalled just before, so the try that follows finds none.
  semaphore.Release();
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(KSemaphore, WaitTimeoutEndsWithASignalOrAtItsLimit) {
  ManualClock clock;
  KSemaphore semaphore;
  std::atomic<int> result{-1};
  GuardedThread waiter([&] { result = semaphore.WaitTimeout(500) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // 499 of the 500 ms leaves the waiter one short of its limit: it must still be waiting and
  // result must still be -1. The last millisecond ends the wait with 0.
  clock.Advance(499);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(clock.Waiters(), 1);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  GuardedThread signalled([&] { result = semaphore.WaitTimeout(500) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  semaphore.Signal();
  signalled.join();
  EXPECT_EQ(result.load(), 1);
  // The wait that answered true took the only unit with it, so none is left over.
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(KSemaphore, WaitWithoutLimitTakesASignalFromAnotherThread) {
  KSemaphore semaphore;
  GuardedThread signaller([&] { semaphore.Signal(); });
  semaphore.Wait();
  signaller.join();
  EXPECT_FALSE(semaphore.TryWait());
}

// A hand-over record on the waiter's stack: once its wait returns the waiter lets the
// semaphore go at once, while the signalling thread may still be inside Signal.
TEST(KSemaphore, AWaiterMayDestroyItAsSoonAsItsWaitReturns) {
  for (int i = 0; i < 2000; i++) {
    auto* semaphore = new KSemaphore(0);
    GuardedThread signaller([semaphore] { semaphore->Signal(); });
    semaphore->Wait();
    delete semaphore;
    signaller.join();
  }
}

TEST(KCondition, WaitEndsWhenTheConditionHoldsOrAtItsLimit) {
  ManualClock clock;
  KCondition condition;
  bool ready = false;  // guarded by condition
  condition.Lock();
  GuardedThread timedOut([&] {
    condition.Lock();
    // This limit counts in seconds: 2 here runs out when the clock has advanced 2000 ms.
    const bool result = condition.Wait(2, [&] { return ready; });
    condition.Unlock();
    EXPECT_FALSE(result);
  });
  condition.Unlock();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(2000);
  timedOut.join();

  std::atomic<int> looks{0};
  GuardedThread signalled([&] {
    condition.Lock();
    // A limit of 0 waits for as long as it takes, unlike WaitTimeout(0) of the semaphore, which
    // answers at once.
    EXPECT_TRUE(condition.Wait(0, [&] {
      looks++;
      return ready;
    }));
    condition.Unlock();
  });
  // Once the waiter has found the condition false, the mutex comes free only when it waits.
  ASSERT_TRUE(Eventually([&] { return looks.load() > 0; }));
  condition.Lock();
  ready = true;
  condition.Signal();
  condition.Unlock();
  signalled.join();
}

TEST(AtomicCounters, IncrementAndDecrementAnswerTheNewValueAcrossThreads) {
  std::atomic<int64_t> counter{0};
  EXPECT_EQ(AtomicIncrement64(counter), 1);
  EXPECT_EQ(AtomicDecrement64(counter), 0);
  EXPECT_EQ(AtomicDecrement64(counter), -1);
  counter = 0;
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  std::vector<GuardedThread> threads;
  std::atomic<int64_t> highest{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        const int64_t v = AtomicIncrement64(counter);
        int64_t seen = highest.load();
        // Raises highest to v unless another thread has already stored more. A failed exchange
        // reloads seen, so the loop ends once v is stored or overtaken.
        while (v > seen && !highest.compare_exchange_weak(seen, v)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.load(), kThreads * kEach);
  // With 4 threads of 10000 increments the largest answer must be 40000. An increment that
  // answered a value read before or after its own step could miss it.
  EXPECT_EQ(highest.load(), kThreads * kEach);
}

}  // namespace
