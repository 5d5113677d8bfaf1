// The program-wide debug log. Any thread may log; LogMutex serialises whole entries.
//
// Call sites test the level themselves and hold LogMutex around the call; KD_LOG and
// KD_REPORT do exactly that:
//   KD_LOG(5, "Opening Local Database: %s", name);
//   KD_REPORT(2, 2, e, "Error");
//
// A line goes to the debug log file (level 5 and above only), to the forwarding sink of
// this process (the user-interface application, else the disk manager's events sink)
// and, for reports, to the system log and the service host. The file format is in
// docs/debug-log.md. Nothing here throws on I/O trouble.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/base/KestrelSetting.h"

class KestrelLogSink;

constexpr int LEVEL_VERBOSE = 5;

// Report types.
constexpr int kReportInfo = 0;
constexpr int kReportWarning = 1;
constexpr int kReportError = 2;
// Added to a report's type: the service's journal takes it as one line (its code, time
// and message) rather than the whole report with its locations. The sinks get the type
// without it.
constexpr int kReportOneLine = 0x100;

// The process's debug level, 0 to 5, default 3. Read without a lock.
extern std::atomic<int> kestrelDebugLevel;
inline int DebugLevel() { return kestrelDebugLevel.load(std::memory_order_relaxed); }
inline void SetDebugLevel(int level) { kestrelDebugLevel.store(level, std::memory_order_relaxed); }

// The program-wide recursive log mutex. Lines, reports and withdrawals meant for the
// forwarding sinks are held back while a thread holds it and handed over once its
// outermost hold ends, so a sink runs without the log mutex: it may log, encode XML or
// take its own locks, also while other threads that hold those locks log.
class KLogMutex : public KFastMutex {
 public:
  constexpr KLogMutex() noexcept : KFastMutex(&OnLockChange) {}

 private:
  static void OnLockChange(KFastMutex& mutex, bool locked) noexcept;
};

KLogMutex& LogMutex();

// One debug line; returns 0.
int LogMessageV(const char* format, const KFormatArg* args, unsigned count);
template <typename... A>
int LogMessage(const char* format, const A&... args) {
  const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
  return LogMessageV(format, list, sizeof...(A));
}

// Reports an exception with a message of the caller's and a report type.
void ReportExceptionV(int type, const KDException& e, const char* format, const KFormatArg* args, unsigned count);
template <typename... A>
void ReportException(int type, const KDException& e, const char* format, const A&... args) {
  const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
  ReportExceptionV(type, e, format, list, sizeof...(A));
}

#define KD_LOG(minLevel, ...)               \
  do {                                      \
    if (DebugLevel() >= (minLevel)) {       \
      KScopedLock kd_log_lock_(LogMutex()); \
      LogMessage(__VA_ARGS__);              \
    }                                       \
  } while (0)

#define KD_REPORT(minLevel, type, e, ...)        \
  do {                                           \
    if (DebugLevel() >= (minLevel)) {            \
      KScopedLock kd_log_lock_(LogMutex());      \
      ReportException((type), (e), __VA_ARGS__); \
    }                                            \
  } while (0)

// Appends one entry, "HH:MM:SS: text", to the debug log file; the text brings its own
// line break. Missing folders are created; an entry that cannot be written is dropped.
// A file that has reached DebugLogMaxBytes is renamed to the path with ".1" (replacing
// the older one) and a new file is begun.
void AppendToLogFile(const char* text);

// The size at which the debug log file starts anew: a decimal number of bytes,
// "33554432" (32 MiB) by default (a text that is no positive number counts as it).
extern KestrelSetting debugLogMaxBytesSetting;
int64_t DebugLogMaxBytes();

// Hand a line, a report or a withdrawal to whoever shows them in this process: the
// user-interface application when registered, else the disk manager's events sink,
// else nobody. Called with LogMutex held, they deliver once the thread's outermost
// hold ends; without it, at once.
void ForwardLogLine(const CStr& line);
void ForwardException(int type, const KDException& e, const CStr& message);
void ClearErrorMessages(int activityId);

// Receives every finished line; does nothing on this platform.
void DebugOutputHook(const CStr& line);

// The debug log file: the per-user caches folder (created when missing) followed by
// "kestreldiskservermonitor.log". Computed on first use and kept; "" while the caches
// folder cannot be found.
CStr GetMonitorLogPath();
// Forgets the kept path, so the next use computes it again (tests).
void ResetMonitorLogPath();

// Registration points of the forwarding sinks and the service host. Null unregisters.
// Once one returns, no call to the previous receiver is running. Never call them from a
// sink, nor while holding a lock that a sink takes.
// The user-interface application object (monitor and standalone roles).
void SetApplicationEventsSink(KestrelLogSink* sink);
// The disk manager's events sink (service role).
void SetDiskManagerEventsSink(KestrelLogSink* sink);
// The service host's report: prints FormatExceptionReport to standard error. Called on
// the reporting thread after the sinks, like them once the log mutex is released.
using ServiceExceptionReporter = void (*)(int type, const KDException& e, const CStr& message);
void SetServiceExceptionReporter(ServiceExceptionReporter reporter);

// Console forms. ConsolePrintf writes "%04d|" (seconds modulo 10000), the text and a line
// break to standard output.
void ConsolePrintfV(const char* format, const KFormatArg* args, unsigned count);
template <typename... A>
void ConsolePrintf(const char* format, const A&... args) {
  const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
  ConsolePrintfV(format, list, sizeof...(A));
}

// Writes the message and FormatExceptionReport to standard output and
// FormatExceptionSummary to the system log.
void PrintExceptionV(int type, const KDException& e, const char* format, const KFormatArg* args, unsigned count);
template <typename... A>
void PrintException(int type, const KDException& e, const char* format, const A&... args) {
  const KFormatArg list[] = {MakeFormatArg(args)..., KFormatArg()};
  PrintExceptionV(type, e, format, list, sizeof...(A));
}
