#include "service/logs/KestrelLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/base/KDException.h"
#include "foundation/files/KFileFinder.h"
#include "foundation/port/KestrelFileReplace.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelSyslog.h"
#include "foundation/port/KestrelVolumes.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "service/logs/LogDocuments.h"
#include "service/logs/LogLines.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// The next line of the stream without its line break; false at the end. A line longer
// than the cap is skipped whole, never taken in pieces.
bool NextLine(FILE* file, std::string& line) {
  line.clear();
  bool any = false;
  bool tooLong = false;
  int c;
  while ((c = getc_unlocked(file)) != EOF) {
    if (c == '\n') {
      if (!tooLong) return true;
      line.clear();
      any = tooLong = false;
      continue;
    }
    any = true;
    if (line.size() < KestrelLogger::kMaxLineLength)
      line.push_back(char(c));
    else
      tooLong = true;
  }
  return any && !tooLong;  // a last line without its break
}

// Local midnight at the start of that date, in the daylight-saving state of that night.
int64_t LocalMidnight(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = -1;
  const time_t midnight = mktime(&t);
  return midnight == time_t(-1) ? 0 : int64_t(midnight);
}

// The time a log file of the folder stands for: its run id, or the local midnight of its
// day; 0 for names of neither kind (those are left alone).
int64_t LogFileTime(const char* name) {
  if (std::strncmp(name, "backup-", 7) == 0) return std::strtoll(name + 7, nullptr, 10);
  if (std::strncmp(name, "daily-", 6) == 0) {
    int year = 0, month = 0, day = 0;
    if (std::sscanf(name, "daily-%04d%02d%02d.csv", &year, &month, &day) != 3) return 0;
    return LocalMidnight(year, month, day);
  }
  return 0;
}

// A log file opened for appending: created 0600, an existing one brought back to 0600,
// never through a link.
FILE* OpenLogForAppend(const CStr& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, KestrelLogger::kFileMode);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ((st.st_mode & 07777) != KestrelLogger::kFileMode && ::fchmod(fd, KestrelLogger::kFileMode) != 0)) {
    ::close(fd);
    return nullptr;
  }
  FILE* file = ::fdopen(fd, "a");
  if (!file) ::close(fd);
  return file;
}

// The log folder's mode, set on the folder itself, never through a link.
void CloseLogFolder(const CStr& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != KestrelLogger::kFolderMode &&
      ::fchmod(fd, KestrelLogger::kFolderMode) != 0)
    KD_LOG(3, "The log folder %s keeps mode %o", folder, unsigned(st.st_mode & 07777));
  ::close(fd);
}

}  // namespace

KestrelLogger::KestrelLogger(int logDuration, Clock clock) : logDuration_(logDuration), clock_(std::move(clock)) {}

KestrelLogger::~KestrelLogger() {
  KScopedLock guard(mutex_);
  CloseLogFiles();
}

int64_t KestrelLogger::Now() const { return clock_ ? clock_() : GetCurrentTime(); }

CStr KestrelLogger::Folder() const {
  std::lock_guard<std::mutex> guard(folderLock_);
  return folder_;
}

// ---- Settings

void KestrelLogger::SetLogFolder(const char* path) {
  KScopedLock guard(mutex_);
  CStr folder(path ? path : "");
  folder.Replace('\\', '/');
  if (!folder.EndsWith('/')) folder.Append("/");
  {
    std::lock_guard<std::mutex> folderGuard(folderLock_);
    folder_ = folder;
  }
  CStr probe = folder;
  if (IsVolumeAvailable(probe)) {
    try {
      CreateDirectoryTree(folder.c_str());
      CloseLogFolder(folder);
    } catch (const KDException& e) {
      KD_LOG(3, "The log folder %s cannot be created: %s", folder, e.errorDetails);
    }
  }
  CloseLogFiles();
}

void KestrelLogger::SetLogDuration(int days) {
  KScopedLock guard(mutex_);
  logDuration_ = days;
}

void KestrelLogger::CloseLogFiles() {
  KScopedLock guard(mutex_);
  daily_.reset();
  runLogs_.clear();
}

void KestrelLogger::FlushLogs() {
  KScopedLock guard(mutex_);
  for (auto& [id, file] : runLogs_) std::fflush(file.get());
  if (daily_) std::fflush(daily_.get());
}

// ---- Writing

void KestrelLogger::LogOperation(int64_t runID, int opType, const char* bucket, const char* path, int64_t size,
                                 int64_t bytes, int64_t startTime, int duration, const char* result,
                                 const char* details) {
  KScopedLock guard(mutex_);
  FILE* file = nullptr;
  if (runID == 0) {
    file = OpenDailyLog();
  } else {
    const auto it = runLogs_.find(runID);
    if (it != runLogs_.end()) file = it->second.get();
  }
  if (!file) return;
  const CStr line = FormatOperationLine(opType, bucket, path, size, bytes, startTime, duration, result, details);
  std::fwrite(line.c_str(), 1, line.Length(), file);
}

