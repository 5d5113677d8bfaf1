// Backup-job schedules under TZ=UTC and TZ=Europe/Berlin: the documented cases, the clock
// changes of 2024-03-31 and 2024-10-27 checked by hand at the points that used to go
// wrong, and every query of tests/backup/jobs/schedule_reference.py (a model of the rule written
// with Python's zoneinfo) over the days around both changes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "backup/jobs/BackupSchedule.h"
#include "config/ConfigSections.h"
#include "tests/support/CommandOutput.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScopedLocalTime.h"

namespace {

const char* const kZones[] = {"UTC", "Europe/Berlin"};

BackupSchedule Schedule(int interval, int dayOfWeek, int hour, int minute) {
  BackupSchedule s;
  s.interval = interval;
  s.dayOfWeek = dayOfWeek;
  s.hourOfDay = hour;
  s.minOfHour = minute;
  return s;
}

int64_t Local(int y, int mo, int d, int h, int mi, int s = 0) { return LocalWallTimeToTime(y, mo, d, h, mi, s); }

struct Case {
  const char* what;
  BackupSchedule schedule;
  int64_t t;
  int64_t next;
};

template <size_t N>
void ExpectNextRuns(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(GetNextScheduledRun(c.schedule, c.t), c.next) << c.what;
}

class ScheduleInZone : public ::testing::TestWithParam<const char*> {
 protected:
  ScopedLocalTime zone_{GetParam(), "en_US"};
};

TEST_P(ScheduleInZone, DocumentedCases) {
  // 2024-05-15 is a Wednesday.
  const Case cases[] = {
      {"hourly at :30, 10:10", Schedule(3, 0, 9, 30), Local(2024, 5, 15, 10, 10), Local(2024, 5, 15, 10, 30)},
      {"hourly at :30, on the slot", Schedule(3, 0, 9, 30), Local(2024, 5, 15, 10, 30), Local(2024, 5, 15, 11, 30)},
      {"hourly at :30, after midnight", Schedule(3, 0, 9, 30), Local(2024, 5, 15, 0, 10), Local(2024, 5, 15, 0, 30)},
      {"daily 22:00 at 22:00", Schedule(5, 0, 22, 0), Local(2024, 5, 15, 22, 0), Local(2024, 5, 16, 22, 0)},
      {"daily 22:00 a second before", Schedule(5, 0, 22, 0), Local(2024, 5, 15, 21, 59, 59), Local(2024, 5, 15, 22, 0)},
      {"Friday 08:00 from Wednesday", Schedule(6, 5, 8, 0), Local(2024, 5, 15, 12, 0), Local(2024, 5, 17, 8, 0)},
      {"Friday 08:00 from Saturday", Schedule(6, 5, 8, 0), Local(2024, 5, 18, 12, 0), Local(2024, 5, 24, 8, 0)},
      {"Friday 08:00 from Friday 08:00", Schedule(6, 5, 8, 0), Local(2024, 5, 17, 8, 0), Local(2024, 5, 24, 8, 0)},
      {"every 5 minutes", Schedule(1, 0, 0, 2), Local(2024, 5, 15, 10, 3), Local(2024, 5, 15, 10, 7)},
      {"every 15 minutes", Schedule(2, 0, 23, 50), Local(2024, 5, 15, 10, 5), Local(2024, 5, 15, 10, 20)},
      {"every 6 hours from 09:30", Schedule(4, 0, 9, 30), Local(2024, 5, 15, 22, 0), Local(2024, 5, 16, 3, 30)},
      {"dayOfWeek 7", Schedule(6, 7, 8, 0), Local(2024, 5, 15, 12, 0), 0},
      {"dayOfWeek -1", Schedule(6, -1, 8, 0), Local(2024, 5, 15, 12, 0), 0},
      {"hourOfDay 24", Schedule(5, 0, 24, 0), Local(2024, 5, 15, 12, 0), 0},
      {"minOfHour 60", Schedule(3, 0, 0, 60), Local(2024, 5, 15, 12, 0), 0},
      {"manual", Schedule(0, 0, 8, 0), Local(2024, 5, 15, 12, 0), 0},
      {"interval 7", Schedule(7, 0, 8, 0), Local(2024, 5, 15, 12, 0), 0},
  };
  ExpectNextRuns(cases);
}

TEST_P(ScheduleInZone, TheSettingsElementGivesTheSameSchedule) {
  ConfigBackupSchedule config("schedule");
  config.interval.Set(biWeekly);
  config.dayOfWeek.Set(5);
  config.hourOfDay.Set(8);
  config.minOfHour.Set(0);
  EXPECT_EQ(GetNextScheduledRun(config, Local(2024, 5, 15, 12, 0)), Local(2024, 5, 17, 8, 0));
}

// Every answer of the model for the week around each clock change: a grid of query times
// and the chain of consecutive runs.
TEST_P(ScheduleInZone, EqualsTheReferenceAroundTheClockChanges) {
  const struct {
    int64_t start;
    int64_t end;
  } windows[] = {
      {1711411200, 1711929600},  // 2024-03-26 .. 2024-04-01 00:00 UTC
      {1729641600, 1730160000},  // 2024-10-23 .. 2024-10-29 00:00 UTC
  };
  int checked = 0;
  for (const auto& w : windows) {
    std::istringstream lines(CommandOutput(PythonProgram() + " " + TestSourceDir() +
                                           "/tests/backup/jobs/schedule_reference.py " + GetParam() + " " +
                                           std::to_string(w.start) + " " + std::to_string(w.end) + " 1777"));
    std::string label;
    BackupSchedule s;
    long long t, expected;
    while (lines >> label >> s.interval >> s.dayOfWeek >> s.hourOfDay >> s.minOfHour >> t >> expected) {
      ASSERT_EQ(GetNextScheduledRun(s, t), expected) << label << " t=" << t;
      checked++;
    }
  }
  EXPECT_GT(checked, 5000);
}

INSTANTIATE_TEST_SUITE_P(Zones, ScheduleInZone, ::testing::ValuesIn(kZones),
                         [](const auto& info) { return std::string(info.param[0] == 'U' ? "UTC" : "Berlin"); });

class BerlinSchedule : public ::testing::Test {
 protected:
  ScopedLocalTime zone_{"Europe/Berlin", "en_US"};
};

// Absolute times, so the local-time helpers cannot hide a shift.
TEST_F(BerlinSchedule, ClockChangesMoveNoRun) {
  const Case cases[] = {
      // 2024-10-27 05:00 CET = 04:00 UTC: the autumn day's run stays at 05:00.
      {"daily 05:00 into the autumn day", Schedule(5, 0, 5, 0), Local(2024, 10, 26, 5, 0), 1730001600},
      {"daily 05:00 on the autumn day", Schedule(5, 0, 5, 0), Local(2024, 10, 27, 1, 0), 1730001600},
      // 2024-03-31 22:00 CEST = 20:00 UTC, from the evening before the change.
      {"daily 22:00 into the spring day", Schedule(5, 0, 22, 0), Local(2024, 3, 30, 22, 0), 1711915200},
      // 02:30 does not exist on 2024-03-31: 03:30 CEST = 01:30 UTC.
      {"daily 02:30 on the spring day", Schedule(5, 0, 2, 30), Local(2024, 3, 30, 2, 30), 1711848600},
      {"weekly Sunday 02:30 on the spring day", Schedule(6, 0, 2, 30), Local(2024, 3, 25, 12, 0), 1711848600},
      // 02:30 happens twice on 2024-10-27: the first, 02:30 CEST = 00:30 UTC.
      {"daily 02:30 on the autumn day", Schedule(5, 0, 2, 30), Local(2024, 10, 26, 2, 30), 1729989000},
      // Weekly Sunday 22:00 across each change.
      {"weekly Sunday 22:00 in spring", Schedule(6, 0, 22, 0), Local(2024, 3, 24, 22, 0), 1711915200},
      {"weekly Sunday 22:00 in autumn", Schedule(6, 0, 22, 0), Local(2024, 10, 20, 22, 0), 1730062800},
  };
  ExpectNextRuns(cases);
}

std::vector<int64_t> Runs(const BackupSchedule& s, int64_t from, int64_t until) {
  std::vector<int64_t> runs;
  for (int64_t t = GetNextScheduledRun(s, from); t < until; t = GetNextScheduledRun(s, t)) runs.push_back(t);
  return runs;
}

TEST_F(BerlinSchedule, ShortIntervalsKeepTheirSlots) {
  // Hourly at :30: 25 runs on the 25-hour autumn day, 23 on the spring day, an hour apart.
  const std::vector<int64_t> autumn = Runs(Schedule(3, 0, 9, 30), Local(2024, 10, 27, 0, 0), Local(2024, 10, 28, 0, 0));
  ASSERT_EQ(autumn.size(), 25u);
  for (size_t i = 1; i < autumn.size(); i++) EXPECT_EQ(autumn[i] - autumn[i - 1], 3600);
  const std::vector<int64_t> spring = Runs(Schedule(3, 0, 9, 30), Local(2024, 3, 31, 0, 0), Local(2024, 4, 1, 0, 0));
  ASSERT_EQ(spring.size(), 23u);

  // Every 6 hours from 09:30: 03:30, 09:30, 15:30 and 21:30 local time on both days.
  for (int month : {3, 10}) {
    const int day = month == 3 ? 31 : 27;
    const std::vector<int64_t> runs =
        Runs(Schedule(4, 0, 9, 30), Local(2024, month, day - 1, 21, 30), Local(2024, month, day + 1, 0, 0));
    const std::vector<int64_t> expected = {Local(2024, month, day, 3, 30), Local(2024, month, day, 9, 30),
                                           Local(2024, month, day, 15, 30), Local(2024, month, day, 21, 30)};
    EXPECT_EQ(runs, expected) << "month " << month;
  }
}

TEST_F(BerlinSchedule, LocalWallTimes) {
  EXPECT_EQ(Local(2024, 3, 31, 2, 30), Local(2024, 3, 31, 3, 30));  // skipped: later by the jump
  EXPECT_EQ(Local(2024, 3, 31, 3, 0) - Local(2024, 3, 31, 1, 59, 59), 1);
  EXPECT_EQ(Local(2024, 10, 27, 2, 30), 1729989000);  // the first of the two
  EXPECT_EQ(Local(2024, 10, 27, 3, 0) - Local(2024, 10, 27, 2, 0), 7200);
  EXPECT_EQ(Local(2024, 1, 1, 0, 0), 1704063600);
}

}  // namespace
