/*
 * Turns backup runs and operation lines into the texts of the history window's two lists. The
 * column tables give headings, alignment and starting widths; BackupLogCellText and
 * OperationCellText pick the field for a column number and pass it to the shared helpers for
 * times, durations, sizes and results. Error identifiers become short sentences in the result
 * column, while the details column keeps the identifier itself. Nothing here holds state, so a
 * cell can be asked for at any time and in any order.
 */
#include "monitor/main/LogViewerRows.h"

#include <cctype>
#include <string>

#include "disk/vocabulary/OperationType.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/text/KestrelNumbers.h"
#include "monitor/ui/SizeTexts.h"

// The position in this table is the column number BackupLogCellText switches on, so a column moved
// or added here needs the same change there.
const LogViewerColumn kBackupListColumns[kBackupListColumnCount] = {
    {"Start Time", false, 175}, {"Duration", false, 80},      {"Total Files", true, 80},
    {"Total Size", true, 80},   {"Changed Files", true, 100}, {"Upload Size", true, 100},
    {"Errors", true, 60},       {"Result", false, 90},        {"Backup Job", false, 90},
};

// Positions match the cases of OperationCellText, and Path must stay at 2, the value of
// KDMOperationsListView::kPathColumn.
const LogViewerColumn kOperationListColumns[kOperationListColumnCount] = {
    {"Time", false, 80},    {"Operation", false, 80}, {"Path", false, 275},    {"Size", true, 70},
    {"Duration", true, 80}, {"Result", false, 60},    {"Details", false, 120},
};

// Hours are not wrapped into days: 3725 seconds give 01:02:05 and 360000 give 100:00:00.
CStr FormatLogDuration(int64_t seconds) {
  return CStr::Format("%02lld:%02lld:%02lld", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

// -1 stands for no time and leaves the cell blank; 0 is formatted like any other time.
CStr FormatLogTime(int64_t seconds) { return seconds == -1 ? CStr() : FormatTimestamp(seconds); }

namespace {

// A size column: empty for nothing.
CStr SizeCell(int64_t bytes) { return bytes == 0 ? CStr() : CStr(SizeText(bytes).c_str()); }

// An error identifier the service writes in place of a result ("xConnectFailed").
bool IsErrorIdentifier(const std::string& text) {
  // The capital after the x keeps ordinary words that begin with x from counting as identifiers.
  // The cast matters because isupper is undefined for negative char values.
  return text.size() > 1 && text[0] == 'x' && std::isupper(static_cast<unsigned char>(text[1]));
}

struct FailureSentence {
  const char* identifier;
  const char* sentence;
};
// What a person reads for the failures an operation line may carry.
constexpr FailureSentence kFailureSentences[] = {
    {"xDNSLookupFailed", "Server not found"},
    {"xConnectFailed", "Could not connect"},
    {"xCreateSocketFailed", "Could not connect"},
    {"xSSLConnectFailed", "Secure connection failed"},
    {"xSocketTimeout", "Server did not answer"},
    {"xSendDisconnected", "Connection lost"},
    {"xRecvDisconnected", "Connection lost"},
    {"xSendCutoff", "Connection lost"},
    {"xHTTPBadResult", "Refused by the server"},
    {"xHTTPRequestFailed", "Refused by the server"},
    {"xFileNotFound", "File not found"},
    {"xFileOpenFailed", "Could not open the file"},
    {"xFileReadFailed", "Could not read the file"},
    {"xFileWriteFailed", "Could not write the file"},
    {"xFileRenameFailed", "Could not rename the file"},
    {"xFileDeleteFailed", "Could not delete the file"},
    {"xCreateDirectoryFailed", "Could not create the folder"},
    {"xAccessDenied", "Access denied"},
    {"xOperationAborted", "Canceled"},
    {"xLowDiskSpace", "Not enough disk space"},
    {"xContentVerificationFailed", "Damaged in transfer"},
    {"xMissingContentVerification", "Damaged in transfer"},
    {"xBucketNotFound", "Online disk not found"},
    {"xInvalidFilename", "Name not allowed"},
    {"xInvalidPath", "Path not allowed"},
    {"xExtendedAttribute", "Could not keep the file's attributes"},
    {"xScriptReturnedError", "The script reported an error"},
};

// "TIME LIMIT EXCEEDED" -> "Time limit exceeded".
std::string SentenceCase(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    out[i] = char(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

}  // namespace

// Null, empty and "*" give a blank cell. Identifiers are tested before the general case, which
// would merely change their letter case: "xConnectFailed" reads "Could not connect", and an
// identifier absent from the table reads "Failed". Other words go through SentenceCase.
CStr LogResultText(const char* result) {
  const std::string text = result ? result : "";
  if (text.empty() || text == "*") return CStr();
  if (text == "OK") return "OK";
  if (IsErrorIdentifier(text)) {
    for (const FailureSentence& f : kFailureSentences)
      if (text == f.identifier) return f.sentence;
    return "Failed";
  }
  // Needs its own test, since SentenceCase alone would give just "Cleanup".
  if (text == "CLEANUP") return "Cleanup complete";
  return CStr(SentenceCase(text).c_str());
}

// With result "xFileNotFound", details "gone" become "gone (xFileNotFound)", and empty details
// become "xFileNotFound". For other results the details pass unchanged, null as empty.
CStr LogDetailsText(const char* result, const char* details) {
  const std::string text = result ? result : "";
  const std::string said = details ? details : "";
  if (!IsErrorIdentifier(text)) return CStr(said.c_str());
  // The code stays, after the service's own words.
  return CStr((said.empty() ? text : said + " (" + text + ")").c_str());
}

CStr BackupLogCellText(const BackupLog& entry, int column) {
  switch (column) {
    case 0:
      return FormatLogTime(entry.startTime);
    case 1:
      return FormatLogDuration(entry.duration);
    case 2:
      return CStr::Format("%d", entry.totalFileCount);
    case 3:
      return SizeCell(entry.totalBackupSize);
    case 4:
      return CStr::Format("%d", entry.backupFileCount);
    case 5:
      return SizeCell(entry.backupFileSize);
    case 6:
      return CStr::Format("%d", entry.errorCount);
    case 7:
      return LogResultText(entry.result.c_str());
    case 8:
      return entry.jobName;
    default:
      return CStr();
  }
}

CStr OperationCellText(const OperationInfo& line, int column) {
  switch (column) {
    case 0:
      return FormatLogTime(line.startTime);
    case 1: {
      const OperationTypeInfo* type = FindOperationType(line.opType);
      // An operation type without an entry leaves the cell blank.
      return type ? CStr(type->displayText) : CStr();
    }
    case 2:
      return CStr(line.remotePath ? line.remotePath : "");
    case 3: {
      CStr text = SizeCell(line.fileSize);
      // A Write whose transferred amount differs from the file size shows both, the transferred
      // amount in parentheses; when they are equal, or for other types, the file size stands
      // alone.
      if (line.opType == Write && line.amountTransferred != line.fileSize)
        text.AppendFormat(" (%s)", SizeText(line.amountTransferred).c_str());
      return text;
    }
    case 4:
      return FormatLogDuration(line.duration);
    case 5:
      return LogResultText(line.result);
    case 6:
      return LogDetailsText(line.result, line.details);
    default:
      return CStr("Unknown col");
  }
}
