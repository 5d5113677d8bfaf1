// OnlineWait: the one wait of the program for the network to come back. Every loop that
// sits out an offline spell (chunk uploads of a backup run and chunk downloads of a
// restore, the local repack of a vault cleanup, the write-back queue, folder sync and its
// restores, simple backup jobs, disk conversions, bucket deletions) goes through
// WaitUntilOnline: it asks its online check, and while that answers offline it pauses
// for a poll period and asks again, until the check answers online or the caller's stop
// test answers true. What a caller does once the network is back stays its own.
//
// A stop ends a wait at once. A caller either pauses on a wait of its own that its stop
// already wakes, or takes the default pause, PauseUnlessStopped: then whoever sets a flag
// that its stop test reads (a stop request, a cancel, a cleared queue) calls
// WakeStoppableWaits() afterwards, and every such pause tests its stop again. AsyncThread
// stop requests do this themselves. Pauses run on KClock, so a test's clock moves them.
//
// Any thread may wait and wake. A stop test only reads flags: it runs under the lock of
// the wake and must take no lock of its own.
#pragma once

#include <functional>

// Wakes every PauseUnlessStopped in progress, so it tests its stop again. Call it after
// the flag is set.
void WakeStoppableWaits();

// Waits the given milliseconds on KClock, ending early once stopped() answers true (it is
// asked first and on every wake). Answers stopped().
bool PauseUnlessStopped(int milliseconds, const std::function<bool()>& stopped);

struct OnlineWait {
  // The online check (allowCached: a recent success will do). Required.
  std::function<bool(bool allowCached)> online;
  // The caller's stop: a stop request, a cancel. Required.
  std::function<bool()> stopped;
  // The time between two questions while offline.
  int pollMs = 1000;
  // The first question probes now (allowCached false): a network error was just seen.
  // Later questions accept a recent answer.
  bool probeFirst = false;
  // The pause between two questions, when the caller has its own that its stop ends at
  // once (or a test's sleeper); empty: PauseUnlessStopped with stopped.
  std::function<void(int milliseconds)> pause;
};

enum class OnlineWaitEnd {
  kOnline,      // online at the first question: nothing was waited for
  kBackOnline,  // online again after one pause or more
  kStopped,     // stopped while offline
};

// Asks wait.online; while it answers offline and wait.stopped does not answer true,
// pauses wait.pollMs and asks again. A stop seen after a pause wins over the answer the
// next question would give.
OnlineWaitEnd WaitUntilOnline(const OnlineWait& wait);