FILE* KestrelLogger::OpenDailyLog() {
  if (logDuration_ == kLoggingOff) return nullptr;
  const time_t now = time_t(Now());
  struct tm local = {};
  localtime_r(&now, &local);
  const int key = (local.tm_year << 16) | (local.tm_mon << 8) | local.tm_mday;
  if (key == dailyKey_ && daily_) return daily_.get();
  dailyKey_ = key;
  daily_.reset();  // a new day has begun
  dailyName_ = DailyLogName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  daily_.reset(OpenLogForAppend(Folder() + dailyName_));
  CheckLogExpiration();
  return daily_.get();
}

int64_t KestrelLogger::OpenBackupLog() {
  KScopedLock guard(mutex_);
  if (logDuration_ == kLoggingOff) return -1;
  const int64_t now = Now();
  const int64_t id = lastRunID_ < now ? now : lastRunID_ + 1;
  lastRunID_ = id;
  CheckLogExpiration();
  UniqueFile file(OpenLogForAppend(Folder() + RunLogName(id)));
  if (!file) return -1;
  runLogs_[id] = std::move(file);
  return id;
}

CStr RunOutcomeLine(const char* bucket, int totalFileCount, int64_t totalBackupSize, int backupFileCount,
                    int64_t backupFileSize, int errorCount, const char* result, const char* jobName, int duration) {
  // Names are the user's: control characters would forge lines of their own.
  const auto printable = [](const char* text) {
    std::string out(text ? text : "");
    for (char& c : out)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
  };
  const std::string job = printable(jobName);
  // The files and their bytes, how many of them were stored anew, and what went to the
  // storage for it (their blocks and the vault's database).
  return CStr::Format("%s%s%s on %s: %s; %d files, %d new, %lld bytes; %lld bytes sent; %d errors; %d s",
                      job.empty() ? "Run" : "Backup job \"", job.c_str(), job.empty() ? "" : "\"",
                      printable(bucket).c_str(), printable(result && *result ? result : "ended").c_str(),
                      totalFileCount, backupFileCount, static_cast<long long>(totalBackupSize),
                      static_cast<long long>(backupFileSize), errorCount, duration);
}

void KestrelLogger::CloseBackupLog(int64_t runID, int64_t startTime, int duration, const char* bucket,
                                   int totalFileCount, int64_t totalBackupSize, int backupFileCount,
                                   int64_t backupFileSize, int errorCount, const char* result, const char* jobName) {
  // Every run's outcome reaches the system log (the journal under systemd), also with
  // logging off.
  WriteSyslog(RunOutcomeLine(bucket, totalFileCount, totalBackupSize, backupFileCount, backupFileSize, errorCount,
                             result, jobName, duration)
                  .c_str());
  KScopedLock guard(mutex_);
  if (logDuration_ == kLoggingOff) return;
  runLogs_.erase(runID);
  UniqueFile history(OpenLogForAppend(Folder() + kHistoryFileName));
  if (!history) return;
  const CStr line = FormatHistoryLine(runID, startTime, duration, bucket, totalFileCount, totalBackupSize,
                                      backupFileCount, backupFileSize, errorCount, result, jobName);
  std::fwrite(line.c_str(), 1, line.Length(), history.get());
}

// ---- Expiry

void KestrelLogger::CheckLogExpiration() {
  if (logDuration_ == kKeepForever || logDuration_ <= 0) return;
  const int64_t now = Now();
  const int64_t keep = int64_t(logDuration_) * kSecondsPerDay;
  const CStr folder = Folder();
  std::vector<CStr> expired;
  KFileFinder finder;
  for (KFoundFile* f = finder.FindFirst(folder.IsEmpty() ? "." : folder.c_str(), "*.csv", false, false, false); f;
       f = finder.FindNext()) {
    const int64_t time = LogFileTime(f->fileName);
    if (time == 0 || now - time <= keep) continue;
    // Open logs stay: a run may take longer than the duration, a day 25 hours.
    if (std::strncmp(f->fileName, "backup-", 7) == 0 && runLogs_.count(int(time))) continue;
    if (daily_ && dailyName_ == f->fileName) continue;
    expired.push_back(CStr(f->fileName));
  }
  finder.Close();
  for (const CStr& name : expired) std::remove((folder + name).c_str());
  ExpireHistory(now, keep);
}

