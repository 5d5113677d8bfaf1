// Port layer: the millisecond clock, the local time zone and localized date and time
// texts (ICU date formatter in the formatting locale and ICU's default time zone, which
// follows TZ). Any thread may call these.
#pragma once

#include <cstdint>

#include "foundation/base/CStr.h"

// Wall-clock milliseconds, truncated to 32 bits (wraps every 49.7 days); for differences.
uint32_t GetTickCountMs();

// The local zone's offset from UTC in whole hours, east positive, truncated (+5:30 is 5).
int GetUTCOffsetHours();

// The ICU locale id used for date texts ("en_US", "de_DE"); null or "" selects ICU's
// default locale, which is also the starting state.
void SetFormattingLocale(const char* locale);
CStr GetFormattingLocale();

// Date and time styles.
constexpr int kDateStyleNone = 0;
constexpr int kDateStyleShort = 1;
constexpr int kDateStyleMedium = 2;
constexpr int kDateStyleLong = 3;
constexpr int kDateStyleFull = 4;

// The date and time in the formatting locale and the default zone, as UTF-8. The month
// counts from 0 as in struct tm. "" when the formatter cannot be built (both styles none).
CStr FormatLocalizedDateTime(int year, int month0, int day, int hour, int minute, int second, int dateStyle,
                             int timeStyle);
// Short date and medium time.
CStr FormatLocalDateTime(int year, int month0, int day, int hour, int minute, int second);
// Short date, no time.
CStr FormatLocalDate(int year, int month0, int day);
// Time of day only, in time style `style` + 1 (0 short, 1 medium ...).
CStr FormatLocalTime(int hour, int minute, int second, int style);
// The local time of a moment, with FormatLocalDateTime.
CStr FormatTimestamp(int64_t seconds);

// True when the locale's short time of 20:00 begins with '2'.
bool Uses24HourClock();
