#include "disk/writeback/LegacyQueueLog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disk/vocabulary/OperationType.h"

namespace {

enum class LineResult { kLine, kEnd, kTooLong };

class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}

  // The next line without its '\n' (a last line may lack it).
  LineResult Next(CStr& line) {
    char buffer[LegacyQueueLog::kMaxLine + 1];
    size_t n = 0;
    int c;
    while ((c = getc_unlocked(file_)) != EOF && c != '\n') {
      if (n == LegacyQueueLog::kMaxLine) return LineResult::kTooLong;
      buffer[n++] = static_cast<char>(c);
    }
    if (c == EOF && n == 0) return LineResult::kEnd;
    number_++;
    line = CStr(std::string_view(buffer, n));
    return LineResult::kLine;
  }
  int Number() const { return number_ + 1; }

 private:
  FILE* file_;
  int number_ = 0;
};

bool IsBlank(const CStr& line) {
  for (unsigned i = 0; i < line.Length(); i++)
    if (line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
  return true;
}

// Decimal integers separated by blanks, nothing else.
bool ParseIntegers(const CStr& line, long long* values, int count, long long low, long long high) {
  const char* p = line.c_str();
  for (int i = 0; i < count; i++) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno != 0 || v < low || v > high) return false;
    values[i] = v;
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r') p++;
  return *p == 0;
}

// "/.tmp/<digits>.temp" exactly.
bool ParseTempName(const CStr& source, unsigned& number) {
  static const char kPrefix[] = "/.tmp/";
  static const char kSuffix[] = ".temp";
  const char* p = source.c_str();
  if (std::strncmp(p, kPrefix, sizeof kPrefix - 1) != 0) return false;
  p += sizeof kPrefix - 1;
  if (*p < '0' || *p > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(p, &end, 10);
  if (errno != 0 || v > UINT_MAX || std::strcmp(end, kSuffix) != 0) return false;
  number = static_cast<unsigned>(v);
  return true;
}

CStr TextOf(const CStr& line) { return line.Equals("*") ? CStr() : line; }

}  // namespace

bool LegacyQueueRecord::IsImported() const {
  switch (code) {
    case CopyFile:
    case Write:
    case DeleteFile:
    case DeleteDir:
    case CreateDir:
    case SetAttr:
    case ChkDsk:
    case ArchiveCleanup:
      return true;
    default:
      return false;
  }
}

CStr LegacyTempFileName(unsigned number) { return CStr::Format("2._-tmp.%u_-temp.file", number); }

LegacyQueueLog ParseLegacyQueueLog(const char* fileName) {
  LegacyQueueLog log;
  FILE* file = std::fopen(fileName, "rb");
  if (!file) {
    const int error = errno;
    char text[128];
    log.broken = true;
    log.problem = CStr::Format("cannot open the log: %s (%d)", strerror_r(error, text, sizeof text), error);
    return log;
  }
  LineReader reader(file);
  int version = 5;
  auto fail = [&](const char* what) {
    log.broken = true;
    log.problem = CStr::Format("line %d: %s", reader.Number(), what);
  };
  // One line of a record; false (and the log marked broken) when it is not there.
  auto field = [&](CStr& line, const char* name) {
    const LineResult r = reader.Next(line);
    if (r == LineResult::kLine && !line.IsEmpty()) return true;
    fail(r == LineResult::kTooLong ? "a line longer than 1023 bytes"
         : r == LineResult::kEnd   ? CStr::Format("the record ends before its %s", name).c_str()
                                   : CStr::Format("an empty %s line", name).c_str());
    return false;
  };
  for (;;) {
    CStr line;
    LineResult r;
    while ((r = reader.Next(line)) == LineResult::kLine && IsBlank(line)) {
    }
    if (r == LineResult::kEnd) break;
    if (r == LineResult::kTooLong) {
      fail("a line longer than 1023 bytes");
      break;
    }
    long long header[2];
    if (!ParseIntegers(line, header, 2, INT_MIN, INT_MAX)) {
      fail("not a record header");
      break;
    }
    if (header[0] == -1) {
      if (header[1] != 5 && header[1] != 6) {
        fail("an unknown version");
        break;
      }
      version = static_cast<int>(header[1]);
      continue;
    }
    if (header[1] == -1) {
      // Ends the oldest record still pending, whatever its code.
      if (!log.records.empty()) log.records.pop_front();
      continue;
    }
    LegacyQueueRecord record;
    record.code = static_cast<int>(header[1]);
    CStr path, source, first, second, size, attributes;
    if (!field(path, "path") || !field(source, "source") || !field(first, "number") || !field(second, "number") ||
        !field(size, "size") || (version >= 6 && !field(attributes, "attribute")))
      break;
    long long numbers[3];
    if (!ParseIntegers(first, &numbers[0], 1, INT_MIN, INT_MAX) ||
        !ParseIntegers(second, &numbers[1], 1, INT_MIN, INT_MAX) ||
        !ParseIntegers(size, &numbers[2], 1, LLONG_MIN, LLONG_MAX)) {
      fail("a number line that is not a number");
      break;
    }
    record.path = TextOf(path);
    record.source = TextOf(source);
    record.size = numbers[2];
    if (version >= 6 && !attributes.Equals("*")) {
      attributes.Replace('\x01', '\0');
      record.attributes = attributes;
    }
    record.hasTemp = ParseTempName(record.source, record.tempNumber);
    log.records.push_back(std::move(record));
  }
  std::fclose(file);
  return log;
}
