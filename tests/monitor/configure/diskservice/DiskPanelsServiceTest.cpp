// kd-test-labels: gui
// The disk panels' actions against the real service in this process, its disks on
// s3rver: the encryption panels enable, change and disable a disk's password (a wrong
// old password changes nothing) and the panel follows after each reload, while files
// written before and after stay readable byte for byte through a disk opened afresh; a
// disconnected encrypted disk is connected after a wrong and a right password; another
// computer's vault is taken over; a mount point typed into the drive-mapping panel is
// mounted there through GVfs, and a file written through it is on the disk.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/base/KestrelDiskBase.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/DiskActions.h"
#include "monitor/configure/DriveMappingPanels.h"
#include "monitor/configure/EncryptionPanels.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/main/MainCommandRules.h"
#include "net/http/KestrelHosts.h"
#include "service/bucket/BucketManager.h"
#include "service/manager/KestrelDiskManager.h"
#include "shell/app/MonitorEventSink.h"
#include "shell/volumes/KDVolumeMounter.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/monitor/configure/RecordingActionHost.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

void Click(wxButton* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

class DiskPanelsServiceTest : public S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    check_ = std::make_unique<OnlineCheckStandin>();
    KXRTransport::ResetTransport();
    KDService::Options options;
    options.settingsPath = CStr(dir_.File("settings.xml").c_str());
    service_ = StartServiceForMonitor(options);
    proxy_ = ConnectManagerProxy(nullptr);
    settings_.Root().computerName.Set("this-pc");
    settings_.Root().listenPort.Set(FreeLoopbackPort());  // the local volume's, when it runs
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
  }
  void TearDown() override {
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    check_.reset();
    S3rverTest::TearDown();
  }

  // A new 2.0 disk in the storage account; answers its bucket name. The account's 2.0
  // disks share one bucket, which each new disk creates again.
  std::string MakeDisk(const char* display) {
    const std::string name = std::string(display) + "-" + std::to_string(getpid());
    std::unique_ptr<BucketConfig> made =
        proxy_->CreateBucket(btAdv, atAmazonPersonal, name.c_str(), 0, S3rverPeer::kAccessKey);
    EXPECT_NE(made, nullptr);
    return Str(MakeBucketName(name.c_str(), S3rverPeer::kAccessKey, btAdv, false));
  }
  // Adds the disk to the service and waits until it runs; answers its id.
  int AddDisk(const std::string& bucketName, const char* password = "") {
    auto disk = std::make_unique<BucketConfig>();
    disk->bucketName.Set(bucketName.c_str());
    disk->accessKey.Set(S3rverPeer::kAccessKey);
    disk->accountType.Set(atAmazonPersonal);
    disk->encryptionKey.Set(password);
    const int id = proxy_->AddBucket(std::move(disk));
    WaitRunning(id);
    return id;
  }
  KestrelDiskBase* RunningDisk(int bucketID) {
    BucketManager* bucket = service_->GetManager()->FindBucketManager(bucketID);
    return bucket ? bucket->Disk() : nullptr;
  }
  void WaitRunning(int bucketID) {
    for (int i = 0; i < 200 && !RunningDisk(bucketID); ++i) {
      service_->Tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(RunningDisk(bucketID), nullptr);
  }
  std::unique_ptr<GlobalConfig> Active() { return proxy_->GetActiveConfiguration(); }
  std::string KeyOf(int bucketID) {
    std::unique_ptr<GlobalConfig> active = Active();
    const BucketConfig* b = active->FindBucket(bucketID);
    return b ? Str(b->encryptionKey.value) : "<gone>";
  }
  void Put(int bucketID, const std::string& path, const std::string& bytes) {
    WaitRunning(bucketID);
    StringSource source(bytes);
    RunningDisk(bucketID)->WriteFile(path.c_str(), int64_t(bytes.size()), StringSource::Read, &source, true, false,
                                     nullptr, nullptr, nullptr, 0, nullptr);
  }

  TestRoot root_;
  TempDir dir_{"kdcfgdisk"};
  std::unique_ptr<OnlineCheckStandin> check_;
  TestSettings settings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
};

