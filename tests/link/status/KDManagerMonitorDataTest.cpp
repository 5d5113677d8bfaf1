/*
 * Checks the status record's starting values, its ownership of reports, and which members Clear()
 * drops and which it keeps. Reports are released out of sight, so a report subclass adds one to
 * the test's own counter on each destruction, and the tests compare totals. That counter has to
 * outlive each report, the record's last ones included.
 */
#include <gtest/gtest.h>

#include <memory>

#include "link/status/KDManagerMonitorData.h"

namespace {

// A report that counts its destructions.
class CountedReport : public OperationReport {
 public:
  explicit CountedReport(int* destroyed) : destroyed_(destroyed) {}
  ~CountedReport() override { ++*destroyed_; }

 private:
  // Borrowed from the test; the destructor writes through it.
  int* destroyed_;
};

TEST(KDManagerMonitorData, StartsEmpty) {
  const KDManagerMonitorData data;
  EXPECT_EQ(data.lastBackupLogEntry, nullptr);
  EXPECT_FALSE(data.isActive);
  EXPECT_FALSE(data.isConfigured);
  EXPECT_TRUE(data.isOnline);
  EXPECT_EQ(data.reports.Count(), 0);
  EXPECT_EQ(data.pendingReport, nullptr);
  EXPECT_EQ(data.pendingBucketID, 0);
  EXPECT_FALSE(data.nextBackupJobSchedule);
  EXPECT_EQ(data.nextBackupJobTime, 0);
  EXPECT_TRUE(data.nextBackupJobName.IsEmpty());
  EXPECT_EQ(data.serverTime, 0);
}

TEST(KDManagerMonitorData, DestroyingAPairDestroysItsReportOnce) {
  int destroyed = 0;
  // A count of 0 would mean the pair leaked its report, 2 that it was destroyed twice.
  delete new KDManagerMonitorData::OperationReportPair(7, std::make_unique<CountedReport>(&destroyed));
  EXPECT_EQ(destroyed, 1);
}

// Clearing drops what belongs to the link's last answer and keeps the rest, so that a
// reconnection shows the same disk's queue and no stale operations.
TEST(KDManagerMonitorData, ClearDropsTheReportsAndTheLastEntryAndKeepsTheRest) {
  // Declared outside the inner block because the record still destroys a report when that block
  // ends.
  int destroyed = 0;
  {
    KDManagerMonitorData data;
    data.reports.AddTail(new KDManagerMonitorData::OperationReportPair(1, std::make_unique<CountedReport>(&destroyed)));
    data.reports.AddTail(new KDManagerMonitorData::OperationReportPair(2, std::make_unique<CountedReport>(&destroyed)));
    data.pendingReport = std::make_unique<CountedReport>(&destroyed);
    data.lastBackupLogEntry = std::make_unique<BackupLog>();
    data.isActive = true;
    data.isConfigured = true;
    data.isOnline = false;
    // From here on the values differ from the defaults, so a member that Clear() keeps can be told
    // from one it resets.
    data.pendingBucketID = 2;
    data.nextBackupJobSchedule = true;
    data.nextBackupJobTime = 5000000000LL;
    data.nextBackupJobName = "Nightly";
    data.serverTime = 5000000123LL;

    data.Clear();
    // Two reports went with their pairs and one with pendingReport: 2 + 1 = 3.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(data.reports.Count(), 0);
    EXPECT_EQ(data.reports.First(), nullptr);
    EXPECT_EQ(data.pendingReport, nullptr);
    EXPECT_EQ(data.lastBackupLogEntry, nullptr);
    EXPECT_FALSE(data.nextBackupJobSchedule);
    EXPECT_TRUE(data.isActive);
    EXPECT_TRUE(data.isConfigured);
    EXPECT_FALSE(data.isOnline);
    EXPECT_EQ(data.pendingBucketID, 2);
    EXPECT_EQ(data.nextBackupJobTime, 5000000000LL);
    EXPECT_EQ(std::string(data.nextBackupJobName.View()), "Nightly");
    EXPECT_EQ(data.serverTime, 5000000123LL);

    // The cleared list must still take and own new pairs; this report brings the count from 3 to
    // 4.
    data.reports.AddTail(new KDManagerMonitorData::OperationReportPair(3, std::make_unique<CountedReport>(&destroyed)));
  }
  EXPECT_EQ(destroyed, 4);  // the record's destruction clears it
}

}  // namespace
