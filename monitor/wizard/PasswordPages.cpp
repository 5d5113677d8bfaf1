/*
 * Collects disk passwords and keys in three wizard pages that share one pattern.
 * TransferDataToWindow fills the controls from the wizard's buckets, TransferDataFromWindow writes
 * them back, and OnPageChanging checks the entry on the way forward and vetoes the change to keep
 * the user on the page. Pages 12 and 11 work on currentBucket, while page 13 goes through
 * wizardBuckets. Page 13 checks the passwords stored in the buckets, not the fields, so the
 * transfer from the window must have run before its handler.
 */
#include "monitor/wizard/PasswordPages.h"

#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>

#include <memory>

#include "config/BucketConfig.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/KeyLines.h"
#include "monitor/ui/ScrollBars.h"
#include "monitor/wizard/SetupPageParts.h"
#include "monitor/wizard/WizardFailure.h"
#include "monitor/wizard/WizardProgress.h"

namespace {

constexpr char kCheckError1[] =
    "An error occurred while checking the online disk password. (1)  Please contact Kestrel Disk Server Edition "
    "Support.";
constexpr char kCheckError2[] =
    "An error occurred while checking the online disk password. (2)  Please contact Kestrel Disk Server Edition "
    "Support.";
constexpr char kCheckError3[] =
    "An error occurred while checking the online disk password. (3) Please contact Kestrel Disk Server Edition "
    "Support.";
constexpr char kCheckErrorTitle[] = "Error Checking Password";
constexpr char kNoPasswordTitle[] = "No password supplied";

void ShowError(wxWindow* parent, const wxString& message, const wxString& title) {
  wxMessageBox(message, title, wxOK | wxICON_ERROR | wxCENTRE, parent);
}

// The C library's locale conversion of the personal key; what cannot be converted is empty.
CStr LocaleText(const wxString& text) {
  const wxCharBuffer converted = text.mb_str(wxConvLibc);
  return converted.data() ? CStr(converted.data()) : CStr();
}

// The way back from LocaleText, with the same converter; bytes that the locale cannot decode give
// an empty string.
wxString FromLocale(const CStr& text) { return wxString(text.c_str(), wxConvLibc); }

}  // namespace

// ---- page 12

ExistingPassword1Page::ExistingPassword1Page(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  BindPageChanging(&ExistingPassword1Page::OnPageChanging, nullptr);
}

wxBitmap ExistingPassword1Page::GetPageBitmap() const { return SetupHeaderPicture(); }

