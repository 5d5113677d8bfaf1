// kd-test-labels: threads;slow
// The monitor's start-up against the real service in this process (its local endpoint
// on the Unix-domain socket, its disk on s3rver, the online-check and account
// stand-ins): the calls are counted on the monitor's side of the link, the questions
// answered from a script.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/credentials/CredentialChecks.h"
#include "shell/app/MonitorAppCore.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/shell/app/RecordingAppWindows.h"
#include "tests/shell/app/RecordingMainWindow.h"
#include "tests/support/Eventually.h"

namespace {

// Passes every call to the transport the road chose and keeps the method names.
class CountingTransport : public KXRTransport {
 public:
  explicit CountingTransport(std::shared_ptr<KXRTransport> inner) : inner_(std::move(inner)) {}
  void Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      methods_.emplace_back(call.MethodName().View());
    }
    inner_->Send(call, response, timeoutSeconds);
  }
  int Count(const std::string& method) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const std::string& m : methods_) n += m == method ? 1 : 0;
    return n;
  }

 private:
  std::shared_ptr<KXRTransport> inner_;
  std::mutex lock_;
  std::vector<std::string> methods_;  // guarded by lock_
};

class ServiceStartupTest : public DiskManagerFixture {
 protected:
  void SetUp() override {
    DiskManagerFixture::SetUp();
    SetOnline(true);
    StartService();
    windows_.window = &window_;
  }
  void StartService() {
    KDService::Options options;
    options.port = FreeLoopbackPort();
    service_ = std::make_unique<KDService>(options, KDService::Clock(), [](KestrelDiskManager& manager) {
      manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
      manager.SetBucketManagerHook([](BucketManager& disk) {
        disk.SetDiskHook([](KestrelDiskBase& d) {
          if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
        });
      });
    });
    service_->Tick();  // binds the endpoint; nothing configured yet
  }
  void TearDown() override {
    app_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    DiskManagerFixture::TearDown();
  }
  // The test's settings (the disk on s3rver) become the service's, saved.
  void Configure() {
    std::shared_ptr<KestrelDiskManager> manager = service_->GetManager();
    manager->SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
    manager->SaveConfig(false);
  }
  // The monitor on the local road, counting its calls; "Hello" on the first tick.
  void StartMonitor(MonitorStartupOptions options = {}) {
    app_ = std::make_unique<MonitorAppCore>(windows_, DefaultLocalEndpoint(), nullptr);
    app_->SetStartupOptions(std::move(options));
    app_->Start(ConnectionMode::kLocal, 2);
    ASSERT_EQ(app_->Road(), ConnectionRoad::kLocal);
    counter_ = std::make_shared<CountingTransport>(KXRTransport::GetTransport());
    KXRTransport::UseTransport(counter_);
    app_->Tick();
  }
  bool Settled() {
    return windows_.PumpUntil([&] { return (app_->SessionReady() && !app_->Connecting()) || app_->Exiting(); }, 60000);
  }
  std::string SettingsFile() { return std::string(GetMachineSettingsFilePath(kServiceSettingsFileName).View()); }

  std::unique_ptr<KDService> service_;
  RecordingMainWindow window_;
  RecordingAppWindows windows_;
  std::unique_ptr<MonitorAppCore> app_;
  std::shared_ptr<CountingTransport> counter_;
};

TEST_F(ServiceStartupTest, AConfiguredOnlineServiceIsStartedExactlyOnce) {
  Configure();
  StartMonitor();
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(app_->Exiting());
  EXPECT_EQ(counter_->Count("mgr.Startup"), 1);
  EXPECT_EQ(window_.configs, 1);
  EXPECT_TRUE(windows_.prompts.asked.empty()) << windows_.prompts.asked.front();
  EXPECT_EQ(service_->GetManager()->GetManagerState(), msStarted);
  for (int i = 0; i < 3; i++) app_->RequestFastPolling();
  ASSERT_TRUE(Eventually([&] { return counter_->Count("GetEvents") >= 4; }));
  windows_.PumpPending();
  EXPECT_EQ(counter_->Count("mgr.Startup"), 1);
}

TEST_F(ServiceStartupTest, NothingStartsUntilTheOnlineCheckAnswers) {
  Configure();
  SetOnline(false);
  StartMonitor();
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(app_->StartupPending());
  app_->RequestFastPolling();
  ASSERT_TRUE(Eventually([&] { return counter_->Count("mgr.IsOnline") >= 2; }));
  windows_.PumpPending();
  EXPECT_EQ(counter_->Count("mgr.Startup"), 0);
  SetOnline(true);
  app_->RequestFastPolling();
  ASSERT_TRUE(
      windows_.PumpUntil([&] { return counter_->Count("mgr.Startup") == 1 && !app_->StartupPending(); }, 60000));
}

