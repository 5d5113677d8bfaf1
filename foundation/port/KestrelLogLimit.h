// KLogLimiter: keeps what one user's actions write to the debug log in bounds. Each key
// (a uid; -1 for callers not known yet) may have a number of lines per interval; lines
// beyond are left out and counted, and once the interval is over one summary line says
// how many of that key's lines were left out (`Summary`). A user who reconnects as fast as
// it can therefore adds a few lines a minute, not a line per connection. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/base/CStr.h"
#include "foundation/base/KestrelSetting.h"

// Lines one user's actions may add to the debug log per minute, per kind of line: a
// decimal number, "20" by default (a text that is no positive number counts as it).
extern KestrelSetting logLinesPerUserSetting;

class KLogLimiter {
 public:
  // what names the lines in the summary ("connections logged").
  explicit KLogLimiter(const char* what, int64_t intervalMs = 60000) : what_(what), intervalMs_(intervalMs) {}
  KLogLimiter(const KLogLimiter&) = delete;
  KLogLimiter& operator=(const KLogLimiter&) = delete;

  // Whether a line of key may be written at nowMs (milliseconds of any steady clock). Also
  // writes, at level 2, the summary of every key whose interval is over and that had
  // lines left out in it: "<what>: left out 512 lines of uid 1001 in 60 s".
  bool Allow(int64_t key, int64_t nowMs);
  // The same at the steady clock's time.
  bool Allow(int64_t key);
  // Lines left out so far whose summary is not written yet (tests).
  int64_t Pending() const;

  // logLinesPerUserSetting as a number.
  static int64_t LinesPerInterval();

 private:
  struct Window {
    int64_t start = 0;
    int64_t lines = 0;
    int64_t leftOut = 0;
  };
  const char* const what_;
  const int64_t intervalMs_;
  mutable std::mutex lock_;
  std::map<int64_t, Window> windows_;  // guarded by lock_; one per key with lines in its interval
};
