/*
 * Counts log lines per key in fixed windows, kept in one map under a mutex, and tells the caller
 * whether the next line may be written. Allow first drops the expired windows of all keys, then
 * counts the new line, and logs the summaries after releasing the mutex. No timer runs, so a
 * summary waits for the first Allow call after its window has ended.
 */
#include "foundation/port/KestrelLogLimit.h"

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "foundation/port/KestrelLog.h"

KestrelSetting logLinesPerUserSetting("logLinesPerUser", "20");

int64_t KLogLimiter::LinesPerInterval() {
  const CStr text = logLinesPerUserSetting.Get();
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Trailing text, as in "50x", gives 20 as well.
  return end != text.c_str() && *end == 0 && value > 0 ? value : 20;
}

bool KLogLimiter::Allow(int64_t key, int64_t nowMs) {
  const int64_t limit = LinesPerInterval();
  std::vector<std::pair<int64_t, int64_t>> summaries;  // key, lines left out
  bool allowed = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Bounded by the users of this computer: windows that are over go.
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (nowMs - it->second.start < intervalMs_) {
        ++it;
        continue;
      }
      if (it->second.leftOut > 0) summaries.emplace_back(it->first, it->second.leftOut);
      it = windows_.erase(it);
    }
    Window& window = windows_[key];
    // Both counts are zero only in a window just made, since the limit is at least 1; later lines
    // leave start alone, so the interval does not slide.
    if (window.lines == 0 && window.leftOut == 0) window.start = nowMs;
    allowed = window.lines < limit;
    (allowed ? window.lines : window.leftOut)++;
  }
  // Written without the limiter's lock: the log may call out.
  for (const auto& [uid, leftOut] : summaries)
    KD_LOG(2, "%s: left out %lld lines of uid %lld in %lld s", what_, (long long)leftOut, (long long)uid,
           (long long)(intervalMs_ / 1000));
  return allowed;
}

bool KLogLimiter::Allow(int64_t key) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return Allow(key, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

int64_t KLogLimiter::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t pending = 0;
  for (const auto& entry : windows_) pending += entry.second.leftOut;
  return pending;
}
