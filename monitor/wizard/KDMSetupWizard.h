// The setup wizards' common core: KDMSetupWizard holds everything the pages collect
// (the disks being set up, the account, the connection test's result) and finishes by
// handing the disks and backup jobs to the service and having it save;
// KDMSetupWizardPage is the page base with the standard frame (white header with the
// title and the page's picture, a body sizer below). The wizards never write the
// settings file: every effect goes through the manager proxy. User-interface thread.
#pragma once

#include <wx/bitmap.h>
#include <wx/ctrlsub.h>
#include <wx/sizer.h>

#include <memory>
#include <vector>

#include "foundation/base/CStr.h"
#include "monitor/wizard/KDMWizard.h"
#include "monitor/wizard/WizardBucket.h"
#include "net/services/KDWebServices.h"
#include "service/surface/IKDManager.h"

class GlobalConfig;

// The relay connection's login, when the monitor manages the service through the relay:
// the wizards prefer it to the configuration's ticket and user name.
struct WizardRelayAccount {
  CStr ticket;
  CStr userName;
};

// The page ids of the setup wizards.
enum SetupPageId {
  kSetupStartPage = 3,
  kProxyConfigurePage = 4,
  kAmazonAccountPage = 5,
  kExistingBucketsPage = 9,
  kCreateBucketPage = 10,
  kNewPasswordPage = 11,
  kExistingPassword1Page = 12,
  kExistingPassword2Page = 13,
  kBackupSchedulePage = 14,
  kExistingBackupsPage = 19,
  kCompletePage = 21,
};

class KDMSetupWizard : public KDMWizard {
 public:
  // relay: the relay login when the monitor holds a relay connection, else null (copied).
  KDMSetupWizard(wxWindow* parent, const WizardRelayAccount* relay);
  ~KDMSetupWizard() override;

  // Stores the manager and reads the service's platform (and its OS version); a failure
  // is shown ("Error obtaining platform from service.") and leaves zeros.
  void ReadPlatform(IKDManager* manager);

  // Adds every disk for good, takes over the chosen existing backups, has the service
  // save. 1 done, 2 failed; on failure the disks added in this run are removed again.
  int OnFinish() override;
  // The history's tail, except that the create page is not returned to once it made the
  // disk (a high-security disk is made when the password page is left) and the complete
  // page has no Back.
  int GetPrevPageId(int currentPage) override;

  // The account service reported storage accounts for the login.
  virtual bool HasDetectedAccounts();
  // The one search for the account's existing disks (cached once it succeeded); true
  // when disks were found. error, when given, receives a failure (owned by the caller).
  virtual bool SearchExistingBuckets(std::unique_ptr<KDException>* error = nullptr);
  virtual CStr GetDefaultBucketName();
  virtual bool IsFirstTimeSetup() { return true; }
  // The configuration holds a login to the account service (user name or password).
  static bool LoginStored(const GlobalConfig& config);
  // Reads the account name and whether a login is known; failures pass on.
  virtual void Init();
  // Once: logs in when a login is known, starts the service, and reads the storage
  // accounts the account service holds for the login. Failures pass on (and it is
  // tried again next time).
  void StartService();
  // StartService; a failure is shown and answers false.
  bool StartServiceShowingFailure();
  virtual bool IsInitialized() = 0;

  // The first disk with a backup job, or null.
  WizardBucket* FindBucketWithBackupJob() const;
  // True when a disk has a backup job; otherwise gives one to the first disk that allows
  // backups (named after this computer, a vault job on 2.0-format disks). False when no
  // disk allows backups.
  bool EnsureBackupJob();
  // Removes the disks this run added to the service but did not save, and deletes from
  // the storage each disk this run made there once the service let go of it (a disk
  // that was there before is never deleted): after a failed finish, or a cancel after
  // a disk was made. With waitForDeletion it waits (at most kDeletionWaitSeconds) until
  // the service's deletions have ended, for a caller that stops the service next.
  // Failures are shown.
  void DiscardUnsavedBuckets(bool waitForDeletion);
  static constexpr int kDeletionWaitSeconds = 60;

  IKDManager* manager = nullptr;
  int platform = 0;
  int windowsVersion = 0;
  int macVersion = 0;
  CStr accountName;
  bool createNewDisk = false;
  CStr newDiskName;
  CStr proxyURL;
  bool initialized = false;
  // A login to the account service is stored (or the relay gave one). Without it the
  // user's own storage account is asked for first.
  bool loginKnown = false;
  bool serviceStarted = false;
  // The service reaches the storage over HTTPS (its active configuration's useSSL, which
  // tells its s3UseHTTPS setting); read by Init and by the create page.
  bool s3UsesHTTPS = true;
  std::unique_ptr<FoundAwsAccountList, OwningListDeleter<FoundAwsAccountList>> detectedAccounts;
  std::vector<std::unique_ptr<WizardBucket>> wizardBuckets;
  FoundBucketListPtr foundBuckets;
  bool connected = false;
  CStr connectionError;
  WizardBucket* currentBucket = nullptr;
  bool hasRelay = false;
  WizardRelayAccount relay;
  // The configuration was saved by this run's finish.
  bool saved = false;
  // The user cancelled the wizard (its Cancel button, Escape or the close box), as
  // against the application ending it (the monitor quits, the link is lost).
  bool cancelledByUser = false;

 protected:
  // Gives the page area its minimum size and the wizard's (negative) border.
  void SizePageArea();
};

class KDMSetupWizardPage : public KDMWizardPage {
 public:
  KDMSetupWizardPage(KDMSetupWizard* wizard, IKDManager* manager);

  // Builds the page's controls below the standard frame (the base builds the frame).
  virtual void CreateControls() { CreateFrame(); }
  virtual wxString GetTitle() const { return "None"; }
  virtual wxBitmap GetPageBitmap() const;

  // The page's picture: its right edge at x 768, its top at y 15.
  static constexpr int kPictureRight = 768;

  // Makes the list at least as wide as its widest entry plus margin (the margin alone
  // when empty), its height left free.
  static void FitChoiceWidth(wxControlWithItems* list, int margin);

 protected:
  void CreateFrame();

  IKDManager* manager;
  KDMSetupWizard* const wizard;
  WizardBucket*& currentBucket;
  wxBoxSizer* pageSizer = nullptr;
  wxBoxSizer* bodySizer = nullptr;
};

// The suggested name of a new disk: the account name's letters a-z (lower-cased, up to
// an at-sign), "disk" appended when fewer than 3.
CStr MakeDefaultBucketName(const CStr& accountName);
