/*
 * Takes a personal Amazon S3 key pair, has the service check it and makes it the account of the
 * disk being set up. The wizard's data transfer moves the controls' values into account, and the
 * page-changing handler then works from account alone. Going forward, it checks the keys, stores
 * them in the configuration, hands the access key to currentBucket and searches for disks; a
 * failed step vetoes the change. The introduction and the error block take turns in the same part
 * of the page.
 */
#include "monitor/wizard/AmazonAccountPage.h"

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "config/GlobalConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KDExceptionReport.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/SecretField.h"
#include "monitor/ui/wxHyperLink.h"
#include "monitor/wizard/SetupStartPage.h"
#include "monitor/wizard/WizardFailure.h"

namespace {

constexpr int kWrap = 550;
constexpr char kVerifyFailed[] = "Error while verifying Amazon S3 keys.";

wxString U(const CStr& text) { return wxString::FromUTF8(text.c_str()); }
CStr UTF8(const wxString& text) { return CStr(text.utf8_string().c_str()); }

}  // namespace

// An exception that isn't an HTTP error reply gets the general summary. For an HTTP reply the S3
// code picks a ready text; an unlisted code reaches the last line, where result 503 with code
// SlowDown gives "(503)" and, on the next line, "SlowDown - " with the server's message.
CStr S3AccountErrorMessage(const KDException& e) {
  if (e.code != xHTTPBadResult) return FormatExceptionSummary(e);
  const struct {
    const char* code;
    const char* message;
  } known[] = {
      {"NotSignedUp",
       "You are not signed up for S3 or your billing information is incorrect or expired.\nUse the links below to "
       "verify your account signup and billing information."},
      {"InvalidAccessKeyId",
       "The Access Key ID you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site to "
       "avoid errors."},
      {"SignatureDoesNotMatch",
       "The Secret Key you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site to "
       "avoid errors."},
  };
  for (const auto& k : known)
    if (e.serverCode == k.code) return CStr(k.message);
  return CStr::Format("Amazon S3 returned an error while trying to access your account (%d)\n%s - %s", e.resultCode,
                      e.serverCode, e.serverMessage);
}

// Replacing is removing and appending, so the account ends up last: stored keys A, B, A and a new
// A become B, A. The copy is made after the loop has deleted the matches, so account must not be
// an element of this same list.
void StoreAmazonAccount(GlobalConfig& config, const ConfigAmazonAccount& account) {
  for (ConfigAmazonAccount* stored = config.amazonAccounts.First(); stored;) {
    // The successor is read first, because stored is gone after Unlink and delete.
    ConfigAmazonAccount* next = decltype(config.amazonAccounts)::Next(stored);
    if (stored->accessKey.value == account.accessKey.value) {
      config.amazonAccounts.Unlink(stored);
      delete stored;
    }
    stored = next;
  }
  config.amazonAccounts.Append(new ConfigAmazonAccount(account, true));
  config.amazonAccounts.modified = true;
}

wxBEGIN_EVENT_TABLE(AmazonAccountPage, KDMSetupWizardPage)
    EVT_WIZARD_PAGE_CHANGED(wxID_ANY, AmazonAccountPage::OnPageChanged) wxEND_EVENT_TABLE()

        AmazonAccountPage::AmazonAccountPage(KDMSetupWizard* wizard, IKDManager* manager)
    : KDMSetupWizardPage(wizard, manager) {
  CreateControls();
  // A failure of the key check itself keeps the user on the page.
  BindPageChanging(&AmazonAccountPage::OnPageChanging, kVerifyFailed);
}

wxBitmap AmazonAccountPage::GetPageBitmap() const { return SetupHeaderPicture(); }

