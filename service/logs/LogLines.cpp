/*
 * Builds and parses the comma-separated lines of the activity logs, and builds and checks the
 * names of their files. The formatters end each field, the last too, with a comma; the parsers cut
 * fields off the front of a shrinking view and stop at the first that is missing or malformed. An
 * empty path, details or history text is written as a space or a star, since an empty field fails
 * NextText.
 */
#include "service/logs/LogLines.h"

#include <charconv>
#include <cstring>
#include <string>

#include "service/logs/BackupLog.h"

namespace {

const char* Text(const char* s) { return s ? s : ""; }
const char* OrStar(const char* s) { return s && *s ? s : "*"; }

// Cuts the next field, up to its comma, off the front of rest; false when no comma follows.
bool NextField(std::string_view& rest, std::string_view& field) {
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  field = rest.substr(0, comma);
  rest.remove_prefix(comma + 1);
  return true;
}

// A whole field of decimal digits, with an optional leading '-', in the range of T.
template <class T>
bool ParseNumber(std::string_view text, T& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  // Both tests are needed: "12x" converts without error but stops at the x, and a number out of
  // T's range sets error although all its digits were read.
  return error == std::errc() && at == end;
}

template <class T>
bool NextNumber(std::string_view& rest, T& value) {
  std::string_view field;
  return NextField(rest, field) && ParseNumber(field, value);
}

bool NextText(std::string_view& rest, std::string_view& text) { return NextField(rest, text) && !text.empty(); }

bool AllDigits(const char* text, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

CStr EscapeLogField(const char* text) {
  if (!text || !*text) return CStr(" ");
  CStr escaped(text);
  if (std::strchr(text, ',')) escaped.Replace(",", "&comma;");
  // A line break would end the line.
  if (std::strchr(text, '\n')) escaped.Replace("\n", "&newline;");
  return escaped;
}

CStr UnescapeLogField(std::string_view text) {
  CStr plain(text);
  if (text.find("&comma;") != std::string_view::npos) plain.Replace("&comma;", ",");
  if (text.find("&newline;") != std::string_view::npos) plain.Replace("&newline;", "\n");
  return plain;
}

CStr FormatOperationLine(int opType, const char* bucket, const char* path, int64_t size, int64_t bytes,
                         int64_t startTime, int duration, const char* result, const char* details) {
  // Bucket and result go in unescaped, so they must hold no comma or line break. Type 3, bucket b,
  // path "a,b", size and bytes 5, start 100, duration 1, result ok and null details give
  // "3,b,a&comma;b,5,5,100,1,ok, ," and a line break.
  return CStr::Format("%d,%s,%s,%lld,%lld,%lld,%d,%s,%s,\n", opType, Text(bucket), EscapeLogField(path),
                      (long long)size, (long long)bytes, (long long)startTime, duration, Text(result),
                      EscapeLogField(details));
}

bool ParseOperationLine(std::string_view line, OperationLineFields& f) {
  std::string_view rest = line;
  // The && chain fixes the field order and stops at the first bad field, leaving the earlier ones
  // already set in f; use f only after true.
  return NextNumber(rest, f.opType) && NextText(rest, f.bucket) && NextText(rest, f.path) && NextNumber(rest, f.size) &&
         NextNumber(rest, f.bytes) && NextNumber(rest, f.startTime) && NextNumber(rest, f.duration) &&
         NextText(rest, f.result) && NextText(rest, f.details);
}

CStr FormatHistoryLine(int64_t backupID, int64_t startTime, int duration, const char* bucket, int totalFileCount,
                       int64_t totalBackupSize, int backupFileCount, int64_t backupFileSize, int errorCount,
                       const char* result, const char* jobName) {
  return CStr::Format("%lld,%lld,%d,%s,%d,%lld,%d,%lld,%d,%s,%s,\n", (long long)backupID, (long long)startTime,
                      duration, OrStar(bucket), totalFileCount, (long long)totalBackupSize, backupFileCount,
                      (long long)backupFileSize, errorCount, OrStar(result), OrStar(jobName));
}

bool ParseHistoryStart(std::string_view line, int64_t& startTime) {
  std::string_view rest = line;
  int64_t id = 0, start = 0;
  int32_t duration = 0;
  // The duration is read just to check it; startTime is written only when all three fields are
  // good.
  if (!NextNumber(rest, id) || !NextNumber(rest, start) || !NextNumber(rest, duration)) return false;
  startTime = start;
  return true;
}

bool ParseHistoryLine(std::string_view line, BackupLog& e) {
  std::string_view rest = line;
  std::string_view bucket, result;
  // The numbers go straight into e, so a refused line can leave it partly changed.
  if (!(NextNumber(rest, e.backupID) && NextNumber(rest, e.startTime) && NextNumber(rest, e.duration) &&
        NextText(rest, bucket) && NextNumber(rest, e.totalFileCount) && NextNumber(rest, e.totalBackupSize) &&
        NextNumber(rest, e.backupFileCount) && NextNumber(rest, e.backupFileSize) && NextNumber(rest, e.errorCount)))
    return false;
  // The result is the last field that must be there; the line may end after it.
  const size_t comma = rest.find(',');
  result = rest.substr(0, comma);
  if (result.empty()) return false;
  // The job name is written unescaped and may hold commas, so it takes everything left: from
  // "ok,a,b," the result is "ok" and the name "a,b" once the closing comma is gone.
  std::string_view jobName = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  if (!jobName.empty() && jobName.back() == ',') jobName.remove_suffix(1);
  e.bucket = CStr(bucket);
  e.result = CStr(result);
  e.jobName = jobName == "*" ? CStr() : CStr(jobName);
  return true;
}

CStr DailyLogName(int year, int month, int day) { return CStr::Format("daily-%04d%02d%02d.csv", year, month, day); }

CStr RunLogName(int64_t runID) { return CStr::Format("backup-%lld.csv", (long long)runID); }

bool IsOperationLogName(const char* name) {
  if (!name) return false;
  const size_t n = std::strlen(name);
  const auto matches = [&](const char* prefix, size_t minDigits, size_t maxDigits) {
    const size_t p = std::strlen(prefix);
    // The 4 is the length of ".csv". This test also keeps the comparisons below within the name;
    // "daily-20240307.csv" has 6 + 8 + 4 = 18 characters.
    if (n < p + minDigits + 4 || n > p + maxDigits + 4) return false;
    // Digits alone between prefix and ending leave no room for a slash or a further dot.
    return std::memcmp(name, prefix, p) == 0 && std::memcmp(name + n - 4, ".csv", 4) == 0 &&
           AllDigits(name + p, n - p - 4);
  };
  return matches("daily-", 8, 8) || matches("backup-", 1, 19);
}
