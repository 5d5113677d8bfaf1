/*
 * Turns Space and clicks on a row's image into toggle events. Both handlers end in SendToggled,
 * which returns only after the owner's handler has run.
 */
#include "monitor/ui/CheckListCtrl.h"

wxDEFINE_EVENT(EVT_CHECKLIST_TOGGLED, wxListEvent);

CheckListCtrl::CheckListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                             const wxValidator& validator, const wxString& name)
    : SortableListCtrl(parent, id, pos, size, style, validator, name) {
  Bind(wxEVT_KEY_DOWN, &CheckListCtrl::OnKeyDown, this);
  Bind(wxEVT_LEFT_DOWN, &CheckListCtrl::OnLeftDown, this);
}

void CheckListCtrl::SendToggled(long row) {
  wxListEvent toggled(EVT_CHECKLIST_TOGGLED, GetId());
  toggled.SetEventObject(this);
  toggled.m_itemIndex = row;
  GetEventHandler()->ProcessEvent(toggled);
}

void CheckListCtrl::OnKeyDown(wxKeyEvent& event) {
  // Other keys are passed on to the list; Space is not, so the list does not act on it as well.
  if (event.GetKeyCode() != WXK_SPACE) {
    event.Skip();
    return;
  }
  // The owner's handler runs inside this loop and the search goes on from the same index, so it
  // should not reorder or remove rows.
  for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
       row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    SendToggled(row);
  }
}

// The generic report list (GTK) never answers the item-icon flag: a click counts as on the
// image when it lies across the row's image in the first column.
bool CheckListCtrl::OnRowImage(long row, const wxPoint& point, int flags) {
  if (flags & wxLIST_HITTEST_ONITEMICON) return true;
  wxRect image;
  if (!GetSubItemRect(row, 0, image, wxLIST_RECT_ICON) || image.width <= 0) return false;
  // The right edge is excluded: an image at x 4 with width 16 takes clicks from 4 to 19.
  return point.x >= image.x && point.x < image.x + image.width;
}

void CheckListCtrl::OnLeftDown(wxMouseEvent& event) {
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  if (row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEM) && OnRowImage(row, event.GetPosition(), flags))
    SendToggled(row);
  // Passed on in either case, so that the click still selects the row.
  event.Skip();
}
