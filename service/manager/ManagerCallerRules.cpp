/*
 * Decides what a caller of the disk manager may do and keeps secrets out of what it is shown. A
 * caller is first sorted into administrator, relay guest or observer, and the checks refuse by
 * throwing xAccessDenied. Configurations on their way out get a placeholder for each secret; on
 * the way back each placeholder is exchanged for the stored value of the same account, disk or
 * share. A bounded table under one mutex remembers secrets of disks shown before they were
 * configured. Restore targets are tested under the caller's own uid and gid.
 */
#include "service/manager/ManagerCallerRules.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "backup/engine/RestoreFileList.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelRandom.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/port/KestrelPortSystem.h"
#include "net/services/FoundBucketInfo.h"
#include "service/surface/ManagerMethods.h"

namespace {

// The whole text has to match. A value that merely contains the placeholder is a newly entered
// secret.
bool IsPlaceholder(const CStr& text) { return text.Equals(kSecretPlaceholder); }

// The order matters: CallerIsAdmin answers true for null, so the caller is not dereferenced in
// that case.
bool IsLocalNonAdmin(const KXRCaller* caller) { return !CallerIsAdmin(caller) && caller->front == KXRCaller::kLocal; }

// ---------------------------------------------------------------------------------
// Hiding. Each setter keeps the item's modified flag: hiding changes what is shown, not
// what the sender changed.

void Hide(ConfigString& item) {
  const bool modified = item.modified;
  item.Set(kSecretPlaceholder);
  item.modified = modified;
}

void Hide(ConfigEncryptedString& item) {
  // An empty secret stays visibly empty. Text that could not be decrypted leaves value empty too,
  // so it is tested as well and shows as a secret that exists.
  if (item.value.IsEmpty() && item.undecryptedText.IsEmpty()) return;
  // The cast selects the overload for ConfigString; without it this function would call itself.
  Hide(static_cast<ConfigString&>(item));
}

void Hide(ConfigProtectedString& item) {
  if (item.value.IsEmpty() && item.unreadText.IsEmpty()) return;
  Hide(static_cast<ConfigString&>(item));
}

void Hide(ConfigEncryptedStringArray& item) {
  if (item.value.Count() == 0) return;
  KestrelStringArray hidden;
  // One placeholder per key keeps the number of keys visible.
  for (int i = 0; i < item.value.Count(); i++) hidden.Add(kSecretPlaceholder);
  const bool modified = item.modified;
  item.Set(hidden);
  // Cleared so that the hidden item holds nothing but placeholders.
  item.undecryptedTexts.RemoveAll();
  item.modified = modified;
}

void HideBucketValues(BucketConfig& bucket) {
  Hide(bucket.secretKey);
  Hide(bucket.encryptionKey);
  Hide(bucket.decryptionKeys);
  for (BackupJobConfig* job : bucket.backupJobs)
    for (NetworkShareConfig* share : job->networkShares) Hide(share->password);
}

// ---------------------------------------------------------------------------------
// Keeping. The incoming item takes the stored one's value (and kept texts) with its own
// modified flag; with nothing stored a placeholder becomes empty.

template <class Item>
void Keep(Item& incoming, const Item* stored) {
  // Any other value passes unchanged, the empty one included, so a sender can still clear a secret
  // or enter a new one.
  if (!IsPlaceholder(incoming.value)) return;
  const bool modified = incoming.modified;
  if (stored)
    incoming.CopyFrom(*stored, false);
  else
    incoming.Set("");
  incoming.modified = modified;
}

void Keep(ConfigEncryptedStringArray& incoming, const ConfigEncryptedStringArray* stored) {
  bool any = false;
  for (int i = 0; i < incoming.value.Count(); i++) any = any || IsPlaceholder(incoming.value.Get(i));
  if (!any) return;
  const bool modified = incoming.modified;
  if (stored) {
    incoming.CopyFrom(*stored, false);
  } else {
    // With nothing stored only the placeholders are dropped: a placeholder followed by "k1"
    // becomes a list holding just "k1".
    KestrelStringArray rest;
    for (int i = 0; i < incoming.value.Count(); i++)
      if (!IsPlaceholder(incoming.value.Get(i))) rest.Add(incoming.value.Get(i));
    incoming.Set(rest);
  }
  incoming.modified = modified;
}

// The remembered secrets of disks handed out hidden before they were configured.
struct HandedOutSecrets {
  CStr secretKey;
  CStr encryptionKey;
  KestrelStringArray decryptionKeys;
};
using DiskKey = std::tuple<int, std::string, std::string>;  // account type, bucket name, access key
constexpr size_t kRememberedDisks = 256;

std::mutex g_handedOutLock;
// The table is never deleted, so it stays usable while static objects are destroyed at exit. It
// holds the same keys as HandedOutOrder, and the two have to change together.
std::map<DiskKey, HandedOutSecrets>& HandedOut() {
  static auto* secrets = new std::map<DiskKey, HandedOutSecrets>;  // guarded by g_handedOutLock
  return *secrets;
}
std::deque<DiskKey>& HandedOutOrder() {
  static auto* order = new std::deque<DiskKey>;  // guarded by g_handedOutLock: oldest first
  return *order;
}

DiskKey KeyOf(int accountType, const CStr& bucketName, const CStr& accessKey) {
  return {accountType, std::string(bucketName.View()), std::string(accessKey.View())};
}

void Remember(const DiskKey& key, const CStr& secretKey, const CStr& encryptionKey,
              const KestrelStringArray* decryptionKeys) {
  // Without any secret there is nothing to store. An earlier entry under the same key then stays
  // as it is.
  if (secretKey.IsEmpty() && encryptionKey.IsEmpty() && (!decryptionKeys || decryptionKeys->Count() == 0)) return;
  std::lock_guard<std::mutex> guard(g_handedOutLock);
  auto& secrets = HandedOut();
  auto found = secrets.find(key);
  if (found == secrets.end()) {
    // Room is made only for a new key: with 256 disks remembered, the next new one pushes out the
    // oldest. Updating a known disk removes nothing and does not move it in the order, so age
    // counts from the first time it was remembered.
    if (secrets.size() >= kRememberedDisks) {
      secrets.erase(HandedOutOrder().front());
      HandedOutOrder().pop_front();
    }
    HandedOutOrder().push_back(key);
    found = secrets.emplace(key, HandedOutSecrets()).first;
  }
  found->second.secretKey = secretKey;
  found->second.encryptionKey = encryptionKey;
  // The entry may be an old one, so its keys are cleared before the new ones are appended. A null
  // list means there are none.
  found->second.decryptionKeys.RemoveAll();
  if (decryptionKeys) found->second.decryptionKeys.AppendAll(*decryptionKeys);
}

// Copies the values out under the lock, since another thread may change or remove the entry once
// it is released. The entry stays, so the same disk can be sent back more than once.
bool Recall(const DiskKey& key, HandedOutSecrets& out) {
  std::lock_guard<std::mutex> guard(g_handedOutLock);
  const auto found = HandedOut().find(key);
  if (found == HandedOut().end()) return false;
  out.secretKey = found->second.secretKey;
  out.encryptionKey = found->second.encryptionKey;
  out.decryptionKeys.RemoveAll();
  out.decryptionKeys.AppendAll(found->second.decryptionKeys);
  return true;
}

// The match goes by account type, bucket name and access key, not by bucketID. An incoming disk
// that takes over a known ID but names another account does not receive the stored secret.
const BucketConfig* MatchingBucket(const BucketConfig& incoming, const GlobalConfig* stored) {
  if (!stored) return nullptr;
  for (const BucketConfig* bucket : stored->buckets)
    if (bucket->accountType.value == incoming.accountType.value &&
        bucket->bucketName.value == incoming.bucketName.value && bucket->accessKey.value == incoming.accessKey.value)
      return bucket;
  return nullptr;
}

const BackupJobConfig* MatchingJob(const BackupJobConfig& incoming, const BucketConfig* stored) {
  return stored ? stored->FindBackupJob(incoming.backupJobID.value) : nullptr;
}

// Both the path and the user name have to agree, so a password does not move to another share or
// another user.
const NetworkShareConfig* MatchingShare(const NetworkShareConfig& incoming, const BackupJobConfig* stored) {
  if (!stored) return nullptr;
  for (const NetworkShareConfig* share : stored->networkShares)
    if (share->uncPath.value == incoming.uncPath.value && share->username.value == incoming.username.value)
      return share;
  return nullptr;
}

// Looks for the values in two places: the stored configuration first, then the remembered disks.
// If neither knows the disk, its placeholders become empty.
void KeepBucketValues(BucketConfig& incoming, const GlobalConfig* stored) {
  const BucketConfig* match = MatchingBucket(incoming, stored);
  HandedOutSecrets recalled;
  if (!match &&
      Recall(KeyOf(incoming.accountType.value, incoming.bucketName.value, incoming.accessKey.value), recalled)) {
    // A disk handed out hidden and not configured yet: its remembered values.
    BucketConfig remembered;
    remembered.secretKey.Set(recalled.secretKey);
    remembered.encryptionKey.Set(recalled.encryptionKey);
    remembered.decryptionKeys.Set(recalled.decryptionKeys);
    Keep(incoming.secretKey, &remembered.secretKey);
    Keep(incoming.encryptionKey, &remembered.encryptionKey);
    Keep(incoming.decryptionKeys, &remembered.decryptionKeys);
  } else {
    Keep(incoming.secretKey, match ? &match->secretKey : nullptr);
    Keep(incoming.encryptionKey, match ? &match->encryptionKey : nullptr);
    Keep(incoming.decryptionKeys, match ? &match->decryptionKeys : nullptr);
  }
  for (BackupJobConfig* job : incoming.backupJobs) {
    // For a remembered disk match is null, so no job is found and placeholder share passwords
    // become empty.
    const BackupJobConfig* storedJob = MatchingJob(*job, match);
    for (NetworkShareConfig* share : job->networkShares) {
      const NetworkShareConfig* storedShare = MatchingShare(*share, storedJob);
      Keep(share->password, storedShare ? &storedShare->password : nullptr);
    }
  }
}

// The stored proxy password for a placeholder, when server and user name are the stored
// ones: the password is sent to the proxy server, so it may not follow another server.
void KeepProxyPassword(ConfigProxyServer& incoming, const GlobalConfig* stored) {
  if (!IsPlaceholder(incoming.password.value)) return;
  const ConfigProxyServer* match = nullptr;
  if (stored && stored->proxyServer.proxyServer.value == incoming.proxyServer.value &&
      stored->proxyServer.userName.value == incoming.userName.value)
    match = &stored->proxyServer;
  // Only a proxy in use is refused. For one that is switched off and does not match, the
  // placeholder is replaced by an empty password.
  if (!match && incoming.enabled.value)
    KD_THROW(xAccessDenied, "The proxy password must be entered again for proxy server %s", incoming.proxyServer.value);
  Keep(incoming.password, match ? &match->password : nullptr);
}

// ---------------------------------------------------------------------------------
// Scripts

bool HasScripts(const BackupJobConfig& job) {
  // Script text counts even while scriptsEnabled is off, so a job cannot bring in a script now and
  // have it switched on later.
  return job.scriptsEnabled.value || !job.preBackupScript.value.IsEmpty() || !job.postBackupScript.value.IsEmpty() ||
         !job.failureBackupScript.value.IsEmpty();
}

bool SameScripts(const BackupJobConfig& a, const BackupJobConfig& b) {
  // The switch is compared along with the texts: turning on scripts that are already stored is a
  // change too.
  return a.scriptsEnabled.value == b.scriptsEnabled.value && a.preBackupScript.value == b.preBackupScript.value &&
         a.postBackupScript.value == b.postBackupScript.value &&
         a.failureBackupScript.value == b.failureBackupScript.value;
}

[[noreturn]] void RefuseScripts(const BackupJobConfig& job) {
  KD_THROW(xAccessDenied, "Only an administrator may change the scripts of backup job %s", job.jobName.value);
}

// ---------------------------------------------------------------------------------
// Filesystem identity

// The uid and gid a non-admin local caller acts with.
void CallerIds(const KXRCaller& caller, uid_t& uid, gid_t& gid) {
  // A negative uid means unknown and has to be caught before the cast, which would turn -1 into a
  // very large valid-looking number. An unknown gid is looked up from the uid, and the call is
  // refused if that fails.
  if (caller.uid < 0) KD_THROW(xAccessDenied, "The calling user is not known");
  uid = uid_t(caller.uid);
  if (caller.gid >= 0)
    gid = gid_t(caller.gid);
  else if (!FindUserGroupID(uid, gid))
    KD_THROW(xAccessDenied, "The group of user %d is not known", int(uid));
}

// The destination, or the nearest existing folder above it, may be written.
bool MayRestoreTo(const CStr& destination) {
  std::string path(destination.View());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    // For "/data/out/new/a.txt" with only "/data/out" present, the last two parts are cut off one
    // after the other and the write test is made on "/data/out".
    if (FileExists(path.c_str())) return MayWritePath(path.c_str());
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    // A slash at position 0 is kept, so the parent of "/data" is "/" and not an empty path.
    path.resize(slash == 0 ? 1 : slash);
  }
}

}  // namespace

