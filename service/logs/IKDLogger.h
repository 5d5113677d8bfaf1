// IKDLogger: what the monitor's log viewers and the disk manager's newest-run query read
// of the activity logs. KestrelLogger implements it over the log folder; the monitor's
// proxy implements it over the service link. Every list returned is new and belongs to
// the caller. Implementations accept calls from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/files/KFoundFile.h"
#include "net/storage/BaseStorageRequest.h"
#include "service/logs/BackupLog.h"
#include "service/logs/OperationInfoList.h"

class IKDLogger {
 public:
  // The modification time (seconds) of the backup history; 0 when it cannot be examined.
  virtual int64_t GetLastModifiedTime() = 0;
  // The daily logs, oldest day first; empty when there are none.
  virtual FoundFileListPtr EnumerateOperationLogFiles() = 0;
  // The lines of one daily or run log, by its file name; empty when the log cannot be read.
  virtual std::unique_ptr<OperationInfoList> LoadOperationLog(const char* fileName) = 0;
  // The backup history in file order; null when there is none.
  virtual BackupLogListPtr LoadBackupLog() = 0;
  // The lines of the run log of that run id.
  virtual std::unique_ptr<OperationInfoList> LoadBackupOperationLog(int64_t runID) = 0;

 protected:
  // Owners hold the implementation, never this interface alone.
  ~IKDLogger() = default;
};
