// kd-test-labels: threads
// A simple backup job on a disk in memory, ticked by the main loop while service calls
// read its report entries and switch it off in the middle of a run, and stopped while its
// backup report waits to be tried again or while it waits for the network; a job in its
// disk's task list, reported and cancelled by its operation id and stopped when the list
// is purged.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "backup/engine/TaskList.h"
#include "backup/jobs/SimpleBackupJob.h"
#include "config/BucketConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "tests/backup/support/SimpleBackupTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1715731200;  // 2024-05-15 00:00 UTC

class SimpleBackupThreads : public SimpleBackupTest {
 protected:
  void SetUp() override {
    SimpleBackupTest::SetUp();
    StartDisk(Backend::kMemory);
  }
  LockingStorageRequest<MemoryStorageRequest>& Storage() { return static_cast<PlainMemoryDisk&>(Disk()).Storage(); }

  // Makes the upload of that object wait inside the storage until ReleaseUpload.
  void HoldUpload(const std::string& object) {
    Storage().OnWriteStart([this, object](const std::string& name) {
      if (name != object) return;
      std::unique_lock<std::mutex> guard(lock_);
      entered_ = true;
      changed_.notify_all();
      changed_.wait(guard, [&] { return release_; });
    });
  }
  bool AwaitHeldUpload() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 20s, [&] { return entered_; });
  }
  void ReleaseUpload() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      release_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false, release_ = false;
};

TEST_F(SimpleBackupThreads, SwitchingOffARunningJobCancelsItAndSendsNoReport) {
  WriteLocal("src/a.txt", "a", kStart - 100);
  WriteLocal("src/big.txt", std::string(200000, 'b'), kStart - 100);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  config.schedule.interval.Set(biFiveMinutes);
  std::atomic<int64_t> now{kStart};
  clock_ = [&now] { return now.load(); };
  auto job = MakeJob(config);
  job->Reload();

  HoldUpload("Backup/big.txt");  // until the test lets it go on

  std::atomic<bool> done{false};
  GuardedThread ticker([&] {
    while (!done) {
      job->Tick(now.fetch_add(7) + 7);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(AwaitHeldUpload());
  GuardedThread service([&] {
    for (int i = 0; i < 200; i++) {
      OperationReport report;
      job->FillOperationReport(report);
      EXPECT_EQ(report.Count(), 1);
      EXPECT_NE(job->GetOperationID(), 0);
    }
    job->SetEnabled(false);
  });
  service.join();
  ReleaseUpload();
  job->WaitForThreads();
  done = true;
  ticker.join();
  job->WaitForThreads();
  Storage().OnWriteStart(nullptr);

  const auto summaries = Log().Summaries();
  ASSERT_EQ(summaries.size(), 1u);  // switched off: no further run
  EXPECT_EQ(summaries[0].result, "CANCELED");
  EXPECT_EQ(summaries[0].backupFileCount, 1);
  EXPECT_EQ(job->NextRun(), 0);
  EXPECT_FALSE(job->IsRunning());
  EXPECT_TRUE(RemoteExists("/Backup/a.txt"));
  EXPECT_FALSE(RemoteExists("/Backup/big.txt"));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SimpleBackupThreads, StopEndsTheWaitOfAReportToBeTriedAgain) {
  WriteLocal("src/a.txt", "a", kStart);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  server_->Script(R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}])");
  auto job = MakeJob(config);
  std::atomic<bool> polling{true};
  GuardedThread monitor([&] {
    while (polling) {
      OperationReport report;
      job->FillOperationReport(report);
      job->IsRunning();
    }
  });
  ASSERT_TRUE(job->StartBackup());
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));  // the first attempt failed
  job->Stop();
  polling = false;
  monitor.join();
  EXPECT_EQ(Reports().size(), 1u);  // the stop ended the pause: no attempt after the first
  ASSERT_EQ(Log().Summaries().size(), 1u);
  EXPECT_EQ(Log().Summaries()[0].result, "COMPLETE");
  EXPECT_EQ(ReadRemote("/Backup/a.txt"), "a");
}

// The network goes as the first upload begins: the run waits for it, and a stop ends
// the wait while it is still away. The run ends cancelled, without a report.
TEST_F(SimpleBackupThreads, AStopEndsTheWaitForTheNetwork) {
  WriteLocal("src/a.txt", "a", kStart);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  auto job = MakeJob(config);
  std::atomic<bool> online{true};
  std::atomic<int> offlineQuestions{0};
  job->SetOnlineProbe([&] {
    if (online) return true;
    offlineQuestions++;
    return false;
  });
  Storage().OnWriteStart([&](const std::string& name) {
    if (name != "Backup/a.txt") return;
    online = false;
    Storage().SetOffline(true);
  });
  ASSERT_TRUE(job->StartBackup());
  ASSERT_TRUE(Eventually([&] { return offlineQuestions.load() > 0; }));
  job->Stop();
  EXPECT_FALSE(job->IsRunning());
  EXPECT_FALSE(online.load());
  Storage().OnWriteStart(nullptr);
  Storage().SetOffline(false);

  ASSERT_EQ(Log().Summaries().size(), 1u);
  EXPECT_EQ(Log().Summaries()[0].result, "CANCELED");
  EXPECT_FALSE(RemoteExists("/Backup/a.txt"));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SimpleBackupThreads, AJobInATaskListIsReportedCancelledByItsIdAndPurged) {
  WriteLocal("src/a.txt", "a", kStart - 100);
  WriteLocal("src/big.txt", std::string(200000, 'b'), kStart - 100);
  BackupJobConfig& config = AddJob({{"src", "/Backup/"}});
  HoldUpload("Backup/big.txt");

  TaskList<BackupJobBase> jobs(true);
  SimpleBackupJob* job = MakeJob(config).release();
  jobs.Add(job);
  ASSERT_TRUE(job->StartBackup());
  ASSERT_TRUE(AwaitHeldUpload());
  const int64_t id = job->GetOperationID();
  EXPECT_NE(id, -1);
  OperationReport report;
  jobs.FillOperationReports(report);
  ASSERT_EQ(report.Count(), 1);
  EXPECT_EQ(report.First()->operationID, int(id));
  EXPECT_TRUE(jobs.AnyRunning());
  jobs.Tick(kStart);
  EXPECT_EQ(jobs.Count(), 1);
  EXPECT_FALSE(jobs.CancelOperation(id + 1));
  EXPECT_TRUE(jobs.CancelOperation(id));
  ReleaseUpload();
  jobs.Purge(false);  // stops (joins) the job, then frees it
  EXPECT_EQ(jobs.Count(), 0);
  Storage().OnWriteStart(nullptr);

  const auto summaries = Log().Summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].result, "CANCELED");
  EXPECT_TRUE(RemoteExists("/Backup/a.txt"));
  EXPECT_FALSE(RemoteExists("/Backup/big.txt"));
}

}  // namespace
