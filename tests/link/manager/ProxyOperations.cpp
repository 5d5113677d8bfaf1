/*
 * Calls the manager proxy through a table of rows and turns what comes back into short texts that
 * tests can compare. A row pairs an operation's name with the text expected when the service
 * cannot be reached and with a function that makes the call using fixed arguments. A test walks
 * the table and hands its own proxy and a row to Outcome, which runs the function and turns a
 * thrown KDException into text as well. The rows keep no proxy and no results between calls, so
 * one table serves several proxies and can be run repeatedly.
 */
#include "tests/link/manager/ProxyOperations.h"

#include <memory>

#include "backup/db/BackupStats.h"
#include "backup/engine/RestoreFileList.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDException.h"
#include "foundation/base/KestrelArray.h"

namespace {

// The disk id used by the rows that need one. The expected texts describe a failed send, so no
// disk with this id has to exist for them.
constexpr int kDisk = 7;
constexpr const char* kVault = "0123456789abcdef";

// The helpers from here on fix the wording of the outcomes. The expected texts in the table are
// compared with it literally, so a change here means a change there.
std::string Text(bool b) { return b ? "true" : "false"; }
// Takes int64_t, so ids, counts, sizes and times share one form without losing their upper half.
std::string Number(int64_t n) { return std::to_string(n); }
// The answer of operations that return nothing. It says that the call came back without throwing,
// so "done" in the unreachable column means that the proxy keeps the failed send to itself.
std::string Done() { return "done"; }
// A missing list and an empty one stay distinct: null gives "null", no entries give "list 0". The
// pointer is borrowed from a temporary in the row, which lives until the full expression ends, and
// by then the text has been built.
std::string Listing(const DirectoryList* list) { return list ? "list " + Number(list->Count()) : "null"; }
// Tells null from empty as Listing does. The report rows expect "report 0" without a service: an
// empty report, not a null pointer.
std::string Report(const OperationReport* report) { return report ? "report " + Number(report->Count()) : "null"; }
// Tells just whether a configuration came back; its contents are not looked at.
std::string Config(const GlobalConfig* config) { return config ? "config" : "null"; }
// Begins with a space because it is appended to a bool's text: "false" and code 109 give "false
// exception 109", and without an exception "true" gives "true none".
std::string Failure(const std::unique_ptr<KDException>& e) { return e ? " exception " + Number(e->code) : " none"; }

using P = KDManagerProxy;

}  // namespace

