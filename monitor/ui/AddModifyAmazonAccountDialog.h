// The dialog that adds a stored Amazon S3 account or changes the nickname and secret key
// of one. OK has the service check the keys, refuses a nickname or access key already
// stored in the service's active configuration, and tells the account web service whether
// secure web access is enabled for the account (by storing or clearing the secret key
// there); a failure of that last step does not stop the dialog. The dialog changes no
// configuration: its caller stores the account. Secret keys are masked unless "Show" is
// ticked. User-interface thread; every call blocks the dialog.
#pragma once

#include <wx/dialog.h>
#include <wx/hyperlink.h>

#include "config/ConfigSections.h"
#include "foundation/base/CStr.h"

class GlobalConfig;
class IKDManager;
class SecretField;
class wxCheckBox;
class wxStaticText;
class wxTextCtrl;
class wxHyperLink;

// The refusal of an account whose nickname or access key the configuration already
// holds (compared byte for byte, each stored account nickname first), or null. A change
// (isNew false) is refused only for another account's nickname.
const char* StoredAccountConflict(const GlobalConfig& config, const CStr& nickname, const CStr& accessKey, bool isNew);

class AddModifyAmazonAccountDialog : public wxDialog {
 public:
  static constexpr int kIdChangeLink = 10140;
  static constexpr char kAddTitle[] = "Add Amazon Account";
  static constexpr char kChangeTitle[] = "Change Amazon Account";
  static constexpr char kDefaultNickname[] = "My Amazon S3 Account";
  static constexpr char kKeysRefused[] = "Amazon S3 refused these keys. Check the access key and the secret key.";
  static constexpr char kNicknameTaken[] = "There is already an account with that nickname.";
  static constexpr char kAccessKeyTaken[] = "The account with that access key is already configured.";
  static constexpr char kVerifyFailed[] = "Error while verifying Amazon S3 keys.";
  static constexpr char kConfigureFailed[] = "Error while configuring new Amazon S3 account.";
  static constexpr char kRetrieveFailed[] = "Error retrieving account information";

  // account: the account to change (edited in place, not owned), or null to add one.
  // proxy: the monitor's proxy settings for the account web service; null takes the
  // proxy of the monitor's reachability checker.
  AddModifyAmazonAccountDialog(wxWindow* parent, ConfigAmazonAccount* account, IKDManager* manager,
                               const ConfigProxyServer* proxy = nullptr);
  ~AddModifyAmazonAccountDialog() override;

  // The account: the one given, or the one a successful OK created (then the caller owns
  // it); null before that.
  ConfigAmazonAccount* GetAccount() const { return account_; }

  // A change: whether the account service keeps the account's secret key (the check box).
  bool TransferDataToWindow() override;
  // Checks the entries; false keeps the dialog open with the reason shown.
  bool TransferDataFromWindow() override;

  wxTextCtrl* nicknameText = nullptr;
  wxTextCtrl* accessKeyText = nullptr;  // a new account only
  SecretField* secretKeyField = nullptr;
  wxCheckBox* showSecretCheck = nullptr;
  wxHyperLink* changeLink = nullptr;  // a change only
  wxCheckBox* webAccessCheck = nullptr;
  wxStaticText* errorText = nullptr;

 private:
  void OnChangeSecretKey(wxHyperlinkEvent& event);
  void SetError(const char* text);
  CStr ProxyURL() const;

  ConfigAmazonAccount* account_;
  const bool isNew_;
  IKDManager* manager_;
  const ConfigProxyServer* proxy_;
  wxSizer* mainSizer_ = nullptr;
  wxSizer* secretRow_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};
