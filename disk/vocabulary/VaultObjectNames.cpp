/*
 * Builds the object keys of a backup vault and reads numbers and vault details back out of them.
 * The builders and the parsers must agree on the field positions: the chunk id follows the last
 * '/', the sequence is the fourth field, and the vault details are split at dots. A parser that
 * finds too few separators throws xInvalidFilename with the key in the message.
 */
#include "disk/vocabulary/VaultObjectNames.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/text/KestrelEncoding.h"

namespace {

const char* Kind(bool cleanupJournal) { return cleanupJournal ? "GC" : "DB"; }

}  // namespace

// Chunk 42 becomes ".../CHUNKS/0000000042". The padding makes the text order of keys equal the
// numeric order for ids of up to ten digits.
CStr GetChunkObjectName(const char* vaultGUID, int64_t chunkId) {
  return CStr::Format("BACKUPS/%s/CHUNKS/%010lld", vaultGUID, chunkId);
}

// The base is fixed at 10, so the leading zeros do not turn the number into octal:
// ".../0000000042" gives 42. Text without leading digits gives 0.
int64_t GetChunkObjectId(const char* objectKey) {
  const char* key = objectKey ? objectKey : "";
  const char* slash = std::strrchr(key, '/');
  if (!slash) KD_THROW(xInvalidFilename, "Invalid chunk file: %s", key);
  return std::strtoll(slash + 1, nullptr, 10);
}

// Sequence 7 gives ".../DB/0000000007" for part 0 and ".../DB/0000000007/0000000002" for part 2.
CStr GetBackupObjectName(const char* vaultGUID, int sequence, bool cleanupJournal, int blockIndex) {
  KD_ASSERT(blockIndex > -1);
  if (blockIndex == 0) return CStr::Format("BACKUPS/%s/%s/%010d", vaultGUID, Kind(cleanupJournal), sequence);
  return CStr::Format("BACKUPS/%s/%s/%010d/%010d", vaultGUID, Kind(cleanupJournal), sequence, blockIndex);
}

CStr GetBackupObjectPrefix(const char* vaultGUID, bool cleanupJournal) {
  return CStr::Format("BACKUPS/%s/%s/", vaultGUID, Kind(cleanupJournal));
}

// Because of the closing '/', a listing by this prefix does not include part 0, whose key ends at
// the sequence.
CStr GetBackupObjectPartPrefix(const char* vaultGUID, int sequence, bool cleanupJournal) {
  return CStr::Format("BACKUPS/%s/%s/%010d/", vaultGUID, Kind(cleanupJournal), sequence);
}

CStr GetNewestSnapshotObjectName(const char* vaultGUID) { return CStr::Format("BACKUPS/%s/NEWEST", vaultGUID); }

int GetBackupObjectSequence(const char* objectKey) {
  const char* key = objectKey ? objectKey : "";
  // The fourth field starts after the third '/'; a fifth field takes the rest of the key.
  const char* field = key;
  // For "BACKUPS/v/DB/0000000007/0000000002" the loop leaves field at "0000000007/...", and the
  // digit loop below stops at the next '/', giving 7.
  int slashes = 0;
  while (slashes < 3) {
    const char* slash = std::strchr(field, '/');
    if (!slash) KD_THROW(xInvalidFilename, "Invalid backup db name: %s", key);
    field = slash + 1;
    slashes++;
  }
  // Summed in 64 bits and checked after each digit, so the sum cannot overflow before the check:
  // 2147483647 passes, 2147483648 throws.
  int64_t sequence = 0;
  for (const char* p = field; *p >= '0' && *p <= '9'; p++) {
    sequence = sequence * 10 + (*p - '0');
    if (sequence > INT32_MAX) KD_THROW(xInvalidFilename, "Invalid backup db name: %s", key);
  }
  return int(sequence);
}

// The encoded computer name must hold neither '/' nor '.', because ParseBackupVaultName looks for
// the last '/' and splits at dots.
CStr GetBackupVaultNameObject(const char* backupGUID, const char* configGUID, const char* machineID,
                              const char* computerName, int64_t timeStamp) {
  const char* name = computerName ? computerName : "";
  CStr key = CStr::Format("BACKUPS/NAMES/%s.%s.%s.%s", backupGUID, configGUID, machineID,
                          Base64Encode(name, std::strlen(name), kNameSafePad, kNameSafeChar62, kNameSafeChar63));
  if (timeStamp > 0) key.AppendFormat(".%lld", timeStamp);
  return key;
}

BackupVaultInfo ParseBackupVaultName(const char* objectKey) {
  const char* key = objectKey ? objectKey : "";
  const char* slash = std::strrchr(key, '/');
  if (!slash) KD_THROW(xInvalidFilename, "Invalid backup name: %s", key);
  // At most six fields: the sixth takes the rest.
  std::vector<CStr> fields;
  // "a.b.c.d" is cut at three dots and the rest "d" is added after the loop, making the four
  // required fields; "a.b.c.d.99" makes five, with 99 as the time.
  const char* field = slash + 1;
  while (fields.size() < 5) {
    const char* dot = std::strchr(field, '.');
    if (!dot) break;
    fields.emplace_back(std::string_view(field, size_t(dot - field)));
    field = dot + 1;
  }
  fields.emplace_back(field);
  if (fields.size() < 4) KD_THROW(xInvalidFilename, "Invalid backup name: %s", key);
  BackupVaultInfo info;
  info.backupGUID = fields[0];
  info.configGUID = fields[1];
  info.machineID = fields[2];
  info.computerName = Base64Decode(fields[3].c_str());
  if (fields.size() > 4) info.timeStamp = std::strtoll(fields[4].c_str(), nullptr, 10);
  return info;
}
