// kd-test-labels: threads
// A queued sync operation: its own copy of the folder's settings, the event it owns, its
// counters read while the job writes them, and a cancel flag set from other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/text/KestrelNumbers.h"
#include "sync/events/QueuedSyncOperation.h"
#include "tests/support/GuardedThread.h"

namespace {

TEST(QueuedSyncOperation, StartsWithItsOwnCopyOfTheFolderAndNothingDone) {
  BackupDirectoryConfig folder;
  folder.directoryName.Set("/home/u/Sync");
  folder.basePath.Set("/Docs/");
  folder.syncDirection.Set(dsUploadOnly);
  auto event = std::make_unique<SyncFileSystemEvent>(3, false, fseFolder, kChangeChanged, "/home/u/Sync/a",
                                                     kSyncSideLocal, "/home/u/Sync", "/Docs");
  const SyncFileSystemEvent* raw = event.get();
  const int64_t queued = GetCurrentTime() - 100;
  QueuedSyncOperation op(folder, nullptr, std::move(event), true, queued);
  folder.directoryName.Set("/elsewhere");  // a later configuration change
  folder.syncDirection.Set(dsTwoWay);

  EXPECT_EQ(std::string(op.Folder().directoryName.value.View()), "/home/u/Sync");
  EXPECT_EQ(op.Folder().syncDirection.value, dsUploadOnly);
  EXPECT_EQ(op.GetOperationType(), 26);
  EXPECT_EQ(op.Event(), raw);
  EXPECT_TRUE(op.IsNewFolder());
  EXPECT_FALSE(op.IsCancelled());
  EXPECT_EQ(op.GetMaxProgress(), 0);
  EXPECT_EQ(op.GetProgress(), 0);
  EXPECT_EQ(op.PendingActions(), 0);
  EXPECT_GE(op.GetElapsedTime(), 100);
  EXPECT_LE(op.GetElapsedTime(), GetCurrentTime() - queued);

  const QueuedSyncOperation fullSync(folder, nullptr, nullptr, false, GetCurrentTime());
  EXPECT_EQ(fullSync.Event(), nullptr);
  EXPECT_FALSE(fullSync.IsNewFolder());
}

TEST(QueuedSyncOperation, ProgressIsBothByteTotalsAndElapsedTimeFitsIn32Bits) {
  BackupDirectoryConfig folder;
  QueuedSyncOperation op(folder, nullptr, nullptr, false, GetCurrentTime());
  op.AddMaxProgress(int64_t(5) << 32);
  op.AddBytesDownloaded(int64_t(3) << 32);
  op.AddBytesUploaded(7);
  op.SetPendingActions(4);
  EXPECT_EQ(op.GetMaxProgress(), int64_t(5) << 32);
  EXPECT_EQ(op.GetProgress(), (int64_t(3) << 32) + 7);
  EXPECT_EQ(op.BytesDownloaded(), int64_t(3) << 32);
  EXPECT_EQ(op.BytesUploaded(), 7);
  EXPECT_EQ(op.PendingActions(), 4);

  // Queued in the far past or future: held to the 32-bit range, not wrapped.
  EXPECT_EQ(
      QueuedSyncOperation(folder, nullptr, nullptr, false, GetCurrentTime() - (int64_t(1) << 40)).GetElapsedTime(),
      INT32_MAX);
  EXPECT_EQ(
      QueuedSyncOperation(folder, nullptr, nullptr, false, GetCurrentTime() + (int64_t(1) << 40)).GetElapsedTime(),
      INT32_MIN);
}

// The job's thread counts while a link thread reads and another cancels.
TEST(QueuedSyncOperation, CountersAndCancelAcrossThreads) {
  BackupDirectoryConfig folder;
  QueuedSyncOperation op(folder, nullptr, nullptr, false, GetCurrentTime());
  std::atomic<bool> jobSawCancel{false};
  GuardedThread job([&] {
    for (int i = 0; !op.IsCancelled(); i++) {
      op.AddBytesUploaded(1);
      if (i < 1000) op.AddBytesDownloaded(1);
      std::this_thread::yield();
    }
    jobSawCancel = true;
  });
  GuardedThread reader([&] {
    int64_t last = 0;
    while (last < 2000) {
      const int64_t now = op.GetProgress();
      EXPECT_GE(now, last);
      last = now;
    }
    op.Cancel();
  });
  reader.join();
  job.join();
  EXPECT_TRUE(jobSawCancel);
  EXPECT_GE(op.GetProgress(), 2000);
  EXPECT_EQ(op.BytesDownloaded(), 1000);
}

}  // namespace
