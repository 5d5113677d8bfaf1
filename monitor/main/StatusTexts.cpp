#include "monitor/main/StatusTexts.h"

#include <cstdarg>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/text/KestrelUnicode.h"
#include "service/logs/BackupLog.h"

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

}  // namespace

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
  if (s == 0) return "";
  return Format("%lld second%s", static_cast<long long>(s), s == 1 ? "" : "s");
}

ProgressText FormatProgress(int64_t e, int64_t t, int64_t m, int flags) {
  ProgressText out;
  if (t < 0) t = 0;
  if (m < 1) {
    if (e >= 121)
      out.text = Format("%lld minutes elapsed", static_cast<long long>(e / 60));
    else if (e > 1)
      out.text = Format("%lld seconds elapsed", static_cast<long long>(e));
    if (t > 0) {
      const CStr amount = (flags & kOpCountsBytes) ? FormatByteSize(t, false) : FormatWithThousands(t);
      out.text += Format(" (%s)", amount.c_str());
    }
    return out;
  }
  if (t > m) t = m;
  const int percent = static_cast<int>(t * 100 / m);
  out.percent = percent;

  std::string remaining;
  if (e > 4 && t > 0) {
    // In long double: (m - t) * e overflows 64 bits for sizes past a few exabytes.
    const int64_t r = static_cast<int64_t>(static_cast<long double>(m - t) * e / t);
    out.remaining = r;
    if (r >= 86400) remaining = Format("%lld day%s ", static_cast<long long>(r / 86400), r >= 172800 ? "s" : "");
    if (r <= 259199) {
      const int64_t rest = r % 86400;
      if (rest / 3600 >= 1) remaining += Format("%lld:", static_cast<long long>(rest / 3600));
      remaining += Format("%02lld:%02lld ", static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
    }
    remaining += "remaining";
  }

  if (flags & kOpCountsBytes) {
    double divisor = 1;
    int doneDecimals = 0, totalDecimals = 0;
    const char* unit = "";
    if (m > 1073741824) {
      divisor = 1073741824.0, doneDecimals = 4, totalDecimals = 1, unit = "GB";
    } else if (m > 1048576) {
      divisor = 1048576.0, doneDecimals = 2, totalDecimals = 2, unit = "MB";
    } else if (m > 1024) {
      divisor = 1024.0, unit = "KB";
    }
    out.text = Format("%.*f/%.*f %s (%d%%) ", doneDecimals, double(t) / divisor, totalDecimals, double(m) / divisor,
                      unit, percent);
    if (flags & kOpShowsRate) {
      const int64_t seconds = e == 0 ? 1 : e;
      out.text += Format("transferred at %lld kbps ", static_cast<long long>((t / 1024) / seconds * 8));
    }
  } else {
    out.text = Format("%lld/%lld (%d%%) ", static_cast<long long>(t), static_cast<long long>(m), percent);
  }
  out.text += remaining;
  return out;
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
    if (entry.path && HasRightToLeftText(entry.path)) line += "\xE2\x80\xA9";  // U+2029
    line += " (" + std::string(FormatByteSize(entry.totalProgress, false).c_str()) + ")";
  }
  return line;
}

std::string AdditionalPendingLine(int extraOperations, int64_t extraSize) {
  std::string line = Format("Additional Pending Activity: %d operations ", extraOperations);
  if (extraSize > 0) {
    if (extraSize <= 1048576)
      line += Format(" (%lld KB)", static_cast<long long>(extraSize / 1024));
    else
      line += Format(" (%lld MB)", static_cast<long long>(extraSize / 1048576));
  }
  return line;
}

std::string NextBackupText(bool scheduled, int64_t nextTime, int64_t serverTime, const std::string& jobName) {
  std::string line;
  if (scheduled) {
    const int64_t countdown = nextTime - serverTime;
    const std::string when = countdown > 0 ? FormatDuration(countdown, true, countdown < 21) : "Now";
    line = when + " (" + jobName + ")";
  } else {
    line = "None scheduled";
  }
  return "Next scheduled backup: " + line;
}

namespace {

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

bool BackupRunSucceeded(const BackupLog& entry) {
  return std::strcmp(entry.result.c_str(), "COMPLETE") == 0 && entry.errorCount == 0;
}

LastBackupText MakeLastBackupText(bool loggingEnabled, const BackupLog* entry, int64_t serverTime) {
  LastBackupText out;
  std::string when;
  if (!loggingEnabled) {
    when = "Unknown";
    out.suffix = "(Logging disabled)";
    out.resetLoggerTime = true;
  } else if (entry) {
    const int64_t end = entry->startTime + entry->duration;
    const int64_t age = end > serverTime ? 0 : serverTime - end;
    when = FormatDuration(age, true, false) + " ago";
    out.failed = !BackupRunSucceeded(*entry);
    const std::string result = entry->result.c_str();
    if (result.rfind("COMPLETE", 0) == 0 && entry->errorCount >= 1)
      out.suffix = entry->errorCount == 1 ? std::string("(1 error)")
                                          : Format("(%d errors)", static_cast<int>(entry->errorCount));
    else if (result == "COMPLETE")
      out.suffix = "(Complete)";
    else
      out.suffix = "(" + SentenceCase(result.empty() ? std::string("Failed") : result) + ")";
  } else {
    when = "None";
    out.resetLoggerTime = true;
  }
  out.text = "Last backup: " + when + " " + out.suffix;
  return out;
}
