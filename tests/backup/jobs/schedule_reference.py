#!/usr/bin/env python3
"""Reference model of the backup-job schedule rule, written from its description
(docs/backup-jobs.md) with Python's zoneinfo, independent of the C++ code.

Usage: schedule_reference.py ZONE START END STEP

For every schedule of SCHEDULES it prints one line per query time t,
"label interval dayOfWeek hourOfDay minOfHour t next": first for t = START, START + STEP,
... below END, then for the chain of runs that starts at START (t = the previous next)
until next passes END. Times are seconds since 1970.
"""
import sys
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

# label, interval, dayOfWeek, hourOfDay, minOfHour
SCHEDULES = [
    ("daily-0500", 5, 0, 5, 0),
    ("daily-2200", 5, 0, 22, 0),
    ("daily-0230", 5, 0, 2, 30),
    ("weekly-sun-2200", 6, 0, 22, 0),
    ("weekly-sun-0230", 6, 0, 2, 30),
    ("weekly-fri-0800", 6, 5, 8, 0),
    ("hourly-30", 3, 0, 9, 30),
    ("6hourly-0930", 4, 0, 9, 30),
    ("15min-0005", 2, 0, 0, 5),
    ("5min-0002", 1, 0, 0, 2),
]

STEPS = {1: 300, 2: 900, 3: 3600, 4: 21600}


def valid(interval, dow, hour, minute):
    ok = 1 <= interval <= 5 or (interval == 6 and 0 <= dow <= 6)
    return ok and 0 <= hour <= 23 and 0 <= minute <= 59


def wall(day, hour, minute, zone):
    # fold=0: a skipped wall time takes the offset from before the change (it lands as
    # much later as the clock jumped), a repeated one its first occurrence.
    return int(datetime(day.year, day.month, day.day, hour, minute, tzinfo=zone).timestamp())


def next_run(interval, dow, hour, minute, t, zone):
    if not valid(interval, dow, hour, minute):
        return 0
    lt = datetime.fromtimestamp(t, zone)
    day = lt.date()
    if interval == 6:
        weekday = (lt.weekday() + 1) % 7  # Sunday 0
        day += timedelta(days=dow - weekday)
    start = wall(day, 0, 0, zone)
    offset = wall(day, hour, minute, zone) - start
    if interval <= 4:
        step = STEPS[interval]
        base = start + offset % step
        if t < base:
            return base
        nxt = base + step * ((t - base) // step + 1)
        following = day + timedelta(days=1)
        following_start = wall(following, 0, 0, zone)
        if nxt < following_start:
            return nxt
        return following_start + (wall(following, hour, minute, zone) - following_start) % step
    nxt = start + offset
    if nxt <= t:
        day += timedelta(days=7 if interval == 6 else 1)
        nxt = wall(day, hour, minute, zone)
    return nxt


def main():
    zone = ZoneInfo(sys.argv[1])
    start, end, step = (int(a) for a in sys.argv[2:5])
    for label, interval, dow, hour, minute in SCHEDULES:
        prefix = f"{label} {interval} {dow} {hour} {minute}"
        for t in range(start, end, step):
            print(f"{prefix} {t} {next_run(interval, dow, hour, minute, t, zone)}")
        t = start
        while t <= end:
            n = next_run(interval, dow, hour, minute, t, zone)
            print(f"{prefix} {t} {n}")
            t = n


if __name__ == "__main__":
    main()
