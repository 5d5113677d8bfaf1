// kd-test-labels: threads
// The application object's rules against the recording fake of the service: the stages
// (connector, then main window), the service connection (its thread's "Hello" and polls,
// their cadence, a refused or failed "Hello", the password prompt, a take-over),
// "Change Server", SetStatus and the modal guard.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "shell/app/MonitorAppCore.h"
#include "shell/crash/KDCrashHandler.h"
#include "shell/crash/OSXCrashReporter.h"
#include "shell/desktop/KDUserDefaults.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/shell/app/RecordingAppWindows.h"
#include "tests/shell/app/RecordingMainWindow.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/TinyproxyPeer.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// No service listens at the endpoint: the relay road is the only one.
LocalEndpoint NoLocalService(const TempDir& dir) {
  return LocalEndpoint{CStr((dir.Path() + "/service.sock").c_str()), CStr((dir.Path() + "/link-token").c_str())};
}

class MonitorAppCoreTest : public ::testing::Test {
 protected:
  // The relay service was chosen; the tick says "Hello".
  void ChooseService() {
    app_.Start(ConnectionMode::kAuto, 2);
    service_.emplace();  // the relay transport the panel installed
    app_.ConnectorDone("alpha");
    app_.Tick();
  }
  // ChooseService and wait until the start-up finished.
  void ConnectAndStart() {
    ChooseService();
    ASSERT_TRUE(windows_.PumpUntil([&] { return app_.SessionReady() && !app_.Connecting(); }));
  }
  ScriptedTransport& Fake() { return service_->Transport(); }

  TempDir dir_;
  RecordingAppWindows windows_;
  std::optional<RecordingService> service_;  // outlives the app's thread
  MonitorAppCore app_{windows_, NoLocalService(dir_), nullptr};
};

TEST_F(MonitorAppCoreTest, ConnectorFirstThenMainWindowThenHelloAndRetain) {
  app_.Start(ConnectionMode::kAuto, 2);
  EXPECT_EQ(app_.ConnectionStage(), 1);
  EXPECT_EQ(windows_.requests, std::vector<std::string>{"show connector"});
  app_.Tick();  // the connector is showing: not asked again
  EXPECT_EQ(windows_.Count("show connector"), 1);

  service_.emplace();
  app_.ConnectorDone("alpha");
  EXPECT_EQ(app_.ConnectionStage(), 2);
  EXPECT_EQ(app_.Road(), ConnectionRoad::kRelay);
  EXPECT_EQ(std::string(app_.SelectedServiceName().View()), "alpha");
  EXPECT_TRUE(windows_.mainWindow);
  EXPECT_EQ(Fake().Count("Hello"), 0);

  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_.SessionReady() && !app_.Connecting(); }));
  EXPECT_TRUE(app_.Connected());
  const std::vector<std::string> methods = Fake().Methods();
  ASSERT_GE(methods.size(), 2u);
  EXPECT_EQ(methods[0], "Hello");
  EXPECT_EQ(methods[1], "ManagerRetain");
  const RecordedCall hello = Fake().CallsOf("Hello").at(0);
  EXPECT_EQ(hello.String("name"), "Kestrel Disk Server Edition");
  EXPECT_EQ(hello.Int("major"), 3);
  EXPECT_EQ(hello.Int("minor"), 97);
  EXPECT_EQ(hello.String("password"), "");
  EXPECT_FALSE(hello.Has("token"));  // never over the relay
  ASSERT_NE(app_.Manager(), nullptr);
  EXPECT_EQ(app_.Manager()->ObjectHandle(), ScriptedTransport::kManagerHandle);
  EXPECT_EQ(Fake().Count("mgr.Startup"), 1);
}

TEST_F(MonitorAppCoreTest, ChangeServerShowsTheConnectorOnTheNextTick) {
  ConnectAndStart();
  windows_.requests.clear();

  app_.Shutdown(false);
  EXPECT_FALSE(app_.Exiting());
  EXPECT_EQ(app_.ConnectionStage(), 1);
  EXPECT_EQ(app_.Road(), ConnectionRoad::kNone);
  EXPECT_EQ(windows_.requests, (std::vector<std::string>{"stop updater", "destroy main window", "post tick"}))
      << "the updater is released with the service";
  app_.Tick();  // the posted tick, called directly
  EXPECT_EQ(windows_.Count("show connector"), 1);
  EXPECT_EQ(windows_.Count("create main window"), 0);  // only once a service is chosen
}

