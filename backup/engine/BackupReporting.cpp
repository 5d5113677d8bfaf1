/*
 * Turns the outcome of a vault operation into HTTPS requests: JSON events, and a summary report
 * whose figures travel in the query string while the zipped run log, if attached, is the body.
 * Events get one attempt and a lost one is just logged. A report goes through a retry loop that
 * asks PostReport for each attempt and PauseBeforeRetry for the gap between two, both steered by
 * the caller's stop state and semaphore. The module keeps no state beyond the two host settings,
 * and an empty host switches its service off.
 */
#include "backup/engine/BackupReporting.h"

#include <cstdio>
#include <memory>

#include "foundation/archive/KestrelZipUtil.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelJSON.h"
#include "foundation/text/KestrelPathText.h"
#include "foundation/threads/KClock.h"
#include "foundation/threads/KSemaphore.h"
#include "foundation/xml/HTTPErrorDetails.h"
#include "net/http/KestrelHTTP.h"

KestrelSetting backupReportHostSetting("backupReportHost", "www.kestreldisk.com");
KestrelSetting backupEventHostSetting("backupEventHost", "events.kestreldisk.com");

namespace {

constexpr const char* kQuerySafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()";
constexpr int kRequestTimeout = 30;
constexpr int kReportAttempts = 4;
constexpr int kReportPauseMs = 5000;

// Without a stop state nothing counts as cancelled. State 1 alone ends the attempts; any other
// nonzero state just removes the pauses, because PauseBeforeRetry tests for nonzero.
bool Cancelled(const std::atomic<int>* stopState) { return stopState && stopState->load() == 1; }

// The pause between two report attempts. A signal of the stop semaphore ends it early
// and is given back, so the caller still sees it.
void PauseBeforeRetry(const BackupReportTarget& target) {
  if (target.stopState && target.stopState->load() != 0) return;
  // Without a semaphore nothing can cut the sleep short, so a cancel set meanwhile is noticed
  // after the full 5 seconds, when the loop tests the state again.
  if (!target.stop) {
    SleepOnClock(kReportPauseMs);
  } else if (target.stop->WaitTimeout(kReportPauseMs)) {
    target.stop->Signal(1);
  }
}

// One attempt; null when the service answered 200, else what went wrong.
std::unique_ptr<KDException> PostReport(const CStr& path, const BackupReportTarget& target, FILE* archive) {
  // Bad answers and network exceptions both come back as an exception object, so the retry loop
  // has a single failure path and can log the last one. The reply's status, headers and body go
  // into it for the error details.
  try {
    KestrelHTTP http;
    http.SetProxy(target.proxyURL.c_str());
    KestrelHTTPResult result;
    const CStr host = backupReportHostSetting.Get();
    if (archive) {
      http.PostFile(result, true, host.c_str(), path.c_str(), nullptr, archive, kRequestTimeout);
    } else {
      http.PostBuffer(result, true, host.c_str(), path.c_str(), nullptr, "", 0, 0, kRequestTimeout);
    }
    if (result.status == 200) return nullptr;
    return std::make_unique<KDException>(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "",
                                         KDHTTPReply{result.status, result.headers, result.body, ReadHTTPErrorDetails});
  } catch (const KDException& e) {
    return std::make_unique<KDException>(e);
  }
}

}  // namespace

CStr EncodeReportQueryValue(const char* text) { return URLEncode(text, true, true, kQuerySafe); }

// ---- Events

CStr NewBackupEventId() {
  char buffer[kUUIDBufferSize];
  GenerateUUID(buffer);
  return CStr(buffer);
}

CStr FormatBackupEvent(const BackupEventInfo& info, const char* tag, const CStr& result) {
  JSONMemberWriter members;
  // The numbers are written even at their defaults, so an operation that serves no single job
  // still sends retention_period 0 and backup_schedule -1.
  members.String("loginticket", info.loginTicket.c_str())
      .String("uuid", info.uuid.c_str())
      .String("bucket_name", info.bucketName.c_str())
      .String("backup_guid", info.backupGUID.c_str())
      .String("backup_job_name", info.backupJobName.c_str())
      .Int("retention_period", info.retentionPeriod)
      .Int("backup_schedule", info.backupSchedule)
      .Int("backup_job_config_count", info.backupJobConfigCount)
      .String("machine_id", info.machineID.c_str())
      .String("computer_name", info.computerName.c_str())
      .Int("product_id", 14)
      .Int("product_version", 97)
      .Int("platform_id", GetPlatformType())
      .Int("timestamp", info.timestamp);
  // With tag "cleanup" the member is called "cleanup_result". An empty result leaves the member
  // out rather than sending an empty object.
  if (!result.IsEmpty()) members.Object(CStr::Format("%s_result", tag).c_str(), result);
  return CStr::Format("{%s}", members.Text());
}

