// What the listings of a backup vault's objects answer: snapshots and cleanup journals
// of the vault database, and chunks (keys in disk/vocabulary/VaultObjectNames.h). Plain data; a
// record belongs to whoever holds it.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"

// One stored object of a snapshot or journal.
struct BackupObjectInfo {
  CStr vaultGUID;
  int32_t sequence = 0;  // GetBackupObjectSequence of the key
  int64_t size = 0;
};

// One snapshot of the vault database: its parts taken together.
struct BackupDatabaseInfo : BackupObjectInfo {
  int32_t partCount = 1;
  bool hasCleanupJournal = false;  // a journal of the same number exists

  // Parts of one snapshot: the same vault and number.
  bool CanMerge(const BackupObjectInfo& other) const {
    return sequence == other.sequence && vaultGUID == other.vaultGUID;
  }
  // Counts one more part of other's size; a part of another snapshot: "xAssertFailed"
  // ("CanMerge(other)").
  void Merge(const BackupObjectInfo& other) {
    KD_ASSERT(CanMerge(other));
    size += other.size;
    partCount++;
  }
};

struct ChunkObjectInfo {
  CStr vaultGUID;
  int64_t chunkID = 0;  // the number after the key's last '/'
  int64_t size = 0;
  CStr md5;  // lowercase hex MD5 of the stored bytes, where the storage told it
};
