// BlockBackupManager: chunk validation. The check (ValidateCleanupChunks) asks storage for
// every chunk the vault database lists without an MD5 (chunks repacked unchecked) and,
// for the missing ones, records what they took with them and makes the affected files look
// changed, so the next backup run stores their data again. The finishing stage
// (FinishChunkValidation, a queued operation) waits for a backup run completed after the
// check, then points the file versions that used lost blocks at the identical blocks
// stored since, forgets the lost chunks, lists what cannot be restored any more and
// uploads a snapshot (docs/chunk-validation.md).

#include <set>

#include "backup/engine/BackupReporting.h"
#include "backup/engine/BlockBackupManager.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelJSON.h"

namespace {

// Chunks asked about between two looks at the cancel flag.
constexpr size_t kExistenceBatch = 64;

CStr CheckResult(const BackupOperationCleanupChunkValidation& op) {
  JSONMemberWriter members;
  members.Int("cleanup_chunk_count", op.cleanupChunkCount)
      .Int("missing_chunk_count", op.missingChunkCount)
      .Int("missing_block_count", op.missingBlockCount)
      .Int("missing_file_count", op.missingFileCount);
  return members.Text();
}

CStr FinishResult(const BackupOperationCleanupChunkValidation& op) {
  JSONMemberWriter members;
  members.Int("matching_block_count", op.matchingBlockCount)
      .Int("saved_file_count", op.savedFileCount)
      .Int("unrestorable_file_count", op.unrestorableFileCount);
  return members.Text();
}

// Lost blocks that have a replacement; a block stored again twice gives two pairs.
int64_t CountReplacedBlocks(const BlockReplacementSet& pairs) {
  VaultIdSet lost;
  for (const auto& pair : pairs) lost.insert(pair.second);
  return int64_t(lost.size());
}

}  // namespace

void BlockBackupManager::CheckValidationCancelled() {
  BackupOperation* active = activeOperation.load();
  if (active && active->IsCancelled()) KD_THROW(xOperationAborted, "Chunk validation cancelled");
}

void BlockBackupManager::ResetValidationJournal() {
  try {
    backupDB.SetJournalMode(BaseDB::kJournalDelete);
    backupDB.SetJournalMode(BaseDB::kJournalWAL);
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Chunk Validation: could not reset the journal mode");
  }
}

// ---- Stage 1: the check

