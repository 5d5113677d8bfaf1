/*
 * Runs the wizard pages that pick an existing online disk or name and create a new one. Both work
 * on the wizard's shared currentBucket, createNewDisk and foundBuckets. TransferDataToWindow fills
 * the controls from that state, TransferDataFromWindow stores the answers, and the page-changing
 * handler then checks them and vetoes a step forward that fails. Page 9 passes itself over when
 * the listing is empty; page 10 creates the disk on Next, except with high security, where the
 * password page does it. Page 9 keeps pointers into foundBuckets, so its list must be refilled
 * whenever that listing is replaced.
 */
#include "monitor/wizard/DiskPages.h"

#include <wx/artprov.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/regex.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>

#include <algorithm>
#include <memory>
#include <string>

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/wxHyperLink.h"
#include "monitor/wizard/DiskNameUse.h"
#include "monitor/wizard/SetupPageParts.h"
#include "monitor/wizard/WizardFailure.h"
#include "monitor/wizard/WizardProgress.h"
#include "net/services/BackendOptions.h"
#include "net/services/FoundBucketInfo.h"

namespace {

constexpr char kTooShort[] = "Online disk names must be at least 3 letters long";
constexpr char kBadChars[] = "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)";
constexpr char kDashEnd[] = "Online disk names cannot end in a dash (-)";

constexpr char kConfirmCreate[] =
    "Kestrel Disk Server Edition is about to create your new online disk.  You will not be able to rename this disk, "
    "but you can delete it at a later time.  Are you sure you want to continue?";
constexpr char kCreating[] = "Creating New Online Disk";
constexpr char kAccountInfoFailed[] = "Error obtaining account information";

// Finds the pattern anywhere in the text, so each pattern has to bring its own anchors. A pattern
// that does not compile counts as no match, which makes CheckBucketName refuse the name.
bool Searches(const char* pattern, const wxString& text) {
  wxRegEx re(pattern, wxRE_EXTENDED);
  return re.IsValid() && re.Matches(text);
}

}  // namespace

// Works byte by byte, so every byte of a multi-byte UTF-8 character counts as invalid. An empty
// name has no invalid byte and gives false; its length is CheckBucketName's concern.
bool ContainsInvalidBucketNameChar(const CStr& name) {
  static constexpr std::string_view kAllowed = "1234567890abcdefghijklmnopqrstuvwxyz-";
  for (char c : name.View())
    if (kAllowed.find(c) == std::string_view::npos) return true;
  return false;
}

// Applies the rules in the order length, characters, last character, and reports the first one
// broken. The message is written only on refusal, and the bucket type has no influence on the
// result.
bool CheckBucketName(const CStr& name, int /*bucketType*/, std::string& message) {
  const wxString text = wxString::FromUTF8(name.c_str());
  if (!Searches("^.{3,}", text)) {
    message = kTooShort;
    return false;
  }
  // The pattern has no end anchor and so vouches for the first three characters alone: abc_d
  // matches it, and the byte scan is what catches the underscore.
  if (!Searches("^[a-z0-9-]{3,}", text) || ContainsInvalidBucketNameChar(name)) {
    message = kBadChars;
    return false;
  }
  // The last character decides here: abc- is refused, while a-bc passes.
  if (!Searches("^.*[^-]$", text)) {
    message = kDashEnd;
    return false;
  }
  return true;
}

// ---- page 9

ExistingBucketsPage::ExistingBucketsPage(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  // Only the frame is made now. The controls follow in the first TransferDataToWindow, so diskList
  // and the radio buttons stay null until then.
  CreateFrame();
  Bind(wxEVT_WIZARD_PAGE_CHANGED, &ExistingBucketsPage::OnPageShown, this);
  BindPageChanging(&ExistingBucketsPage::OnPageChanging, kCheckFailed);
}

void ExistingBucketsPage::CreateControls() { CreateFrame(); }

wxString ExistingBucketsPage::GetTitle() const { return "Online Disk Selection"; }

wxBitmap ExistingBucketsPage::GetPageBitmap() const { return SetupHeaderPicture(); }

