#include "foundation/port/KestrelLog.h"

#include <locale.h>

#include <cstdio>
#include <ctime>

#include "foundation/port/KDExceptionReport.h"
#include "foundation/port/KestrelDiskManagerEvents.h"
#include "foundation/port/KestrelPaths.h"
#include "foundation/port/KestrelSyslog.h"
#include "foundation/text/KestrelRedact.h"

std::atomic<int> kestrelDebugLevel{3};

KFastMutex& LogMutex() {
  static KFastMutex mutex;
  return mutex;
}

namespace {

// All guarded by LogMutex.
KestrelDiskManagerEvents* g_applicationSink = nullptr;
KestrelDiskManagerEvents* g_diskManagerSink = nullptr;
ServiceExceptionReporter g_serviceReporter = nullptr;
CStr* g_logPath = nullptr;  // the kept log file path, once computed
bool g_computingLogPath = false;

KestrelDiskManagerEvents* ForwardingSink() { return g_applicationSink ? g_applicationSink : g_diskManagerSink; }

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
  const CStr message = RedactSecrets(CStr::FormatV(format, args, count));
  if (DebugLevel() >= LEVEL_VERBOSE) AppendToLogFile(FormatExceptionReport(type, &e, message.c_str()).c_str());
  WriteSyslog(FormatExceptionSummary(e).c_str());
  ForwardException(type, e, message);
  if (g_serviceReporter) g_serviceReporter(type, e, message);
}

void AppendToLogFile(const char* text) {
  if (!text) return;
  KScopedLock lock(LogMutex());
  const CStr path = GetMonitorLogPath();
  if (path.IsEmpty()) return;
  const unsigned slash = path.ReverseFind('/');
  if (slash != CStr::npos && slash > 0) CreateFolderTree(path.Left(slash + 1).c_str());
  FILE* file = std::fopen(path.c_str(), "ae");
  if (!file) return;
  char clock[255];
  FormatClock(clock, sizeof clock);
  std::fprintf(file, "%s: %s", clock, text);
  std::fclose(file);
}

void ForwardLogLine(const CStr& line) {
  KScopedLock lock(LogMutex());
  if (KestrelDiskManagerEvents* sink = ForwardingSink()) sink->OnDebugPrint(line);
}

void ForwardException(int type, const KDException& e, const CStr& message) {
  KScopedLock lock(LogMutex());
  if (KestrelDiskManagerEvents* sink = ForwardingSink()) sink->OnException(type, e, message);
}

void ClearErrorMessages(int activityId) {
  KScopedLock lock(LogMutex());
  if (KestrelDiskManagerEvents* sink = ForwardingSink()) sink->OnClearException(activityId);
}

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

void SetApplicationEventsSink(KestrelDiskManagerEvents* sink) {
  KScopedLock lock(LogMutex());
  g_applicationSink = sink;
}

void SetDiskManagerEventsSink(KestrelDiskManagerEvents* sink) {
  KScopedLock lock(LogMutex());
  g_diskManagerSink = sink;
}

void SetServiceExceptionReporter(ServiceExceptionReporter reporter) {
  KScopedLock lock(LogMutex());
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
