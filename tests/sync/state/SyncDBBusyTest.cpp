// The sync database against another process that holds the file (the sqlite3 command
// line inside BEGIN EXCLUSIVE): an operation tries 16 times with growing random pauses on
// the injectable clock, then fails; a lock given up meanwhile lets it succeed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/ManualClock.h"
#include "tests/sync/state/SqliteLocker.h"
#include "tests/sync/state/SyncDBTestSupport.h"

namespace {

// The pauses after failed attempts 1 to 15 of 16 that rand() gives after srand(seed).
std::vector<int> PausesOfSeed(unsigned seed) {
  std::srand(seed);
  std::vector<int> pauses;
  for (int n = 1; n <= 15; n++) pauses.push_back(std::rand() % (n * 100));
  std::srand(seed);
  return pauses;
}

// Runs an operation on a thread of its own and keeps how it ended.
class Worker {
 public:
  template <class F>
  explicit Worker(F operation)
      : thread_([this, operation] {
          try {
            operation();
          } catch (const KDException& e) {
            failure_ = e;
          }
          done_ = true;
        }) {}
  ~Worker() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  const std::optional<KDException>& Failure() const { return failure_; }

 private:
  std::optional<KDException> failure_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class SyncDBBusyTest : public SyncDBFolderTest {};

TEST_F(SyncDBBusyTest, LockedThroughoutFailsAfter16AttemptsAndAtMost12SecondsOfPauses) {
  Open();
  SqliteLocker locker(file);
  ManualClock clock;
  const std::vector<int> pauses = PausesOfSeed(20240611);
  int64_t total = 0;
  int waits = 0;
  {
    Worker worker([&] { db.InsertFile("/x/a", 1, 1); });
    // Ends the operation's pauses on a failure below, so the worker can be joined.
    struct Unblock {
      ManualClock& clock;
      Worker& worker;
      ~Unblock() {
        while (!worker.Done()) {
          clock.Advance(100000);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    } unblock{clock, worker};
    for (int pause : pauses) {
      if (pause == 0) continue;  // no pause at all
      ASSERT_TRUE(clock.AwaitWaiters(1)) << "pause " << waits + 1 << " never began";
      const int64_t finished = clock.FinishedWaits();
      clock.Advance(pause - 1);  // a millisecond short: it goes on
      ASSERT_TRUE(clock.AwaitSettled());
      ASSERT_EQ(clock.FinishedWaits(), finished) << "pause " << waits + 1 << " was shorter than " << pause;
      clock.Advance(1);  // exactly the pause: it ends
      for (int i = 0; i < 10000 && clock.FinishedWaits() == finished; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(clock.FinishedWaits(), finished + 1) << "pause " << waits + 1 << " lasted longer than " << pause;
      total += pause;
      waits++;
    }
    for (int i = 0; i < 10000 && !worker.Done() && clock.Waiters() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(worker.Done()) << "the operation went on after 16 attempts";
    worker.Join();
    ASSERT_TRUE(worker.Failure()) << "the operation succeeded under the lock";
    EXPECT_EQ(worker.Failure()->code, xDatabaseFailure);
    EXPECT_NE(std::string(worker.Failure()->errorDetails.c_str()).find("database is locked"), std::string::npos)
        << worker.Failure()->errorDetails.c_str();
  }
  EXPECT_EQ(clock.FinishedWaits(), waits);  // no pause beyond the 15th
  EXPECT_EQ(clock.Elapsed(), total);
  EXPECT_LE(total, 12000);
  locker.Release();
  EXPECT_FALSE(db.GetFileRecord("/x/a"));
}

TEST_F(SyncDBBusyTest, LockGivenUpMidwayLetsTheOperationSucceed) {
  Open();
  SqliteLocker locker(file);
  ManualClock clock;
  PausesOfSeed(20240611);
  Worker worker([&] { db.InsertFile("/x/a", 1, 1); });
  // The operation met the lock and pauses before its next attempt; the lock goes, then
  // the pause ends (none is longer than 1.5 s).
  ASSERT_TRUE(clock.AwaitWaiters(1));
  locker.Release();
  clock.Advance(1500);
  worker.Join();
  EXPECT_EQ(clock.FinishedWaits(), 1);
  ASSERT_FALSE(worker.Failure()) << worker.Failure()->errorDetails.c_str();
  const std::optional<SyncFileRecord> record = db.GetFileRecord("/x/a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lastModified, 1);
}

}  // namespace