TEST_F(DiskPanelsServiceTest, EncryptionChangesKeepEveryFileReadable) {
  try {
    const std::string bucketName = MakeDisk("secret");
    const int id = AddDisk(bucketName);
    Put(id, "/before.txt", std::string(70000, 'b') + "plain");

    ASSERT_TRUE(proxy_->IsOnline(false, nullptr));  // the service's check has run
    auto* dialog = new KDMConfigureDialog(nullptr, wxID_ANY, "Kestrel Disk Server Edition Configuration");
    dialog->Create(*proxy_);
    dialog->Show();
    ASSERT_TRUE(dialog->Online());
    auto panelOf = [&]() {
      dialog->SelectItem(kPanelEncryption, id, 0);
      ProcessPendingEvents();
      return dialog->CurrentPanel();
    };

    KDMConfigurePanel* shown = panelOf();
    auto* disabled = dynamic_cast<EncryptionKD20DisabledPanel*>(shown);
    ASSERT_NE(disabled, nullptr) << (shown ? typeid(*shown).name() : "none");
    disabled->passwordPanel->SetPasswords("first pass", "first pass");
    Click(disabled->enableButton);
    EXPECT_EQ(KeyOf(id), "first pass");
    dialog->Reload();
    ProcessPendingEvents();
    auto* enabled = dynamic_cast<EncryptionKD20Panel*>(dialog->CurrentPanel());
    ASSERT_NE(enabled, nullptr) << "the reload brings the panel of an encrypted disk";
    TakeScreenshot(dialog, "monitor-configure-disk", "encryption-enabled-service");
    Put(id, "/enabled.txt", "written under the first password");

    // A wrong old password: the service refuses, nothing changes.
    enabled->oldText->ChangeValue("not it");
    enabled->newText->ChangeValue("second pass");
    enabled->confirmText->ChangeValue("second pass");
    std::string seen;
    wxTEST_DIALOG(Click(enabled->changeButton), AnswerMessage(wxID_OK, seen));
    EXPECT_EQ(seen, "Password Not Changed: Old password is incorrect.");
    EXPECT_EQ(KeyOf(id), "first pass");

    enabled->oldText->ChangeValue("first pass");
    wxTEST_DIALOG(Click(enabled->changeButton), AnswerMessage(wxID_OK, seen));
    EXPECT_EQ(seen, "Password Changed: Password successfully changed.");
    EXPECT_EQ(KeyOf(id), "second pass");
    dialog->Reload();
    ProcessPendingEvents();
    enabled = dynamic_cast<EncryptionKD20Panel*>(dialog->CurrentPanel());
    ASSERT_NE(enabled, nullptr);
    Put(id, "/changed.txt", "written under the second password");

    wxTEST_DIALOG(Click(enabled->disableButton), AnswerMessage(wxID_YES, seen));
    EXPECT_EQ(seen.rfind("Disable Encryption: Are you sure", 0), 0u);
    EXPECT_EQ(KeyOf(id), "");
    dialog->Reload();
    ProcessPendingEvents();
    EXPECT_NE(dynamic_cast<EncryptionKD20DisabledPanel*>(dialog->CurrentPanel()), nullptr);
    Put(id, "/after.txt", "written without a password");
    dialog->Destroy();
    ProcessPendingEvents();

    // Every file through a disk opened afresh (caches of its own) with the password the
    // service holds now.
    TestSettings readerSettings;
    BucketConfig& reread = readerSettings.AddDisk(bucketName);
    reread.encryptionKey.Set(KeyOf(id).c_str());
    BucketManagerStandIn reader(DiskFactory(Backend::kFormat20S3, true));
    KestrelDiskBase& disk = reader.Start(reread);
    const std::pair<const char*, std::string> files[] = {
        {"/before.txt", std::string(70000, 'b') + "plain"},
        {"/enabled.txt", "written under the first password"},
        {"/changed.txt", "written under the second password"},
        {"/after.txt", "written without a password"},
    };
    for (const auto& [path, bytes] : files) {
      StringSink sink;
      disk.ReadFile(path, StringSink::Write, &sink, false, true, 0);
      EXPECT_EQ(sink.data, bytes) << path;
    }
  } catch (KDException& e) {  // a failure of the service, with its code, text and place
    FAIL() << e.code << " " << e.errorDetails.c_str() << " " << e.Location().file.c_str() << ":" << e.Location().line;
  }
}

