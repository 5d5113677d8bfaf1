/*
 * Proves the configured account to the web service, keeps the ticket it returns and repeats this
 * on a schedule. Login gathers the identity text and usage flags into one request, stores the
 * ticket in the configuration and the request signer, saves, sets nextLoginTime_ and then
 * refreshes the managed disks. Tick compares that time with the caller's clock and goes through
 * Relogin, which turns a KDException into a new schedule or, for a refusal, a shutdown. A Login
 * called directly passes its exception to the caller instead.
 */
#include "service/login/AccountLogin.h"

#include <exception>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/services/KDWebServices.h"
#include "net/services/RemoteRequestSigner.h"
#include "service/login/AccountLoginHost.h"

namespace {

// Failures after which the next re-login waits the full interval rather than a minute:
// a refused login (xAccountLoginFailed) and the codes 35 and 64.
constexpr int kLateRetryCodes[] = {35, xAccountLoginFailed, 64};

bool RetriesLate(int code) {
  for (int c : kLateRetryCodes)
    if (c == code) return true;
  return false;
}

}  // namespace

// Asks with the ticket stored in the configuration, so Login must have set the new one before the
// refresh gets here.
FoundBucketList* AccountLoginHost::GetBucketList(const GlobalConfig& config) {
  return KDWebServices::GetBucketList(config.loginTicket.value.c_str(), &config.proxyServer, false, nullptr);
}

AccountLogin::AccountLogin(AccountLoginHost& host) : host_(host) {}

// Schedules are computed from this clock but compared with the time passed to Tick, so both must
// count the same seconds.
int64_t AccountLogin::WallNow() const { return clock_ ? clock_() : GetCurrentTime(); }

CStr AccountLogin::IdentityText(const GlobalConfig& config) {
  const ConfigAccount& account = config.loginAccount;
  if (!account.domain.value.IsEmpty())
    return CStr::Format("%s@%s", account.userName.value.c_str(), account.domain.value.c_str());
  // The first stored account only; one without an access key names nothing.
  for (const ConfigAmazonAccount* stored : config.amazonAccounts) {
    if (!stored->accessKey.value.IsEmpty()) return stored->accessKey.value;
    break;
  }
  return GetMachineID();
}

// Per-disk and per-job features are OR-ed together, while the "several" flags need the totals. For
// example, two disks, one of them a network drive with two jobs of type 1 and nothing else
// enabled, give 0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x400 = 0x48F.
int64_t AccountLogin::UsageFlags(const GlobalConfig& config) {
  int64_t flags = 0;
  int disks = 0;
  int jobs = 0;
  for (const BucketConfig* disk : config.buckets) {
    disks++;
    const int diskJobs = disk->backupJobs.Count();
    jobs += diskJobs;
    const bool networkDrive = disk->networkDrive.IsEnabled(GetPlatformType());
    if (networkDrive) flags |= kUsesNetworkDrive;
    // Both must hold for the same disk; a network drive beside another disk's backup does not
    // count.
    if (networkDrive && diskJobs > 0) flags |= kUsesNetworkDriveWithBackup;
    if (!disk->encryptionKey.value.IsEmpty()) flags |= kUsesEncryption;
    if (disk->syncConfig.Count() > 0) flags |= kUsesSyncFolders;
    for (const BackupJobConfig* job : disk->backupJobs) {
      if (job->networkShares.Count() > 0) flags |= kUsesNetworkShares;
      if (static_cast<int>(job->backupJobType.value) == 1) flags |= kUsesBackupType1;
      if (static_cast<int>(job->backupJobType.value) == 0) flags |= kUsesBackupType0;
    }
  }
  if (jobs > 0) flags |= kUsesBackup;
  // Jobs are summed over all disks, so two disks with one job each set this too.
  if (jobs > 1) flags |= kUsesSeveralBackups;
  if (disks > 1) flags |= kUsesSeveralDisks;
  if (config.proxyServer.enabled.value) flags |= kUsesProxy;
  if (config.uploadLimit.enableLimit.value || config.downloadLimit.enableLimit.value) flags |= kUsesRateLimit;
  return flags;
}

bool AccountLogin::NeedsLogin(const GlobalConfig& config) {
  // Either field alone is enough; with both empty and no disks the answer is false.
  if (!config.loginAccount.userName.value.IsEmpty() || !config.loginAccount.password.value.IsEmpty()) return true;
  for (const BucketConfig* disk : config.buckets)
    if (disk->accountType.value != atAmazonPersonal) return true;
  return false;
}

