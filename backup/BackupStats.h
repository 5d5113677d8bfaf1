// BackupStats: how the space of a backup vault is used, as BackupDB::GetStats sums it.
// Plain data owned by its holder.
#pragma once

#include <cstdint>

struct BackupStats {
  int currentBackupFiles = 0;  // versions that are current or kept for ever
  int oldBackupFiles = 0;      // every other version
  int64_t currentBackupTotalSize = 0;
  int64_t oldBackupTotalSize = 0;
  int64_t currentBackupBlockSize = 0;  // blocks used by a current version
  int64_t oldBackupBlockSize = 0;      // every other block, those kept for ever included
  int64_t garbageSize = 0;             // expired bytes still held by chunks
};