// The history keeps every line younger than the duration and every line it cannot read;
// the new history replaces the old one only once it is safely on disk.
void KestrelLogger::ExpireHistory(int64_t now, int64_t keep) {
  const CStr path = Folder() + kHistoryFileName;
  UniqueFile history(std::fopen(path.c_str(), "re"));
  if (!history) return;  // no history yet
  std::string kept;
  std::string line;
  bool dropped = false;
  int c;
  while ((c = getc_unlocked(history.get())) != EOF) {
    if (c != '\n') {
      line.push_back(char(c));
      continue;
    }
    int64_t start = 0;
    if (ParseHistoryStart(line, start) && now - start >= keep) {
      dropped = true;
    } else {
      kept.append(line);
      kept.push_back('\n');
    }
    line.clear();
  }
  if (std::ferror(history.get())) {
    KD_LOG(3, "CheckLogExpiration failed to read backup log file: %s", path);
    return;
  }
  history.reset();
  if (!line.empty()) {  // a last line without its break is kept as it is
    kept.append(line);
    kept.push_back('\n');
  }
  if (!dropped) return;
  if (!ReplaceFileContents(path.c_str(), kept, kFileMode))
    KD_LOG(3, "CheckLogExpiration failed to write new log file: %s", path);
}

// ---- Reading

int64_t KestrelLogger::GetLastModifiedTime() { return GetFileModificationTime((Folder() + kHistoryFileName).c_str()); }

FoundFileListPtr KestrelLogger::EnumerateOperationLogFiles() {
  KScopedLock guard(mutex_);
  const CStr folder = Folder();
  std::vector<KFoundFile*> found;
  KFileFinder finder;
  for (KFoundFile* f = finder.FindFirst(folder.IsEmpty() ? "." : folder.c_str(), "daily-*.csv", false, false, false); f;
       f = finder.FindNext())
    found.push_back(new KFoundFile(*f));
  finder.Close();
  std::sort(found.begin(), found.end(),
            [](const KFoundFile* a, const KFoundFile* b) { return std::strcmp(a->fileName, b->fileName) < 0; });
  FoundFileListPtr list(new FoundFileList);
  for (KFoundFile* f : found) list->AddTail(f);
  return list;
}

std::unique_ptr<OperationInfoList> KestrelLogger::LoadOperationLog(const char* fileName) {
  FlushLogs();
  auto list = std::make_unique<OperationInfoList>();
  // The name comes from the link: only a log of the folder is read.
  if (!IsOperationLogName(fileName)) return list;
  UniqueFile file(std::fopen((Folder() + fileName).c_str(), "re"));
  if (!file) return list;
  std::string line;
  OperationLineFields f;
  while (NextLine(file.get(), line)) {
    if (!ParseOperationLine(line, f)) continue;
    if (!list->AddEntry(f.opType, f.bucket, UnescapeLogField(f.path).View(), f.size, f.bytes, f.startTime, f.duration,
                        f.result, UnescapeLogField(f.details).View()))
      break;
  }
  return list;
}

std::unique_ptr<OperationInfoList> KestrelLogger::LoadBackupOperationLog(int64_t runID) {
  return LoadOperationLog(RunLogName(runID).c_str());
}

BackupLogListPtr KestrelLogger::LoadBackupLog() {
  KScopedLock guard(mutex_);
  UniqueFile file(std::fopen((Folder() + kHistoryFileName).c_str(), "re"));
  if (!file) return nullptr;
  BackupLogListPtr list(new BackupLogList);
  std::string line;
  while (NextLine(file.get(), line)) {
    auto entry = std::make_unique<BackupLog>();
    if (!ParseHistoryLine(line, *entry)) {
      KD_LOG(4, "Rejected line: %s", line.c_str());
      continue;
    }
    list->AddTail(entry.release());
  }
  return list;
}

void KestrelLogger::Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) {
  const CStr& method = call.MethodName();
  CStr document;
  if (method == "logger.Delete") {
    dispatcher.RemoveCallable(this, false);
    dispatcher.ReleaseAfterCall(this);
    return;
  } else if (method == "logger.EnumerateOperationLogFiles") {
    WriteFoundFilesXML(EnumerateOperationLogFiles().get(), document);
  } else if (method == "logger.GetLastModifiedTime") {
    response.AddParam("return", static_cast<long long>(GetLastModifiedTime()));
    return;
  } else if (method == "logger.LoadBackupLog") {
    WriteBackupLogXML(LoadBackupLog().get(), document);
  } else if (method == "logger.LoadBackupOperationLog") {
    // The run id as an int or, past 32 bits, as a 64-bit integer.
    const std::unique_ptr<KXRValue> id = call.GetValueParam("backupJobID");
    if (id->kind != KXRValue::kInt) id->CheckType(KXRValue::kInt64);
    WriteOperationLogXML(*LoadBackupOperationLog(id->kind == KXRValue::kInt ? id->intValue : id->int64Value), document);
  } else if (method == "logger.LoadOperationLog") {
    CStr name;
    call.GetStringParam("filename", name);
    // The name comes from a caller: only a daily or run log of the folder, the whole
    // text checked (a zero byte would end the name early).
    if (std::strlen(name.c_str()) != name.Length() || !IsOperationLogName(name.c_str()))
      KD_THROW(xInvalidFilename, "Not an operation log name: %s", name);
    WriteOperationLogXML(*LoadOperationLog(name.c_str()), document);
  } else {
    KD_THROW(xMethodNotFound, "Method %s not recognized.", method);
  }
  response.AddParam("return", document);
}
