/*
 * Turns the service's numbers, report entries and log entries into the strings the main window
 * shows. GroupOperations decides which entries become panels and which become lines inside one,
 * written by PartLine. FormatProgress writes a panel's progress line, and OperationLabel supplies
 * the name for both panels and pending lines. The backup lines build on FormatDuration. Nothing is
 * kept between calls.
 */
#include "monitor/main/StatusTexts.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultTransferPaths.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelUnicode.h"
#include "monitor/main/LogViewerRows.h"
#include "monitor/ui/SizeTexts.h"
#include "service/logs/BackupLog.h"

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off. The callers here pass only numbers and short plural
// endings; paths are appended as strings instead.
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

bool IsVaultOperation(int type) {
  switch (type) {
    case Backup:
    case BackupCleanup:
    case Restore:
    case OpenBackupDB:
    case UploadBackupDB:
    case CompressBackupDB:
    case DeleteVault:
    case BlockBackup:
    case BlockBackupUpload:
    case VerifyDB:
    case BackupOptimization:
    case CleanupChunkValidate:
      return true;
    default:
      return false;
  }
}

// Picks the band by whole minutes and drops what lies below it. 104400 seconds are 1740 minutes or
// 29 hours, hence "1 day 5 hours". From 2880 minutes on only full days count, so 71 hours read "2
// days". Both flags matter only below one day.
std::string FormatDuration(int64_t s, bool withSubunit, bool withSeconds) {
  if (s < 0) s = 0;
  const int64_t m = s / 60;
  const int64_t h = m / 60;
  if (m >= 2880) return Format("%lld days", static_cast<long long>(m / 1440));
  if (m >= 1440) {
    const int64_t hours = h - 24;
    if (hours == 0) return "1 day";
    if (hours == 1) return "1 day 1 hour";
    return Format("1 day %lld hours", static_cast<long long>(hours));
  }
  if (m >= 60) {
    if (!withSubunit) return Format("%lld hour%s", static_cast<long long>(h), m >= 120 ? "s" : "");
    // Zero minutes take the singular, as in "2 hours 0 minute".
    const int64_t minutes = m % 60;
    return Format("%lld hour%s %lld minute%s", static_cast<long long>(h), m >= 120 ? "s" : "",
                  static_cast<long long>(minutes), minutes > 1 ? "s" : "");
  }
  if (!withSubunit) return "Less than an hour";
  if (m >= 1) {
    if (!withSeconds) return Format("%lld minute%s", static_cast<long long>(m), m == 1 ? "" : "s");
    const int64_t seconds = s % 60;
    return Format("%lld minute%s %lld second%s", static_cast<long long>(m), m == 1 ? "" : "s",
                  static_cast<long long>(seconds), seconds > 1 ? "s" : "");
  }
  if (!withSeconds) return "Less than a minute";
  // Empty only for zero with both flags set, so a caller that shows seconds has to handle zero
  // itself.
  if (s == 0) return "";
  return Format("%lld second%s", static_cast<long long>(s), s == 1 ? "" : "s");
}

// Here e is the elapsed seconds, t the amount done and m the maximum. With e = 120, t = 50 and m =
// 200 the result is 25 percent and 150 * 120 / 50 = 360 seconds left.
ProgressText FormatProgress(int64_t e, int64_t t, int64_t m, int flags) {
  ProgressText out;
  if (t < 0) t = 0;
  const bool bytes = (flags & kOpCountsBytes) != 0;
  const auto amount = [&](int64_t n) { return bytes ? SizeText(n) : std::string(FormatWithThousands(n).c_str()); };
  // With no known end the percentage stays -1, which makes the gauge pulse. 120 still reads "120
  // seconds elapsed" and 121 reads "2 minutes elapsed"; at 0 or 1 the time is left out.
  if (m < 1) {
    if (e >= 121)
      out.text = Format("%lld minutes elapsed", static_cast<long long>(e / 60));
    else if (e > 1)
      out.text = Format("%lld seconds elapsed", static_cast<long long>(e));
    if (t > 0) out.text += (out.text.empty() ? "" : ", ") + amount(t);
    return out;
  }
  // Keeps the percentage at 100 or below and the remaining time from turning negative.
  if (t > m) t = m;
  const int percent = static_cast<int>(t * 100 / m);
  out.percent = percent;
  out.text = amount(t) + " of " + amount(m) + Format(" (%d%%)", percent);
  if (bytes && (flags & kOpShowsRate) && e > 0) out.text += ", " + RateText(t / e);
  // Estimates start at the fifth second, when the average rate has some basis. The test of t also
  // guards the division.
  if (e > 4 && t > 0) {
    // In long double: (m - t) * e overflows 64 bits for sizes past a few exabytes.
    out.remaining = static_cast<int64_t>(static_cast<long double>(m - t) * e / t);
    out.text += ", " + TimeLeftText(out.remaining);
  }
  return out;
}

// An entry without a path is not a transfer, so the entries grouped as parts have a path for
// PartLine to compare.
bool IsVaultTransfer(const OperationReportEntry& entry) {
  return entry.path &&
         (std::strcmp(entry.path, kBackupChunkPath) == 0 || std::strcmp(entry.path, kBackupDatabasePath) == 0);
}

