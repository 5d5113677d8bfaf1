// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "foundation/port/KestrelLog.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KestrelThread.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/RecordingSyslog.h"

namespace {

using namespace std::chrono_literals;

// Runs the given function as the thread's body and passes itself in, so that a test can call Sleep
// and StopRequested from inside.
class TestThread : public AsyncThread {
 public:
  explicit TestThread(std::function<void(TestThread&)> body) : AsyncThread("TestThread"), body_(std::move(body)) {}
  // The stop has to happen here: body_ is destroyed before the base class destructor runs, and the
  // thread may still be executing it.
  ~TestThread() override { Stop(); }
  using AsyncThread::Sleep;

 protected:
  void Run() override { body_(*this); }

 private:
  std::function<void(TestThread&)> body_;
};

// Waits in real time for a flag another thread sets; false after 10 s.
bool AwaitFlag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10000 && !flag.load(); i++) std::this_thread::sleep_for(1ms);
  // Reads the flag once more, so that a change during the last sleep still counts.
  return flag.load();
}

class ThreadLog : public RecordingLogTest {};

// A report needs both a KDException and a debug level of at least 2. Level 1 yields none, and
// neither does another exception type at level 5.
TEST_F(ThreadLog, BodyThatThrowsEndsWithRunningClearedAndIsReportedFromLevelTwo) {
  const struct {
    int level;
    bool systemError;  // a KDException, else another exception
    size_t reports;
  } cases[] = {{2, true, 1}, {5, true, 1}, {1, true, 0}, {5, false, 0}};
  for (const auto& c : cases) {
    SetDebugLevel(c.level);
    // Only the growth is compared, because the recorder keeps the reports of earlier rows.
    const size_t before = events_.Reports().size();
    TestThread thread([&](TestThread&) {
      if (c.systemError) KD_THROW(xFileNotFound, "missing");
      throw std::runtime_error("other");
    });
    thread.Start();
    // The join must come first; before it the body could still be running, and the flag and the
    // reports would not be final.
    thread.Join();
    EXPECT_FALSE(thread.IsRunning());
    const auto reports = events_.Reports();
    ASSERT_EQ(reports.size() - before, c.reports) << "level " << c.level;
    if (c.reports) {
      EXPECT_EQ(reports.back().message, "Background operation failed");
      EXPECT_EQ(reports.back().type, kReportError);
      EXPECT_EQ(reports.back().code, xFileNotFound);
    }
  }
}

TEST_F(ThreadLog, ExceptionEscapingAPlainThreadIsReportedWithError) {
  SetDebugLevel(2);
  pthread_t handle;
  ASSERT_EQ(CreateNamedThread(
                "Plain", &handle, nullptr, [](void*) -> intptr_t { KD_THROW(xFileOpenFailed, "x"); }, nullptr),
            0);
  // Preset to a non-null value, so that the null found below must come from the ended thread.
  void* result = reinterpret_cast<void*>(1);
  pthread_join(handle, &result);
  EXPECT_EQ(result, nullptr);
  const auto reports = events_.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "Error");
  EXPECT_EQ(reports[0].code, xFileOpenFailed);
}

TEST(AsyncThread, SleepWakesOnAStopRequestWithoutWaitingForTime) {
  ManualClock clock;  // never advanced: only the stop request can end the sleep
  std::atomic<bool> sleeping{false};
  TestThread thread([&](TestThread& self) {
    sleeping = true;
    self.Sleep(60000);
  });
  thread.Start();
  // The flag is set just before the sleep begins, so it does not prove that the thread is waiting.
  // The waiter count on the next line closes that gap.
  ASSERT_TRUE(AwaitFlag(sleeping));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  thread.Stop();  // would never return if the sleep waited for the clock
  EXPECT_FALSE(thread.IsRunning());
}

// Sleep rounds up to steps of 250 ms: 600 ms needs three of them, so the thread wakes at 750 and
// not at 600. Zero and negative times return without waiting for the clock, or the first flag
// would never be set here.
TEST(AsyncThread, SleepLastsWholeQuarterSecondStepsAndNoneForZero) {
  ManualClock clock;
  std::atomic<bool> shortOnesDone{false};
  std::atomic<bool> done{false};
  TestThread thread([&](TestThread& self) {
    self.Sleep(0);
    self.Sleep(-5);
    shortOnesDone = true;
    self.Sleep(600);  // three steps: 750 ms
    done = true;
  });
  thread.Start();
  ASSERT_TRUE(AwaitFlag(shortOnesDone));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(600);
  // Gives the thread the chance to react to the new time; checked too early, the next two
  // expectations would pass even if the sleep were about to end.
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(clock.Waiters(), 1);
  EXPECT_FALSE(done.load());
  // 600 + 150 reaches the end of the third step exactly.
  clock.Advance(150);
  thread.Join();
  EXPECT_TRUE(done.load());
}

TEST(AsyncThread, StartWhileRunningStartsNoSecondThreadAndRestartsAfterwards) {
  std::atomic<int> runs{0};
  TestThread thread([&](TestThread& self) {
    runs++;
    while (!self.StopRequested()) self.Sleep(250);
  });
  thread.Stop();  // never started: returns at once
  thread.Start();
  thread.Start();
  EXPECT_TRUE(thread.IsRunning());
  thread.Stop();
  // Counted after the stop, when the body has ended; a second thread would have made it 2.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(thread.IsRunning());
  thread.Start();
  // The stop follows the start at once, yet the body is expected to run and count itself before it
  // sees the request.
  thread.Stop();
  EXPECT_EQ(runs.load(), 2);
}

TEST(AsyncThread, FailedThreadCreationClearsTheFlagsAndThrows) {
  TestThread thread([](TestThread&) {});
  // Makes thread creation fail with the error that pthread_create gives when resources run out.
  SetThreadCreationFailure(EAGAIN);
  try {
    thread.Start();
    ADD_FAILURE() << "no exception";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xFailed);
  }
  // The failure setting lies outside the thread object, so it would also hit the start below and
  // later tests if it stayed.
  SetThreadCreationFailure(0);
  EXPECT_FALSE(thread.IsRunning());
  thread.Stop();  // nothing to join
  // A failed start must leave the object usable for another attempt.
  thread.Start();
  thread.Join();
}

TEST(AsyncThread, DestroyingARunningThreadStopsIt) {
  // Declared outside the inner block, because the thread uses it until the destructor has stopped
  // it.
  std::atomic<bool> started{false};
  {
    TestThread thread([&](TestThread& self) {
      started = true;
      while (!self.StopRequested()) self.Sleep(60000);
    });
    thread.Start();
    ASSERT_TRUE(AwaitFlag(started));
  }
  // Getting here is the result: a destructor that did not wake the 60 s sleep would hold the test
  // up.
  SUCCEED();
}

}  // namespace
