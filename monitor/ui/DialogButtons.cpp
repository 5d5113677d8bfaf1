/*
 * Builds both buttons as children of the dialog; the returned sizer belongs to the caller until it
 * is added to another sizer.
 */
#include "monitor/ui/DialogButtons.h"

#include <wx/button.h>
#include <wx/sizer.h>

wxBoxSizer* CreateCancelOkRow(wxWindow* dialog, wxButton** ok) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(dialog, wxID_CANCEL, "Cancel"), 0, wxTOP | wxBOTTOM, dialog->FromDIP(20));
  row->AddSpacer(dialog->FromDIP(12));
  auto* button = new wxButton(dialog, wxID_OK, "OK");
  button->SetDefault();
  row->Add(button, 0, wxTOP | wxBOTTOM | wxRIGHT, dialog->FromDIP(20));
  if (ok) *ok = button;
  return row;
}