void ExistingPassword1Page::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(20));
  // The https wording is only a first text: TransferDataToWindow replaces it with the one that
  // fits wizard->s3UsesHTTPS.
  explanation = CreateStaticText(this, wxID_ANY, wxString::FromUTF8(Explanation(true)), 11, 0, 550);
  bodySizer->Add(explanation);
  bodySizer->AddSpacer(FromDIP(20));
  // wxRB_GROUP opens a new radio group and the next button, useKey, joins it, so choosing one
  // clears the other. Keep the two creations in this order.
  noKey = new wxRadioButton(this, kNoKeyId, "&Do not use a personal key", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  bodySizer->Add(noKey);
  bodySizer->AddSpacer(FromDIP(10));
  useKey = new wxRadioButton(this, kKeyId, "&Encrypt my files using a personal key");
  bodySizer->Add(useKey);
  bodySizer->AddSpacer(FromDIP(10));
  auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
  keyRow->Add(new wxStaticText(this, wxID_ANY, "&Personal Encryption Key:"), 0, wxALIGN_CENTER_VERTICAL);
  keyRow->AddSpacer(FromDIP(5));
  keyField = new wxTextCtrl(this, wxID_ANY);
  keyRow->Add(keyField, 1, wxALIGN_CENTER_VERTICAL);
  keyRow->AddSpacer(FromDIP(5));
  keyRow->Add(new wxStaticBitmap(this, wxID_ANY, SmallPicture(wxART_WARNING)), 0, wxALIGN_CENTER_VERTICAL);
  bodySizer->Add(keyRow, 0, wxEXPAND | wxRIGHT, FromDIP(15));
  bodySizer->AddSpacer(FromDIP(20));
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Additional Decryption Keys");
  box->SetMinSize(FromDIP(wxSize(400, 200)));
  box->Add(CreateStaticText(box->GetStaticBox(), wxID_ANY,
                            "If you have changed encryption keys in the past, you need to keep your previous "
                            "encryption keys in the list below so that files encrypted using those keys can be "
                            "properly decrypted. Enter one key per line.",
                            11, 0, 500),
           0, wxALL, FromDIP(5));
  earlierKeys = new wxTextCtrl(box->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
  box->Add(earlierKeys, 1, wxEXPAND | wxALL, FromDIP(5));
  bodySizer->Add(box, 1, wxEXPAND | wxRIGHT | wxBOTTOM, FromDIP(15));
  Bind(wxEVT_RADIOBUTTON, &ExistingPassword1Page::OnEncryptionChoice, this, kNoKeyId);
  Bind(wxEVT_RADIOBUTTON, &ExistingPassword1Page::OnEncryptionChoice, this, kKeyId);
}

std::string ExistingPassword1Page::Explanation(bool https) {
  return "Kestrel Disk Server Edition can optionally encrypt files you store in this online disk using a personal "
         "encryption key. If you lose or forget your personal key, the files stored with it cannot be recovered. "
         "Without a personal key your data is stored unencrypted, " +
         StorageTransportText(https) + ", and protected in storage by your Amazon secret key.";
}

bool ExistingPassword1Page::TransferDataToWindow() {
  const WizardBucket& b = *currentBucket;
  explanation->SetLabel(wxString::FromUTF8(Explanation(wizard->s3UsesHTTPS)));
  // The new label comes without line breaks, so it is wrapped again at the width used on creation;
  // the Layout after it makes room if the number of lines has changed.
  explanation->Wrap(FromDIP(550));
  Layout();
  (b.password.IsEmpty() ? noKey : useKey)->SetValue(true);
  keyField->SetValue(FromLocale(b.password));
  // SetValue on a radio button sends no event, so OnEncryptionChoice does not run here and the
  // field's state has to be set by hand.
  keyField->Enable(useKey->GetValue());
  wxString keys;
  // The line break goes before each key but the first: keys A and B become "A\nB", with no empty
  // line at the end.
  for (int i = 0; i < b.decryptionKeys.Count(); i++) {
    if (i > 0) keys += "\n";
    keys += FromLocale(b.decryptionKeys.Get(i));
  }
  earlierKeys->SetValue(keys);
  return true;
}

bool ExistingPassword1Page::TransferDataFromWindow() {
  WizardBucket& b = *currentBucket;
  // Without a personal key the stored password is emptied, and that is also how
  // TransferDataToWindow knows to select noKey on the next visit.
  b.password = useKey->GetValue() ? LocaleText(keyField->GetValue()) : CStr();
  // The text field holds the whole list, so the stored one is replaced and not extended; a key
  // deleted in the field disappears from the disk too.
  b.decryptionKeys.RemoveAll();
  SplitKeyLines(LocaleText(earlierKeys->GetValue()).c_str(), b.decryptionKeys);
  return true;
}

void ExistingPassword1Page::OnEncryptionChoice(wxCommandEvent&) { keyField->Enable(useKey->GetValue()); }

void ExistingPassword1Page::OnPageChanging(wxWizardEvent& event) {
  // Going back is allowed with an incomplete entry; only the way forward needs a key.
  if (!event.GetDirection()) return;
  if (useKey->GetValue() && keyField->GetValue().empty()) {
    ShowError(this, "You must enter a password if you wish to enable encryption.\nPlease try again.", kNoPasswordTitle);
    event.Veto();
  }
}

// ---- page 13

ExistingPassword2Page::ExistingPassword2Page(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  BindPageChanging(&ExistingPassword2Page::OnPageChanging, nullptr);
}

wxBitmap ExistingPassword2Page::GetPageBitmap() const { return SetupHeaderPicture(); }

void ExistingPassword2Page::CreateControls() {
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(20));
  bodySizer->Add(CreateStaticText(this, wxID_ANY,
                                  "The online disk you selected is encrypted and protected by a password. Enter the "
                                  "password below to access it. If you have lost or forgotten your password we cannot "
                                  "help you recover it, and you will not be able to access your files.",
                                  11, 0, 500));
  bodySizer->AddSpacer(FromDIP(15));
  bodySizer->Add(new wxStaticText(this, wxID_ANY, "&Online Disk Password:"));
  // The panel starts without rows and without a sizer, and is not yet part of bodySizer;
  // TransferDataToWindow does all three when the disks are known.
  rowPanel_ = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL);
  KeepScrollBarsShown(rowPanel_);
}

wxTextCtrl* ExistingPassword2Page::Row(const CStr& bucketName) const {
  const auto found = rows_.find(std::string(bucketName.View()));
  return found == rows_.end() ? nullptr : found->second;
}

