// One step of the vault engine on its own, for the tests that check that step: the
// engine's own steps are private, and its callers go through the queue and OpenVault.
#pragma once

#include <atomic>
#include <cstdint>

#include "backup/engine/BlockBackupManager.h"

struct BlockBackupManagerTestAccess {
  // The worker is idle: nothing waits in the queue and it holds no operation, so every
  // operation queued so far has ended (those an operation queues behind itself included).
  static bool WorkerIdle(BlockBackupManager& engine) {
    engine.queue.Lock();
    const bool idle = engine.queue.Count() == 0 && !engine.holdsOperation.load();
    engine.queue.Unlock();
    return idle;
  }

  // The local database.
  static void PrepareDatabase(BlockBackupManager& engine) { engine.PrepareDatabase(); }
  // Closes it (keeping the backup list), as a run does before its snapshot.
  static void CloseDatabase(BlockBackupManager& engine) { engine.CloseDatabase(); }
  static void ResetDatabase(BlockBackupManager& engine) { engine.ResetDatabase(); }
  static void SetAsideBadDatabase(BlockBackupManager& engine) { engine.SetAsideBadDatabase(); }

  // Snapshots.
  static int64_t UploadDatabase(BlockBackupManager& engine, int number, int64_t logID) {
    return engine.UploadDatabase(number, logID);
  }
  static void DownloadDatabase(BlockBackupManager& engine, BackupOperationDownloadBackupDB& op) {
    engine.DownloadDatabase(op);
  }
  static void DeleteOldSnapshots(BlockBackupManager& engine, int keep, const CStr& vaultGUID, int current,
                                 int64_t logID) {
    engine.DeleteOldSnapshots(keep, vaultGUID, current, logID);
  }

  // Steps of the cleanup.
  static int PlanRepack(BlockBackupManager& engine, int weekIndex) { return engine.PlanRepack(weekIndex); }
  static void PruneValidations(BlockBackupManager& engine) { engine.PruneValidations(); }
  static void RunDatabaseMaintenance(BlockBackupManager& engine, std::atomic<int64_t>& progress) {
    engine.RunDatabaseMaintenance(progress);
  }
};
