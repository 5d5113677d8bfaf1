// IKDActivityLog: where the performers of operations (online disks, the backup engine,
// backup jobs, restores) write their activity lines: the daily operation log, the run
// log of one backup, cleanup or restore, and the backup history. The service's activity
// logger (KestrelLogger) implements it; tests record the calls. Implementations accept
// calls from any thread.
#pragma once

#include <cstdint>

class IKDActivityLog {
 public:
  virtual ~IKDActivityLog() = default;

  // One operation line. runID 0: the daily log; another id: the open run log of that id
  // (nothing when it is not open). result: "OK" or the failure's identifier text
  // ("xFileNotFound"); details: "" or the failure's message. opType: OperationType.
  virtual void LogOperation(int64_t runID, int opType, const char* bucket, const char* path, int64_t size,
                            int64_t bytes, int64_t startTime, int duration, const char* result,
                            const char* details) = 0;

  // Starts a run log; its id, or -1 when logging is off or the file cannot be opened.
  virtual int64_t OpenBackupLog() = 0;

  // Closes the run log and appends the run's summary to the backup history.
  virtual void CloseBackupLog(int64_t runID, int64_t startTime, int duration, const char* bucket, int totalFileCount,
                              int64_t totalBackupSize, int backupFileCount, int64_t backupFileSize, int errorCount,
                              const char* result, const char* jobName) = 0;
};
