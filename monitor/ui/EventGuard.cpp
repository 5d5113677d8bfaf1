#include "monitor/ui/EventGuard.h"

#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/timer.h>
#include <wx/window.h>

#include "foundation/base/KDException.h"
#include "foundation/port/KestrelLog.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/OpenModals.h"

namespace {
bool showing = false;  // a guard's box is open: later failures are only logged

// The type of the last command or timer event given to a handler (user-interface
// thread). Window events that a handler's own work sends meanwhile (focus, size, paint,
// update-UI, creation, destruction) are passed over, so the type is the failed handler's.
class EventTypeRecorder : public wxEventFilter {
 public:
  int FilterEvent(wxEvent& event) override {
    const wxEventType type = event.GetEventType();
    const bool windowNews =
        type == wxEVT_CHILD_FOCUS || type == wxEVT_UPDATE_UI || type == wxEVT_CREATE || type == wxEVT_DESTROY;
    if ((event.IsCommandEvent() && !windowNews) || type == wxEVT_TIMER) lastType = type;
    return Event_Skip;
  }
  wxEventType lastType = wxEVT_NULL;
  bool added = false;
};

EventTypeRecorder& Recorder() {
  static EventTypeRecorder recorder;
  return recorder;
}
}  // namespace

void WatchEventTypes(bool on) {
  EventTypeRecorder& recorder = Recorder();
  if (on == recorder.added) return;
  if (on)
    wxEvtHandler::AddFilter(&recorder);
  else
    wxEvtHandler::RemoveFilter(&recorder);
  recorder.added = on;
}

bool GuardHandlerException() {
  try {
    throw;
  } catch (const KDException& e) {
    KD_REPORT(3, kReportError, e, "Unexpected exception from event %d", int(Recorder().lastType));
    if (showing) return true;
    wxWindow* where = open_modals::Innermost();
    if (!where) where = wxGetActiveWindow();
    const ErrorDialogTexts texts = MakeErrorDialogTexts(2, e, "The last action could not be completed.", nullptr);
    showing = true;
    try {
      ShowErrorDialog(where, texts.title.c_str(), texts.message.c_str(), texts.detail.c_str(), texts.report.c_str(),
                      nullptr, 2);
    } catch (...) {
      showing = false;
      throw;
    }
    showing = false;
    return true;
  } catch (...) {
    return false;
  }
}
