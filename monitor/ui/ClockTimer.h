// A timer that keeps time on the injectable clock (KClock::Current()): a toolkit timer
// wakes it after the real milliseconds the clock allows a wait (KClock::PollMilliseconds),
// and it fires once the clock has reached its deadline. With the system clock it behaves
// as a toolkit timer; with a manual clock it fires when a test moves the clock. Needs a
// running toolkit event loop. User-interface thread.
#pragma once

#include <wx/timer.h>

#include "foundation/threads/KClock.h"

class ClockTimer {
 public:
  ClockTimer();
  virtual ~ClockTimer();
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;

  // (Re)starts the timer: it fires after milliseconds, once or every milliseconds.
  void Start(int milliseconds, bool oneShot);
  void Stop();
  bool IsRunning() const { return running_; }
  int GetInterval() const { return interval_; }

 protected:
  virtual void Notify() = 0;

 private:
  class Waker : public wxTimer {
   public:
    explicit Waker(ClockTimer& owner) : owner_(owner) {}
    void Notify() override { owner_.OnWake(); }

   private:
    ClockTimer& owner_;
  };

  void Arm();
  void OnWake();

  Waker waker_;
  KClock::TimePoint deadline_{};
  int interval_ = 0;
  bool oneShot_ = true;
  bool running_ = false;
};