// The main window is asked before the application quits; a refusal keeps it running.
TEST_F(MonitorAppCoreTest, QuitAsksTheMainWindowFirst) {
  RecordingMainWindow window;
  windows_.window = &window;
  ConnectAndStart();
  window.mayClose = false;
  app_.RequestQuit(false);
  windows_.PumpPending();
  EXPECT_FALSE(app_.Exiting());
  window.mayClose = true;
  app_.RequestQuit(true);
  EXPECT_TRUE(windows_.PumpUntil([&] { return app_.Exiting(); }));
  EXPECT_EQ(window.closeAsked, (std::vector<bool>{false, true}));
}

TEST_F(MonitorAppCoreTest, ShutdownExitingAsksTheServiceAboutDrivesThenEnds) {
  ConnectAndStart();
  Fake().ClearCalls();
  app_.Shutdown(true);
  EXPECT_TRUE(app_.Exiting());
  EXPECT_EQ(windows_.Count("stop timer"), 1);
  EXPECT_EQ(windows_.Count("exit main loop"), 1);
  EXPECT_EQ(windows_.Count("stop updater"), 1);
  EXPECT_EQ(Fake().Count("mgr.GetActiveConfiguration"), 1);
  EXPECT_EQ(Fake().Count("mgr.ShutdownDrives"), 0);  // securityFlags bit 0 is off
  const int before = app_.TickCount();
  app_.Tick();
  EXPECT_EQ(app_.TickCount(), before);  // nothing once exiting
}

TEST_F(MonitorAppCoreTest, SetStatusTellsTheStatusItemOnlyOfChangesExceptActive) {
  struct Case {
    int first, second, tells;
  };
  for (const Case& c : {Case{4, 4, 1}, Case{3, 3, 2}, Case{1, 5, 2}}) {
    RecordingAppWindows windows;
    MonitorAppCore app(windows, NoLocalService(dir_), nullptr);
    app.SetStatus(c.first);
    app.SetStatus(c.second);
    EXPECT_EQ(int(windows.requests.size()), c.tells) << c.first << "," << c.second;
  }
}

// The start-up's crash reporter sends a crash log left by an earlier run to the report
// stand-in, once: the next start finds nothing new.
TEST(MonitorAppCrashReports, ACrashLogIsSentOnceAtTheNextStart) {
  TestRoot root;
  WebServicesStandin web;
  HttpStandin& reports = web.Standin();
  const std::string folder = GetCrashLogFolder().c_str();
  WriteWholeFile(folder + "Kestrel Disk Server Edition_1.crash", "Path: /opt/kd/monitor\nException Type: SIGSEGV\n");
  TempDir dir;
  const int64_t later = int64_t(std::time(nullptr)) + 100;
  for (int start = 0; start < 2; start++) {
    // The second start's scan is known finished by the last-scan date its clock gives.
    if (start == 1) OSXCrashReporter::SetClockForTests([later] { return later; });
    RecordingAppWindows windows;
    MonitorAppCore app(windows, NoLocalService(dir), nullptr);
    app.StartCrashReporter(0);
    app.Start(ConnectionMode::kAuto, 2);
    EXPECT_TRUE(Eventually([&] {
      if (start == 0) return std::ifstream(folder + "Kestrel Disk Server Edition_1.reported.crash").good();
      return ReadUserDefault(kLastCrashReportCheckKey).value_or("") == std::to_string(later);
    }));
  }
  OSXCrashReporter::SetClockForTests(nullptr);
  const std::string json = reports.RequestsJSON();
  size_t sent = 0;
  for (size_t at = json.find("/crashreport.ashx"); at != std::string::npos; at = json.find("/crashreport.ashx", at + 1))
    sent++;
  EXPECT_EQ(sent, 1u) << json;
}

