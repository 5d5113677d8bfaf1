// The first-time setup wizard's page for a personal Amazon S3 storage account, shown when
// the account service reported such accounts for the login. Next checks the keys through
// the service, stores the account in the service's configuration (replacing one with the
// same access key), makes it the account of the disk being set up and searches the
// account's online disks; a failed search shows its error on the page. The user may go
// on without keys when a login to the account service is known; without one (a first
// run on the local road) the page is the first after the start page, asks for the keys
// and shows their refusal on the page. User-interface thread.
#pragma once

#include "config/ConfigSections.h"
#include "monitor/wizard/KDMSetupWizard.h"

class SecretField;
class wxCheckBox;
class wxComboBox;
class wxSizer;
class KDStaticText;

// The message of a failed search for the page's error block: per S3 error code for an
// HTTP error reply, else one line per exception level.
CStr S3AccountErrorMessage(const KDException& e);

// Puts account into the configuration's stored accounts: every stored account with its
// access key is removed, a copy (modified flags kept) is appended and the list is marked
// modified.
void StoreAmazonAccount(GlobalConfig& config, const ConfigAmazonAccount& account);

class AmazonAccountPage : public KDMSetupWizardPage {
 public:
  static constexpr char kTitle[] = "Amazon Account Information";
  static constexpr char kDefaultNickname[] = "My Amazon S3 Account";
  static constexpr char kSecretPlaceholder[] = "***************";
  static constexpr char kKeysNote[] =
      "Your keys are kept in the Kestrel Disk Server Edition service's settings and used with Amazon S3; they go "
      "to the Kestrel Disk account service only if you enable secure web access for the account.";
  static constexpr char kErrorHeading[] = "Unable to validate your Amazon Account Keys";
  static constexpr char kKeyMissingQuestion[] =
      "Do you want to continue without entering Amazon S3 credentials?\n\nIf you wish to add Amazon S3 credentials "
      "in the future you can do so with the Kestrel Disk Server Edition Account panel.";
  static constexpr char kKeyMissingCaption[] = "Key missing";
  static constexpr char kKeyRejected[] =
      "Unable to verify your Amazon S3 credentials.  Please clear both fields in order to continue without "
      "configuring a personal Amazon S3 account.";
  static constexpr char kKeyRejectedCaption[] = "Key Verification Error";
  // Without a login to the account service the keys are the only way on.
  static constexpr char kOwnAccountIntro[] =
      "Kestrel Disk Server Edition keeps your online disks and backups in your own Amazon S3 account.";
  static constexpr char kOwnAccountChoice[] = "Enter the keys of the Amazon S3 account to use below.";
  static constexpr char kKeysRequired[] =
      "Please enter the Access Key ID and the Secret Key of your Amazon S3 account.";
  static constexpr char kKeysRefused[] =
      "Amazon S3 did not accept these keys. Check the Access Key ID and the Secret Key and try again.";
  static constexpr char kStoreFailed[] = "Error while adding Amazon acount to configuration";

  AmazonAccountPage(KDMSetupWizard* wizard, IKDManager* manager);

  int GetPageId() const override { return kAmazonAccountPage; }
  wxString GetTitle() const override { return kTitle; }
  wxBitmap GetPageBitmap() const override;
  void CreateControls() override;
  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;

  // Fills and shows the error block.
  void ShowS3Error(const KDException& e);

  // The page's values between visits.
  ConfigAmazonAccount account;

  wxComboBox* accessKeyBox = nullptr;
  SecretField* secretKeyField = nullptr;
  wxCheckBox* showSecretCheck = nullptr;
  wxSizer* errorBlock = nullptr;
  KDStaticText* errorText = nullptr;

 private:
  void OnPageChanging(wxWizardEvent& event);
  void OnPageChanged(wxWizardEvent& event);
  // Checks and stores the account; false (after telling the user) when the page stays.
  bool CheckAndStore();

  // Shows the introduction for detected accounts or for the user's own account.
  void ShowIntro();
  // Fills and shows the error block with a text.
  void ShowError(const wxString& text);

  wxSizer* introSizer_ = nullptr;
  KDStaticText* introText_ = nullptr;
  KDStaticText* choiceText_ = nullptr;

  wxDECLARE_EVENT_TABLE();
};
