// Signals handled outside their handler: the handler only writes the signal's number to
// a pipe (async-signal-safe), and the loop that watches the pipe's read end does the
// work, such as stopping the service completely before the process exits. One pipe per
// process, made by the first Install; any thread may read it.
#pragma once

#include <initializer_list>

class SignalPipe {
 public:
  // Routes these signals to the pipe. False when the pipe or a handler cannot be set up.
  static bool Install(std::initializer_list<int> signals);
  // The read end to watch (-1 before Install); non-blocking.
  static int ReadFd();
  // The next signal that arrived, waiting up to timeoutMs (-1: no limit); 0 when none came.
  static int Take(int timeoutMs);
};
