// The operations of the surface that need no online disk: the newest backup of the
// backup history, the manager's own tasks in the operation reports, the link's method
// dispatch before the method table exists.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>

#include "disk/vocabulary/OperationReport.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TestRoot.h"

namespace {

// A manager task that runs until it is cancelled and reports itself meanwhile.
class ReportingTask : public ManagerTask {
 public:
  ReportingTask(int64_t id, const char* name) : id_(id), name_(name) {}
  void Cancel() override { cancelled = true; }
  bool IsRunning() override { return !cancelled; }
  void FillOperationReport(OperationReport& report) override {
    if (!cancelled) report.AddEntry(22, int(id_), name_, 100, 5, 40);
  }
  int64_t GetOperationID() override { return id_; }
  void Stop() override { cancelled = true; }
  int GetTaskType() override { return kTaskTypeUpgradeBucket; }

  std::atomic<bool> cancelled{false};

 private:
  int64_t id_;
  const char* name_;
};

class SurfaceLocalTest : public ::testing::Test {
 protected:
  void TearDown() override { manager_.Shutdown(); }

  void Configure() {
    auto config = std::make_unique<GlobalConfig>();
    config->cacheDirectory.Set((root_.Path() + "/cache/").c_str());
    config->logDuration.Set(KestrelLogger::kKeepForever);
    manager_.SetConfig(std::move(config));
  }
  // One backup-history line.
  void Run(int64_t start, int duration, const char* result, const char* job) {
    KestrelLogger& log = manager_.Logger();
    const int run = log.OpenBackupLog();
    log.CloseBackupLog(run, start, duration, "disk", 1, 2, 3, 4, 0, result, job);
  }
  std::string History() const { return root_.Path() + "/cache/logs/backuplog.csv"; }

  TestRoot root_;
  RecordingManagerEvents events_;
  KestrelDiskManager manager_{&events_, nullptr};
};

TEST_F(SurfaceLocalTest, LastBackupEntryComesOnceAndSkipsNewerRestoresAndCleanups) {
  Configure();
  int64_t seen = 0;
  EXPECT_EQ(manager_.GetLastBackupLogEntry(seen), nullptr);  // no history yet
  EXPECT_EQ(seen, 0);

  const int64_t now = std::time(nullptr);
  Run(now - 1000, 500, "COMPLETE", "ends first at -500");
  Run(now - 800, 10, "COMPLETE", "starts later, ends earlier");
  Run(now - 600, 100, "COMPLETE", "also ends at -500");
  std::unique_ptr<BackupLog> entry = manager_.GetLastBackupLogEntry(seen);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->jobName.c_str(), "ends first at -500");
  EXPECT_GT(seen, 0);

  // The history has not changed since.
  const int64_t first = seen;
  EXPECT_EQ(manager_.GetLastBackupLogEntry(seen), nullptr);
  EXPECT_EQ(seen, first);

  // Newer restores and cleanups are not backups.
  Run(now - 100, 50, "RESTORE COMPLETE", "");
  Run(now - 50, 10, "CLEANUP", "");
  Run(now - 40, 10, "CLEANUPS OF ANOTHER KIND", "");
  manager_.FlushLogs();
  ASSERT_TRUE(SetFileTimes(History().c_str(), first - 100));  // the history changed in the same second
  entry = manager_.GetLastBackupLogEntry(seen);
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->jobName.c_str(), "ends first at -500");
  EXPECT_EQ(seen, first - 100);

  // A history of restores alone has no last backup.
  std::remove(History().c_str());
  Run(now - 10, 1, "RESTORE", "");
  seen = 0;
  EXPECT_EQ(manager_.GetLastBackupLogEntry(seen), nullptr);
  EXPECT_GT(seen, 0);
}

TEST_F(SurfaceLocalTest, ManagerTasksAnswerForBucketZero) {
  // Unconfigured: an empty report, no task list to ask.
  EXPECT_EQ(manager_.GetActiveOperationReport(0)->Count(), 0);
  Configure();
  auto* upgrade = new ReportingTask(41, "upgrading");
  auto* other = new ReportingTask(42, "deleting");
  manager_.AddTask(upgrade);
  manager_.AddTask(other);

  std::unique_ptr<OperationReport> report = manager_.GetActiveOperationReport(0);
  ASSERT_EQ(report->Count(), 2);
  EXPECT_STREQ(report->First()->path, "upgrading");
  EXPECT_EQ(manager_.GetPendingOperationReport(0)->Count(), 0);  // the tasks queue nothing

  manager_.CancelActiveOperation(0, 999);  // no task has the id
  EXPECT_FALSE(upgrade->cancelled);
  EXPECT_FALSE(other->cancelled);
  manager_.CancelActiveOperation(0, 42);
  EXPECT_FALSE(upgrade->cancelled);
  EXPECT_TRUE(other->cancelled);
  EXPECT_EQ(manager_.GetActiveOperationReport(0)->Count(), 1);
}

TEST_F(SurfaceLocalTest, LinkMethodNamesAreComparedExactly) {
  KXRDispatcher dispatcher;
  for (const char* name : {"mgr.getPlatform", "MGR.IsConfigured", "mgr.IsConfigured ", "IsConfigured", "mgr.Tick",
                           "mgr.RevertNetworkUserToSelf", "Hello", ""}) {
    KXRMethodCall call(name);
    KXRMethodResponse response;
    const KDException e = CatchKD([&] { manager_.Invoke(dispatcher, call, response); });
    EXPECT_EQ(e.code, xMethodNotFound) << name;
    EXPECT_EQ(std::string(e.errorDetails.c_str()), "Method " + std::string(name) + " not recognized.");
  }
}

}  // namespace