// Called once, on the first showing; built_ keeps later showings from adding a second set of
// controls.
void ExistingBucketsPage::BuildControls() {
  built_ = true;
  bodySizer->AddSpacer(FromDIP(15));
  const std::string intro = std::string("Your storage space can be divided into multiple online disks. ") +
                            "We've detected that you have one or more disks already on your account." +
                            " You can choose to use one of your existing disks, or create a new one.";
  bodySizer->Add(CreateStaticText(this, wxID_ANY, intro.c_str(), 11, 0, 400));
  bodySizer->AddSpacer(FromDIP(10));
  bodySizer->Add(
      CreateStaticText(this, wxID_ANY,
                       "Note that when installing Kestrel Disk Server Edition on a new computer, you can use "
                       "your existing online disk. You do not need to create a new disk for each computer.",
                       11, 0, 400));
  bodySizer->AddSpacer(FromDIP(20));

  auto* existingRow = new wxBoxSizer(wxHORIZONTAL);
  existingRow->Add(new wxStaticBitmap(this, wxID_ANY, SmallPicture(wxART_HARDDISK)), 0, wxALIGN_TOP);
  existingRow->AddSpacer(FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->SetMinSize(FromDIP(wxSize(200, -1)));
  // wxRB_GROUP starts the group, and createNew joins it as the next radio button without that
  // flag. Another radio button created between the two, or the flag on createNew, would change
  // which buttons exclude each other.
  useExisting =
      new wxRadioButton(this, wxID_ANY, "&Use an existing online disk", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  column->Add(useExisting);
  column->AddSpacer(FromDIP(5));
  // This sample entry exists only to size the list: the best size is taken while it is in there
  // and kept as the minimum, then the entry is cleared. Without it the empty control would be laid
  // out too narrow for real disk names.
  const wxString sizing[] = {"LONGBUCKETNAMEOFTYPE (BASICTYPE 2.0)"};
  diskList = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 1, sizing);
  diskList->SetMinSize(diskList->GetBestSize());
  diskList->Clear();
  column->Add(diskList, 0, wxLEFT, FromDIP(20));
  existingRow->Add(column);
  bodySizer->Add(existingRow);

  bodySizer->AddSpacer(FromDIP(10));
  auto* newRow = new wxBoxSizer(wxHORIZONTAL);
  newRow->Add(new wxStaticBitmap(this, wxID_ANY, SmallPicture(wxART_NEW)), 0, wxALIGN_CENTER_VERTICAL);
  newRow->AddSpacer(FromDIP(10));
  createNew = new wxRadioButton(this, wxID_ANY, "Create a ne&w online disk");
  newRow->Add(createNew, 0, wxALIGN_CENTER_VERTICAL);
  bodySizer->Add(newRow);

  useExisting->Bind(wxEVT_RADIOBUTTON, &ExistingBucketsPage::OnChoiceChanged, this);
  createNew->Bind(wxEVT_RADIOBUTTON, &ExistingBucketsPage::OnChoiceChanged, this);
  Layout();
}

// Rebuilds items_ from the listing; a failed search leaves it empty, which the page treats like an
// account without disks. The items borrow their FoundBucketInfo pointers from foundBuckets.
void ExistingBucketsPage::FillBucketItems() {
  items_.clear();
  if (!wizard->SearchExistingBuckets()) return;
  for (FoundBucketInfo* found = wizard->foundBuckets->First(); found; found = FoundBucketList::Next(found)) {
    const wxString text = wxString::Format("%s (%s)", wxString::FromUTF8(found->displayName.c_str()),
                                           wxString::FromUTF8(GetBucketTypeName(found->type)));
    items_.push_back({text, found});
  }
  // Sorted by the displayed text ignoring case; entries with equal text keep the order of the
  // listing.
  std::stable_sort(items_.begin(), items_.end(),
                   [](const Item& a, const Item& b) { return a.text.CmpNoCase(b.text) < 0; });
}

// Refills the list at every showing, since page 10 may have replaced the listing the old entries
// pointed into. With no items, createNewDisk is forced to true whatever was chosen before.
bool ExistingBucketsPage::TransferDataToWindow() {
  if (!built_) BuildControls();
  diskList->Clear();
  FillBucketItems();
  int chosen = -1;
  for (const Item& item : items_) {
    const int at = diskList->Append(item.text, static_cast<void*>(item.found));
    // Finds the disk chosen earlier again by its stored name, so that coming back to the page
    // keeps the selection. With no match chosen stays -1 and the first entry is selected.
    if (item.found->fileName == currentBucket->bucketName) chosen = at;
  }
  if (!items_.empty()) diskList->SetSelection(chosen >= 0 ? chosen : 0);
  if (items_.empty()) wizard->createNewDisk = true;
  const bool existing = !items_.empty() && !wizard->createNewDisk;
  (existing ? useExisting : createNew)->SetValue(true);
  // SetValue on a radio button raises no event, so OnChoiceChanged does not run and the list has
  // to be enabled or disabled here.
  diskList->Enable(existing);
  Layout();
  return true;
}

// Before the controls exist there is no answer to store, and the wizard's state is left alone.
// Afterwards an existing disk is taken only if its radio button is set and an entry is selected;
// every other case resets currentBucket for a new disk.
bool ExistingBucketsPage::TransferDataFromWindow() {
  if (!built_) return true;
  const int at = diskList->GetSelection();
  if (useExisting->GetValue() && at != wxNOT_FOUND) {
    auto* found = static_cast<FoundBucketInfo*>(diskList->GetClientData(at));
    KD_ASSERT_TEXT(found != nullptr, "foundBucket != NULL");
    wizard->createNewDisk = false;
    currentBucket->SetFromFoundBucket(*found);
  } else {
    wizard->createNewDisk = true;
    currentBucket->ResetForNewDisk();
  }
  return true;
}

// Runs after TransferDataToWindow has filled the list, so a count of zero means that no disk was
// found.
void ExistingBucketsPage::OnPageShown(wxWizardEvent& event) {
  event.Skip();
  if (event.GetPage() != this || !diskList || diskList->GetCount() > 0) return;
  // Nothing to choose from: the page passes on in the direction the user was going.
  const bool forward = event.GetDirection();
  // The move is deferred because the wizard is still inside its own page change while this event
  // is handled. By the time the call runs another page may be showing, hence the test of the
  // current page.
  wizard->CallAfter([w = wizard, forward, page = this] {
    if (w->GetCurrentPage() == page) w->GoNext(forward);
  });
}

void ExistingBucketsPage::OnChoiceChanged(wxCommandEvent&) { diskList->Enable(useExisting->GetValue()); }

// Checks a chosen disk on the way forward. Going back, other bucket types, a new disk and a disk
// that still needs its password all pass without the check. The createNewDisk and currentBucket
// read here are those TransferDataFromWindow stored.
void ExistingBucketsPage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  if (currentBucket->bucketType != btAdv && currentBucket->bucketType != btAdvCF) return;
  WizardProgress progress(this, "Checking Configuration", "Checking Online Disk Configuration", 100);
  progress.Update(30);
  if (wizard->createNewDisk) return;
  if (currentBucket->IsPasswordRequired()) return;  // the password page asks for it
  progress.Update(60);
  // An ID of 0 means the check did not succeed, and the veto keeps the user on this page.
  currentBucket->bucketID = currentBucket->Apply(WizardBucket::kApplyCheck);
  if (currentBucket->bucketID == 0) event.Veto();
}

