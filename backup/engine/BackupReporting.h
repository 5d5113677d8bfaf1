// What a vault operation tells the maker's services: the summary report of a finished
// backup run (with its zipped run log) and the event notification of each start and end
// of a vault operation (docs/backup-reports.md). Both services are reached over HTTPS at
// hosts that are settings.
//
// Stateless; any thread may call these. They run on the caller's thread: a report can
// hold it for four 30-second attempts and three 5-second pauses, which a stop request
// shortens. Neither throws for network or server trouble.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"

class KSemaphore;

// "host[:port]" of the backup-report service and of the event-report service.
extern KestrelSetting backupReportHostSetting;
extern KestrelSetting backupEventHostSetting;

// A query value of a report or an event: letters, digits and - _ . ! ~ * ' ( ) stay, a
// blank becomes '+', every other byte (also '/' and UTF-8) "%xx" in lower case.
CStr EncodeReportQueryValue(const char* text);

// ---- Events

// Tags: the kind of vault operation.
constexpr const char* kEventTagBackup = "backup";
constexpr const char* kEventTagCleanup = "cleanup";
constexpr const char* kEventTagValidation = "validation";
constexpr const char* kEventTagRestore = "restore";
// Messages: its phase.
constexpr const char* kEventStarted = "started";
constexpr const char* kEventSuccess = "success";
constexpr const char* kEventFailed = "failed";
constexpr const char* kEventAborted = "aborted";

// The fields of an event record. The operation fills them; uuid is made once per
// operation (NewBackupEventId), so its start and end events carry the same id.
struct BackupEventInfo {
  CStr loginTicket;
  CStr uuid;
  CStr bucketName;
  CStr backupGUID;
  CStr backupJobName;            // the job's name when the operation serves exactly one job
  int retentionPeriod = 0;       // that job's archiveDuration
  int backupSchedule = -1;       // that job's schedule interval
  int backupJobConfigCount = 1;  // jobs the operation serves
  CStr machineID;
  CStr computerName;
  int64_t timestamp = 0;  // the sending time, seconds since 1970
};

// A random version-4 UUID text.
CStr NewBackupEventId();

// The event record: one JSON object, members in a fixed order without white space, every
// string escaped (foundation/text/KestrelJSON.h). A non-empty result (the members of a
// JSONMemberWriter) is added as "<tag>_result":{result}.
CStr FormatBackupEvent(const BackupEventInfo& info, const char* tag, const CStr& result);

// The result members of a failed or aborted operation:
// "error_code":"<identifier>","error_details":"<message>".
CStr FormatEventErrorResult(const KDException& e);
// kEventAborted for "xOperationAborted", else kEventFailed.
const char* EventMessageForError(const KDException& e);

// POSTs the record to "/api/event?tag=..&message=..". One attempt; failures are logged.
// An empty backupEventHost sends nothing.
void SendBackupEvent(const char* proxyURL, const char* tag, const char* message, const CStr& eventRecord);
void NotifyBackupEvent(const char* proxyURL, const char* pathAndQuery, const CStr& eventRecord);

// ---- The backup report

struct BackupReportSummary {
  CStr bucketName;
  CStr jobName;
  CStr computerName;  // the computerName setting; empty: this machine's name
  int64_t startTime = 0;
  int64_t duration = 0;
  int totalFiles = 0;
  int64_t totalBytes = 0;
  int newFiles = 0;
  int64_t newBytes = 0;  // negative values stand for an invalid total
  int errors = 0;
  CStr result;  // "COMPLETE", "COMPLETE WITH ERRORS", "CANCELED", "FAILED", ...
};

// Where a report goes and what stops it.
struct BackupReportTarget {
  CStr cacheDirectory;  // the run logs lie in its "logs" folder
  CStr loginTicket;
  CStr proxyURL;
  // Attach the run log "<cacheDirectory>logs/backup-<runLogId>.csv", zipped, when the run
  // backed up a file or had an error.
  bool attachLog = false;
  int64_t runLogId = 0;
  // The caller's stop semaphore (pauses end when it is signalled; the signal is passed
  // back) and run state (1 = cancelled: no further attempt). Either may be null; without
  // a semaphore the pauses are plain sleeps on KClock.
  KSemaphore* stop = nullptr;
  const std::atomic<int>* stopState = nullptr;
};

// Posts the summary: up to four attempts 5 s apart until one answers 200, then only a
// logged error. Attaching a log with run log id 0 throws "xAssertFailed"; a log that
// cannot be zipped is logged and no report is sent. The zip is deleted afterwards. An
// empty backupReportHost sends nothing.
void SubmitBackupReport(const BackupReportSummary& summary, const BackupReportTarget& target);

// The path and query of a report.
CStr BackupReportPath(const BackupReportSummary& summary, const char* loginTicket);
