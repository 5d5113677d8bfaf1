/*
 * Reads the local clock and zone and renders dates and times through ICU. FormatLocalizedDateTime
 * does the work for the other formatting functions, which only choose fields and styles: it takes
 * the shared locale under its lock, turns the fields into a moment, formats that and converts the
 * UTF-16 result to UTF-8. Uses24HourClock inspects a formatted sample.
 */
#include "foundation/text/KestrelLocalTime.h"

#include <sys/time.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <ctime>
#include <mutex>

#include "foundation/base/KDException.h"

namespace {

std::mutex g_localeLock;
CStr g_locale;  // guarded by g_localeLock; empty: ICU's default

// Our styles (0 none, 1 short .. 4 full) in ICU's numbering (UDAT_FULL 0 .. UDAT_SHORT 3).
UDateFormatStyle ICUStyle(int style) {
  switch (style) {
    case kDateStyleShort:
      return UDAT_SHORT;
    case kDateStyleMedium:
      return UDAT_MEDIUM;
    case kDateStyleLong:
      return UDAT_LONG;
    case kDateStyleFull:
      return UDAT_FULL;
    // Any other value counts as no style, such as the 5 that FormatLocalTime makes of style 4.
    default:
      return UDAT_NONE;
  }
}

// Closes the handle on every way out, early returns and the throw included.
struct CalendarCloser {
  UCalendar* c;
  ~CalendarCloser() {
    if (c) ucal_close(c);
  }
};
struct FormatCloser {
  UDateFormat* f;
  ~FormatCloser() {
    if (f) udat_close(f);
  }
};

}  // namespace

uint32_t GetTickCountMs() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // Unsigned 32-bit subtraction of two results stays right across one wrap.
  return uint32_t(uint64_t(tv.tv_sec) * 1000u + uint64_t(tv.tv_usec) / 1000u);
}

int GetUTCOffsetHours() {
  const time_t now = time(nullptr);
  struct tm tm {};
  if (!localtime_r(&now, &tm)) return 0;
  const long minutesEast = tm.tm_gmtoff / 60;
  // Both divisions truncate toward zero: 3:30 west is -210 minutes and gives -3.
  return int(minutesEast / 60);
}

void SetFormattingLocale(const char* locale) {
  std::lock_guard<std::mutex> lock(g_localeLock);
  g_locale = locale ? locale : "";
}

CStr GetFormattingLocale() {
  std::lock_guard<std::mutex> lock(g_localeLock);
  // The result is built before the lock is released, so a concurrent SetFormattingLocale cannot
  // change it halfway.
  return g_locale;
}

CStr FormatLocalizedDateTime(int year, int month0, int day, int hour, int minute, int second, int dateStyle,
                             int timeStyle) {
  const UDateFormatStyle icuDate = ICUStyle(dateStyle);
  const UDateFormatStyle icuTime = ICUStyle(timeStyle);
  if (icuDate == UDAT_NONE && icuTime == UDAT_NONE) return CStr();
  const CStr locale = GetFormattingLocale();
  const char* localeId = locale.IsEmpty() ? nullptr : locale.c_str();

  UErrorCode status = U_ZERO_ERROR;
  CalendarCloser calendar{ucal_open(nullptr, -1, localeId, UCAL_GREGORIAN, &status)};
  if (U_FAILURE(status)) return CStr();
  // ucal_open starts at the current time and ucal_setDateTime sets nothing below seconds, so
  // without this the milliseconds of now would stay in the moment.
  ucal_clear(calendar.c);
  ucal_setDateTime(calendar.c, year, month0, day, hour, minute, second, &status);  // ICU months count from 0
  const UDate when = ucal_getMillis(calendar.c, &status);
  if (U_FAILURE(status)) return CStr();

  // ICU takes the time style before the date style; the null zone means the default one, as for
  // the calendar.
  FormatCloser format{udat_open(icuTime, icuDate, localeId, nullptr, -1, nullptr, -1, &status)};
  if (U_FAILURE(status)) return CStr();
  UChar text[256];
  int32_t units = udat_format(format.f, when, text, 256, nullptr, &status);
  // Exactly 256 units leave no room for a NUL, which is only a warning; units carries the length.
  if (U_FAILURE(status) || units > 256) return CStr();

  CStr result;
  int32_t bytes = 0;
  // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units), so
  // 20 units ask for 61 bytes with the NUL.
  u_strToUTF8(result.GetBuffer(unsigned(units) * 3 + 1), units * 3 + 1, &bytes, text, units, &status);
  if (U_FAILURE(status)) {
    result.ReleaseBuffer(0);
    KD_THROW(xAssertFailed, "success");
  }
  result.ReleaseBuffer(bytes);
  return result;
}

CStr FormatLocalDateTime(int year, int month0, int day, int hour, int minute, int second) {
  return FormatLocalizedDateTime(year, month0, day, hour, minute, second, kDateStyleShort, kDateStyleMedium);
}

CStr FormatLocalDate(int year, int month0, int day) {
  return FormatLocalizedDateTime(year, month0, day, 0, 0, 0, kDateStyleShort, kDateStyleNone);
}

CStr FormatLocalTime(int hour, int minute, int second, int style) {
  const time_t now = time(nullptr);
  struct tm today {};
  localtime_r(&now, &today);
  // Today's date only completes the moment; the date style none keeps it out of the text.
  return FormatLocalizedDateTime(today.tm_year + 1900, today.tm_mon, today.tm_mday, hour, minute, second,
                                 kDateStyleNone, style + 1);
}

CStr FormatTimestamp(int64_t seconds) {
  const time_t t = time_t(seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return CStr();
  return FormatLocalDateTime(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool Uses24HourClock() {
  CStr text = FormatLocalTime(20, 0, 0, 0);
  return !text.IsEmpty() && text[0] == '2';
}
