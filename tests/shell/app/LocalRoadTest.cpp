// The road to the service of this computer: the real local endpoint on its Unix-domain
// socket is asked first; "connection.mode" relay, or no socket, shows the connector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/port/KestrelPortSystem.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/transport/KXRTransport.h"
#include "shell/app/MonitorAppCore.h"
#include "shell/app/MonitorConnectionRoad.h"
#include "shell/volumes/KDVolumeMounter.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/shell/app/RecordingAppWindows.h"
#include "tests/support/TempDir.h"

namespace {

TEST(LocalRoadTest, TheLocalServiceIsUsedWithoutTheConnectorAndGreetsTheCallersUid) {
  RunningEndpoint endpoint;
  RecordingAppWindows windows;
  MonitorAppCore app(windows, LocalEndpoint{CStr(endpoint.SocketPath().c_str()), CStr()}, nullptr);
  KXRCaller me = SessionService::Uid(int(getuid()));
  ASSERT_FALSE(endpoint.Service().Sessions().IsGreeted(&me));

  app.Start(ConnectionMode::kAuto, 2);
  EXPECT_EQ(windows.Count("show connector"), 0);
  EXPECT_EQ(windows.requests, std::vector<std::string>{"create main window"});
  EXPECT_EQ(app.Road(), ConnectionRoad::kLocal);
  EXPECT_EQ(app.ConnectionStage(), 2);
  char host[256] = {};
  ASSERT_TRUE(GetMachineName(host, sizeof host));
  EXPECT_EQ(std::string(app.SelectedServiceName().View()), host);

  app.Tick();
  ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady(); }));
  EXPECT_TRUE(app.Connected());
  EXPECT_TRUE(endpoint.Service().Sessions().IsGreeted(&me));  // "Hello" came over the socket as this uid
  app.Shutdown(true);
}

