/*
 * Keeps for each identity its current delay and the time its next try is allowed. A caller asks
 * CheckMayTry before it looks at a password and then reports the outcome: Failed lengthens the
 * delay, Succeeded drops the record. The check only reads, so without that report nothing changes.
 */
#include "service/manager/PasswordThrottle.h"

#include <algorithm>
#include <chrono>

#include "foundation/base/KDException.h"

namespace {

// Records kept at most; the oldest waits are dropped first past this, so a flood of
// identities cannot grow the table without end.
constexpr size_t kMaxRecords = 4096;

}  // namespace

PasswordThrottle& PasswordThrottle::Shared() {
  static auto* throttle = new PasswordThrottle;
  return *throttle;
}

// Reads now_, so the caller holds lock_; taking it here would deadlock, as the mutex is not
// recursive.
KClock::TimePoint PasswordThrottle::Now() const { return now_ ? now_() : KClock::Current().Now(); }

void PasswordThrottle::SetTimeSource(TimeSource now) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ = std::move(now);
}

int64_t PasswordThrottle::WaitLeftMs(const std::string& identity) {
  if (identity.empty()) return 0;
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = records_.find(identity);
  if (found == records_.end()) return 0;
  const auto left = found->second.next - Now();
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

void PasswordThrottle::CheckMayTry(const std::string& identity, int code) {
  const int64_t left = WaitLeftMs(identity);
  // Rounded up so that the message never says 0 s: 1 ms left gives 1, 1001 ms gives 2.
  if (left > 0)
    throw KDException(code, __FILE__, __LINE__, "", KDErrorCodeIdentifier(code),
                      "Too many wrong passwords: try again in %lld s", static_cast<long long>((left + 999) / 1000));
}

void PasswordThrottle::Failed(const std::string& identity) {
  if (identity.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Only a new identity needs room; one already recorded keeps its place and its delay.
  if (records_.size() >= kMaxRecords && !records_.count(identity)) {
    auto oldest = std::min_element(records_.begin(), records_.end(),
                                   [](const auto& a, const auto& b) { return a.second.next < b.second.next; });
    records_.erase(oldest);
  }
  Record& record = records_[identity];
  // Successive failures give 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is capped. A wait that has
  // run out leaves its record, so the next failure goes on doubling from there.
  record.delayMs = record.delayMs == 0 ? kFirstDelayMs : std::min(record.delayMs * 2, kMaxDelayMs);
  record.next = Now() + std::chrono::milliseconds(record.delayMs);
}

void PasswordThrottle::Succeeded(const std::string& identity) {
  std::lock_guard<std::mutex> guard(lock_);
  records_.erase(identity);
}

void PasswordThrottle::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  records_.clear();
}