// The owner is found in a pass of its own because a transfer may precede it in the report. A chunk
// transfer, a Backup and an unrelated operation give two groups: the Backup holding the transfer,
// then the other. The groups hold pointers into the report, which must outlive them.
std::vector<OperationGroup> GroupOperations(const OperationReport& report) {
  const OperationReportEntry* owner = nullptr;
  for (const OperationReportEntry* e = report.First(); e && !owner; e = OperationReport::Next(e))
    if (IsVaultOperation(e->opType)) owner = e;
  std::vector<OperationGroup> groups;
  std::vector<const OperationReportEntry*> parts;
  for (const OperationReportEntry* e = report.First(); e; e = OperationReport::Next(e)) {
    if (owner && IsVaultTransfer(*e))
      parts.push_back(e);
    else
      groups.push_back(OperationGroup{e, {}});
  }
  for (OperationGroup& group : groups)
    if (group.operation == owner) group.parts = std::move(parts);
  return groups;
}

// Requires a path that is not null, as it is compared without a check.
std::string PartLine(const OperationReportEntry& part) {
  const bool reading = part.opType == Read || part.opType == OpenBackupDB;
  const bool chunk = std::strcmp(part.path, kBackupChunkPath) == 0;
  std::string line =
      std::string(reading ? "Downloading " : "Uploading ") + (chunk ? "backup data" : "the backup database");
  // The amount done is capped at the maximum, so the line cannot read "9 MB of 8 MB".
  if (part.maxProgress > 0)
    line += ": " + SizeText(std::min(part.totalProgress, part.maxProgress)) + " of " + SizeText(part.maxProgress);
  else if (part.totalProgress > 0)
    line += ": " + SizeText(part.totalProgress);
  return line;
}

std::string OperationLabel(int opType, const char* path) {
  const OperationTypeInfo* type = FindOperationType(opType);
  std::string label = type ? type->displayText : "Unknown";
  if (path && *path) label += std::string(" ") + path;
  return label;
}

std::string PendingLine(const OperationReportEntry& entry) {
  std::string line = OperationLabel(entry.opType, entry.path);
  if (entry.totalProgress > 0) {
    // The separator ends the right-to-left paragraph, so the bracketed size is ordered by itself
    // instead of being mixed into the path.
    if (entry.path && HasRightToLeftText(entry.path)) line += "\xE2\x80\xA9";  // U+2029
    line += " (" + SizeText(entry.totalProgress) + ")";
  }
  return line;
}

std::string AdditionalPendingLine(int extraOperations, int64_t extraSize) {
  std::string line = "Additional Pending Activity: " + CountText(extraOperations, "operation", "operations");
  if (extraSize > 0) line += " (" + SizeText(extraSize) + ")";
  return line;
}

std::string NextBackupText(bool scheduled, int64_t nextTime, int64_t serverTime, const std::string& jobName) {
  std::string line;
  if (scheduled) {
    const int64_t countdown = nextTime - serverTime;
    // Seconds appear only in the last 20; from 21 to 59 the text is "Less than a minute". A
    // countdown of zero or below reads "Now", so FormatDuration's empty result for zero cannot
    // occur.
    const std::string when = countdown > 0 ? FormatDuration(countdown, true, countdown < 21) : "Now";
    line = when + " (" + jobName + ")";
  } else {
    line = "None scheduled";
  }
  return "Next scheduled backup: " + line;
}

bool BackupRunSucceeded(const BackupLog& entry) {
  // Both tests are needed, since a run can be complete and still have counted errors.
  return std::strcmp(entry.result.c_str(), "COMPLETE") == 0 && entry.errorCount == 0;
}

// Disabled logging is tested first, so an entry passed along with it is ignored. Without an entry
// to show, resetLoggerTime is set and failed stays false, as an unknown run is not a failed one.
LastBackupText MakeLastBackupText(bool loggingEnabled, const BackupLog* entry, int64_t serverTime) {
  LastBackupText out;
  std::string when;
  if (!loggingEnabled) {
    when = "Unknown";
    out.suffix = "(Logging disabled)";
    out.resetLoggerTime = true;
  } else if (entry) {
    const int64_t end = entry->startTime + entry->duration;
    // An end later than the server's time counts as age 0, which reads "Less than a minute ago".
    const int64_t age = end > serverTime ? 0 : serverTime - end;
    when = FormatDuration(age, true, false) + " ago";
    out.failed = !BackupRunSucceeded(*entry);
    const std::string result = entry->result.c_str();
    // A prefix match, so longer results that begin the same way also show their error count.
    // Without errors only the exact word reads "(Complete)"; an empty result or "*" reads
    // "(Failed)".
    if (result.rfind("COMPLETE", 0) == 0 && entry->errorCount >= 1)
      out.suffix = entry->errorCount == 1 ? std::string("(1 error)")
                                          : Format("(%d errors)", static_cast<int>(entry->errorCount));
    else if (result == "COMPLETE")
      out.suffix = "(Complete)";
    else
      out.suffix = std::string("(")
                       .append(result.empty() || result == "*" ? "Failed" : LogResultText(result.c_str()).c_str())
                       .append(")");
  } else {
    when = "None";
    out.resetLoggerTime = true;
  }
  out.text = "Last backup: " + when + " " + out.suffix;
  return out;
}

std::string DisplacedText(bool localRoad) {
  if (localRoad) return "Another monitor took over this computer's service; this window waits for you to reconnect.";
  return "Another client has connected to the remote server and this client has been disabled.";
}