TEST_F(ServiceStartupTest, ACancelledFirstTimeSetupLeavesNoSettingsFile) {
  windows_.prompts.Answer("setup", wxID_CANCEL);
  StartMonitor();
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(app_->Exiting());
  EXPECT_EQ(windows_.prompts.asked, std::vector<std::string>{"setup: First Time Setup"});
  EXPECT_EQ(counter_->Count("mgr.Shutdown"), 1);
  EXPECT_EQ(counter_->Count("mgr.DeleteConfig"), 1);
  EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << SettingsFile();
  EXPECT_FALSE(service_->GetManager()->IsConfigured());
}

// The service restarts while the first-time setup wizard is open: the wizard's next call
// finds its greeting gone (112), the wizard ends as on a lost link without deleting
// anything, "Connection Lost" says what happened, and the monitor says "Hello" to the new
// service and opens the wizard anew.
TEST_F(ServiceStartupTest, AServiceRestartUnderTheWizardEndsItAndGreetsAgain) {
  int wizards = 0;
  int failure = 0;
  windows_.prompts.during["setup"] = [&] {
    if (++wizards > 1) return;
    windows_.modalsOpen = 1;  // the wizard's loop
    service_.reset();
    StartService();
    try {
      app_->Manager()->GetEmptyConfiguration();  // the wizard's next question of the service
    } catch (const KDException& e) {
      failure = e.code;
    }
    windows_.PumpPending();  // what the wizard's loop runs meanwhile
    EXPECT_GE(windows_.endModals, 1) << "the wizard is ended";
    windows_.modalsOpen = 0;
  };
  windows_.prompts.Answer("setup", wxID_CANCEL);  // as the ended wizard answers
  StartMonitor();
  ASSERT_TRUE(windows_.PumpUntil([&] { return wizards == 1 && app_->ClosingFrame(); }, 60000));
  EXPECT_EQ(failure, xMethodCallBeforeHello);
  EXPECT_FALSE(app_->Exiting());
  EXPECT_EQ(counter_->Count("mgr.Shutdown"), 0);
  EXPECT_EQ(counter_->Count("mgr.DeleteConfig"), 0) << "the ended wizard deleted the configuration";
  // The next ticks tell the user, choose the road again and say "Hello".
  app_->Tick();
  EXPECT_EQ(windows_.prompts.Count("message: Connection Lost"), 1);
  app_->Tick();
  app_->Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return wizards == 2; }, 60000)) << "no second wizard";
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(app_->Exiting());
  EXPECT_TRUE(service_->GetManager()->IsConfigured()) << "the second wizard's configuration is the new service's";
}

// The disk's bucket is gone from s3rver: "Remove Online Disk" takes it out of the saved
// settings.
TEST_F(ServiceStartupTest, RemoveOnlineDiskTakesAVanishedDiskOutOfTheSavedSettings) {
  // The same disk in a bucket s3rver does not have.
  const std::string name = std::string(config_->bucketName.value.View());
  const std::string gone = "kd2-00000000000000000000000000000000-us" + name.substr(name.find('/'));
  settings_->Root().buckets.First()->bucketName.Set(gone.c_str());
  Configure();
  windows_.prompts.Answer("not found", wxID_YES);
  StartMonitor();
  ASSERT_TRUE(Settled());
  ASSERT_FALSE(windows_.prompts.asked.empty());
  EXPECT_EQ(windows_.prompts.asked.front().rfind("not found: ", 0), 0u) << windows_.prompts.asked.front();
  EXPECT_EQ(counter_->Count("mgr.SaveConfig"), 1);
  GlobalConfig saved;
  ASSERT_TRUE(LoadConfigFile(kServiceSettingsFileName, saved, "", false, kSettingsLocationMachine));
  EXPECT_EQ(saved.buckets.Count(), 0);
}

}  // namespace

