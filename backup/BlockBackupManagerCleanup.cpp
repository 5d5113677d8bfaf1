// BlockBackupManager: the cleanup of expired data with chunk repacking, and chunk
// validation. Not built yet: every entry refuses with xNotImplemented.

#include "backup/BlockBackupManager.h"
#include "foundation/base/KDException.h"

void BlockBackupManager::RunGarbageCollection(BackupOperationGarbageCollection&) {
  KD_THROW(xNotImplemented, "Vault cleanup");
}

