#include "monitor/main/LogViewerRows.h"

#include "disk/vocabulary/OperationType.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/SizeTexts.h"

const LogViewerColumn kBackupListColumns[kBackupListColumnCount] = {
    {"Start Time", false, 175}, {"Duration", false, 80},       {"Total Files", true, 80},
    {"Total Size", true, 80},   {"Changed Files", true, 100},  {"Upload Size", true, 100},
    {"Errors", true, 60},       {"Result", false, 90},         {"Backup Job", false, 90},
};

const LogViewerColumn kOperationListColumns[kOperationListColumnCount] = {
    {"Time", false, 80},     {"Operation", false, 80}, {"Path", false, 275}, {"Size", true, 70},
    {"Duration", true, 80},  {"Result", false, 60},    {"Details", false, 120},
};

CStr FormatLogDuration(int64_t seconds) {
  return CStr::Format("%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

CStr FormatLogTime(int64_t seconds) { return seconds == -1 ? CStr() : FormatTimestamp(seconds); }

namespace {

// A size column: empty for nothing.
CStr SizeCell(int64_t bytes) { return bytes == 0 ? CStr() : CStr(SizeText(bytes).c_str()); }

}  // namespace

CStr BackupLogCellText(const BackupLog& entry, int column) {
  switch (column) {
    case 0: return FormatLogTime(entry.startTime);
    case 1: return FormatLogDuration(entry.duration);
    case 2: return CStr::Format("%d", entry.totalFileCount);
    case 3: return SizeCell(entry.totalBackupSize);
    case 4: return CStr::Format("%d", entry.backupFileCount);
    case 5: return SizeCell(entry.backupFileSize);
    case 6: return CStr::Format("%d", entry.errorCount);
    case 7: return entry.result;
    case 8: return entry.jobName;
    default: return CStr();
  }
}

CStr OperationCellText(const OperationInfo& line, int column) {
  switch (column) {
    case 0: return FormatLogTime(line.startTime);
    case 1: {
      const OperationTypeInfo* type = FindOperationType(line.opType);
      return type ? CStr(type->name) : CStr();
    }
    case 2: return CStr(line.remotePath ? line.remotePath : "");
    case 3: {
      CStr text = SizeCell(line.fileSize);
      if (line.opType == Write && line.amountTransferred != line.fileSize)
        text.AppendFormat(" (%s)", SizeText(line.amountTransferred).c_str());
      return text;
    }
    case 4: return FormatLogDuration(line.duration);
    case 5: return CStr(line.result ? line.result : "");
    case 6: return CStr(line.details ? line.details : "");
    default: return CStr("Unknown col");
  }
}