// Registers row as the disk's field. A new name gets a null slot from operator[], so nothing is
// destroyed; a different field already held under that name is destroyed first, because the map
// could no longer reach it.
void ExistingPassword2Page::SetPasswordRow(const CStr& bucketName, wxTextCtrl* row) {
  auto& slot = rows_[std::string(bucketName.View())];
  if (slot && slot != row) slot->Destroy();
  slot = row;
}

// Accepts null because Row finds no field for a disk that needs no password.
void ExistingPassword2Page::ClearPasswordRow(wxTextCtrl* row) {
  if (row) row->SetValue("");
}

bool ExistingPassword2Page::TransferDataToWindow() {
  // A sizer on the panel means that the rows exist: later calls leave the fields as they are, and
  // rowPanel_ is added to bodySizer just once, as a window may belong to only one sizer.
  if (rowPanel_->GetSizer()) return true;
  rows_.clear();
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(7, 15)));
  for (const auto& bucket : wizard->wizardBuckets) {
    if (!bucket->IsPasswordRequired()) continue;
    auto* field = new wxTextCtrl(rowPanel_, wxID_ANY, wxString::FromUTF8(bucket->password.c_str()), wxDefaultPosition,
                                 FromDIP(wxSize(220, -1)), wxTE_PASSWORD);
    grid->Add(field, 0, wxALIGN_CENTER_VERTICAL);
    auto* label = new wxBoxSizer(wxHORIZONTAL);
    label->Add(new wxStaticBitmap(rowPanel_, wxID_ANY, SmallPicture(wxART_HARDDISK)), 0, wxALIGN_CENTER_VERTICAL);
    label->AddSpacer(FromDIP(5));
    label->Add(CreateStaticText(rowPanel_, wxID_ANY, "for ", 0, 0, 0), 0, wxALIGN_CENTER_VERTICAL);
    // The name the disk shows, from a configuration of the chosen disk.
    std::unique_ptr<BucketConfig> config(bucket->MakeBucketConfig(nullptr, WizardBucket::kApplyCheck));
    // Takes the first name available: the bucket's own configuration, then the one just made, then
    // the storage-side name if MakeBucketConfig returned null. This is only the label; the row is
    // registered under bucketName, which the other methods use for the lookup.
    const CStr name = bucket->bucketConfig ? bucket->bucketConfig->GetDisplayName()
                      : config             ? config->GetDisplayName()
                                           : bucket->bucketName;
    label->Add(CreateStaticText(rowPanel_, wxID_ANY, name.c_str(), 0, wxFONTWEIGHT_BOLD, 0), 0,
               wxALIGN_CENTER_VERTICAL);
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    SetPasswordRow(bucket->bucketName, field);
  }
  auto* border = new wxBoxSizer(wxVERTICAL);
  border->Add(grid, 0, wxALL, FromDIP(15));
  rowPanel_->SetSizer(border);
  // A scrolled window does not scroll until it has a rate; with this one, each step moves 5 pixels
  // in either direction.
  rowPanel_->SetScrollRate(5, 5);
  bodySizer->Add(rowPanel_, 1, wxEXPAND);
  Layout();
  return true;
}

bool ExistingPassword2Page::TransferDataFromWindow() {
  // Disks without a row keep the password they have. The text is stored as UTF-8, matching the
  // FromUTF8 that filled the field, whereas page 12 uses the locale's encoding.
  for (const auto& bucket : wizard->wizardBuckets) {
    if (!bucket->IsPasswordRequired()) continue;
    if (wxTextCtrl* row = Row(bucket->bucketName)) bucket->password = CStr(row->GetValue().utf8_str().data());
  }
  return true;
}

