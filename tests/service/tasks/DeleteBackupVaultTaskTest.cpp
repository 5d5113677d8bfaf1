// kd-test-labels: threads
// Deleting a backup vault through a disk's vault deletion: a 1.0 disk (which keeps no
// vaults) counts the attempts, and answers as scripted where a case needs another answer.
// Pauses are recorded by the task's sleeper, or wait on a clock only the test moves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "service/tasks/DeleteBackupVaultTask.h"
#include "tests/disk/support/SimpleDiskSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingEvents.h"

namespace {

constexpr const char* kVault = "0123456789ABCDEF0123456789ABCDEF";

// A 1.0 disk whose vault deletion is counted; scripted answers (0: success) come first,
// then the format's own.
class CountingVaultDisk : public LegacyMemoryDisk {
 public:
  void DeleteBackupVault(const char* vaultGUID, int64_t logID) override {
    attempts++;
    {
      std::lock_guard<std::mutex> guard(lock_);
      EXPECT_STREQ(vaultGUID, kVault);
      if (!script.empty()) {
        const int code = script.front();
        script.erase(script.begin());
        if (code == 0) return;
        throw KDException(code);
      }
    }
    LegacyMemoryDisk::DeleteBackupVault(vaultGUID, logID);
  }

  std::vector<int> script;  // set before the task starts
  std::atomic<int> attempts{0};

 private:
  std::mutex lock_;
};

std::vector<int> Seconds(int from, int to) {
  std::vector<int> pauses;
  for (int s = from; s <= to; s++) pauses.push_back(s * 1000);
  return pauses;
}

class DeleteBackupVaultTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { SetApplicationEventsSink(&events_); }
  void TearDown() override {
    task_.reset();
    SetApplicationEventsSink(nullptr);
  }
  int Reports(const std::string& message, int code) {
    int n = 0;
    for (const RecordingEvents::Report& r : events_.Reports()) n += r.message == message && r.code == code;
    return n;
  }

  CountingVaultDisk disk_;
  RecordingEvents events_;
  std::unique_ptr<DeleteBackupVaultTask> task_ = std::make_unique<DeleteBackupVaultTask>();
};

TEST_F(DeleteBackupVaultTaskTest, FailuresAreRetriedTenTimesWithGrowingPausesButACancelIsNot) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int attempts;
    std::vector<int> pauses;
    int reports;  // "Error occurred while deleting backup vault", with the last failure's code
    int code;
  };
  const Case cases[] = {
      {"a 1.0 disk keeps no vaults", {}, 11, Seconds(1, 10), 1, xNotImplemented},
      {"cancelled", {xOperationAborted}, 1, {}, 0, 0},
      {"cancelled on a retry", {xHTTPBadResult, xOperationAborted}, 2, {1000}, 0, 0},
      {"fails twice, then deletes", {xHTTPBadResult, xRecvDisconnected, 0}, 3, {1000, 2000}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.Clear();
    CountingVaultDisk disk;
    disk.script = c.script;
    std::vector<int> pauses;
    DeleteBackupVaultTask task;
    task.SetSleeper([&](int ms) { pauses.push_back(ms); });
    task.Start(&disk, kVault);
    EXPECT_EQ(task.VaultGUID(), kVault);
    task.Join();
    EXPECT_EQ(disk.attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(Reports("Error occurred while deleting backup vault", c.code), c.reports);
    EXPECT_EQ(int(events_.Reports().size()), c.reports);
  }
}

TEST_F(DeleteBackupVaultTaskTest, AStopEndsThePauseAtOnceWithoutAnotherAttempt) {
  ManualClock clock;  // the pauses end only when it moves
  task_->Start(&disk_, kVault);
  ASSERT_TRUE(clock.AwaitWaiters(1));

  // The clock stands still: a Stop that waited out the pause would never end (the hang
  // guard then moves the clock so the test can go on).
  std::future<void> stopped = std::async(std::launch::async, [this] { task_->Stop(); });
  const bool prompt =
      Eventually([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  while (stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.Advance(60000);
  EXPECT_TRUE(prompt) << "Stop waited out the pause";
  EXPECT_EQ(disk_.attempts, 1);
  EXPECT_EQ(Reports("Error occurred while deleting backup vault", xNotImplemented), 1);
  EXPECT_EQ(task_->GetTaskType(), kTaskTypeDeleteBackupVault);
}

}  // namespace