bool CallerIsAdmin(const KXRCaller* caller) {
  if (!caller) return true;
  if (caller->admin || caller->tokenHolder) return true;
  // A uid of 0 counts only from the local front; the same number from the relay gives no
  // administrator rights.
  return caller->front == KXRCaller::kLocal && caller->uid == 0;
}

bool CallerMayReadSecrets(const KXRCaller* caller) { return CallerIsAdmin(caller); }

// ---------------------------------------------------------------------------------
// Who calls what

namespace {

// The walk ends at the nullptr, so every list passed in has to keep it as its last element.
bool Listed(const char* const* list, const char* method) {
  for (; *list; list++)
    if (std::strcmp(*list, method) == 0) return true;
  return false;
}

// The session methods only administrators call, whoever else may call the rest.
const char* const kAdminOnlyMethods[] = {"SetDebugLevel", "ClearConfig", "GetVolumeCredentials", nullptr};

// The session methods an observer calls; of the "mgr." methods it calls those whose
// rule is kEveryone (ManagerMethods.h).
const char* const kObserverSessionMethods[] = {"Hello",          "Ping",      "ManagerRetain",
                                               "ManagerRelease", "GetEvents", nullptr};

// A name that is not in the method table has no rule, so the answer is false for each rule asked
// about.
bool HasRule(const char* method, ManagerCallerRule rule) {
  const ManagerMethodDecl* decl = FindManagerMethod(method);
  return decl && decl->rule == rule;
}

}  // namespace

