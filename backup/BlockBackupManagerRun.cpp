// BlockBackupManager: the backup run and its steps (search, file backup, removal), and
// the search-only operation. Not built yet: every entry refuses with xNotImplemented.

#include "backup/BlockBackupManager.h"
#include "foundation/base/KDException.h"

// FinishBackup and AbortBackup throw with this same text, so the message alone does not tell which
// of the three was called.
void BlockBackupManager::RunBackup(BackupOperationRunBackup&) { KD_THROW(xNotImplemented, "Backup run"); }

void BlockBackupManager::CheckFreeDiskSpace() { KD_THROW(xNotImplemented, "Free space check"); }

void BlockBackupManager::FinishBackup() { KD_THROW(xNotImplemented, "Backup run"); }

// This throws too, so a caller that runs it while handling another exception must expect a second
// one.
void BlockBackupManager::AbortBackup() { KD_THROW(xNotImplemented, "Backup run"); }

void BlockBackupManager::SendRunEvent(BackupOperation&, const char*, const char*, const CStr&) {
  KD_THROW(xNotImplemented, "Backup run events");
}

void BlockBackupManager::SendVaultEvent(BackupOperation&, const char*, const char*, const CStr&) {
  KD_THROW(xNotImplemented, "Vault events");
}

// RunSearchOperation shares this text, so the search step and the search-only operation look alike
// in a log.
void BlockBackupManager::SearchForChanges() { KD_THROW(xNotImplemented, "Backup search"); }

void BlockBackupManager::BackupChangedFiles() { KD_THROW(xNotImplemented, "File backup"); }

// Neither the file access object nor the paths are touched before the throw.
void BlockBackupManager::BackupOneFile(KFileAccess&, const CStr&, const CStr&, int64_t) {
  KD_THROW(xNotImplemented, "File backup");
}

void BlockBackupManager::SetFileChunkParameters(const char*) { KD_THROW(xNotImplemented, "File backup"); }

void BlockBackupManager::RecordRemovedFiles() { KD_THROW(xNotImplemented, "Removal step"); }

void BlockBackupManager::RunSearchOperation(BackupOperationRunBackupSearch&) {
  KD_THROW(xNotImplemented, "Backup search");
}
