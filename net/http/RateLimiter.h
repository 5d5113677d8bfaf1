// RateLimiter: one bandwidth cap shared by every transfer of the service in one
// direction, over a sliding 10 s window of 20 slots of 500 ms. Any thread may call
// Throttle, Configure, SetLimits and IsActive. Time comes from KClock (the window's
// milliseconds and its sleeps) and from a replaceable source of the local minute of the
// day (the daily time range), so tests run it on simulated time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "foundation/base/KFastMutex.h"

class ConfigRateLimit;

class RateLimiter {
 public:
  static constexpr int kSlotCount = 20;
  static constexpr int kSlotMs = 500;

  // Limits nothing until SetLimits gives it a rate.
  RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The user's setting: with enable, rateKbps kilobits (of 1,024 bits) per second, so
  // 128 bytes per second each; without it no limit. The time range as in SetLimits.
  void Configure(bool enable, int rateKbps, bool timeRangeEnabled, int startMinute, int endMinute);

  // bytesPerSecond 0 switches the limit off. With a time range the limit applies only
  // from startMinute to endMinute of the local day (both inclusive; start > end spans
  // midnight). The window's counts are kept; a call waiting in Throttle sees the new
  // limits after its current sleep.
  void SetLimits(int bytesPerSecond, bool timeRangeEnabled, int startMinute, int endMinute);
  // The limits of an "uploadLimit" or "downloadLimit" setting: with enableLimit,
  // rateLimit kilobits per second (rateLimit x 128 bytes) in the daily window of
  // limitTimeRange, startTime and endTime; without it, no limit. As SetLimits, the
  // window's counts are kept.
  void Configure(const ConfigRateLimit& limit);

  bool IsActive() const;

  // Without partial (bytes that have already arrived): charges all n bytes to the
  // window, waiting (with the limiter locked, so throttled transfers take turns) until
  // the window has room for them; answers n. With partial (bytes about to be sent):
  // answers the number the caller may send now, between 1 and n, charging only that
  // many; it waits only while the current slot has nothing left to grant. Waits go
  // through KClock. Raises nothing.
  int Throttle(int n, bool partial);

  // True when the minute of the day lies in the window [start, end] (see SetLimits).
  static bool MinuteInWindow(int minute, int startMinute, int endMinute);

  // The source of the local minute of the day (hour * 60 + minute) that the time range
  // is checked against; null brings back the local wall clock. Set it before the
  // limiter is shared.
  using MinuteOfDaySource = int (*)();
  void SetMinuteOfDaySource(MinuteOfDaySource source);

  int BytesPerSecond() const { return bytesPerSecond_.load(std::memory_order_relaxed); }
  int WindowBudget() const { return windowBudget_.load(std::memory_order_relaxed); }
  int SlotBudget() const { return slotBudget_.load(std::memory_order_relaxed); }
  int SlotCap() const { return slotCap_.load(std::memory_order_relaxed); }
  // Bytes charged to the current window.
  int WindowTotal() const;

 private:
  // Moves the window to the current slot, emptying the slots passed over; answers the
  // milliseconds until the next slot begins. Called with lock_ held.
  int AdvanceWindow();
  // The millisecond clock of the window (KClock, truncated to 32 bits).
  static uint32_t NowMs();
  void SleepMs(int milliseconds);

  // The limits: set without the lock, so a change never waits behind a throttled
  // transfer; Throttle reads them afresh on every pass.
  std::atomic<int> bytesPerSecond_{0};
  std::atomic<int> windowBudget_{0};
  std::atomic<int> slotBudget_{0};
  std::atomic<int> slotCap_{0};
  std::atomic<bool> timeRangeEnabled_{false};
  std::atomic<MinuteOfDaySource> minuteOfDay_{nullptr};
  std::atomic<int> startMinute_{0};
  std::atomic<int> endMinute_{0};

  mutable KFastMutex lock_;  // held for the whole of Throttle, sleeps included
  // Guarded by lock_.
  int slots_[kSlotCount] = {};
  int currentSlot_ = 0;
  int windowTotal_ = 0;
  uint32_t lastUpdate_ = 0;
  uint32_t windowStart_ = 0;

  std::mutex sleepLock_;  // only for the timed waits of Throttle
  std::condition_variable sleepWake_;
};

// The service's two limiters: uploads (request bodies) and downloads (response bodies).
struct RateLimiterPair {
  RateLimiter upload;
  RateLimiter download;
};
