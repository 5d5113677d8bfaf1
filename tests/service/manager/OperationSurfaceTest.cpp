// The disk manager's operation surface (IKDManager): one table of every operation in
// three situations (no configuration, a bucket id no running disk has, the running disk
// on s3rver), the newest backup of the history, the queries that answer while another
// thread holds the manager mutex, and the per-disk edge cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "backup/db/BackupStats.h"
#include "backup/engine/RestoreFileList.h"
#include "backup/search/DeletedFileList.h"
#include "config/BackupJobConfig.h"
#include "config/SettingsFile.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/vocabulary/ArchiveNames.h"
#include "disk/vocabulary/OperationReport.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/KDWebServices.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/support/CatchKD.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TempDir.h"

namespace {

// ---- how results read in the table

std::string Text(bool b) { return b ? "true" : "false"; }

// Joins the paths in the order the list holds them, so a row's expected text also fixes the order:
// "file" then "sub" reads "list[file,sub]". A missing list reads "null" and an empty one "list[]",
// so the table can tell the two apart.
std::string Names(const DirectoryList* list) {
  if (!list) return "null";
  std::string out = "list[";
  for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) {
    if (out.back() != '[') out += ",";
    out += e->path;
  }
  return out + "]";
}

// Borrows the report. The rows pass the pointer of a temporary that lives until the end of their
// return expression, so nothing here may keep it.
std::string Entries(const OperationReport* report) {
  return report ? "report " + std::to_string(report->Count()) : "null";
}

// Shows only the number of disks, enough for a row to tell an empty configuration ("config 0
// disks") from none at all ("null").
std::string Config(const GlobalConfig* config) {
  return config ? "config " + std::to_string(config->buckets.Count()) + " disks" : "null";
}

// "throws <code> <details>" for a KDException, else what the call answered.
std::string Outcome(const std::function<std::string()>& call) {
  // Only a KDException becomes text. Another exception type passes through and fails the test,
  // since no row expects one.
  try {
    return call();
  } catch (const KDException& e) {
    // The blank before the details is written even when they are empty, which is why rows without
    // details expect "throws 87 " with a trailing space.
    return "throws " + std::to_string(e.code) + " " + e.errorDetails.c_str();
  }
}

// What a row's call sees.
struct Situation {
  // Also part of the folder name in the CreateLocalDirectory row, because the three columns share
  // one local folder.
  int column = 0;     // 0 unconfigured, 1 unknown bucket id, 2 the running disk
  int bucketID = 0;   // the bucket id the calls use
  // Stays 0 in the columns where AddBackupJob throws, since the assignment is reached only after
  // the call returns.
  int jobID = 0;      // set by AddBackupJob on the disk
  std::string local;  // a local folder holding "sub/" and "file"
  // Borrowed from the fixture, like the disk below. Rows that hand a configuration to the manager
  // pass it a copy, because the manager takes ownership of what it gets.
  const GlobalConfig* settings = nullptr;
  const BucketConfig* disk = nullptr;
};

using Call = std::function<std::string(IKDManager& m, Situation& s)>;

// One operation and its answer in each column. The rows of a column run in table order on the same
// manager, so what one row leaves behind is what the next one finds, unless it is marked as
// disturbing.
struct Row {
  const char* name;
  Call call;
  std::string expected[3];  // unconfigured, unknown bucket id, the running disk
  // Needed for a row that changes the configuration or the manager state the later rows count on:
  // LoadConfig, SetConfig, RemoveBucket and Shutdown set it.
  bool disturbs = false;    // the situation is set up again afterwards
};

// Says only that the call returned without throwing. The rows using it do not look at any effect
// of the call.
const char* kOk = "ok";
// A running disk may still be busy with work the rows before gave it.
const char* kEither = "true or false";
constexpr int64_t kNow = 1700000000;  // the fixture's wall clock
// The details tell which condition failed. Rows that fail on another one, such as "globalConfig"
// alone or "bucket", spell out their own text instead of using this.
const std::string kNoConfig = "throws 89 globalConfig != NULL";

// Disabled so that the job exists without ever being due: the GetNextBackupJobInfo row can then
// expect no next job on the running disk. Callers that pass it on as a raw pointer release it
// first.
std::unique_ptr<BackupJobConfig> DisabledJob() {
  auto job = std::make_unique<BackupJobConfig>();
  job->backupJobType.Set(bjSimple);
  job->enabled.Set(false);
  job->jobName.Set("nightly");
  return job;
}

