// BackupStats: how the space of a backup vault is used, as BackupDB::GetStats sums it, and
// its "backupStats" element that carries it over the service link (docs/link-records.md).
// Plain data owned by its holder; one thread uses a record at a time.
#pragma once

#include <cstdint>

#include "foundation/xmlrpc/KXRSerializable.h"

struct BackupStats : public KXRDirectlySerializable {
  // Appends "<backupStats currentBackupFiles='..' .. garbageSize='..'  />" (decimal values).
  void Serialize(CStr& out) const override;
  // Reads the "backupStats" child of the element: each attribute as a decimal, 0 when
  // missing. Without that child the record is left as it is. Never fails.
  void Deserialize(const KXMLElement& value) override;

  int currentBackupFiles = 0;  // versions that are current or kept for ever
  int oldBackupFiles = 0;      // every other version
  int64_t currentBackupTotalSize = 0;
  int64_t oldBackupTotalSize = 0;
  int64_t currentBackupBlockSize = 0;  // blocks used by a current version
  int64_t oldBackupBlockSize = 0;      // every other block, those kept for ever included
  int64_t garbageSize = 0;             // expired bytes still held by chunks
};
