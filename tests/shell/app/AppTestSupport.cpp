#include "tests/shell/app/AppTestSupport.h"

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "net/http/KestrelHosts.h"
#include "service/surface/LinkRecordLists.h"

std::string SettingsWith(const std::vector<TestDisk>& disks, const std::string& cacheDirectory) {
  GlobalConfig config;
  config.loginAccount.userName.Set("user@example.com");
  if (!cacheDirectory.empty()) config.cacheDirectory.Set(cacheDirectory.c_str());
  for (const TestDisk& disk : disks) {
    auto* bucket = new BucketConfig();
    bucket->bucketName.Set(disk.name.c_str());
    bucket->accessKey.Set(disk.accessKey.c_str());
    config.AddBucket(bucket);
    // Set after AddBucket, so the count already includes this disk: the first gets 1, the second
    // 2.
    bucket->bucketID.Set(config.buckets.Count());
    int jobID = 0;
    for (const auto& [name, enabled] : disk.jobs) {
      auto* job = new BackupJobConfig();
      job->jobName.Set(name.c_str());
      job->enabled.Set(enabled);
      bucket->AddBackupJob(job);
      job->backupJobID.Set(++jobID);
    }
    for (const std::string& folder : disk.syncFolders) {
      auto* sync = new BackupDirectoryConfig();
      sync->directoryName.Set(folder.c_str());
      bucket->syncConfig.Append(sync);
    }
  }
  return std::string(SerializeConfigForLink(config).View());
}

// No GUID is set while the settings are built, so it is read back from the text. With disk 1 and
// job 0, the first bucket is skipped (0 != 1) and the second one's first job matches. An index
// past the end gives an empty string.
std::string JobGuid(const std::string& settings, int disk, int job) {
  const std::unique_ptr<GlobalConfig> config = ParseConfigFromLink(CStr(settings.c_str()), false);
  int d = 0;
  for (const BucketConfig* bucket : config->buckets) {
    if (d++ != disk) continue;
    int j = 0;
    for (const BackupJobConfig* item : bucket->backupJobs)
      if (j++ == job) return std::string(item->backupJobGUID.value.View());
  }
  return "";
}

void ServeConfiguration(ScriptedTransport& transport, const std::string& settings) {
  transport.Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(settings.c_str()));
}

ScriptedAnswer EventsAnswer(const std::string& records) {
  // Captures the records by value, because the callback runs after this function has returned.
  return ScriptedAnswer::Value([records](KXRMethodResponse& r) {
    r.AddParamXML("events", records.c_str());
    KXRStruct data;
    data.AddBool("isActive", false);
    data.AddBool("isConfigured", true);
    data.AddBool("isOnline", true);
    r.AddParam("data", data);
  });
}

void ServeOneVault(ScriptedTransport& transport) {
  std::vector<BackupVaultInfo> vaults(1);
  vaults[0].computerName = "office";
  vaults[0].backupGUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  transport.Script("mgr.GetBackupVaultList",
                   ScriptedAnswer::Return(BackupVaultListToXML(kBackupVaultListRoot, vaults).c_str()));
  transport.Script("mgr.GetDirectoryListing", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                     DirectoryList empty;
                     r.AddParam("return", &empty);
                   }));
}

WebServicesStandin::WebServicesStandin() : ca_(std::make_unique<TestCA>()) {
  HttpStandinOptions options;
  // A plain pointer into ca_, which is declared before standin_ and so is destroyed after it.
  options.tls = ca_.get();
  standin_ = std::make_unique<HttpStandin>(options);
  // Starts from the current settings so that hosts not replaced here keep their values.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.webServicesHost = ("127.0.0.1:" + std::to_string(standin_->Port())).c_str();
  hosts.extraCABundle = ca_->CAFile().c_str();
  KestrelHosts::Set(hosts);
}

WebServicesStandin::~WebServicesStandin() { KestrelHosts::Reset(); }
