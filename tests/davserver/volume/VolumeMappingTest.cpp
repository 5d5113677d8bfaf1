// kd-test-labels: threads
// The disk manager's drive mapping with the local WebDAV volume: the volume is made only
// when enableWebVolume asks for it, each running disk is served under its own "/name",
// the map and unmap events carry that path, and the web-access address names it (with
// the volume's token only for callers the link authenticated).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "davserver/volume/KDServer.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xmlrpc/KXRCaller.h"
#include "foundation/xmlrpc/KXRDispatcher.h"
#include "service/manager/IKDVolumeServer.h"
#include "tests/davserver/volume/VolumeTestSupport.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/support/PeerProcess.h"

namespace {

class VolumeMappingTest : public DiskManagerFixture {
 protected:
  void SetUp() override {
    DiskManagerFixture::SetUp();
    port_ = FreeLoopbackPort();
    settings_->Root().listenPort.Set(port_);
    settings_->Root().enableWebVolume.Set(true);
    SetVolumeServerFactory(&StartVolumeServer);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    SetVolumeServerFactory(nullptr);
    DiskManagerFixture::TearDown();
  }

  KestrelDiskManager& Manager() {
    if (!manager_) manager_ = NewDiskManager();
    return *manager_;
  }
  void StartDisk() {
    Manager().SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
    Manager().Startup();
    SetOnline(true);  // the volume asks the process's online check, which has not probed yet
  }
  // The drive events since the last call, as "name(args)".
  std::vector<std::string> DriveCalls() {
    std::vector<std::string> out;
    for (const auto& call : events_.Calls())
      if (call.name == "OnMapDrive" || call.name == "OnUnmapDrive") out.push_back(call.name + "(" + call.args + ")");
    events_.Clear();
    return out;
  }
  int AddDisk(const std::string& folder, const char* networkDrive) {
    auto added = std::make_unique<BucketConfig>();
    added->bucketName.Set((std::string(kDiskBucket) + "/" + folder).c_str());
    added->accessKey.Set(config_->accessKey.value);
    added->accountType.Set(config_->accountType.value);
    if (networkDrive) added->networkDrive.Enable(GetPlatformType(), networkDrive);
    return Manager().AddBucket(std::move(added));
  }

  std::unique_ptr<KestrelDiskManager> manager_;
  int port_ = 0;
};

using Calls = std::vector<std::string>;

TEST_F(VolumeMappingTest, EachRunningDiskIsServedUnderItsNameAndTheEventsCarryThatPath) {
  config_->networkDrive.Enable(GetPlatformType(), "/mnt/kd");
  const int id = config_->bucketID.value;
  const std::string name = config_->GetDisplayName().c_str();
  const std::string port = std::to_string(port_);
  StartDisk();
  EXPECT_EQ(DriveCalls(), (Calls{"OnMapDrive(/" + name + "," + port + ",/mnt/kd,0)"}));
  ASSERT_NE(Manager().VolumeServer(), nullptr);
  const HttpReply page = Exchange(port_, "GET", "/" + name + "/");
  EXPECT_EQ(page.status, 200) << page.body;

  Manager().RemapDrive(id);
  EXPECT_EQ(DriveCalls(), (Calls{"OnUnmapDrive(/mnt/kd)", "OnMapDrive(/" + name + "," + port + ",/mnt/kd,0)"}));
  Manager().UpdateNetworkDrives();
  EXPECT_EQ(DriveCalls(), (Calls{"OnMapDrive(/" + name + "," + port + ",/mnt/kd,0)"}));

  const std::string url = "http://localhost:" + port + "/" + name + "/";
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(id).c_str()), url);
  const std::string rv = Manager().VolumeServer()->RequestVerification().c_str();
  EXPECT_EQ(std::string(Manager().GetWebAccessURL(id, true).c_str()), url + "?rv=" + rv);
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(id + 1000).c_str()), "");

  // A second disk of the same name is served at "/name1"; one without a network drive is
  // served too, but nothing is mounted for it.
  const int second = AddDisk("1-" + name, "/mnt/second");
  EXPECT_EQ(DriveCalls(), (Calls{"OnMapDrive(/" + name + "1," + port + ",/mnt/second,0)"}));
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(second).c_str()),
            "http://localhost:" + port + "/" + name + "1/");
  const int quiet = AddDisk("quiet", nullptr);
  EXPECT_EQ(DriveCalls(), Calls{});
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(quiet).c_str()), "http://localhost:" + port + "/quiet/");
  EXPECT_EQ(Exchange(port_, "GET", "/quiet/").status, 200);
  const int spaced = AddDisk("my disk", nullptr);
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(spaced).c_str()),
            "http://localhost:" + port + "/my%20disk/");
  EXPECT_EQ(Exchange(port_, "GET", "/my%20disk/").status, 200);

  // A removed disk is no longer served; the others are.
  Manager().RemoveBucket(second);
  EXPECT_EQ(DriveCalls(), (Calls{"OnUnmapDrive(/mnt/second)"}));
  EXPECT_EQ(Exchange(port_, "GET", "/" + name + "1/").status, 404);
  EXPECT_EQ(Exchange(port_, "GET", "/" + name + "/").status, 200);

  // Stopping the drives unmounts them and closes the volume.
  Manager().ShutdownDrives();
  EXPECT_EQ(DriveCalls(), (Calls{"OnUnmapDrive(/mnt/kd)"}));
  EXPECT_EQ(Manager().VolumeServer(), nullptr);
  EXPECT_FALSE(PortAnswers(port_));
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(id).c_str()), "");
}