// Every operation of IKDManager, in its order.
std::vector<Row> SurfaceTable() {
  // The order matters in places. EnableAllBackups and EnableSync set what the rows right after
  // them read, and the GetBackupVaultList row expects no vaults because CreateBackupVault comes
  // later. A new row has to be placed with its lasting effects in mind.
  return {
      {"LoadConfig",
       [](IKDManager& m, Situation&) { return Text(m.LoadConfig(nullptr, false, "")); },
       {"false", "false", "false"},
       true},
      {"SetConfig",
       [](IKDManager& m, Situation& s) {
         // Setting a configuration leaves the manager in state 1, configured but not started, even
         // when a disk was running before. The set-up after this row therefore has to call Startup
         // to get back to state 2.
         m.SetConfig(std::make_unique<GlobalConfig>(*s.settings, false));
         return std::to_string(m.GetManagerState());
       },
       {"1", "1", "1"},
       true},
      {"Reconfigure",
       [](IKDManager& m, Situation&) {
         // Hands the active configuration back unchanged. Unconfigured, GetActiveConfiguration
         // still gives an empty configuration and not null, so it is the second half of the
         // condition, the manager state, that makes this column throw.
         m.Reconfigure(m.GetActiveConfiguration());
         return kOk;
       },
       {"throws 89 globalConfig != NULL && managerState != msUnconfigured", kOk, kOk}},
      {"SaveConfig",
       [](IKDManager& m, Situation&) {
         m.SaveConfig(false);
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"DeleteConfig",
       [](IKDManager& m, Situation&) {
         // Leaves the running manager as it was: the next row still reads state 2, so no new
         // set-up is needed here.
         m.DeleteConfig();
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"GetManagerState",
       [](IKDManager& m, Situation&) { return std::to_string(m.GetManagerState()); },
       {"0", "2", "2"}},
      {"AddBucket",
       [](IKDManager& m, Situation& s) {
         // A second disk of the running disk's name cannot start and is taken out again.
         auto copy = std::make_unique<BucketConfig>(*s.disk, false);
         // Counted before and after, so the answer shows that a failed add leaves no entry behind:
         // "disks 1->1" with the disk running, "disks 0->0" without a configuration. The unknown
         // id plays no part, so both configured columns answer alike.
         const int before = m.GetActiveConfiguration()->buckets.Count();
         try {
           m.AddBucket(std::move(copy));
         } catch (const KDException& e) {
           return "throws " + std::to_string(e.code) + ", disks " + std::to_string(before) + "->" +
                  std::to_string(m.GetActiveConfiguration()->buckets.Count());
         }
         // Written as a std::string because the lambda declares no return type, and both of its
         // returns must then deduce the same one.
         return std::string("added");
       },
       {"throws 89, disks 0->0", "throws 104, disks 1->1", "throws 104, disks 1->1"}},
      {"AddBackupJob",
       [](IKDManager& m, Situation& s) {
         // The new id is kept in the situation, but the answer tells only whether it is positive,
         // so the table does not depend on how ids are handed out.
         s.jobID = m.AddBackupJob(s.bucketID, DisabledJob());
         return std::string(s.jobID > 0 ? "job" : "no job");
       },
       {kNoConfig, "throws 89 bucket", "job"}},
      {"RemoveBackupJob",
       [](IKDManager& m, Situation& s) {
         // Removing from an id no disk runs under is accepted quietly, while AddBackupJob throws
         // for the same id.
         m.RemoveBackupJob(s.bucketID, 999);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"RemoveBucket",
       [](IKDManager& m, Situation& s) {
         // An unknown id leaves the one disk in place. The real id takes the count from 1 to 0, so
         // this row is marked as disturbing.
         m.RemoveBucket(s.bucketID);
         return Config(m.GetActiveConfiguration().get());
       },
       {"throws 89 globalConfig", "config 1 disks", "config 0 disks"},
       true},
      {"Login",
       [](IKDManager& m, Situation&) {
         m.Login(false);
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"Startup",
       [](IKDManager& m, Situation&) {
         // Starting a manager that is already started is accepted and leaves it in state 2. Only a
         // missing configuration makes it throw.
         m.Startup();
         return std::to_string(m.GetManagerState());
       },
       {kNoConfig, "2", "2"}},
      {"Shutdown",
       [](IKDManager& m, Situation&) {
         // Shutting down also drops the configuration, as IsConfigured shows. A later Startup
         // alone would throw, so the set-up after this row has to call SetConfig first.
         m.Shutdown();
         return Text(m.IsConfigured());
       },
       {"false", "false", "false"},
       true},
      {"Tick",
       [](IKDManager& m, Situation&) {
         m.Tick(kNow);
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"CopyLastOnlineException",
       [](IKDManager& m, Situation&) { return std::string(m.CopyLastOnlineException() ? "exception" : "none"); },
       {"none", "none", "none"}},
      {"GetActiveConfiguration",
       [](IKDManager& m, Situation&) { return Config(m.GetActiveConfiguration().get()); },
       {"config 0 disks", "config 1 disks", "config 1 disks"}},
      {"GetEmptyConfiguration",
       [](IKDManager& m, Situation&) { return Config(m.GetEmptyConfiguration().get()); },
       {"config 0 disks", "config 0 disks", "config 0 disks"}},
      {"FlushLogs",
       [](IKDManager& m, Situation&) {
         m.FlushLogs();
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"GetLastBackupLogEntry",
       [](IKDManager& m, Situation&) {
         // Starting from 0 means that no entry has been seen yet, so "none" says the history holds
         // no backup, not that it is unchanged since the last call.
         int64_t time = 0;
         return std::string(m.GetLastBackupLogEntry(time) ? "entry" : "none");
       },
       {"none", "none", "none"}},
      {"GetActiveOperationReport",
       [](IKDManager& m, Situation& s) { return Entries(m.GetActiveOperationReport(s.bucketID).get()); },
       {"report 0", "report 0", "report 0"}},
      {"GetPendingOperationReport",
       [](IKDManager& m, Situation& s) { return Entries(m.GetPendingOperationReport(s.bucketID).get()); },
       {"report 0", "report 0", "report 0"}},
      {"CancelActiveOperation",
       [](IKDManager& m, Situation& s) {
         // The report rows above counted no operations, so the id matches nothing. Cancelling is
         // still accepted, for an unknown disk as well; only a missing configuration throws.
         m.CancelActiveOperation(s.bucketID, 12345);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"CancelQueuedOperations",
       [](IKDManager& m, Situation& s) {
         m.CancelQueuedOperations(s.bucketID);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"ExpireClearCache",
       [](IKDManager& m, Situation& s) {
         m.ExpireClearCache(s.bucketID, 0, false);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"RunBackup",
       [](IKDManager& m, Situation& s) {
         m.RunBackup(s.bucketID, 999);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"CancelBackupRestore",
       [](IKDManager& m, Situation& s) {
         m.CancelBackupRestore(s.bucketID, s.jobID);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"RunConsistencyCheck",
       [](IKDManager& m, Situation& s) {
         m.RunConsistencyCheck(s.bucketID);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"GetDirectoryListing",
       [](IKDManager& m, Situation& s) { return Names(m.GetDirectoryListing(s.bucketID, "/").get()); },
       {kNoConfig, "list[]", "list[]"}},
      {"GetBackupVaultList",
       [](IKDManager& m, Situation& s) { return "vaults " + std::to_string(m.GetBackupVaultList(s.bucketID).size()); },
       {"vaults 0", "vaults 0", "vaults 0"}},
      {"GetBackupList",
       [](IKDManager& m, Situation& s) {
         // The result is used without a check, so this row also requires a list object, though an
         // empty one, when there is no configuration or no such disk.
         return "backups " + std::to_string(m.GetBackupList(s.bucketID, "no-such-vault")->Count());
       },
       {"backups 0", "backups 0", "backups 0"}},
      {"OpenBackupVaultForRestore",
       [](IKDManager& m, Situation& s) {
         // A new vault's verify may already have run by the time progress is read.
         const int progress = m.OpenBackupVaultForRestore(s.bucketID, "no-such-vault", false);
         // Both progress values count as open, so the row does not depend on how fast the verify
         // runs. Other values are printed as they are, which gives "-1" where no disk has the id.
         return progress == 50 || progress == 100 ? std::string("open") : std::to_string(progress);
       },
       {"-1", "-1", "open"}},
      {"GetBackupDirectoryListing",
       [](IKDManager& m, Situation& s) {
         return Names(m.GetBackupDirectoryListing(s.bucketID, "no-such-vault", 1, "/", true, true).get());
       },
       {"list[]", "list[]", "list[]"}},
      {"GetBackupDirectorySize",
       [](IKDManager& m, Situation& s) {
         // Markers that show whether the outputs were written. They come back as "7,9" when no
         // disk answers, while the running disk overwrites them with "0,0" for a vault it does not
         // have.
         int count = 7;
         int64_t size = 9;
         m.GetBackupDirectorySize(s.bucketID, "no-such-vault", 1, "/", true, count, size);
         return std::to_string(count) + "," + std::to_string(size);
       },
       {"7,9", "7,9", "0,0"}},
      {"GetSnapshotDirectoryListing",
       [](IKDManager& m, Situation& s) { return Names(m.GetSnapshotDirectoryListing(s.bucketID, "/", kNow).get()); },
       {kNoConfig, "list[]", "list[]"}},
      {"StartBlockRestore",
       [](IKDManager& m, Situation& s) {
         // The list is empty and passes to the manager. The row checks that the request is
         // accepted, not that anything is restored.
         m.StartBlockRestore(s.bucketID, "no-such-vault", std::make_unique<RestoreFileList>());
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"StartLegacyRestore",
       [](IKDManager& m, Situation& s) {
         m.StartLegacyRestore(s.bucketID, std::make_unique<RestoreFileList>());
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"StartBackupSearch",
       [](IKDManager& m, Situation& s) { return Text(m.StartBackupSearch(s.bucketID, 999, 5)); },
       {kNoConfig, "false", "false"}},
      {"StartBackupCleanup",
       [](IKDManager& m, Situation& s) {
         // The list carries the bucket id itself, so StartBackupCleanup takes no separate one. One
         // path is added so that the refusal is not just the answer to an empty list.
         auto list = std::make_unique<DeletedFileList>(s.bucketID, 999);
         list->Add("/gone", false);
         return Text(m.StartBackupCleanup(std::move(list)));
       },
       {kNoConfig, "false", "false"}},
      {"StartBackupGarbageCollection",
       [](IKDManager& m, Situation& s) { return Text(m.StartBackupGarbageCollection(s.bucketID)); },
       {kNoConfig, "false", "true"}},
      {"StartBackupOptimization",
       [](IKDManager& m, Situation& s) { return Text(m.StartBackupOptimization(s.bucketID)); },
       {kNoConfig, "false", "true"}},
      {"GetNextBackupJobInfo",
       [](IKDManager& m, Situation&) {
         // Markers again. A result of true means that there is no next job, and then neither the
         // time nor the name is touched. The running disk answers the same because its jobs are
         // disabled.
         int64_t time = 5;
         CStr name("unchanged");
         const bool none = m.GetNextBackupJobInfo(time, name);
         return Text(none) + "," + std::to_string(time) + "," + name.c_str();
       },
       {"true,5,unchanged", "true,5,unchanged", "true,5,unchanged"}},
      {"RestartKeyManagerForBucketByID",
       [](IKDManager& m, Situation& s) {
         m.RestartKeyManagerForBucketByID(s.bucketID);
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"StartDrives",
       [](IKDManager& m, Situation&) {
         m.StartDrives();
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"ShutdownDrives",
       [](IKDManager& m, Situation&) {
         m.ShutdownDrives();
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"RemapDrive",
       [](IKDManager& m, Situation& s) {
         m.RemapDrive(s.bucketID);
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"EnableAllBackups",
       [](IKDManager& m, Situation&) {
         // Switched off and not on, because the next row reads the state back and expects false.
         m.EnableAllBackups(false);
         return kOk;
       },
       {kNoConfig, kOk, kOk}},
      {"IsAllBackupsEnabled",
       [](IKDManager& m, Situation&) { return Text(m.IsAllBackupsEnabled()); },
       {kNoConfig, "false", "false"}},
      {"EnableSync",
       [](IKDManager& m, Situation&) {
         // Set and read back in one row. Sync stays on afterwards, which the IsSyncEnabled row
         // below relies on in the configured columns. Unconfigured, it is EnableSync that throws;
         // IsSyncEnabled answers false there.
         m.EnableSync(true);
         return Text(m.IsSyncEnabled());
       },
       {kNoConfig, "true", "true"}},
      {"IsSyncEnabled", [](IKDManager& m, Situation&) { return Text(m.IsSyncEnabled()); }, {"false", "true", "true"}},
      {"IsActive", [](IKDManager& m, Situation&) { return Text(m.IsActive()); }, {"false", kEither, kEither}},
      {"IsConfigured", [](IKDManager& m, Situation&) { return Text(m.IsConfigured()); }, {"false", "true", "true"}},
      {"UpgradeBucket",
       [](IKDManager& m, Situation& s) {
         // An unknown id is ignored, while the running disk gets as far as the check named in the
         // details and throws. No upgrade starts, so the disk stays as the later rows need it.
         m.UpgradeBucket(s.bucketID, "upgraded", false, "secret", true, false);
         return kOk;
       },
       {"throws 89 globalConfig", kOk, "throws 89 bt == btAdv"}},
      {"GetPlatform", [](IKDManager& m, Situation&) { return std::to_string(m.GetPlatform()); }, {"2", "2", "2"}},
      {"GetWindowsVersion",
       [](IKDManager& m, Situation&) { return std::to_string(m.GetWindowsVersion()); },
       {"0", "0", "0"}},
      {"GetMacVersion",
       [](IKDManager& m, Situation&) {
         // The code depends on the machine running the test, so it is compared with what the port
         // layer reports and turned into fixed text.
         return std::string(m.GetMacVersion() == GetOSXPlatformCode() ? "platform code" : "other");
       },
       {"platform code", "platform code", "platform code"}},
      {"GetAvailableDrives",
       [](IKDManager& m, Situation&) { return std::to_string(m.GetAvailableDrives()); },
       {"0", "0", "0"}},
      {"NetAddConnection",
       [](IKDManager& m, Situation&) { return Text(m.NetAddConnection("//server/share", "user", "password")); },
       {"throws 87 ", "throws 87 ", "throws 87 "}},
      {"NetCancelConnection",
       [](IKDManager& m, Situation&) { return std::to_string(m.NetCancelConnection("//server/share")); },
       {"throws 87 ", "throws 87 ", "throws 87 "}},
      {"ImpersonateNetworkUser",
       [](IKDManager& m, Situation&) { return Text(m.ImpersonateNetworkUser("user", "password")); },
       {"throws 87 ", "throws 87 ", "throws 87 "}},
      {"RevertNetworkUserToSelf",
       [](IKDManager& m, Situation&) {
         m.RevertNetworkUserToSelf();
         return kOk;
       },
       {"throws 87 ", "throws 87 ", "throws 87 "}},
      {"DirectoryExistsUTF8",
       [](IKDManager& m, Situation& s) {
         // The second path exists but is a plain file, which must not pass for a directory.
         return Text(m.DirectoryExistsUTF8(s.local.c_str())) + "," +
                Text(m.DirectoryExistsUTF8((s.local + "/file").c_str()));
       },
       {"true,false", "true,false", "true,false"}},
      {"IsDirectoryWriteableUTF8",
       [](IKDManager& m, Situation& s) {
         // A folder that does not exist answers false and does not throw.
         return Text(m.IsDirectoryWriteableUTF8(s.local.c_str())) + "," +
                Text(m.IsDirectoryWriteableUTF8((s.local + "/missing").c_str()));
       },
       {"true,false", "true,false", "true,false"}},
      {"HasBackupPrivilege",
       [](IKDManager& m, Situation&) { return Text(m.HasBackupPrivilege()); },
       {"true", "true", "true"}},
      {"TestServiceNetConnection",
       [](IKDManager& m, Situation&) { return Text(m.TestServiceNetConnection()); },
       {"false", "false", "false"}},
      {"GetLocalDirectoryListing",
       [](IKDManager& m, Situation& s) {
         // The flag decides whether files are listed besides folders: without it only "sub"
         // appears, with it "file" and "sub". A missing folder gives an empty list and not null,
         // which Names would show as "null".
         const std::string folders = Names(m.GetLocalDirectoryListing(s.local.c_str(), false).get());
         const std::string all = Names(m.GetLocalDirectoryListing(s.local.c_str(), true).get());
         const std::string missing = Names(m.GetLocalDirectoryListing((s.local + "/missing").c_str(), true).get());
         return folders + " " + all + " " + missing;
       },
       {"list[sub] list[file,sub] list[]", "list[sub] list[file,sub] list[]", "list[sub] list[file,sub] list[]"}},
      {"CreateLocalDirectory",
       [](IKDManager& m, Situation& s) {
         // The column number makes the name new each time: made-0, made-1, made-2. The folders go
         // below "sub" so that the listing row above still finds only "file" and "sub" at the top
         // in the later columns.
         const std::string made = s.local + "/sub/made-" + std::to_string(s.column);
         const bool first = m.CreateLocalDirectory(made.c_str());
         const bool again = m.CreateLocalDirectory(made.c_str());
         // The parent does not exist, so this is false: missing folders on the way are not
         // created.
         const bool deeper = m.CreateLocalDirectory((s.local + "/missing/deeper").c_str());
         return Text(first) + "," + Text(again) + "," + Text(deeper);
       },
       {"true,false,false", "true,false,false", "true,false,false"}},
      {"GetWebAccessURLByBucketID",
       [](IKDManager& m, Situation& s) {
         // The quotes keep an empty address visible in the table and in a failure message.
         return "'" + std::string(m.GetWebAccessURLByBucketID(s.bucketID).c_str()) + "'";
       },
       {"''", "''", "''"}},  // no volume serves in these situations
      {"RunSingleOnlineCheck",
       [](IKDManager& m, Situation&) {
         // Filled in only on failure. The answer shows the result and the pointer together, so a
         // call that reported success and still left an exception would be noticed.
         std::unique_ptr<KDException> failure;
         const bool online = m.RunSingleOnlineCheck("", &failure);
         return Text(online) + (failure ? ",exception" : ",none");
       },
       {"true,none", "true,none", "true,none"}},
      {"IsOnline",
       [](IKDManager& m, Situation&) {
         std::unique_ptr<KDException> failure;
         const bool online = m.IsOnline(false, &failure);
         return Text(online) + (failure ? ",exception" : ",none");
       },
       {"true,none", "true,none", "true,none"}},
      {"UpdateNetworkDrives",
       [](IKDManager& m, Situation&) {
         m.UpdateNetworkDrives();
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"CheckAmazonS3Credentials",
       [](IKDManager& m, Situation&) { return Text(m.CheckAmazonS3Credentials("S3RVER", "S3RVER")); },
       {"true", "true", "true"}},
      {"CheckConfigurePassword",
       [](IKDManager& m, Situation&) { return Text(m.CheckConfigurePassword("wrong")); },
       {"false", "false", "false"}},
      {"CheckBucketPassword",
       [](IKDManager& m, Situation& s) { return Text(m.CheckBucketPassword(*s.disk, "wrong")); },
       {"throws 89 globalConfig", "true", "true"}},
      {"CreateBucket",
       [](IKDManager& m, Situation&) { return Text(m.CreateBucket(1, 3, "x", 0, "") != nullptr); },
       {"throws 89 globalConfig", "throws 1 Unsupported account type", "throws 1 Unsupported account type"}},
      {"ChangeBucketPassword",
       [](IKDManager& m, Situation& s) {
         return Text(m.ChangeBucketPassword(s.bucketID, "old", "new", true, nullptr));
       },
       {"throws 89 globalConfig", "throws 89 bucket", "true"}},
      {"GetBucketList",
       [](IKDManager& m, Situation& s) {
         // Looks only for the running disk's own name, so whatever else the store holds does not
         // change the answer.
         FoundBucketListPtr list = m.GetBucketList();
         for (const FoundBucketInfo* found = list->First(); found; found = FoundBucketList::Next(found))
           if (found->fileName == s.disk->bucketName.value) return std::string("has disk");
         return std::string("no disk");
       },
       {"throws 89 globalConfig", "no disk", "has disk"}},
      {"DeleteBucket",
       [](IKDManager& m, Situation&) {
         m.DeleteBucket(3, "no-such-bucket", "");
         return kOk;
       },
       {"throws 89 globalConfig", "throws 1 Unsupported account type", "throws 1 Unsupported account type"}},
      {"DeleteBackupVault",
       [](IKDManager& m, Situation& s) {
         m.DeleteBackupVault(s.bucketID, "no-such-vault");
         return kOk;
       },
       {kOk, kOk, kOk}},
      {"CreateBackupVault",
       [](IKDManager& m, Situation& s) {
         // The call returns nothing, so the vault list is read afterwards. An unknown id creates
         // no vault and is not an error; the running disk ends up with one.
         m.CreateBackupVault(s.bucketID);
         return "vaults " + std::to_string(m.GetBackupVaultList(s.bucketID).size());
       },
       {kNoConfig, "vaults 0", "vaults 1"}},
      {"AsyncQueryBackupStats",
       [](IKDManager& m, Situation& s) {
         // Only the returned flag is compared; the contents of the stats are left out of the
         // answer.
         BackupStats stats;
         return Text(m.AsyncQueryBackupStats(s.bucketID, "no-such-vault", true, stats));
       },
       {"true", "true", "true"}},
      {"UpdateSubAccount",
       [](IKDManager& m, Situation&) { return Text(m.UpdateSubAccount("secret")); },
       {"true", "true", "true"}},
      {"IsSubAccountPasswordUpdatable",
       [](IKDManager& m, Situation&) { return Text(m.IsSubAccountPasswordUpdatable()); },
       {"false", "false", "false"}},
      {"BackupConfig",
       [](IKDManager& m, Situation&) {
         m.BackupConfig();
         return kOk;
       },
       {kOk, kOk, kOk}},
  };
}

// ---- fixtures

class OperationSurfaceTest : public DiskManagerFixture {
 protected:
  // The manager is stopped and destroyed before the base fixture takes its own parts down. It may
  // be null, when a test has reset it or never asked for one.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    DiskManagerFixture::TearDown();
  }

  // Creates the manager on first use and again after a reset. The table test depends on this:
  // resetting the pointer is enough to give the next row a new, unconfigured manager.
  KestrelDiskManager& Manager() {
    if (!manager_) manager_ = NewDiskManager();
    return *manager_;
  }
  // SetConfig has to come first, since Startup throws without a configuration. The manager works
  // on a copy of the settings, so tests change config_ before calling this and afterwards go
  // through GetActiveConfiguration and Reconfigure.
  void StartDisk() {
    Manager().SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
    Manager().Startup();
  }

  std::unique_ptr<KestrelDiskManager> manager_;
};

// Runs the whole table once per column. Rows are checked with EXPECT, so one wrong answer does not
// keep the rest from being tested.
TEST_F(OperationSurfaceTest, EveryOperationUnconfiguredForAnUnknownDiskAndOnADisk) {
  TempDir local;
  std::filesystem::create_directory(local.Path() + "/sub");
  WriteWholeFile(local.Path() + "/file", "x");
  // The disk runs with a disabled backup job.
  config_->AddBackupJob(DisabledJob().release());
  const int diskID = config_->bucketID.value;
  const char* columns[] = {"unconfigured", "unknown id", "disk"};

  for (int column = 0; column < 3; column++) {
    Situation situation;
    situation.column = column;
    // The middle column still runs the real disk and only asks for an id well away from it. The
    // unconfigured column uses the real id, so its failures come from the missing configuration
    // and not from the id.
    situation.bucketID = column == 1 ? diskID + 4242 : diskID;
    situation.local = local.Path();
    situation.settings = &settings_->Root();
    // Set in the unconfigured column too, because AddBucket copies this disk and
    // CheckBucketPassword dereferences it there as well.
    situation.disk = config_;
    // The situation of the column, set up again after a row that changes it.
    auto setUp = [&] {
      if (column == 0) {
        manager_.reset();  // a new manager has no configuration
      } else {
        // Does only what is missing. After Shutdown both steps run; after the SetConfig row the
        // configuration is still there in state 1, so only Startup does; with a started manager
        // neither does.
        if (!Manager().IsConfigured()) Manager().SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
        if (Manager().GetManagerState() != msStarted) Manager().Startup();
      }
    };
    // Ends the manager of the column before, so that each column begins with a new one.
    manager_.reset();
    // Rows such as EnableSync write this file. It is removed so that a column does not start with
    // settings saved by the one before.
    std::filesystem::remove(GetMachineSettingsFilePath(kServiceSettingsFileName).c_str());
    setUp();
    for (const Row& row : SurfaceTable()) {
      // The manager is fetched at the time of the call, so a row after a reset gets the new one.
      // Outcome turns a throw into text, which is then compared like any other answer.
      const std::string got = Outcome([&] { return row.call(Manager(), situation); });
      // Compares the text and not the pointer, since expected holds strings. The two possible
      // answers are accepted only for rows that carry this marker.
      if (row.expected[column] == kEither) {
        EXPECT_TRUE(got == "true" || got == "false") << row.name << " (" << columns[column] << "): " << got;
      } else {
        EXPECT_EQ(got, row.expected[column]) << row.name << " (" << columns[column] << ")";
      }
      // Runs after the comparison, so the set-up cannot affect the answer just checked.
      if (row.disturbs) setUp();
    }
  }
}

TEST_F(OperationSurfaceTest, JobAndVaultChangesOfARunningDiskAreAnnounced) {
  StartDisk();
  const int id = config_->bucketID.value;
  // Drops whatever the start itself announced. From here on the counts only grow, so 1, 2 and 3
  // below mean one announcement for each change.
  events_.Clear();
  // No disk runs under this id: nothing changes, nothing is announced.
  Manager().RemoveBackupJob(id + 1, 1);
  Manager().CreateBackupVault(id + 1);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 0);

  const int job = Manager().AddBackupJob(id, DisabledJob());
  // The job has to be in two places, the running bucket manager and the stored configuration. Both
  // are checked here and again after the removal, so that they cannot drift apart.
  EXPECT_NE(Manager().FindBucketManager(id)->FindBackupJob(job), nullptr);
  EXPECT_NE(Manager().Config()->FindBucket(id)->FindBackupJob(job), nullptr);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
  EXPECT_FALSE(Manager().IsAllBackupsEnabled());
  // The configured job was added disabled, so the state was false before this. The switch is not
  // announced: the count after the removal below is 2, one for the add and one for the removal.
  Manager().EnableAllBackups(true);
  EXPECT_TRUE(Manager().IsAllBackupsEnabled());

  Manager().RemoveBackupJob(id, job);
  EXPECT_EQ(Manager().FindBucketManager(id)->FindBackupJob(job), nullptr);
  EXPECT_EQ(Manager().Config()->FindBucket(id)->FindBackupJob(job), nullptr);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 2);

  Manager().CreateBackupVault(id);
  EXPECT_EQ(Manager().GetBackupVaultList(id).size(), 1u);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 3);
}

TEST_F(OperationSurfaceTest, DrivesAreTheMonitorsMountsOfTheNetworkDriveValue) {
  config_->networkDrive.Enable(GetPlatformType(), "/mnt/kd");
  const int id = config_->bucketID.value;
  // Gives the drive calls made since the last look and clears them, so each expectation below
  // covers just its own step. Configuration announcements are left out because they are not about
  // drives.
  auto calls = [&] {
    std::vector<std::string> out;
    for (const auto& call : events_.Calls())
      if (call.name != "OnConfigurationChanged") out.push_back(call.name + "(" + call.args + ")");
    events_.Clear();
    return out;
  };
  using Calls = std::vector<std::string>;

  // Mapped when the disk starts, unmapped when it stops.
  StartDisk();
  EXPECT_EQ(calls(), (Calls{"OnMapDrive(,2667,/mnt/kd,0)"}));
  // This also drops the configuration, so the second start needs the full StartDisk and not just
  // Startup.
  Manager().Shutdown();
  EXPECT_EQ(calls(), (Calls{"OnUnmapDrive(/mnt/kd)"}));
  StartDisk();
  EXPECT_EQ(calls(), (Calls{"OnMapDrive(,2667,/mnt/kd,0)"}));

  // Maps again without unmapping first, unlike RemapDrive below, which unmaps the path before it
  // maps it.
  Manager().StartDrives();
  EXPECT_EQ(calls(), (Calls{"OnMapDrive(,2667,/mnt/kd,0)"}));
  Manager().RemapDrive(id);
  EXPECT_EQ(calls(), (Calls{"OnUnmapDrive(/mnt/kd)", "OnMapDrive(,2667,/mnt/kd,0)"}));
  // Remapping an unknown id makes no call. The single mapping seen below comes from
  // UpdateNetworkDrives, as a remap would have shown an unmapping first.
  Manager().RemapDrive(id + 1);
  Manager().UpdateNetworkDrives();
  EXPECT_EQ(calls(), (Calls{"OnMapDrive(,2667,/mnt/kd,0)"}));
  // No volume serves: no address names a port that is not ours.
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(id).c_str()), "");
  Manager().ShutdownDrives();
  EXPECT_EQ(calls(), (Calls{"OnUnmapDrive(/mnt/kd)"}));

  // A disk added while the manager runs is mapped at once; a removed one is unmapped.
  auto added = std::make_unique<BucketConfig>();
  // The process id keeps test runs that share the store from using the same disk name. Key and
  // account type are taken from the running disk so that both use the same account.
  added->bucketName.Set((std::string(kDiskBucket) + "/added-" + std::to_string(getpid())).c_str());
  added->accessKey.Set(config_->accessKey.value);
  added->accountType.Set(config_->accountType.value);
  added->networkDrive.Enable(GetPlatformType(), "/mnt/added");
  // The configuration object is moved away here, so the returned id is the only handle the test
  // has for removing the disk again.
  const int addedID = Manager().AddBucket(std::move(added));
  EXPECT_EQ(calls(), (Calls{"OnMapDrive(,2667,/mnt/added,0)"}));
  Manager().RemoveBucket(addedID);
  EXPECT_EQ(calls(), (Calls{"OnUnmapDrive(/mnt/added)"}));

  // Behind a proxy the drive is mapped through localhost.
  auto proxied = Manager().GetActiveConfiguration();
  // Changes to a running manager go through a configuration taken from it, edited and given back
  // with Reconfigure. Editing this object alone has no effect on the running disks.
  proxied->proxyServer.enabled.Set(true);
  Manager().Reconfigure(std::move(proxied));
  // Drops the calls made by Reconfigure itself, so that only StartDrives is measured.
  events_.Clear();
  Manager().StartDrives();
  EXPECT_EQ(calls(), (Calls{"OnMapDrive(,2667,/mnt/kd,1)"}));
  // The test never sets this value. Mapping through localhost is also recorded in the disk's
  // configuration, matching the last argument of the call, which changed from 0 to 1.
  EXPECT_TRUE(Manager().Config()->FindBucket(id)->localhostDriveMapping.value);

  // A disk whose network drive is a disabled feature is not mapped.
  auto disabled = Manager().GetActiveConfiguration();
  disabled->FindBucket(id)->bucketDisabledFeatures.Set(kFeatureNetworkDrive);
  Manager().Reconfigure(std::move(disabled));
  events_.Clear();
  // StartDrives makes no call for the disk. RemapDrive still unmaps the drive but does not map it
  // again, which leaves the single unmapping expected below.
  Manager().StartDrives();
  Manager().RemapDrive(id);
  EXPECT_EQ(calls(), (Calls{"OnUnmapDrive(/mnt/kd)"}));
  // Nor at start.
  Manager().Shutdown();
  // Called only to empty the record; the unmapping at shutdown is not of interest here.
  calls();
  // Shutdown dropped the edited configuration, and the settings do not have the feature disabled.
  // StartDisk would load them as they are, so the same two steps are done by hand on a changed
  // copy.
  auto stored = std::make_unique<GlobalConfig>(settings_->Root(), false);
  stored->FindBucket(id)->bucketDisabledFeatures.Set(kFeatureNetworkDrive);
  Manager().SetConfig(std::move(stored));
  Manager().Startup();
  EXPECT_EQ(calls(), Calls{});
}

TEST_F(OperationSurfaceTest, SyncSwitchIsSavedAndReachesTheRunningDisks) {
  StartDisk();
  // Removed first, so that the file loaded below can only have been written by EnableSync.
  std::filesystem::remove(GetMachineSettingsFilePath(kServiceSettingsFileName).c_str());
  Manager().EnableSync(false);
  EXPECT_FALSE(Manager().IsSyncEnabled());
  EXPECT_TRUE(Manager().Config()->enableSync.IsModified());
  std::unique_ptr<GlobalConfig> saved = LoadGlobalConfig(nullptr, false, kServiceSettingsFileName);
  // Stops the test here if nothing was saved, because the next line dereferences the result.
  ASSERT_NE(saved, nullptr);
  EXPECT_FALSE(saved->enableSync.value);
  Manager().EnableSync(true);
  EXPECT_TRUE(Manager().IsSyncEnabled());
  EXPECT_TRUE(LoadGlobalConfig(nullptr, false, kServiceSettingsFileName)->enableSync.value);
}

TEST_F(OperationSurfaceTest, SnapshotListingJoinsTheFolderAndItsVersionArchive) {
  StartDisk();
  const int id = config_->bucketID.value;
  // Now: docs/a.txt. Archived: b.txt, deleted from docs after the moment listed.
  const int64_t moment = std::time(nullptr) + 100;
  // The disk belongs to its bucket manager, so this reference is good only while the disk keeps
  // running.
  KestrelDiskBase& disk = *Manager().FindBucketManager(id)->Disk();
  auto put = [&](const std::string& path) {
    StringSource source("bytes");
    // The length passed must match the source: "bytes" is 5 long. No attributes are given, so
    // these files carry no "mtime" of their own.
    disk.WriteFile(path.c_str(), 5, StringSource::Read, &source, false, false, nullptr, nullptr, nullptr, 0, nullptr);
  };
  disk.CreateDirectory("/docs", 0);
  put("/docs/a.txt");
  disk.CreateDirectory("/~VersionArchive", 0);
  disk.CreateDirectory("/~VersionArchive/docs", 0);
  // The number in the name is the time the file was archived, 1000 seconds after the moment
  // listed. At that moment b.txt was still in docs, so the listing has to include it. The folder
  // below the archive mirrors the original one, which is how the two are joined.
  put("/~VersionArchive/docs/ARCHIVE" + std::to_string(moment + 1000) + "-b.txt");

  // The archived file is listed under its archive name, so the prefix is stripped to compare plain
  // names. Sorting leaves the order of the listing out of the test.
  auto leaves = [](const DirectoryList& list) {
    std::vector<std::string> names;
    for (const DirectoryEntry* e = list.First(); e; e = DirectoryList::Next(e))
      names.push_back(StripArchivePrefix(e->LeafName()).c_str());
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  // Asking for the folder or for its archive has to give the same joined listing.
  for (const char* path : {"/docs", "/~VersionArchive/docs"})
    EXPECT_EQ(leaves(*Manager().GetSnapshotDirectoryListing(id, path, moment)), (Names{"a.txt", "b.txt"})) << path;
  // Before a.txt was written only the archived file existed.
  EXPECT_EQ(leaves(*Manager().GetSnapshotDirectoryListing(id, "/docs", moment - 1000000)), Names{"b.txt"});
  // A null path throws and does not give an empty list; the details name the argument.
  EXPECT_EQ(CatchKD([&] { Manager().GetSnapshotDirectoryListing(id, nullptr, moment); }).errorDetails, CStr("path"));
}

TEST_F(OperationSurfaceTest, SnapshotListingGivesTheVersionThatStoodAtTheTime) {
  StartDisk();
  const int id = config_->bucketID.value;
  KestrelDiskBase& disk = *Manager().FindBucketManager(id)->Disk();
  // a.txt and b.txt are stored now; a.txt is replaced an hour on by the archive clock,
  // the new version with the later "mtime".
  const int64_t stored = std::time(nullptr), replaced = stored + 3600;
  // Takes the length from the string, so the file size tells the versions apart. The "mtime"
  // attribute is set by hand because the real clock does not move between the writes.
  auto put = [&](const char* path, const std::string& bytes, int64_t mtime) {
    StringSource source(bytes);
    const CStr attributes = Attributes({{"mtime", std::to_string(mtime)}});
    disk.WriteFile(path, int64_t(bytes.size()), StringSource::Read, &source, true, false, &attributes, nullptr, nullptr,
                   0, nullptr);
  };
  disk.CreateDirectory("/docs", 0);
  // Sets the clock the archive uses. It has to be moved before the write that replaces a.txt,
  // since the old version is archived under the time it shows then.
  now_ = stored;
  put("/docs/a.txt", "old", stored - 60);
  put("/docs/b.txt", "bee!!", stored - 60);
  now_ = replaced;
  put("/docs/a.txt", "new!", replaced);

  // Each file of the listing as of a time: its name and size (a.txt: 3 old, 4 new).
  auto files = [&](int64_t t) {
    // Keyed by the plain name, so an archived and a current version of a file compare under the
    // same key and the order of the listing does not matter.
    std::map<std::string, int64_t> found;
    std::unique_ptr<DirectoryList> list = Manager().GetSnapshotDirectoryListing(id, "/docs", t);
    for (const DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e))
      if (!e->isDirectory) found[StripArchivePrefix(e->LeafName()).c_str()] = e->fileSize;
    return found;
  };
  using Files = std::map<std::string, int64_t>;
  // With S as the time stored, the replacement is at S+3600. At S+1800 a.txt still has 3 bytes, at
  // S+5400 it has 4. Exactly at S+3600 the old version still counts. At S-86400 the list is empty:
  // even the archived copy is left out, its mtime of S-60 being later than the time asked for.
  const struct {
    const char* when;
    int64_t t;
    Files expected;
  } cases[] = {
      {"before either was stored", stored - 86400, {}},
      {"before the replacement", replaced - 1800, {{"a.txt", 3}, {"b.txt", 5}}},
      {"at the replacement", replaced, {{"a.txt", 3}, {"b.txt", 5}}},
      {"after the replacement", replaced + 1800, {{"a.txt", 4}, {"b.txt", 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(files(c.t), c.expected) << c.when;
}

TEST_F(OperationSurfaceTest, NextBackupIsTheEarliestOfAllDisks) {
  // The jobs share one schedule, daily at hour 3, and differ in name and in being enabled. The job
  // "off" would be due like the others, so it shows that disabled jobs are passed over. The job is
  // released because AddBackupJob takes a raw pointer.
  auto scheduled = [](const char* name, bool enabled) {
    auto* job = DisabledJob().release();
    job->jobName.Set(name);
    job->enabled.Set(enabled);
    job->schedule.interval.Set(biDaily);
    job->schedule.hourOfDay.Set(3);
    return job;
  };
  config_->AddBackupJob(scheduled("off", false));
  config_->AddBackupJob(scheduled("first", true));
  // Added before StartDisk, which copies the settings. The reference stays in use below to read
  // the second disk's id.
  BucketConfig& second = settings_->AddDisk(std::string(kDiskBucket) + "/second-" + std::to_string(getpid()));
  second.AddBackupJob(scheduled("second", true));
  StartDisk();

  // Each disk's own next run, then the manager's.
  auto check = [&] {
    // The expected answer comes from what each disk reports itself and not from the clock, so the
    // check holds at whatever hour the test runs.
    int64_t times[2] = {};
    CStr names[2];
    const int ids[2] = {config_->bucketID.value, second.bucketID.value};
    // A result of false means that a job was found. A failed ASSERT leaves only this lambda, so
    // the test goes on to the next check.
    for (int i = 0; i < 2; i++)
      ASSERT_FALSE(Manager().FindBucketManager(ids[i])->GetNextBackupJobInfo(times[i], names[i]));
    // Equal times give index 0, so on a tie the manager has to name the job of the first disk.
    const int earliest = times[1] < times[0] ? 1 : 0;
    int64_t time = 0;
    CStr name;
    ASSERT_FALSE(Manager().GetNextBackupJobInfo(time, name));
    EXPECT_EQ(time, times[earliest]);
    EXPECT_STREQ(name.c_str(), names[earliest].c_str());
  };
  check();
  auto hourly = Manager().GetActiveConfiguration();
  // The second disk has just this one job. Running hourly it can come before the daily job of the
  // first disk, so the manager must follow the changed schedule and not keep its earlier answer.
  hourly->FindBucket(second.bucketID.value)->backupJobs.First()->schedule.interval.Set(biHourly);
  Manager().Reconfigure(std::move(hourly));
  check();
}

}  // namespace
