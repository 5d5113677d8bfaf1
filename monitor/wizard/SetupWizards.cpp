/*
 * Decides which wizard page follows which, and builds and runs the two setup wizards around those
 * decisions. The flow functions work from values handed to them; the first-time wizard gathers its
 * values anew in FlowState whenever the next page is asked for, so choices made on one page steer
 * the next step. The Run methods show the pages, may discard the unsaved disks of an unfinished
 * run, and destroy the window themselves, which is why the callers create a wizard with new and do
 * not delete it.
 */
#include "monitor/wizard/SetupWizards.h"

#include <wx/button.h>

#include <utility>

#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "monitor/wizard/AmazonAccountPage.h"
#include "monitor/wizard/ProxyConfigurePage.h"
#include "monitor/wizard/SetupPageParts.h"
#include "monitor/wizard/SetupPages.h"
#include "monitor/wizard/SetupStartPage.h"
#include "monitor/wizard/WizardFailure.h"

namespace {

constexpr char kInitialConfigurationFailed[] = "Error during initial configuration";
constexpr char kConfiguringWizardFailed[] = "Error configuring wizard";

}  // namespace

// ---- flows

int FirstTimeNextPageId(int currentPage, const FirstTimeFlowState& s) {
  // Disk choices that need no further password end here: a current disk with vaults leads to the
  // existing backups, one without leads straight to the schedule.
  const int backupTest = s.hasVaults ? kExistingBackupsPage : kBackupSchedulePage;
  switch (currentPage) {
    case KDMWizard::kNoPage:
      return kSetupStartPage;
    case kSetupStartPage:
    case kProxyConfigurePage:
      // From the proxy page this returns the same page again, which repeats it until a test
      // succeeds.
      if (!s.connected) return kProxyConfigurePage;
      // The order keeps requests to the service down: detected accounts are looked up when the
      // account page is not due anyway, and existing disks when no account was detected. An empty
      // function that is reached would throw, so a state built by hand must fill those on its
      // path.
      if (s.askStorageAccount || s.hasDetectedAccounts()) return kAmazonAccountPage;
      if (s.foundExistingDisks()) return kExistingBucketsPage;
      return kCreateBucketPage;
    case kAmazonAccountPage:
      return kExistingBucketsPage;
    case kExistingBucketsPage:
      if (s.createNewDisk) return kCreateBucketPage;
      // The password check runs for these two types alone. A btLegacy disk goes to its own
      // password page unchecked, and other types go on to the backup pages.
      if ((s.bucketType == btAdv || s.bucketType == btAdvCF) && s.passwordRequired()) return kExistingPassword2Page;
      if (s.bucketType == btLegacy) return kExistingPassword1Page;
      return backupTest;
    case kCreateBucketPage:
      // For example, a new disk with highSecurity and no vaults goes from here to
      // kNewPasswordPage, then kBackupSchedulePage, then kCompletePage.
      return s.highSecurity ? kNewPasswordPage : backupTest;
    case kNewPasswordPage:
    case kExistingPassword1Page:
    case kExistingPassword2Page:
      return backupTest;
    case kBackupSchedulePage:
      return kCompletePage;
    case kExistingBackupsPage:
      return s.backupBucketBacksUp ? kBackupSchedulePage : kCompletePage;
    case kCompletePage:
      return KDMWizard::kNoPage;
    default:
      KD_THROW(xAssertFailed, "0 && currentPage");
  }
}

// With highSecurity the path is create, password, complete; without it, create, complete. Backup
// pages do not occur in this flow.
int AddBucketNextPageId(int currentPage, bool highSecurity) {
  switch (currentPage) {
    case KDMWizard::kNoPage:
      return kCreateBucketPage;
    case kCreateBucketPage:
      return highSecurity ? kNewPasswordPage : kCompletePage;
    case kNewPasswordPage:
      return kCompletePage;
    case kCompletePage:
      return KDMWizard::kNoPage;
    default:
      KD_THROW(xAssertFailed, "0 && currentPage");
  }
}

