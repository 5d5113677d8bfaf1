#include "monitor/settings/WindowPlacement.h"

#include <wx/display.h>
#include <wx/toplevel.h>

#include <algorithm>

void KeepWindowOnDisplay(wxTopLevelWindow* window) {
  if (!window) return;
  int index = wxDisplay::GetFromWindow(window);
  if (index == wxNOT_FOUND) index = 0;
  const wxRect area = wxDisplay(unsigned(index)).GetClientArea();
  const wxRect now = window->GetRect();
  wxRect wanted = now;
  wanted.width = std::min(wanted.width, area.width);
  wanted.height = std::min(wanted.height, area.height);
  wanted.x = std::clamp(wanted.x, area.x, area.GetRight() + 1 - wanted.width);
  wanted.y = std::clamp(wanted.y, area.y, area.GetBottom() + 1 - wanted.height);
  if (wanted.GetSize() != now.GetSize()) window->SetSize(wanted.GetSize());
  if (wanted.GetPosition() != now.GetPosition()) window->Move(wanted.GetPosition());
}