// The start-up hands the reporter the login as its e-mail and the monitor's proxy; with a
// proxy it scans at once (its own delay was an hour), through that proxy.
TEST(MonitorAppCrashReports, TheStartupGivesTheReporterTheLoginAndTheProxy) {
  TestRoot root;
  WebServicesStandin web;
  TinyproxyPeer proxy;
  const std::string folder = GetCrashLogFolder().c_str();
  WriteWholeFile(folder + "Kestrel Disk Server Edition_2.crash", "Path: /opt/kd/monitor\nException Type: SIGSEGV\n");
  TempDir dir;
  RecordingAppWindows windows;
  RecordingMainWindow window;
  windows.window = &window;
  windows.proxyURL = "http://" + proxy.Address();
  std::optional<RecordingService> service;
  MonitorAppCore app(windows, NoLocalService(dir), nullptr);
  app.StartCrashReporter(3600);
  app.Start(ConnectionMode::kAuto, 2);
  service.emplace();
  app.ConnectorDone("alpha");
  app.Tick();
  ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady() && !app.Connecting(); }));
  EXPECT_TRUE(
      Eventually([&] { return std::ifstream(folder + "Kestrel Disk Server Edition_2.reported.crash").good(); }));
  const std::string json = web.Standin().RequestsJSON();
  EXPECT_NE(json.find("/crashreport.ashx"), std::string::npos) << json;
  EXPECT_NE(json.find("user@example.com"), std::string::npos) << json;
  bool proxied = false;
  for (const std::string& line : proxy.Requests()) proxied = proxied || line.rfind("CONNECT ", 0) == 0;
  EXPECT_TRUE(proxied);
}

// A user who is no administrator of the service watches: told so by the "Hello" answer,
// or (an older service) by the first refused call (97) of the start-up, the monitor
// asks nothing more of the start-up, shows no box and does not end; the main window
// becomes an observer's, naming the admin group the "Hello" answer gave, and the polls
// go on.
TEST(MonitorAppObserver, AnObserverWatchesInsteadOfEnding) {
  struct Case {
    const char* what;
    bool helloSaysObserver;
    const char* refused;  // null: nothing
    const char* group;    // in the "Hello" answer; null: none (an older service)
    const char* text;
  };
  const Case cases[] = {
      {"the Hello answer", true, nullptr, "kd-admins",
       "You are watching: this computer's backups are managed by its administrators (group kd-admins). To change "
       "them, ask one of them to add you to that group."},
      {"mgr.IsConfigured refused", false, "mgr.IsConfigured", nullptr,
       "You are watching: this computer's backups are managed by its administrators. To change them, ask one of "
       "them to add you to their group."},
      {"mgr.Startup refused", false, "mgr.Startup", "wheel",
       "You are watching: this computer's backups are managed by its administrators (group wheel). To change them, "
       "ask one of them to add you to that group."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    RecordingAppWindows windows;
    RecordingMainWindow window;
    windows.window = &window;
    std::optional<RecordingService> service;
    MonitorAppCore app(windows, NoLocalService(dir), nullptr);
    app.Start(ConnectionMode::kAuto, 2);
    service.emplace();
    service->Transport().Script("Hello", ScriptedAnswer::Value([c](KXRMethodResponse& r) {
                                  if (c.group) r.AddParam("adminGroup", c.group);
                                  if (c.helloSaysObserver) r.AddParam("observer", true);
                                }));
    if (c.refused) service->Transport().Script(c.refused, ScriptedAnswer::Fault(97, "Only administrators may do that"));
    app.ConnectorDone("alpha");
    app.Tick();
    ASSERT_TRUE(windows.PumpUntil([&] { return !window.observerNotice.empty(); }));
    EXPECT_EQ(window.observerNotice, c.text);
    EXPECT_TRUE(app.Observer());
    // The polls go on; nothing of the start-up follows the refusal.
    ASSERT_TRUE(Eventually([&] { return service->Transport().Count("GetEvents") >= 1; }));
    windows.PumpPending();
    EXPECT_TRUE(windows.prompts.asked.empty()) << windows.prompts.asked.front();
    EXPECT_FALSE(app.Exiting());
    EXPECT_EQ(service->Transport().Count("mgr.LoadConfig"), 0);
    if (c.helloSaysObserver) {
      EXPECT_EQ(service->Transport().Count("mgr.IsConfigured"), 0);
    }
    EXPECT_EQ(service->Transport().Count("mgr.GetActiveConfiguration"), 0);
    // Its Quit asks nothing of the service's configuration either.
    app.Shutdown(true);
    EXPECT_EQ(service->Transport().Count("mgr.GetActiveConfiguration"), 0);
    EXPECT_EQ(windows.Count("exit main loop"), 1);
  }
}

// The updater starts once the service is online and its configuration enables update
// checks (the default), once per process; the service is asked whether it is online on
// every tick, also after that (a recent answer will do); "Check for Updates..." checks at
// once.
TEST_F(MonitorAppCoreTest, TheUpdaterStartsOnceOnlineAndCheckForUpdatesChecksNow) {
  ConnectAndStart();
  windows_.requests.clear();
  Fake().Script("mgr.IsOnline", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                  r.AddParam("return", false);
                  r.AddParam("lastException", "");
                }));
  // The connection thread asks on its own while the start-up waits; count the tick's.
  const auto asked = [&] {
    int cached = 0;
    for (const RecordedCall& call : Fake().CallsOf("mgr.IsOnline")) cached += call.Bool("useCache");
    return cached;
  };
  int before = asked();
  app_.Tick();
  EXPECT_EQ(windows_.Count("start updater"), 0);
  EXPECT_EQ(asked() - before, 1) << "offline: asked once";
  Fake().ClearScripts();
  before = asked();
  app_.Tick();
  EXPECT_EQ(asked() - before, 2) << "online: asked again before starting";
  EXPECT_EQ(windows_.Count("start updater"), 1);
  for (int tick = 0; tick < 3; tick++) {
    before = asked();
    app_.Tick();
    EXPECT_EQ(asked() - before, 1) << "every tick, also once the updater runs";
  }
  EXPECT_EQ(windows_.Count("start updater"), 1);
  app_.CheckForUpdates();
  EXPECT_EQ(windows_.Count("check for updates"), 1);
}

