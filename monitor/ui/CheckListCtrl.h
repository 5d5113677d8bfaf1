// A sortable list whose rows carry a check mark as their image. It keeps no check state:
// Space on the selected rows, or a click on a row's image, sends EVT_CHECKLIST_TOGGLED
// (row index, the control's id) at once through the control's handler, and the owner
// changes the row's data and image. User-interface thread.
#pragma once

#include "monitor/ui/SortableListCtrl.h"

wxDECLARE_EVENT(EVT_CHECKLIST_TOGGLED, wxListEvent);

class CheckListCtrl : public SortableListCtrl {
 public:
  CheckListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

 protected:
  void OnKeyDown(wxKeyEvent& event);
  void OnLeftDown(wxMouseEvent& event);

 private:
  void SendToggled(long row);
  bool OnRowImage(long row, const wxPoint& point, int flags);
};
