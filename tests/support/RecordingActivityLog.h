// The activity log of the tests (a recording KestrelLogger): keeps every operation line
// and run summary in memory, from any thread; read them from any thread. Run logs open
// with ids 1, 2, ... (or from the id a test sets); OpenBackupLog answers -1 once logging
// is switched off.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "disk/vocabulary/IKDActivityLog.h"

class RecordingActivityLog : public IKDActivityLog {
 public:
  struct Line {
    int64_t runID;
    int opType;
    std::string bucket;
    std::string path;
    int64_t size;
    int64_t bytes;
    int64_t startTime;
    int duration;
    std::string result;
    std::string details;
  };
  struct Summary {
    int64_t runID;
    std::string bucket;
    int totalFileCount;
    int64_t totalBackupSize;
    int backupFileCount;
    int64_t backupFileSize;
    int errorCount;
    std::string result;
    std::string jobName;
  };

  void LogOperation(int64_t runID, int opType, const char* bucket, const char* path, int64_t size, int64_t bytes,
                    int64_t startTime, int duration, const char* result, const char* details) override;
  int64_t OpenBackupLog() override;
  void CloseBackupLog(int64_t runID, int64_t startTime, int duration, const char* bucket, int totalFileCount,
                      int64_t totalBackupSize, int backupFileCount, int64_t backupFileSize, int errorCount,
                      const char* result, const char* jobName) override;

  // Called on the logging thread after each operation line is kept (set before the
  // logging threads start).
  std::function<void(const Line&)> onLine;

  void SetLoggingOff(bool off);
  // The next run log opens with this id (and the following ones count on from it).
  void SetNextRunID(int64_t id);
  std::vector<Line> Lines() const;
  std::vector<Summary> Summaries() const;
  // The lines of one operation type.
  std::vector<Line> LinesOfType(int opType) const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<Line> lines_;         // guarded by lock_
  std::vector<Summary> summaries_;  // guarded by lock_
  std::vector<int64_t> openRuns_;   // guarded by lock_
  int64_t lastRun_ = 0;             // guarded by lock_
  bool off_ = false;                // guarded by lock_
};
