#include "monitor/ui/CheckListCtrl.h"

wxDEFINE_EVENT(EVT_CHECKLIST_TOGGLED, wxListEvent);

// clang-format off
wxBEGIN_EVENT_TABLE(CheckListCtrl, SortableListCtrl)
  EVT_KEY_DOWN(CheckListCtrl::OnKeyDown)
  EVT_LEFT_DOWN(CheckListCtrl::OnLeftDown)
wxEND_EVENT_TABLE()
// clang-format on

void CheckListCtrl::SendToggled(long row) {
  wxListEvent toggled(EVT_CHECKLIST_TOGGLED, GetId());
  toggled.SetEventObject(this);
  toggled.m_itemIndex = row;
  GetEventHandler()->ProcessEvent(toggled);
}

void CheckListCtrl::OnKeyDown(wxKeyEvent& event) {
  if (event.GetKeyCode() != WXK_SPACE) {
    event.Skip();
    return;
  }
  for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row != -1;
       row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
    SendToggled(row);
  }
}

void CheckListCtrl::OnLeftDown(wxMouseEvent& event) {
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  if (row != wxNOT_FOUND && (flags & wxLIST_HITTEST_ONITEMICON)) SendToggled(row);
  event.Skip();
}