CallerClass ClassOfCaller(const KXRCaller* caller) {
  if (CallerIsAdmin(caller)) return CallerClass::kAdmin;
  // The caller cannot be null here, as null was already classed as administrator. Any front other
  // than the relay makes an observer.
  return caller->front == KXRCaller::kRelay ? CallerClass::kRelayGuest : CallerClass::kObserver;
}

// The two lesser classes work in opposite ways. A new session method is open to relay guests
// unless it is added to kAdminOnlyMethods, and closed to observers until it is added to
// kObserverSessionMethods.
bool MayCallMethod(CallerClass who, const char* method) {
  if (!method) return false;
  switch (who) {
    case CallerClass::kAdmin:
      return true;
    case CallerClass::kRelayGuest:
      return !Listed(kAdminOnlyMethods, method);
    case CallerClass::kObserver:
      return Listed(kObserverSessionMethods, method) || HasRule(method, ManagerCallerRule::kEveryone);
  }
  return false;
}

void CheckMayCallMethod(const KXRCaller* caller, const char* method) {
  if (!MayCallMethod(ClassOfCaller(caller), method))
    KD_THROW(xAccessDenied, "Only an administrator may call %s", method ? method : "");
}

bool MethodChangesConfiguration(const char* method) {
  return method && HasRule(method, ManagerCallerRule::kConfigurePassword);
}