// The drive-mapping panel's own value, a mount point, typed and confirmed with OK: the
// service switches its local volume on and asks for the drive; the monitor's event sink
// mounts it at that path through GVfs (a private session bus); a file written through
// the mount is on the disk; "Show Network Drive" opens that folder. The drive is
// unmounted when the mount point is cleared.
TEST_F(DiskPanelsServiceTest, AMountPointTypedIntoThePanelIsMountedThroughGvfs) {
  if (const std::string why = SessionBus::WhyGvfsCannotMount(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
  SessionBus bus;
  ASSERT_TRUE(GvfsMounter::Available());
  MonitorEventSink sink(MonitorEventSink::Context{
      [] { return static_cast<IMonitorMainWindow*>(nullptr); },
      [this] { return std::shared_ptr<KDManagerProxy>(proxy_.get(), [](KDManagerProxy*) {}); },
      [] { return true; },
      [](std::function<void()> work) { work(); },
      {}});
  // The monitor's link, whose events the sink replays.
  proxy_.reset();
  proxy_ = ConnectManagerProxy(&sink);
  auto poll = [&] {
    int64_t loggerTime = 0;
    if (proxy_->PollEvents(loggerTime, nullptr)) proxy_->ReplayEvents();
  };
  const std::string mountPoint = dir_.Path() + "/drives/kdisk";
  try {
    const int id = AddDisk(MakeDisk("mapped"));
    ASSERT_TRUE(proxy_->IsOnline(false, nullptr));  // the service's check has run
    auto* dialog = new KDMConfigureDialog(nullptr, wxID_ANY, "Kestrel Disk Server Edition Configuration");
    dialog->Create(*proxy_);
    dialog->Show();
    ASSERT_TRUE(dialog->Online());
    dialog->SelectItem(kPanelDriveMapping, id, 0);
    ProcessPendingEvents();
    auto* panel = dynamic_cast<DriveMappingPanel*>(dialog->CurrentPanel());
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(panel->nameText, nullptr) << "the service's platform names a mount point";
    EXPECT_FALSE(panel->volumeBox->GetValue());
    panel->nameText->SetFocus();
    panel->nameText->SetValue(wxString::FromUTF8(mountPoint));
    TakeScreenshot(dialog, "monitor-configure-disk", "drive-mapping-service");
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    dialog->FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(ok);
    EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
    dialog->Destroy();
    ProcessPendingEvents();
    std::unique_ptr<GlobalConfig> active = Active();
    EXPECT_TRUE(active->enableWebVolume.value) << "a network drive needs the local volume";
    ASSERT_NE(active->FindBucket(id), nullptr);
    const CStr stored = active->FindBucket(id)->networkDrive.GetPlatformValue(proxy_->GetPlatform());
    EXPECT_EQ(Str(stored), mountPoint);

    // The service asks for the drive; the sink mounts it where the panel said.
    ASSERT_TRUE(Eventually([&] {
      poll();
      return !sink.MountedVolumePaths().empty();
    }));
    EXPECT_EQ(Str(sink.MountedVolumePaths().front()), mountPoint);
    CStr found;
    EXPECT_TRUE(FindMountedWebDAVVolume(mountPoint.c_str(), found));

    // Through the mount onto the disk.
    const std::string data = "written through the network drive\n";
    {
      std::ofstream out(mountPoint + "/mapped.txt", std::ios::binary);
      out << data;
      out.close();
      ASSERT_TRUE(out.good());
    }
    KestrelDiskAPI* disk = service_->GetManager()->FindBucketManager(id)->ActiveDisk();
    ASSERT_TRUE(Eventually([&] { return disk->GetFileInfo("/mapped.txt") != nullptr; }));
    StringSink read;
    disk->ReadFile("/mapped.txt", StringSink::Write, &read, false, true, 0);
    EXPECT_EQ(read.data, data);

    // "Show Network Drive" opens the stored value's folder: the mounted drive.
    const CStr shown = NetworkDriveFolder(stored.c_str(), proxy_->GetPlatform());
    EXPECT_EQ(Str(shown), mountPoint);
    std::ifstream through(std::string(shown.c_str()) + "/mapped.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(through), {}), data);

    // Cleared: the drive goes.
    std::unique_ptr<GlobalConfig> cleared = Active();
    cleared->FindBucket(id)->networkDrive.Disable(proxy_->GetPlatform());
    proxy_->Reconfigure(std::move(cleared));
    ASSERT_TRUE(Eventually([&] {
      poll();
      return sink.MountedVolumePaths().empty();
    }));
    EXPECT_FALSE(FindMountedWebDAVVolume(mountPoint.c_str(), found));
  } catch (KDException& e) {  // a failure of the service, with its code, text and place
    ADD_FAILURE() << e.code << " " << e.errorDetails.c_str() << " " << e.Location().file.c_str() << ":"
                  << e.Location().line;
  }
  sink.UnmapAll();
  proxy_.reset();  // its events went to the sink
}

TEST_F(DiskPanelsServiceTest, DisconnectedEncryptedDiskConnectsAfterTheRightPassword) {
  try {
    const std::string bucketName = MakeDisk("elsewhere");
    const int first = AddDisk(bucketName);
    ASSERT_TRUE(proxy_->ChangeBucketPassword(first, nullptr, "right one", false, nullptr));
    proxy_->RemoveBucket(first);

    // The dialog's copy of the listed disk: no password known yet.
    RecordingActionHost host(*proxy_, Active());
    BucketConfig listed;
    listed.bucketName.Set(bucketName.c_str());
    listed.accessKey.Set(S3rverPeer::kAccessKey);
    listed.accountType.Set(atAmazonPersonal);
    listed.globalConfig = &host.WorkingCopy();
    host.entries = {std::string("wrong one"), std::string("right one")};
    DiskActions(host, listed).OnConnect();
    EXPECT_EQ(host.boxes,
              (std::vector<std::string>{"Password Required: This online disk is encrypted.  Please enter its password.",
                                        "Password Required: The password is incorrect.  Please try again."}));
    EXPECT_TRUE(host.failures.empty());
    ASSERT_NE(host.pendingBucket, 0);
    std::unique_ptr<GlobalConfig> active = Active();
    const BucketConfig* added = active->FindBucket(host.pendingBucket);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(Str(added->bucketName.value), bucketName);
    EXPECT_EQ(Str(added->encryptionKey.value), "right one");
  } catch (KDException& e) {  // a failure of the service, with its code and text
    FAIL() << e.code << " " << e.errorDetails.c_str();
  }
}

TEST_F(DiskPanelsServiceTest, AnotherComputersVaultIsTakenOver) {
  const int id = AddDisk(MakeDisk("vaults"));
  // A vault made under another computer's name, then left by this configuration.
  std::unique_ptr<GlobalConfig> config = Active();
  config->computerName.Set("old-laptop");
  proxy_->Reconfigure(std::move(config));
  proxy_->CreateBackupVault(id);
  config = Active();
  const std::string made = Str(config->FindBucket(id)->blockBackupGUID.value);
  ASSERT_FALSE(made.empty());
  config->computerName.Set("this-pc");
  config->FindBucket(id)->blockBackupGUID.Set("");
  proxy_->Reconfigure(std::move(config));
  std::vector<BackupVaultInfo> vaults = proxy_->GetBackupVaultList(id);
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(Str(vaults[0].computerName), "old-laptop");

  RecordingActionHost host(*proxy_, Active());
  VaultActions actions(host, *host.WorkingCopy().FindBucket(id), vaults[0]);
  EXPECT_EQ(actions.Title(), "Backup Vault for old-laptop");
  actions.OnTakeOver();
  EXPECT_TRUE(host.failures.empty());
  EXPECT_EQ(Str(Active()->FindBucket(id)->blockBackupGUID.value), made);
}

}  // namespace