namespace {

// An encrypted disk on s3rver: a wrong password is refused by the service with nothing
// sent but the check; the right one is sent and saved.
TEST_F(ServiceStartupTest, TheDiskPasswordIsCheckedAgainstTheDiskOnS3rver) {
  Configure();
  StartMonitor();
  ASSERT_TRUE(Settled());
  ASSERT_EQ(service_->GetManager()->GetManagerState(), msStarted);
  ASSERT_TRUE(app_->Manager()->ChangeBucketPassword(config_->bucketID.value, "", "right horse", false, nullptr));
  BucketPasswordCheck check(*app_->Manager(), config_->bucketID.value);
  const int setConfigs = counter_->Count("mgr.SetConfig");
  const int saves = counter_->Count("mgr.SaveConfig");
  EXPECT_FALSE(check.Verify("wrong horse"));
  EXPECT_EQ(counter_->Count("mgr.CheckBucketPassword"), 1);
  EXPECT_EQ(counter_->Count("mgr.SetConfig"), setConfigs);
  EXPECT_EQ(counter_->Count("mgr.SaveConfig"), saves);
  EXPECT_TRUE(check.Verify("right horse"));
  EXPECT_EQ(counter_->Count("mgr.SetConfig"), setConfigs + 1);
  EXPECT_EQ(counter_->Count("mgr.SaveConfig"), saves + 1);
}

// A new disk password is in the saved settings when "mgr.ChangeBucketPassword" returns:
// a monitor that is gone right after the call, before it applies or saves anything,
// leaves a disk that the restarted service opens with the new password.
TEST_F(ServiceStartupTest, APasswordChangeSurvivesAMonitorGoneRightAfterTheCallAndAServiceRestart) {
  Configure();
  StartMonitor();
  ASSERT_TRUE(Settled());
  ASSERT_EQ(service_->GetManager()->GetManagerState(), msStarted);
  const int id = config_->bucketID.value;
  ASSERT_TRUE(app_->Manager()->ChangeBucketPassword(id, "", "first horse", false, nullptr));
  ASSERT_TRUE(app_->Manager()->ChangeBucketPassword(id, "first horse", "second horse", false, nullptr));
  const int saves = counter_->Count("mgr.SaveConfig");
  app_.reset();  // the monitor goes at once
  EXPECT_EQ(counter_->Count("mgr.SaveConfig"), saves);

  GlobalConfig saved;
  ASSERT_TRUE(LoadConfigFile(kServiceSettingsFileName, saved, "", false, kSettingsLocationMachine));
  ASSERT_EQ(saved.buckets.Count(), 1) << SettingsFile();
  EXPECT_EQ(saved.buckets.First()->bucketName.value, config_->bucketName.value);
  EXPECT_EQ(saved.buckets.First()->encryptionKey.value, "second horse");

  service_.reset();
  StartService();
  std::shared_ptr<KestrelDiskManager> manager = service_->GetManager();
  ASSERT_TRUE(manager->IsConfigured());
  EXPECT_NO_THROW(manager->Startup());
  EXPECT_EQ(manager->GetManagerState(), msStarted);
  const std::unique_ptr<GlobalConfig> running = manager->GetActiveConfiguration();
  ASSERT_EQ(running->buckets.Count(), 1);
  EXPECT_NE(manager->FindBucketManager(running->buckets.First()->bucketID.value), nullptr);
}

}  // namespace

namespace {

// A second monitor of the same user retains the manager: the first one's next poll is
// refused with 110; it shows no box and keeps its window, which can reconnect.
TEST_F(ServiceStartupTest, ASecondMonitorTakesOverWithoutABox) {
  Configure();
  StartMonitor();
  ASSERT_TRUE(Settled());
  {
    KDManagerProxy second(nullptr);  // the other monitor, over the same road
    second.ManagerRetain();
    app_->RequestFastPolling();
    ASSERT_TRUE(windows_.PumpUntil([&] { return app_->TakenOver() == 1; }, 30000));
  }
  EXPECT_FALSE(app_->SessionReady());
  EXPECT_TRUE(windows_.prompts.asked.empty());
  EXPECT_TRUE(windows_.mainWindow);
  EXPECT_EQ(window_.lastLink.takenOver, 1);
  app_->Tick();
  EXPECT_EQ(window_.lastLink.takenOver, 1);  // the refresh shows it
  const int hellos = counter_->Count("Hello");
  app_->RequestReconnect();  // the window's "Reconnect"
  app_->Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_->SessionReady(); }, 30000));
  EXPECT_EQ(counter_->Count("Hello"), hellos + 1);
}

}  // namespace

namespace {

// The service stops under the monitor on the local road: "Connection Lost" says what
// happened on this computer, not that a login window follows.
TEST_F(ServiceStartupTest, AServiceRestartIsToldInTheLocalRoadsWords) {
  Configure();
  StartMonitor();
  ASSERT_TRUE(Settled());
  service_.reset();
  app_->RequestFastPolling();
  ASSERT_TRUE(windows_.PumpUntil([&] { return windows_.prompts.Count("message: Connection Lost") == 1; }, 60000));
  EXPECT_EQ(windows_.prompts.asked.back(),
            std::string("message: Connection Lost: ") + MonitorAppCore::kLocalServiceLost);
  EXPECT_FALSE(app_->Exiting());
}

}  // namespace