// Compares each incoming job with the stored one of the same bucketID and backupJobID, so a
// non-administrator may send back existing scripts unchanged.
void CheckScriptChanges(const KXRCaller* caller, const GlobalConfig* stored, const GlobalConfig& incoming) {
  if (CallerIsAdmin(caller)) return;
  for (const BucketConfig* bucket : incoming.buckets) {
    const BucketConfig* storedBucket = stored ? stored->FindBucket(bucket->bucketID.value) : nullptr;
    for (const BackupJobConfig* job : bucket->backupJobs) {
      const BackupJobConfig* storedJob = storedBucket ? storedBucket->FindBackupJob(job->backupJobID.value) : nullptr;
      // A job with a stored counterpart has to carry the same scripts; a job without one may carry
      // none. Switching scriptsEnabled from false to true is therefore refused even with equal
      // texts.
      if (storedJob ? !SameScripts(*job, *storedJob) : HasScripts(*job)) RefuseScripts(*job);
    }
  }
}

void CheckNewJobScripts(const KXRCaller* caller, const BackupJobConfig& job) {
  if (!CallerIsAdmin(caller) && HasScripts(job)) RefuseScripts(job);
}

void CheckConfigFileChoice(const KXRCaller* caller, const char* overrideConfigFilename) {
  // Null and the empty name both mean that no other file was chosen, so they pass for every
  // caller.
  if (overrideConfigFilename && *overrideConfigFilename && !CallerIsAdmin(caller))
    KD_THROW(xAccessDenied, "Only an administrator may load the configuration from another file");
}

