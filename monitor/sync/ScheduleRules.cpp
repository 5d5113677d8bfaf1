/*
 * Maps a schedule's day, hour and minute to one slider position and back, with the interval
 * choosing the scale. The two directions undo each other for values in range, except that Week
 * drops the minutes and the other intervals round them down to a quarter hour.
 */
#include "monitor/sync/ScheduleRules.h"

#include <cstdio>

namespace schedule {

const char* const kIntervalTexts[kIntervalCount] = {"Manual only", "5 minutes", "15 minutes", "Hour",
                                                    "6 hours",     "Day",       "Week"};
const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int SliderMax(int interval) { return interval == kIntervalWeek ? 167 : 95; }

bool ShowsTime(int interval) { return interval == kIntervalDay || interval == kIntervalWeek; }

namespace {
int TwelveHour(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }
}  // namespace

SlotTime TimeOfSlider(int interval, int value) {
  SlotTime t;
  char text[64];
  if (interval == kIntervalWeek) {
    t.dayOfWeek = value / 24;
    t.hourOfDay = value % 24;
    t.minOfHour = 0;
    // The range test keeps a value outside the week from reading past kDayNames; such a label has
    // no day name.
    const char* day = t.dayOfWeek >= 0 && t.dayOfWeek < 7 ? kDayNames[t.dayOfWeek] : "";
    std::snprintf(text, sizeof text, "%s %d:00 %s", day, TwelveHour(t.hourOfDay), t.hourOfDay <= 11 ? "AM" : "PM");
  } else {
    // Value 57 gives hour 14 and minute 15, "2:15 PM"; 47 is 11:45 AM, the last morning slot.
    t.hourOfDay = value / 4;
    t.minOfHour = (value % 4) * 15;
    std::snprintf(text, sizeof text, "%d:%02d %s", TwelveHour(t.hourOfDay), t.minOfHour, value <= 47 ? "AM" : "PM");
  }
  t.label = text;
  return t;
}

int SliderOfSchedule(int interval, int dayOfWeek, int hourOfDay, int minOfHour) {
  if (interval == kIntervalWeek) return dayOfWeek * 24 + hourOfDay;
  return hourOfDay * 4 + minOfHour / 15;
}

}  // namespace schedule