// ---- page 10

CreateBucketPage::CreateBucketPage(KDMSetupWizard* owner, IKDManager* m) : KDMSetupWizardPage(owner, m) {
  CreateControls();
  BindPageChanging(&CreateBucketPage::OnPageChanging, "Online disk creation failed");
}

wxString CreateBucketPage::GetTitle() const { return "Create an Online Disk"; }

wxBitmap CreateBucketPage::GetPageBitmap() const { return SetupHeaderPicture(); }

void CreateBucketPage::CreateControls() {
  // A null account_ stands for the managed account throughout this page: the captions and both
  // choosers read it that way.
  account_.reset();
  CreateFrame();
  bodySizer->AddSpacer(FromDIP(15));
  bodySizer->Add(CreateStaticText(
      this, wxID_ANY,
      wizard->IsFirstTimeSetup()
          ? "Your storage space is divided into multiple online disks. We'll create one disk now to get you started. "
            "Most users will only need a single disk, even if using Kestrel Disk Server Edition on multiple computers. "
            "However you can create more later if needed."
          : "Your online storage space is divided into multiple online disks. Most users only need a single disk but "
            "you can create as many as you like.",
      11, 0, 600));
  bodySizer->AddSpacer(FromDIP(20));

  auto* locationRow = new wxBoxSizer(wxHORIZONTAL);
  locationRow->Add(CreateStaticText(this, wxID_ANY, "Online Disk Location: ", 0, 0, 0), 0, wxALIGN_CENTER_VERTICAL);
  locationCaption = CreateStaticText(this, wxID_ANY, "Amazon S3", 0, wxFONTWEIGHT_BOLD, 0);
  locationRow->Add(locationCaption, 0, wxALIGN_CENTER_VERTICAL);
  locationRow->AddSpacer(FromDIP(10));
  locationLink = new wxHyperLink(this, wxID_ANY, "Change", "");
  locationRow->Add(locationLink, 0, wxALIGN_CENTER_VERTICAL);
  bodySizer->Add(locationRow);

  accountRow = new wxPanel(this, wxID_ANY);
  auto* accountSizer = new wxBoxSizer(wxHORIZONTAL);
  accountSizer->Add(CreateStaticText(accountRow, wxID_ANY, "Amazon Account: ", 0, 0, 0), 0, wxALIGN_CENTER_VERTICAL);
  accountCaption = CreateStaticText(accountRow, wxID_ANY, "", 0, wxFONTWEIGHT_BOLD, 0);
  accountSizer->Add(accountCaption, 0, wxALIGN_CENTER_VERTICAL);
  accountSizer->AddSpacer(FromDIP(10));
  accountLink = new wxHyperLink(accountRow, wxID_ANY, "Change", "");
  accountSizer->Add(accountLink, 0, wxALIGN_CENTER_VERTICAL);
  accountRow->SetSizer(accountSizer);
  bodySizer->Add(accountRow, 0, wxTOP, FromDIP(5));

  namePanel = new wxPanel(this, wxID_ANY);
  auto* nameSizer = new wxBoxSizer(wxVERTICAL);
  auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
  nameRow->Add(new wxStaticText(namePanel, wxID_ANY, "Online &Disk Name: "), 0, wxALIGN_CENTER_VERTICAL);
  nameRow->AddSpacer(FromDIP(5));
  nameField = new wxTextCtrl(namePanel, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(220, -1)), 0,
                             CreateBucketNameValidator());
  // The name starts locked. OnChangeName and ShowNameProblem open the field, and both hide the
  // link that would do the same; the hint about allowed letters stays hidden while nothing can be
  // typed.
  nameField->Disable();
  nameRow->Add(nameField, 0, wxALIGN_CENTER_VERTICAL);
  nameRow->AddSpacer(FromDIP(10));
  nameLink = new wxHyperLink(namePanel, wxID_ANY, "Change", "");
  nameRow->Add(nameLink, 0, wxALIGN_CENTER_VERTICAL);
  nameSizer->Add(nameRow);
  nameHint =
      CreateStaticText(namePanel, wxID_ANY, "Use only lowercase letters (a-z), numbers, and dashes (-).", 11, 0, 0);
  nameHint->Hide();
  nameSizer->Add(nameHint, 0, wxTOP, FromDIP(3));
  nameProblemRow_ = new wxBoxSizer(wxHORIZONTAL);
  nameProblemRow_->Add(new wxStaticBitmap(namePanel, wxID_ANY, SmallPicture(wxART_ERROR)), 0, wxRIGHT, FromDIP(5));
  nameProblem = CreateStaticText(namePanel, wxID_ANY, "", 0, 0, 0);
  nameProblemRow_->Add(nameProblem, 0);
  nameSizer->Add(nameProblemRow_, 0, wxTOP, FromDIP(6));
  // The icon and text are hidden together through their row. NameProblemShown asks the same sizer
  // for its state, so the row must be shown and hidden through nameSizer_ and not control by
  // control.
  nameSizer->Show(nameProblemRow_, false);
  nameSizer_ = nameSizer;
  namePanel->SetSizer(nameSizer);
  bodySizer->Add(namePanel, 0, wxTOP, FromDIP(10));

  bodySizer->AddSpacer(FromDIP(20));
  auto* box = new GroupBoxSizer(wxVERTICAL, this, "Online Disk Security");
  wxWindow* boxParent = box->GetStaticBox();
  auto* standardRow = new wxBoxSizer(wxHORIZONTAL);
  standard = new wxRadioButton(boxParent, wxID_ANY, "S&tandard", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  standardRow->Add(standard, 0, wxALIGN_CENTER_VERTICAL);
  standardRow->AddSpacer(FromDIP(5));
  standardRow->Add(new wxStaticBitmap(boxParent, wxID_ANY, SmallPicture(wxART_TICK_MARK)), 0, wxALIGN_CENTER_VERTICAL);
  box->Add(standardRow, 0, wxLEFT | wxTOP, FromDIP(5));
  // A provisional text: UpdateLocationCaption replaces it once the login state and the transport
  // are known.
  standardText =
      CreateStaticText(boxParent, wxID_ANY, wxString::FromUTF8(StandardSecurityText(true, true)), 11, 0, 500);
  box->Add(standardText, 0, wxLEFT | wxRIGHT, FromDIP(20));
  auto* highRow = new wxBoxSizer(wxHORIZONTAL);
  high = new wxRadioButton(boxParent, wxID_ANY, "H&igh");
  highRow->Add(high, 0, wxALIGN_CENTER_VERTICAL);
  highRow->AddSpacer(FromDIP(5));
  highRow->Add(new wxStaticBitmap(boxParent, wxID_ANY, SmallPicture(wxART_TICK_MARK)), 0, wxALIGN_CENTER_VERTICAL);
  highRow->Add(new wxStaticBitmap(boxParent, wxID_ANY, SmallPicture(wxART_TICK_MARK)), 0, wxALIGN_CENTER_VERTICAL);
  box->AddSpacer(FromDIP(5));
  box->Add(highRow, 0, wxLEFT | wxTOP, FromDIP(5));
  box->Add(CreateStaticText(boxParent, wxID_ANY,
                            "With high security, file contents and backups are encrypted on this computer with a "
                            "password known only to you.",
                            11, 0, 500),
           0, wxLEFT | wxRIGHT, FromDIP(20));
  box->Add(CreateStaticText(boxParent, wxID_ANY,
                            "If you forget or lose your password you will not be able to recover your stored files.", 0,
                            wxFONTWEIGHT_BOLD, 500),
           0, wxLEFT | wxTOP | wxBOTTOM, FromDIP(5));
  standard->SetValue(true);
  bodySizer->Add(box, 0, wxRIGHT, FromDIP(15));

  nameLink->Bind(wxEVT_HYPERLINK, &CreateBucketPage::OnChangeName, this);
  // Any edit takes the refusal away, as it spoke of the earlier name. SetValue raises this event
  // too, so code that sets the field and shows a problem has to do it in that order.
  nameField->Bind(wxEVT_TEXT, [this](wxCommandEvent& event) {
    event.Skip();
    if (NameProblemShown()) HideNameProblem();
  });
  accountLink->Bind(wxEVT_HYPERLINK, &CreateBucketPage::OnChangeAccount, this);
  locationLink->Bind(wxEVT_HYPERLINK, &CreateBucketPage::OnChangeLocation, this);
}

