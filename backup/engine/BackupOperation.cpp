/*
 * Holds what a running vault operation shows to other threads and how it is stopped.
 * FillOperationReport collects type, ID, progress and elapsed time through virtual getters, so a
 * derived operation changes its report by overriding them. Progress is read through atomic
 * pointers to counters kept elsewhere, which may be null. Each Cancel override calls the base
 * first, which sets the flag and wakes waits, and then stops the transfers, wait or database of
 * its own kind.
 */
#include "backup/engine/BackupOperation.h"

#include <algorithm>

#include "backup/chunks/ChunkManager.h"
#include "backup/chunks/ChunkTransfers.h"
#include "backup/engine/BackupJobEvents.h"
#include "backup/engine/BackupReporting.h"
#include "config/BackupJobConfig.h"
#include "config/ConfigList.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/db/BaseDB.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/threads/OnlineWait.h"

namespace {

int64_t Load(const std::atomic<const std::atomic<int64_t>*>& pointer, bool& present) {
  // The acquire load pairs with a release store of the pointer, so the counter behind it is seen
  // fully set up. present tells a missing counter from one that stands at 0.
  const std::atomic<int64_t>* counter = pointer.load(std::memory_order_acquire);
  present = counter != nullptr;
  return counter ? counter->load(std::memory_order_relaxed) : 0;
}

}  // namespace

// ---- BackupOperation

BackupOperation::BackupOperation(int type)
    : type(type), operationID(AllocateOperationID()), startTime(GetCurrentTime()) {}

void BackupOperation::Cancel() {
  // Set before the wake-up, so a waiter that wakes and looks at the flag finds it.
  cancelRequested.store(true, std::memory_order_release);
  // A cleanup's repack waiting for the network ends at once.
  WakeStoppableWaits();
}

void BackupOperation::FillOperationReport(OperationReport& report) {
  report.AddEntry(type.load(), int(operationID.load()), GetDescription().c_str(), GetMaxProgress(), GetElapsedTime(),
                  GetProgress());
}

int64_t BackupOperation::GetMaxProgress() {
  bool present;
  return Load(maxProgress, present);
}

int64_t BackupOperation::GetProgress() {
  bool hasProgress, hasMaximum;
  const int64_t progress = Load(progressCounter, hasProgress);
  if (!hasProgress) return 0;
  const int64_t maximum = Load(maxProgress, hasMaximum);
  // Keeps the report within its maximum: 120 of 100 is shown as 100. Without a maximum the counter
  // stands as it is, and a negative one becomes 0.
  if (hasMaximum && maximum < progress) return maximum;
  return std::max<int64_t>(progress, 0);
}

int BackupOperation::GetElapsedTime() { return int(GetCurrentTime() - startTime.load()); }

CStr BackupOperation::GetDescription() { return CStr(); }

CStr BackupOperation::GetErrorJSON(const KDException& e) { return FormatEventErrorResult(e); }

void BackupOperation::SetPhase(int newType) {
  type.store(newType);
  // A new ID and start time make the phase appear as an operation of its own, with elapsed time
  // counted from zero.
  operationID.store(AllocateOperationID());
  startTime.store(GetCurrentTime());
}

// ---- BackupOperationRunBackup

BackupOperationRunBackup::BackupOperationRunBackup(BackupJobConfig* job)
    : BackupOperationRunBackup(OperationType::BlockBackup, job) {}

// The upload gets its own ID because it is reported as a second entry beside the backup.
BackupOperationRunBackup::BackupOperationRunBackup(int type, BackupJobConfig* job)
    : BackupOperation(type), job(job), uploadOperationID(AllocateOperationID()) {}

BackupOperationRunBackup::~BackupOperationRunBackup() = default;

