// The proxy fields (server, user name, password) and the dialog around them that the
// relay connector shows when it finds no Internet connection. The password is masked
// unless "Show" is ticked. User-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include "foundation/base/CStr.h"
#include "monitor/ui/ProxyFields.h"

class wxCheckBox;
class wxTextCtrl;

class KDMProxyPanel : public wxPanel {
 public:
  explicit KDMProxyPanel(wxWindow* parent);

  ProxyFields GetFields() const;
  void SetFields(const ProxyFields& fields);
  // Shows the password in plain text or masks it.
  void ShowPassword(bool show);

  wxTextCtrl* serverText;
  wxTextCtrl* userNameText;
  wxTextCtrl* passwordText;       // the masked field
  wxTextCtrl* plainPasswordText;  // the same value in plain text, shown instead with "Show"
  wxCheckBox* showPasswordCheck;

 private:
  void OnShowPassword(wxCommandEvent& event);
};

class KDMProxyDialog : public wxDialog {
 public:
  // Texts UTF-8.
  KDMProxyDialog(wxWindow* parent, const char* title, const char* explanation);

  // The fields from proxyURL.
  bool TransferDataToWindow() override;
  // proxyURL from the fields (type http; "" when the server field is empty).
  bool TransferDataFromWindow() override;

  KDMProxyPanel* panel;
  // "[scheme://][user:password@]server"; "" for none. Set before showing, read after
  // the dialog ended with "Verify" (wxID_OK).
  CStr proxyURL;
};
