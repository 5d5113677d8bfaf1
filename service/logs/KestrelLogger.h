// KestrelLogger: the service's activity logs as CSV files in one log folder
// (docs/activity-logs.md): the daily operation log "daily-YYYYMMDD.csv" (local date), the
// run log "backup-N.csv" of each backup, cleanup or restore run, and the backup history
// "backuplog.csv". It writes them for the performers of operations, reads them back for
// the monitor and expires files and history lines older than the log duration.
//
// Any thread may call it. One recursive mutex serialises writes, the opening and closing
// of files, the expiry pass, the settings and the list readers; LoadOperationLog reads its
// file without it and GetLastModifiedTime takes only the folder's own lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "disk/vocabulary/IKDActivityLog.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/xmlrpc/KXRCallable.h"
#include "service/logs/IKDLogger.h"

// The system-log line of a run's end: "Backup job "<job>" on <disk>: <result>; <n> files,
// <n> bytes; <n> new, <n> bytes; <n> errors; <n> s" ("Run on <disk>: ..." without a job,
// as for cleanups and restores). Control characters of the names become '?'.
CStr RunOutcomeLine(const char* bucket, int totalFileCount, int64_t totalBackupSize, int backupFileCount,
                    int64_t backupFileSize, int errorCount, const char* result, const char* jobName, int duration);

class KestrelLogger : public IKDLogger, public IKDActivityLog, public KXRCallable {
 public:
  // Log durations (days): nothing is written or expired; nothing is ever expired.
  static constexpr int kLoggingOff = 0;
  static constexpr int kKeepForever = 2147483647;
  // The logs name every file the service touched: only the service's user reads them.
  static constexpr unsigned kFileMode = 0600;
  static constexpr unsigned kFolderMode = 0700;

  // The wall clock in seconds since 1970; empty: the system clock.
  using Clock = std::function<int64_t()>;

  explicit KestrelLogger(int logDuration, Clock clock = {});
  ~KestrelLogger() override;
  KestrelLogger(const KestrelLogger&) = delete;
  KestrelLogger& operator=(const KestrelLogger&) = delete;

  // The folder of the logs ('\\' read as '/', a '/' added at the end), created with its
  // missing parents when its volume is present and set to kFolderMode; closes the open
  // logs. Logs are opened without following links and kept at kFileMode.
  void SetLogFolder(const char* path);
  // Days a log file or history line is kept (kLoggingOff, kKeepForever or a number).
  void SetLogDuration(int days);
  // Closes the daily log and every run log; lines of runs open now are dropped from then
  // on, their history lines are still written.
  void CloseLogFiles();
  // Writes out what the open logs hold in their buffers.
  void FlushLogs();

  // IKDActivityLog. Lines are buffered, not flushed.
  void LogOperation(int64_t runID, int opType, const char* bucket, const char* path, int64_t size, int64_t bytes,
                    int64_t startTime, int duration, const char* result, const char* details) override;
  int64_t OpenBackupLog() override;
  // Also writes the run's outcome to the system log (RunOutcomeLine), whether or not
  // logging is on.
  void CloseBackupLog(int64_t runID, int64_t startTime, int duration, const char* bucket, int totalFileCount,
                      int64_t totalBackupSize, int backupFileCount, int64_t backupFileSize, int errorCount,
                      const char* result, const char* jobName) override;

  // IKDLogger. LoadOperationLog reads only names of daily and run logs.
  int64_t GetLastModifiedTime() override;
  FoundFileListPtr EnumerateOperationLogFiles() override;
  std::unique_ptr<OperationInfoList> LoadOperationLog(const char* fileName) override;
  BackupLogListPtr LoadBackupLog() override;
  std::unique_ptr<OperationInfoList> LoadBackupOperationLog(int64_t runID) override;

  // KXRCallable, for a reader a link caller made ("logger.Create"): "logger.Delete" takes
  // it out of the dispatcher and deletes it after the call; the readers answer their
  // documents (service/logs/LogDocuments.h) as "return", GetLastModifiedTime as int64.
  // "logger.LoadOperationLog" refuses a name of any other form than a daily or run log
  // with xInvalidFilename and reads nothing. Other names are unknown.
  void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) override;

  // The longest line the readers take, in bytes; longer lines are skipped whole.
  static constexpr size_t kMaxLineLength = 65536;

 private:
  FILE* OpenDailyLog();
  void CheckLogExpiration();
  void ExpireHistory(int64_t now, int64_t keep);
  int64_t Now() const;
  CStr Folder() const;

  KFastMutex mutex_;
  mutable std::mutex folderLock_;          // for readers that do not take mutex_
  CStr folder_;                            // guarded by folderLock_, changed under mutex_ as well
  UniqueFile daily_;                       // guarded by mutex_
  int dailyKey_ = 0;                       // guarded by mutex_: (year - 1900) << 16 | month0 << 8 | day
  CStr dailyName_;                         // guarded by mutex_: the name of daily_
  std::map<int64_t, UniqueFile> runLogs_;  // guarded by mutex_
  int logDuration_;                        // guarded by mutex_
  int64_t lastRunID_ = 0;                  // guarded by mutex_
  const Clock clock_;
};