TEST_F(MonitorAppCoreTest, ShowModalDialogWhileExitingAnswersCancelAtOnce) {
  EXPECT_EQ(app_.ShowModalDialog([] { return 7; }), 7);
  app_.Shutdown(true);
  bool shown = false;
  EXPECT_EQ(app_.ShowModalDialog([&] {
    shown = true;
    return 7;
  }),
            MonitorAppCore::kCancelResult);
  EXPECT_FALSE(shown);
}

// What a refused or failed "Hello" leads to.
TEST_F(MonitorAppCoreTest, HelloFailuresTable) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string asked;  // the question put to the user ("" none)
    bool exits;
    int stage;  // afterwards
  };
  const Case cases[] = {
      {"service unreachable", ScriptedAnswer::Unreachable(),
       "message: Connection Lost: The connection to the remote service has been lost.  You will be returned to the "
       "login window.",
       false, 1},
      {"versions differ", ScriptedAnswer::Fault(120, "mismatch"), "exception: Frontend and Service do not match. (120)",
       true, 2},
      {"other refusal", ScriptedAnswer::Fault(1, "no"), "exception: Unable to connect to background service. (1)", true,
       2},
      {"password wanted", ScriptedAnswer::Fault(75, "Password required to connect monitor"), "", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecordingAppWindows windows;
    std::optional<RecordingService> service;
    {
      MonitorAppCore app(windows, NoLocalService(dir), nullptr);
      app.Start(ConnectionMode::kAuto, 2);
      service.emplace();
      service->Transport().ScriptOnce("Hello", c.answer);
      app.ConnectorDone("alpha");
      app.Tick();
      ASSERT_TRUE(windows.PumpUntil([&] { return !app.Connecting(); }));
      windows.PumpPending();
      EXPECT_EQ(windows.prompts.asked.empty() ? "" : windows.prompts.asked.front(), c.asked);
      EXPECT_EQ(app.Exiting(), c.exits);
      EXPECT_EQ(app.ConnectionStage(), c.stage);
      EXPECT_FALSE(app.SessionReady());
    }
  }
}

