// The setup wizards' pages that choose or create the online disk: the existing-disks
// page (9) and the create page (10), with the rules of a new disk's name.
// User-interface thread.
#pragma once

#include <wx/choice.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigSections.h"
#include "monitor/wizard/KDMSetupWizard.h"

class KDStaticText;
class wxHyperLink;
class wxHyperlinkEvent;
class wxPanel;

// True when some byte of the name is not one of a-z, 0-9 and '-'.
bool ContainsInvalidBucketNameChar(const CStr& name);
// The rules of a new 2.0-format disk's name; false with the broken rule's message.
bool CheckBucketName(const CStr& name, int bucketType, std::string& message);

// Page 9: one of the account's disks, or a new one.
class ExistingBucketsPage : public KDMSetupWizardPage {
 public:
  static constexpr char kCheckFailed[] = "An error occurred while checking for the online disk password";

  ExistingBucketsPage(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kExistingBucketsPage; }
  void CreateControls() override;
  wxString GetTitle() const override;
  wxBitmap GetPageBitmap() const override;

  wxRadioButton* useExisting = nullptr;
  wxRadioButton* createNew = nullptr;
  wxChoice* diskList = nullptr;  // client data: the wizard's FoundBucketInfo

 private:
  struct Item {
    wxString text;
    FoundBucketInfo* found;
  };

  void BuildControls();
  void FillBucketItems();
  void OnPageShown(wxWizardEvent& event);
  void OnPageChanging(wxWizardEvent& event);
  void OnChoiceChanged(wxCommandEvent& event);

  std::vector<Item> items_;
  bool built_ = false;
};

// Page 10: where, under which account and name, and how safely a new disk is made; the
// disk is made on leaving forward (with high security, by the password page).
class CreateBucketPage : public KDMSetupWizardPage {
 public:
  static constexpr char kManagedAccount[] = "Kestrel Disk Managed Account";
  // The width the name's refusal is wrapped at (device-independent pixels).
  static constexpr int kNameProblemWrap = 680;
  // What standard security does with the disk's files and backups: stored as they are,
  // guarded by the account password (a login to the account service) or by the storage
  // account's keys; https: whether the service reaches the storage over HTTPS.
  static std::string StandardSecurityText(bool loginKnown, bool https);

  CreateBucketPage(KDMSetupWizard* wizard, IKDManager* manager);

  bool TransferDataToWindow() override;
  bool TransferDataFromWindow() override;
  int GetPageId() const override { return kCreateBucketPage; }
  void CreateControls() override;
  wxString GetTitle() const override;
  wxBitmap GetPageBitmap() const override;

  // What the account and location dialogs answered (applied by the "Change" links).
  // chosen: the stored account picked, null for the managed account.
  void TakeAccountChoice(const ConfigAmazonAccount* chosen);
  void TakeLocationChoice(bool amazon, bool europe);
  // The dialogs the "Change" links open: true on OK with the answer filled in. The
  // account chooser also stores the accounts added in it (failures shown by it). Unset,
  // the links change nothing.
  std::function<bool(wxWindow* parent, const wxString& preselect, std::unique_ptr<ConfigAmazonAccount>& chosen)>
      accountChooser;
  std::function<bool(wxWindow* parent, bool managedAccount, int location, bool cloudFilesDisabled, bool& amazon,
                     bool& europe)>
      locationChooser;

  wxString GetAccountCaption() const;
  // Shows why the name was refused (UTF-8) under the name field, with the name selected
  // for typing another; typing hides it again.
  void ShowNameProblem(const std::string& text);
  void HideNameProblem();
  bool NameProblemShown() const;
  // A login to the account service is stored (or the relay gave one): only then is the
  // managed account offered. Read when the page is shown.
  bool LoginKnown() const { return loginKnown_; }
  const ConfigAmazonAccount* Account() const { return account_.get(); }

  wxTextCtrl* nameField = nullptr;
  KDStaticText* locationCaption = nullptr;
  KDStaticText* accountCaption = nullptr;
  KDStaticText* nameHint = nullptr;
  KDStaticText* nameProblem = nullptr;  // why the name was refused; hidden until then
  wxHyperLink* nameLink = nullptr;
  wxHyperLink* accountLink = nullptr;
  wxHyperLink* locationLink = nullptr;
  wxRadioButton* standard = nullptr;
  KDStaticText* standardText = nullptr;
  wxRadioButton* high = nullptr;
  wxPanel* accountRow = nullptr;
  wxPanel* namePanel = nullptr;

 protected:
  // The provider offered first (1 Amazon S3, 2 Cloud Files) and whether Cloud Files is
  // offered at all, from the maker's published options.
  virtual int DefaultStorageProvider(bool& cloudFilesDisabled);

 private:
  void UpdateAccountCaption();
  void UpdateLocationCaption();
  void UpdateNameRules();
  void OnChangeName(wxHyperlinkEvent& event);
  void OnChangeAccount(wxHyperlinkEvent& event);
  void OnChangeLocation(wxHyperlinkEvent& event);
  void OnPageChanging(wxWizardEvent& event);
  void Relayout();
  // Makes the wizard's window taller (or wider) when the page no longer fits in it.
  void GrowWindowToPage();

  wxSizer* nameSizer_ = nullptr;
  wxSizer* nameProblemRow_ = nullptr;
  std::unique_ptr<ConfigAmazonAccount> account_;
  bool cloudFilesDisabled_ = false;
  bool loginKnown_ = true;
};