TEST_F(VolumeMappingTest, WithTheSettingOffNoPortIsBound) {
  settings_->Root().enableWebVolume.Set(false);
  config_->networkDrive.Enable(GetPlatformType(), "/mnt/kd");
  StartDisk();
  EXPECT_EQ(DriveCalls(), (Calls{"OnMapDrive(," + std::to_string(port_) + ",/mnt/kd,0)"}));
  EXPECT_EQ(Manager().VolumeServer(), nullptr);
  EXPECT_FALSE(PortAnswers(port_));
  EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(config_->bucketID.value).c_str()), "");

  // Switched on by a new configuration, the volume starts with the drives.
  auto on = Manager().GetActiveConfiguration();
  on->enableWebVolume.Set(true);
  Manager().Reconfigure(std::move(on));
  Manager().StartDrives();
  ASSERT_NE(Manager().VolumeServer(), nullptr);
  EXPECT_TRUE(PortAnswers(port_));
}

// Another program on the volume's port, bound or listening: the drives are not
// announced (a mount would reach that program) and no address names the port; the tick
// tries the port again until it is free, then the volume serves the disk there and its
// drive is announced.
TEST_F(VolumeMappingTest, APortHeldByAnotherProgramIsTriedOnEveryTickThenServed) {
  config_->networkDrive.Enable(GetPlatformType(), "/mnt/kd");
  const int id = config_->bucketID.value;
  const std::string name = config_->GetDisplayName().c_str();
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "bound");
    const int squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port_));
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      ASSERT_EQ(listen(squatter, 16), 0);
    }

    StartDisk();
    EXPECT_EQ(DriveCalls(), Calls{});
    EXPECT_EQ(Manager().VolumeServer(), nullptr);
    EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(id).c_str()), "");
    now_ += 1;
    Manager().Tick(now_.load());
    EXPECT_EQ(Manager().VolumeServer(), nullptr);
    EXPECT_EQ(DriveCalls(), Calls{});

    close(squatter);
    now_ += 1;
    Manager().Tick(now_.load());
    ASSERT_NE(Manager().VolumeServer(), nullptr);
    const std::string port = std::to_string(port_);
    EXPECT_EQ(DriveCalls(), (Calls{"OnMapDrive(/" + name + "," + port + ",/mnt/kd,0)"}));
    EXPECT_EQ(std::string(Manager().GetWebAccessURLByBucketID(id).c_str()),
              "http://localhost:" + port + "/" + name + "/");
    EXPECT_EQ(Exchange(port_, "GET", "/" + name + "/").status, 200);

    Manager().Shutdown();
    EXPECT_EQ(DriveCalls(), Calls{"OnUnmapDrive(/mnt/kd)"});
    EXPECT_FALSE(PortAnswers(port_));
  }
}

TEST_F(VolumeMappingTest, OnlyCallersTheLinkAuthenticatedReceiveTheToken) {
  StartDisk();
  const std::string rv = Manager().VolumeServer()->RequestVerification().c_str();
  KXRDispatcher dispatcher;
  const auto call = [&](KXRCaller* caller) {
    // Handles are kept per identity, as the session methods hand them out.
    const int handle = dispatcher.AddCallable(manager_.get(), caller ? caller->Identity() : kXRServiceIdentity);
    const std::string text =
        "<?xml version=\"1.0\"?><methodCall><methodName>mgr.GetWebAccessURLByBucketID</methodName><params>"
        "<param name=\"objectHandle\"><value><int>" +
        std::to_string(handle) + "</int></value></param><param name=\"bucketID\"><value><int>" +
        std::to_string(config_->bucketID.value) + "</int></value></param></params></methodCall>";
    try {
      return std::string(dispatcher.DispatchText(nullptr, CStr(text.c_str()), caller).c_str());
    } catch (const KDException& e) {
      return "fault " + std::to_string(e.code) + " " + e.errorDetails.c_str();
    } catch (...) {
      return std::string("fault");
    }
  };
  KXRCaller user;
  user.uid = 1000;
  user.gid = 1000;
  KXRCaller token;
  token.tokenHolder = true;
  KXRCaller guest;
  guest.front = KXRCaller::kRelay;
  guest.party = "203.0.113.7";
  const struct {
    const char* name;
    KXRCaller* caller;
    bool withRV;
  } cases[] = {
      {"the process", nullptr, true},
      {"a local user", &user, true},
      {"a token holder", &token, true},
      {"a relay guest", &guest, false},
  };
  for (const auto& c : cases) {
    const std::string answer = call(c.caller);
    EXPECT_NE(answer.find("/" + std::string(config_->GetDisplayName().c_str()) + "/"), std::string::npos) << c.name;
    EXPECT_EQ(answer.find(rv) != std::string::npos, c.withRV) << c.name << ": " << answer;
  }
  dispatcher.RemoveCallable(manager_.get(), false);
}

}  // namespace
