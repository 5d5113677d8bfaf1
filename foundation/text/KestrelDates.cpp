/*
 * Converts between seconds since 1970 and two date texts. Formatting splits the time with UTC and
 * prints the fields; parsing reads the fields with Scanner, checks them with InRange and joins
 * them with FromUTC. Failed parsing gives 0, which callers cannot tell from the first second of
 * 1970. Day and month names come from fixed English tables, so the locale has no influence.
 */
#include "foundation/text/KestrelDates.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Broken-down UTC time; times that gmtime cannot represent are written as 0.
struct tm UTC(int64_t time) {
  struct tm tm {};
  time_t t = time < 0 ? 0 : time_t(time);
  if (!gmtime_r(&t, &tm)) {
    t = 0;
    gmtime_r(&t, &tm);
  }
  return tm;
}

// timegm carries excess fields over, so hour 24 becomes midnight of the next day and 31 February
// 2023 becomes 3 March. Dates before 1970 give negative results.
int64_t
FromUTC(int year, int month0, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return int64_t(timegm(&tm));
}

// A scanf-like reader that never overflows: integers of more than 9 digits fail.
class Scanner {
 public:
  // Keeps a pointer into text, which must outlive the scanner. A failed read does not move back,
  // so parsing has to stop there.
  explicit Scanner(const char* text) : p_(text) {}
  void SkipSpace() {
    while (*p_ == ' ' || (*p_ >= '\t' && *p_ <= '\r')) p_++;
  }
  bool Literal(char c) {
    if (c == ' ') {
      SkipSpace();
      return true;
    }
    if (*p_ != c) return false;
    p_++;
    return true;
  }
  // Up to `width` characters that are not blanks (like "%3s").
  bool Word(char* out, int width) {
    SkipSpace();
    int n = 0;
    while (n < width && *p_ && !(*p_ == ' ' || (*p_ >= '\t' && *p_ <= '\r'))) out[n++] = *p_++;
    out[n] = 0;
    return n > 0;
  }
  // An optionally signed decimal of at most `width` characters (like "%2d" or "%d").
  bool Int(int& value, int width = 10) {
    SkipSpace();
    bool negative = false;
    int used = 0;
    // The sign uses up one character of the width: with width 2, "-5" is read whole, but "-15"
    // gives -1 and leaves the 5.
    if ((*p_ == '-' || *p_ == '+') && width > 1) {
      negative = *p_ == '-';
      p_++;
      used++;
    }
    int digits = 0;
    long long v = 0;
    while (used < width && *p_ >= '0' && *p_ <= '9') {
      // Nine digits always fit an int; a tenth fails the read instead of being left for the next
      // field.
      if (++digits > 9) return false;
      v = v * 10 + (*p_++ - '0');
      used++;
    }
    if (digits == 0) return false;
    value = int(negative ? -v : v);
    return true;
  }

 private:
  const char* p_;
};

// Wider than the calendar on purpose of range only: day 0, hour 24, minute 60 and second 61 pass,
// and timegm normalizes them.
bool InRange(int year, int month1, int day, int hour, int minute, int second) {
  return year >= 0 && year <= 999999 && month1 >= 1 && month1 <= 12 && day >= 0 && day <= 31 && hour >= 0 &&
         hour <= 24 && minute >= 0 && minute <= 60 && second >= 0 && second <= 61;
}

}  // namespace

CStr FormatHTTPDate(int64_t time) {
  const struct tm tm = UTC(time);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return CStr(std::string_view(buffer, size_t(n)));
}

int64_t ParseHTTPDate(const char* text) {
  if (!text) return 0;
  char day[4] = {};
  char month[4] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0;
  Scanner in(text);
  // "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777. Whatever follows the seconds is not read, so
  // another zone there would still count as UTC. A full day name such as "Sunday" fails at the
  // comma, because Word stops after three letters.
  if (!(in.Word(day, 3) && in.Literal(',') && in.Int(mday, 2) && in.Word(month, 3) && in.Int(year) && in.Int(hour, 2) &&
        in.Literal(':') && in.Int(minute, 2) && in.Literal(':') && in.Int(second, 2)))
    return 0;
  int month0 = 0;
  for (int i = 0; i < 12; i++)
    if (std::strcmp(month, kMonths[i]) == 0) month0 = i;
  if (!InRange(year, month0 + 1, mday, hour, minute, second)) return 0;
  return FromUTC(year, month0, mday, hour, minute, second);
}

CStr FormatISO8601Date(int64_t time) {
  const struct tm tm = UTC(time);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%d-%02d-%02dT%02d:%02d:%02d.0Z", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return CStr(std::string_view(buffer, size_t(n)));
}

int64_t ParseISO8601Date(const char* text) {
  if (!text) return 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  Scanner in(text);
  // Each number ends at the first character that is not a digit, so the hyphen goes to Literal and
  // is not taken as the sign of the month.
  if (!(in.Int(year) && in.Literal('-') && in.Int(month) && in.Literal('-') && in.Int(day) && in.Literal('T') &&
        in.Int(hour) && in.Literal(':') && in.Int(minute) && in.Literal(':') && in.Int(second)))
    return 0;
  if (!InRange(year, month, day, hour, minute, second)) return 0;
  return FromUTC(year, month - 1, day, hour, minute, second);
}
