#include "monitor/ui/SortableListCtrl.h"

SortableListCtrl::SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                                   const wxValidator& validator, const wxString& name)
    : wxListCtrl(parent, id, pos, size, style, validator, name) {
  Bind(wxEVT_LIST_COL_CLICK, &SortableListCtrl::OnColumnClick, this);
}

void SortableListCtrl::OnColumnClick(wxListEvent& event) {
  sort.Click(event.GetColumn());
  SortItems();
}