// ---- the first-time wizard

KDMFirstTimeSetupWizard::KDMFirstTimeSetupWizard(wxWindow* parent, IKDManager* m,
                                                 const WizardRelayAccount* relayAccount)
    : KDMSetupWizard(parent, relayAccount) {
  // The base constructor receives no manager, so m reaches the wizard through this call. The pages
  // below are built with the manager member and must come after it.
  ReadPlatform(m);
  wizardBuckets.push_back(std::make_unique<WizardBucket>(this));
  // A borrowed pointer: wizardBuckets owns the disk. Growing the vector does not move the disk,
  // but removing this entry would leave currentBucket dangling.
  currentBucket = wizardBuckets.front().get();
  AddPage(kSetupStartPage, new SetupStartPage(this, manager));
  AddPage(kProxyConfigurePage, new ProxyConfigurePage(this, manager));
  AddPage(kAmazonAccountPage, new AmazonAccountPage(this, manager));
  for (int id : {kExistingBucketsPage, kExistingPassword1Page, kExistingPassword2Page, kCreateBucketPage,
                 kNewPasswordPage, kBackupSchedulePage, kExistingBackupsPage}) {
    KDMSetupWizardPage* page = CreateDiskSetupPage(this, manager, id);
    AddPage(id, page ? page : new PlainSetupPage(this, manager, id, SetupPageTitle(id)));
  }
  AddPage(kCompletePage, new CompletePage(this, manager, 0));
  SizePageArea();
}

KDMSetupWizardPage* KDMFirstTimeSetupWizard::Page(int id) const {
  // The cast is unchecked, so whatever is registered with AddPage must derive from
  // KDMSetupWizardPage.
  return static_cast<KDMSetupWizardPage*>(PageById(id));
}

FirstTimeFlowState KDMFirstTimeSetupWizard::FlowState() {
  // Plain values are copied now, while the three functions run later and capture this, so the
  // state must not outlive the wizard.
  FirstTimeFlowState s;
  s.connected = connected;
  s.askStorageAccount = !loginKnown;
  s.createNewDisk = createNewDisk;
  s.bucketType = currentBucket->bucketType;
  s.highSecurity = currentBucket->highSecurity;
  // A null list, as after a failed query in WizardBucket::Apply, counts as no vaults.
  s.hasVaults = currentBucket->vaults && !currentBucket->vaults->empty();
  const WizardBucket* backup = FindBucketWithBackupJob();
  s.backupBucketBacksUp = backup && (backup->newBackup || backup->replaceBackup);
  s.hasDetectedAccounts = [this] { return HasDetectedAccounts(); };
  s.foundExistingDisks = [this] { return SearchExistingBuckets(); };
  s.passwordRequired = [this] { return currentBucket->IsPasswordRequired(); };
  return s;
}

int KDMFirstTimeSetupWizard::Run() {
  SetTitle(kTitle);
  const bool finished = RunWizard();
  // Cancelled, the setup leaves nothing: its caller deletes the configuration and stops
  // the service next. Ended because the monitor quits, it leaves nothing either (no disk
  // of it stays running unsaved, none in the storage): the deletion is waited for, as
  // the service may end with the monitor. Ended by a lost or taken-over link, nothing
  // can be reached.
  if (!finished && (cancelledByUser || (endedByQuit && endedByQuit()))) DiscardUnsavedBuckets(true);
  // Destruction is deferred, so RunFirstTimeSetup can still read the wizard's members after Run
  // returns.
  Destroy();
  return finished ? wxID_OK : wxID_CANCEL;
}

KDMFirstTimeServerSetupWizard::KDMFirstTimeServerSetupWizard(wxWindow* parent, IKDManager* m,
                                                             const WizardRelayAccount* relayAccount)
    : KDMFirstTimeSetupWizard(parent, m, relayAccount) {}