void CheckConfigDeletion(const KXRCaller* caller) {
  if (!CallerIsAdmin(caller)) KD_THROW(xAccessDenied, "Only an administrator may delete the configuration");
}

// Overwrites the secrets in place, so it has to be given a copy meant for the receiver and not the
// configuration in use.
void HideConfigSecrets(GlobalConfig& config) {
  Hide(config.configEncryptionKey);
  Hide(config.proxyServer.password);
  Hide(config.loginAccount.password);
  // An empty ticket stays empty, so the receiver can tell that there is none.
  if (!config.loginTicket.value.IsEmpty()) Hide(config.loginTicket);
  for (ConfigAmazonAccount* account : config.amazonAccounts) Hide(account->secretKey);
  for (BucketConfig* bucket : config.buckets) HideBucketValues(*bucket);
}

void KeepStoredSecrets(GlobalConfig& incoming, const GlobalConfig* stored) {
  // Checked first: a refusal leaves the incoming configuration as it came.
  KeepProxyPassword(incoming.proxyServer, stored);
  // Handled apart from Keep, which would leave an empty key when nothing is stored. Here a fresh
  // random key is made instead; the buffer has room for 32 hex digits and the closing zero.
  if (IsPlaceholder(incoming.configEncryptionKey.value)) {
    if (stored) {
      incoming.configEncryptionKey.CopyFrom(stored->configEncryptionKey, false);
    } else {
      char key[33];
      RandomHexString(key, 32);
      incoming.configEncryptionKey.Set(key);
    }
  }
  Keep(incoming.loginAccount.password, stored ? &stored->loginAccount.password : nullptr);
  Keep(incoming.loginTicket, stored ? &stored->loginTicket : nullptr);
  for (ConfigAmazonAccount* account : incoming.amazonAccounts) {
    // Accounts are found by access key, so a placeholder sent with a different access key becomes
    // empty.
    const ConfigAmazonAccount* match = stored ? stored->FindAccount(account->accessKey.value.c_str()) : nullptr;
    Keep(account->secretKey, match ? &match->secretKey : nullptr);
  }
  for (BucketConfig* bucket : incoming.buckets) KeepBucketValues(*bucket, stored);
}

