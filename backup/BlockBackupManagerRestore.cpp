// BlockBackupManager: restore from the vault's chunks, the restore stream and the
// browsing of backups. Not built yet: every entry refuses with xNotImplemented, and no
// restore can be queued.

#include "backup/BlockBackupManager.h"
#include "foundation/base/KDException.h"

// Nothing to free: QueueRestore takes no list yet.
BackupOperationRestore::~BackupOperationRestore() = default;

// The list is neither read nor freed before the throw, so it stays with the caller, who gets no id
// back.
int64_t BlockBackupManager::QueueRestore(RestoreFileList*) { KD_THROW(xNotImplemented, "Restore"); }

void BlockBackupManager::Restore(BackupOperationRestore&) { KD_THROW(xNotImplemented, "Restore"); }

// KD_THROW leaves the function, which is why no return statement follows; the caller cannot
// mistake a refusal for a size of 0.
int64_t BlockBackupManager::GetRestoreSize(RestoreFileList&) { KD_THROW(xNotImplemented, "Restore"); }

void BlockBackupManager::RestoreItem(int, const CStr&, const CStr&, const CStr&, const CStr&, bool, bool) {
  KD_THROW(xNotImplemented, "Restore");
}

void BlockBackupManager::RestoreFolder(int, const CStr&, const CStr&, bool, bool) {
  KD_THROW(xNotImplemented, "Restore");
}

void BlockBackupManager::RestoreDirectory(int, int64_t, const CStr&, const CStr&, const CStr&, int, bool) {
  KD_THROW(xNotImplemented, "Restore");
}

// The record is passed by non-const reference but stays as the caller filled it.
void BlockBackupManager::RestoreFile(int, BackupFileRecord&, const CStr&, const CStr&, bool) {
  KD_THROW(xNotImplemented, "Restore");
}

// The event text differs from the plain restore one, so a log shows whether the restore or its
// reporting refused.
void BlockBackupManager::SendRestoreEvent(BackupOperation&, const char*, const char*, const CStr&) {
  KD_THROW(xNotImplemented, "Restore events");
}

// The pointer is not dereferenced, so a null location ends in the same exception.
void BlockBackupManager::LoadBlock(BlockLocation*) { KD_THROW(xNotImplemented, "Restore stream"); }

// The buffer is left untouched and no byte count comes back, so a read loop ends by exception and
// not by a short read.
int64_t BlockBackupManager::ReadStream(void*, int64_t) { KD_THROW(xNotImplemented, "Restore stream"); }

void BlockBackupManager::SkipStream(int64_t, bool) { KD_THROW(xNotImplemented, "Restore stream"); }

void BlockBackupManager::RestoreFileData(BackupFileRecord&, const CStr&, BlockLocationList&) {
  KD_THROW(xNotImplemented, "Restore stream");
}

// Both output parameters keep the values the caller gave them, so they must not be used after the
// exception.
void BlockBackupManager::GetStreamInfo(int&, int64_t&) { KD_THROW(xNotImplemented, "Restore stream"); }

int64_t BlockBackupManager::ReadMetadata(void*, size_t) { KD_THROW(xNotImplemented, "Restore stream"); }

void BlockBackupManager::GetDataSize(int64_t&) { KD_THROW(xNotImplemented, "Restore stream"); }

int64_t BlockBackupManager::ReadData(void*, size_t) { KD_THROW(xNotImplemented, "Restore stream"); }

CStr BlockBackupManager::GetAttribute(const char*) { KD_THROW(xNotImplemented, "Restore stream"); }

// No listing is allocated before the throw, so the caller has nothing to free.
DirectoryList* BlockBackupManager::GetBackupDirectoryListing(int, const CStr&, bool, bool) {
  KD_THROW(xNotImplemented, "Vault browsing");
}

// The two totals are not reset to zero here; they hold whatever the caller put in.
void BlockBackupManager::GetBackupDirectorySize(int, const CStr&, bool, int&, int64_t&) {
  KD_THROW(xNotImplemented, "Vault browsing");
}

BackupInfoList* BlockBackupManager::GetBackupList() { KD_THROW(xNotImplemented, "Vault browsing"); }
