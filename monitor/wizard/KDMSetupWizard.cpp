#include "monitor/wizard/KDMSetupWizard.h"

#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/port/KestrelPortSystem.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/wizard/WizardFailure.h"
#include "monitor/wizard/WizardProgress.h"

namespace {

constexpr char kPlatformFailed[] = "Error obtaining platform from service.";
constexpr char kApplyFailed[] = "Error applying new configuration";
constexpr char kReplacedBackupsFailed[] = "Error applying replaced backup settings";
constexpr char kStartFailed[] = "The service could not be started with this account";
constexpr char kRemoveFailed[] = "Error removing online disk from configuration";
constexpr char kDeleteMadeFailed[] = "Error deleting the new online disk from the storage";

}  // namespace

// ---- KDMSetupWizard

KDMSetupWizard::KDMSetupWizard(wxWindow* parent, const WizardRelayAccount* relayAccount)
    : KDMWizard(parent, wxID_ANY, wxEmptyString, wxNullBitmap, wxDefaultPosition, wxDEFAULT_DIALOG_STYLE) {
  if (relayAccount) {
    hasRelay = true;
    relay = *relayAccount;
  }
  // The toolkit sends it (to the page, then up here) for the Cancel button, Escape and
  // the close box; the application ends the wizard without it.
  Bind(wxEVT_WIZARD_CANCEL, [this](wxWizardEvent& event) {
    if (event.IsAllowed()) cancelledByUser = true;
    event.Skip();
  });
}

KDMSetupWizard::~KDMSetupWizard() = default;

void KDMSetupWizard::ReadPlatform(IKDManager* m) {
  manager = m;
  try {
    platform = manager->GetPlatform();
    windowsVersion = platform == 0 ? manager->GetWindowsVersion() : 0;
    macVersion = platform == 1 ? manager->GetMacVersion() : 0;
  } catch (KDException& e) {
    platform = windowsVersion = macVersion = 0;
    KDM_REPORT_FAILURE(e, kPlatformFailed);
  }
}

void KDMSetupWizard::SizePageArea() {
  GetPageAreaSizer()->SetMinSize(FromDIP(wxSize(780, 450)));
  // The page meets the window's edges: the toolkit's wizard keeps 5 px around its rows.
  SetBorder(-5);
}

bool KDMSetupWizard::LoginStored(const GlobalConfig& config) {
  return !config.loginAccount.userName.value.IsEmpty() || !config.loginAccount.password.value.IsEmpty();
}

void KDMSetupWizard::Init() {
  initialized = true;
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  accountName = config->loginAccount.userName.value;
  loginKnown = LoginStored(*config);
  s3UsesHTTPS = config->useSSL.value;
  if (hasRelay) {
    accountName = relay.userName;
    loginKnown = true;
  }
}

void KDMSetupWizard::StartService() {
  if (serviceStarted) return;
  if (!initialized) Init();
  if (loginKnown) manager->Login(true);
  manager->Startup();
  std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
  CStr ticket = config->loginTicket.value;
  if (hasRelay) {
    ticket = relay.ticket;
  } else if (!config->loginAccount.userName.value.IsEmpty()) {
    accountName = config->loginAccount.userName.value;
  }
  if (!ticket.IsEmpty())
    detectedAccounts.reset(KDWebServices::GetAmazonAccounts(ticket.c_str(), config->proxyServer.GetProxyURL().c_str()));
  serviceStarted = true;
}

bool KDMSetupWizard::StartServiceShowingFailure() {
  try {
    WizardProgress progress(this, "Connecting", "Connecting to Kestrel Disk Server Edition...", 100);
    progress.Update(50);
    StartService();
    progress.Update(100);
  } catch (KDException& e) {
    KDM_REPORT_FAILURE(e, kStartFailed);
    return false;
  }
  return true;
}

bool KDMSetupWizard::HasDetectedAccounts() { return detectedAccounts && detectedAccounts->Count() > 0; }

