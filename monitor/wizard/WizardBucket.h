// WizardBucket: one online disk being set up by a setup wizard, and the operations that
// hand it to the service (add it early to check it, add it for good at Finish, remove it
// again). Every effect goes through the wizard's manager proxy. User-interface thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "foundation/base/CStr.h"
#include "foundation/base/KestrelArray.h"
#include "service/surface/IKDManager.h"

class FoundBucketInfo;
class KDMSetupWizard;

class WizardBucket {
 public:
  // Apply in full (at Finish); any other mode is a check (the pages pass kApplyCheck).
  static constexpr int kApplyCheck = 0;
  static constexpr int kApplyFull = 1;
  // The drive setting that means "no drive".
  static constexpr char kDriveDisabled[] = "(Disabled)";

  explicit WizardBucket(KDMSetupWizard* wizard);
  virtual ~WizardBucket();
  WizardBucket(const WizardBucket&) = delete;
  WizardBucket& operator=(const WizardBucket&) = delete;

  // A BucketConfig from the bucket's settings (set-if-changed) on the given one or a new
  // default one (owned by the caller); in full mode also the drive value for the
  // wizard's platform. Null when there is no name, or a stored account without key.
  BucketConfig* MakeBucketConfig(BucketConfig* existing, int mode) const;
  // Removes the disk added before (if any) and adds it again with the bucket's settings;
  // in full mode also adds a new backup job; reads the vaults of 2.0-format disks. The
  // disk's bucketID, 0 when nothing was added. Failures are shown (a rejected password in
  // check mode silently) and answer 0; a failure of the removal passes to the caller.
  int Apply(int mode);
  // Whether the service refuses the password for the disk, asked again only when the
  // access key, disk name, the wizard's proxy or the password changed since the last
  // question. Failures pass to the caller.
  bool IsPasswordRequired();
  // Forgets the disk: removes a disk added before from the service ("mgr.RemoveBucket").
  // A failure of the removal passes to the caller.
  void Reset();
  // Gives the disk a backup job (a new one with its defaults, named after the computer,
  // of the block type for the 2.0 formats; an existing job is kept) or takes it away.
  void SetBackupEnabled(bool enable);

  // What CreateBucket did.
  enum class Created {
    kMade,       // the disk exists in the storage and in the service
    kRefused,    // the service refused or failed (the reason was shown)
    kNameTaken,  // another disk has the name (nameRefusal says so): another name is needed
  };
  // Creates a new online disk of this bucket's type, account and location in the storage
  // account, adds it to the service and, when the bucket has a password, sets it. Once
  // this bucket made a disk of that name (the user came back to the page, or the adding
  // failed before), that disk is kept: only added again, or its password changed when
  // another was typed. A disk made before under another name is removed and deleted
  // first. Failures of the adding other than a name in use pass to the caller.
  Created CreateBucket(const CStr& name);
  // Deletes the disk CreateBucket made from the storage ("mgr.DeleteBucket") and forgets
  // it: for a disk the wizard does not finish, once the service no longer holds it
  // (Reset). False when there was none; failures pass to the caller.
  bool DeleteMadeDisk();
  // Takes over an existing disk the account service listed.
  void SetFromFoundBucket(const FoundBucketInfo& found);
  // Back to an undecided new disk (no name or password), in the storage account given
  // on the account page if there was one.
  void ResetForNewDisk();

  KDMSetupWizard* const wizard;
  int accountType = 3;  // BucketAccountType; 3: not chosen yet
  CStr accessKey;
  CStr givenAccessKey;  // the account stored on the account page; empty when none was given
  CStr bucketName;
  int bucketAccess = 3;
  CStr password;      // the disk's password or personal key
  CStr networkDrive;  // kDriveDisabled counts as none
  KestrelStringArray decryptionKeys{50, 25};
  bool highSecurity = false;
  bool encryptFilenames = false;
  int bucketType = 2;  // BucketType
  int location = 0;
  int bucketID = 0;      // 0: not added
  CStr createdName;      // the name CreateBucket made and added a disk for; empty when none
  CStr createdPassword;  // the password that disk has
  // The disk CreateBucket made in the storage, as the service answered, and the name it
  // was made under; it stays this run's to delete until the wizard finishes. Null when
  // none.
  std::unique_ptr<BucketConfig> madeDisk;
  CStr madeName;
  // Why CreateBucket answered kNameTaken, in a sentence that says what to do (UTF-8), for
  // the create page to show beside the name; the page clears it once shown.
  std::string nameRefusal;
  int bucketDisabledFeatures = -9;
  bool newBackup = false;
  bool replaceBackup = false;
  CStr vaultGUID;
  // The inputs of the last password question and its answer.
  CStr checkedAccessKey, checkedBucketName, checkedProxyURL, checkedPassword;
  bool passwordChecked = false;
  bool passwordRejected = false;
  std::unique_ptr<BucketConfig> bucketConfig;  // what was last handed to the service
  std::unique_ptr<BackupJobConfig> backupJob;  // the job to add; null for none
  std::unique_ptr<std::vector<BackupVaultInfo>> vaults;
};
