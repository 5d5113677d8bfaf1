// The sync manager's thread: what a failed run leaves, what Stop and Start do to a running
// job, the queue and the enabled flag, and a local change that a real sync job on s3rver
// takes up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "disk/base/KestrelDiskAPI.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "sync/state/SyncDB.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/SteppingClock.h"
#include "tests/sync/manager/SyncManagerTestSupport.h"

using Words = std::vector<std::string>;

class SyncManagerRunTest : public SyncManagerTest {
 protected:
  void TearDown() override {
    SetApplicationEventsSink(nullptr);
    SyncManagerTest::TearDown();
  }

  // Moves the clock in small steps, with a little real time for the threads between
  // them, until the condition holds (at most 10 s of real time).
  bool AdvanceUntil(ManualClock& clock, const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; i++) {
      if (condition()) return true;
      clock.Advance(250);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  RecordingEvents events_;
};

using SyncManagerMemoryRunTest = SyncManagerRunTest;

// A failure ends one run, never the loop: a missing volume gets its own debug line, any
// other failure a warning naming both folders.
TEST_P(SyncManagerMemoryRunTest, AFailedRunIsLoggedAndTheNextOperationRuns) {
  MakeManager();
  SetApplicationEventsSink(&events_);
  SteppingClock clock;
  manager_->QueueFullSync(false);
  manager_->QueueFullSync(false);
  int run = 0;
  manager_->onRun = [&](QueuedSyncOperation&) {
    ++run;
    if (run == 1) {
      const KDException missing = KD_EXCEPTION(xDriveNotFound, "volume gone");
      KD_THROW_INNER(xFailed, &missing, "sync failed");
    }
    if (run == 2) KD_THROW(xFileReadFailed, "unreadable");
  };
  for (int i = 0; i < 4; i++) manager_->RunNext();
  EXPECT_EQ(manager_->Runs(), (Words{"A|full", "B|full", "A|full", "B|full"}));
  EXPECT_FALSE(manager_->IsRunning());
  const std::string a = LocalRoot("A");
  const std::string b = LocalRoot("B");
  bool missingLine = false;
  for (const std::string& line : events_.Lines())
    missingLine |= line.find("Failed to sync between \"" + a +
                             "\" and \"/Sync\" - Parent drive or volume is not "
                             "available.") != std::string::npos;
  EXPECT_TRUE(missingLine);
  int warnings = 0;
  for (const RecordingEvents::Report& report : events_.Reports()) {
    EXPECT_EQ(report.type, kReportWarning);
    EXPECT_EQ(report.code, xFileReadFailed);
    EXPECT_EQ(report.message, "Failed to sync between \"" + b + "\" and \"/Sync2/\"");
    ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

// Stop cancels the running job, joins the thread, destroys the queue and leaves the
// manager disabled; Start takes the enabled flag from the settings again.
TEST_P(SyncManagerMemoryRunTest, StopCancelsTheRunningJobAndDiscardsTheQueue) {
  MakeManager();
  ManualClock& clock = InstallManualClock();
  std::atomic<bool> cancelled{false};
  manager_->onRun = [&](QueuedSyncOperation& operation) {
    cancelled = Eventually([&] { return operation.IsCancelled() && manager_->AbortFlag().load(); });
  };
  manager_->QueueFullSync(false);
  manager_->Start();
  EXPECT_TRUE(manager_->IsEnabled());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return manager_->IsRunning(); }));
  manager_->Notify(0, Event(fseFolder, kChangeChanged, "A/x"));
  manager_->Stop();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(manager_->Runs(), Words{"A|full"});
  EXPECT_EQ(manager_->QueuedCount(), 0);
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_FALSE(manager_->IsEnabled());
  EXPECT_FALSE(manager_->AbortFlag().load());

  settings_->Root().enableSync.value = false;
  manager_->Start();
  EXPECT_FALSE(manager_->IsEnabled());
  manager_->Stop();
  settings_->Root().enableSync.value = true;
  manager_->Start();
  EXPECT_TRUE(manager_->IsEnabled());
  manager_->Stop();
}

using SyncManagerS3RunTest = SyncManagerRunTest;

// A file written into a watched sync folder becomes a folder event, which the loop hands
// to a real sync job on the manager's thread.
TEST_P(SyncManagerS3RunTest, ALocalChangeRunsARealJobOnTheManagersThread) {
  MakeManager(true);
  ManualClock& clock = InstallManualClock();
  manager_->realJobs = true;
  manager_->Start();
  // Written a while ago as far as the job can tell, so it need not wait for the writer.
  const std::string file = LocalRoot("A") + "/f.txt";
  WriteWholeFile(file, "content");
  ASSERT_TRUE(SetFileTimes(file.c_str(), GetCurrentTime() - 3600));
  // The monitor's window, the first look and the next: then the job runs.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !manager_->Runs().empty(); }));
  EXPECT_TRUE(Eventually([&] { return manager_->finishedRuns.load() == 1; }));
  EXPECT_EQ(manager_->Runs(), Words{"A|A=/Sync"});
  EXPECT_EQ(manager_->Failures(), Words{});
  EXPECT_TRUE(FileExists((LocalRoot("A") + "/" + SyncDB::kFileName).c_str()));
  EXPECT_TRUE(PathExists(Disk(), "/Sync"));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !manager_->IsRunning(); }));
  manager_->Stop();
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncManagerMemoryRunTest, ::testing::Values(Backend::kMemory), BackendName);
INSTANTIATE_TEST_SUITE_P(S3, SyncManagerS3RunTest, ::testing::Values(Backend::kS3), BackendName);
