/*
 * Keeps one online disk of a setup wizard in step with the service: choices made on the pages
 * become a configuration, which is added to the service and taken back when it is replaced. Apply
 * adds a disk straight from those choices, while CreateBucket first has a new one made in the
 * storage and then adds it. Both keep bucketConfig as a local copy with the id the service gave,
 * and Reset removes the disk by that id. A newly made disk is also remembered in madeDisk, since
 * deleting it from the storage is a separate call.
 */
#include "monitor/wizard/WizardBucket.h"

#include <wx/msgdlg.h>

#include <string>
#include <string_view>

#include "config/BucketNames.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelPortSystem.h"
#include "monitor/wizard/DiskNameUse.h"
#include "monitor/wizard/KDMSetupWizard.h"
#include "monitor/wizard/WizardFailure.h"
#include "net/services/FoundBucketInfo.h"

namespace {

constexpr char kAddBucketFailed[] =
    "Error adding online disk to configuration; please contact Kestrel Disk Server Edition support.";
constexpr char kAddJobFailed[] =
    "Error adding backup job to online disk; please contact Kestrel Disk Server Edition support.";
constexpr char kCreateFailed[] = "Online disk creation failed";
constexpr char kNameInUse[] = "That online disk name is already in use. Type another name for the new disk.";
constexpr char kPasswordNotSet[] =
    "The online disk was created, but the service did not accept its password. Please try again.";
constexpr char kVaultsFailed[] =
    "Error querying existing online disk info; please contact Kestrel Disk Server Edition support.";

}  // namespace

WizardBucket::WizardBucket(KDMSetupWizard* owner) : wizard(owner) {}

WizardBucket::~WizardBucket() = default;

// With existing given, that object is filled in place and returned, and its owner stays the same;
// with null, the caller owns the new object. A null result means the name, or the key of a
// personal account, is empty, and existing is then untouched.
BucketConfig* WizardBucket::MakeBucketConfig(BucketConfig* existing, int mode) const {
  if (bucketName.IsEmpty() || (accountType == atAmazonPersonal && accessKey.IsEmpty())) return nullptr;
  BucketConfig* config = existing ? existing : new BucketConfig();
  config->accountType.Set(static_cast<BucketAccountType>(accountType));
  config->accessKey.Set(accessKey);
  config->bucketName.Set(bucketName);
  config->bucketAccess.Set(bucketAccess);
  config->encryptionKey.Set(password);
  config->bucketDisabledFeatures.Set(
      accountType == atAmazonPersonal ? OwnAccountDisabledFeatures(bucketDisabledFeatures) : bucketDisabledFeatures);
  // The network drive is set in full mode alone, so a configuration built for a check carries no
  // drive choice.
  if (mode == kApplyFull)
    config->networkDrive.Enable(wizard->platform, networkDrive == kDriveDisabled ? "" : networkDrive.c_str());
  return config;
}

void WizardBucket::Reset() {
  bucketID = 0;
  createdName.Clear();
  if (bucketConfig) {
    // A configuration the service refused to add has no id and nothing to remove.
    if (bucketConfig->bucketID.value != 0) wizard->manager->RemoveBucket(bucketConfig->bucketID.value);
    bucketConfig.reset();
  }
}

// Returns the new id, or 0 when the disk is incomplete or was not added. The earlier disk is
// removed first, so calling this again replaces it instead of adding a second one; that happens
// even if the new choices turn out incomplete.
int WizardBucket::Apply(int mode) {
  Reset();
  bucketConfig.reset(MakeBucketConfig(nullptr, mode));
  if (!bucketConfig) return 0;
  if (decryptionKeys.Count() > 0) {
    KestrelStringArray keys(bucketConfig->decryptionKeys.value);
    keys.AppendAll(decryptionKeys);
    bucketConfig->decryptionKeys.Set(keys);
  }
  try {
    // The service receives its own copy; the one kept here records the id that Reset needs.
    bucketID = wizard->manager->AddBucket(std::make_unique<BucketConfig>(*bucketConfig, true));
    bucketConfig->bucketID.Set(bucketID);
  } catch (KDException& e) {
    // The service took nothing: nothing to remove later.
    bucketConfig.reset();
    // Outside full mode a wrong password is an expected answer and gives 0 without a message.
    if (mode != kApplyFull && e.FindCode(xIncorrectBucketPassword)) return 0;
    KDM_REPORT_FAILURE(e, kAddBucketFailed);
    return 0;
  }
  if (mode == kApplyFull && backupJob && newBackup) {
    try {
      // An id of 0 is turned into an exception so that both kinds of failure reach the same
      // message. The disk itself stays added and its id is still returned.
      if (wizard->manager->AddBackupJob(bucketID, std::make_unique<BackupJobConfig>(*backupJob, true)) == 0)
        KD_THROW(xFailed, "The service could not be reached to add the backup job.");
    } catch (KDException& e) {
      KDM_REPORT_FAILURE(e, kAddJobFailed);
    }
  }
  // The list is dropped before the query, so after a failure it stays null instead of showing the
  // vaults of an earlier disk.
  vaults.reset();
  if (bucketType == btAdv || bucketType == btAdvCF) {
    try {
      vaults = std::make_unique<std::vector<BackupVaultInfo>>(wizard->manager->GetBackupVaultList(bucketID));
    } catch (KDException& e) {
      KDM_REPORT_FAILURE(e, kVaultsFailed);
    }
  }
  return bucketID;
}

