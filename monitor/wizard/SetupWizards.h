// The two setup wizards and their page flows:
// - the first-time setup wizard (KDMFirstTimeServerSetupWizard), which the application
//   runs when the service has no usable configuration: it has the service log in and
//   start, walks its pages and on Finish has the service add and save everything;
// - the add-online-disk wizard (KDMAddBucketWizard), which the configure dialog runs to
//   create one more online disk.
// RunFirstTimeSetup and RunAddBucketWizard are what their callers use. User-interface
// thread.
#pragma once

#include <functional>

#include "monitor/wizard/KDMSetupWizard.h"

class CompletePage;
class KDMSetupWizardPage;

// What the flows read of the wizard, so that they can be stated (and tested) as tables.
// The two checks that ask the service are functions the wizard caches.
struct FirstTimeFlowState {
  bool connected = false;
  // No login to the account service is known: the storage account page comes first.
  bool askStorageAccount = false;
  bool createNewDisk = false;
  int bucketType = 2;
  bool highSecurity = false;
  bool hasVaults = false;  // the current disk's vault list has an entry
  // The first disk with a backup job exists and starts a new backup or continues one.
  bool backupBucketBacksUp = false;
  std::function<bool()> hasDetectedAccounts;
  std::function<bool()> foundExistingDisks;
  std::function<bool()> passwordRequired;
};

// The next page of the first-time flow after currentPage (0: the first page; 0 back:
// Finish). An unknown page throws xAssertFailed "0 && currentPage".
int FirstTimeNextPageId(int currentPage, const FirstTimeFlowState& state);
// The same for the add-online-disk flow.
int AddBucketNextPageId(int currentPage, bool highSecurity);

class KDMFirstTimeSetupWizard : public KDMSetupWizard {
 public:
  static constexpr char kTitle[] = "Kestrel Disk Server Edition First Time Setup";

  KDMFirstTimeSetupWizard(wxWindow* parent, IKDManager* manager, const WizardRelayAccount* relay);

  bool IsInitialized() override { return initialized; }
  virtual int Run();

  // Set by the existing-backups page when the user chose to restore a computer backup.
  bool restoreAfterSetup = false;
  // Asked when the wizard ended unfinished without the user's cancel: true when the
  // application ended it because the monitor quits (the service still answers), as
  // against a lost or taken-over link. Unset: never.
  std::function<bool()> endedByQuit;

  KDMSetupWizardPage* Page(int id) const;

 protected:
  FirstTimeFlowState FlowState();
};

class KDMFirstTimeServerSetupWizard : public KDMFirstTimeSetupWizard {
 public:
  KDMFirstTimeServerSetupWizard(wxWindow* parent, IKDManager* manager, const WizardRelayAccount* relay);

  int GetNextPageId(int currentPage) override;
  // Logs in, starts the service, reads the account, then runs the pages; wxID_OK when
  // setup finished, wxID_CANCEL otherwise. The window is destroyed (deferred) at the end.
  int Run() override;
};

class KDMAddBucketWizard : public KDMSetupWizard {
 public:
  static constexpr char kTitle[] = "Create an Online Disk";

  KDMAddBucketWizard(wxWindow* parent, IKDManager* manager, const WizardRelayAccount* relay);

  int GetNextPageId(int currentPage) override;
  bool IsFirstTimeSetup() override { return false; }
  bool IsInitialized() override { return true; }
  // wxID_OK when the disk was added (bucketID: its id) or wxID_CANCEL (bucketID: the id
  // of a disk made before the cancel, which is then removed again, else 0). The window is
  // destroyed (deferred) at the end.
  int Run(int& bucketID);
};

// What the application needs after the first-time setup.
struct FirstTimeSetupResult {
  int result = 5101;  // wxID_OK when setup finished
  bool restoreAfterSetup = false;
  int restoreBucketID = 0;  // the disk carrying the backup to restore, 0 for none
};

// Runs the first-time setup wizard over the manager proxy (relay: the relay login when
// the monitor holds a relay connection, else null; endedByQuit: as the wizard's, may be
// empty).
FirstTimeSetupResult RunFirstTimeSetup(wxWindow* parent, IKDManager& manager, const WizardRelayAccount* relay,
                                       std::function<bool()> endedByQuit = {});
// Runs the add-online-disk wizard; wxID_OK with the new disk's id, else wxID_CANCEL. The
// caller reloads its configuration whatever the result.
int RunAddBucketWizard(wxWindow* parent, IKDManager& manager, const WizardRelayAccount* relay, int& bucketID);
