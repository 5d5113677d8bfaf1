/*
 * Moves and shrinks top-level windows so that they fit in the work area of their display.
 * KeepWindowOnDisplay does this once for one window; KeepWindowsOnDisplays installs an
 * application-wide event filter that calls it after show and size events. The single filter object
 * is also the on/off state.
 */
#include "monitor/settings/WindowPlacement.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/event.h>
#include <wx/eventfilter.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <algorithm>
#include <memory>

namespace {

// The display under the window's centre wins, so a window across two displays belongs to the one
// holding its middle. The toolkit's own answer is used only when the centre is on none.
int DisplayOf(const wxWindow* window) {
  if (!window) return wxNOT_FOUND;
  const wxRect rect = window->GetRect();
  const int found = wxDisplay::GetFromPoint(rect.GetPosition() + wxPoint(rect.width / 2, rect.height / 2));
  return found != wxNOT_FOUND ? found : wxDisplay::GetFromWindow(window);
}

// Keeps the windows whose show or size event came on their displays once the event has
// been handled (the toolkit has placed them then); each window once per event turn.
class PlacementFilter : public wxEventFilter {
 public:
  int FilterEvent(wxEvent& event) override {
    const wxEventType type = event.GetEventType();
    if (type != wxEVT_SHOW && type != wxEVT_SIZE) return Event_Skip;
    auto* window = dynamic_cast<wxTopLevelWindow*>(event.GetEventObject());
    if (!window || !wxTheApp) return Event_Skip;
    if (type == wxEVT_SHOW && !static_cast<wxShowEvent&>(event).IsShown()) return Event_Skip;
    // The window may be destroyed before the queued call runs; the weak reference then yields null
    // and the call does nothing.
    wxWeakRef<wxTopLevelWindow> held(window);
    wxTheApp->CallAfter([held] {
      if (wxTopLevelWindow* shown = held.get(); shown && shown->IsShown() && !shown->IsBeingDeleted())
        KeepWindowOnDisplay(shown);
    });
    // Skip lets the event go on to its normal handlers; the filter only watches.
    return Event_Skip;
  }
};

std::unique_ptr<PlacementFilter> g_filter;

}  // namespace

wxRect WorkAreaFor(const wxTopLevelWindow* window) {
  int index = DisplayOf(window);
  if (index == wxNOT_FOUND && wxTheApp) index = DisplayOf(wxTheApp->GetTopWindow());
  // Falls back to display 0 if the index is no longer valid.
  if (index == wxNOT_FOUND || unsigned(index) >= wxDisplay::GetCount()) index = 0;
  return wxDisplay(unsigned(index)).GetClientArea();
}

void KeepWindowOnDisplay(wxTopLevelWindow* window) {
  if (!window) return;
  const wxRect area = WorkAreaFor(window);
  if (area.IsEmpty()) return;
  // A least size larger than the area would keep the window from fitting.
  const wxSize least = window->GetMinSize();
  if (least.x > area.width || least.y > area.height)
    window->SetMinSize(wxSize(std::min(least.x, area.width), std::min(least.y, area.height)));
  const wxRect now = window->GetRect();
  wxRect wanted = now;
  wanted.width = std::min(wanted.width, area.width);
  wanted.height = std::min(wanted.height, area.height);
  // The width is cut first so that the upper bound cannot fall below area.x, which std::clamp
  // requires. GetRight is the last pixel inside, hence the + 1: in an area from 0 to 1919, a
  // window 800 wide at 1500 moves to 1120.
  wanted.x = std::clamp(wanted.x, area.x, area.GetRight() + 1 - wanted.width);
  wanted.y = std::clamp(wanted.y, area.y, area.GetBottom() + 1 - wanted.height);
  // Unchanged values cause no call, so a window that already fits does not raise another size
  // event through the filter.
  if (wanted.GetSize() != now.GetSize()) window->SetSize(wanted.GetSize());
  if (wanted.GetPosition() != now.GetPosition()) window->Move(wanted.GetPosition());
}

void KeepWindowsOnDisplays(bool on) {
  if (on && !g_filter) {
    g_filter = std::make_unique<PlacementFilter>();
    wxEvtHandler::AddFilter(g_filter.get());
  } else if (!on && g_filter) {
    // wxWidgets holds only a plain pointer to the filter, so it must be removed before the object
    // is destroyed.
    wxEvtHandler::RemoveFilter(g_filter.get());
    g_filter.reset();
  }
}

bool KeepingWindowsOnDisplays() { return g_filter != nullptr; }