bool WizardBucket::IsPasswordRequired() {
  // The last answer is reused while key, name, proxy and password are all unchanged, as the page
  // flow may ask repeatedly. Retyping the password, for example, makes the comparison fail and the
  // service is asked again.
  const CStr& proxy = wizard->proxyURL;
  if (passwordChecked && accessKey == checkedAccessKey && bucketName == checkedBucketName && proxy == checkedProxyURL &&
      password == checkedPassword)
    return passwordRejected;
  std::unique_ptr<BucketConfig> config(MakeBucketConfig(nullptr, kApplyCheck));
  // An incomplete disk counts as needing no password, and that answer is not cached.
  if (!config) return false;
  try {
    passwordRejected = !wizard->manager->CheckBucketPassword(*config, password.c_str());
  } catch (KDException& e) {
    // The values compared above are stored after a successful check, so an exception leaves the
    // former answer paired with the inputs it belongs to.
    KD_RETHROW(e);
  }
  checkedAccessKey = accessKey;
  checkedBucketName = bucketName;
  checkedProxyURL = proxy;
  checkedPassword = password;
  passwordChecked = true;
  return passwordRejected;
}

void WizardBucket::SetBackupEnabled(bool enable) {
  if (!enable) {
    backupJob.reset();
    return;
  }
  // An existing job keeps its settings when backup is enabled again; disabling discards them.
  if (backupJob) return;
  auto job = std::make_unique<BackupJobConfig>();
  job->jobName.Set(GetComputerName());
  // The job type follows the disk type at this moment, so bucketType has to be set before the job
  // is made.
  job->backupJobType.Set(bucketType == btAdv || bucketType == btAdvCF ? bjBlock : bjSimple);
  backupJob = std::move(job);
}