void ExistingPassword2Page::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  WizardProgress progress(this, "Checking online disk password", "Checking online disk password...", 100);
  bool mismatch = false;
  // A wrong password does not end the loop, so one Next finds every wrong one. With disk A needing
  // no password, B wrong and C right, A and C are applied, B's field is reset, and a single
  // message after the loop vetoes the change. The next attempt goes through all three again. Only
  // a configuration that cannot be made stops the loop at once.
  for (const auto& bucket : wizard->wizardBuckets) {
    progress.Pulse();
    wxTextCtrl* row = Row(bucket->bucketName);
    std::unique_ptr<BucketConfig> config(bucket->MakeBucketConfig(nullptr, WizardBucket::kApplyCheck));
    if (!config) {
      progress.Close();
      ShowError(this, kCheckError1, kCheckErrorTitle);
      event.Veto();
      return;
    }
    try {
      // The order of the conditions matters: the manager is asked only about disks that need a
      // password, and the others go straight on to Apply.
      if (bucket->IsPasswordRequired() && !manager->CheckBucketPassword(*config, bucket->password.c_str())) {
        mismatch = true;
        ClearPasswordRow(row);
        continue;
      }
      // Apply's result is kept as the disk's id; 0 counts as a failure and vetoes the change,
      // though the remaining disks are still processed.
      bucket->bucketID = bucket->Apply(WizardBucket::kApplyCheck);
      if (bucket->bucketID == 0) {
        ShowError(this, kCheckError2, kCheckErrorTitle);
        event.Veto();
      }
    } catch (KDException& e) {
      // Caught here and not left to the guard of BindPageChanging, so that the failure is tied to
      // this disk's field and the loop can go on with the next disk.
      KDM_REPORT_FAILURE(e, kCheckError3);
      ClearPasswordRow(row);
      event.Veto();
    }
  }
  progress.Close();
  if (mismatch) {
    ShowError(this, kMismatch, "Incorrect Online Disk Password");
    event.Veto();
  }
}

// ---- page 11

NewPasswordPage::NewPasswordPage(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  BindPageChanging(&NewPasswordPage::OnPageChanging, "Online disk creation failed");
}

wxBitmap NewPasswordPage::GetPageBitmap() const { return SetupHeaderPicture(); }

void NewPasswordPage::CreateControls() {
  CreateFrame();
  const auto text = [&](const char* s, int size, int weight, int wrap) {
    bodySizer->AddSpacer(FromDIP(20));
    bodySizer->Add(CreateStaticText(this, wxID_ANY, s, size, weight, wrap));
  };
  text(
      "Your data will be encrypted using a random, 256-bit encryption key. This encryption key will be protected by "
      "the password you provide below. You are responsible for remembering your password.",
      11, 0, 600);
  text("If you forget or lose your password you will not be able to retrieve your data.", 0, wxFONTWEIGHT_BOLD, 600);
  text(
      "Remember that it may be months or years before you need to restore your data. Be sure to choose a password "
      "that you can remember. We recommend writing it down and keeping it in a secure location.",
      11, 0, 600);
  text("If you prefer to use standard security instead, you can go back and change your selection at this time.", 11, 0,
       640);
  bodySizer->AddSpacer(FromDIP(20));
  passwords = new BucketPasswordPanel(this, wxID_ANY);
  bodySizer->Add(passwords);
}

bool NewPasswordPage::TransferDataToWindow() {
  passwords->SetPasswords(currentBucket->password.c_str(), "");
  return true;
}

bool NewPasswordPage::TransferDataFromWindow() {
  CStr typed;
  // When the two entries differ, the stored password stays as it was and the transfer still
  // succeeds. Leaving backward thus remains possible; OnPageChanging refuses the way forward and
  // tells the user why.
  if (passwords->GetPassword(typed)) currentBucket->password = typed;
  return true;
}

void NewPasswordPage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  CStr typed;
  // Asks the panel again because TransferDataFromWindow does not report a mismatch.
  if (!passwords->GetPassword(typed)) {
    ShowError(this, "The passwords you entered do not match.", "Password mismatch");
    event.Veto();
    return;
  }
  // Two empty entries match each other and pass the check above, so they need a check of their
  // own.
  if (typed.IsEmpty()) {
    ShowError(this, "You must enter a password when creating a high security online disk.", kNoPasswordTitle);
    event.Veto();
    return;
  }
  // The disk is created while the page is still current, so that a failure can keep the user here.
  // An exception from CreateBucket leaves this handler and is shown by the guard under "Online
  // disk creation failed".
  switch (currentBucket->CreateBucket(wizard->newDiskName)) {
    case WizardBucket::Created::kMade:
      return;
    case WizardBucket::Created::kNameTaken:
      // Nothing was made: back to the page where the name is typed.
      event.Veto();
      // The page change in progress has to end with its veto before another can start, so the step
      // back is queued until this event has been handled. By then the wizard may show a different
      // page, and GoNext would leave the wrong one; hence the comparison with the page captured
      // here.
      wizard->CallAfter([w = wizard, page = this] {
        if (w->GetCurrentPage() == page) w->GoNext(false);
      });
      return;
    case WizardBucket::Created::kRefused:
      event.Veto();
      return;
  }
}