std::string CreateBucketPage::StandardSecurityText(bool loginKnown, bool https) {
  return "With standard security, your files and backups are stored unencrypted; they are " +
         StorageTransportText(https) + " and protected by " +
         (loginKnown ? "your account password." : "your Amazon S3 keys.");
}

// Reads both options through the wizard's proxy, with 0 and s3 as the fallback values. A default
// storage of cf gives atCloudFiles and any other value atAmazonHosted; the disabled flag goes back
// through the parameter for the location chooser.
int CreateBucketPage::DefaultStorageProvider(bool& cloudFilesDisabled) {
  BackendOptions& options = BackendOptions::Get();
  const CStr proxy = wizard->proxyURL;
  cloudFilesDisabled = options.GetOption(kOptionCFDisabled, "0", proxy.c_str()).View() == "1";
  return options.GetOption(kOptionDefaultStorage, "s3", proxy.c_str()).View() == "cf" ? atCloudFiles : atAmazonHosted;
}

// Settles the account first, because the proposed name, the captions and the name rules all depend
// on it. A refusal left by the password page is shown last.
bool CreateBucketPage::TransferDataToWindow() {
  WizardBucket& b = *currentBucket;
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  loginKnown_ = wizard->hasRelay || KDMSetupWizard::LoginStored(*config);
  wizard->s3UsesHTTPS = config->useSSL.value;
  // Account type 3 is replaced here: by the first stored Amazon account with its access key if
  // there is one, otherwise by the default storage provider. The inner test asks again because the
  // first step may already have changed the type.
  if (b.accountType == 3) {
    if (config->amazonAccounts.Count() > 0) {
      b.accountType = atAmazonPersonal;
      b.accessKey = config->amazonAccounts.First()->accessKey.value;
    }
    if (b.accountType == 3) b.accountType = DefaultStorageProvider(cloudFilesDisabled_);
  }

  // A name stored by an earlier visit is put back unchanged; a proposal is made only while there
  // is none.
  if (!wizard->newDiskName.IsEmpty()) {
    nameField->SetValue(wxString::FromUTF8(wizard->newDiskName.c_str()));
  } else {
    // A name no disk of the account shows, on any computer, nor one this computer holds.
    wizard->SearchExistingBuckets();
    bool anyDisk = false;
    const CStr proposed =
        ProposeDiskName(wizard->GetDefaultBucketName(), wizard->foundBuckets.get(), config.get(), anyDisk);
    nameField->SetValue(wxString::FromUTF8(proposed.c_str()));
    // A numbered proposal is more likely to need a better name, so the field is opened as if
    // Change had been clicked. When there are no disks the plain base name is offered and the
    // field stays as it was.
    if (anyDisk) {
      wxHyperlinkEvent none(nameLink, nameLink->GetId(), "");
      OnChangeName(none);
    }
  }

  // Loads the account behind the access key once; later showings keep the account_ already held,
  // including one picked in the chooser.
  if (b.accountType == atAmazonPersonal && !account_ && !b.accessKey.IsEmpty()) {
    try {
      std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
      for (const ConfigAmazonAccount* stored : config->amazonAccounts)
        if (stored->accessKey.value == b.accessKey) {
          // The configuration is released at the end of this block, so account_ gets an object of
          // its own.
          account_ = std::make_unique<ConfigAmazonAccount>(*stored, true);
          break;
        }
    } catch (KDException& e) {
      KDM_REPORT_FAILURE(e, kAccountInfoFailed);
    }
  }
  UpdateLocationCaption();
  UpdateNameRules();
  namePanel->Show();
  Relayout();
  // Back from the password page, whose creation found the name taken: said here, where
  // the name is typed.
  if (!b.nameRefusal.empty()) {
    // This has to come after the SetValue above, whose text event would hide the row again. The
    // refusal is then cleared so that it appears once and not at the next showing.
    ShowNameProblem(b.nameRefusal);
    b.nameRefusal.clear();
  }
  return true;
}

