/*
 * Lets the user enter a proxy as separate fields while the caller sees one URL. The dialog splits
 * proxyURL into the panel's fields when it opens and joins them again when it is accepted. The
 * panel keeps two password controls, one masked and one plain, of which one is visible at a time.
 * The "Show" tick says which of them holds the current password, so the tick, the visible control
 * and the copied text have to change together, as they do in ShowPassword.
 */
#include "monitor/ui/KDMProxyDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "monitor/ui/KDStaticText.h"

namespace {

wxString FromUTF8(const CStr& text) { return wxString::FromUTF8(text.c_str()); }
CStr ToUTF8(const wxString& text) { return CStr(text.utf8_string().c_str()); }

}  // namespace

KDMProxyPanel::KDMProxyPanel(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel") {
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  auto label = [&](const char* text) {
    grid->Add(new wxStaticText(this, wxID_ANY, text), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  };
  label("&Proxy Server:");
  serverText = new wxTextCtrl(this, wxID_ANY, "");
  grid->Add(serverText, 0, wxEXPAND);
  // The grid fills its three columns in order of adding. This empty cell completes the server's
  // row; without it the next label would land in the third column.
  grid->AddSpacer(0);
  label("Proxy &Username:");
  userNameText = new wxTextCtrl(this, wxID_ANY, "");
  grid->Add(userNameText, 0, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
  label("Proxy Pass&word:");
  auto* passwordBox = new wxBoxSizer(wxHORIZONTAL);
  passwordText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  plainPasswordText = new wxTextCtrl(this, wxID_ANY, "");
  plainPasswordText->Hide();
  // Both controls share one grid cell. A sizer gives a hidden control no room, so the visible one
  // takes the full width.
  passwordBox->Add(passwordText, 1, wxEXPAND);
  passwordBox->Add(plainPasswordText, 1, wxEXPAND);
  grid->Add(passwordBox, 0, wxEXPAND);
  auto* optional = new wxBoxSizer(wxHORIZONTAL);
  optional->Add(new wxStaticText(this, wxID_ANY, "(optional)"), 0, wxALIGN_CENTER_VERTICAL);
  showPasswordCheck = new wxCheckBox(this, wxID_ANY, "&Show");
  optional->Add(showPasswordCheck, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  grid->Add(optional, 0, wxALIGN_CENTER_VERTICAL);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(grid, 1, wxEXPAND | wxTOP | wxBOTTOM, FromDIP(5));
  SetSizer(sizer);
  showPasswordCheck->Bind(wxEVT_CHECKBOX, &KDMProxyPanel::OnShowPassword, this);
}

ProxyFields KDMProxyPanel::GetFields() const {
  // Typing reaches only the visible control, and the hidden one may hold older text.
  const wxTextCtrl* password = showPasswordCheck->IsChecked() ? plainPasswordText : passwordText;
  return {ToUTF8(serverText->GetValue()), ToUTF8(userNameText->GetValue()), ToUTF8(password->GetValue())};
}

void KDMProxyPanel::SetFields(const ProxyFields& fields) {
  serverText->SetValue(FromUTF8(fields.server));
  userNameText->SetValue(FromUTF8(fields.userName));
  passwordText->SetValue(FromUTF8(fields.password));
  // Filling both controls makes the password right whichever one is visible.
  plainPasswordText->SetValue(FromUTF8(fields.password));
}

void KDMProxyPanel::ShowPassword(bool show) {
  wxTextCtrl* from = show ? passwordText : plainPasswordText;
  wxTextCtrl* to = show ? plainPasswordText : passwordText;
  // When the wanted control is already visible, copying would overwrite what was typed there with
  // the hidden control's older text.
  if (to->IsShown()) return;
  to->SetValue(from->GetValue());
  from->Hide();
  to->Show();
  // This keeps the tick right when code calls the method, since GetFields relies on it. SetValue
  // on a check box sends no event, so OnShowPassword is not entered again.
  showPasswordCheck->SetValue(show);
  Layout();
}

void KDMProxyPanel::OnShowPassword(wxCommandEvent& event) { ShowPassword(event.IsChecked()); }

KDMProxyDialog::KDMProxyDialog(wxWindow* parent, const char* title, const char* explanation)
    : wxDialog(parent, wxID_ANY, wxString::FromUTF8(title ? title : ""), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog") {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* text = new KDStaticText(this, wxID_ANY, wxString::FromUTF8(explanation ? explanation : ""));
  text->Wrap(FromDIP(450));
  sizer->Add(text, 0, wxALL, FromDIP(20));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->SetMinSize(FromDIP(wxSize(450, -1)));
  panel = new KDMProxyPanel(this);
  row->Add(panel, 1, wxEXPAND);
  sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(20));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"));
  buttons->AddSpacer(FromDIP(12));
  auto* verify = new wxButton(this, wxID_OK, "&Verify");
  verify->SetDefault();
  buttons->Add(verify);
  sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, FromDIP(20));
  SetSizerAndFit(sizer);
  CentreOnParent();
}

// wxWidgets calls this while the dialog initialises for showing, which is why proxyURL must be set
// before that.
bool KDMProxyDialog::TransferDataToWindow() {
  panel->SetFields(ProxyFieldsFromURL(proxyURL.c_str()));
  return true;
}

// The standard handling of wxID_OK calls this before it ends the dialog; "Exit" skips it and
// leaves proxyURL as it was.
bool KDMProxyDialog::TransferDataFromWindow() {
  proxyURL = ProxyURLFromFields(panel->GetFields());
  return true;
}