TEST_F(MonitorAppCoreTest, PasswordPromptSendsASecondHelloWithTheTypedPassword) {
  app_.Start(ConnectionMode::kAuto, 2);
  service_.emplace();
  Fake().ScriptOnce("Hello", ScriptedAnswer::Fault(75, "Password required to connect monitor"));
  windows_.prompts.passwords.push_back("s3cret");
  app_.ConnectorDone("alpha");
  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return !app_.Connecting(); }));
  EXPECT_EQ(windows_.prompts.Count("password"), 0);  // the next tick asks
  app_.Tick();
  EXPECT_EQ(windows_.prompts.asked, std::vector<std::string>{"password: Password required to start"});
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_.SessionReady() && !app_.Connecting(); }));
  ASSERT_EQ(Fake().Count("Hello"), 2);
  EXPECT_EQ(Fake().CallsOf("Hello").at(1).String("password"), "s3cret");
}

TEST_F(MonitorAppCoreTest, ClearInThePasswordPromptClearsTheConfigurationThenSaysHelloAgain) {
  app_.Start(ConnectionMode::kAuto, 2);
  service_.emplace();
  Fake().ScriptOnce("Hello", ScriptedAnswer::Fault(75, "Password required to connect monitor"));
  windows_.prompts.Answer("password", wxID_CLEAR);
  app_.ConnectorDone("alpha");
  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return !app_.Connecting(); }));
  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_.SessionReady() && !app_.Connecting(); }));
  const std::vector<std::string> methods = Fake().Methods();
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[0], "Hello");
  EXPECT_EQ(methods[1], "ClearConfig");  // no session yet: the session method
  EXPECT_EQ(methods[2], "Hello");
}

TEST_F(MonitorAppCoreTest, CancelInThePasswordPromptEndsTheMonitor) {
  app_.Start(ConnectionMode::kAuto, 2);
  service_.emplace();
  Fake().ScriptOnce("Hello", ScriptedAnswer::Fault(75, "Password required to connect monitor"));
  windows_.prompts.Answer("password", wxID_CANCEL);
  app_.ConnectorDone("alpha");
  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return !app_.Connecting(); }));
  app_.Tick();
  EXPECT_TRUE(app_.Exiting());
  EXPECT_EQ(Fake().Count("Hello"), 1);
}

// Nothing else would ever retry a failed retain: the monitor goes back to the road
// choice with the "Connection Lost" box.
TEST_F(MonitorAppCoreTest, AFailedManagerRetainDropsTheConnection) {
  app_.Start(ConnectionMode::kAuto, 2);
  service_.emplace();
  Fake().ScriptOnce("ManagerRetain", ScriptedAnswer::Fault(1, "busy"));
  app_.ConnectorDone("alpha");
  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_.ConnectionStage() == 1 && !windows_.mainWindow; }));
  EXPECT_EQ(windows_.prompts.Count("message: Connection Lost"), 1);
  EXPECT_FALSE(app_.Connected());
  EXPECT_EQ(Fake().Count("mgr.Startup"), 0);
  windows_.requests.clear();
  app_.Tick();  // the road is chosen again
  EXPECT_EQ(windows_.Count("show connector"), 1);
}

TEST_F(MonitorAppCoreTest, ATakenOverManagerShowsNoBoxUntilTheWindowAsksToReconnect) {
  ConnectAndStart();
  Fake().Script("GetEvents", ScriptedAnswer::Fault(110, "Bad object handle"));
  app_.RequestFastPolling();  // the next poll at once
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_.TakenOver() == 1; }));
  EXPECT_FALSE(app_.SessionReady());
  EXPECT_TRUE(app_.Connected());
  EXPECT_TRUE(windows_.mainWindow);
  EXPECT_TRUE(windows_.prompts.asked.empty());
  EXPECT_EQ(app_.ConnectionStage(), 2);

  const int hellos = Fake().Count("Hello");
  app_.Tick();
  EXPECT_EQ(Fake().Count("Hello"), hellos);  // no reconnect by itself
  Fake().ClearScripts();
  app_.RequestReconnect();
  app_.Tick();
  ASSERT_TRUE(windows_.PumpUntil([&] { return app_.SessionReady(); }));
  EXPECT_EQ(Fake().Count("Hello"), hellos + 1);
}

