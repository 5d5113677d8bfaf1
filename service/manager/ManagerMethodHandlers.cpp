/*
 * Turns calls that arrive by wire name into calls on KestrelDiskManager. A handler reads its named
 * parameters from the KXRMethodCall, applies the caller rules where secrets, scripts, restore
 * targets or local folders are concerned, runs one manager operation and writes what comes back
 * into the KXRMethodResponse, usually as "return". Refusals and parse errors leave the handler as
 * exceptions before the manager is asked to act. Handlers keep no state between calls; those that
 * compare with or fill in from the stored configuration hold the manager's lock while they do so.
 * RegisterManagerMethods, at the end, pairs the handlers with the method table by index and has to
 * run before calls can find them.
 */
#include "service/manager/ManagerMethodHandlers.h"

#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "backup/db/BackupStats.h"
#include "backup/engine/RestoreFileList.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KFastMutex.h"
#include "foundation/port/KestrelFsIdentity.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/manager/ManagerCallerRules.h"
#include "service/manager/ObserverNetworkPace.h"
#include "service/surface/BackupLogStruct.h"
#include "service/surface/LinkRecordLists.h"
#include "service/surface/ManagerMethods.h"

namespace {

using M = KestrelDiskManager;
using Call = KXRMethodCall;
using Response = KXRMethodResponse;

// ---- parameter readers

int Int(const Call& call, const char* name) { return call.GetIntParam(name); }
bool Bool(const Call& call, const char* name) { return call.GetBoolParam(name); }
int64_t Int64(const Call& call, const char* name) { return call.GetInt64Param(name); }
// Returns the text by value. Used directly as Text(c, "path").c_str(), the temporary lives until
// the end of that statement, which covers the manager call it is an argument of; a handler that
// needs the pointer in a later statement must hold the CStr in a local.
CStr Text(const Call& call, const char* name) {
  CStr out;
  call.GetStringParam(name, out);
  return out;
}
int BucketID(const Call& call) { return Int(call, "bucketID"); }

// A document carried in a string parameter, parsed as the link's own text form.
class LinkDocument {
 public:
  // Both settings come before Parse because they govern how it reads the text. A failed parse or a
  // document without a root throws, so an object that finished construction has a root.
  explicit LinkDocument(const CStr& text) {
    document_.SetRefuseDoctype(true);
    document_.SetTextForm(XMLTextForm::kSystem);
    if (document_.Parse(text.c_str(), false) != 1 || !document_.Root())
      KD_THROW(xXMLParseFailed, "%s", document_.GetErrorString());
  }
  // Not null after construction. The element belongs to document_, so the pointer is good only
  // while this LinkDocument lives.
  const KXMLElement* Root() { return document_.Root(); }