// The table is built at the first call, which the language makes once even with several threads,
// and the returned reference stays valid until the program ends. A row's values follow the order
// of the struct's fields: name, unreachable text, local, call. Neighbouring operations can differ
// on purpose: without a service IsConfigured answers "false", while IsConfiguredStrict throws.
const std::vector<ProxyOperation>& ProxyOperations() {
  static const std::vector<ProxyOperation> rows = {
      {"LoadConfig", "throws 109", true, [](P& p) { return Text(p.LoadConfig("pw", false, nullptr)); }},
      {"SetConfig", "throws 109", true,
       [](P& p) {
         // The configuration is given away with the call, so a new one is made inside the
         // function. One kept outside would be gone at the second run.
         p.SetConfig(std::make_unique<GlobalConfig>());
         return Done();
       }},
      {"Reconfigure", "throws 109", true,
       [](P& p) {
         p.Reconfigure(std::make_unique<GlobalConfig>());
         return Done();
       }},
      {"SaveConfig", "throws 109", true,
       [](P& p) {
         p.SaveConfig(false);
         return Done();
       }},
      {"DeleteConfig", "throws 109", true,
       [](P& p) {
         p.DeleteConfig();
         return Done();
       }},
      {"GetManagerState", "0", true, [](P& p) { return Number(p.GetManagerState()); }},
      {"AddBucket", "throws 109", true, [](P& p) { return Number(p.AddBucket(std::make_unique<BucketConfig>())); }},
      {"AddBackupJob", "0", true,
       [](P& p) { return Number(p.AddBackupJob(kDisk, std::make_unique<BackupJobConfig>())); }},
      {"RemoveBackupJob", "throws 109", true,
       [](P& p) {
         p.RemoveBackupJob(kDisk, 3);
         return Done();
       }},
      {"RemoveBucket", "throws 109", true,
       [](P& p) {
         p.RemoveBucket(kDisk);
         return Done();
       }},
      {"Login", "throws 109", false,
       [](P& p) {
         p.Login(false);
         return Done();
       }},
      {"Startup", "throws 109", false,
       [](P& p) {
         p.Startup();
         return Done();
       }},
      {"Shutdown", "done", true,
       [](P& p) {
         // Expected to read "done" without a service: a failed send does not stop the caller's own
         // shutdown, unlike Startup, which throws.
         p.Shutdown();
         return Done();
       }},
      {"Tick", "done", true,
       [](P& p) {
         // The proxy sends nothing for a tick, which ManagerProxyMethodsTest.cpp checks, so an
         // unreachable service makes no difference here.
         p.Tick(1700000000);
         return Done();
       }},
      {"CopyLastOnlineException", "null", true,
       [](P& p) { return p.CopyLastOnlineException() ? std::string("exception") : std::string("null"); }},
      {"GetActiveConfiguration", "throws 109", true, [](P& p) { return Config(p.GetActiveConfiguration().get()); }},
      {"GetEmptyConfiguration", "throws 109", true, [](P& p) { return Config(p.GetEmptyConfiguration().get()); }},
      {"FlushLogs", "throws 109", true,
       [](P& p) {
         p.FlushLogs();
         return Done();
       }},
      {"GetLastBackupLogEntry", "null time 5", true,
       [](P& p) {
         // The time is read and written by the call. Starting from 5, the expected "null time 5"
         // shows that a failed call leaves the caller's time as it was.
         int64_t time = 5;
         // The call stands in a statement of its own because it changes the time: inside the
         // expression below, the order in which the operands of + are evaluated would not be
         // fixed.
         const bool entry = p.GetLastBackupLogEntry(time) != nullptr;
         return std::string(entry ? "entry" : "null") + " time " + Number(time);
       }},
      {"GetActiveOperationReport", "report 0", true,
       [](P& p) { return Report(p.GetActiveOperationReport(kDisk).get()); }},
      {"GetPendingOperationReport", "report 0", true,
       [](P& p) { return Report(p.GetPendingOperationReport(kDisk).get()); }},
      {"CancelActiveOperation", "throws 109", true,
       [](P& p) {
         p.CancelActiveOperation(kDisk, 4);
         return Done();
       }},
      {"CancelQueuedOperations", "throws 109", true,
       [](P& p) {
         p.CancelQueuedOperations(kDisk);
         return Done();
       }},
      {"ExpireClearCache", "throws 109", true,
       [](P& p) {
         p.ExpireClearCache(kDisk, 0, false);
         return Done();
       }},
      {"RunBackup", "throws 109", true,
       [](P& p) {
         p.RunBackup(kDisk, 3);
         return Done();
       }},
      {"CancelBackupRestore", "throws 109", true,
       [](P& p) {
         p.CancelBackupRestore(kDisk, 3);
         return Done();
       }},
      {"RunConsistencyCheck", "throws 109", true,
       [](P& p) {
         p.RunConsistencyCheck(kDisk);
         return Done();
       }},
      {"GetDirectoryListing", "throws 109", true,
       [](P& p) { return Listing(p.GetDirectoryListing(kDisk, "/").get()); }},
      {"GetBackupVaultList", "throws 109", true, [](P& p) { return Number(p.GetBackupVaultList(kDisk).size()); }},
      {"GetBackupList", "throws 109", true,
       [](P& p) {
         // Kept in a local because it is used twice, for the null check and for the count.
         BackupInfoListPtr list = p.GetBackupList(kDisk, kVault);
         return list ? Number(list->Count()) : std::string("null");
       }},
      {"OpenBackupVaultForRestore", "throws 109", true,
       [](P& p) { return Number(p.OpenBackupVaultForRestore(kDisk, kVault, false)); }},
      {"GetBackupDirectoryListing", "throws 109", true,
       [](P& p) { return Listing(p.GetBackupDirectoryListing(kDisk, kVault, 1, "/", true, true).get()); }},
      {"GetBackupDirectorySize", "throws 109", true,
       [](P& p) {
         // Both results start at -1, which is no real count or size, so a call that returned
         // without filling them would read "-1 -1".
         int files = -1;
         int64_t size = -1;
         p.GetBackupDirectorySize(kDisk, kVault, 1, "/", true, files, size);
         return Number(files) + " " + Number(size);
       }},
      {"GetSnapshotDirectoryListing", "throws 109", true,
       [](P& p) { return Listing(p.GetSnapshotDirectoryListing(kDisk, "/", (int64_t(1) << 32) + 1).get()); }},
      {"StartBlockRestore", "throws 109", true,
       [](P& p) {
         // The restore takes over the file list, so an empty one is made for this call.
         p.StartBlockRestore(kDisk, kVault, std::make_unique<RestoreFileList>());
         return Done();
       }},
      {"StartLegacyRestore", "throws 109", true,
       [](P& p) {
         p.StartLegacyRestore(kDisk, std::make_unique<RestoreFileList>());
         return Done();
       }},
      {"StartBackupSearch", "false", true, [](P& p) { return Text(p.StartBackupSearch(kDisk, 3, 1)); }},
      {"StartBackupCleanup", "false", true,
       [](P& p) { return Text(p.StartBackupCleanup(std::make_unique<DeletedFileList>(kDisk, 3))); }},
      {"StartBackupGarbageCollection", "false", true, [](P& p) { return Text(p.StartBackupGarbageCollection(kDisk)); }},
      {"StartBackupOptimization", "false", true, [](P& p) { return Text(p.StartBackupOptimization(kDisk)); }},
      {"GetNextBackupJobInfo", "false time 5 name kept", true,
       [](P& p) {
         // The time and the name both start with known values. The expected "false time 5 name
         // kept" shows that a failed call changes neither.
         int64_t time = 5;
         CStr name("kept");
         // Called before the text is put together, since the text reads the time and the name that
         // the call may change.
         const bool none = p.GetNextBackupJobInfo(time, name);
         return Text(none) + " time " + Number(time) + " name " + std::string(name.View());
       }},
      {"RestartKeyManagerForBucketByID", "throws 109", true,
       [](P& p) {
         p.RestartKeyManagerForBucketByID(kDisk);
         return Done();
       }},
      {"StartDrives", "throws 109", false,
       [](P& p) {
         // This row and the two after it are marked as not local, because on a real service they
         // act on the machine's drives and not on the test's folders.
         p.StartDrives();
         return Done();
       }},
      {"ShutdownDrives", "throws 109", false,
       [](P& p) {
         p.ShutdownDrives();
         return Done();
       }},
      {"RemapDrive", "throws 109", false,
       [](P& p) {
         p.RemapDrive(kDisk);
         return Done();
       }},
      {"EnableAllBackups", "throws 109", true,
       [](P& p) {
         // Setting the switch throws without a service, but the query in the next row then answers
         // "true": a lost link does not read as backups switched off.
         p.EnableAllBackups(true);
         return Done();
       }},
      {"IsAllBackupsEnabled", "true", true, [](P& p) { return Text(p.IsAllBackupsEnabled()); }},
      {"EnableSync", "throws 109", true,
       [](P& p) {
         // The same pair as for backups: the setter throws, the query falls back to "true".
         p.EnableSync(true);
         return Done();
       }},
      {"IsSyncEnabled", "true", true, [](P& p) { return Text(p.IsSyncEnabled()); }},
      {"IsActive", "throws 109", true, [](P& p) { return Text(p.IsActive()); }},
      {"IsConfigured", "false", true, [](P& p) { return Text(p.IsConfigured()); }},
      {"UpgradeBucket", "throws 109", false,
       [](P& p) {
         p.UpgradeBucket(kDisk, "disk", false, "pw", false, false);
         return Done();
       }},
      {"GetPlatform", "0", true, [](P& p) { return Number(p.GetPlatform()); }},
      {"GetWindowsVersion", "0", true, [](P& p) { return Number(p.GetWindowsVersion()); }},
      {"GetMacVersion", "0", true, [](P& p) { return Number(p.GetMacVersion()); }},
      {"GetAvailableDrives", "throws 109", true, [](P& p) { return Number(p.GetAvailableDrives()); }},
      {"NetAddConnection", "throws 109", false,
       [](P& p) { return Text(p.NetAddConnection("http://127.0.0.1:1/share", "user", "pw")); }},
      {"NetCancelConnection", "throws 109", false,
       [](P& p) { return Number(p.NetCancelConnection("http://127.0.0.1:1/share")); }},
      {"ImpersonateNetworkUser", "throws 109", false,
       [](P& p) { return Text(p.ImpersonateNetworkUser("user", "pw")); }},
      {"RevertNetworkUserToSelf", "done", false,
       [](P& p) {
         // Reads "done" without a service although ImpersonateNetworkUser throws, so a caller can
         // revert on its way out without handling a second failure.
         p.RevertNetworkUserToSelf();
         return Done();
       }},
      {"DirectoryExistsUTF8", "throws 109", true, [](P& p) { return Text(p.DirectoryExistsUTF8("/")); }},
      {"IsDirectoryWriteableUTF8", "throws 109", true,
       [](P& p) { return Text(p.IsDirectoryWriteableUTF8("/nonexistent-folder")); }},
      {"HasBackupPrivilege", "throws 109", true, [](P& p) { return Text(p.HasBackupPrivilege()); }},
      {"TestServiceNetConnection", "throws 109", false, [](P& p) { return Text(p.TestServiceNetConnection()); }},
      {"GetLocalDirectoryListing", "throws 109", true,
       [](P& p) { return p.GetLocalDirectoryListing("/", false) ? std::string("list") : std::string("null"); }},
      {"CreateLocalDirectory", "throws 109", true,
       [](P& p) { return Text(p.CreateLocalDirectory("/proc/no-such-folder")); }},
      {"GetWebAccessURLByBucketID", "''", true,
       [](P& p) { return "'" + std::string(p.GetWebAccessURLByBucketID(kDisk).View()) + "'"; }},
      {"RunSingleOnlineCheck", "false exception 109", false,
       [](P& p) {
         // Here the failure comes back through the pointer and not as a throw. Outcome therefore
         // sees an ordinary answer, and the code has to be put into the text by Failure.
         std::unique_ptr<KDException> e;
         // The result is stored first, so the exception is looked at after the call has had its
         // chance to set it.
         const bool online = p.RunSingleOnlineCheck("", &e);
         return Text(online) + Failure(e);
       }},
      {"IsOnline", "false exception 109", false,
       [](P& p) {
         // Reports its failure through the pointer, as the row before it does.
         std::unique_ptr<KDException> e;
         const bool online = p.IsOnline(true, &e);
         return Text(online) + Failure(e);
       }},
      {"UpdateNetworkDrives", "done", false,
       [](P& p) {
         // Expected to read "done" without a service: the failed send is not passed on.
         p.UpdateNetworkDrives();
         return Done();
       }},
      {"CheckAmazonS3Credentials", "throws 109", false,
       [](P& p) { return Text(p.CheckAmazonS3Credentials("key", "secret")); }},
      {"CheckConfigurePassword", "throws 109", true, [](P& p) { return Text(p.CheckConfigurePassword("pw")); }},
      {"CheckBucketPassword", "throws 109", true,
       [](P& p) {
         // Passed by reference, so the bucket stays with this function and can live on the stack.
         BucketConfig bucket;
         return Text(p.CheckBucketPassword(bucket, "pw"));
       }},
      {"CreateBucket", "throws 109", false,
       [](P& p) { return p.CreateBucket(0, 0, "disk", 0, "key") ? std::string("bucket") : std::string("null"); }},
      {"ChangeBucketPassword", "throws 109", true,
       [](P& p) {
         // One entry, so the call is made with a key list that is neither null nor empty. The list
         // stays owned here.
         KestrelStringArray keys;
         keys.Add(CStr("legacy"));
         return Text(p.ChangeBucketPassword(kDisk, "old", "new", false, &keys));
       }},
      {"GetBucketList", "throws 109", false,
       [](P& p) {
         FoundBucketListPtr list = p.GetBucketList();
         return list ? Number(list->Count()) : std::string("null");
       }},
      {"DeleteBucket", "throws 109", false,
       [](P& p) {
         p.DeleteBucket(0, "disk", "key");
         return Done();
       }},
      {"DeleteBackupVault", "throws 109", true,
       [](P& p) {
         p.DeleteBackupVault(kDisk, kVault);
         return Done();
       }},
      {"CreateBackupVault", "throws 109", true,
       [](P& p) {
         p.CreateBackupVault(kDisk);
         return Done();
       }},
      {"AsyncQueryBackupStats", "throws 109", true,
       [](P& p) {
         // Has to be there for the call to fill, but the text tells just the returned bool.
         BackupStats stats;
         return Text(p.AsyncQueryBackupStats(kDisk, kVault, true, stats));
       }},
      {"UpdateSubAccount", "throws 109", false, [](P& p) { return Text(p.UpdateSubAccount("pw")); }},
      {"IsSubAccountPasswordUpdatable", "throws 109", false,
       [](P& p) { return Text(p.IsSubAccountPasswordUpdatable()); }},
      {"BackupConfig", "throws 109", true,
       [](P& p) {
         p.BackupConfig();
         return Done();
       }},
      {"IsConfiguredStrict", "throws 109", true, [](P& p) { return Text(p.IsConfiguredStrict()); }},
  };
  return rows;
}

// Runs one row and gives its outcome as text. A KDException with code 109 becomes "throws 109",
// the form the table uses. Exceptions of other types are not caught and reach the test.
std::string Outcome(KDManagerProxy& proxy, const ProxyOperation& operation, int* activityID) {
  // Cleared before the call, so a caller that reuses its variable does not read the id of an
  // earlier failure.
  if (activityID) *activityID = 0;
  try {
    return operation.call(proxy);
  } catch (const KDException& e) {
    if (activityID) *activityID = e.exceptionActivityID;
    return "throws " + std::to_string(e.code);
  }
}