// The administrators' socket comes first where this user may open it; without it (or
// not answering) the shared socket is the road.
TEST(LocalRoadTest, TheAdministratorsSocketIsUsedFirstAndTheSharedOneOtherwise) {
  RunningEndpoint endpoint;
  endpoint.Server().AddAdminListenSocket();
  TempDir dir;
  const CStr shared(endpoint.SocketPath().c_str());
  const struct {
    const char* name;
    CStr admin;
    CStr used;
  } cases[] = {
      {"the administrators' socket", KDServiceServer::AdminSocketPath(), KDServiceServer::AdminSocketPath()},
      {"none there", CStr(dir.File("service-admin.sock").c_str()), shared},
      {"none known", CStr(), shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorConnectionRoad road(LocalEndpoint{shared, CStr(), c.admin});
    ASSERT_TRUE(road.TryLocal(ConnectionMode::kAuto));
    EXPECT_EQ(road.Road(), ConnectionRoad::kLocal);
    EXPECT_EQ(std::string(road.LocalSocket().c_str()), std::string(c.used.c_str()));
  }
  KXRTransport::ResetTransport();
}

TEST(LocalRoadTest, ChangeServerSkipsTheLocalServiceALostLinkAsksItFirstAgain) {
  RunningEndpoint endpoint;
  RecordingAppWindows windows;
  MonitorAppCore app(windows, LocalEndpoint{CStr(endpoint.SocketPath().c_str()), CStr()}, nullptr);
  app.Start(ConnectionMode::kAuto, 2);
  ASSERT_EQ(app.Road(), ConnectionRoad::kLocal);
  windows.requests.clear();

  app.Shutdown(false);  // "Change Server": the connector, though the local service answers
  app.Tick();
  EXPECT_EQ(windows.Count("show connector"), 1);
  EXPECT_EQ(app.Road(), ConnectionRoad::kNone);

  app.ConnectorDone("elsewhere");
  EXPECT_EQ(app.Road(), ConnectionRoad::kRelay);
  windows.requests.clear();
  app.ConnectionLost();  // the local endpoint is asked first again
  app.Tick();
  EXPECT_EQ(windows.Count("show connector"), 0);
  EXPECT_EQ(app.Road(), ConnectionRoad::kLocal);
  EXPECT_EQ(app.ConnectionStage(), 2);
}

TEST(LocalRoadTest, RelayModeOrNoSocketShowsTheConnector) {
  RunningEndpoint endpoint;
  TempDir dir;
  struct Case {
    const char* name;
    ConnectionMode mode;
    std::string socket;
  };
  for (const Case& c : {Case{"relay mode", ConnectionMode::kRelay, endpoint.SocketPath()},
                        Case{"no socket", ConnectionMode::kAuto, dir.File("service.sock")}}) {
    RecordingAppWindows windows;
    MonitorAppCore app(windows, LocalEndpoint{CStr(c.socket.c_str()), CStr()}, nullptr);
    app.Start(c.mode, 2);
    EXPECT_EQ(windows.requests, std::vector<std::string>{"show connector"}) << c.name;
    EXPECT_EQ(app.Road(), ConnectionRoad::kNone) << c.name;
  }
}

TEST(LocalRoadTest, LocalModeWaitsForTheLocalServiceAndNeverShowsTheConnector) {
  TempDir dir;
  RecordingAppWindows windows;
  MonitorAppCore app(windows, LocalEndpoint{CStr(dir.File("service.sock").c_str()), CStr()}, nullptr);
  app.Start(ConnectionMode::kLocal, 2);
  app.Tick();
  EXPECT_TRUE(windows.requests.empty());
  EXPECT_EQ(app.ConnectionStage(), 1);
}

// Opening the monitor before its service ran once led to the relay's "Network Not Found"
// with its firewalls and proxies: a service installed here that does not answer is told,
// with the command that starts it and a retry.
TEST(LocalRoadTest, AnInstalledServiceThatDoesNotAnswerIsToldWithARetry) {
  TempDir dir;
  std::ofstream(dir.File("service.conf")) << "# the package's\n";
  struct Case {
    const char* name;
    ConnectionMode mode;
    int answer;
    std::string asked;
    std::vector<std::string> requests;
    bool exiting;
  };
  const Case cases[] = {
      {"retry",
       ConnectionMode::kAuto,
       wxID_RETRY,
       "not running: Service Not Running, relay offered",
       {"post tick"},
       false},
      {"another computer",
       ConnectionMode::kAuto,
       wxID_NO,
       "not running: Service Not Running, relay offered",
       {"show connector"},
       false},
      {"exit", ConnectionMode::kAuto, wxID_CANCEL, "not running: Service Not Running, relay offered", {}, true},
      {"local mode: no relay offered",
       ConnectionMode::kLocal,
       wxID_CANCEL,
       "not running: Service Not Running",
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAppWindows windows;
    MonitorAppCore app(windows, LocalEndpoint{CStr(dir.File("service.sock").c_str()), CStr()}, nullptr);
    windows.prompts.Answer("not running", c.answer);
    app.Start(c.mode, 2);
    EXPECT_EQ(windows.prompts.asked, std::vector<std::string>{c.asked});
    ASSERT_TRUE(windows.prompts.notRunningProbe);
    EXPECT_FALSE(windows.prompts.notRunningProbe()) << "nothing answers on the socket";
    EXPECT_EQ(app.Exiting(), c.exiting);
    if (!c.exiting) {
      EXPECT_EQ(windows.requests, c.requests);
    }
    EXPECT_EQ(app.Road(), ConnectionRoad::kNone);
  }
  // Without the service's settings beside the socket it is not installed here: the
  // relay connector, as before.
  RecordingAppWindows windows;
  MonitorAppCore app(windows, LocalEndpoint{CStr(dir.File("elsewhere/service.sock").c_str()), CStr()}, nullptr);
  app.Start(ConnectionMode::kAuto, 2);
  EXPECT_TRUE(windows.prompts.asked.empty());
  EXPECT_EQ(windows.requests, std::vector<std::string>{"show connector"});
}

// The question's probe asks the socket itself: the service answers once it runs.
TEST(LocalRoadTest, TheNotRunningProbeFindsTheServiceOnceItAnswers) {
  RunningEndpoint endpoint;
  EXPECT_TRUE(MonitorConnectionRoad(LocalEndpoint{CStr(endpoint.SocketPath().c_str()), CStr()}).LocalAnswers());
  TempDir dir;
  EXPECT_FALSE(MonitorConnectionRoad(LocalEndpoint{CStr(dir.File("service.sock").c_str()), CStr()}).LocalAnswers());
}

// Mounts the volume in memory, keeping the credentials each mount presented.
class CredentialsMounter : public KDVolumeMounter {
 public:
  int Mount(const std::string&, const std::string&, const WebDAVCredentials& credentials, std::string&) override {
    presented.push_back(credentials);
    return 0;
  }
  bool Unmount(const std::string&) override { return true; }
  std::vector<WebDAVCredentials> presented;
};

// A token holder outside the admin group cannot read the volume's password file: the
// monitor mounts with the credentials the service hands it over the link.
TEST(LocalRoadTest, ADriveIsMountedWithTheCredentialsTheServiceHandsOut) {
  RunningEndpoint endpoint;
  TempDir dir;
  RecordingAppWindows windows;
  MonitorAppCore app(windows, LocalEndpoint{CStr(endpoint.SocketPath().c_str()), CStr()}, nullptr);
  app.Start(ConnectionMode::kAuto, 2);
  app.Tick();
  ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady(); }));
  CredentialsMounter mounter;
  SetVolumeMounter(&mounter);
  SetVolumeRoot(dir.File("Volumes").c_str());
  SetVolumeCredentials("kestreldisk", dir.File("no-such-password-file").c_str());  // not readable here
  app.EventSink().OnMapDrive("/disk", 2667, "Disk", true);
  SetVolumeCredentials(nullptr, nullptr);
  SetVolumeRoot(nullptr);
  SetVolumeMounter(nullptr);
  CStr user, password;
  ASSERT_TRUE(endpoint.Service().VolumeCredentials(user, password));
  ASSERT_EQ(mounter.presented.size(), 1u);
  EXPECT_EQ(mounter.presented[0].user, "kestreldisk");
  EXPECT_EQ(mounter.presented[0].password, std::string(password.View()));
  EXPECT_EQ(app.EventSink().MappedDrives().size(), 1u);
  app.EventSink().UnmapAll();
  app.Shutdown(true);
}

