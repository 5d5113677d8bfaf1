// The object keys of a backup vault inside an online disk: chunks, database snapshots and
// cleanup journals with their parts, and the vault's name object (docs/vault-objects.md).
// The disk's vault storage and the backup engine (backup/db/BackupUtil.h) both use them.
// Stateless; any thread may call these.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

// "BACKUPS/<vault>/CHUNKS/<chunk id>"; numbers are zero-padded to ten digits, longer
// ones keep every digit.
CStr GetChunkObjectName(const char* vaultGUID, int64_t chunkId);
// The chunk id of a chunk key: the number after its last '/'. A key without '/' throws
// "xInvalidFilename" ("Invalid chunk file: <key>").
int64_t GetChunkObjectId(const char* objectKey);

// Part partIndex of snapshot ("DB") or cleanup journal ("GC") number sequence:
// "BACKUPS/<vault>/DB/<sequence>" for part 0, ".../<sequence>/<part>" for the others. A
// negative part index throws "xAssertFailed".
CStr GetBackupObjectName(const char* vaultGUID, int sequence, bool cleanupJournal, int partIndex);
// "BACKUPS/<vault>/DB/" or ".../GC/": the prefix of every snapshot or journal.
CStr GetBackupObjectPrefix(const char* vaultGUID, bool cleanupJournal);
// "BACKUPS/<vault>/DB/<sequence>/": the prefix of the further parts of one of them.
CStr GetBackupObjectPartPrefix(const char* vaultGUID, int sequence, bool cleanupJournal);

// "BACKUPS/<vault>/NEWEST": the object naming the vault's newest snapshot, read by name
// so that a listing that leaves out newer snapshots can be told.
CStr GetNewestSnapshotObjectName(const char* vaultGUID);

// The sequence number of a snapshot or journal key, of any of its parts: the fourth
// '/'-separated field read as a decimal number (leading digits only, 0 when none). A key
// that splits into fewer than four or more than five fields (the fifth takes the rest),
// or whose number does not fit 32 bits, throws "xInvalidFilename".
int GetBackupObjectSequence(const char* objectKey);

// "BACKUPS/NAMES/": the prefix of every vault name object.
constexpr char kBackupVaultNamePrefix[] = "BACKUPS/NAMES/";

// The empty object whose key describes a vault:
// "BACKUPS/NAMES/<vault>.<config guid>.<machine id>.<computer name>[.<time>]", the
// computer name in name-safe Base64, the registration time only when above 0.
CStr GetBackupVaultNameObject(const char* backupGUID, const char* configGUID, const char* machineID,
                              const char* computerName, int64_t timeStamp);

// What a vault name object says.
struct BackupVaultInfo {
  CStr backupGUID;
  CStr configGUID;
  CStr machineID;
  CStr computerName;  // decoded
  int64_t timeStamp = 0;
};

// Reads a vault name object's key: the text after its last '/', split at '.' into at
// most six fields, of which four are required; the computer name decoded from either
// Base64 alphabet, the time read as a decimal number (0 when absent). A key without '/'
// or with fewer than four fields throws "xInvalidFilename" ("Invalid backup name: <key>").
BackupVaultInfo ParseBackupVaultName(const char* objectKey);