void BlockBackupManager::ValidateCleanupChunks() {
  KD_ASSERT(backupDB.IsOpen());
  KD_ASSERT(backupState.load() == bsIdle);

  BackupOperationCleanupChunkValidation op(backupGUID);
  if (BackupOperation* active = activeOperation.load()) active->SetPhase(OperationType::CleanupChunkValidate);
  backupState.store(bsValidating);

  // Set once the check's outcome is in the database; before that a failure takes the
  // validation record back out, so an unanswered check is tried again.
  bool recorded = false;
  try {
    op.backupId = backupDB.AddValidationBackup();
    op.validationId = backupDB.AddValidation(op.backupId);
    KD_LOG(3, "Chunk Validation - Stage 1: BEGIN - ID:%lld", (long long)op.validationId);
    SendVaultEvent(op, kEventTagValidation, kEventStarted, CStr());

    const VaultIdSet chunks = backupDB.GetChunksWithoutMD5();
    op.cleanupChunkCount = int64_t(chunks.size());
    const char* clean = nullptr;
    if (chunks.empty()) {
      clean = "Chunk Validation - Stage 1: END - No cleanup chunks in BackupDB.";
    } else {
      KD_LOG(3, "Chunk Validation - Stage 1: Got BackupDB cleanup chunk list: count=%d", int(chunks.size()));
      std::set<int64_t> batch;
      for (auto it = chunks.begin(); it != chunks.end();) {
        CheckValidationCancelled();
        batch.clear();
        for (; it != chunks.end() && batch.size() < kExistenceBatch; ++it) batch.insert(*it);
        for (int64_t id : kestrelDisk->FindMissingChunks(backupGUID.c_str(), batch)) op.missingChunkIds.insert(id);
      }
      op.missingChunkCount = int64_t(op.missingChunkIds.size());
      if (op.missingChunkIds.empty())
        clean = "Chunk Validation - Stage 1: END - All cleanup chunks validated with remote storage.";
    }

    if (clean) {
      {
        KScopedLock lock(backupDB);
        backupDB.BeginTransaction();
        try {
          backupDB.SetBackupState(int(op.backupId), kValidationCompleted);
          backupDB.SetValidationProcessed(op.validationId, op.backupId, Now());
          backupDB.CommitTransaction();
        } catch (KDException& e) {
          backupDB.RollbackTransaction();
          KD_RETHROW(e);
        }
      }
      recorded = true;
      validationPending.store(false);
      backupState.store(bsIdle);
      SendVaultEvent(op, kEventTagValidation, kEventSuccess, CheckResult(op));
      KD_LOG(3, "%s", clean);
      return;
    }

    KD_LOG(1, "Chunk Validation - Stage 1: Found %d cleanup chunks missing from remote storage.",
           int(op.missingChunkIds.size()));
    CheckValidationCancelled();
    backupDB.SetJournalMode(BaseDB::kJournalTruncate);
    {
      KScopedLock lock(backupDB);
      backupDB.BeginTransaction();
      try {
        backupDB.SaveValidationBlocks(op.missingChunkIds, op.validationId);
        backupDB.SaveValidationChunks(op.missingChunkIds, op.validationId);
        const VaultIdSet blocks = backupDB.GetValidationBlockIds(op.validationId);
        const VaultIdSet files = backupDB.GetFilesUsingBlocks(blocks);
        op.missingBlockCount = int64_t(blocks.size());
        op.missingFileCount = int64_t(files.size());
        backupDB.SaveValidationFiles(files, op.validationId);
        backupDB.InvalidateValidationBlocks(op.validationId);
        backupDB.AgeValidationFiles(op.validationId);
        backupDB.SetBackupState(int(op.backupId), kValidationCompleted);
        backupDB.CommitTransaction();
      } catch (KDException& e) {
        backupDB.RollbackTransaction();
        KD_RETHROW(e);
      }
    }
    recorded = true;
    SendVaultEvent(op, kEventTagValidation, kEventSuccess, CheckResult(op));
  } catch (const KDException& e) {
    EndFailedCheck(op, e, recorded);
  }

  backupState.store(bsValidationComplete);
  KD_LOG(1, "Chunk Validation - Stage 1: END");
  bool pending = recorded;
  if (!recorded) {
    // Nothing waits to be finished unless an earlier validation does; the check itself
    // comes again with the next backup run or cleanup (not on every tick of the owner).
    try {
      pending = backupDB.HasUnprocessedValidation();
    } catch (const KDException& e) {
      KD_REPORT(3, kReportError, e, "Chunk Validation: could not read the unprocessed validations");
    }
  }
  validationPending.store(pending);
  backupState.store(bsIdle);
}

void BlockBackupManager::EndFailedCheck(BackupOperationCleanupChunkValidation& op, const KDException& e,
                                        bool recorded) {
  const bool aborted = e.code == xOperationAborted;
  if (!recorded) {
    try {
      if (op.backupId > 0)
        backupDB.SetBackupState(int(op.backupId), aborted ? kValidationCancelled : kValidationFailed);
      if (op.validationId > 0) backupDB.DeleteValidationRecord(op.validationId);
    } catch (const KDException& undo) {
      KD_REPORT(3, kReportError, undo, "Chunk Validation: could not close the failed validation");
    }
  }
  backupState.store(bsIdle);
  ResetValidationJournal();
  if (aborted) {
    SendVaultEvent(op, kEventTagValidation, kEventAborted, op.GetErrorJSON(e));
    KD_REPORT(1, kReportError, e, "Chunk Validation - Stage 1: END - Process Cancelled");
    return;
  }
  CStr message = "Chunk Validation - Stage 1: END - Process Failed";
  if (!RefreshOnlineState()) message += ". Your computer lost its Internet connection during the backup.";
  SendVaultEvent(op, kEventTagValidation, kEventFailed, op.GetErrorJSON(e));
  KD_REPORT(1, kReportError, e, "%s", message);
}

// ---- Stage 2: finishing a validation

