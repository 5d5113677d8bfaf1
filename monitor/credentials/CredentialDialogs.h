// The credential dialogs: the service password prompt, the online-disk password, the
// account login, the changed account password and the secret key, and the online-disk
// password panel the setup windows embed. Their rules are in CredentialChecks; these
// lay out the controls, run the checks and show what failed (the dialog stays open).
// User-interface thread; each runs modally and ends with the toolkit's standard id.
#pragma once

#include <wx/dialog.h>
#include <wx/panel.h>

#include <memory>

#include "foundation/base/CStr.h"
#include "monitor/credentials/CredentialChecks.h"

class ConfigProxyServer;
class KDManagerProxy;
class wxCheckBox;
class wxFlexGridSizer;
class wxTextCtrl;

// The base of the credential dialogs: Finish ends a modal run, or hides a dialog shown
// without one, with that result.
class CredentialDialog : public wxDialog {
 public:
  using wxDialog::wxDialog;

 protected:
  void Finish(int result) {
    SetReturnCode(result);
    EndDialog(result);
  }
};

// Window ids of the credential dialogs.
constexpr int kIdCredentialPassword = 10070;
constexpr int kIdShowPassword = 10075;
constexpr int kIdVerifyButton = 10078;
constexpr int kIdAccountEmail = 10118;

// The service password ("Password required to start" at start-up). wxID_OK with the
// password, wxID_CANCEL, or wxID_CLEAR once the user agreed to clear the settings.
class PasswordPromptDialog : public CredentialDialog {
 public:
  PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
                       long style, const wxString& name, bool showClear);

  CStr GetPassword() const;
  wxTextCtrl* passwordText;

 private:
  void OnEnter(wxCommandEvent& event);
  void OnClear(wxCommandEvent& event);

  wxString password_;  // bound to the field
};

// "Incorrect online disk password": wxID_OK once a verified password was stored,
// wxID_SETUP ("Restart First Time Setup"), wxID_CANCEL ("Exit").
class BadBucketPasswordDialog : public CredentialDialog {
 public:
  // Throws "xInvalidSettingsData" when the configuration has no disk of that id.
  BadBucketPasswordDialog(wxWindow* parent, KDManagerProxy& manager, int bucketID);

  wxTextCtrl* passwordText;

 private:
  void OnVerifyClick(wxCommandEvent& event);

  BucketPasswordCheck check_;
};

// "Incorrect username/password": wxID_OK once a login was verified and stored, else
// wxID_CANCEL.
class BadUserAccountDialog : public CredentialDialog {
 public:
  BadUserAccountDialog(wxWindow* parent, const char* message, KDManagerProxy& manager, UserAccountCheck::Login login);
  void CreateControls();
  bool TransferDataFromWindow() override;

  wxTextCtrl* emailText = nullptr;
  wxTextCtrl* passwordText = nullptr;

 private:
  CStr message_;
  UserAccountCheck check_;
};

// "Enter your new password": wxID_OK once the new password was stored, wxID_CANCEL
// ("Exit").
class PasswordChangedDialog : public CredentialDialog {
 public:
  explicit PasswordChangedDialog(KDManagerProxy& manager);

  wxTextCtrl* passwordText;

 private:
  void OnOK(wxCommandEvent& event);

  PasswordChange change_;
};

// "Secret Key Error": wxID_OK once a verified key was stored, wxID_SETUP, wxID_CANCEL.
class BadSecretKeyDialog : public CredentialDialog {
 public:
  // Throws "xInvalidSettingsData" when the configuration has no disk of that id.
  BadSecretKeyDialog(const char* message, KDManagerProxy& manager, int bucketID, wxWindow* parent);

  wxTextCtrl* secretKeyText;

 private:
  void OnVerifyClick(wxCommandEvent& event);

  SecretKeyCheck check_;
};

// The online disk's password and its confirmation. The fields start masked; the "show"
// box switches to a plain pair, carrying both values over.
class BucketPasswordPanel : public wxPanel {
 public:
  BucketPasswordPanel(wxWindow* parent, wxWindowID id);

  // The active password (UTF-8); true when it equals the confirmation (case counts).
  bool GetPassword(CStr& password) const;
  void SetPasswords(const char* password, const char* confirmation);
  bool Showing() const { return active_ == 0; }

  wxCheckBox* showBox;

 private:
  void OnShowToggled(wxCommandEvent& event);

  wxFlexGridSizer* grids_[2];
  wxTextCtrl* passwords_[2];
  wxTextCtrl* confirmations_[2];
  int active_ = 1;  // 0 plain, 1 masked
};

// Logs in at the account web service for a credential dialog: the ticket, or "" with
// the reason in failure after the "Login Error" dialog was shown.
CStr VerifyAccountLogin(const CStr& domain, const CStr& user, const CStr& password, bool& subAccount, CStr& failure,
                        const ConfigProxyServer* proxy);
