// Our own fatal-signal handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it writes a
// crash log "<display name>_<time>.crash" (0600) into the per-user crash folder, with the
// "Key: value" lines the crash reporter reads, then lets the signal end the process.
// Install once, on the main thread, before other threads start.
#pragma once

#include "foundation/base/CStr.h"

constexpr char kCrashDisplayName[] = "Kestrel Disk Server Edition";
constexpr char kCrashReportVersion[] = "3.23.0.0";

// <per-user caches>/CrashReporter/ (created when missing).
CStr GetCrashLogFolder();
// True when the handler is in place.
bool InstallCrashHandler();