void BlockBackupManager::FinishChunkValidation(BackupOperationCleanupChunkValidation& op) {
  KD_ASSERT(backupDB.IsOpen());
  KD_ASSERT(backupState.load() == bsIdle);
  if (!kestrelDisk->IsChunkValidationEnabled()) return;
  KD_LOG(1, "Chunk Validation - Stage 2: BEGIN");

  op.unprocessedIds = backupDB.GetUnprocessedValidations();
  if (op.unprocessedIds.empty()) {
    KD_LOG(1, "Chunk Validation - Stage 2: END - Nothing to finalize...");
    ValidateCleanupChunks();
    return;
  }
  op.validationId = *op.unprocessedIds.begin();
  // The replacements are the blocks a backup run stored again after the check; before
  // such a run has completed, finishing would give up every lost block. The next run
  // makes the validation pending again.
  if (!backupDB.HasRunSinceValidation(op.validationId)) {
    KD_LOG(1, "Chunk Validation - Stage 2: END - Waiting for a backup run to store the affected files again");
    return;
  }
  SendVaultEvent(op, kEventTagValidation, kEventStarted, CStr());
  if (op.unprocessedIds.size() > 1) KD_LOG(1, "Chunk Validation - More than one unprocessed validation in database");

  try {
    backupState.store(bsValidating);
    backupDB.SetJournalMode(BaseDB::kJournalTruncate);
    op.backupId = backupDB.AddValidationBackup();
    CheckValidationCancelled();
    const BlockReplacementSet pairs = backupDB.GetReplacementBlocks(op.validationId);
    op.matchingBlockCount = CountReplacedBlocks(pairs);
    CheckValidationCancelled();

    KScopedLock lock(backupDB);
    backupDB.BeginTransaction();
    try {
      if (!pairs.empty()) {
        KD_LOG(3, "Chunk Validation - Stage 2: FOUND! %d matching blocks!", int(pairs.size()));
        unsigned changed = 0;
        if (backupDB.RemapFileBlocks(pairs, changed)) {
          KD_LOG(3, "Chunk Validation - Stage 2: Updated %d matching blocks in DB", int(changed));
          if (backupDB.SetValidationNewBlocks(pairs, changed))
            KD_LOG(3, "Chunk Validation - Stage 2: Updated %d matching validation_blocks in DB", int(changed));
        }
      } else {
        KD_LOG(3, "Chunk Validation - Stage 2: No matching blocks found");
      }
      backupDB.DeleteValidatedChunks(op.validationId);
      backupDB.SetValidationProcessed(op.validationId, op.backupId, Now());
      backupDB.SetBackupState(int(op.backupId), kValidationCompleted);
      backupDB.CommitTransaction();
    } catch (KDException& e) {
      backupDB.RollbackTransaction();
      KD_RETHROW(e);
    }
  } catch (const KDException& e) {
    const bool aborted = e.code == xOperationAborted;
    if (op.backupId > 0) {
      try {
        backupDB.SetBackupState(int(op.backupId), aborted ? kValidationCancelled : kValidationFailed);
      } catch (const KDException& state) {
        KD_REPORT(3, kReportError, state, "Chunk Validation: could not mark the validation run failed");
      }
    }
    ResetValidationJournal();
    if (aborted) {
      SendVaultEvent(op, kEventTagValidation, kEventAborted, op.GetErrorJSON(e));
      KD_REPORT(3, kReportError, e, "Chunk Validation - Stage 2: END - Process Cancelled");
    } else {
      if (e.IsNetworkError()) RefreshOnlineState();
      SendVaultEvent(op, kEventTagValidation, kEventFailed, op.GetErrorJSON(e));
      KD_REPORT(1, kReportError, e, "Chunk Validation - Stage 2: END - Process failed");
    }
    backupState.store(bsIdle);
    return;
  }

  // The validation is finished in the database; what follows reports on it and stores it.
  try {
    backupState.store(bsValidationComplete);
    DirectoryList unrestorable;
    backupDB.ListUnrestorableFiles(op.validationId, unrestorable);
    for (DirectoryEntry* entry = unrestorable.First(); entry; entry = DirectoryList::Next(entry)) {
      KD_LOG(3, "Chunk Validation - Stage 2: \n\tUnrestorable File: \n\tPath: %s\n\tLast Modified: %d", entry->path,
             int(entry->modifiedTime));
      op.unrestorableFileCount++;
    }
    op.savedFileCount = backupDB.CountRestorableValidationFiles(op.validationId);

    UploadDatabase(int(op.backupId), 0);
    op.SetPhase(OperationType::CleanupChunkValidate);
    SendVaultEvent(op, kEventTagValidation, kEventSuccess, FinishResult(op));
    backupState.store(bsIdle);
  } catch (KDException& e) {
    backupState.store(backupDB.IsOpen() ? bsIdle : bsClosed);
    SendVaultEvent(op, kEventTagValidation, e.code == xOperationAborted ? kEventAborted : kEventFailed,
                   op.GetErrorJSON(e));
    KD_RETHROW(e);
  }

  op.unprocessedIds.erase(op.validationId);
  if (!op.unprocessedIds.empty()) {
    StartChunkValidation(op.vaultGUID);
    KD_LOG(1, "Chunk Validation - Queueing Stage 2 Validation: ID = %d", int(*op.unprocessedIds.begin()));
  } else {
    KD_LOG(1, "Chunk Validation - Stage 2: END");
  }
}
