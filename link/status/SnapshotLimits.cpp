/*
 * Bounds the size of a status received from the service. Current turns four text settings into
 * numbers, and the checks compare counts and byte lengths with the copy passed in, reading no
 * settings themselves. A value equal to its limit passes; the first one above it is logged and
 * ends the check with an exception.
 */
#include "link/status/SnapshotLimits.h"

#include <cstdlib>
#include <cstring>

#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"

KestrelSetting monitorMaxOperationReportsSetting("monitorMaxOperationReports", "1000");
KestrelSetting monitorMaxReportEntriesSetting("monitorMaxReportEntries", "1000");
KestrelSetting monitorMaxTextBytesSetting("monitorMaxTextBytes", "4096");
KestrelSetting monitorMaxErrorEntriesSetting("monitorMaxErrorEntries", "500");

namespace {

long long Positive(const KestrelSetting& setting) {
  const CStr value = setting.Get();
  char* end = nullptr;
  const long long n = std::strtoll(value.c_str(), &end, 10);
  // The whole text must be a number: "12x" stops before the terminator, and an empty text gives 0,
  // so both fall back to the default. The upper bound keeps Current's casts to int lossless, and
  // strtoll's clamped result for an overflowing text exceeds it too.
  if (end && *end == '\0' && n > 0 && n <= 0x7fffffff) return n;
  return std::strtoll(setting.Default(), nullptr, 10);
}

[[noreturn]] void Refuse(const char* what, int64_t size, int64_t limit) {
  KD_LOG(2, "Refused the service's status: %s %lld (limit %lld)\n", what, static_cast<long long>(size),
         static_cast<long long>(limit));
  KD_THROW(xXMLParseFailed, "The service's status is too large: %s %lld (limit %lld)", what,
           static_cast<long long>(size), static_cast<long long>(limit));
}

}  // namespace

SnapshotLimits SnapshotLimits::Current() {
  return {static_cast<int>(Positive(monitorMaxOperationReportsSetting)),
          static_cast<int>(Positive(monitorMaxReportEntriesSetting)),
          static_cast<unsigned>(Positive(monitorMaxTextBytesSetting)),
          static_cast<int>(Positive(monitorMaxErrorEntriesSetting))};
}

void CheckReportCount(const SnapshotLimits& limits, int64_t count) {
  if (count > limits.maxReports) Refuse("operation reports", count, limits.maxReports);
}

void CheckReport(const SnapshotLimits& limits, const OperationReport& report) {
  const int count = report.Count();
  // Tested before the walk, so a report with too many entries is refused without measuring its
  // paths.
  if (count > limits.maxEntries) Refuse("operations in one report", count, limits.maxEntries);
  for (const OperationReportEntry* e = report.First(); e; e = OperationReport::Next(e)) {
    const size_t length = std::strlen(e->path);
    if (length > limits.maxTextBytes) Refuse("bytes in an operation's path", int64_t(length), limits.maxTextBytes);
  }
}

void CheckText(const SnapshotLimits& limits, const char* what, const CStr& text) {
  if (text.Length() > limits.maxTextBytes) Refuse(what, text.Length(), limits.maxTextBytes);
}
