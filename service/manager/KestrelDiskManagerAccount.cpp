// The disk manager's operations on online disks that are not, or not yet, running:
// password checks, creating, listing and deleting disks, changing a disk's password,
// upgrading a 1.0 disk and the service-network probe.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/BucketNames.h"
#include "disk/format20/KestrelDiskAdvCF.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/format20/NewDiskRoot.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "net/services/KDWebServices.h"
#include "net/storage/S3Request.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/manager/PasswordThrottle.h"
#include "service/tasks/DeleteBucketTask.h"
#include "service/tasks/UpgradeBucketTask.h"

KestrelSetting KestrelDiskManager::serviceNetHostSetting("serviceNetHost", "");
KestrelSetting KestrelDiskManager::updateCheckSetting("updateCheck", "1");

bool KestrelDiskManager::UpdateChecksSwitchedOff() { return updateCheckSetting.Get() == "0"; }

namespace {

// The disabled features of a disk listed from a stored account (the user's own).
constexpr int kStoredAccountDisabledFeatures = OwnAccountDisabledFeatures(kNewDiskDisabledFeatures);
// Seconds the service-network probe may stall.
constexpr int kServiceNetTimeout = 10;

// True when the failure or one of its inner exceptions is a wrong disk password.
bool IsWrongPassword(const KDException& e) { return e.FindCode(xIncorrectBucketPassword) != nullptr; }

// A request of a stored account's keys, https, through the proxy (proxy text, "" none).
std::unique_ptr<S3Request> AccountRequest(const char* accessKey, const char* secretKey, const CStr& proxy) {
  auto request = std::make_unique<S3Request>();
  request->SetCredentials(accessKey, secretKey);
  request->SetUseSSL(true);
  request->SetProxy(proxy.c_str());
  return request;
}

// True when the account's own bucket list holds the bucket.
bool AccountOwnsBucket(const char* accessKey, const char* secretKey, const CStr& proxy, const CStr& bucket) {
  FoundFileListPtr buckets(AccountRequest(accessKey, secretKey, proxy)->GetBucketList());
  if (!buckets) return false;
  for (const KFoundFile* listed = buckets->First(); listed; listed = FoundFileList::Next(listed))
    if (listed->fileName == bucket) return true;
  return false;
}

// Opens disk on bucket, runs work on it and shuts it down in every case.
template <class Work>
void WithOpenDisk(KestrelDiskBase& disk, BucketConfig& bucket, S3RequestSigner* signer, BandwidthReporter* reporter,
                  Work work) {
  try {
    disk.Configure(&bucket, signer, reporter);
    work();
  } catch (...) {
    disk.Shutdown();
    throw;
  }
  disk.Shutdown();
}

}  // namespace

// ---- passwords

namespace {

// Equal texts, compared in time independent of where they differ.
bool SamePassword(const CStr& expected, const char* given) {
  const size_t n = std::strlen(given);
  return n == expected.Length() && CRYPTO_memcmp(expected.c_str(), given, n) == 0;
}

bool AsksConfigurePassword(const GlobalConfig* config) {
  return config && (config->securityFlags.value & kSecurityConfigurePassword) &&
         !config->loginAccount.password.value.IsEmpty();
}

}  // namespace

bool KestrelDiskManager::CheckConfigurePassword(const char* password) {
  KScopedLock guard(this);
  return config_ && SamePassword(config_->loginAccount.password.value, password ? password : "");
}

bool KestrelDiskManager::CheckConfigurePassword(const char* password, const std::string& identity) {
  PasswordThrottle& throttle = PasswordThrottle::Shared();
  throttle.CheckMayTry(identity, xAccessDenied);
  KScopedLock guard(this);
  if (!config_ || !SamePassword(config_->loginAccount.password.value, password ? password : "")) {
    throttle.Failed(identity);
    return false;
  }
  throttle.Succeeded(identity);
  if (!identity.empty()) configurePasswordPassed_.insert(identity);
  return true;
}

bool KestrelDiskManager::MayConfigure(const std::string& identity) {
  KScopedLock guard(this);
  return !AsksConfigurePassword(config_.get()) || (!identity.empty() && configurePasswordPassed_.count(identity) != 0);
}

