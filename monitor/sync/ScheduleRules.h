// The backup-schedule box without windows: the interval choice's texts (their position
// is the schedule's interval value), which intervals show the time slider, the slider's
// range, and the mapping between a slider value and a day, hour, minute and label.
// Any thread.
#pragma once

#include <string>

namespace schedule {

constexpr int kIntervalCount = 7;
constexpr int kIntervalDay = 5;
constexpr int kIntervalWeek = 6;
// "Manual only", "5 minutes", "15 minutes", "Hour", "6 hours", "Day", "Week".
extern const char* const kIntervalTexts[kIntervalCount];
// "Sunday" to "Saturday", by dayOfWeek.
extern const char* const kDayNames[7];

// The slider's largest value: 167 (hours of a week) for Week, else 95 (quarter hours
// of a day). Intervals without the time row also get the day range, so a value left
// over from Week can never give an hour of 24 or more.
int SliderMax(int interval);
// Whether the time row is shown: Day and Week.
bool ShowsTime(int interval);

struct SlotTime {
  int dayOfWeek = 0;
  int hourOfDay = 0;
  int minOfHour = 0;
  std::string label;  // "Wednesday 2:00 PM" (Week), "12:45 AM" (others)
};

// The time a slider value stands for under an interval (Week: hours of the week from
// Sunday 12:00 AM; others: quarter hours of the day).
SlotTime TimeOfSlider(int interval, int value);
// The slider value of a schedule: Week dayOfWeek * 24 + hourOfDay, others
// hourOfDay * 4 + minOfHour / 15.
int SliderOfSchedule(int interval, int dayOfWeek, int hourOfDay, int minOfHour);

}  // namespace schedule
