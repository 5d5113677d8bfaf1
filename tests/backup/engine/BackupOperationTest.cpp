// The operations of a backup vault as the reports show them (progress, maximum, the
// entries of a run, phases), what cancelling one does, and the queue of a vault engine
// whose worker has not started: each call queues its operation class at the back, the
// database work the engine queues itself goes to the front.

#include <gtest/gtest.h>

#include "backup/engine/BackupOperation.h"
#include "backup/engine/BlockBackupManager.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/text/KestrelNumbers.h"
#include "tests/backup/support/VaultManagerSupport.h"

namespace {

// The two flags say whether a counter is attached at all, so a case can tell an absent counter
// from one that holds a number the operation should ignore.
struct ProgressCase {
  const char* name;
  bool hasProgress;
  int64_t progress;
  bool hasMaximum;
  int64_t maximum;
  int64_t expected;
};

TEST(BackupOperationReport, ProgressIsCappedByTheMaximumAndNeverNegative) {
  const ProgressCase cases[] = {
      {"above the maximum", true, 150, true, 100, 100},
      {"negative without maximum", true, -5, false, 0, 0},
      {"negative below the maximum", true, -5, true, 100, 0},
      {"within", true, 50, true, 100, 50},
      {"no counter", false, 0, true, 100, 0},
  };
  for (const ProgressCase& c : cases) {
    BackupOperation op(OperationType::BackupCleanup);
    std::atomic<int64_t> progress{c.progress}, maximum{c.maximum};
    // A null pointer stands for a counter the operation does not have. GetProgress then answers 0
    // for a missing progress counter, and GetMaxProgress answers 0 for a missing maximum.
    op.SetProgressCounters(c.hasProgress ? &progress : nullptr, c.hasMaximum ? &maximum : nullptr);
    EXPECT_EQ(op.GetProgress(), c.expected) << c.name;
    EXPECT_EQ(op.GetMaxProgress(), c.hasMaximum ? c.maximum : 0) << c.name;
  }
}

TEST(BackupOperationReport, ARunShowsItsJobAndUncappedProgress) {
  BackupOperationRunBackup run(NewJob("Documents"));
  std::atomic<int64_t> done{150};
  // The maximum is attached before it gets its value. The 100 stored on the next line still
  // reaches the report, because the counter is read through its pointer when the report is filled.
  run.SetProgressCounters(&done, &run.uploadMaximum);
  run.uploadMaximum = 100;
  OperationReport report;
  run.FillOperationReport(report);
  ASSERT_EQ(report.Count(), 1);  // no upload entry before chunks are uploaded
  const OperationReportEntry* e = report.First();
  EXPECT_EQ(e->opType, OperationType::BlockBackup);
  EXPECT_EQ(e->operationID, int(run.operationID.load()));
  EXPECT_STREQ(e->path, "(Documents)");
  EXPECT_EQ(e->maxProgress, 100);
  // The entry carries the raw counter, 150 of 100, whereas GetProgress of a plain operation with
  // the same numbers answers 100.
  EXPECT_EQ(e->totalProgress, 150);

  BackupOperationRunBackupSearch search(NewJob("Pictures"), nullptr, 0);
  EXPECT_EQ(search.type.load(), OperationType::BackupSearch);
  EXPECT_EQ(search.GetDescription(), "(Pictures)");
}

TEST(BackupOperationReport, ANewPhaseHasANewIdAndStartsAgain) {
  BackupOperationRunBackup run(NewJob("Documents"));
  // A start of 1000 lies far in the past, so the elapsed time is large until the phase changes. If
  // SetPhase kept the old start, the upper bound at the end would fail.
  run.startTime = 1000;
  const int64_t first = run.operationID;
  EXPECT_GT(run.GetElapsedTime(), 1000);
  // Taken before SetPhase, so the new phase cannot have started earlier than this and its elapsed
  // time cannot exceed the time since.
  const int64_t began = GetCurrentTime();
  run.SetPhase(OperationType::UploadBackupDB);
  EXPECT_EQ(run.type.load(), OperationType::UploadBackupDB);
  EXPECT_GT(run.operationID.load(), first);
  // The upload entry keeps an id of its own, so a phase must not take the same one, or two entries
  // of a report could not be told apart.
  EXPECT_NE(run.operationID.load(), run.uploadOperationID);
  EXPECT_LE(run.GetElapsedTime(), GetCurrentTime() - began);  // counted from the new phase
}

TEST(BackupOperationCancel, ARunStopsItsStreamAndItsReportPauses) {
  BackupOperationRunBackup run(NewJob("Documents"));
  EXPECT_FALSE(run.feed.cancelRequested->load());
  run.Cancel();
  EXPECT_TRUE(run.IsCancelled());
  EXPECT_TRUE(run.feed.cancelRequested->load());
  EXPECT_EQ(run.waitCancelled.load(), 1);
  // TryWait succeeds only if Cancel left a signal behind, which is what wakes a thread that is
  // blocked on the semaphore and not looking at the flags.
  EXPECT_TRUE(run.waitSemaphore.TryWait());
}

TEST(BackupOperationCancel, ErrorTextNamesTheCodeAndDetails) {
  BackupOperation op(OperationType::Restore);
  // The result is two bare members without braces, ready to be placed inside an object. The quotes
  // of the details are escaped so that they do not end the string early.
  EXPECT_EQ(op.GetErrorJSON(KD_EXCEPTION(xOperationAborted, "Cancelled \"now\"")),
            "\"error_code\":\"xOperationAborted\",\"error_details\":\"Cancelled \\\"now\\\"\"");
}

TEST(VaultQueue, EachCallQueuesItsOperationInOrder) {
  BlockBackupManager manager(false);
  // A braced list is evaluated from left to right, so the ids stand in the order of the calls. The
  // comparison below relies on that.
  const int64_t ids[] = {
      manager.QueueBackup(NewJob("A")),
      manager.QueueBackupSearch(NewJob("B"), nullptr, 7),
      manager.StartGarbageCollection(new ConfigList<BackupJobConfig>("backupJobs")),
      manager.StartOptimization(new ConfigList<BackupJobConfig>("backupJobs")),
      manager.StartChunkValidation(kVaultGUID),
      manager.QueueBackup(NewJob("C")),
      manager.QueueOperation(new BackupOperationVerifiyBackupDB(4), true),
  };
  // The verification is queued last but with true, and so comes out first. Garbage collection and
  // optimization both wait as BackupCleanup, so this list cannot tell them apart.
  EXPECT_EQ(Pending(manager), (std::vector<PendingEntry>{{OperationType::VerifyDB, ""},
                                                         {OperationType::BlockBackup, "(A)"},
                                                         {OperationType::BackupSearch, "(B)"},
                                                         {OperationType::BackupCleanup, ""},
                                                         {OperationType::BackupCleanup, ""},
                                                         {OperationType::CleanupChunkValidate, ""},
                                                         {OperationType::BlockBackup, "(C)"}}));
  // Ids follow the order of the calls, not the place in the queue: the verification at the front
  // has the highest one.
  for (size_t i = 1; i < std::size(ids); i++) EXPECT_GT(ids[i], ids[i - 1]);
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(manager.GetOperationID(), -1);

  // Stopping deletes what waits, unrun.
  manager.Stop();
  EXPECT_TRUE(Pending(manager).empty());
}

}  // namespace
