// kd-test-labels: gui
// The setup wizard's finish against the real service in this process, its disks on
// s3rver: the disks are added, the taken-over vault gets its job, and the service saves a
// settings file holding both disks and their jobs. A disk whose finish fails is removed
// from the running service again.
#include <gmock/gmock.h>
#include <unistd.h>
#include <wx/progdlg.h>

#include <memory>
#include <string>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

class SetupFinishServiceTest : public S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    KXRTransport::ResetTransport();
    KDService::Options options;
    options.settingsPath = CStr(settingsFile_.c_str());
    service_ = StartServiceForMonitor(options);
    proxy_ = ConnectManagerProxy(nullptr);
    // A configured, started service, as the first-time wizard has it after its start.
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
  }
  void TearDown() override {
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    S3rverTest::TearDown();
  }

  // A new online disk made in the storage account, as the create page makes it. The
  // account's disks share one bucket, made with the first.
  void MakeDisk(WizardBucket& b, const char* display) {
    const std::string name = std::string(display) + "-" + std::to_string(getpid());
    if (accountBucket_.empty()) {
      std::unique_ptr<BucketConfig> made =
          proxy_->CreateBucket(btAdv, atAmazonPersonal, name.c_str(), 0, S3rverPeer::kAccessKey);
      ASSERT_NE(made, nullptr);
      const std::string full = Str(made->bucketName.value);
      accountBucket_ = full.substr(0, full.find('/'));
    }
    b.bucketName = (accountBucket_ + "/" + name).c_str();
    b.accountType = atAmazonPersonal;
    b.accessKey = S3rverPeer::kAccessKey;
    b.bucketType = btAdv;
  }

  std::string SettingsText() const {
    FILE* f = std::fopen(settingsFile_.c_str(), "r");
    if (!f) return "";
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    std::fclose(f);
    return text;
  }

  std::string accountBucket_;
  TestRoot root_;
  TempDir dir_{"kdsetup"};
  std::string settingsFile_ = dir_.File("settings.xml");
  TestSettings settings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
};

TEST_F(SetupFinishServiceTest, FinishAddsTheDisksAndTheTakenOverVaultsJobThenSaves) {
  auto* wizard = new KDMFirstTimeServerSetupWizard(nullptr, proxy_.get(), nullptr);
  WizardBucket& fresh = *wizard->currentBucket;
  MakeDisk(fresh, "setup-new");
  fresh.newBackup = true;
  fresh.backupJob = std::make_unique<BackupJobConfig>();
  fresh.backupJob->jobName.Set("First backup");

  // A disk with a vault of another computer, taken over with its own job.
  wizard->wizardBuckets.push_back(std::make_unique<WizardBucket>(wizard));
  WizardBucket& older = *wizard->wizardBuckets.back();
  MakeDisk(older, "setup-old");
  ASSERT_GT(older.Apply(WizardBucket::kApplyCheck), 0);
  proxy_->CreateBackupVault(older.bucketID);
  std::vector<BackupVaultInfo> vaults = proxy_->GetBackupVaultList(older.bucketID);
  ASSERT_EQ(vaults.size(), 1u);
  older.replaceBackup = true;
  older.vaultGUID = vaults[0].backupGUID;
  older.backupJob = std::make_unique<BackupJobConfig>();
  older.backupJob->jobName.Set("Taken over");
  older.backupJob->backupJobType.Set(bjBlock);

  EXPECT_EQ(wizard->OnFinish(), KDMWizard::kFinishDone);  // no error dialog expected
  for (wxWindow* w : wxTopLevelWindows) EXPECT_EQ(dynamic_cast<wxGenericProgressDialog*>(w), nullptr);

  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  const BucketConfig* freshDisk = active->FindBucket(fresh.bucketID);
  const BucketConfig* olderDisk = active->FindBucket(older.bucketID);
  ASSERT_NE(freshDisk, nullptr);
  ASSERT_NE(olderDisk, nullptr);
  EXPECT_EQ(active->buckets.Count(), 2) << "the disk added to check it was replaced, not kept twice";
  ASSERT_EQ(freshDisk->backupJobs.Count(), 1);
  EXPECT_EQ(Str(freshDisk->backupJobs.First()->jobName.value), "First backup");
  EXPECT_EQ(Str(olderDisk->blockBackupGUID.value), Str(older.vaultGUID));
  ASSERT_EQ(olderDisk->backupJobs.Count(), 1);
  EXPECT_EQ(Str(olderDisk->backupJobs.First()->jobName.value), "Taken over");

  // The saved file holds what runs.
  GlobalConfig saved;
  ASSERT_TRUE(LoadConfigFile(settingsFile_.c_str(), saved, nullptr, false, 1)) << SettingsText();
  ASSERT_EQ(saved.buckets.Count(), 2);
  // Read back, the disks take new numbers: found by name.
  const auto byName = [&](const CStr& name) -> const BucketConfig* {
    for (const BucketConfig* b : saved.buckets)
      if (b->bucketName.value == name) return b;
    return nullptr;
  };
  const BucketConfig* savedFresh = byName(fresh.bucketName);
  ASSERT_NE(savedFresh, nullptr);
  ASSERT_EQ(savedFresh->backupJobs.Count(), 1);
  EXPECT_EQ(Str(savedFresh->backupJobs.First()->jobName.value), "First backup");
  const BucketConfig* savedOlder = byName(older.bucketName);
  ASSERT_NE(savedOlder, nullptr);
  EXPECT_EQ(Str(savedOlder->blockBackupGUID.value), Str(older.vaultGUID));
  EXPECT_EQ(savedOlder->backupJobs.Count(), 1);
  wizard->Destroy();
  ProcessPendingEvents();
}

}  // namespace
