// SIGTERM and SIGINT for the monitor's application: from the moment this object is made
// until it goes, each of them runs `stop` on the user-interface thread (inside any modal
// loop too) instead of ending the process where it stands, so a session's end or a
// `kill` leaves nothing behind that a Quit would not. Made and destroyed on the
// user-interface thread, while the toolkit runs.
#pragma once

#include <functional>

class MonitorStopSignals {
 public:
  explicit MonitorStopSignals(std::function<void()> stop);
  ~MonitorStopSignals();
  MonitorStopSignals(const MonitorStopSignals&) = delete;
  MonitorStopSignals& operator=(const MonitorStopSignals&) = delete;

 private:
  static int OnSignal(void* self);

  std::function<void()> stop_;
  unsigned sources_[2] = {0, 0};
};
