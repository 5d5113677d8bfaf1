// Port layer: power management. PreventSystemSleep and ScheduleWakeUp are called from
// the disk manager's thread; the inspection calls of KestrelPowerManagement from any
// thread (its state is guarded by its own lock).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// Keeps the machine awake (on) or gives the kept sleep setting back (off). Nothing
// happens when the wanted state is already in force, or when the sleep setting cannot
// be read or written.
void PreventSystemSleep(bool on);

// Asks for a system wake event ("wake") at that time (seconds since 1970). The result
// is not checked.
void ScheduleWakeUp(int64_t when);

// Power management as this process sees it. Linux gives a service no sleep delay or
// wake schedule to set, so the settings and requests are recorded here.
class KestrelPowerManagement {
 public:
  static KestrelPowerManagement& Instance();

  // The system-sleep delay in minutes as power management holds it.
  int SystemSleepMinutes() const;
  void SetSystemSleepMinutes(int minutes);
  // Makes reading or writing the sleep setting fail.
  void SetFailures(bool readFails, bool writeFails);

  bool SleepPrevented() const;
  // The delay kept by PreventSystemSleep(true); -1 when none was kept.
  int KeptSleepMinutes() const;
  // The wake times asked for, oldest first.
  std::vector<int64_t> WakeRequests() const;

  // Back to the start state: sleep not prevented, nothing kept, no requests.
  void Reset();

 private:
  friend void PreventSystemSleep(bool on);
  friend void ScheduleWakeUp(int64_t when);

  static constexpr int kDefaultSleepMinutes = 10;

  mutable std::mutex lock_;
  int systemSleepMinutes_ = kDefaultSleepMinutes;  // guarded by lock_
  bool readFails_ = false;                         // guarded by lock_
  bool writeFails_ = false;                        // guarded by lock_
  bool sleepPrevented_ = false;                    // guarded by lock_
  int keptSleepMinutes_ = -1;                      // guarded by lock_
  std::vector<int64_t> wakeRequests_;              // guarded by lock_
};
