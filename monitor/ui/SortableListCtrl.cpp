#include "monitor/ui/SortableListCtrl.h"

// clang-format off
wxBEGIN_EVENT_TABLE(SortableListCtrl, wxListCtrl)
  EVT_LIST_COL_CLICK(wxID_ANY, SortableListCtrl::OnColumnClick)
wxEND_EVENT_TABLE()
// clang-format on

SortableListCtrl::SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                                   const wxValidator& validator, const wxString& name)
    : wxListCtrl(parent, id, pos, size, style, validator, name) {}

void SortableListCtrl::OnColumnClick(wxListEvent& event) {
  sort.Click(event.GetColumn());
  SortItems();
}
