// A report-style list whose column headers sort it: a click on the sorted column turns
// the direction round, a click on another sorts by it ascending and remembers the old
// column for ties. Subclasses sort their own rows in SortItems. User-interface thread.
#pragma once

#include <wx/listctrl.h>

#include "monitor/ui/ListSortState.h"

class SortableListCtrl : public wxListCtrl {
 public:
  SortableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxLC_REPORT,
                   const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

  using wxListCtrl::SortItems;
  // Sorts the rows by sort.sortColumn and sort.sortAscending and refreshes; the base does
  // nothing.
  virtual void SortItems() {}

  ListSortState sort;

 protected:
  void OnColumnClick(wxListEvent& event);
};
