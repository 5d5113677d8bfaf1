// Start times of backup-job schedules, in the process's local time zone (TZ). Reentrant;
// any thread may call these (they read the zone through localtime_r).
//
// Daily and weekly schedules start at hourOfDay:minOfHour local time on every day (or on
// dayOfWeek). On the day a clock change skips that time, the run starts as much later as
// the clock jumped (02:30 on a day that goes from 02:00 to 03:00 runs at 03:30); on a day
// that repeats it, at its first occurrence. The shorter intervals run on a grid of fixed
// steps that starts from each local midnight through hourOfDay:minOfHour.
// docs/backup-jobs.md has the rule in full.
#pragma once

#include <cstdint>

class ConfigBackupSchedule;

// The values of a job's "schedule" element.
struct BackupSchedule {
  int interval = 0;   // BackupInterval: 0 manual, 1 to 4 every 300/900/3600/21600 s, 5 daily, 6 weekly
  int dayOfWeek = 0;  // 0 Sunday to 6 Saturday
  int hourOfDay = 0;
  int minOfHour = 0;

  static BackupSchedule From(const ConfigBackupSchedule& config);
  // interval 1 to 5, or 6 with dayOfWeek 0 to 6; hourOfDay 0 to 23 and minOfHour 0 to 59.
  bool IsValid() const;
};

// The next start strictly after t (seconds since 1970); 0 when the schedule is manual or
// invalid.
int64_t GetNextScheduledRun(const BackupSchedule& schedule, int64_t t);
int64_t GetNextScheduledRun(const ConfigBackupSchedule& schedule, int64_t t);

// The local midnight of t's date; for weekly schedules of the dayOfWeek in t's
// Sunday-to-Saturday week (which may lie ahead of t).
int64_t GetSchedulePeriodStart(const BackupSchedule& schedule, int64_t t);
// Seconds from a period start to hourOfDay:minOfHour local time of its date.
int64_t GetScheduleTimeOfDay(const BackupSchedule& schedule, int64_t periodStart);
// 300, 900, 3600 or 21600 for intervals 1 to 4; the default for the others.
int GetScheduleIntervalSeconds(int interval, int defaultSeconds);

// Local wall time to seconds since 1970 (month 1 to 12). A time the clock skips is taken
// as that much later; a time it repeats as its first occurrence.
int64_t LocalWallTimeToTime(int year, int month, int day, int hour, int minute, int second);