 private:
  KXMLDocument document_;
};

// A settings document, read tolerantly: a protected encryption key that cannot be read
// is passed over.
std::unique_ptr<GlobalConfig> SettingsParam(const Call& call) {
  return ParseConfigFromLink(Text(call, "configuration"), true);
}

// A BucketConfig or BackupJob document: the item's element below the root. Without
// that element the item would be all defaults: refused.
template <class Item>
std::unique_ptr<Item> ItemParam(const Call& call, bool renumber) {
  LinkDocument document(Text(call, "configuration"));
  auto item = std::make_unique<Item>();
  // The freshly made item supplies the element name to look for. The element found is not used
  // further: FromXML gets the root and finds its own element there, so this test only proves that
  // there is something to read.
  if (!document.Root()->FindChild(item->name)) KD_THROW(xXMLParseFailed, "Error parsing configuration");
  try {
    item->FromXML(document.Root(), nullptr, renumber);
  } catch (KDException& e) {
    KD_RETHROW(e);  // the half-read item goes with the pointer
  }
  return item;
}

// ---- result writers

// The document text of a configuration item: declaration, a root of the given name and
// the item's own element as its only child.
CStr ItemDocument(const char* rootName, const ConfigItem& item) {
  KXMLDocument document;
  document.SetTextForm(XMLTextForm::kSystem);
  // ToXML receives the root and adds the item's element below it, the same shape ItemParam reads.
  // A disk document sent out by CreateBucket can therefore come back through AddBucket.
  item.ToXML(document.AddElement(nullptr, rootName), nullptr);
  return document.ToString();
}

// A null exception gives empty text, so the response parameter is present either way and an empty
// one tells the client that nothing failed.
CStr ExceptionText(const KDException* e) { return e ? KXRMethodResponse::ExceptionToXML(*e) : CStr(); }

// A configuration for the link, its secrets hidden from callers who may not read them.
CStr ConfigResult(const Call& call, std::unique_ptr<GlobalConfig> config) {
  // Works on the object this function owns, and has to come before serializing. A client that
  // sends the result back through SetConfig returns the placeholders, which KeepStoredSecrets then
  // replaces with the stored values.
  if (!CallerMayReadSecrets(call.Caller())) HideConfigSecrets(*config);
  return SerializeConfigForLink(*config);
}

// The argument's type picks the overload and with it the wire type. Take care with new handlers: a
// bare const char* would convert to bool rather than to CStr, and a 64-bit integer is ambiguous
// between bool and int, so 64-bit results go through AddParam with a cast.
void Ok(Response& response, bool value) { response.AddParam("return", value); }
void Ok(Response& response, int value) { response.AddParam("return", value); }
void Ok(Response& response, const CStr& value) { response.AddParam("return", value); }
// Several handlers pass the get() of a temporary unique_ptr, whose object is destroyed at the end
// of that statement. AddParam therefore has to be done with the object before it returns.
void Ok(Response& response, const KXRDirectlySerializable* value) { response.AddParam("return", value); }

// The handlers, one per method, named after their operations.
namespace h {

// ---- configuration and life cycle

void LoadConfig(M& m, Call& c, Response& r) {
  const CStr fileName = Text(c, "overrideConfigFilename");
  const CStr password = Text(c, "password");
  const bool force = Bool(c, "forceLoadOnProtectedKeyFailure");
  // Comes before the manager reads anything. An empty file name passes for every caller, so a
  // non-admin caller can still load the configuration from its usual place.
  CheckConfigFileChoice(c.Caller(), fileName.c_str());
  Ok(r, m.LoadConfig(password.c_str(), force, fileName.c_str()));
}

// SetConfig and Reconfigure: placeholders keep the stored secrets, and only those who
// may change scripts do. Under the manager lock, so the stored configuration stays the
// one compared with until the new one is in place.
void ApplyConfig(M& m, Call& c, void (M::*apply)(std::unique_ptr<GlobalConfig>)) {
  // Parsed before the lock is taken, so a long or malformed document does not hold up other
  // threads that need the manager.
  std::unique_ptr<GlobalConfig> incoming = SettingsParam(c);
  KScopedLock guard(&m);
  KeepStoredSecrets(*incoming, m.Config());
  // Throws before apply runs, so a refused change leaves the stored configuration as it was. A job
  // whose script texts equal the stored ones passes for any caller; changing one of them needs an
  // administrator.
  CheckScriptChanges(c.Caller(), m.Config(), *incoming);
  (m.*apply)(std::move(incoming));
}
// The configure password of the methods that change the configuration is checked by
// KestrelDiskManager::Invoke before any of them runs.
void SetConfig(M& m, Call& c, Response&) { ApplyConfig(m, c, &M::SetConfig); }
void Reconfigure(M& m, Call& c, Response&) { ApplyConfig(m, c, &M::Reconfigure); }
// The flag travels as an integer, unlike the boolean parameters elsewhere: 0 means false and any
// other value true.
void SaveConfig(M& m, Call& c, Response&) { m.SaveConfig(Int(c, "allowUserInteraction") != 0); }
void CheckConfigurePassword(M& m, Call& c, Response& r) {
  const CStr password = Text(c, "password");
  // The identity goes along because a passed check counts for that identity in later calls that
  // change the configuration. The process itself has no caller object and is given an empty
  // identity.
  Ok(r, m.CheckConfigurePassword(password.c_str(), c.Caller() ? c.Caller()->Identity() : std::string()));
}
void DeleteConfig(M& m, Call& c, Response&) {
  CheckConfigDeletion(c.Caller());
  m.DeleteConfig();
}
void GetManagerState(M& m, Call&, Response& r) { Ok(r, m.GetManagerState()); }

void AddBucket(M& m, Call& c, Response& r) {
  std::unique_ptr<BucketConfig> bucket = ItemParam<BucketConfig>(c, true);
  KScopedLock guard(&m);
  // Fills in the keys of a disk that CreateBucket or GetBucketList showed with placeholders. The
  // lock is held through AddBucket, so the configuration consulted here is still the one the disk
  // is added to.
  KeepStoredBucketSecrets(*bucket, m.Config());
  Ok(r, m.AddBucket(std::move(bucket)));
}

void AddBackupJob(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  std::unique_ptr<BackupJobConfig> job = ItemParam<BackupJobConfig>(c, true);
  // Needs no lock: a new job has no stored counterpart to compare with, so for a non-admin caller
  // enabling or naming a script is enough to be refused.
  CheckNewJobScripts(c.Caller(), *job);
  Ok(r, m.AddBackupJob(bucketID, std::move(job)));
}

void RemoveBackupJob(M& m, Call& c, Response&) {
  // Reading bucketID into a local first fixes the order of the two reads, as C++ leaves the order
  // in which function arguments are evaluated open. Other handlers with several parameters do the
  // same.
  const int bucketID = BucketID(c);
  m.RemoveBackupJob(bucketID, Int(c, "backupJobID"));
}
void RemoveBucket(M& m, Call& c, Response&) { m.RemoveBucket(BucketID(c)); }
void Login(M& m, Call& c, Response&) { m.Login(Bool(c, "firstLogin")); }
void Startup(M& m, Call&, Response&) { m.Startup(); }
void Shutdown(M& m, Call&, Response&) { m.Shutdown(); }

void CopyLastOnlineException(M& m, Call&, Response& r) {
  std::unique_ptr<KDException> e = m.CopyLastOnlineException();
  r.AddParam("exception", ExceptionText(e.get()));
}

void GetActiveConfiguration(M& m, Call& c, Response& r) { Ok(r, ConfigResult(c, m.GetActiveConfiguration())); }
void GetEmptyConfiguration(M& m, Call& c, Response& r) { Ok(r, ConfigResult(c, m.GetEmptyConfiguration())); }
void FlushLogs(M& m, Call&, Response&) { m.FlushLogs(); }

void GetLastBackupLogEntry(M& m, Call& c, Response& r) {
  int64_t lastModifiedTime = Int64(c, "lastModifiedTime");
  std::unique_ptr<BackupLog> entry = m.GetLastBackupLogEntry(lastModifiedTime);
  // The time is written after the manager call, under the name it came in with, so a change the
  // manager makes to it reaches the client. "backup" is added only when there is an entry, and the
  // client has to test for its presence.
  r.AddParam("lastModifiedTime", static_cast<long long>(lastModifiedTime));
  if (entry) {
    // BackupLogToStruct returns a raw pointer that this handler owns; the unique_ptr frees the
    // struct even if AddParam throws.
    std::unique_ptr<KXRStruct> backup(BackupLogToStruct(*entry));
    r.AddParam("backup", *backup);
  }
}

// ---- per-disk operations

void GetActiveOperationReport(M& m, Call& c, Response& r) { Ok(r, m.GetActiveOperationReport(BucketID(c)).get()); }
void GetPendingOperationReport(M& m, Call& c, Response& r) { Ok(r, m.GetPendingOperationReport(BucketID(c)).get()); }
void CancelActiveOperation(M& m, Call& c, Response&) {
  const int bucketID = BucketID(c);
  m.CancelActiveOperation(bucketID, Int(c, "operationID"));
}
void CancelQueuedOperations(M& m, Call& c, Response&) { m.CancelQueuedOperations(BucketID(c)); }
void ExpireClearCache(M& m, Call& c, Response&) {
  const int bucketID = BucketID(c);
  const int cacheType = Int(c, "cacheType");
  m.ExpireClearCache(bucketID, cacheType, Bool(c, "clear"));
}
void RunBackup(M& m, Call& c, Response&) {
  const int bucketID = BucketID(c);
  m.RunBackup(bucketID, Int(c, "backupJobID"));
}
void CancelBackupRestore(M& m, Call& c, Response&) {
  const int bucketID = BucketID(c);
  m.CancelBackupRestore(bucketID, Int(c, "backupJobID"));
}
void RunConsistencyCheck(M& m, Call& c, Response&) { m.RunConsistencyCheck(BucketID(c)); }

void GetDirectoryListing(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  Ok(r, m.GetDirectoryListing(bucketID, Text(c, "path").c_str()).get());
}

void GetBackupVaultList(M& m, Call& c, Response& r) {
  Ok(r, BackupVaultListToXML(kBackupVaultListRoot, m.GetBackupVaultList(BucketID(c))));
}

void GetBackupList(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  BackupInfoListPtr list = m.GetBackupList(bucketID, Text(c, "backupGUID").c_str());
  Ok(r, BackupListToXML(kBackupListRoot, *list));
}

void OpenBackupVaultForRestore(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  const CStr guid = Text(c, "backupGUID");
  Ok(r, m.OpenBackupVaultForRestore(bucketID, guid.c_str(), Bool(c, "openIfNotPresent")));
}

void GetBackupDirectoryListing(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  const CStr guid = Text(c, "backupGUID");
  const int backupID = Int(c, "backupID");
  const CStr path = Text(c, "path");
  const bool directories = Bool(c, "includeDirectories");
  const bool files = Bool(c, "includeFiles");
  Ok(r, m.GetBackupDirectoryListing(bucketID, guid.c_str(), backupID, path.c_str(), directories, files).get());
}

void GetBackupDirectorySize(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  const CStr guid = Text(c, "backupGUID");
  const int backupID = Int(c, "backupID");
  const CStr path = Text(c, "path");
  const bool subdirs = Bool(c, "includeSubdirs");
  // Both start at zero and are filled by the manager call. They go out under their own names, so
  // this method has no "return" parameter.
  int fileCount = 0;
  int64_t totalSize = 0;
  m.GetBackupDirectorySize(bucketID, guid.c_str(), backupID, path.c_str(), subdirs, fileCount, totalSize);
  r.AddParam("fileCount", fileCount);
  // int64_t is long on some platforms and long long on others; the cast selects the same AddParam
  // overload on all of them.
  r.AddParam("totalSize", static_cast<long long>(totalSize));
}

void GetSnapshotDirectoryListing(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  const CStr path = Text(c, "path");
  Ok(r, m.GetSnapshotDirectoryListing(bucketID, path.c_str(), Int64(c, "snapshotTime")).get());
}

// The restore list comes first; a non-admin caller's list is checked and owned by them.
std::unique_ptr<RestoreFileList> RestoreListParam(const Call& call) {
  // The list is owned here until a restore handler moves it into the manager, which leaves room
  // for CheckRestoreList to change it in between.
  auto list = std::make_unique<RestoreFileList>();
  call.GetObjectParam("rfList", *list);
  return list;
}

void StartBlockRestore(M& m, Call& c, Response&) {
  std::unique_ptr<RestoreFileList> list = RestoreListParam(c);
  const int bucketID = BucketID(c);
  const CStr guid = Text(c, "backupGUID");
  // Has to precede the move, since it both checks the destinations and writes the owner into the
  // list. For a local user with uid 1000 and gid 1000 defaultOwner becomes 1000:1000, and a
  // destination /data/a/b of which only /data exists is judged by whether that user can write to
  // /data.
  CheckRestoreList(c.Caller(), *list);
  m.StartBlockRestore(bucketID, guid.c_str(), std::move(list));
}

void StartLegacyRestore(M& m, Call& c, Response&) {
  std::unique_ptr<RestoreFileList> list = RestoreListParam(c);
  const int bucketID = BucketID(c);
  // The same check as for block restores; a new kind of restore handler needs it too, before it
  // hands over the list.
  CheckRestoreList(c.Caller(), *list);
  m.StartLegacyRestore(bucketID, std::move(list));
}

void StartBackupSearch(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  const int jobID = Int(c, "backupJobID");
  Ok(r, m.StartBackupSearch(bucketID, jobID, Int(c, "notifyParam")));
}

void StartBackupCleanup(M& m, Call& c, Response& r) {
  LinkDocument document(Text(c, "list"));
  auto list = std::make_unique<DeletedFileList>();
  // The document dies with this handler while the list moves on into the manager, so Load must not
  // leave the list pointing into the document's elements.
  list->Load(*document.Root());
  Ok(r, m.StartBackupCleanup(std::move(list)));
}

void StartBackupGarbageCollection(M& m, Call& c, Response& r) { Ok(r, m.StartBackupGarbageCollection(BucketID(c))); }
void StartBackupOptimization(M& m, Call& c, Response& r) { Ok(r, m.StartBackupOptimization(BucketID(c))); }

// ---- schedules, drives, backups and sync

void GetNextBackupJobInfo(M& m, Call&, Response& r) {
  int64_t time = 0;
  CStr name;
  // All three results are sent whatever the flag says. Where the manager fills in nothing, time is
  // 0 and name is empty, so a client should look at "return" before using them.
  const bool none = m.GetNextBackupJobInfo(time, name);
  r.AddParam("time", static_cast<long long>(time));
  r.AddParam("name", name);
  Ok(r, none);
}

void RestartKeyManagerForBucketByID(M& m, Call& c, Response&) { m.RestartKeyManagerForBucketByID(BucketID(c)); }
void StartDrives(M& m, Call&, Response&) { m.StartDrives(); }
void ShutdownDrives(M& m, Call&, Response&) { m.ShutdownDrives(); }
void RemapDrive(M& m, Call& c, Response&) { m.RemapDrive(BucketID(c)); }
void EnableAllBackups(M& m, Call& c, Response&) { m.EnableAllBackups(Bool(c, "enable")); }
void IsAllBackupsEnabled(M& m, Call&, Response& r) { Ok(r, m.IsAllBackupsEnabled()); }
void EnableSync(M& m, Call& c, Response&) { m.EnableSync(Bool(c, "enable")); }
void IsSyncEnabled(M& m, Call&, Response& r) { Ok(r, m.IsSyncEnabled()); }
void IsActive(M& m, Call&, Response& r) { Ok(r, m.IsActive()); }
void IsConfigured(M& m, Call&, Response& r) { Ok(r, m.IsConfigured()); }

void UpgradeBucket(M& m, Call& c, Response&) {
  const int bucketID = BucketID(c);
  const CStr name = Text(c, "name");
  const bool highSecurity = Bool(c, "highSecurity");
  const CStr password = Text(c, "password");
  const bool encryptFilenames = Bool(c, "encryptFilenames");
  // The wire name is "delete", a C++ keyword, hence the different name of the local.
  const bool deleteOld = Bool(c, "delete");
  m.UpgradeBucket(bucketID, name.c_str(), highSecurity, password.c_str(), encryptFilenames, deleteOld);
}

// ---- platform and local folders

void GetPlatform(M& m, Call&, Response& r) { Ok(r, m.GetPlatform()); }
void GetWindowsVersion(M& m, Call&, Response& r) { Ok(r, m.GetWindowsVersion()); }
void GetMacVersion(M& m, Call&, Response& r) { Ok(r, m.GetMacVersion()); }
void GetAvailableDrives(M& m, Call&, Response& r) { Ok(r, m.GetAvailableDrives()); }

void NetAddConnection(M& m, Call& c, Response& r) {
  const CStr path = Text(c, "path");
  const CStr username = Text(c, "username");
  const CStr password = Text(c, "password");
  Ok(r, m.NetAddConnection(path.c_str(), username.c_str(), password.c_str()));
}
void NetCancelConnection(M& m, Call& c, Response& r) { Ok(r, m.NetCancelConnection(Text(c, "path").c_str())); }
void ImpersonateNetworkUser(M& m, Call& c, Response& r) {
  const CStr username = Text(c, "username");
  const CStr password = Text(c, "password");
  Ok(r, m.ImpersonateNetworkUser(username.c_str(), password.c_str()));
}
void RevertNetworkUserToSelf(M& m, Call&, Response&) { m.RevertNetworkUserToSelf(); }

// Local folders are read and changed with the caller's own filesystem ids.
void DirectoryExistsUTF8(M& m, Call& c, Response& r) {
  const CStr path = Text(c, "path");
  // The variable looks unused but its lifetime is the point: the thread has the caller's
  // filesystem ids until it is destroyed, also when an exception leaves the handler. Without a
  // named variable the ids would revert before the folder is looked at. It is null for
  // administrators and relay guests, whose calls run with the service's ids.
  const std::unique_ptr<ScopedFsIdentity> as = CallerFsScope(c.Caller());
  Ok(r, m.DirectoryExistsUTF8(path.c_str()));
}
void IsDirectoryWriteableUTF8(M& m, Call& c, Response& r) {
  const CStr path = Text(c, "path");
  const std::unique_ptr<ScopedFsIdentity> as = CallerFsScope(c.Caller());
  Ok(r, m.IsDirectoryWriteableUTF8(path.c_str()));
}
void HasBackupPrivilege(M& m, Call&, Response& r) { Ok(r, m.HasBackupPrivilege()); }
void TestServiceNetConnection(M& m, Call&, Response& r) { Ok(r, m.TestServiceNetConnection()); }
void GetLocalDirectoryListing(M& m, Call& c, Response& r) {
  const CStr path = Text(c, "path");
  const bool files = Bool(c, "includeFiles");
  // Declared outside the block so that the listing outlives the guard: the folder is read with the
  // caller's ids, and the response is written after the thread has its own back.
  std::unique_ptr<DirectoryList> list;
  {
    const std::unique_ptr<ScopedFsIdentity> as = CallerFsScope(c.Caller());
    list = m.GetLocalDirectoryListing(path.c_str(), files);
  }
  Ok(r, list.get());
}
void CreateLocalDirectory(M& m, Call& c, Response& r) {
  const CStr path = Text(c, "path");
  // Taking the ids also decides ownership: a folder created on this thread under them belongs to
  // the caller rather than to the service.
  const std::unique_ptr<ScopedFsIdentity> as = CallerFsScope(c.Caller());
  Ok(r, m.CreateLocalDirectory(path.c_str()));
}
// The volume's token goes to the callers the link authenticated: the process, a local
// user known by uid, an install-token holder; not to a relay guest.
void GetWebAccessURLByBucketID(M& m, Call& c, Response& r) {
  const KXRCaller* caller = c.Caller();
  // A null caller passes, as does a local one with uid 0 or 1000. A local caller with uid -1
  // passes only as a token holder, and a relay guest fails on the front test whatever its other
  // fields hold.
  const bool withRV = !caller || (caller->front == KXRCaller::kLocal && (caller->uid >= 0 || caller->tokenHolder));
  Ok(r, m.GetWebAccessURL(BucketID(c), withRV));
}

// ---- online checks and accounts

// A proxy password sent back as the placeholder is the stored one.
void RunSingleOnlineCheck(M& m, Call& c, Response& r) {
  // Here the "configuration" parameter holds a proxy text, not a settings document.
  CStr proxy = Text(c, "configuration");
  {
    // The lock covers only the lookup of the stored password. It is released before the online
    // check, which may wait on the network.
    KScopedLock guard(&m);
    KeepStoredProxySecret(proxy, m.Config());
  }
  std::unique_ptr<KDException> failure;
  const bool online = m.RunSingleOnlineCheck(proxy.c_str(), &failure);
  Ok(r, online);
  r.AddParam("lastException", ExceptionText(failure.get()));
}

// Observers learn whether the service is online, not why not (the failure names hosts),
// and make it probe afresh at most once a window each: within it they get the cached
// answer.
void IsOnline(M& m, Call& c, Response& r) {
  const bool observer = ClassOfCaller(c.Caller()) == CallerClass::kObserver;
  bool useCache = Bool(c, "useCache");
  // The order of the tests matters: MayReach is asked only for an observer that wants a fresh
  // answer, so cached requests do not use up the window. An observer that sends useCache false
  // twice within one window gets a probe the first time and the cached answer the second.
  if (observer && !useCache && !ObserverNetworkPace::Shared().MayReach(c.Caller()->Identity())) useCache = true;
  std::unique_ptr<KDException> failure;
  const bool online = m.IsOnline(useCache, &failure);
  // The parameter is still sent, as empty text, so an observer that is told "offline" sees the
  // same response layout as other callers.
  if (observer) failure.reset();
  Ok(r, online);
  r.AddParam("lastException", ExceptionText(failure.get()));
}

void UpdateNetworkDrives(M& m, Call&, Response&) { m.UpdateNetworkDrives(); }

void CheckAmazonS3Credentials(M& m, Call& c, Response& r) {
  const CStr accessKey = Text(c, "accessKey");
  const CStr secretKey = Text(c, "secretKey");
  Ok(r, m.CheckAmazonS3Credentials(accessKey.c_str(), secretKey.c_str()));
}

// The one configuration read without renumbering: it names a disk that exists.
void CheckBucketPassword(M& m, Call& c, Response& r) {
  std::unique_ptr<BucketConfig> bucket = ItemParam<BucketConfig>(c, false);
  const CStr password = Text(c, "password");
  {
    KScopedLock guard(&m);
    // Without this a disk sent with placeholders would have its password checked against the text
    // "********" in place of its keys. The bucket is this handler's own object, so the check
    // itself can run after the lock is released.
    KeepStoredBucketSecrets(*bucket, m.Config());
  }
  Ok(r, m.CheckBucketPassword(*bucket, password.c_str()));
}

void CreateBucket(M& m, Call& c, Response& r) {
  const int bucketType = Int(c, "bucketType");
  const int accountType = Int(c, "accountType");
  const CStr name = Text(c, "name");
  const int location = Int(c, "location");
  const CStr accessKey = Text(c, "accessKey");
  std::unique_ptr<BucketConfig> bucket =
      m.CreateBucket(bucketType, accountType, name.c_str(), location, accessKey.c_str());
  // With no bucket the response stays without a "return" parameter, and its absence is what the
  // client sees.
  if (!bucket) return;
  // Hiding also remembers the keys of this disk, which is not yet configured, so that a later
  // AddBucket with the placeholders finds them. It must come before the document text is made.
  if (!CallerMayReadSecrets(c.Caller())) HideBucketSecrets(*bucket);
  Ok(r, ItemDocument("BucketConfig", *bucket));
}

void ChangeBucketPassword(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  // Absent and empty passwords are different to the manager: a missing parameter becomes nullptr,
  // while one sent as empty text becomes a pointer to "". The same holds for "password" below.
  const bool hasOld = c.HasParam("oldPassword");
  const CStr oldPassword = hasOld ? Text(c, "oldPassword") : CStr();
  const bool hasNew = c.HasParam("password");
  const CStr password = hasNew ? Text(c, "password") : CStr();
  const bool encryptFilenames = Bool(c, "encryptFilenames");
  std::unique_ptr<KestrelStringArray> legacyKeys;
  if (c.HasParam("legacyKeys")) {
    const std::unique_ptr<KXRValue> value = c.GetValueParam("legacyKeys");
    // The type is checked before arrayValue is touched, and likewise for each item before its text
    // is read; a wrong type ends the call before any password changes. A missing parameter leaves
    // legacyKeys null, whereas an empty array gives an empty list.
    value->CheckType(KXRValue::kArray);
    legacyKeys = std::make_unique<KestrelStringArray>();
    const int n = value->arrayValue->Count();
    for (int i = 0; i < n; i++) {
      const KXRValue* item = value->arrayValue->GetAt(i);
      item->CheckType(KXRValue::kString);
      legacyKeys->Add(item->text);
    }
  }
  Ok(r, m.ChangeBucketPassword(bucketID, hasOld ? oldPassword.c_str() : nullptr, hasNew ? password.c_str() : nullptr,
                               encryptFilenames, legacyKeys.get()));
}

void GetBucketList(M& m, Call& c, Response& r) {
  FoundBucketListPtr list = m.GetBucketList();
  // Changes the found disks in place, so it has to run before the list is turned into XML.
  if (!CallerMayReadSecrets(c.Caller())) HideFoundBucketSecrets(list->First());
  Ok(r, BucketListToXML(kBucketListRoot, *list));
}

void DeleteBucket(M& m, Call& c, Response&) {
  const int accountType = Int(c, "accountType");
  const CStr name = Text(c, "name");
  const CStr accessKey = Text(c, "accessKey");
  m.DeleteBucket(accountType, name.c_str(), accessKey.c_str());
}

void DeleteBackupVault(M& m, Call& c, Response&) {
  const int bucketID = BucketID(c);
  m.DeleteBackupVault(bucketID, Text(c, "backupGUID").c_str());
}
void CreateBackupVault(M& m, Call& c, Response&) { m.CreateBackupVault(BucketID(c)); }

void AsyncQueryBackupStats(M& m, Call& c, Response& r) {
  const int bucketID = BucketID(c);
  const CStr guid = Text(c, "backupGUID");
  const bool startNewQuery = Bool(c, "startNewQuery");
  // Lives on this handler's stack. The manager call comes in an earlier statement than the
  // AddParam that reads it, and "stats" is sent whatever "return" says.
  BackupStats stats;
  Ok(r, m.AsyncQueryBackupStats(bucketID, guid.c_str(), startNewQuery, stats));
  r.AddParam("stats", &stats);
}

void UpdateSubAccount(M& m, Call& c, Response& r) { Ok(r, m.UpdateSubAccount(Text(c, "password").c_str())); }
void IsSubAccountPasswordUpdatable(M& m, Call&, Response& r) { Ok(r, m.IsSubAccountPasswordUpdatable()); }
void BackupConfig(M& m, Call&, Response&) { m.BackupConfig(); }

}  // namespace h
}  // namespace