bool KDMSetupWizard::SearchExistingBuckets(std::unique_ptr<KDException>* error) {
  if (foundBuckets) return foundBuckets->Count() > 0;
  if (!IsInitialized()) return false;
  {
    WizardProgress progress(this, "Search In Progress", "Searching for your existing online disks...", 100);
    progress.Update(99);
    try {
      foundBuckets = manager->GetBucketList();
    } catch (KDException& e) {
      e.AddLocation(__FILE__, __LINE__, "");
      if (error) error->reset(e.Clone());
    }
    progress.Update(100);
  }
  return foundBuckets && foundBuckets->Count() > 0;
}

CStr KDMSetupWizard::GetDefaultBucketName() { return MakeDefaultBucketName(accountName); }

WizardBucket* KDMSetupWizard::FindBucketWithBackupJob() const {
  for (const auto& bucket : wizardBuckets)
    if (bucket->backupJob) return bucket.get();
  return nullptr;
}

bool KDMSetupWizard::EnsureBackupJob() {
  if (FindBucketWithBackupJob()) return true;
  for (const auto& bucket : wizardBuckets) {
    if (!(bucket->bucketAccess & 2) || (bucket->bucketDisabledFeatures & 8)) continue;
    auto job = std::make_unique<BackupJobConfig>();
    job->jobName.Set(GetComputerName());
    job->backupJobType.Set(bucket->bucketType == btAdv || bucket->bucketType == btAdvCF ? bjBlock : bjSimple);
    bucket->backupJob = std::move(job);
    return true;
  }
  return false;
}

int KDMSetupWizard::GetPrevPageId(int currentPage) {
  if (currentPage == kCompletePage) return kNoPage;
  const int previous = KDMWizard::GetPrevPageId(currentPage);
  // The create page made the disk: no going back to it. A high-security disk is made
  // only when the password page is left, so until then its page may go back.
  const bool nothingMade = currentPage == kNewPasswordPage && currentBucket && currentBucket->bucketID == 0;
  return previous == kCreateBucketPage && !nothingMade ? kNoPage : previous;
}

void KDMSetupWizard::DiscardUnsavedBuckets(bool waitForDeletion) {
  if (saved) return;
  bool deleting = false;
  for (const auto& bucket : wizardBuckets) {
    try {
      bucket->Reset();
    } catch (KDException& e) {
      // Still in the service: its disk stays in the storage too.
      KDM_REPORT_FAILURE(e, kRemoveFailed);
      continue;
    }
    try {
      deleting = bucket->DeleteMadeDisk() || deleting;
    } catch (KDException& e) {
      KDM_REPORT_FAILURE(e, kDeleteMadeFailed);
    }
  }
  if (!deleting || !waitForDeletion) return;
  // The service deletes a stored account's disk on a task of its own, which a stop of
  // the service would cut short.
  WizardProgress progress(this, "Removing Online Disk", "Removing the new online disk...", 100);
  const wxLongLong giveUp = wxGetLocalTimeMillis() + kDeletionWaitSeconds * 1000;
  try {
    for (;;) {
      const std::unique_ptr<OperationReport> report = manager->GetActiveOperationReport(0);
      if (!report || !report->First() || wxGetLocalTimeMillis() >= giveUp) return;
      progress.Pulse();
      wxMilliSleep(100);
    }
  } catch (KDException& e) {
    KDM_REPORT_FAILURE(e, kDeleteMadeFailed);
  }
}

