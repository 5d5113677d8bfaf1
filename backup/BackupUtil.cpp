/*
 * Builds the storage keys under which a vault's chunks, database backups and name entry are kept,
 * and reads the sequence number back out of a backup key. The full keys and the listing prefixes
 * share one layout, so a change to a format string here has to be made in its prefix and in the
 * parser as well.
 */
#include "backup/BackupUtil.h"

#include <cstring>

#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

const char* Kind(bool cleanupJournal) { return cleanupJournal ? "GC" : "DB"; }

}  // namespace

CStr GetChunkObjectName(const char* vaultGUID, int64_t chunkId) {
  // Zero padding to ten digits makes keys sort as text in numeric order: chunk 42 ends in
  // 0000000042, ahead of 0000000100.
  return CStr::Format("BACKUPS/%s/CHUNKS/%010lld", vaultGUID, chunkId);
}

CStr GetBackupObjectName(const char* vaultGUID, int sequence, bool cleanupJournal, int blockIndex) {
  KD_ASSERT(blockIndex > -1);
  // Block 0 has no block field, so its key does not start with the prefix from
  // GetBackupObjectPartPrefix, which ends in a slash; only blocks from 1 up do.
  if (blockIndex == 0) return CStr::Format("BACKUPS/%s/%s/%010d", vaultGUID, Kind(cleanupJournal), sequence);
  return CStr::Format("BACKUPS/%s/%s/%010d/%010d", vaultGUID, Kind(cleanupJournal), sequence, blockIndex);
}

CStr GetBackupObjectPrefix(const char* vaultGUID, bool cleanupJournal) {
  return CStr::Format("BACKUPS/%s/%s/", vaultGUID, Kind(cleanupJournal));
}

CStr GetBackupObjectPartPrefix(const char* vaultGUID, int sequence, bool cleanupJournal) {
  return CStr::Format("BACKUPS/%s/%s/%010d/", vaultGUID, Kind(cleanupJournal), sequence);
}

// Works for keys with or without a block field: in BACKUPS/v/DB/0000000012/0000000003 the third
// slash leads to 0000000012, and the digit loop stops at the next slash, giving 12. A field that
// starts with no digit gives 0, while a key with fewer than three slashes throws.
int GetBackupObjectSequence(const char* objectKey) {
  const char* key = objectKey ? objectKey : "";
  // The fourth field starts after the third '/'; a fifth field takes the rest of the key.
  const char* field = key;
  int slashes = 0;
  while (slashes < 3) {
    const char* slash = std::strchr(field, '/');
    if (!slash) KD_THROW(xInvalidFilename, "Invalid backup db name: %s", key);
    field = slash + 1;
    slashes++;
  }
  int64_t sequence = 0;
  for (const char* p = field; *p >= '0' && *p <= '9'; p++) {
    sequence = sequence * 10 + (*p - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the digit run is,
    // and the cast to int below loses nothing.
    if (sequence > INT32_MAX) KD_THROW(xInvalidFilename, "Invalid backup db name: %s", key);
  }
  return int(sequence);
}

CStr GetBackupVaultNameObject(const char* backupGUID, const char* configGUID, const char* machineID,
                              const char* computerName, int64_t timeStamp) {
  const char* name = computerName ? computerName : "";
  CStr key = CStr::Format("BACKUPS/NAMES/%s.%s.%s.%s", backupGUID, configGUID, machineID,
                          Base64Encode(name, std::strlen(name), kNameSafePad, kNameSafeChar62, kNameSafeChar63));
  // A time stamp of zero or less adds no fifth part, so the key then ends with the encoded
  // computer name.
  if (timeStamp > 0) key.AppendFormat(".%lld", timeStamp);
  return key;
}
