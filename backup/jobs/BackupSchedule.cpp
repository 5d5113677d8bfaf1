#include "backup/jobs/BackupSchedule.h"

#include <ctime>

#include "config/ConfigSections.h"

namespace {

constexpr int64_t kDay = 86400;

struct CivilDate {
  int year;
  int month;  // 1 to 12
  int day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{int(yoe + era * 400 + (m <= 2)), m, d};
}

struct tm LocalTm(int64_t t) {
  const time_t value = time_t(t);
  struct tm tm {};
  localtime_r(&value, &tm);
  return tm;
}

// The local zone's offset from UTC at an instant, east positive.
int64_t UTCOffsetAt(int64_t t) { return LocalTm(t).tm_gmtoff; }

CivilDate LocalDate(int64_t t) {
  const struct tm tm = LocalTm(t);
  return CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

CivilDate AddDays(const CivilDate& date, int64_t days) {
  return CivilFromDays(DaysFromCivil(date.year, date.month, date.day) + days);
}

int64_t LocalMidnight(const CivilDate& date) { return LocalWallTimeToTime(date.year, date.month, date.day, 0, 0, 0); }

int64_t PositiveModulo(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

int64_t FloorDivide(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

BackupSchedule BackupSchedule::From(const ConfigBackupSchedule& config) {
  BackupSchedule s;
  s.interval = int(config.interval.value);
  s.dayOfWeek = config.dayOfWeek.value;
  s.hourOfDay = config.hourOfDay.value;
  s.minOfHour = config.minOfHour.value;
  return s;
}

bool BackupSchedule::IsValid() const {
  const bool intervalOK = (interval >= 1 && interval <= 5) || (interval == 6 && dayOfWeek >= 0 && dayOfWeek <= 6);
  return intervalOK && hourOfDay >= 0 && hourOfDay <= 23 && minOfHour >= 0 && minOfHour <= 59;
}

int64_t LocalWallTimeToTime(int year, int month, int day, int hour, int minute, int second) {
  // The wall time read as if it were UTC; the instant is that minus the offset in force.
  const int64_t wall = DaysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
  // The offsets a day either side cover a change on this day.
  const int64_t before = UTCOffsetAt(wall - kDay);
  const int64_t first = wall - before;
  if (UTCOffsetAt(first) == before) return first;  // unchanged, or the first of a repeated time
  const int64_t after = UTCOffsetAt(wall + kDay);
  const int64_t second_ = wall - after;
  if (UTCOffsetAt(second_) == after) return second_;  // after the change
  return first;                                       // skipped: the clock jumped over it; later by the jump
}

int GetScheduleIntervalSeconds(int interval, int defaultSeconds) {
  switch (interval) {
    case 1:
      return 300;
    case 2:
      return 900;
    case 3:
      return 3600;
    case 4:
      return 21600;
    default:
      return defaultSeconds;
  }
}

int64_t GetSchedulePeriodStart(const BackupSchedule& schedule, int64_t t) {
  const struct tm tm = LocalTm(t);
  CivilDate date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  if (schedule.interval == 6 && tm.tm_wday != schedule.dayOfWeek) date = AddDays(date, schedule.dayOfWeek - tm.tm_wday);
  return LocalMidnight(date);
}

int64_t GetScheduleTimeOfDay(const BackupSchedule& schedule, int64_t periodStart) {
  const CivilDate date = LocalDate(periodStart);
  return LocalWallTimeToTime(date.year, date.month, date.day, schedule.hourOfDay, schedule.minOfHour, 0) - periodStart;
}

int64_t GetNextScheduledRun(const BackupSchedule& schedule, int64_t t) {
  if (!schedule.IsValid()) return 0;
  int64_t periodStart = GetSchedulePeriodStart(schedule, t);
  const int64_t offset = GetScheduleTimeOfDay(schedule, periodStart);
  if (schedule.interval <= 4) {
    const int64_t step = GetScheduleIntervalSeconds(schedule.interval, 0);
    const int64_t base = periodStart + PositiveModulo(offset, step);
    if (t < base) return base;
    const int64_t next = base + step * (FloorDivide(t - base, step) + 1);
    // Past the day's last slot the next day's grid holds; it differs from this one's only
    // when the clock changes in between.
    const int64_t nextPeriod = LocalMidnight(AddDays(LocalDate(periodStart), 1));
    if (next < nextPeriod) return next;
    return nextPeriod + PositiveModulo(GetScheduleTimeOfDay(schedule, nextPeriod), step);
  }
  int64_t next = periodStart + offset;
  if (next <= t) {
    // The same time of day one period on, from that day's own midnight, so a clock change
    // in between moves nothing.
    periodStart = LocalMidnight(AddDays(LocalDate(periodStart), schedule.interval == 6 ? 7 : 1));
    next = periodStart + GetScheduleTimeOfDay(schedule, periodStart);
  }
  return next;
}

int64_t GetNextScheduledRun(const ConfigBackupSchedule& schedule, int64_t t) {
  return GetNextScheduledRun(BackupSchedule::From(schedule), t);
}