// Builds the introduction and the error block once; afterwards only their visibility and texts
// change, through introSizer_, errorBlock and the text pointers kept here.
void AmazonAccountPage::CreateControls() {
  CreateFrame();
  // The introduction makes room for the error block while that is shown.
  auto* intro = new wxBoxSizer(wxVERTICAL);
  intro->AddSpacer(FromDIP(20));
  introText_ = CreateStaticText(
      this, wxID_ANY, "Kestrel Disk Server Edition has detected that you have one or more personal Amazon S3 accounts.",
      0, 0, kWrap);
  intro->Add(introText_);
  intro->AddSpacer(FromDIP(15));
  choiceText_ = CreateStaticText(this, wxID_ANY,
                                 "You can configure one of these accounts below or click Next to use Cloud Files or "
                                 "a Kestrel Disk Managed Amazon S3 account.",
                                 0, 0, kWrap);
  intro->Add(choiceText_);
  intro->AddSpacer(FromDIP(15));
  intro->Add(CreateStaticText(this, wxID_ANY,
                              "Use the link below to retrieve your keys from the Amazon site.  Copy and paste the "
                              "keys from the Amazon site to the boxes below.",
                              0, 0, kWrap));
  intro->AddSpacer(FromDIP(15));
  intro->Add(
      new wxHyperLink(this, wxID_ANY, "Retrieve your Amazon S3 keys from the Amazon site", U(HelpRedirectURL("2"))));
  bodySizer->Add(intro);
  introSizer_ = intro;
  bodySizer->AddSpacer(FromDIP(15));

  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Amazon S3 Account Keys");
  box->SetMinSize(FromDIP(wxSize(450, -1)));
  wxWindow* boxWindow = box->GetStaticBox();
  auto* grid = new wxFlexGridSizer(3, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(boxWindow, wxID_ANY, "&Access Key ID:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  // The box has no read-only style, so the user can pick a detected account or type another key;
  // TransferDataFromWindow tells the two apart.
  accessKeyBox = new wxComboBox(boxWindow, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(300, -1)), 0, nullptr, 0,
                                wxDefaultValidator, "accessKey");
  grid->Add(accessKeyBox, 0, wxEXPAND);
  // Fills the third cell of the first row. Without it the Secret Key label would move up beside
  // the access key and shift the rest of the grid.
  grid->AddSpacer(0);
  grid->Add(new wxStaticText(boxWindow, wxID_ANY, "&Secret Key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  secretKeyField = new SecretField(boxWindow, wxID_ANY, wxDefaultSize, "secretKey");
  grid->Add(secretKeyField, 0, wxEXPAND);
  showSecretCheck = new wxCheckBox(boxWindow, wxID_ANY, "S&how");
  grid->Add(showSecretCheck, 0, wxALIGN_CENTER_VERTICAL);
  box->Add(grid, 0, wxEXPAND | wxALL, FromDIP(5));
  box->Add(CreateStaticText(boxWindow, wxID_ANY, kKeysNote, 0, 0, 500), 0, wxALL, FromDIP(5));
  bodySizer->Add(box, 0, wxEXPAND);
  showSecretCheck->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) {
    secretKeyField->Reveal(e.IsChecked());
    Layout();
  });

  bodySizer->AddSpacer(FromDIP(20));
  auto* block = new wxBoxSizer(wxVERTICAL);
  KDStaticText* heading = CreateStaticText(this, wxID_ANY, kErrorHeading, 15, wxFONTWEIGHT_BOLD, 0);
  heading->SetForegroundColour(wxColour(255, 0, 0));
  block->Add(heading);
  block->AddSpacer(FromDIP(5));
  errorText = CreateStaticText(this, wxID_ANY, "Error details here.", 0, 0, 0);
  block->Add(errorText);
  block->AddSpacer(FromDIP(10));
  block->Add(new wxHyperLink(this, wxID_ANY, "Verify your Amazon S3 account sign up", U(HelpRedirectURL("1"))));
  block->AddSpacer(FromDIP(5));
  block->Add(
      new wxHyperLink(this, wxID_ANY, "Verify your Amazon S3 billing information", U(HelpRedirectURL("s3billing"))));
  bodySizer->Add(block);
  errorBlock = block;
  bodySizer->Show(errorBlock, false);
}

// Each entry carries a pointer into wizard->detectedAccounts, so those elements must stay alive
// while the box lists them. The entry with the account's access key is selected again, or the
// first one if none matches.
bool AmazonAccountPage::TransferDataToWindow() {
  accessKeyBox->Clear();
  int match = -1;
  if (wizard->detectedAccounts) {
    for (FoundAwsAccountInfo* found = wizard->detectedAccounts->First(); found;
         found = FoundAwsAccountList::Next(found)) {
      const int index =
          accessKeyBox->Append(U(CStr::Format("%s: %s", found->Nickname, found->AccessKey)), static_cast<void*>(found));
      if (found->AccessKey == account.accessKey.value) match = index;
    }
  }
  if (accessKeyBox->GetCount() == 0)
    accessKeyBox->ChangeValue(U(currentBucket->accessKey));
  else
    accessKeyBox->SetSelection(match >= 0 ? match : 0);
  // The stored secret isn't put into the field; a row of stars only shows that one is kept.
  secretKeyField->ChangeValue(account.secretKey.value.IsEmpty() ? "" : kSecretPlaceholder);
  return true;
}

bool AmazonAccountPage::TransferDataFromWindow() {
  const int selected = accessKeyBox->GetSelection();
  const FoundAwsAccountInfo* chosen = nullptr;
  // A combo box can keep its selection after the text was edited, so an entry counts only while
  // its text is unchanged. "Work: KEY1" left untouched yields KEY1 from the client data;
  // overwritten with KEY2, the typed text itself is the key.
  if (selected != wxNOT_FOUND && accessKeyBox->GetString(selected) == accessKeyBox->GetValue())
    chosen = static_cast<const FoundAwsAccountInfo*>(accessKeyBox->GetClientData(selected));
  if (chosen) {
    account.nickname.Set(chosen->Nickname.IsEmpty() ? CStr(kDefaultNickname) : chosen->Nickname);
    account.accessKey.Set(chosen->AccessKey);
  } else {
    account.nickname.Set(kDefaultNickname);
    account.accessKey.Set(UTF8(accessKeyBox->GetValue().Strip(wxString::both)));
  }
  wxString secret = secretKeyField->GetValue().Strip(wxString::both);
  // An untouched placeholder becomes empty here and so leaves the kept secret alone. Text typed
  // next to leftover stars, such as "***abc", is stored as "abc".
  secret.Replace("*", "");
  if (!secret.empty()) account.secretKey.Set(UTF8(secret));
  return true;
}

void AmazonAccountPage::ShowIntro() {
  if (wizard->loginKnown) return;  // the texts built for detected accounts
  introText_->SetLabel(kOwnAccountIntro);
  introText_->Wrap(FromDIP(kWrap));
  choiceText_->SetLabel(kOwnAccountChoice);
  choiceText_->Wrap(FromDIP(kWrap));
}

void AmazonAccountPage::OnPageChanged(wxWizardEvent&) {
  ShowIntro();
  bodySizer->Show(errorBlock, false);
  bodySizer->Show(introSizer_, true);
  Layout();
}

void AmazonAccountPage::ShowS3Error(const KDException& e) { ShowError(U(S3AccountErrorMessage(e))); }

// The text is set and wrapped before Layout, so that the block is placed with its final height.
void AmazonAccountPage::ShowError(const wxString& text) {
  errorText->SetLabel(text);
  errorText->Wrap(FromDIP(kWrap));
  bodySizer->Show(introSizer_, false);
  bodySizer->Show(errorBlock, true);
  Layout();
}

// The keys are checked before the configuration is fetched, so refused keys leave it unchanged.
// currentBucket gets the access key only once Reconfigure has returned; after a KDException on the
// way it keeps the empty keys set by OnPageChanging. An exception from the check itself isn't
// caught here and goes to the caller.
bool AmazonAccountPage::CheckAndStore() {
  if (!manager->CheckAmazonS3Credentials(account.accessKey.value.c_str(), account.secretKey.value.c_str())) {
    if (wizard->loginKnown)
      wxMessageDialog(this, kKeyRejected, kKeyRejectedCaption, wxOK).ShowModal();
    else
      ShowError(kKeysRefused);
    return false;
  }
  try {
    std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    StoreAmazonAccount(*config, account);
    manager->Reconfigure(std::move(config));
    currentBucket->accessKey = account.accessKey.value;
    currentBucket->givenAccessKey = account.accessKey.value;
  } catch (KDException& e) {
    KDM_REPORT_FAILURE(e, kStoreFailed);
    return false;
  }
  return true;
}

void AmazonAccountPage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  // Cleared before any decision, so that going on without keys, or a failed check, leaves no
  // access key from an earlier pass on the disk.
  currentBucket->accessKey = "";
  currentBucket->givenAccessKey = "";
  // One missing key is enough to end up here. Without a known login the page stays; with one the
  // user decides, and OK moves on with nothing checked or stored.
  if (account.accessKey.value.IsEmpty() || account.secretKey.value.IsEmpty()) {
    if (!wizard->loginKnown) {
      ShowError(kKeysRequired);
      event.Veto();
      return;
    }
    if (wxMessageDialog(this, kKeyMissingQuestion, kKeyMissingCaption, wxOK | wxCANCEL).ShowModal() != wxID_OK)
      event.Veto();
    return;
  }
  if (!CheckAndStore()) {
    event.Veto();
    return;
  }
  currentBucket->accountType = atAmazonPersonal;
  // Earlier results may come from another account, so they are dropped before the new search.
  wizard->foundBuckets.reset();
  std::unique_ptr<KDException> error;
  wizard->SearchExistingBuckets(&error);
  // The account is already stored at this point. The veto lets the user correct the keys, and
  // another Next runs the whole path again; StoreAmazonAccount then replaces the entry with the
  // same access key instead of adding a second.
  if (error) {
    ShowS3Error(*error);
    event.Veto();
  }
}
