// ObserverNetworkPace: how often the calls of one observer (a local user who is no
// administrator) may make the service reach the network. An observer's call that would
// (a fresh online check: "mgr.IsOnline" without its cache) does so at most once a window
// per identity (KXRCaller::Identity); within the window the call answers from what the
// service already knows. The window is the setting observerNetworkInterval (seconds,
// default 60). Time comes from KClock::Current() unless a test gives its own source.
//
// One pace serves the whole process (Shared); Reset empties it for tests. Any thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "foundation/base/KestrelSetting.h"
#include "foundation/threads/KClock.h"

extern KestrelSetting observerNetworkIntervalSetting;

class ObserverNetworkPace {
 public:
  static ObserverNetworkPace& Shared();

  // True when the identity may reach the network now (counted as done); false while its
  // last time is younger than the window.
  bool MayReach(const std::string& identity);

  // Forgets every record.
  void Reset();
  // Tests: the time the pace reads (empty: KClock::Current()).
  using TimeSource = std::function<KClock::TimePoint()>;
  void SetTimeSource(TimeSource now);

 private:
  std::mutex lock_;
  std::map<std::string, KClock::TimePoint> last_;  // guarded by lock_: when each identity last reached out
  TimeSource now_;                                 // guarded by lock_
};
