// The texts of the log viewer's two lists, without windows: the column tables, the cells
// of a backup-history entry and of an operation line. Any thread.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"
#include "service/logs/BackupLog.h"
#include "service/logs/OperationInfoList.h"

struct LogViewerColumn {
  const char* heading;
  bool alignRight;
  int width;  // pixels, before the stored widths are applied
};

constexpr int kBackupListColumnCount = 9;
constexpr int kOperationListColumnCount = 7;
extern const LogViewerColumn kBackupListColumns[kBackupListColumnCount];
extern const LogViewerColumn kOperationListColumns[kOperationListColumnCount];

// "%02d:%02d:%02d"; the hours are not folded into days (90061 s is "25:01:01").
CStr FormatLogDuration(int64_t seconds);
// The local date and time of a log time; "" for an unknown time (-1).
CStr FormatLogTime(int64_t seconds);

// A run's or an operation's result as a person reads it: "OK", "Complete with errors",
// "Could not connect" for the service's "xConnectFailed" ("Failed" for identifiers
// without a sentence of their own); "" for none ("" or "*").
CStr LogResultText(const char* result);
// An operation line's details: the service's message, followed by the identifier in
// brackets when the result was one.
CStr LogDetailsText(const char* result, const char* details);

// A cell of the backup list; "" for a column outside the table.
CStr BackupLogCellText(const BackupLog& entry, int column);
// A cell of the operations list; "Unknown col" for a column outside the table.
CStr OperationCellText(const OperationInfo& line, int column);
