/*
 * Holds the constant table of operation names, display texts and flags, and the range-checked
 * look-up into it. The number of an operation type is directly its row index, so the rows must
 * stay in the order of the enum.
 */
#include "disk/vocabulary/OperationType.h"

// Inserting a row in the middle shifts every later type to a wrong name. Flags are sums of the kOp
// bits: 6 is bytes (2) plus rate (4), 9 is items (1) plus not cancelable (8), 10 is bytes (2) plus
// not cancelable (8).
const OperationTypeInfo OperationTypeTable[kOperationTypeCount] = {
    {"CopyFile", "Copy", 6},
    {"Write", "Upload", 6},
    {"DeleteFile", "Delete File", 1},
    {"DeleteDir", "Delete Directory", 1},
    {"CreateDir", "Create Directory", 1},
    {"Read", "Read", 6},
    {"GetDirectoryListing", "Listing directory contents", 1},
    {"CopyDir", "Copy Directory", 1},
    {"SetAttr", "Set Attributes", 1},
    {"ChkDsk", "Checking data consistency", 1},
    {"ArchiveCleanup", "Archive Cleanup", 1},
    {"WriteCache", "Cache Write", 6},
    {"StartUpdate", "Start Update", 6},
    {"WriteUpdate", "Update Upload", 6},
    {"MoveFile", "Move", 6},
    {"MoveDir", "Move Directory", 1},
    {"None", "None", 1},
    {"BackupSearch", "Backup Search", 2},
    {"Backup", "Backup", 6},
    {"BackupCleanup", "Backup Cleanup", 1},
    {"Restore", "Restore", 6},
    {"DeleteBucket", "Delete Online Disk", 1},
    {"UpgradeBucket", "Upgrade Online Disk", 1},
    {"OpenBackupDB", "Downloading and decompressing backup database", 6},
    {"UploadBackupDB", "Uploading backup database", 6},
    {"CompressBackupDB", "Compressing backup database", 10},
    {"SyncFiles", "Sync", 6},
    {"DeleteVault", "Deleting backup vault", 1},
    {"BlockBackup", "Running backup job", 2},
    {"BlockBackupUpload", "Backup Upload", 6},
    {"VerifyDB", "Verifying backup database", 9},
    {"BackupOptimization", "Optimizing backup vault", 1},
    {"CleanupChunkValidate", "Validating Backup Vault Chunks", 9},
};

// Takes an int so that unchecked numbers can be passed: -1 and 33 give null, 16 gives the real row
// "None".
const OperationTypeInfo* FindOperationType(int type) {
  return type >= 0 && type < kOperationTypeCount ? &OperationTypeTable[type] : nullptr;
}
