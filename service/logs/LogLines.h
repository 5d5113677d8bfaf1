// The text forms of the activity logs (docs/activity-logs.md): the operation line of the
// daily and run logs, the history line of "backuplog.csv", the escaping of the free-text
// fields, and the names a log file may have. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "foundation/base/CStr.h"

struct BackupLog;

constexpr const char* kHistoryFileName = "backuplog.csv";

// " " for an empty or null text; otherwise the text with every "," as "&comma;" and every
// line break as "&newline;".
CStr EscapeLogField(const char* text);
// Every "&comma;" back to ",", every "&newline;" back to a line break.
CStr UnescapeLogField(std::string_view text);

// "opType,bucket,path,size,bytes,start,duration,result,details,\n": path and details
// escaped, bucket and result as given (null as empty).
CStr FormatOperationLine(int opType, const char* bucket, const char* path, int64_t size, int64_t bytes,
                         int64_t startTime, int duration, const char* result, const char* details);

// The fields of an operation line as they stand in the file (path and details still
// escaped); views into the line.
struct OperationLineFields {
  int opType = 0;
  std::string_view bucket;
  std::string_view path;
  int64_t size = 0;
  int64_t bytes = 0;
  int64_t startTime = 0;
  int duration = 0;
  std::string_view result;
  std::string_view details;
};
// True for a line (without its line break) of nine fields, each followed by a comma,
// whose numbers are decimal numbers in range and whose texts are not empty; what follows
// the ninth comma is ignored.
bool ParseOperationLine(std::string_view line, OperationLineFields& fields);

// "backupID,start,duration,bucket,totalFileCount,totalBackupSize,backupFileCount,
// backupFileSize,errorCount,result,jobName,\n", an absent or empty bucket, result or job
// name as "*".
CStr FormatHistoryLine(int64_t backupID, int64_t startTime, int duration, const char* bucket, int totalFileCount,
                       int64_t totalBackupSize, int backupFileCount, int64_t backupFileSize, int errorCount,
                       const char* result, const char* jobName);
// Reads a history line (without its line break) into the entry's fields: the first ten
// fields must be there, the numbers in range, bucket and result not empty. The job name is
// the rest of the line up to its closing comma ("*" reads as empty, a missing one too).
bool ParseHistoryLine(std::string_view line, BackupLog& entry);
// The start time of a history line: true when its first three fields are numbers in range.
bool ParseHistoryStart(std::string_view line, int64_t& startTime);

// "daily-YYYYMMDD.csv" (month 1-12) and "backup-N.csv" (the run id, 64-bit).
CStr DailyLogName(int year, int month, int day);
CStr RunLogName(int64_t runID);
// True only for names of those two forms (eight digits, and one to 19 digits): nothing
// that leaves the log folder.
bool IsOperationLogName(const char* name);