bool CreateBucketPage::TransferDataFromWindow() {
  wizard->newDiskName = CStr(nameField->GetValue().utf8_str().data());
  currentBucket->highSecurity = high->GetValue();
  currentBucket->encryptFilenames = false;
  wizard->createNewDisk = true;
  return true;
}

// Puts the refusal under the name field and readies the field for another name. Used for a name
// found taken by the check on Next, by the creation itself, or by the password page.
void CreateBucketPage::ShowNameProblem(const std::string& text) {
  nameProblem->SetLabel(wxString::FromUTF8(text));
  // Wrap puts line breaks into the label's current text, so it has to follow each SetLabel.
  nameProblem->Wrap(FromDIP(kNameProblemWrap));
  // Another name is to be typed: the field is open for it.
  if (!nameField->IsEnabled()) {
    nameField->Enable();
    nameLink->Hide();
  }
  // In the hint's place: which letters a name may hold is not the question now.
  nameHint->Hide();
  nameSizer_->Show(nameProblemRow_, true);
  // The cached best sizes date from before the row was shown. They are dropped so that
  // GrowWindowToPage measures the page with the message in it.
  namePanel->InvalidateBestSize();
  InvalidateBestSize();
  Relayout();
  GrowWindowToPage();
  // The field was enabled further up because a disabled control cannot take the focus. Selecting
  // everything lets the next keystroke replace the refused name.
  nameField->SetFocus();
  nameField->SelectAll();
}

