// kd-test-labels: gui
// The backup-job panels against the service in this process, reached through its link:
// a job file imported through the vault panel becomes a job of the service with a new
// vault, the what-to-backup panel counts its folder through the service's oracle, a
// backup of it runs, and the vault usage dialog shows the vault's real figures.
#include <gmock/gmock.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/logger/KDLoggerProxy.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/configure/BackupJobFile.h"
#include "monitor/configure/BackupOptionsPanels.h"
#include "monitor/configure/BackupPanels.h"
#include "monitor/configure/BackupVaultStatsDialog.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/QuietManagerEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/Screenshot.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using QuietEvents = QuietManagerEvents;

class ExpectFile : public wxExpectModalBase<wxFileDialog, ExpectFile> {
 public:
  explicit ExpectFile(std::string path) : path_(std::move(path)) {}

 protected:
  int OnInvoked(wxFileDialog* dialog) const override {
    dialog->SetPath(wxString::FromUTF8(path_.c_str()));
    return wxID_OK;
  }

 private:
  std::string path_;
};

class JobPanelsServiceTest : public BucketManagerTest {
 protected:
  void SetUp() override {
    BucketManagerTest::SetUp();
    settings_->Root().computerName.Set("office");
    KXRTransport::ResetTransport();
    service_ = StartServiceForMonitor({}, [](KestrelDiskManager& manager) {
      manager.SetBucketManagerHook([](BucketManager& disk) {
        disk.SetDiskHook([](KestrelDiskBase& d) {
          if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
        });
      });
    });
    proxy_ = ConnectManagerProxy(&events_);
  }
  void TearDown() override {
    for (wxWindow* w : panels_) w->Destroy();
    if (frame_) frame_->Destroy();
    if (dialog_) dialog_->Destroy();
    ProcessPendingEvents();
    try {
      proxy_->Shutdown();
    } catch (const KDException&) {
    }
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    BucketManagerTest::TearDown();
  }
  template <class P>
  P* Make(int kind, BackupJobConfig* job, BackupVaultInfo vault = {}) {
    if (!frame_) {
      frame_ = new wxFrame(nullptr, wxID_ANY, "Panels", wxDefaultPosition, wxSize(640, 600));
      frame_->Show();
    }
    for (wxWindow* w : panels_) w->Hide();
    ConfigurePanelContext context;
    context.parent = frame_;
    context.dialog = dialog_;
    context.config = &dialog_->Config();
    context.kind = kind;
    context.bucket = dialog_->Config().buckets.First();
    context.job = job;
    context.vault = vault;
    auto* panel = new P(context);
    // As the dialog's scrolled area does: the window's size, or more where the panel needs it.
    wxSize size = frame_->GetClientSize();
    size.IncTo(panel->GetBestSize());
    panel->SetSize(size);
    panel->TransferDataToWindow();
    panels_.push_back(panel);
    return panel;
  }

  QuietEvents events_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  KDMConfigureDialog* dialog_ = nullptr;
  wxFrame* frame_ = nullptr;
  std::vector<wxWindow*> panels_;
};

