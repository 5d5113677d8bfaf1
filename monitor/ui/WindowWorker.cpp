#include "monitor/ui/WindowWorker.h"

#include <wx/event.h>

#include <utility>

WindowWorker::WindowWorker(wxEvtHandler& window) : AsyncThread("WindowWorker"), window_(window) {}

WindowWorker::~WindowWorker() { Stop(); }

bool WindowWorker::StartWork(Work work) {
  if (busy_) return false;
  Join();  // the thread of the last piece has handed its result back: it has ended or is ending
  work_ = std::move(work);
  busy_ = true;
  Start();
  return true;
}

void WindowWorker::Run() {
  Then then = work_([this] { return StopRequested(); });
  if (StopRequested()) return;
  // Queued to the window: it runs while the window lives, and goes with it otherwise.
  window_.CallAfter([this, then = std::move(then)] {
    busy_ = false;
    if (then) then();
  });
}
