#include "monitor/ui/SecretField.h"

#include <wx/sizer.h>
#include <wx/textctrl.h>

SecretField::SecretField(wxWindow* parent, wxWindowID id, const wxSize& size, const wxString& name)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, name) {
  masked = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, size, wxTE_PASSWORD, wxDefaultValidator, "masked");
  plain = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, size, 0, wxDefaultValidator, "plain");
  plain->Hide();
  auto* sizer = new wxBoxSizer(wxHORIZONTAL);
  sizer->Add(masked, 1, wxEXPAND);
  sizer->Add(plain, 1, wxEXPAND);
  SetSizer(sizer);
}

wxString SecretField::GetValue() const { return Shown()->GetValue(); }

void SecretField::ChangeValue(const wxString& value) {
  masked->ChangeValue(value);
  plain->ChangeValue(value);
}

wxTextCtrl* SecretField::Shown() const { return revealed_ ? plain : masked; }

void SecretField::Reveal(bool reveal) {
  if (reveal == revealed_) return;
  wxTextCtrl* from = Shown();
  revealed_ = reveal;
  wxTextCtrl* to = Shown();
  to->ChangeValue(from->GetValue());
  const bool focused = from->HasFocus();
  from->Hide();
  to->Show();
  if (focused) to->SetFocus();
  Layout();
}
