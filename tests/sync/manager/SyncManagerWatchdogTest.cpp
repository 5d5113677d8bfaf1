// The sync-folder watchdog: a folder that goes away and comes back gets the disk's folders
// a full sync, once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sync/manager/SyncManagerFsEventsWatchdog.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/sync/manager/SyncManagerTestSupport.h"

namespace {

using Words = std::vector<std::string>;

class SyncManagerWatchdogTest : public SyncManagerTest {
 protected:
  // Waits until the watchdog has finished n more passes.
  bool AwaitPasses(int more) {
    const int target = manager_->Watchdog()->Passes() + more;
    return Eventually([&] { return manager_->Watchdog()->Passes() >= target; });
  }
};

TEST_P(SyncManagerWatchdogTest, AFolderRemovedAndRecreatedGivesOneFullSyncOfTheDisk) {
  MakeManager();
  InstallManualClock();  // the manager's loop never looks at its queue
  manager_->Watchdog()->SetInterval(20);
  manager_->Start();
  ASSERT_TRUE(AwaitPasses(2));
  EXPECT_EQ(manager_->Queued(), Words{});  // available at every check: nothing

  std::filesystem::remove_all(LocalRoot("A"));
  ASSERT_TRUE(AwaitPasses(3));
  EXPECT_EQ(manager_->Queued(), Words{});  // missing: nothing yet

  std::filesystem::create_directory(LocalRoot("A"));
  ASSERT_TRUE(AwaitPasses(3));
  EXPECT_EQ(manager_->Queued(), (Words{"A|full", "B|full"}));
  manager_->Stop();
}

// Each start treats every folder as available again: a folder missing at the start and
// present later counts as back.
TEST_P(SyncManagerWatchdogTest, AFolderMissingAtTheStartCountsOnceItIsThere) {
  MakeManager();
  InstallManualClock();
  std::filesystem::remove_all(LocalRoot("B"));
  manager_->Watchdog()->SetInterval(20);
  manager_->Start();
  ASSERT_TRUE(AwaitPasses(2));
  EXPECT_EQ(manager_->Queued(), Words{});
  std::filesystem::create_directory(LocalRoot("B"));
  ASSERT_TRUE(AwaitPasses(2));
  EXPECT_EQ(manager_->Queued(), (Words{"A|full", "B|full"}));
  manager_->Stop();
  EXPECT_FALSE(manager_->Watchdog()->IsRunning());
}

TEST_P(SyncManagerWatchdogTest, PausesTwoSecondsAndNeedsBothArguments) {
  EXPECT_EQ(SyncManagerFsEventsWatchdog::kCheckIntervalMs, 2000);
  MakeManager();
  struct Case {
    bool withManager;
    bool withBucket;
    const char* message;
  };
  for (const Case& c : {Case{false, true, "NULL != syncManager"}, Case{true, false, "NULL != bucketManager"}}) {
    KDException e = CatchKD([&] {
      SyncManagerFsEventsWatchdog watchdog(c.withManager ? manager_.get() : nullptr,
                                           c.withBucket ? owner_.get() : nullptr);
    });
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(e.errorDetails, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Memory, SyncManagerWatchdogTest, ::testing::Values(Backend::kMemory), BackendName);

}  // namespace
