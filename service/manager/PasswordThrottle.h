// PasswordThrottle: wrong passwords slow their sender down. After a wrong password an
// identity (KXRCaller::Identity) waits before its next try is looked at: 1 s after the
// first, doubling with each further one up to 60 s; a right password clears its record.
// A try during the wait is refused unlooked-at, so guessing costs time whatever the
// caller sends. Time comes from KClock::Current() unless a test gives its own source.
//
// One throttle serves the whole process ("Hello"'s monitor password and
// "mgr.CheckConfigurePassword" check the same password); Reset empties it for tests.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/threads/KClock.h"

class PasswordThrottle {
 public:
  static constexpr int64_t kFirstDelayMs = 1000;
  static constexpr int64_t kMaxDelayMs = 60000;

  static PasswordThrottle& Shared();

  // Throws code ("Too many wrong passwords ...") while the identity must wait. ""
  // (the process itself) never waits.
  void CheckMayTry(const std::string& identity, int code);
  // The outcome of a try that was looked at.
  void Failed(const std::string& identity);
  void Succeeded(const std::string& identity);
  // Milliseconds the identity still waits (0: may try now).
  int64_t WaitLeftMs(const std::string& identity);

  // Forgets every record.
  void Reset();
  // Tests: the time the throttle reads (empty: KClock::Current()). Set it while no
  // password is checked.
  using TimeSource = std::function<KClock::TimePoint()>;
  void SetTimeSource(TimeSource now);

 private:
  struct Record {
    int64_t delayMs = 0;
    KClock::TimePoint next;
  };
  KClock::TimePoint Now() const;

  std::mutex lock_;
  std::map<std::string, Record> records_;  // guarded by lock_
  TimeSource now_;                         // guarded by lock_
};
