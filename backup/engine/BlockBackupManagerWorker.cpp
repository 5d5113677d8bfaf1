// BlockBackupManager: the worker thread and its dispatch, the ManagerTask operations
// (cancel, reports, stop), the backup stream of the active run and the statistics query.

#include <malloc.h>

#include <chrono>
#include <thread>

#include "backup/engine/BlockBackupManager.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/threads/KestrelThread.h"

// ---- The worker

void BlockBackupManager::Run() {
  while (!StopRequested()) {
    workSemaphore.Wait();
    if (StopRequested()) break;
    BackupOperation* op = nullptr;
    {
      // Taken and marked held in one step under the queue's lock, so that an operation is
      // always either queued or held until it has ended.
      queue.Lock();
      op = queue.PopFirst();
      holdsOperation.store(op != nullptr);
      queue.Unlock();
    }
    if (!op) continue;
    SetLastActivity();
    bool stopping;
    {
      std::lock_guard<std::recursive_mutex> guard(operationMutex);
      // A stop request that came before the operation was active finds it here.
      stopping = StopRequested();
      if (!stopping) activeOperation.store(op);
    }
    if (stopping) {
      delete op;
      holdsOperation.store(false);
      break;
    }
    Dispatch(*op);
    {
      std::lock_guard<std::recursive_mutex> guard(operationMutex);
      activeOperation.store(nullptr);
    }
    delete op;
    SetLastActivity();
    holdsOperation.store(false);
  }
}

void BlockBackupManager::Dispatch(BackupOperation& op) {
  const int type = op.type.load();
  KD_LOG(5, "Backup Vault: Begin operation %d (%lld)", type, (long long)op.operationID.load());
  // An operation whose class does not match its type reaches no handler.
  try {
    switch (type) {
      case OperationType::BackupSearch:
        if (auto* search = dynamic_cast<BackupOperationRunBackupSearch*>(&op)) {
          feed.SetActiveOperation(&search->feed);
          RunSearchOperation(*search);
        }
        break;
      case OperationType::BackupCleanup:
        if (auto* cleanup = dynamic_cast<BackupOperationGarbageCollection*>(&op)) RunGarbageCollection(*cleanup);
        break;
      case OperationType::Restore:
        if (auto* restore = dynamic_cast<BackupOperationRestore*>(&op)) Restore(*restore);
        break;
      case OperationType::OpenBackupDB:
        if (auto* download = dynamic_cast<BackupOperationDownloadBackupDB*>(&op)) DownloadDatabase(*download);
        break;
      case OperationType::BlockBackup:
        if (auto* run = dynamic_cast<BackupOperationRunBackup*>(&op)) {
          feed.SetActiveOperation(&run->feed);
          RunBackup(*run);
        }
        break;
      case OperationType::VerifyDB:
        if (auto* verify = dynamic_cast<BackupOperationVerifiyBackupDB*>(&op)) VerifyDatabase(*verify);
        break;
      case OperationType::CleanupChunkValidate:
        if (auto* validation = dynamic_cast<BackupOperationCleanupChunkValidation*>(&op))
          FinishChunkValidation(*validation);
        break;
      default:
        break;
    }
  } catch (const KDException& e) {
    // The handlers end their own failures; this keeps the worker alive should one not.
    KD_REPORT(2, kReportError, e, "Backup Vault: operation %d failed", type);
  } catch (const std::exception& e) {
    KD_LOG(2, "Backup Vault: operation %d failed: %s", type, e.what());
  }
  feed.SetActiveOperation(nullptr);
  ReleaseIdleMemory();
  KD_LOG(5, "Backup Vault: End operation %d", type);
}

