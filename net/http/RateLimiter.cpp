#include "net/http/RateLimiter.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "config/ConfigSections.h"
#include "foundation/threads/KClock.h"

namespace {

int LocalMinuteOfDay() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_hour * 60 + local.tm_min;
}

}  // namespace

RateLimiter::RateLimiter() { lastUpdate_ = windowStart_ = NowMs(); }

uint32_t RateLimiter::NowMs() {
  const auto ms = std::chrono::duration_cast<KClock::Milliseconds>(KClock::Current().Now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

void RateLimiter::Configure(bool enable, int rateKbps, bool timeRangeEnabled, int startMinute, int endMinute) {
  if (!enable || rateKbps <= 0) {
    SetLimits(0, false, 0, 0);
    return;
  }
  // 128 bytes per second per kbps; a rate beyond what the window can count is cut.
  const int64_t bytesPerSecond = std::min<int64_t>(int64_t(rateKbps) * 128, INT_MAX);
  SetLimits(static_cast<int>(bytesPerSecond), timeRangeEnabled, startMinute, endMinute);
}

void RateLimiter::SetLimits(int bytesPerSecond, bool timeRangeEnabled, int startMinute, int endMinute) {
  // A negative rate is no limit; a rate so high that the window's budget would not fit
  // in 32 bits is cut to the largest that does.
  if (bytesPerSecond < 0) bytesPerSecond = 0;
  if (bytesPerSecond > INT_MAX / 10) bytesPerSecond = INT_MAX / 10;
  int slotBudget = bytesPerSecond / 2;
  int slotCap = static_cast<int>(static_cast<double>(slotBudget) * 1.37);
  // Below 2 bytes per second a slot would carry nothing and Throttle would never return.
  if (bytesPerSecond > 0 && slotBudget == 0) slotBudget = slotCap = 1;
  windowBudget_.store(bytesPerSecond * 10, std::memory_order_relaxed);
  slotBudget_.store(slotBudget, std::memory_order_relaxed);
  slotCap_.store(slotCap, std::memory_order_relaxed);
  timeRangeEnabled_.store(timeRangeEnabled, std::memory_order_relaxed);
  startMinute_.store(startMinute, std::memory_order_relaxed);
  endMinute_.store(endMinute, std::memory_order_relaxed);
  bytesPerSecond_.store(bytesPerSecond, std::memory_order_release);
}

void RateLimiter::Configure(const ConfigRateLimit& limit) {
  if (!limit.enableLimit.value) {
    SetLimits(0, false, 0, 0);
    return;
  }
  const long long bytesPerSecond = static_cast<long long>(limit.rateLimit.value) * 128;
  SetLimits(static_cast<int>(std::clamp<long long>(bytesPerSecond, 0, INT_MAX)), limit.limitTimeRange.value,
            limit.startTime.value, limit.endTime.value);
}

bool RateLimiter::MinuteInWindow(int minute, int startMinute, int endMinute) {
  if (startMinute <= endMinute) return startMinute <= minute && minute <= endMinute;
  return minute >= startMinute || minute <= endMinute;
}

void RateLimiter::SetMinuteOfDaySource(MinuteOfDaySource source) {
  minuteOfDay_.store(source, std::memory_order_relaxed);
}

bool RateLimiter::IsActive() const {
  if (bytesPerSecond_.load(std::memory_order_relaxed) == 0) return false;
  if (!timeRangeEnabled_.load(std::memory_order_relaxed)) return true;
  const MinuteOfDaySource source = minuteOfDay_.load(std::memory_order_relaxed);
  return MinuteInWindow(source ? source() : LocalMinuteOfDay(), startMinute_.load(std::memory_order_relaxed),
                        endMinute_.load(std::memory_order_relaxed));
}

int RateLimiter::WindowTotal() const {
  KScopedLock lock(lock_);
  return windowTotal_;
}

int RateLimiter::AdvanceWindow() {
  const uint32_t now = NowMs();
  // A clock that went back (or wrapped) counts on from one second before now.
  if (now < windowStart_) windowStart_ = now - 1000;
  if (now < lastUpdate_) lastUpdate_ = now - 1000;
  const uint32_t elapsed = now - lastUpdate_;
  const uint32_t sinceStart = now - windowStart_;
  const int slot = static_cast<int>((sinceStart / kSlotMs) % kSlotCount);
  const int wait = kSlotMs - static_cast<int>(sinceStart % kSlotMs);
  if (elapsed >= uint32_t(kSlotCount) * kSlotMs) {
    for (int& s : slots_) s = 0;
    windowTotal_ = 0;
  } else {
    for (int i = currentSlot_; i != slot;) {
      i = (i + 1) % kSlotCount;
      windowTotal_ -= slots_[i];
      slots_[i] = 0;
    }
  }
  currentSlot_ = slot;
  lastUpdate_ = now;
  return wait;
}

void RateLimiter::SleepMs(int milliseconds) {
  std::unique_lock<std::mutex> lock(sleepLock_);
  KClock::Current().WaitFor(sleepWake_, lock, KClock::Milliseconds(milliseconds), [] { return false; });
}

int RateLimiter::Throttle(int n, bool partial) {
  if (!IsActive()) return n;
  KScopedLock lock(lock_);
  int remaining = n;
  for (;;) {
    const int wait = AdvanceWindow();
    int& slot = slots_[currentSlot_];
    if (slot + remaining <= SlotCap() && windowTotal_ + remaining <= WindowBudget()) {
      slot += remaining;
      windowTotal_ += remaining;
      return n;
    }
    const int grant = std::min(SlotBudget() - slot, remaining);
    if (grant > 0) {
      slot += grant;
      windowTotal_ += grant;
      remaining -= grant;
      // The sender moves these bytes now and asks again for the rest, so only what it
      // sends is charged: holding it here until the rest were charged as well would
      // count every byte it sends later a second time.
      if (partial) return grant;
    }
    SleepMs(wait);
    if (!IsActive()) {
      slots_[currentSlot_] += remaining;
      windowTotal_ += remaining;
      return n;
    }
  }
}
