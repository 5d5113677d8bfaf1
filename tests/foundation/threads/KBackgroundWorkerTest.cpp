// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/threads/KBackgroundWorker.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

// The list node base lets the worker queue the job. The counter is held by reference, so a test
// declares it before the worker, whose destruction may still delete queued jobs.
struct TestJob : KestrelListNode<> {
  TestJob(int id, std::atomic<int>& deleted) : id(id), deleted(deleted) {}
  ~TestJob() { deleted++; }
  int id;  // negative ids throw while processed
  std::atomic<int>& deleted;
};

// Records the ids it processes; a closed gate holds every job until opened.
class TestWorker : public KBackgroundWorker<TestJob> {
 public:
  TestWorker() : KBackgroundWorker("TestWorker") {}
  // Stops here because ProcessJob uses lock_ and changed_, which are gone by the time the base
  // destructor runs. A closed gate has to be opened first, or the job being processed cannot end.
  ~TestWorker() override { Stop(); }

  void SetGate(bool open) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      gateOpen_ = open;
    }
    changed_.notify_all();
  }
  // Waits (real time, at most 10 s) until n jobs have entered ProcessJob.
  bool AwaitEntered(int n) {
    std::unique_lock<std::mutex> lock(lock_);
    // Returns the condition's final value, so false means that the time ran out with fewer than n
    // jobs entered.
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  // Returns a copy made under the lock, so a caller can inspect it while the worker goes on.
  std::vector<int> Processed() {
    std::lock_guard<std::mutex> lock(lock_);
    return processed_;
  }

 protected:
  void ProcessJob(TestJob* job) override {
    std::unique_lock<std::mutex> lock(lock_);
    // Entry is counted before the gate and the id is recorded after it. A test can thus wait until
    // a job is in progress and know that it is not finished.
    entered_++;
    changed_.notify_all();
    // The wait releases lock_, which lets SetGate and Processed in while the job is held.
    changed_.wait(lock, [&] { return gateOpen_; });
    processed_.push_back(job->id);
    // The id is already recorded, so jobs that throw appear in the list too. Id -1 throws a
    // KDException and lower ids a standard exception, to cover both kinds.
    if (job->id == -1) KD_THROW(xFailed, "job failed");
    if (job->id < -1) throw std::runtime_error("job failed");
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool gateOpen_ = true;        // guarded by lock_
  int entered_ = 0;             // guarded by lock_
  std::vector<int> processed_;  // guarded by lock_
};

TEST(KBackgroundWorker, ProcessesJobsInOrderAndDeletesThemAlsoWhenTheyThrow) {
  std::atomic<int> deleted{0};
  TestWorker worker;
  worker.Start();
  for (int id : {1, -1, -2, 4}) worker.AddJob(new TestJob(id, deleted));
  // Serves as a barrier: with no time limit it returns true once the queue is worked off, so the
  // results below are final.
  EXPECT_TRUE(worker.Pause(0));
  worker.Resume();
  EXPECT_EQ(worker.Processed(), (std::vector<int>{1, -1, -2, 4}));
  EXPECT_EQ(deleted.load(), 4);
  EXPECT_TRUE(worker.IsRunning());
}

TEST(KBackgroundWorker, PauseOfAWorkerThatDoesNotRunHoldsOffOtherThreadsUntilResume) {
  std::atomic<int> deleted{0};
  {
    TestWorker worker;
    // No thread is running that could work off a queue, so the pause succeeds at once but still
    // holds back jobs from other threads.
    EXPECT_TRUE(worker.Pause(60));
    worker.AddJob(new TestJob(1, deleted));  // the pausing thread itself is not held
    std::atomic<bool> added{false};
    GuardedThread other([&] {
      worker.AddJob(new TestJob(2, deleted));
      added = true;
    });
    // Confirms that the other thread is really held; otherwise the flag could be false merely
    // because that thread had not got going yet.
    ASSERT_TRUE(Eventually([&] { return worker.HeldAdds() == 1; }));
    EXPECT_FALSE(added.load());
    worker.Resume();
    other.join();
    EXPECT_TRUE(added.load());
    EXPECT_EQ(worker.QueuedJobs(), 2);
  }
  EXPECT_EQ(deleted.load(), 2);  // queued jobs die with the worker
}

TEST(KBackgroundWorker, PauseReturnsOnceEveryQueuedJobIsProcessed) {
  std::atomic<int> deleted{0};
  TestWorker worker;
  worker.Start();
  // Closed before the first job is added, so that none can finish before the pause begins.
  worker.SetGate(false);
  for (int id = 1; id <= 3; id++) worker.AddJob(new TestJob(id, deleted));
  ASSERT_TRUE(worker.AwaitEntered(1));
  std::atomic<bool> finished{false};
  bool result = false;
  size_t processedAtReturn = 0;
  GuardedThread pauser([&] {
    result = worker.Pause(60);
    // Taken in the pausing thread right after the return; a count made later by the test could
    // include jobs that ended after the pause did.
    processedAtReturn = worker.Processed().size();
    finished = true;
    worker.Resume();
  });
  ASSERT_TRUE(Eventually([&] { return worker.WaitingPauses() == 1; }));
  EXPECT_FALSE(finished.load());
  worker.SetGate(true);
  pauser.join();
  // The plain variables may be read now because the join orders them after the writes of the
  // pausing thread.
  EXPECT_TRUE(result);
  EXPECT_EQ(processedAtReturn, 3u);
}

TEST(KBackgroundWorker, PauseGivesUpAtItsLimitWhileAJobStillRuns) {
  ManualClock clock;
  std::atomic<int> deleted{0};
  TestWorker worker;
  worker.Start();
  worker.SetGate(false);
  worker.AddJob(new TestJob(1, deleted));
  ASSERT_TRUE(worker.AwaitEntered(1));
  std::atomic<bool> finished{false};
  // Starts as true, so that the false expected at the end has to come from Pause.
  bool result = true;
  GuardedThread pauser([&] {
    result = worker.Pause(60);
    finished = true;
    while (!worker.Processed().size()) std::this_thread::sleep_for(1ms);
    // Resume is called by the thread that paused, also after a pause that gave up, and here only
    // once the job is done.
    worker.Resume();
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The limit is in seconds and the clock counts milliseconds: 59000 leaves the 60 s pause
  // waiting, and another 1000 ends it.
  clock.Advance(59000);
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(clock.Waiters(), 1);
  EXPECT_FALSE(finished.load());
  clock.Advance(1000);
  ASSERT_TRUE(Eventually([&] { return finished.load(); }));
  EXPECT_FALSE(result);
  // Opened only after the result is checked, so that the pause cannot have ended because the job
  // finished.
  worker.SetGate(true);
  pauser.join();
}

// Pause without a limit used to wait forever when a stop came while a job ran: the loop
// then leaves without ever reporting its queue empty.
TEST(KBackgroundWorker, PauseWithoutLimitEndsWhenAStopArrivesWhileAJobRuns) {
  std::atomic<int> deleted{0};
  auto* worker = new TestWorker;  // leaked, with the pausing thread, should Pause hang
  worker->Start();
  worker->SetGate(false);
  worker->AddJob(new TestJob(1, deleted));
  worker->AddJob(new TestJob(2, deleted));
  ASSERT_TRUE(worker->AwaitEntered(1));
  // Shared with the pausing thread, which may outlive this function if it has to be detached.
  auto paused = std::make_shared<std::promise<bool>>();
  std::future<bool> result = paused->get_future();
  GuardedThread pauser([worker, paused] {
    paused->set_value(worker->Pause(0));
    worker->Resume();
  });
  ASSERT_TRUE(Eventually([&] { return worker->WaitingPauses() == 1; }));
  // The stop is requested while job 1 is still held at the gate. In the other order the worker
  // could go on to job 2 and report its queue empty.
  worker->RequestStop();
  worker->SetGate(true);
  if (result.wait_for(10s) != std::future_status::ready) {
    // A join would hang along with the pause, so the thread is let go and the test fails instead.
    pauser.detach();
    FAIL() << "Pause(0) did not return after the stop request";
  }
  EXPECT_FALSE(result.get());  // stopped, not idle: job 2 was never processed
  pauser.join();
  delete worker;
  // One job was deleted after processing, and the other, still queued, went with the worker.
  EXPECT_EQ(deleted.load(), 2);
}

// A stop request used to release the pausing thread's lock from the stopping thread.
TEST(KBackgroundWorker, StopRequestLetsWaitingAddJobThroughWithoutEndingAnotherThreadsPause) {
  std::atomic<int> deleted{0};
  {
    TestWorker worker;
    worker.Start();
    std::atomic<bool> paused{false};
    std::atomic<bool> resume{false};
    // Pause and Resume both run in this thread, which keeps the pause until told to let go.
    GuardedThread pauser([&] {
      EXPECT_TRUE(worker.Pause(0));
      paused = true;
      while (!resume.load()) std::this_thread::sleep_for(1ms);
      worker.Resume();
    });
    ASSERT_TRUE(Eventually([&] { return paused.load(); }));
    std::atomic<bool> added{false};
    GuardedThread adder([&] {
      worker.AddJob(new TestJob(7, deleted));
      added = true;
    });
    // The add must already be held when the stop is requested, or it might get through without
    // being released by it.
    ASSERT_TRUE(Eventually([&] { return worker.HeldAdds() == 1; }));
    EXPECT_FALSE(added.load());
    worker.RequestStop();
    // The join comes before the resume flag is set, so only the stop request can have let the add
    // through.
    adder.join();
    EXPECT_TRUE(added.load());
    // The pause is still in force here; its own thread ends it, undisturbed by the stop request.
    resume = true;
    pauser.join();
  }
  // The count is 1 whether job 7 was processed or was still waiting when the worker went.
  EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