// Can be called again after a failure and picks up where the last attempt stopped. If "docs" was
// made but could not be added, a second call with "docs" skips the making and adds it; a call with
// "docs2" first removes and deletes the "docs" disk, then makes a new one.
WizardBucket::Created WizardBucket::CreateBucket(const CStr& name) {
  // The disk is already made and added under this name, so at most its password has to change.
  if (bucketID != 0 && !createdName.IsEmpty() && createdName == name) {
    if (password == createdPassword) return Created::kMade;
    if (!wizard->manager->ChangeBucketPassword(bucketID, createdPassword.c_str(), password.c_str(), encryptFilenames,
                                               nullptr)) {
      wxMessageBox(kPasswordNotSet, kCreateFailed, wxOK | wxICON_ERROR);
      return Created::kRefused;
    }
    createdPassword = password;
    return Created::kMade;
  }
  createdName.Clear();
  nameRefusal.clear();
  bucketID = 0;
  // A disk made under another name before (its adding failed, then another name was
  // typed) is not this run's disk any more.
  if (madeDisk && madeName != name) {
    Reset();
    DeleteMadeDisk();
  }
  if (!madeDisk) {
    std::unique_ptr<BucketConfig> made;
    try {
      made = wizard->manager->CreateBucket(bucketType, accountType, name.c_str(), location, accessKey.c_str());
      if (!made) KD_THROW(xFailed, "The service made no online disk.");
    } catch (KDException& e) {
      if (e.code == xFileExists) {
        // Another computer took the name since the page looked: the account's disks are
        // listed anew when the page is left next.
        wizard->foundBuckets.reset();
        nameRefusal = DiskNameTakenText(DiskNameUse::kOnTheAccount, wizard->IsFirstTimeSetup());
        return Created::kNameTaken;
      }
      // The details are compared by their ending. The size test must come first, because for a
      // shorter text the subtraction would wrap around and substr would throw.
      const std::string_view details = e.errorDetails.View();
      constexpr std::string_view kTaken = "BucketAlreadyExists";
      if (e.code == xHTTPBadResult && details.size() >= kTaken.size() &&
          details.substr(details.size() - kTaken.size()) == kTaken) {
        nameRefusal = kNameInUse;
        return Created::kNameTaken;
      }
      KDM_REPORT_FAILURE(e, kCreateFailed);
      return Created::kRefused;
    }
    // From here on the disk exists in the storage. Keeping it lets a later attempt reuse it, or
    // delete it if the name changes.
    madeDisk = std::move(made);
    madeDisk->accountType.Set(static_cast<BucketAccountType>(accountType));  // where it was made
    madeName = name;
  }
  // The service's name for the disk is used from now on, while madeName keeps the typed one for
  // comparison with the next attempt.
  bucketName = madeDisk->bucketName.value;
  // For these account types the key comes from the service; a personal account keeps the key
  // already chosen.
  if (accountType == atAmazonHosted || accountType == atCloudFiles) accessKey = madeDisk->accessKey.value;
  // A disk added before (an earlier attempt) is replaced by the new one.
  Reset();
  bucketConfig = std::make_unique<BucketConfig>(*madeDisk, true);
  KD_ASSERT_TEXT(MakeBucketConfig(bucketConfig.get(), kApplyCheck) != nullptr, "bucketConfig != NULL");
  try {
    bucketID = wizard->manager->AddBucket(std::make_unique<BucketConfig>(*bucketConfig, true));
    bucketConfig->bucketID.Set(bucketID);
    if (!password.IsEmpty() && !wizard->manager->ChangeBucketPassword(bucketID, password.c_str(), password.c_str(),
                                                                      encryptFilenames, nullptr)) {
      // createdName is still empty here, so the next attempt does not take the shortcut at the
      // top: it removes this disk from the service and adds the same madeDisk again.
      wxMessageBox(kPasswordNotSet, kCreateFailed, wxOK | wxICON_ERROR);
      return Created::kRefused;
    }
  } catch (KDException& e) {
    // A disk reported as not found because of a wrong password is treated as a name already in
    // use. Other errors go on to the caller.
    const KDException* notFound = e.FindCode(xBucketNotFound);
    if (notFound && notFound->Inner() && notFound->Inner()->FindCode(xIncorrectBucketPassword)) {
      nameRefusal = kNameInUse;
      return Created::kNameTaken;
    }
    KD_RETHROW(e);
  }
  // Recorded after everything succeeded, since these two values allow the shortcut on the next
  // call.
  createdName = name;
  createdPassword = password;
  return Created::kMade;
}

bool WizardBucket::DeleteMadeDisk() {
  if (!madeDisk) return false;
  // Ownership is taken out before the request, so if DeleteBucket throws, the disk is already
  // forgotten and is not tried again. True therefore means that there was a disk to delete.
  std::unique_ptr<BucketConfig> made = std::move(madeDisk);
  madeName.Clear();
  wizard->manager->DeleteBucket(made->accountType.value, made->bucketName.value.c_str(), made->accessKey.value.c_str());
  return true;
}

void WizardBucket::SetFromFoundBucket(const FoundBucketInfo& found) {
  bucketName = found.fileName;
  bucketAccess = found.access;
  password = found.password;
  accountType = found.accountType;
  accessKey = found.accessKey;
  bucketType = found.type;
  bucketDisabledFeatures = found.disabledFeatures;
  // The list belonged to the disk described before; keeping it would send the page flow to the
  // wrong backup page.
  vaults.reset();
}

void WizardBucket::ResetForNewDisk() {
  bucketName = "";
  password = "";
  // Clears what a found disk may have left behind and returns to the key the wizard was given.
  // That key also decides the account type: personal when present, 3 when empty.
  accessKey = givenAccessKey;
  bucketAccess = 3;
  bucketDisabledFeatures = kNewDiskDisabledFeatures;
  accountType = givenAccessKey.IsEmpty() ? 3 : atAmazonPersonal;
  bucketType = btAdv;
  vaults.reset();
}
