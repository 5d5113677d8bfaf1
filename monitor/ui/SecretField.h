// A single-line field for a secret (a password, a secret key): masked, unless the owner
// reveals it (its "Show" box). One text control whose GTK entry switches between masked
// and plain, so the label before it in the same parent moves the keyboard into it with
// its mnemonic, whichever way it shows. User-interface thread.
#pragma once

#include <wx/textctrl.h>

class SecretField : public wxTextCtrl {
 public:
  SecretField(wxWindow* parent, wxWindowID id, const wxSize& size = wxDefaultSize, const wxString& name = "secret");

  // Shows the value in plain text (true) or masks it.
  void Reveal(bool reveal);
  bool IsRevealed() const { return revealed_; }
  // What the entry shows: false while the value is masked.
  bool ShowsText() const;

 private:
  bool revealed_ = false;
};
