#include "foundation/port/KestrelLog.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelLogSink.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelSyslog.h"
#include "foundation/text/KestrelRedact.h"

std::atomic<int> kestrelDebugLevel{3};

namespace {

constexpr mode_t kLogFileMode = 0600;

// Guarded by LogMutex.
CStr* g_logPath = nullptr;  // the kept log file path, once computed
bool g_computingLogPath = false;

// The forwarding sinks and the service reporter. Deliveries hold SinkLock shared, registrations exclusively.
KestrelLogSink* g_applicationSink = nullptr;
KestrelLogSink* g_diskManagerSink = nullptr;
ServiceExceptionReporter g_serviceReporter = nullptr;

std::shared_mutex& SinkLock() {
  static std::shared_mutex* const lock = new std::shared_mutex;  // outlives static destructors
  return *lock;
}

KestrelLogSink* ForwardingSink() { return g_applicationSink ? g_applicationSink : g_diskManagerSink; }

// What a thread has to forward once it no longer holds LogMutex.
struct Forward {
  enum Kind { kLine, kReport, kClear, kServiceReport } kind;
  CStr text;  // the line, or the report's message
  int value;  // the report type, or the activity id
  std::optional<KDException> exception;
};

thread_local int t_logDepth = 0;         // this thread's holds of LogMutex
thread_local bool t_delivering = false;  // this thread is inside a sink
thread_local std::deque<Forward>* t_forwards = nullptr;

void Deliver(const Forward& f) {
  if (f.kind == Forward::kServiceReport) {
    if (g_serviceReporter) g_serviceReporter(f.value, *f.exception, f.text);
    return;
  }
  KestrelLogSink* sink = ForwardingSink();
  if (!sink) return;
  switch (f.kind) {
    case Forward::kLine:
      sink->OnDebugPrint(f.text);
      break;
    case Forward::kReport:
      sink->OnException(f.value, *f.exception, f.text);
      break;
    case Forward::kClear:
      sink->OnClearException(f.value);
      break;
    case Forward::kServiceReport:
      break;
  }
}

// Hands this thread's held-back forwards to the sink, in order. What a sink logs
// meanwhile joins the queue and is delivered by this same loop, after the sink returns.
void DeliverForwards() noexcept {
  if (t_delivering || !t_forwards || t_forwards->empty()) return;
  t_delivering = true;
  {
    std::shared_lock<std::shared_mutex> lock(SinkLock());
    while (!t_forwards->empty()) {
      Forward f = std::move(t_forwards->front());
      t_forwards->pop_front();
      try {
        Deliver(f);
      } catch (...) {
      }
    }
  }
  t_delivering = false;
}

struct ForwardQueue {
  std::deque<Forward> items;
  ForwardQueue() { t_forwards = &items; }
  ~ForwardQueue() { t_forwards = nullptr; }
};

void QueueForward(Forward f) {
  if (!t_forwards) {
    static thread_local ForwardQueue queue;  // made on a thread's first forward
  }
  if (!t_forwards) {
    // The thread is ending and its queue is gone: deliver at once.
    std::shared_lock<std::shared_mutex> lock(SinkLock());
    Deliver(f);
    return;
  }
  t_forwards->push_back(std::move(f));
  if (t_logDepth == 0) DeliverForwards();
}

// "%X" of the C locale (HH:MM:SS), whatever locale the program has chosen.
void FormatClock(char* buffer, size_t size) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  if (cLocale == locale_t(0) || strftime_l(buffer, size, "%X", &tm, cLocale) == 0)
    std::snprintf(buffer, size, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Every constructed exception is logged once at the most verbose level. Never throws,
// and an exception built while logging one is not logged again.
void LogConstructedException(const KDException& e) {
  if (DebugLevel() < LEVEL_VERBOSE) return;
  static thread_local bool inside = false;
  if (inside) return;
  inside = true;
  try {
    KScopedLock lock(LogMutex());
    LogMessage("%s", FormatExceptionReport(kReportWarning, &e, "Exception thrown"));
  } catch (...) {
  }
  inside = false;
}

struct InstallConstructionHook {
  InstallConstructionHook() { SetKDExceptionConstructedHook(LogConstructedException); }
} g_installConstructionHook;

}  // namespace

int LogMessageV(const char* format, const KFormatArg* args, unsigned count) {
  KScopedLock lock(LogMutex());
  CStr line = CStr::FormatV(format, args, count);
  line.Append('\n');
  line = RedactSecrets(line);
  DebugOutputHook(line);
  if (DebugLevel() >= LEVEL_VERBOSE) AppendToLogFile(line.c_str());
  ForwardLogLine(line);
  return 0;
}

void ReportExceptionV(int type, const KDException& e, const char* format, const KFormatArg* args, unsigned count) {
  KScopedLock lock(LogMutex());
  const int serviceType = type;
  type &= ~kReportOneLine;
  const CStr message = RedactSecrets(CStr::FormatV(format, args, count));
  if (DebugLevel() >= LEVEL_VERBOSE) AppendToLogFile(FormatExceptionReport(type, &e, message.c_str()).c_str());
  WriteSyslog(FormatExceptionSummary(e).c_str());
  ForwardException(type, e, message);
  // Called, like the sinks, once this thread has let go of the log mutex.
  QueueForward({Forward::kServiceReport, message, serviceType, e});
}

KestrelSetting debugLogMaxBytesSetting("debugLogMaxBytes", "33554432");

int64_t DebugLogMaxBytes() {
  const CStr text = debugLogMaxBytesSetting.Get();
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == 0 && value > 0 ? value : 33554432;
}

void AppendToLogFile(const char* text) {
  if (!text) return;
  KScopedLock lock(LogMutex());
  const CStr path = GetMonitorLogPath();
  if (path.IsEmpty()) return;
  // The log is the service's own, also while this thread acts on a user's files.
  ScopedFsIdentity asProcess(::geteuid(), ::getegid());
  // The log may hold what a user would not show others: owner only, the folder too, also
  // for a file that an older version or a log rotation left with wider bits.
  const unsigned slash = path.ReverseFind('/');
  if (slash != CStr::npos && slash > 0) {
    const CStr folder = path.Left(slash + 1);
    CreateFolderTree(folder.c_str());
    MakeFolderPrivate(folder.c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  struct stat st;
  // Grown to its size: it becomes the one older file (".1", replacing the one before) and
  // a new file starts, so the log holds at most twice the size whatever is logged.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) >= DebugLogMaxBytes()) {
    ::close(fd);
    (void)::rename(path.c_str(), (path + ".1").c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
  }
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kLogFileMode)
    (void)::fchmod(fd, kLogFileMode);
  FILE* file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    return;
  }
  char clock[255];
  FormatClock(clock, sizeof clock);
  std::fprintf(file, "%s: %s", clock, text);
  std::fclose(file);
}

void KLogMutex::OnLockChange(KFastMutex& mutex, bool locked) noexcept {
  if (locked) {
    t_logDepth++;
    return;
  }
  const bool outermost = --t_logDepth == 0;
  static_cast<KLogMutex&>(mutex).UnlockNative();
  if (outermost) DeliverForwards();
}

KLogMutex& LogMutex() {
  static KLogMutex mutex;
  return mutex;
}

void ForwardLogLine(const CStr& line) { QueueForward({Forward::kLine, line, 0, std::nullopt}); }

void ForwardException(int type, const KDException& e, const CStr& message) {
  QueueForward({Forward::kReport, message, type, e});
}

void ClearErrorMessages(int activityId) { QueueForward({Forward::kClear, CStr(), activityId, std::nullopt}); }

void DebugOutputHook(const CStr&) {}

CStr GetMonitorLogPath() {
  KScopedLock lock(LogMutex());
  if (g_logPath) return *g_logPath;
  // Finding the folder may log; those lines find no path yet and skip the file.
  if (g_computingLogPath) return CStr();
  g_computingLogPath = true;
  CStr folder;
  try {
    folder = GetUserCachesFolder();
  } catch (...) {
  }
  g_computingLogPath = false;
  if (folder.IsEmpty()) return CStr();
  g_logPath = new CStr(folder + "kestreldiskservermonitor.log");
  return *g_logPath;
}

void ResetMonitorLogPath() {
  KScopedLock lock(LogMutex());
  delete g_logPath;
  g_logPath = nullptr;
}

void SetApplicationEventsSink(KestrelLogSink* sink) {
  std::unique_lock<std::shared_mutex> lock(SinkLock());
  g_applicationSink = sink;
}

void SetDiskManagerEventsSink(KestrelLogSink* sink) {
  std::unique_lock<std::shared_mutex> lock(SinkLock());
  g_diskManagerSink = sink;
}

void SetServiceExceptionReporter(ServiceExceptionReporter reporter) {
  std::unique_lock<std::shared_mutex> lock(SinkLock());
  g_serviceReporter = reporter;
}

void ConsolePrintfV(const char* format, const KFormatArg* args, unsigned count) {
  CStr line = CStr::Format("%04d|", int(std::time(nullptr) % 10000));
  line.AppendFormatV(format, args, count);
  line.Append('\n');
  std::fwrite(line.c_str(), 1, line.Length(), stdout);
  std::fflush(stdout);
}

void PrintExceptionV(int type, const KDException& e, const char* format, const KFormatArg* args, unsigned count) {
  CStr text("\n--------EXCEPTION----------\nMessage: ");
  text.Append(RedactSecrets(CStr::FormatV(format, args, count)));
  text.Append('\n');
  text.Append(FormatExceptionReport(type, &e, nullptr));
  std::fwrite(text.c_str(), 1, text.Length(), stdout);
  std::fflush(stdout);
  WriteSyslog(FormatExceptionSummary(e).c_str());
}
