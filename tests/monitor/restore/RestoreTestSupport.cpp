/*
 * Builds scripted answers for the fake transport: folder listings looked up in an in-memory tree,
 * and configuration, backup, vault and size replies. ListingFromTree makes answers that are worked
 * out when a call comes in, from the path recorded for that call, while the other builders turn
 * their data into text at once. ScriptVault and ScriptDisk install sets of these answers, and both
 * use DiskConfiguration for the disk they describe.
 */
#include "tests/monitor/restore/RestoreTestSupport.h"

#include "backup/db/BackupData.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "service/surface/LinkRecordLists.h"

ScriptedAnswer ListingFromTree(ScriptedTransport& transport, const std::string& method, FakeTree tree) {
  // The tree is copied into the answer, but the transport is held by reference and must outlive
  // it. The path is read when the answer runs, so one scripted answer serves calls for different
  // folders.
  return ScriptedAnswer::Value([&transport, method, tree](KXRMethodResponse& r) {
    const std::string path = transport.CallsOf(method).back().String("path");
    DirectoryList list;
    auto it = tree.find(path);
    // A path missing from the tree gives an empty list, not a fault.
    if (it != tree.end()) {
      for (const FakeEntry& e : it->second) {
        DirectoryEntry* entry = list.AddEntry(e.path.c_str(), e.isDirectory, e.size, e.modifiedTime, 0);
        if (e.btime) entry->SetBTime(e.btime);
      }
    }
    r.AddParam("return", &list);
  });
}

ScriptedAnswer ConfigurationAnswer(const GlobalConfig& config) {
  // The text is made before the function returns, so a temporary configuration, as both scripts
  // pass, need not outlive the call.
  const std::string text(SerializeConfigForLink(config).View());
  return ScriptedAnswer::Value([text](KXRMethodResponse& r) { r.AddParam("return", text.c_str()); });
}

std::unique_ptr<GlobalConfig> DiskConfiguration() {
  auto config = std::make_unique<GlobalConfig>();
  auto* bucket = new BucketConfig;
  bucket->bucketID.value = kTestBucket;
  bucket->blockBackupGUID.value = kTestVault;
  auto* job = new BackupJobConfig;
  auto* folder = new BackupDirectoryConfig;
  folder->basePath.value = "/docs/";
  folder->directoryName.value = "/home/user/docs";
  job->backupDirectories.Append(folder);
  bucket->backupJobs.Append(job);
  config->buckets.Append(bucket);
  return config;
}

void ScriptVault(ScriptedTransport& t) {
  t.Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*DiskConfiguration()));
  BackupInfoList backups;
  // The two starts are 86400 seconds apart, exactly one day, so the backups fall on different
  // dates.
  for (auto [id, start] : {std::pair{3, 1700000000LL}, std::pair{5, 1700086400LL}}) {
    auto* info = new BackupInfo;
    info->backupId = id;
    info->startDate = start;
    backups.AddTail(info);
  }
  t.Script("mgr.GetBackupList", ScriptedAnswer::Return(BackupListToXML(kBackupListRoot, backups).c_str()));
  // The list has already been turned into text for the answer, so its entries can go.
  backups.RemoveAll(true);
  t.Script("mgr.GetBackupDirectoryListing",
           ListingFromTree(t, "mgr.GetBackupDirectoryListing",
                           {{"", {{"/docs", true}, {"readme.txt", false, 5, 1700000000}}},
                            {"/docs", {{"/docs/sub", true}, {"a.txt", false, 10, 1700000000}, {"b.txt", false, 20}}},
                            {"/docs/sub", {{"c.txt", false, 1}}}}));
  // The empty tree makes each live listing come back empty, so the folders a test sees can only
  // come from the backup listing.
  t.Script("mgr.GetDirectoryListing", ListingFromTree(t, "mgr.GetDirectoryListing", {}));
  // Matches the three files at and below "/docs" in the tree above: a.txt 10, b.txt 20 and c.txt 1
  // give 31 bytes. Changing those sizes means changing this sum.
  t.Script("mgr.GetBackupDirectorySize", ScriptedAnswer::Value([](KXRMethodResponse& r) {
             r.AddParam("fileCount", 3);
             r.AddParam("totalSize", 31LL);
           }));
}

void ScriptDisk(ScriptedTransport& t) {
  t.Script("mgr.GetActiveConfiguration", ConfigurationAnswer(*DiskConfiguration()));
  t.Script("mgr.GetBackupVaultList", ScriptedAnswer::Return(BackupVaultListToXML(kBackupVaultListRoot, {}).c_str()));
  std::vector<FakeEntry> many;
  for (int i = 0; i < 120; ++i) many.push_back({"/docs/many/f" + std::to_string(i), false, 2, 1700000000});
  // The archived a.txt carries 1700003600 in its name, one hour after its modified time of
  // 1700000000, and is the one entry with a birth time.
  const FakeTree tree = {
      {"", {{"/docs", true}, {"/~VersionArchive", true}, {"/top.txt", false, 7, 1700000000}}},
      {"/docs", {{"/docs/many", true}, {"/docs/a.txt", false, 10, 1700000000}}},
      {"/docs/many", many},
      {"/~VersionArchive", {{"/~VersionArchive/docs", true}}},
      {"/~VersionArchive/docs", {{"/~VersionArchive/docs/ARCHIVE1700003600-a.txt", false, 9, 1700000000, 1699990000}}},
  };
  // Both methods share the tree, but each answer must be given its own method name, since it looks
  // up the last call of that name to find the path.
  t.Script("mgr.GetDirectoryListing", ListingFromTree(t, "mgr.GetDirectoryListing", tree));
  t.Script("mgr.GetSnapshotDirectoryListing", ListingFromTree(t, "mgr.GetSnapshotDirectoryListing", tree));
}
