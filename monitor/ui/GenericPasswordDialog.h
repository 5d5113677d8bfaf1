// Asks for a user name and a password under a caller's title and explanation (the
// restore dialog uses it for a password-protected file share). OK, or Enter in either
// field, ends it with wxID_OK; the values are read back as typed. User-interface thread.
#pragma once

#include <wx/dialog.h>

#include "foundation/base/CStr.h"

class wxTextCtrl;

class GenericPasswordDialog : public wxDialog {
 public:
  // Texts UTF-8. The dialog has no parent.
  GenericPasswordDialog(const char* title, const char* explanation);

  CStr GetUsername() const;
  CStr GetPassword() const;

  wxTextCtrl* userNameText;
  wxTextCtrl* passwordText;

 private:
  void OnEnter(wxCommandEvent& event);
};

// Window id of both fields.
constexpr int kIdPasswordDialogField = 10134;