CStr FormatEventErrorResult(const KDException& e) {
  // The text has no braces of its own: FormatBackupEvent puts them around it when it adds the
  // result as an object.
  JSONMemberWriter members;
  members.String("error_code", e.codeString.c_str()).String("error_details", e.errorDetails.c_str());
  return members.Text();
}

const char* EventMessageForError(const KDException& e) {
  return e.code == xOperationAborted ? kEventAborted : kEventFailed;
}

void SendBackupEvent(const char* proxyURL, const char* tag, const char* message, const CStr& eventRecord) {
  // The tag here is independent of the one given to FormatBackupEvent; callers must pass the same
  // to both, or the query and the name of the result member disagree.
  const CStr path =
      CStr::Format("/api/event?tag=%s&message=%s", EncodeReportQueryValue(tag), EncodeReportQueryValue(message));
  NotifyBackupEvent(proxyURL, path.c_str(), eventRecord);
}

void NotifyBackupEvent(const char* proxyURL, const char* pathAndQuery, const CStr& eventRecord) {
  if (backupEventHostSetting.Get().IsEmpty()) return;  // switched off
  try {
    KestrelHTTP http;
    http.SetProxy(proxyURL);
    KestrelHTTPResult result;
    http.Post(result, true, backupEventHostSetting.Get().c_str(), pathAndQuery, "Content-Type: application/json\r\n",
              eventRecord, kRequestTimeout);
  } catch (const KDException& e) {
    KD_LOG(3, "NotifyBackupEvent: Failed to send notification to server: %s", e.errorDetails);
  }
}

// ---- The backup report

CStr BackupReportPath(const BackupReportSummary& summary, const char* loginTicket) {
  const CStr computerName = summary.computerName.IsEmpty() ? GetComputerName() : summary.computerName;
  // Text values must pass through the encoder, since a '&' or '=' in a job name would otherwise
  // split the query. Numbers need no encoding; a negative total goes out with its minus sign.
  return CStr::Format(
      "/services/submitbackupreport.ashx?loginticket=%s&bucketname=%s&jobname=%s&computername=%s&starttime=%lld"
      "&duration=%lld&totalfiles=%d&totalbytes=%lld&totalnewfiles=%d&totalnewbytes=%lld&totalerrors=%d&result=%s",
      EncodeReportQueryValue(loginTicket), EncodeReportQueryValue(summary.bucketName.c_str()),
      EncodeReportQueryValue(summary.jobName.c_str()), EncodeReportQueryValue(computerName.c_str()), summary.startTime,
      summary.duration, summary.totalFiles, summary.totalBytes, summary.newFiles, summary.newBytes, summary.errors,
      EncodeReportQueryValue(summary.result.c_str()));
}

void SubmitBackupReport(const BackupReportSummary& summary, const BackupReportTarget& target) {
  if (backupReportHostSetting.Get().IsEmpty()) return;  // switched off
  CStr archivePath;
  FILE* archive = nullptr;
  if (target.attachLog && (summary.newFiles > 0 || summary.errors > 0)) {
    const int64_t usedBackupID = target.runLogId;
    // Checked outside the try block below, so a missing log id reaches the caller as an exception,
    // unlike a failure to zip.
    KD_ASSERT(usedBackupID != 0);
    const CStr logPath = CStr::Format("%s/backup-%lld.csv", JoinPath(target.cacheDirectory.c_str(), "logs"),
                                      static_cast<long long>(usedBackupID));
    archivePath = logPath + ".zip";
    try {
      ZipSingleFile(logPath.c_str(), "backup.csv", archivePath.c_str(), "backup log file for reporting");
    } catch (const KDException& e) {
      KD_REPORT(2, kReportError, e, "Error occurred while compressing backup log");
      return;
    }
    archive = std::fopen(archivePath.c_str(), "rb");  // unreadable: the report goes without it
  }

  const CStr path = BackupReportPath(summary, target.loginTicket.c_str());
  // A run that is already cancelled makes no attempt but still reaches the cleanup below. The
  // fourth failure leaves the loop before the pause, so four attempts have three pauses between
  // them.
  for (int attempt = 1; !Cancelled(target.stopState); attempt++) {
    const std::unique_ptr<KDException> failure = PostReport(path, target, archive);
    if (!failure) break;
    if (attempt == kReportAttempts) {
      KD_REPORT(3, kReportError, *failure, "Error while submitting backup report");
      break;
    }
    PauseBeforeRetry(target);
  }

  // Reached after success, final failure and cancel alike. The archive is closed before it is
  // removed, and the zip is removed even when it could not be opened.
  if (archive) std::fclose(archive);
  if (!archivePath.IsEmpty()) std::remove(archivePath.c_str());
}