bool KestrelDiskManager::CheckBucketPassword(const BucketConfig& bucket, const char* password) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    const int accountType = bucket.accountType.value;
    const int type =
        GetBucketTypeFromName(bucket.bucketName.value.c_str(), bucket.accessKey.value.c_str(), accountType);
    if (type == btCompat || type == btLegacy) return true;
    KD_ASSERT_TEXT(type == btAdv || type == btAdvCF, "Invalid online disk type");

    // The disk's caches go below "temp/" of the caches folder, apart from a running disk's.
    auto temporary = std::make_unique<GlobalConfig>(*config_, false);
    temporary->cacheDirectory.Set(temporary->cacheDirectory.value + "temp/");
    auto* copy = new BucketConfig(bucket, false);
    copy->encryptionKey.Set(password);
    temporary->AddBucket(copy);

    std::unique_ptr<KestrelDiskBase> disk;
    if (type == btAdv)
      disk = std::make_unique<KestrelDiskAdvS3>();
    else
      disk = std::make_unique<KestrelDiskAdvCF>();
    try {
      WithOpenDisk(*disk, *copy, GetRequestSigner(accountType), GetBandwidthReporter(accountType), [] {});
    } catch (const KDException& e) {
      if (IsWrongPassword(e)) return false;
      throw;
    }
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskManager::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                              bool encryptFilenames, const KestrelStringArray* legacyKeys) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    BucketManager* disk = FindBucketManager(bucketID);
    KD_ASSERT_TEXT(disk != nullptr, "bucket");
    if (!disk->ChangeBucketPassword(oldPassword, password, encryptFilenames, legacyKeys)) return false;
    // The key file now opens with the new password only: a disk the settings file holds
    // takes it there in this same call, so that no caller that stops before its own save
    // leaves a disk that does not open at the next start. Only that entry changes: a disk
    // not saved yet (a wizard's, until it finishes) and every other unsaved change stay
    // out of the file. No password: the key file is open, encryption off.
    disk->Config()->encryptionKey.Set(password ? password : "");
    const CStr now = password ? password : "";
    ChangeSavedBucket(*disk->Config(), [&](GlobalConfig&, BucketConfig& entry) { entry.encryptionKey.Set(now); });
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

