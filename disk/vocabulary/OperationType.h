// OperationType: the kinds of long operation the service shows while they run, with the
// name (an identifier, also an XML element name of disk reports), the text the user sees
// before the path, and display flags. Shared by the disks, the backup engine, the
// service, its link and the monitor. Constant data; any thread may read it.
#pragma once

enum OperationType : int {
  CopyFile = 0,
  Write = 1,
  DeleteFile = 2,
  DeleteDir = 3,
  CreateDir = 4,
  Read = 5,
  GetDirectoryListing = 6,
  CopyDir = 7,
  SetAttr = 8,
  ChkDsk = 9,
  ArchiveCleanup = 10,
  WriteCache = 11,
  StartUpdate = 12,
  WriteUpdate = 13,
  MoveFile = 14,
  MoveDir = 15,
  None = 16,  // a real row, not an end marker
  BackupSearch = 17,
  Backup = 18,
  BackupCleanup = 19,
  Restore = 20,
  DeleteBucket = 21,
  UpgradeBucket = 22,
  OpenBackupDB = 23,
  UploadBackupDB = 24,
  CompressBackupDB = 25,
  SyncFiles = 26,
  DeleteVault = 27,
  BlockBackup = 28,
  BlockBackupUpload = 29,
  VerifyDB = 30,
  BackupOptimization = 31,
  CleanupChunkValidate = 32,
};

constexpr int kOperationTypeCount = 33;

// Display flags of an operation type.
constexpr int kOpCountsItems = 1;    // progress counts items (exactly the rows without kOpCountsBytes)
constexpr int kOpCountsBytes = 2;    // progress and maximum are byte counts, shown as sizes
constexpr int kOpShowsRate = 4;      // the monitor also shows a transfer rate
constexpr int kOpNotCancelable = 8;  // the monitor offers no Cancel

struct OperationTypeInfo {
  const char* name;
  const char* displayText;
  int flags;
};

extern const OperationTypeInfo OperationTypeTable[kOperationTypeCount];

// The row of a type; null for a value outside the table (reports from the link may
// carry any number).
const OperationTypeInfo* FindOperationType(int type);