// However a take-over is found (the poll, a window's call through the manager proxy, the
// selection dialog's link handler), it is handled alike: the open dialogs end, the main
// window stays and is told, no box; once none is open, new dialogs may open again.
TEST(MonitorAppTakeOver, EveryFindingEndsTheOpenDialogsAndKeepsTheMainWindow) {
  enum How { kPoll, kWindowsCall, kLinkHandler };
  for (How how : {kPoll, kWindowsCall, kLinkHandler}) {
    SCOPED_TRACE(int(how));
    TempDir dir;
    RecordingAppWindows windows;
    RecordingMainWindow window;
    windows.window = &window;
    std::optional<RecordingService> service;
    MonitorAppCore app(windows, NoLocalService(dir), nullptr);
    app.Start(ConnectionMode::kAuto, 2);
    service.emplace();
    app.ConnectorDone("alpha");
    app.Tick();
    ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady() && !app.Connecting(); }));
    windows.modalsOpen = 2;  // a dialog and a box over it
    switch (how) {
      case kPoll:
        service->Transport().Script("GetEvents", ScriptedAnswer::Fault(110, "Bad object handle"));
        app.RequestFastPolling();
        break;
      case kWindowsCall:
        service->Transport().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Fault(110, "Bad object handle"));
        EXPECT_THROW(app.Manager()->GetActiveConfiguration(), KDException);
        break;
      case kLinkHandler:
        app.ConnectionTakenOver();
        break;
    }
    ASSERT_TRUE(windows.PumpUntil([&] { return app.TakenOver() == 1; }));
    EXPECT_GE(windows.endModals, 1);
    EXPECT_FALSE(app.SessionReady());
    EXPECT_TRUE(app.Connected());
    EXPECT_EQ(window.lastLink.takenOver, 1);
    EXPECT_TRUE(windows.mainWindow);
    EXPECT_TRUE(windows.prompts.asked.empty());
    const int ends = windows.endModals;
    app.Tick();
    EXPECT_GT(windows.endModals, ends) << "each tick ends what is still open";
    windows.modalsOpen = 0;
    app.Tick();
    const int after = windows.endModals;
    app.Tick();
    EXPECT_EQ(windows.endModals, after) << "none open: nothing more is ended";
    EXPECT_TRUE(windows.mainWindow);
  }
}

// The service vanishes: the tick's online question fails quietly (no updater, nothing
// thrown), and the poll's lost link says so and returns to the road choice.
TEST_F(MonitorAppCoreTest, ALostLinkWhilePollingReturnsToTheRoadChoice) {
  ConnectAndStart();
  windows_.requests.clear();
  Fake().Script("mgr.IsOnline", ScriptedAnswer::Unreachable());
  EXPECT_NO_THROW(app_.Tick());
  EXPECT_EQ(windows_.Count("start updater"), 0);
  Fake().Script("GetEvents", ScriptedAnswer::Unreachable());
  app_.RequestFastPolling();
  ASSERT_TRUE(windows_.PumpUntil([&] { return !windows_.mainWindow; }));
  EXPECT_EQ(windows_.prompts.Count("message: Connection Lost"), 1);
  EXPECT_EQ(app_.ConnectionStage(), 1);
  EXPECT_EQ(app_.Road(), ConnectionRoad::kNone);
}