TEST_F(JobPanelsServiceTest, AnImportedJobIsCountedBacksUpAndItsVaultShowsItsUsage) {
  TempDir folder("kdfiles");
  // Three files, two of them in folders: the folders count in no window's number of files.
  std::filesystem::create_directories(folder.File("sub/deeper"));
  const char* const names[] = {"file0.txt", "sub/file1.txt", "sub/deeper/file2.txt"};
  for (int i = 0; i < 3; i++) std::ofstream(folder.File(names[i])) << std::string(40000, 'a' + i);
  SetOnline(true);
  proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_->Root()), false));
  proxy_->Startup();

  dialog_ = new KDMConfigureDialog(nullptr, wxID_ANY, "Configure");
  dialog_->Create(*proxy_);
  const int bucketID = dialog_->Config().buckets.First()->bucketID.value;

  // A job file written elsewhere, with the folder and a script that must not run.
  TempDir files("kdjobs");
  const std::string path = files.File("Nightly.xml");
  {
    std::unique_ptr<BackupJobConfig> job(NewBlockJob(folder.Path(), "Nightly"));
    job->scriptsEnabled.Set(true);
    job->postBackupScript.Set("");
    WriteBackupJobFile(*job, path.c_str());
  }
  auto* vaultPanel = Make<BackupVaultPanel>(19, nullptr);
  wxCommandEvent import(wxEVT_BUTTON, BaseBackupPanel::kIdImportJob);
  std::string said;
  wxTEST_DIALOG(vaultPanel->OnImportJob(import), ExpectFile(path), AnswerMessage(wxID_OK, said));
  EXPECT_THAT(said, HasSubstr("Backup Configuration Imported Successfully"));

  // The service has the job, switched off scripts, and a vault for this computer.
  dialog_->Reload();
  BucketConfig* disk = dialog_->Config().buckets.First();
  ASSERT_EQ(disk->backupJobs.Count(), 1);
  BackupJobConfig* job = disk->backupJobs.First();
  EXPECT_EQ(job->jobName.value, "Nightly");
  EXPECT_EQ(int(job->backupJobType.value), 1);
  EXPECT_FALSE(job->scriptsEnabled.value);
  ASSERT_FALSE(disk->blockBackupGUID.value.IsEmpty());

  // The folder counted by the service's oracle.
  auto* what = Make<WhatToBackupPanel>(15, job);
  ASSERT_EQ(what->folders->GetItemCount(), 1);
  wxTimerEvent tick(what->timer);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (what->total->GetLabel().empty() && std::chrono::steady_clock::now() < until) {
    what->OnSizeTimer(tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(what->total->GetLabel(), "Total Backup Size: 3 files (117 KB)");
  EXPECT_EQ(what->folders->GetItemText(0, 1), "3");
  TakeScreenshot(what, "monitor-configure", "service-what-to-backup");

  // A backup of the job, as the main window's command starts it.
  proxy_->RunBackup(bucketID, job->backupJobID.value);
  std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
  const auto runUntil = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ran = false;
  while (!ran && std::chrono::steady_clock::now() < runUntil) {
    BackupLogListPtr runs = logger->LoadBackupLog();
    ran = runs && runs->Count() >= 1;
    if (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ran) << "the backup did not finish";
  // The history's row of the run counts as the folder sizing did.
  {
    BackupLogListPtr runs = logger->LoadBackupLog();
    ASSERT_TRUE(runs && runs->First());
    EXPECT_EQ(runs->First()->totalFileCount, 3);
    EXPECT_EQ(runs->First()->totalBackupSize, 120000);
    EXPECT_EQ(runs->First()->backupFileCount, 3);
  }

  // The vault's usage, polled until the service has counted it.
  BackupVaultStatsDialog stats(dialog_, proxy_.get(), bucketID, disk->blockBackupGUID.value.c_str(), "");
  ASSERT_EQ(stats.StartFailure(), nullptr);
  wxTimerEvent poll(stats.timer);
  const auto statsUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stats.Loaded() && std::chrono::steady_clock::now() < statsUntil) {
    stats.OnQueryTimer(poll);
    if (!stats.Loaded()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stats.Loaded());
  EXPECT_EQ(stats.Stats().currentBackupFiles, 3);
  EXPECT_EQ(stats.Stats().currentBackupTotalSize, 120000);
  EXPECT_GT(stats.Stats().currentBackupBlockSize, 0);
  EXPECT_EQ(stats.labels[0]->GetLabel().utf8_string(), "Total size of current files: 117 KB (3 files)");
  EXPECT_THAT(stats.labels[4]->GetLabel().utf8_string(), StartsWith("Total storage used by Backup Vault: "));
  EXPECT_TRUE(stats.filesChart->GetBitmap().IsOk());
  TakeScreenshot(&stats, "monitor-configure", "service-vault-usage");
}

}  // namespace
