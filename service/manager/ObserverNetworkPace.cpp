/*
 * Remembers when each identity was last let through to the network. One mutex covers both the
 * pruning and the decision, so two threads asking for the same identity cannot both be let
 * through.
 */
#include "service/manager/ObserverNetworkPace.h"

#include <chrono>
#include <cstdlib>

KestrelSetting observerNetworkIntervalSetting("observerNetworkInterval", "60");

ObserverNetworkPace& ObserverNetworkPace::Shared() {
  static auto* pace = new ObserverNetworkPace;
  return *pace;
}

void ObserverNetworkPace::SetTimeSource(TimeSource now) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ = std::move(now);
}

void ObserverNetworkPace::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  last_.clear();
}

bool ObserverNetworkPace::MayReach(const std::string& identity) {
  // A setting that is not a number, or is zero or negative, gives a window of 0: the pruning below
  // then drops even a record of this same instant and nobody is held back.
  const long long seconds = std::strtoll(observerNetworkIntervalSetting.Get().c_str(), nullptr, 10);
  const auto window = std::chrono::seconds(seconds > 0 ? seconds : 0);
  std::lock_guard<std::mutex> guard(lock_);
  const KClock::TimePoint now = now_ ? now_() : KClock::Current().Now();
  // Records past their window say nothing any more: the table holds only the
  // identities of the last window.
  for (auto i = last_.begin(); i != last_.end();) i = now - i->second >= window ? last_.erase(i) : std::next(i);
  // A refusal leaves the old time in place, so asking again does not lengthen the wait: with 60 s,
  // let through at 0, refused at 59, let through at 60.
  if (last_.count(identity) != 0) return false;
  last_[identity] = now;
  return true;
}