void HideBucketSecrets(BucketConfig& bucket) {
  // Remembering has to come before hiding, or the table would hold placeholders instead of the
  // secrets.
  Remember(KeyOf(bucket.accountType.value, bucket.bucketName.value, bucket.accessKey.value), bucket.secretKey.value,
           bucket.encryptionKey.value, &bucket.decryptionKeys.value);
  HideBucketValues(bucket);
}

void KeepStoredBucketSecrets(BucketConfig& incoming, const GlobalConfig* stored) { KeepBucketValues(incoming, stored); }

void HideFoundBucketSecrets(FoundBucketInfo* first) {
  // Walks from the given entry to the end of its list; null means there is nothing to do. Each
  // entry is remembered before its texts are overwritten.
  for (FoundBucketInfo* found = first; found; found = FoundBucketList::Next(found)) {
    // A found disk becomes a configured one with its password as the encryption key.
    Remember(KeyOf(found->accountType, found->fileName, found->accessKey), found->secretKey, found->password, nullptr);
    if (!found->secretKey.IsEmpty()) found->secretKey = kSecretPlaceholder;
    if (!found->password.IsEmpty()) found->password = kSecretPlaceholder;
  }
}

void KeepStoredProxySecret(CStr& proxyText, const GlobalConfig* stored) {
  if (proxyText.IsEmpty()) return;
  ConfigProxyServer proxy("proxyServer");
  proxy.SetProxyURL(proxyText.c_str());
  // A proxy text with a real password or none is left exactly as it came, not parsed and rebuilt.
  if (!IsPlaceholder(proxy.password.value)) return;
  // Switching the proxy on makes KeepProxyPassword refuse a server or user that does not match.
  // Otherwise it would quietly put in an empty password.
  proxy.enabled.Set(true);
  KeepProxyPassword(proxy, stored);
  proxyText = proxy.GetProxyURL();
}

void CheckRestoreList(const KXRCaller* caller, RestoreFileList& list) {
  // Administrators and relay callers skip the test, and their list keeps the defaultOwner it came
  // with.
  if (!IsLocalNonAdmin(caller)) return;
  uid_t uid;
  gid_t gid;
  CallerIds(*caller, uid, gid);
  {
    // The inner block limits the changed identity to the path tests. It also ends when a refusal
    // is thrown from the loop.
    ScopedFsIdentity identity(uid, gid);
    for (const RestoreFileInfo* entry = list.First(); entry; entry = RestoreFileList::Next(entry)) {
      // Only entries restored to the local file system have a destination to test here.
      if (!entry->isLocalRestore) continue;
      const std::string path = std::string(entry->localFolder.View()) + std::string(entry->localFileName.View());
      const CStr destination{std::string_view(path)};
      if (!MayRestoreTo(destination)) KD_THROW(xAccessDenied, "You may not restore to %s", destination);
    }
  }
  // Written as uid and gid, for example "501:20".
  list.defaultOwner = CStr::Format("%d:%d", int(uid), int(gid));
}

// The identity lasts as long as the returned object, so the caller has to keep it until its file
// work is done. Null means that no switch is needed, while a caller with an unknown uid is refused
// by an exception.
std::unique_ptr<ScopedFsIdentity> CallerFsScope(const KXRCaller* caller) {
  if (!IsLocalNonAdmin(caller)) return nullptr;
  uid_t uid;
  gid_t gid;
  CallerIds(*caller, uid, gid);
  return std::make_unique<ScopedFsIdentity>(uid, gid);
}
