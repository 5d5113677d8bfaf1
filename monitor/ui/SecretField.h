// A single-line field for a secret (a password, a secret key): masked, unless the owner
// reveals it (its "Show" box). Two text controls hold the value, one masked and one
// plain, and only one is shown; the value follows the switch. User-interface thread.
#pragma once

#include <wx/panel.h>

class wxTextCtrl;

class SecretField : public wxPanel {
 public:
  SecretField(wxWindow* parent, wxWindowID id, const wxSize& size = wxDefaultSize, const wxString& name = "secret");

  wxString GetValue() const;
  // Sets the value without a text event.
  void ChangeValue(const wxString& value);
  // Shows the value in plain text (true) or masks it.
  void Reveal(bool reveal);
  bool IsRevealed() const { return revealed_; }
  // The control now shown, where the user types.
  wxTextCtrl* Shown() const;

  wxTextCtrl* masked;
  wxTextCtrl* plain;

 private:
  bool revealed_ = false;
};