int KDMFirstTimeServerSetupWizard::GetNextPageId(int currentPage) {
  return FirstTimeNextPageId(currentPage, FlowState());
}

int KDMFirstTimeServerSetupWizard::Run() {
  // Nothing logs in before the first page: the service starts once the account is known.
  try {
    Init();
  } catch (KDException& e) {
    // The base Run, which would otherwise destroy the window, is not reached on this path, so it
    // is done here.
    KDM_REPORT_FAILURE(e, kInitialConfigurationFailed);
    Destroy();
    return wxID_CANCEL;
  }
  return KDMFirstTimeSetupWizard::Run();
}

// ---- the add-online-disk wizard

KDMAddBucketWizard::KDMAddBucketWizard(wxWindow* parent, IKDManager* m, const WizardRelayAccount* relayAccount)
    : KDMSetupWizard(parent, relayAccount) {
  ReadPlatform(m);
  wizardBuckets.push_back(std::make_unique<WizardBucket>(this));
  currentBucket = wizardBuckets.front().get();
  AddPage(kCreateBucketPage, CreateDiskSetupPage(this, manager, kCreateBucketPage));
  AddPage(kNewPasswordPage, CreateDiskSetupPage(this, manager, kNewPasswordPage));
  AddPage(kCompletePage, new CompletePage(this, manager, 1));
  SizePageArea();
  try {
    std::unique_ptr<GlobalConfig> config = manager->GetActiveConfiguration();
    // The new disk starts out on the first configured storage account; without one it gets account
    // type 3 and no access key from here.
    if (config->amazonAccounts.Count() > 0) {
      currentBucket->accountType = atAmazonPersonal;
      currentBucket->accessKey = config->amazonAccounts.First()->accessKey.value;
    } else {
      currentBucket->accountType = 3;
    }
    // A relay login takes precedence over the account name in the service's configuration.
    accountName = hasRelay ? relay.userName : config->loginAccount.userName.value;
  } catch (KDException& e) {
    // A failure is reported but does not stop the wizard: the disk type and the initialized flag
    // below are set either way.
    KDM_REPORT_FAILURE(e, kConfiguringWizardFailed);
  }
  currentBucket->bucketType = btAdv;
  initialized = true;
}

int KDMAddBucketWizard::GetNextPageId(int currentPage) {
  return AddBucketNextPageId(currentPage, currentBucket->highSecurity);
}

int KDMAddBucketWizard::Run(int& bucketID) {
  SetTitle(kTitle);
  const bool finished = RunWizard();
  // A disk made on the way would stay running unsaved: it is removed again, and deleted
  // from the storage.
  if (!finished) DiscardUnsavedBuckets(false);
  bucketID = currentBucket->bucketID;
  Destroy();
  return finished ? wxID_OK : wxID_CANCEL;
}

// ---- what the callers use

FirstTimeSetupResult RunFirstTimeSetup(wxWindow* parent, IKDManager& manager, const WizardRelayAccount* relay,
                                       std::function<bool()> endedByQuit) {
  auto* wizard = new KDMFirstTimeServerSetupWizard(parent, &manager, relay);
  // Must be set before Run, which asks it once the pages have ended unfinished.
  wizard->endedByQuit = std::move(endedByQuit);
  FirstTimeSetupResult result;
  result.result = wizard->Run();
  // Read before the wizard's deferred destruction.
  result.restoreAfterSetup = wizard->restoreAfterSetup;
  // The disk id stays 0 unless setup finished, a restore was chosen and a disk with a backup job
  // exists.
  if (result.result == wxID_OK && result.restoreAfterSetup)
    if (const WizardBucket* backup = wizard->FindBucketWithBackupJob()) result.restoreBucketID = backup->bucketID;
  return result;
}

int RunAddBucketWizard(wxWindow* parent, IKDManager& manager, const WizardRelayAccount* relay, int& bucketID) {
  auto* wizard = new KDMAddBucketWizard(parent, &manager, relay);
  return wizard->Run(bucketID);
}