void CreateBucketPage::GrowWindowToPage() {
  wxWindow* top = wxGetTopLevelParent(this);
  if (!top || !top->GetSizer()) return;
  const wxSize now = top->GetSize();
  // Within the display (ComputeFittingWindowSize keeps to it), never smaller.
  const wxSize needed = top->GetSizer()->ComputeFittingWindowSize(top);
  if (needed.x <= now.x && needed.y <= now.y) return;
  // Each dimension grows on its own: a window of 600 by 500 that needs 580 by 540 becomes 600 by
  // 540.
  top->SetSize(std::max(now.x, needed.x), std::max(now.y, needed.y));
  top->Layout();
}

// The hint returns only if the field is open for typing. The window keeps the size it grew to.
void CreateBucketPage::HideNameProblem() {
  nameSizer_->Show(nameProblemRow_, false);
  if (nameField->IsEnabled()) nameHint->Show();
  Relayout();
}

bool CreateBucketPage::NameProblemShown() const { return nameSizer_ && nameSizer_->IsShown(nameProblemRow_); }

wxString CreateBucketPage::GetAccountCaption() const {
  return account_ ? wxString::FromUTF8(account_->nickname.value.c_str()) : wxString(kManagedAccount);
}

// The two panels have sizers of their own, which are laid out before the page that contains them.
void CreateBucketPage::Relayout() {
  if (namePanel) namePanel->Layout();
  if (accountRow) accountRow->Layout();
  Layout();
  Refresh();
}

