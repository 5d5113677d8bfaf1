// BackupLog: one entry of the backup history "backuplog.csv", the summary of one backup,
// cleanup or restore run (docs/activity-logs.md), and the owned list the history is read
// into. Plain records; a list belongs to the thread that holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelList.h"
#include "net/storage/BaseStorageRequest.h"

struct BackupLog : KestrelListNode<1> {
  int64_t backupID = 0;   // the run id
  int64_t startTime = 0;  // seconds since 1970
  int32_t duration = 0;   // seconds
  CStr bucket;            // the online disk's bucketName; "*" when the run had none
  int32_t totalFileCount = 0;
  int64_t totalBackupSize = 0;
  int32_t backupFileCount = 0;
  int64_t backupFileSize = 0;
  int32_t errorCount = 0;
  CStr result;   // "RESTORE COMPLETE", "CLEANUP" ...; "*" when the run gave none
  CStr jobName;  // empty for runs without a backup job
};

// In file order. The pointer deletes the entries with the list.
using BackupLogList = KestrelList<BackupLog, KNullMutex, 0>;
using BackupLogListPtr = std::unique_ptr<BackupLogList, OwningListDeleter<BackupLogList>>;
