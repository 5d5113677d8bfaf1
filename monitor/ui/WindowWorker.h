// Work that may take long (a request over the network) for a window, on a thread of its
// own: the user-interface thread goes on, and what the work found comes back to it
// through the window's CallAfter. The window owns the worker; going, the window stops and
// joins it (work that polls `stopped` ends within about a second) and drops a result
// still queued. One piece of work at a time. The owner calls everything here on the
// user-interface thread.
#pragma once

#include <functional>

#include "foundation/threads/AsyncThread.h"

class wxEvtHandler;

class WindowWorker : public AsyncThread {
 public:
  // What the work hands back: run on the user-interface thread, unless the worker was
  // stopped first.
  using Then = std::function<void()>;
  // The work, on the worker's thread; `stopped` answers true once the window is going.
  using Work = std::function<Then(const std::function<bool()>& stopped)>;

  explicit WindowWorker(wxEvtHandler& window);
  ~WindowWorker() override;

  // Starts the work; false (nothing started) while an earlier one runs.
  bool StartWork(Work work);
  // Work started whose result has not been handed back yet.
  bool Busy() const { return busy_; }

 protected:
  void Run() override;

 private:
  wxEvtHandler& window_;
  Work work_;
  bool busy_ = false;  // user-interface thread only
};