// Each wire name once, and every one a "mgr." method.
static_assert([] {
  for (size_t i = 0; i < kManagerMethods.size(); i++) {
    // substr shortens rather than throws on a name under four characters, so such a name just
    // fails the comparison.
    if (std::string_view(kManagerMethods[i].name).substr(0, 4) != "mgr.") return false;
    // Finds duplicates: if entries 3 and 7 had the same name, the lookup would return one of them,
    // and the test for the other would fail the build.
    if (FindManagerMethod(kManagerMethods[i].name) != &kManagerMethods[i]) return false;
  }
  return true;
}());

// Adds every method to the manager's table. An operation listed in KD_MANAGER_METHODS without a
// function of that name in namespace h does not compile, so a new method needs its handler above.
void RegisterManagerMethods(KestrelDiskManager& manager) {
  // The handler of each entry, named after its operation.
#define KD_MANAGER_HANDLER(operation, ...) h::operation,
  static constexpr ManagerMethodHandler kHandlers[] = {KD_MANAGER_METHODS(KD_MANAGER_HANDLER)};
#undef KD_MANAGER_HANDLER
  // Compares the counts only. The pairing below goes by index, so both arrays must also list the
  // operations in the same order.
  static_assert(std::size(kHandlers) == kManagerMethods.size());
  for (size_t i = 0; i < kManagerMethods.size(); i++) manager.MethodTable().Add(kManagerMethods[i], kHandlers[i]);
}
