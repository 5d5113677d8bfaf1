// What one status answer of the service may make the monitor hold and show. The status
// and the error records come from the link; every list, text and count is checked
// against these settings before it replaces anything, and an answer past a limit is
// refused whole (the previous snapshot stays). Any thread.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

class OperationReport;

extern KestrelSetting monitorMaxOperationReportsSetting;  // online disks in one status, default 1000
extern KestrelSetting monitorMaxReportEntriesSetting;     // operations of one report, default 1000
extern KestrelSetting monitorMaxTextBytesSetting;         // one path, name or description, default 4096
extern KestrelSetting monitorMaxErrorEntriesSetting;      // entries the error list keeps, default 500

struct SnapshotLimits {
  int maxReports;
  int maxEntries;
  unsigned maxTextBytes;
  int maxErrorEntries;

  // The current values of the settings (a value that does not read as a positive number
  // gives the default).
  static SnapshotLimits Current();
};

// Each throws "xXMLParseFailed" naming what was too large and logs it (debug level 2
// and above).
void CheckReportCount(const SnapshotLimits& limits, int64_t count);
void CheckReport(const SnapshotLimits& limits, const OperationReport& report);
void CheckText(const SnapshotLimits& limits, const char* what, const CStr& text);