TEST(LocalRoadTest, ModeSettingTexts) {
  EXPECT_EQ(ParseConnectionMode("local"), ConnectionMode::kLocal);
  EXPECT_EQ(ParseConnectionMode("relay"), ConnectionMode::kRelay);
  EXPECT_EQ(ParseConnectionMode("auto"), ConnectionMode::kAuto);
  EXPECT_EQ(ParseConnectionMode(""), ConnectionMode::kAuto);
  EXPECT_EQ(ParseConnectionMode("Relay"), ConnectionMode::kAuto);
}

TEST(LocalRoadTest, InstallTokenIsReadOnlyWhenWhole) {
  TempDir dir;
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  for (const Case& c :
       {Case{"token", token, token}, Case{"token and line end", token + "\n", token},
        Case{"short", token.substr(1), ""}, Case{"long", token + "b", ""},
        Case{"not hex", std::string(63, 'a') + "g", ""}, Case{"upper case", std::string(64, 'A'), ""}}) {
    const std::string path = dir.File(c.name);
    std::ofstream(path) << c.content;
    EXPECT_EQ(std::string(ReadInstallToken(path.c_str()).View()), c.expected) << c.name;
  }
  EXPECT_TRUE(ReadInstallToken(dir.File("missing").c_str()).IsEmpty());
}

}  // namespace
