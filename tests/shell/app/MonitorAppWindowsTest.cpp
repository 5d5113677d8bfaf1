// kd-test-labels: gui
// The application's windows under Xvfb: with the local service answering, no connector
// and the main window; with the relay forced, the connector; "Change Server" brings the
// connector back on the next tick; with no network, "Exit" ends the application.
#include <unistd.h>
#include <wx/frame.h>
#include <wx/toplevel.h>

#include <string>

#include "monitor/ui/KDMProxyDialog.h"
#include "net/KestrelHosts.h"
#include "net/KestrelOnlineCheck.h"
#include "shell/app/MonitorAppWindows.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/gui/GuiTest.h"

namespace {

LocalEndpoint EndpointAt(const std::string& socket) { return LocalEndpoint{CStr(socket.c_str()), CStr()}; }

// The connector's network check probes the reachability stand-in (or, with answer false,
// a closed port of 127.0.0.1) for the life of the object.
class Reachability {
 public:
  explicit Reachability(bool answers) {
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.onlineCheckURL =
        answers ? standin_.BaseURL().c_str() : CStr::Format("http://127.0.0.1:%d", FreeLoopbackPort());
    KestrelHosts::Set(hosts);
  }
  ~Reachability() {
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
  }

 private:
  HttpStandin standin_;
};

TEST(MonitorAppWindows, LocalServiceGivesTheMainWindowWithoutConnector) {
  RunningEndpoint endpoint;
  MonitorAppWindows app(EndpointAt(endpoint.SocketPath()));
  app.OnScreenPrompts().SetFirstTimeSetup(&MonitorPrompts::StandInFirstTimeSetup);
  app.Start(ConnectionMode::kAuto, 2);
  ProcessPendingEvents();
  EXPECT_EQ(app.Connector(), nullptr);
  ASSERT_NE(app.MainFrame(), nullptr);
  EXPECT_TRUE(app.MainFrame()->IsShown());
  EXPECT_EQ(app.MainFrame()->GetTitle().utf8_string(), MonitorAppWindows::kMainTitle);

  TakeScreenshot(app.MainFrame(), "app", "main-window-stub");

  // The session service has no configuration: after "Hello" the stand-in first-time
  // setup asks; cancelled, it ends the monitor.
  KXRCaller me = SessionService::Uid(int(getuid()));
  wxTEST_DIALOG(
      {
        app.Core().Tick();  // the timer's tick, called directly
        EXPECT_TRUE(Eventually([&] {
          ProcessPendingEvents();
          return app.Core().Exiting();
        }));
      },
      ExpectModalShot<wxDialog>(wxID_CANCEL, "app", "first-time-setup-stand-in"));
  EXPECT_TRUE(endpoint.Service().Sessions().IsGreeted(&me));  // "Hello" came over the socket as this uid
}

TEST(MonitorAppWindows, RelayModeShowsTheConnectorAndChangeServerShowsItAgain) {
  RunningEndpoint endpoint;
  Reachability online(true);
  bool exited = false;
  MonitorAppWindows app(EndpointAt(endpoint.SocketPath()));
  app.SetExitHandler([&] { exited = true; });
  app.Start(ConnectionMode::kRelay, 2);
  // No timer ticks: one would say "Hello" over a relay this test has not got, and the
  // lost link's box would race the steps below on a loaded machine.
  app.StopTimer();
  ProcessPendingEvents();
  ASSERT_NE(app.Connector(), nullptr);
  EXPECT_TRUE(app.Connector()->IsShown());
  EXPECT_EQ(app.MainFrame(), nullptr);

  app.PostConnectorDone("alpha");
  ProcessPendingEvents();
  EXPECT_EQ(app.Connector(), nullptr);
  ASSERT_NE(app.MainFrame(), nullptr);

  app.Core().Shutdown(false);  // "Change Server"
  EXPECT_EQ(app.MainFrame(), nullptr);
  ProcessPendingEvents();  // the posted tick, then the show-connector event
  ASSERT_NE(app.Connector(), nullptr);
  EXPECT_FALSE(exited);

  app.Connector()->Close();  // closing the connector ends the application
  ProcessPendingEvents();
  EXPECT_TRUE(exited);
  EXPECT_EQ(app.Connector(), nullptr);
}

// No network, and "Exit" in "Network Not Found": the application ends without showing
// the connector.
TEST(MonitorAppWindows, ExitWhereNoNetworkIsFoundEndsTheApplication) {
  RunningEndpoint endpoint;
  Reachability offline(false);
  bool exited = false;
  MonitorAppWindows app(EndpointAt(endpoint.SocketPath()));
  app.SetExitHandler([&] { exited = true; });
  wxTEST_DIALOG(
      {
        app.Start(ConnectionMode::kRelay, 2);
        ProcessPendingEvents();
      },
      wxExpectDismissableModal<KDMProxyDialog>(wxID_CANCEL));
  ProcessPendingEvents();
  EXPECT_TRUE(exited);
  EXPECT_EQ(app.Connector(), nullptr);
  EXPECT_EQ(app.MainFrame(), nullptr);
}

}  // namespace