void BlockBackupManager::ReleaseIdleMemory() {
  // The buffers of a run (packing slots, read batches, chunk pages) are freed, and the
  // allocator hands the free pages back, so an idle vault keeps only what it uses.
  chunkManager.ReleaseIdleMemory();
  feed.ReleaseIdleMemory();
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// ---- ManagerTask

void BlockBackupManager::Cancel() {
  std::lock_guard<std::recursive_mutex> guard(operationMutex);
  if (BackupOperation* op = activeOperation.load()) op->Cancel();
}

bool BlockBackupManager::IsRunning() {
  std::lock_guard<std::recursive_mutex> guard(operationMutex);
  return activeOperation.load() != nullptr;
}

void BlockBackupManager::FillOperationReport(OperationReport& report) {
  std::lock_guard<std::recursive_mutex> guard(operationMutex);
  if (BackupOperation* op = activeOperation.load()) op->FillOperationReport(report);
}

void BlockBackupManager::FillPendingOperationReport(OperationReport& report) {
  BackupOperation* op = queue.LockFirst();
  if (!op) return;
  try {
    for (; op; op = OperationQueue::Next(op)) op->FillOperationReport(report);
  } catch (...) {
    queue.Unlock();
    throw;
  }
  queue.Unlock();
}

int64_t BlockBackupManager::GetOperationID() {
  std::lock_guard<std::recursive_mutex> guard(operationMutex);
  BackupOperation* op = activeOperation.load();
  return op ? op->operationID.load() : -1;
}

void BlockBackupManager::RequestStop() {
  {
    std::lock_guard<std::recursive_mutex> guard(operationMutex);
    if (BackupOperation* op = activeOperation.load()) op->cancelRequested.store(true);
  }
  AsyncThread::RequestStop();
  workSemaphore.Signal();
}

void BlockBackupManager::Stop() {
  EndStatsQuery();
  RequestStop();
  Cancel();
  AsyncThread::Join();
  while (BackupOperation* op = queue.PopFirst()) delete op;
}

// ---- The backup stream of the active run

void BlockBackupManager::BeginStream(int version) { feed.BeginStream(version); }

void BlockBackupManager::WriteMetadata(const void* bytes, size_t length) { feed.WriteMetadata(bytes, length); }

void BlockBackupManager::EndMetadata() { feed.EndMetadata(); }

void BlockBackupManager::WriteData(const void* bytes, size_t length, int64_t remaining) {
  feed.WriteData(bytes, length, remaining);
}

void BlockBackupManager::SetAttribute(const char* name, const char* value) { feed.SetAttribute(name, value); }

void BlockBackupManager::FlushBlock(bool allowInline) { feed.FlushBlock(allowInline); }

BackupOperationRunBackup& BlockBackupManager::ActiveRun() {
  auto* run = dynamic_cast<BackupOperationRunBackup*>(activeOperation.load());
  KD_ASSERT(run != NULL);
  return *run;
}

BackupOperationRestore& BlockBackupManager::ActiveRestore() {
  auto* restore = dynamic_cast<BackupOperationRestore*>(activeOperation.load());
  KD_ASSERT(restore != NULL);
  return *restore;
}

// ---- Statistics

bool BlockBackupManager::QueryStats(bool start, BackupStats& out) {
  std::lock_guard<std::mutex> guard(statsLock);
  if (start) {
    if (statsStarted) {
      if (statsRunning.load()) return false;
      pthread_join(statsThread, nullptr);
      statsStarted = false;
    }
    statsRunning.store(true);
    if (CreateNamedThread("backupStatusQueryThread", &statsThread, nullptr, StatsThreadMain, this) != 0) {
      statsRunning.store(false);
      KD_LOG(3, "An error occurred while querying Backup Vault stats: no thread");
      return false;
    }
    statsStarted = true;
    return false;
  }
  if (statsRunning.load()) return false;
  if (statsStarted) {
    pthread_join(statsThread, nullptr);
    statsStarted = false;
  }
  out = stats;
  return true;
}

intptr_t BlockBackupManager::StatsThreadMain(void* self) {
  auto* manager = static_cast<BlockBackupManager*>(self);
  try {
    BackupStats fresh = manager->stats;
    manager->backupDB.GetStats(fresh);
    manager->stats = fresh;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "An error occurred while querying Backup Vault stats");
  }
  manager->statsRunning.store(false);
  return 0;
}

void BlockBackupManager::EndStatsQuery() {
  std::lock_guard<std::mutex> guard(statsLock);
  if (!statsStarted) return;
  // An interrupt reaches only a statement that runs; the query may be between two.
  while (statsRunning.load()) {
    backupDB.Interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pthread_join(statsThread, nullptr);
  statsStarted = false;
  statsRunning.store(false);
}
