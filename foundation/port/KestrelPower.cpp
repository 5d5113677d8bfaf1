/*
 * Models the sleep setting and the wake requests in memory; no call here reaches the system.
 * PreventSystemSleep sets the delay to 0 and keeps the old one until it is turned off, while
 * ScheduleWakeUp appends to a list. Both work as friends on the single instance and hold its lock
 * from the first check to the last change, so the inspection calls never see a half-made switch.
 */
#include "foundation/port/KestrelPower.h"

KestrelPowerManagement& KestrelPowerManagement::Instance() {
  static KestrelPowerManagement instance;
  return instance;
}

int KestrelPowerManagement::SystemSleepMinutes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return systemSleepMinutes_;
}

void KestrelPowerManagement::SetSystemSleepMinutes(int minutes) {
  std::lock_guard<std::mutex> lock(lock_);
  systemSleepMinutes_ = minutes;
}

void KestrelPowerManagement::SetFailures(bool readFails, bool writeFails) {
  std::lock_guard<std::mutex> lock(lock_);
  readFails_ = readFails;
  writeFails_ = writeFails;
}

bool KestrelPowerManagement::SleepPrevented() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sleepPrevented_;
}

int KestrelPowerManagement::KeptSleepMinutes() const {
  std::lock_guard<std::mutex> lock(lock_);
  return keptSleepMinutes_;
}

std::vector<int64_t> KestrelPowerManagement::WakeRequests() const {
  std::lock_guard<std::mutex> lock(lock_);
  return wakeRequests_;
}

void KestrelPowerManagement::Reset() {
  std::lock_guard<std::mutex> lock(lock_);
  systemSleepMinutes_ = kDefaultSleepMinutes;
  readFails_ = writeFails_ = false;
  sleepPrevented_ = false;
  keptSleepMinutes_ = -1;
  wakeRequests_.clear();
}

void PreventSystemSleep(bool on) {
  KestrelPowerManagement& pm = KestrelPowerManagement::Instance();
  std::lock_guard<std::mutex> lock(pm.lock_);
  // Repeating "on" must stop here: a second pass would keep 0 as the old delay, and "off" could no
  // longer restore, say, 10.
  if (pm.sleepPrevented_ == on) return;
  if (on) {
    if (pm.readFails_) return;
    const int current = pm.systemSleepMinutes_;
    // Tested before the first assignment, so a simulated failure leaves delay, kept value and flag
    // as they were.
    if (pm.writeFails_) return;
    pm.systemSleepMinutes_ = 0;  // never sleep
    pm.keptSleepMinutes_ = current;
    pm.sleepPrevented_ = true;
  } else {
    if (pm.writeFails_) return;
    pm.systemSleepMinutes_ = pm.keptSleepMinutes_;
    pm.sleepPrevented_ = false;
  }
}

void ScheduleWakeUp(int64_t when) {
  KestrelPowerManagement& pm = KestrelPowerManagement::Instance();
  std::lock_guard<std::mutex> lock(pm.lock_);
  pm.wakeRequests_.push_back(when);
}