void CreateBucketPage::UpdateAccountCaption() {
  accountCaption->SetLabel(GetAccountCaption());
  Relayout();
}

// Brings everything that depends on the storage location up to date: the account caption, the
// security text, the account row, which Cloud Files does not use, and the location caption. A
// location of 1 reads as Europe, any other value as the United States.
void CreateBucketPage::UpdateLocationCaption() {
  UpdateAccountCaption();
  const int type = currentBucket->accountType;
  // Cloud Files is reached over HTTPS whatever the S3 setting says.
  standardText->SetLabel(
      wxString::FromUTF8(StandardSecurityText(loginKnown_, type == atCloudFiles || wizard->s3UsesHTTPS)));
  standardText->Wrap(FromDIP(500));
  accountRow->Show(type != atCloudFiles);
  if (type == atAmazonPersonal || type == atAmazonHosted)
    locationCaption->SetLabel(wxString("Amazon S3 in ") +
                              (currentBucket->location == 1 ? "Europe" : "the United States"));
  else if (type == atCloudFiles)
    locationCaption->SetLabel("Rackspace Cloud Files");
  Relayout();
}

// High security is offered for the btAdv and btAdvCF types only; for others its radio button is
// disabled.
void CreateBucketPage::UpdateNameRules() {
  const bool advanced = currentBucket->bucketType == btAdv || currentBucket->bucketType == btAdvCF;
  if (advanced) {
    nameField->SetValidator(CreateBucketNameValidator());
    if (nameField->IsEnabled()) nameHint->Show();
  }
  high->Enable(advanced);
}

void CreateBucketPage::OnChangeName(wxHyperlinkEvent&) {
  nameField->Enable();
  nameLink->Hide();
  nameHint->Show();
  Relayout();
}

void CreateBucketPage::OnChangeAccount(wxHyperlinkEvent&) {
  std::unique_ptr<ConfigAmazonAccount> chosen;
  // Without a chooser, or when it returns false, nothing changes. If it returns true with chosen
  // still null, the managed account was picked.
  if (!accountChooser || !accountChooser(this, GetAccountCaption(), chosen)) return;
  TakeAccountChoice(chosen.get());
}

