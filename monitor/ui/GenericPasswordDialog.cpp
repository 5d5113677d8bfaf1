/*
 * Builds a two-field login form and gives back the typed text as UTF-8. The constructor lays the
 * explanation above a grid of labels, fields and buttons, and routes Enter from both fields to
 * OnEnter. The getters read the live controls, so call them before the dialog is destroyed.
 */
#include "monitor/ui/GenericPasswordDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// The size is scaled by the static FromDIP with a null window, because this window does not exist
// yet while its base is being constructed.
GenericPasswordDialog::GenericPasswordDialog(const char* title, const char* explanation)
    : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(title ? title : ""), wxDefaultPosition,
               wxWindow::FromDIP(wxSize(450, 300), nullptr), wxDEFAULT_DIALOG_STYLE, "dialog") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(explanation ? explanation : ""));
  // Wrapped before the final fit, so a long explanation makes the dialog taller instead of wider.
  text->Wrap(FromDIP(375));
  sizer->Add(text, 0, wxALL, FromDIP(10));
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(5, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Username:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // Without wxTE_PROCESS_ENTER the field would send no wxEVT_TEXT_ENTER. It shares its id with the
  // password field, so the one Bind below serves both.
  userNameText =
      new wxTextCtrl(this, kIdPasswordDialogField, "", wxDefaultPosition, FromDIP(wxSize(300, -1)), wxTE_PROCESS_ENTER);
  grid->Add(userNameText, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  passwordText = new wxTextCtrl(this, kIdPasswordDialogField, "", wxDefaultPosition, wxDefaultSize,
                                wxTE_PASSWORD | wxTE_PROCESS_ENTER);
  grid->Add(passwordText, 0, wxEXPAND);
  // Fills the cell under the labels, so that the buttons land in the column of the fields.
  grid->AddSpacer(0);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_CENTER_VERTICAL);
  buttons->AddSpacer(FromDIP(10));
  buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_CENTER_VERTICAL);
  grid->Add(buttons, 0, wxALIGN_RIGHT);
  sizer->Add(grid, 1, wxEXPAND | wxALL, FromDIP(10));
  SetSizerAndFit(sizer);
  Bind(wxEVT_TEXT_ENTER, &GenericPasswordDialog::OnEnter, this, kIdPasswordDialogField);
}

CStr GenericPasswordDialog::GetUsername() const { return CStr(userNameText->GetValue().utf8_string().c_str()); }
CStr GenericPasswordDialog::GetPassword() const { return CStr(passwordText->GetValue().utf8_string().c_str()); }

// Ends the modal run with OK (a modeless dialog hides with OK as its return code).
void GenericPasswordDialog::OnEnter(wxCommandEvent&) {
  SetReturnCode(wxID_OK);
  EndDialog(wxID_OK);
}