// However a lost link is found (the poll, a window's call that cannot reach the service
// or that a restarted service no longer knows), it is handled alike: the open dialogs
// end, then "Connection Lost" once and the road is chosen again.
TEST(MonitorAppLostLink, EveryFindingEndsTheDialogsThenTellsOnce) {
  enum How { kPoll, kWindowsCallUnreachable, kWindowsCallForgotten };
  for (How how : {kPoll, kWindowsCallUnreachable, kWindowsCallForgotten}) {
    SCOPED_TRACE(int(how));
    TempDir dir;
    RecordingAppWindows windows;
    std::optional<RecordingService> service;
    MonitorAppCore app(windows, NoLocalService(dir), nullptr);
    app.Start(ConnectionMode::kAuto, 2);
    service.emplace();
    app.ConnectorDone("alpha");
    app.Tick();
    ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady() && !app.Connecting(); }));
    windows.modalsOpen = 1;
    switch (how) {
      case kPoll:
        service->Transport().Script("GetEvents", ScriptedAnswer::Unreachable());
        app.RequestFastPolling();
        break;
      case kWindowsCallUnreachable:
        service->Transport().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Unreachable());
        EXPECT_THROW(app.Manager()->GetActiveConfiguration(), KDException);
        break;
      case kWindowsCallForgotten:
        service->Transport().Script("mgr.GetActiveConfiguration",
                                    ScriptedAnswer::Fault(112, "Method call received but hello must come first"));
        EXPECT_THROW(app.Manager()->GetActiveConfiguration(), KDException);
        break;
    }
    ASSERT_TRUE(windows.PumpUntil([&] { return app.ClosingFrame(); }));
    EXPECT_GE(windows.endModals, 1);
    EXPECT_TRUE(windows.mainWindow) << "not while a dialog is open";
    windows.modalsOpen = 0;
    app.Tick();
    EXPECT_FALSE(windows.mainWindow);
    windows.PumpPending();
    EXPECT_EQ(windows.prompts.Count("message: Connection Lost"), 1);
    EXPECT_EQ(app.ConnectionStage(), 1);
  }
}

// The poll cadence, counted at the fake on a clock the test moves. The local road's
// failed connect marks the process offline, and the online check's retry thread then
// sleeps on the current clock between probes: the test's clock would count its waits as
// the poller's. Here the check's host answers, so its thread ends after one probe, and
// no thread of an earlier case is left sleeping.
class MonitorAppCadenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KestrelOnlineCheck::ResetGlobal();
    check_.Use();
  }
  void TearDown() override {
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
  }

  OnlineCheckStandin check_;
};

TEST_F(MonitorAppCadenceTest, FiveSecondsThenHalfASecondForFiveTicksAfterAFastPollRequest) {
  ManualClock clock;
  TempDir dir;
  RecordingAppWindows windows;
  std::optional<RecordingService> service;
  MonitorAppCore app(windows, NoLocalService(dir), nullptr);
  app.Start(ConnectionMode::kAuto, 2);
  service.emplace();
  std::mutex lock;
  std::vector<int64_t> polls;  // clock time of each poll, ms
  service->Transport().Script("GetEvents", ScriptedAnswer::Value([&](KXRMethodResponse&) {
                                std::lock_guard<std::mutex> guard(lock);
                                polls.push_back(clock.Elapsed());
                              }));
  const auto count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return int(polls.size());
  };
  // Waits for the nth poll, then for the thread to wait again.
  const auto awaitPoll = [&](int n) {
    ASSERT_TRUE(service->Transport().WaitFor("GetEvents", n));
    ASSERT_TRUE(clock.AwaitWaiters(1));
  };
  app.ConnectorDone("alpha");
  app.Tick();
  ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady() && !app.Connecting(); }));
  awaitPoll(1);  // the first poll at once
  clock.Advance(4999);
  clock.Advance(1);
  awaitPoll(2);
  app.RequestFastPolling();  // at once, then every 500 ms
  awaitPoll(3);
  for (int i = 4; i <= 6; i++) {
    clock.Advance(500);
    awaitPoll(i);
  }
  for (int tick = 0; tick < 5; tick++) app.Tick();  // the fifth tick returns to 5 s and polls at once
  awaitPoll(7);
  clock.Advance(4999);
  clock.Advance(1);
  awaitPoll(8);
  for (int i = 0; i < 3; i++) app.RequestFastPolling();  // three signals: three polls at once
  awaitPoll(11);
  clock.Advance(500);
  awaitPoll(12);
  const std::vector<int64_t> expected{0, 5000, 5000, 5500, 6000, 6500, 6500, 11500, 11500, 11500, 11500, 12000};
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(polls, expected);
  (void)count;
}

}  // namespace
