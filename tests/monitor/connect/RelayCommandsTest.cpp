// kd-test-labels: gui
// The main window's commands sent over the relay reach the service as the same calls as
// over its local socket: one service, both roads, each command run once per road.
#include <gmock/gmock.h>
#include <netdb.h>
#include <wx/msgdlg.h>

#include <memory>
#include <string>
#include <vector>

#include "config/SettingsFile.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/manager/KDManagerProxy.h"
#include "link/relay/KXRServiceGatewayConnection.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/connect/GatewayConnectStep.h"
#include "monitor/connect/GatewayServiceFinder.h"
#include "monitor/connect/GatewayServiceSearch.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/main/MainCommands.h"
#include "monitor/settings/KDMConfiguration.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/QuietAppHost.h"

namespace {

constexpr const char* kUser = "relay-user";
constexpr const char* kPassword = "pass: word";
constexpr const char* kCredential = "example.org\\relay-user:pass: word";
constexpr const char* kAccountPrivateKey = "3f253632ac3805d1831638d721d7b0e25636ffa38124307a291dee33ac487022";

int AnyNameIsLoopback(const char*, const struct addrinfo* hints, struct addrinfo** result) {
  return getaddrinfo("127.0.0.1", nullptr, hints, result);
}

// Cuts the leading declaration and the first objectHandle parameter, value included. The 8 is the
// length of "</param>", so the closing tag goes too and the parameters around it stay as they
// were.
std::string WithoutNoise(std::string text) {
  if (text.rfind("<?xml", 0) == 0) text.erase(0, text.find("?>") + 2);
  const std::string handle = "<param name=\"objectHandle\">";
  const size_t at = text.find(handle);
  if (at != std::string::npos) text.erase(at, text.find("</param>", at) + 8 - at);
  return text;
}

// Passes every call on to the road's transport and keeps each call's text without the
// declaration and the object handle (which differ per session); the event polls left out.
class RecordingTransport : public KXRTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<KXRTransport> road) : road_(std::move(road)) {}
  // The text is kept before the call is passed on, so a call that fails on the road is still in
  // the list.
  void Send(const KXRMethodCall& call, KXRMethodResponse& response, int timeoutSeconds) override {
    const std::string method = call.MethodName().c_str();
    if (method != "GetEvents") calls.push_back(WithoutNoise(call.Text().c_str()));
    road_->Send(call, response, timeoutSeconds);
  }
  std::vector<std::string> calls;

 private:
  std::shared_ptr<KXRTransport> road_;
};

using App = QuietAppHost;

class RelayCommandsTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<RelayStandin>();
    options_ = std::make_unique<HttpStandin>();
    account_ = NewRelayAccountStandin(kUser, kPassword);
  }
  static void TearDownTestSuite() {
    account_.reset();
    options_.reset();
    relay_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    TrustTestCA();
    relay_->Clear();
    account_->Clear();
    options_->Clear();
    options_->SetOptions("<options><gatewayserver>" + relay_->Host() + "</gatewayserver></options>");
    BackendOptions::Get().Reset();
    UseOnlineCheckHost(options_->BaseURL());  // the options' host
    // The current hosts are read, one is changed and the set is put back, so the other hosts keep
    // their values.
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = account_->Host().c_str();
    KestrelHosts::Set(hosts);
    SetHostResolver(AnyNameIsLoopback);
    credential_ = std::make_unique<ScopedKestrelSetting>(relayCredentialSetting, kCredential);
    endpoint_ = std::make_unique<RunningEndpoint>();
    front_ = std::make_unique<KXRServiceGatewayConnection>(&endpoint_->Service());
    endpoint_->Service().AddFront(front_.get());
    int interval = 0;
    // A failure here skips the test body but not TearDown, which is why TearDown checks its
    // pointers before using them.
    ASSERT_TRUE(front_->AttemptToConnect(interval));
  }
  // Takes things down from the user to the used. The commands refer to the frame, and Destroy only
  // queues a top-level window's deletion, so pending events run before the manager goes. The
  // transport is reset before the connection under it is stopped, and the service lets go of the
  // front before the front is deleted.
  void TearDown() override {
    commands_.reset();
    if (frame_) frame_->Destroy();
    ProcessPendingEvents();
    manager_.reset();
    KXRTransport::ResetTransport();
    if (connection_) connection_->Stop();
    connection_.reset();
    if (front_) endpoint_->Service().RemoveFront(front_.get());
    front_.reset();
    endpoint_.reset();
    credential_.reset();
    SetHostResolver(nullptr);
    BackendOptions::Get().Reset();
    NetTest::TearDown();
  }

  // The transport of the road, greeted; then a recorder in front of it.
  void UseLocalRoad() {
    KXRTransport::UseLocalTransport(endpoint_->SocketPath().c_str());
    Greet();
  }
  void UseRelayRoad() {
    connection_ = NewRelayConnection(*relay_);
    auto keys = std::make_shared<ECCKeyManager>();
    keys->AddPrivateKey(kAccountPrivateKey);
    const std::vector<KDGatewayAddress> channels = ConnectAndJoinAccountChannels(*connection_, *keys, [](int) {});
    // One private key is in the key manager, so one channel is expected.
    ASSERT_EQ(channels.size(), 1u);
    // The first lambda answers 1000 each time, and the second runs whatever it is handed at once,
    // on the calling thread.
    GatewayServiceSearch search(
        *connection_, keys, channels, [] { return int64_t(1000); }, [](std::function<void()> call) { call(); }, [] {});
    search.Begin();
    // The service turns up in the finder some time after Begin, and Services()[0] below needs it
    // there.
    ASSERT_TRUE(Eventually([&] { return search.Finder().Services().size() == 1; }));
    ConnectToService(search.Finder().Services()[0], connection_.get(), [](const CStr&) {});
    Greet();
  }
  void Greet() {
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", KDServiceProxy::kMajorVersion);
    hello.AddParam("minor", KDServiceProxy::kMinorVersion);
    hello.EndParams();
    KXRMethodResponse response;
    // Hello goes out before the recorder is in place, so the greeting is not among the recorded
    // calls.
    KXRTransport::GetTransport()->Send(hello, response, 20);
    recorder_ = std::make_shared<RecordingTransport>(KXRTransport::GetTransport());
    KXRTransport::UseTransport(recorder_);
  }

  // The window on the service's configuration, and its commands.
  void OpenWindow() {
    manager_ = std::make_unique<KDManagerProxy>(nullptr);
    manager_->ManagerRetain();
    // app_ holds a plain pointer, so it is set before the frame is built from app_, and manager_
    // must outlive the frame.
    app_.manager = manager_.get();
    frame_ = new KDMFrame(app_, nullptr);
    frame_->UpdateConfig(nullptr);
    ProcessPendingEvents();
    commands_ = std::make_unique<MainCommands>(*frame_, app_);
  }
  void Tool(int id) {
    ASSERT_NE(frame_->Toolbar(), nullptr);
    wxCommandEvent event(wxEVT_TOOL, id);
    event.SetEventObject(frame_->Toolbar());
    frame_->Toolbar()->ProcessWindowEvent(event);
  }
  void Menu(MainCommand command) {
    // 0 stands for not found. The menu id is looked up by its command, so the test does not depend
    // on how ids are given out.
    int id = 0;
    for (const auto& [menuID, target] : frame_->Menus().targets)
      if (target.command == command) id = menuID;
    ASSERT_NE(id, 0) << "no menu item for command " << int(command);
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame_);
    frame_->ProcessWindowEvent(event);
  }
  // Runs the command set on the open window; answers the calls sent.
  std::vector<std::string> RunCommands() {
    // Drops what opening the window sent, so the list holds the commands' calls alone.
    recorder_->calls.clear();
    // Two presses bring the backups back to where they began, so the second road starts from the
    // same state as the first.
    Tool(main_ids::kToolEnableDisable);  // disable
    Tool(main_ids::kToolEnableDisable);  // and enable again
    wxTEST_DIALOG(Menu(MainCommand::kRemoveCachedFiles), wxExpectModal<wxMessageDialog>(wxID_YES));
    wxTEST_DIALOG(Menu(MainCommand::kVaultCleanup), wxExpectModal<wxMessageDialog>(wxID_OK));
    wxCommandEvent history(wxEVT_MENU, main_ids::kBackupHistory);
    frame_->ProcessWindowEvent(history);
    // The history command leaves a log viewer open as a window of its own. It is found by type and
    // closed, so it does not stay for the next road.
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* viewer = dynamic_cast<KDMLogViewerDialog*>(w)) viewer->Close();
    ProcessPendingEvents();
    return recorder_->calls;
  }
  void CloseWindow() {
    commands_.reset();
    frame_->Destroy();
    // Keeps TearDown from destroying the same frame a second time.
    frame_ = nullptr;
    ProcessPendingEvents();
    manager_.reset();
    KXRTransport::ResetTransport();
  }

  static inline std::unique_ptr<RelayStandin> relay_;
  static inline std::unique_ptr<ServiceStandin> account_;
  static inline std::unique_ptr<HttpStandin> options_;
  std::unique_ptr<ScopedKestrelSetting> credential_;
  std::unique_ptr<RunningEndpoint> endpoint_;
  std::unique_ptr<KXRServiceGatewayConnection> front_;
  std::unique_ptr<KDGatewayConnection> connection_;
  std::shared_ptr<RecordingTransport> recorder_;
  std::unique_ptr<KDManagerProxy> manager_;
  App app_;
  KDMFrame* frame_ = nullptr;
  std::unique_ptr<MainCommands> commands_;
};

TEST_F(RelayCommandsTest, TheCommandsSendTheSameCallsOverTheRelayAsLocally) {
  endpoint_->Service().Configure(0, "");
  UseLocalRoad();
  {
    // Set once, over the local road. The service keeps it, so the relay run works on the same
    // configuration.
    std::unique_ptr<GlobalConfig> config = MakeConfig({{"Docs", {{"nightly", true}}}});
    KDManagerProxy setter(nullptr);
    setter.ManagerRetain();
    setter.SetConfig(std::move(config));
  }
  OpenWindow();
  const std::vector<std::string> local = RunCommands();
  CloseWindow();

  app_.local = false;
  UseRelayRoad();
  OpenWindow();
  const std::vector<std::string> relayed = RunCommands();
  // Two empty lists would be equal too, so the local run is first shown to hold the expected
  // calls. The closing "<" makes the whole method name match, not just its beginning.
  for (const char* method : {"mgr.EnableAllBackups", "mgr.SaveConfig", "mgr.ExpireClearCache",
                             "mgr.StartBackupGarbageCollection", "logger.LoadBackupLog"})
    EXPECT_THAT(local, ::testing::Contains(::testing::HasSubstr(std::string("<methodName>") + method + "<")));
  EXPECT_EQ(relayed, local);
}

}  // namespace