void AccountLogin::Login(bool firstLogin) {
  GlobalConfig* globalConfig = host_.ActiveConfig();
  KD_ASSERT(globalConfig);
  GlobalConfig& config = *globalConfig;
  if (!NeedsLogin(config)) {
    KD_LOG(3, "No account login stored; the online disks use their own storage accounts.\n");
    return;
  }

  // A named local keeps the text alive until the request has been sent.
  const CStr identity = IdentityText(config);
  KDLoginRequest request;
  request.domain = config.loginAccount.domain.value.c_str();
  request.userName = config.loginAccount.userName.value.c_str();
  request.password = config.loginAccount.password.value.c_str();
  request.requestTime = WallNow();
  request.reportUsage = true;
  request.computerName = config.computerName.value.c_str();
  request.identityText = identity.c_str();
  request.firstUse = firstLogin;
  request.usageFlags = UsageFlags(config);
  KDLoginResult result;
  const CStr ticket = KDWebServices::Login(request, &config.proxyServer, result);
  if (ticket.IsEmpty()) {
    const KDException* loginTicketException = result.exception.get();
    KD_ASSERT(loginTicketException != NULL);
    // Throws a copy, because the original belongs to the local result and goes away with it.
    throw KDException(*loginTicketException);
  }

  config.subAccountFlag.Set(result.isSubAccount);
  config.loginTicket.Set(ticket);
  host_.RequestSigner().SetLoginTicket(ticket.c_str());
  // An empty or unchanged name from the service leaves the stored one alone; a new one is set
  // before SaveConfig so that it is written with the ticket.
  if (!result.userName.IsEmpty() && result.userName != config.loginAccount.userName.value)
    config.loginAccount.userName.Set(result.userName);
  host_.SaveConfig(true);
  // Counted from the end of the login, not from requestTime.
  nextLoginTime_ = WallNow() + kReloginSeconds;

  RefreshManagedDisks(config);
}

void AccountLogin::RefreshManagedDisks(GlobalConfig& config) {
  // Declared outside the try so that the delete after the handlers also runs when the refresh
  // fails midway.
  FoundBucketList* list = nullptr;
  try {
    list = host_.GetBucketList(config);
    for (const FoundBucketInfo* found = list ? list->First() : nullptr; found; found = FoundBucketList::Next(found)) {
      for (BucketConfig* disk : config.buckets) {
        if (disk->bucketName.value != found->fileName) continue;
        disk->lastBackupValidationResult.Set(found->backupVaultActionRequired);
        // What the account allows is for the disks it manages; a user's own S3 disk
        // keeps its features.
        if (disk->accountType.value != atAmazonPersonal) disk->bucketDisabledFeatures.Set(found->disabledFeatures);
        disk->plusServer.Set(found->plusServer);
        disk->bucketAccess.Set(found->access);
        disk->backendBucketID.Set(CStr::Format("%d", found->bucketID));
        if (static_cast<int>(disk->accountType.value) == 2) disk->accessKey.Set(found->accessKey);
        break;
      }
    }
    // Runs after the loop, since it works from the disabled features just set there.
    host_.ApplyDisabledFeatures();
  } catch (const KDException&) {
    // The login stands; the disks keep their settings until the next one.
  } catch (const std::exception&) {
  }
  DeleteFoundBucketList(&list);
}

void AccountLogin::Tick(int64_t now) {
  // Zero means nothing is scheduled. The comparison is strict: a login due at 44000 starts with
  // the first tick at 44001 or later.
  if (nextLoginTime_ == 0 || nextLoginTime_ >= now) return;
  Relogin();
}

void AccountLogin::Relogin() {
  try {
    Login(false);
    host_.UpdateDiskLogins();
  } catch (KDException& e) {
    // A failure at 1000 gives 44000 for code 35 and 1060 for a code outside the list. It is set
    // before Shutdown, so a Reset made during the shutdown is not overwritten.
    nextLoginTime_ = WallNow() + (RetriesLate(e.code) ? kReloginSeconds : kRetrySeconds);
    if (e.code != xAccountLoginFailed) return;
    host_.Shutdown();
    host_.RaiseException(2, e, kLoginInvalidText);
  }
}