bool KestrelDiskManager::SetBucketKeyPassword(const char* accessKey, const char* secretKey, const char* bucketName,
                                              const char* oldPassword, const char* newPassword, bool encryptFilenames,
                                              const KestrelStringArray* legacyKeys, const ConfigProxyServer& proxy) {
  KScopedLock guard(this);
  try {
    const int accountType = (secretKey && *secretKey) ? atAmazonPersonal : atAmazonHosted;
    KD_ASSERT_TEXT(GetBucketTypeFromName(bucketName, accessKey, accountType) == btAdv, "bt == btAdv");

    auto temporary = std::make_unique<GlobalConfig>();
    if (config_ && !config_->cacheDirectory.value.IsEmpty())
      temporary->cacheDirectory.Set(config_->cacheDirectory.value);
    temporary->cacheDirectory.Set(temporary->cacheDirectory.value + "temp/");
    if (config_)
      for (const ConfigAmazonAccount* account : config_->amazonAccounts)
        temporary->amazonAccounts.Append(new ConfigAmazonAccount(*account, false));
    temporary->proxyServer.enabled.Set(proxy.enabled.value);
    temporary->proxyServer.proxyServer.Set(proxy.proxyServer.value);
    temporary->proxyServer.userName.Set(proxy.userName.value);
    temporary->proxyServer.password.Set(proxy.password.value);
    auto* bucket = new BucketConfig();
    bucket->accessKey.Set(accessKey);
    bucket->bucketName.Set(bucketName);
    bucket->accountType.Set(static_cast<BucketAccountType>(accountType));
    bucket->encryptionKey.Set(oldPassword);
    temporary->AddBucket(bucket);

    KestrelDiskAdvS3 disk;
    try {
      WithOpenDisk(disk, *bucket, GetRequestSigner(accountType), GetBandwidthReporter(accountType),
                   [&] { disk.ChangeBucketPassword(oldPassword, newPassword, encryptFilenames, legacyKeys); });
    } catch (const KDException& e) {
      if (IsWrongPassword(e)) return false;
      throw;
    }
    return true;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- creating, listing and deleting disks

std::unique_ptr<S3Request> KestrelDiskManager::CreateAccountBucket(const char* accessKey, const CStr& bucket, bool eu,
                                                                   bool mustBeNew) {
  const CStr secretKey = config_->FindAccountSecretKey(accessKey);
  const CStr proxy = config_->proxyServer.GetProxyURL();
  std::unique_ptr<S3Request> request = AccountRequest(accessKey, secretKey.c_str(), proxy);
  // S3 answers its owner BucketAlreadyOwnedByYou, as if it were made now: a bucket that
  // must be new is looked for first.
  if (mustBeNew && AccountOwnsBucket(accessKey, secretKey.c_str(), proxy, bucket))
    KD_THROW(xFileExists, "The storage account already holds the bucket %s", bucket);
  try {
    request->CreateAndSetBucket(bucket.c_str(), eu ? "EU" : nullptr);
  } catch (KDException& e) {
    // Every 2.0 disk of the account lives in one bucket, so a second disk creates it
    // again. Some stores answer BucketAlreadyExists whoever asks: the account's own
    // listing tells whether the bucket is the account's. Someone else's stays "name in
    // use"; the account's own is taken when a new one was wanted.
    if (e.code != xHTTPBadResult || e.serverCode != "BucketAlreadyExists" ||
        !AccountOwnsBucket(accessKey, secretKey.c_str(), proxy, bucket))
      KD_RETHROW(e);
    if (mustBeNew) KD_THROW(xFileExists, "The storage account already holds the bucket %s", bucket);
  }
  return request;
}

std::unique_ptr<BucketConfig> KestrelDiskManager::CreateBucket(int bucketType, int accountType, const char* name,
                                                               int location, const char* accessKey) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    if (accountType == atAmazonHosted || accountType == atCloudFiles) {
      std::unique_ptr<FoundBucketInfo> found(KDWebServices::CreateBucket(config_->loginTicket.value.c_str(), name,
                                                                         accountType, location, &config_->proxyServer));
      if (!found) KD_THROW(xFailed, "Unsupported account type");
      std::unique_ptr<BucketConfig> bucket = BucketConfigFromFound(*found);
      if (accountType == atAmazonHosted) signer_.ReloadBucketList();
      return bucket;
    }
    if (accountType == atAmazonPersonal) {
      KD_ASSERT_TEXT(accessKey != nullptr && *accessKey, "accessKey");
      const bool eu = location == 1;
      const CStr bucketName = MakeBucketName(name, accessKey, bucketType, eu);
      if (GetBucketTypeFromName(bucketName.c_str(), accessKey, atAmazonPersonal) == btAdv) {
        // A 2.0 disk is a folder of the account's bucket (named before the '/'). It
        // exists from now on with its root, which lists it on every computer of the
        // account; a folder that holds anything is another disk of that name.
        std::unique_ptr<S3Request> request =
            CreateAccountBucket(accessKey, BaseStorageRequest::BucketOfName(bucketName.c_str()), eu, false);
        request->SetBucket(bucketName.c_str(), !eu);
        ClaimNewDiskRoot(*request);
      } else {
        // The bucket is the disk: one the account already holds is another disk.
        CreateAccountBucket(accessKey, bucketName, eu, true);
      }
      auto bucket = std::make_unique<BucketConfig>();
      bucket->accountType.Set(atAmazonPersonal);
      bucket->accessKey.Set(accessKey);
      bucket->bucketName.Set(bucketName);
      return bucket;
    }
    KD_THROW(xFailed, "Unsupported account type");
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

namespace {

// One listed name of a stored account with its time (folders of a 2.0 bucket keep
// theirs).
struct ListedName {
  CStr name;
  int64_t time = 0;
};

// The disks of one stored account: its buckets, each 2.0 bucket replaced by its folders.
std::vector<ListedName> ListAccountDisks(const ConfigAmazonAccount& account, const CStr& proxy) {
  std::unique_ptr<S3Request> request =
      AccountRequest(account.accessKey.value.c_str(), account.secretKey.value.c_str(), proxy);
  FoundFileListPtr buckets(request->GetBucketList());
  std::vector<ListedName> names;
  if (!buckets) return names;
  for (const KFoundFile* bucket = buckets->First(); bucket; bucket = FoundFileList::Next(bucket)) {
    if (GetBucketTypeFromName(bucket->fileName, account.accessKey.value.c_str(), atAmazonPersonal) != btAdv) {
      names.push_back({bucket->fileName, bucket->modifiedTime});
      continue;
    }
    request->SetBucket(bucket->fileName, request->IsBucketUS(bucket->fileName));
    FoundFileListPtr folders(request->GetFolderList());
    for (const KFoundFile* folder = folders ? folders->First() : nullptr; folder; folder = FoundFileList::Next(folder))
      names.push_back({CStr::Format("%s/%s", bucket->fileName, folder->fileName), folder->modifiedTime});
  }
  return names;
}

}  // namespace

FoundBucketListPtr KestrelDiskManager::GetBucketList() {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    // Without a login only the stored storage accounts are listed.
    FoundBucketListPtr list(
        config_->loginTicket.value.IsEmpty()
            ? nullptr
            : KDWebServices::GetBucketList(config_->loginTicket.value.c_str(), &config_->proxyServer, false, nullptr));
    if (!list) list.reset(new FoundBucketList);

    const CStr proxy = config_->proxyServer.GetProxyURL();
    int serverCount = -1;  // read once, on the first stored disk
    for (const ConfigAmazonAccount* account : config_->amazonAccounts) {
      std::vector<ListedName> names;
      try {
        names = ListAccountDisks(*account, proxy);
      } catch (KDException& e) {
        KD_REPORT(3, kReportError, e, "Error getting online disk list for Amazon account %s (AccessKey=%s)",
                  account->nickname.value.c_str(), account->accessKey.value.c_str());
        continue;
      }
      const char* accessKey = account->accessKey.value.c_str();
      for (const ListedName& listed : names) {
        if (IsBeingDeleted(listed.name)) continue;
        if (serverCount < 0)
          serverCount = std::atoi(BackendOptions::Get().GetOption(kOptionS3GatewayCount, "40", proxy.c_str()).c_str());
        auto* found = new FoundBucketInfo();
        found->fileName = listed.name;
        found->accessKey = account->accessKey.value;
        found->secretKey = account->secretKey.value;
        found->accountNickname = account->nickname.value;
        found->accountType = atAmazonPersonal;
        found->displayName = GetBucketDisplayName(listed.name.c_str(), accessKey, atAmazonPersonal);
        found->type = GetBucketTypeFromName(listed.name.c_str(), accessKey, atAmazonPersonal);
        found->access = 3;
        found->disabledFeatures = kStoredAccountDisabledFeatures;
        found->bucketID = 0;
        found->plusServer = MakeGatewayHostName(listed.name.c_str(), serverCount);
        list->AddTail(found);
      }
    }
    return list;
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

FoundBucketList* KestrelDiskManager::GetBucketList(const GlobalConfig&) { return GetBucketList().release(); }

bool KestrelDiskManager::IsBeingDeleted(const CStr& bucketName) {
  ManagerTask* task = tasks_.LockFirst();
  if (!task) return false;  // the list is empty and unlocked
  bool found = false;
  for (; task && !found; task = tasks_.Next(task)) {
    if (task->GetTaskType() != kTaskTypeDeleteBucket || !task->IsRunning()) continue;
    const auto* deletion = dynamic_cast<const DeleteBucketTask*>(task);
    found = deletion && deletion->BucketName() == bucketName;
  }
  tasks_.Unlock();
  return found;
}

void KestrelDiskManager::DeleteBucket(int accountType, const char* name, const char* accessKey) {
  // The upgrade task calls in from its own thread, also while the mutex's holder waits for
  // it to end.
  RunForTask([&] {
    try {
      KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
      if (accountType == atAmazonHosted || accountType == atCloudFiles) {
        KDWebServices::DeleteBucket(config_->loginTicket.value.c_str(), name, &config_->proxyServer);
        return;
      }
      if (accountType != atAmazonPersonal) KD_THROW(xFailed, "Unsupported account type");
      KD_ASSERT_TEXT(accessKey != nullptr && *accessKey, "accessKey");
      auto task = std::make_unique<DeleteBucketTask>();
      task->Start(accessKey, config_->FindAccountSecretKey(accessKey).c_str(), name, &config_->proxyServer);
      AddTask(task.release());
    } catch (KDException& e) {
      KD_RETHROW(e);
    }
  });
}

bool KestrelDiskManager::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey) {
  KScopedLock guard(this);
  const CStr proxy = config_ ? config_->proxyServer.GetProxyURL() : CStr();
  try {
    std::unique_ptr<S3Request> request = AccountRequest(accessKey, secretKey, proxy);
    FoundFileListPtr buckets(request->GetBucketList());
    return true;
  } catch (KDException& e) {
    // Only S3's refusal of the keys is an answer; an unreachable host or a server error
    // goes to the caller, which says what failed.
    const KDException* http = e.FindCode(xHTTPBadResult);
    if (http && (http->resultCode == 401 || http->resultCode == 403)) return false;
    KD_RETHROW(e);
  }
}

// ---- upgrade

void KestrelDiskManager::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                       bool encryptFilenames, bool deleteOld) {
  KScopedLock guard(this);
  try {
    KD_ASSERT_TEXT(config_ != nullptr, "globalConfig");
    BucketManager* old = FindBucketManager(bucketID);
    if (!old) return;
    BucketConfig* oldConfig = old->Config();
    const CStr accessKey = oldConfig->accessKey.value;

    // The bucket that holds the new disk. A conversion cut short is taken up again in
    // its disk, so the disk's folder may hold objects already.
    CreateAccountBucket(accessKey.c_str(), BaseStorageRequest::BucketOfName(name), false, false);

    const CStr newPassword = highSecurity ? CStr(password) : CStr();
    if (!oldConfig->encryptionKey.value.IsEmpty()) {
      KestrelStringArray keys(oldConfig->decryptionKeys.value);
      keys.Add(oldConfig->encryptionKey.value);
      oldConfig->decryptionKeys.Set(keys);
    }
    const KestrelStringArray legacyKeys(oldConfig->decryptionKeys.value);
    // A disk of that name with another password stays as it is, and so does the old one.
    if (!SetBucketKeyPassword(accessKey.c_str(), config_->FindAccountSecretKey(accessKey.c_str()).c_str(), name,
                              newPassword.c_str(), newPassword.c_str(), highSecurity && encryptFilenames, &legacyKeys,
                              config_->proxyServer))
      KD_THROW(xIncorrectBucketPassword, "The online disk %s exists with another password", name);

    RemoveBucketManager(old);
    config_->buckets.modified = true;
    config_->buckets.Unlink(oldConfig);
    std::unique_ptr<BucketConfig> oldOwned(oldConfig);

    for (BucketConfig* other : config_->buckets) {
      if (other->bucketName.value != name) continue;
      if (BucketManager* running = FindBucketManager(other->bucketID.value)) RemoveBucketManager(running);
      config_->buckets.Unlink(other);
      delete other;
      break;
    }
    events_->OnConfigurationChanged();

    auto copy = std::make_unique<GlobalConfig>(*config_, false);
    auto* newConfig = new BucketConfig(*oldOwned, false);
    newConfig->bucketName.Set(name);
    newConfig->encryptionKey.Set(highSecurity ? password : "");
    BucketConfig* oldCopy = oldOwned.release();
    copy->AddBucket(oldCopy);
    copy->AddBucket(newConfig);

    auto task = std::make_unique<UpgradeBucketTask>();
    try {
      task->Start(this, std::move(copy), oldCopy, newConfig, deleteOld);
    } catch (KDException& e) {
      // The task owns the copy (and with it the old disk) until it goes.
      AddBucket(std::make_unique<BucketConfig>(*oldCopy, false));
      KD_RETHROW(e);
    }
    AddTask(task.release());
  } catch (KDException& e) {
    KD_RETHROW(e);
  }
}

// ---- the storage provider's service network

CStr KestrelDiskManager::ServiceNetHost(const char* accessKey) {
  const std::string key = accessKey ? accessKey : "";
  const size_t slash = key.find('/', 1);
  return CStr::Format("snet-%s", key.substr(0, slash).c_str());
}

bool KestrelDiskManager::TestServiceNetConnection() {
  KScopedLock guard(this);
  CStr accessKey;
  bool found = false;
  if (config_) {
    for (const BucketConfig* bucket : config_->buckets) {
      if (bucket->accountType.value != atCloudFiles || !FindBucketManager(bucket->bucketID.value)) continue;
      accessKey = bucket->accessKey.value;
      found = true;
      break;
    }
  }
  if (!found) return false;
  const CStr setting = serviceNetHostSetting.Get();
  const CStr host = setting.IsEmpty() ? ServiceNetHost(accessKey.c_str()) : setting;
  try {
    KestrelHTTP http;
    KestrelHTTPResult result;
    http.Get(result, true, host.c_str(), "/", nullptr, kServiceNetTimeout);
    return true;
  } catch (const KDException&) {
    return false;
  }
}
