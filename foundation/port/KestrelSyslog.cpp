#include "foundation/port/KestrelSyslog.h"

#include <syslog.h>

#include <mutex>

namespace {

// openlog/closelog act on process-wide state, so each open-write-close runs alone.
std::mutex g_syslogLock;
SyslogSink* g_sink = nullptr;  // guarded by g_syslogLock

}  // namespace

void WriteSyslog(const char* message) {
  if (!message) return;
  std::lock_guard<std::mutex> lock(g_syslogLock);
  if (g_sink) {
    g_sink->Write(message);
    return;
  }
  openlog("kestreldiskservermanagement", 0, LOG_USER);
  syslog(LOG_USER | LOG_NOTICE, "%s", message);
  closelog();
}

SyslogSink* SetSyslogSink(SyslogSink* sink) {
  std::lock_guard<std::mutex> lock(g_syslogLock);
  SyslogSink* previous = g_sink;
  g_sink = sink;
  return previous;
}