void CreateBucketPage::TakeAccountChoice(const ConfigAmazonAccount* chosen) {
  WizardBucket& b = *currentBucket;
  if (chosen) {
    account_ = std::make_unique<ConfigAmazonAccount>(*chosen, true);
    b.accountType = atAmazonPersonal;
    b.accessKey = chosen->accessKey.value;
  } else {
    account_.reset();
    b.accountType = atAmazonHosted;
    b.accessKey = "";
  }
  // The listing belongs to the account used before, so it is dropped and searched again for the
  // new one. The name in the field is not proposed anew; OnPageChanging checks it against the new
  // account.
  wizard->foundBuckets.reset();
  wizard->SearchExistingBuckets();
  UpdateAccountCaption();
}

void CreateBucketPage::OnChangeLocation(wxHyperlinkEvent&) {
  bool amazon = true, europe = false;
  if (!locationChooser ||
      !locationChooser(this, !account_, currentBucket->location, cloudFilesDisabled_, amazon, europe))
    return;
  TakeLocationChoice(amazon, europe);
}

// account_ is kept when the user moves to Cloud Files, so a later return to Amazon uses the same
// account again. Europe counts only with Amazon: amazon false and europe true gives atCloudFiles
// with location 0.
void CreateBucketPage::TakeLocationChoice(bool amazon, bool europe) {
  WizardBucket& b = *currentBucket;
  b.accountType = amazon ? (account_ ? atAmazonPersonal : atAmazonHosted) : atCloudFiles;
  b.location = amazon && europe ? 1 : 0;
  b.bucketType = amazon ? btAdv : btAdvCF;
  UpdateLocationCaption();
}

// Takes the cheap checks first and creates the disk last: spelling, account, name in use,
// confirmation, creation. Each refusal vetoes the step, and going back skips all of it. The name
// and security level are those TransferDataFromWindow stored.
void CreateBucketPage::OnPageChanging(wxWizardEvent& event) {
  if (!event.GetDirection()) return;
  WizardBucket& b = *currentBucket;
  std::string message;
  if (!CheckBucketName(wizard->newDiskName, b.bucketType, message)) {
    wxMessageBox(wxString::FromUTF8(message), "Invalid Online Disk Name", wxOK | wxICON_ERROR, this);
    event.Veto();
    return;
  }
  if (b.accountType == atAmazonPersonal) {
    // For a personal account, account_ comes from the lookup in TransferDataToWindow or from
    // TakeAccountChoice. Its key is copied into the bucket before the search and the name check,
    // which both depend on the account.
    KD_ASSERT_TEXT(account_ != nullptr, "amazonAccount != NULL");
    b.accessKey = account_->accessKey.value;
  }
  // The name is checked here, where it is typed, against the account's disks as they are
  // now (another computer may have made one since the page was shown) and the disks of
  // this computer. A search that fails leaves the check to the service, which refuses a
  // name in use when it makes the disk.
  wizard->foundBuckets.reset();
  // The result is not tested: if there is no listing, FindDiskNameUse gets null and looks at this
  // computer's disks alone.
  wizard->SearchExistingBuckets();
  {
    const std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    const DiskNameUse use =
        FindDiskNameUse(wizard->newDiskName, b.accountType, b.accessKey, wizard->foundBuckets.get(), config.get());
    if (use != DiskNameUse::kFree) {
      ShowNameProblem(DiskNameTakenText(use, wizard->IsFirstTimeSetup()));
      event.Veto();
      return;
    }
  }
  if (wxMessageBox(kConfirmCreate, kCreating, wxYES_NO, this) != wxYES) {
    event.Veto();
    return;
  }
  WizardProgress progress(this, kCreating, kCreating, 100);
  progress.Update(10);
  // With high security the page is left without a disk having been made, as the password is still
  // to be asked for.
  if (b.highSecurity) return;  // made by the password page
  const WizardBucket::Created created = b.CreateBucket(wizard->newDiskName);
  if (created == WizardBucket::Created::kMade) return;
  // Every result other than kMade keeps the user on this page; a taken name is also explained
  // beside the field.
  event.Veto();
  if (created == WizardBucket::Created::kNameTaken) {
    // The progress box is closed first because ShowNameProblem may resize the window and gives the
    // focus to the name field.
    progress.Close();
    ShowNameProblem(b.nameRefusal);
    // Cleared once shown, or TransferDataToWindow would show it again the next time the page
    // opens.
    b.nameRefusal.clear();
  }
}