void BackupOperationRunBackup::Cancel() {
  BackupOperation::Cancel();
  // The pointer is null while no chunk manager is set; the flag from the base call then has to do.
  if (ChunkManager* chunks = chunkManager.load()) CancelChunkTransfers(*chunks);
  // Stored before the signal, so the thread released by the semaphore can tell a cancel from an
  // ordinary wake-up.
  waitCancelled.store(1);
  waitSemaphore.Signal();
}

void BackupOperationRunBackup::FillOperationReport(OperationReport& report) {
  BackupOperation::FillOperationReport(report);
  ChunkManager* chunks = chunkManager.load();
  if (!chunks) return;
  const int64_t uploaded = ChunkBytesUploaded(*chunks);
  const int64_t maximum = uploadMaximum.load();
  // The upload entry appears only once bytes have gone out and a maximum is known.
  if (uploaded > 0 && maximum >= 1)
    report.AddEntry(OperationType::BlockBackupUpload, int(uploadOperationID), "", maximum, GetElapsedTime(), uploaded);
}

int64_t BackupOperationRunBackup::GetProgress() {
  bool present;
  int64_t progress = Load(progressCounter, present);
  if (!present) return 0;
  ChunkManager* chunks = chunkManager.load();
  // In the backup phase uploaded bytes count in place of packed ones: a counter of 500 with 200
  // packed and 50 uploaded gives 350. In other phases the counter is reported alone.
  if (type.load() == OperationType::BlockBackup && chunks)
    progress += ChunkBytesUploaded(*chunks) - chunks->PackedBytes();
  return progress;
}

// Without a job the description is "()".
CStr BackupOperationRunBackup::GetDescription() { return CStr::Format("(%s)", job ? job->jobName.value.c_str() : ""); }

// ---- The others

BackupOperationRunBackupSearch::BackupOperationRunBackupSearch(BackupJobConfig* job, BackupJobEvents* sink,
                                                               int notifyParam)
    : BackupOperationRunBackup(OperationType::BackupSearch, job), eventSink(sink), notifyParam(notifyParam) {}

BackupOperationGarbageCollection::BackupOperationGarbageCollection(ConfigList<BackupJobConfig>* jobs, bool optimize)
    : BackupOperation(OperationType::BackupCleanup), jobs(jobs), optimize(optimize) {}

BackupOperationGarbageCollection::~BackupOperationGarbageCollection() = default;

BackupOperationCleanupChunkValidation::BackupOperationCleanupChunkValidation(const CStr& text)
    : BackupOperation(OperationType::CleanupChunkValidate), vaultGUID(text) {}

BackupOperationRestore::BackupOperationRestore(RestoreFileList* files)
    : BackupOperation(OperationType::Restore), itemsToRestore(files) {}

void BackupOperationRestore::Cancel() {
  BackupOperation::Cancel();
  if (ChunkManager* chunks = chunkManager.load()) CancelChunkTransfers(*chunks);
}

int64_t BackupOperationRestore::GetProgress() {
  bool present;
  // A missing counter counts as 0 and the downloads are still added, unlike in a backup. A counter
  // of 1000 with 700 bytes downloaded and a base of 600 gives 1100.
  int64_t progress = Load(progressCounter, present);
  // The bytes of the downloads under way: the counter less its value when the file's
  // downloads began.
  if (ChunkManager* chunks = chunkManager.load()) progress += ChunkBytesDownloaded(*chunks) - downloadBase.load();
  return progress;
}

BackupOperationDownloadBackupDB::BackupOperationDownloadBackupDB(int databaseNumber)
    : BackupOperation(OperationType::OpenBackupDB), databaseNumber(databaseNumber) {}

BackupOperationVerifiyBackupDB::BackupOperationVerifiyBackupDB(int databaseNumber)
    : BackupOperation(OperationType::VerifyDB), databaseNumber(databaseNumber) {}

void BackupOperationVerifiyBackupDB::Cancel() {
  BackupOperation::Cancel();
  // The base call does not touch the database, so one that is set is interrupted here, from the
  // cancelling thread.
  if (BaseDB* db = database.load()) db->Interrupt();
}