int KDMSetupWizard::OnFinish() {
  WizardProgress progress(this, "Configuring", "Configuring Kestrel Disk Server Edition", 100);
  progress.Update(10);
  try {
    for (const auto& bucket : wizardBuckets) bucket->Apply(WizardBucket::kApplyFull);

    // Existing backups taken over: the disk names the vault, then the job joins it.
    try {
      std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
      bool changed = false;
      for (const auto& bucket : wizardBuckets) {
        if (!bucket->backupJob || !bucket->replaceBackup) continue;
        BucketConfig* disk = config->FindBucket(bucket->bucketID);
        KD_ASSERT_TEXT(disk != nullptr, "tmpBucketConfig != NULL");
        disk->blockBackupGUID.Set(bucket->vaultGUID);
        changed = true;
      }
      if (changed) manager->Reconfigure(std::move(config));
      for (const auto& bucket : wizardBuckets) {
        if (!bucket->backupJob || !bucket->replaceBackup) continue;
        if (manager->AddBackupJob(bucket->bucketID, std::make_unique<BackupJobConfig>(*bucket->backupJob, true)) == 0)
          KD_THROW(xFailed, "The service could not be reached to add the backup job.");
      }
    } catch (KDException& e) {
      KDM_REPORT_FAILURE(e, kReplacedBackupsFailed);
    }

    manager->SaveConfig(true);
    saved = true;
    progress.Update(90);
  } catch (KDException& e) {
    progress.Close();
    KDM_REPORT_FAILURE(e, kApplyFailed);
    // Nothing of this run was saved: the disks it added must not stay running, and those
    // it made go from the storage.
    DiscardUnsavedBuckets(IsFirstTimeSetup());
    return kFinishFailed;
  }
  return kFinishDone;
}

// ---- KDMSetupWizardPage

KDMSetupWizardPage::KDMSetupWizardPage(KDMSetupWizard* owner, IKDManager* m)
    : KDMWizardPage(owner), manager(m), wizard(owner), currentBucket(owner->currentBucket) {}

wxBitmap KDMSetupWizardPage::GetPageBitmap() const { return wxBitmap(); }

namespace {

// The white band with the page's title and picture: nothing in it takes the keyboard, and
// neither does the band (a panel without such children would be a Tab stop of its own).
class PageHeader : public wxPanel {
 public:
  PageHeader(wxWindow* parent, const wxSize& size)
      : wxPanel(parent, wxID_ANY, wxDefaultPosition, size, wxBORDER_SIMPLE, "panel") {}
  bool AcceptsFocus() const override { return false; }
  bool AcceptsFocusFromKeyboard() const override { return false; }
};

}  // namespace

void KDMSetupWizardPage::CreateFrame() {
  pageSizer = new wxBoxSizer(wxVERTICAL);
  SetSizer(pageSizer);
  auto* header = new PageHeader(this, FromDIP(wxSize(100, 75)));
  header->SetBackgroundColour(*wxWHITE);
  pageSizer->Add(header, 0, wxEXPAND);
  // A generic text: it measures itself in its own font, so the large title is not cut.
  KDStaticText* title = CreateStaticText(header, wxID_ANY, GetTitle().utf8_str(), 15, wxFONTWEIGHT_BOLD, 0);
  title->SetSize(wxRect(FromDIP(wxPoint(15, 30)), title->GetBestSize()));
  const wxBitmap picture = GetPageBitmap();
  if (picture.IsOk()) {
    auto* bitmap =
        new wxStaticBitmap(header, wxID_ANY, picture, wxPoint(FromDIP(kPictureRight) - picture.GetWidth(), FromDIP(15)),
                           wxDefaultSize, 0, "staticBitmap");
    bitmap->SetBackgroundColour(*wxWHITE);
  }
  bodySizer = new wxBoxSizer(wxVERTICAL);
  pageSizer->Add(bodySizer, 100, wxLEFT | wxALIGN_CENTER_HORIZONTAL, FromDIP(8));
}

void KDMSetupWizardPage::FitChoiceWidth(wxControlWithItems* list, int margin) {
  int widest = 0;
  for (unsigned i = 0; i < list->GetCount(); i++) widest = std::max(widest, list->GetTextExtent(list->GetString(i)).x);
  // The toolkit's own best width also counts the drop-down arrow.
  list->InvalidateBestSize();
  list->SetMinSize(wxSize(std::max(widest + list->FromDIP(margin), list->GetBestSize().x), -1));
}

// ---- helpers

CStr MakeDefaultBucketName(const CStr& name) {
  std::string collected;
  for (const char* p = name.c_str(); *p && *p != '@'; p++) {
    const char c = char(std::tolower(static_cast<unsigned char>(*p)));
    if (c >= 'a' && c <= 'z') collected += c;
  }
  if (collected.size() < 3) collected += "disk";
  return CStr(collected.c_str());
}
