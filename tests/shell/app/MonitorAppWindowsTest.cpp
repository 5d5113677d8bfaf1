// kd-test-labels: gui
// The application's windows under Xvfb: with the local service answering, no connector
// and the main window; with the relay forced, the connector; "Change Server" brings the
// connector back on the next tick; with no network, "Exit" ends the application; a link
// lost with any of the main window's windows open ends them and brings the connector;
// "Check for Updates..." answers off the user-interface thread, to the window that asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/toplevel.h>
#include <wx/wizard.h>

#include <functional>
#include <string>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/configure/BackupOptionsPanels.h"
#include "monitor/configure/ConfigurePanelKind.h"
#include "monitor/configure/KDMConfigureDialog.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/restore/RestoreSourceDialog.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/KDMProxyDialog.h"
#include "monitor/ui/OpenModals.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "service/surface/LinkRecordLists.h"
#include "shell/app/MonitorAppWindows.h"
#include "shell/app/MonitorMainFrame.h"
#include "shell/desktop/KDUpdateCheck.h"
#include "shell/desktop/KDUserPrompts.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeldPort.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

LocalEndpoint EndpointAt(const std::string& socket) { return LocalEndpoint{CStr(socket.c_str()), CStr()}; }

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
  OnlineCheckStandin online;  // the connector's network check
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

class RecordingPrompts : public KDUserPrompts {
 public:
  RecordingPrompts() { SetUserPrompts(this); }
  ~RecordingPrompts() override { SetUserPrompts(nullptr); }
  void ShowInformation(const CStr& title, const CStr& text) override {
    shown.push_back(std::string(title.c_str()) + ": " + text.c_str());
  }
  std::vector<std::string> shown;
};

// Points the update check at a port for the life of the object.
class UpdateFeedAt {
 public:
  UpdateFeedAt(int port, const TestCA& ca) {
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = ("127.0.0.1:" + std::to_string(port)).c_str();
    hosts.extraCABundle = ca.CAFile().c_str();
    KestrelHosts::Set(hosts);
  }
  ~UpdateFeedAt() { KestrelHosts::Reset(); }
};

// "Check for Updates..." leaves the window free while it asks: the answer comes back to
// the main window that asked, not to one that came after it; releasing the updater
// ("Change Server", the end) ends a check under way.
TEST(MonitorAppWindows, CheckForUpdatesAnswersTheWindowThatAsked) {
  TestCA ca;
  HttpStandinOptions options;
  options.tls = &ca;
  HttpStandin feed(options);
  feed.Script(
      R"([{"status": 200, "body": "<update versionid='97'/>"}, {"status": 200, "body": "<update versionid='97'/>"},
                  {"status": 500, "body": "down"}])");
  // A server that takes connections and never answers.
  HeldPort held;

  RecordingPrompts prompts;
  MonitorAppWindows app(EndpointAt("/nonexistent/service.sock"));
  app.SetMainWindowFactory([](IMonitorApp&, int id, const wxString& title) {
    return MonitorAppWindows::MainWindowParts{new wxFrame(nullptr, id, title), nullptr};
  });
  app.CreateMainWindow();
  const auto settled = [&] {
    return Eventually([&] {
      ProcessPendingEvents();
      return !app.UpdateCheckRunning();
    });
  };
  {
    UpdateFeedAt at(feed.Port(), ca);
    app.CheckForUpdatesNow();
    ASSERT_TRUE(settled());
    ProcessPendingEvents();
    EXPECT_EQ(prompts.shown, std::vector<std::string>{"Software Update: Kestrel Disk Server Edition is up to date."});
  }
  {
    UpdateFeedAt at(held.Port(), ca);
    app.CheckForUpdatesNow();
    EXPECT_TRUE(app.UpdateCheckRunning()) << "the request hangs, the window does not";
    bool handled = false;
    app.CallAfter([&] { handled = true; });
    EXPECT_TRUE(Eventually([&] {
      ProcessPendingEvents();
      return handled;
    }));
    ASSERT_TRUE(held.AwaitConnection());
    app.CheckForUpdatesNow();  // asked again while it runs: the one under way answers
    app.StopUpdater();         // as "Change Server" and the end of the monitor release it
    EXPECT_FALSE(app.UpdateCheckRunning());
    EXPECT_FALSE(UpdaterStarted());
    ProcessPendingEvents();
  }
  {
    UpdateFeedAt at(feed.Port(), ca);
    app.CreateMainWindow();
    app.CheckForUpdatesNow();
    app.DestroyMainWindow();  // before its answer is handled
    ASSERT_TRUE(settled());
    ProcessPendingEvents();
    EXPECT_EQ(prompts.shown.size(), 1u) << "the answer to a window that has gone is dropped";
    // A failed check is told in a sentence.
    app.CreateMainWindow();
    app.CheckForUpdatesNow();
    ASSERT_TRUE(settled());
    ProcessPendingEvents();
    ASSERT_EQ(prompts.shown.size(), 2u);
    EXPECT_EQ(prompts.shown[1], std::string("Software Update: ") + kUpdateCheckFailedText);
  }
}

// No network, and "Exit" in "Network Not Found": the application ends without showing
// the connector.
TEST(MonitorAppWindows, ExitWhereNoNetworkIsFoundEndsTheApplication) {
  RunningEndpoint endpoint;
  OnlineCheckStandin offline;
  UseClosedOnlineCheckHost();  // the connector's network check fails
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

// The main window over the recording fake, reached through the relay.
MonitorMainFrame* OpenMainWindow(MonitorAppWindows& app) {
  app.PostConnectorDone("alpha");
  ProcessPendingEvents();
  auto* frame = dynamic_cast<MonitorMainFrame*>(app.MainFrame());
  if (!frame) return nullptr;
  app.Core().SetManager(std::make_unique<KDManagerProxy>(nullptr));
  app.Core().Manager()->SetObjectHandle(ScriptedTransport::kManagerHandle);
  return frame;
}

// "View Debug Log" shows the application's one debug-log window; "Verbose logging"
// sets the level here and sends it to the service.
TEST(MonitorAppWindows, ViewDebugLogShowsTheWindowAndVerboseLoggingTellsTheService) {
  OnlineCheckStandin online;  // the connector's network check
  RecordingService service;
  MonitorAppWindows app(EndpointAt("/nonexistent/socket"));
  app.Start(ConnectionMode::kRelay, 2);
  app.StopTimer();
  ProcessPendingEvents();
  MonitorMainFrame* frame = OpenMainWindow(app);
  ASSERT_NE(frame, nullptr);
  KDMDebugDialog* debug = app.DebugWindow();
  ASSERT_NE(debug, nullptr);
  EXPECT_FALSE(debug->IsShown());
  wxCommandEvent view(wxEVT_MENU, main_ids::kViewDebugLog);
  frame->ProcessWindowEvent(view);
  ProcessPendingEvents();
  EXPECT_TRUE(debug->IsShown());
  EXPECT_TRUE(debug->verboseCheck->IsShown());
  EXPECT_TRUE(debug->clearButton->IsShown());
  TakeScreenshot(debug, "app", "debug-log");

  const int level = DebugLevel();
  debug->verboseCheck->SetValue(true);
  wxCommandEvent tick(wxEVT_CHECKBOX, kIdDebugVerbose);
  tick.SetEventObject(debug->verboseCheck);
  tick.SetInt(1);
  debug->verboseCheck->HandleWindowEvent(tick);
  ASSERT_EQ(service.Transport().Count("SetDebugLevel"), 1);
  EXPECT_EQ(service.Transport().CallsOf("SetDebugLevel").front().Int("level"), 5);
  EXPECT_EQ(DebugLevel(), 5);
  SetDebugLevel(level);
}

// The link drops while each kind of window the main window opens is up (a modal loop
// running, or the modeless log viewer): every modal ends, the process goes on, the main
// window closes after "Connection Lost" and the connector shows again.
TEST(MonitorAppWindows, ALostLinkEndsEveryOpenWindowAndShowsTheConnector) {
  RunningEndpoint endpoint;
  OnlineCheckStandin online;  // the connector's network check
  RecordingService service;
  const std::string settings = SettingsWith({TestDisk("alpha", {{"Nightly", true}})});
  ServeConfiguration(service.Transport(), settings);
  ServeOneVault(service.Transport());
  // The folder selection and the what-to-back-up panel's counting make objects there.
  for (const char* create : {"backupsel.Create", "bjo.Create"})
    service.Transport().Script(create,
                               ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 5); }));
  WebServicesStandin web;  // the account service the setup wizard asks
  HttpStandin& accounts = web.Standin();
  bool exited = false;
  MonitorAppWindows app(EndpointAt(endpoint.SocketPath()));
  app.SetExitHandler([&] { exited = true; });
  app.Start(ConnectionMode::kRelay, 2);
  app.StopTimer();  // the test ticks
  ProcessPendingEvents();

  const auto menu = [](int id) {
    return [id](MonitorMainFrame& frame, MonitorAppWindows&) {
      wxCommandEvent event(wxEVT_MENU, id);
      frame.ProcessWindowEvent(event);
    };
  };
  const auto drop = [&app] { app.Core().DropServiceConnection(false, true); };
  struct Case {
    const char* name;
    std::function<bool(wxDialog*)> isIt;  // the dialog that really shows (null: none modal)
    std::function<void(MonitorMainFrame&, MonitorAppWindows&)> open;
    std::function<void()> inside;  // run in the first real dialog's loop (null: the drop)
  };
  const Case cases[] = {
      {"about", [](wxDialog* d) { return d->GetTitle() == "About Kestrel Disk Server Edition"; },
       menu(main_ids::kAbout), nullptr},
      {"message box", [](wxDialog* d) { return dynamic_cast<wxMessageDialog*>(d) != nullptr; },
       [](MonitorMainFrame& frame, MonitorAppWindows&) {
         EXPECT_EQ(frame.Commands().ShowMessage("Are you sure?", "Question", wxYES_NO), wxID_CANCEL);
       },
       nullptr},
      {"configure", [](wxDialog* d) { return dynamic_cast<KDMConfigureDialog*>(d) != nullptr; },
       menu(main_ids::kConfigure), nullptr},
      {"restore", [](wxDialog* d) { return dynamic_cast<RestoreSourceDialog*>(d) != nullptr; },
       [](MonitorMainFrame& frame, MonitorAppWindows&) { frame.Commands().OnRestore(1); }, nullptr},
      {"log viewer", nullptr, menu(main_ids::kBackupHistory), nullptr},
      // The configure dialog opens the folder selection over itself; the link drops
      // while both loops run.
      {"selection from configure",
       [&drop](wxDialog* d) {
         if (dynamic_cast<KDMBackupSelectionDialog*>(d)) {
           wxTheApp->CallAfter(drop);
           return true;
         }
         return dynamic_cast<KDMConfigureDialog*>(d) != nullptr;
       },
       menu(main_ids::kConfigure),
       [] {
         auto* configure = dynamic_cast<KDMConfigureDialog*>(open_modals::Innermost());
         ASSERT_NE(configure, nullptr);
         configure->SelectItem(kPanelWhatToBackup, 0, 0);
         auto* panel = dynamic_cast<WhatToBackupPanel*>(configure->CurrentPanel());
         ASSERT_NE(panel, nullptr);
         wxCommandEvent click(wxEVT_BUTTON);
         panel->OnChangeFolders(click);
       }},
      {"setup wizard", [](wxDialog* d) { return dynamic_cast<wxWizard*>(d) != nullptr; },
       [&accounts](MonitorMainFrame&, MonitorAppWindows& app) {
         accounts.Script(R"([{"status": 200, "body": "<Success><AwsAccounts></AwsAccounts></Success>"}])");
         EXPECT_FALSE(app.Core().RunSetupWizard());
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorMainFrame* frame = OpenMainWindow(app);
    ASSERT_NE(frame, nullptr);
    frame->UpdateConfig(ParseConfigFromLink(CStr(settings.c_str()), false));
    ProcessPendingEvents();

    const ExpectMessage lost(wxID_OK, "Connection Lost",
                             "The connection to the remote service has been lost.  You will be returned to the "
                             "login window.");
    if (c.isIt) {
      {
        RealModals real(c.isIt, c.inside ? c.inside : drop);
        c.open(*frame, app);
        EXPECT_EQ(real.Shown(), c.inside ? 2 : 1);
      }
      EXPECT_EQ(open_modals::Count(), 0u);
      // The modal's loop has returned: the next tick closes the main window.
      EXPECT_TRUE(app.Core().ClosingFrame());
      EXPECT_FALSE(exited);
      wxTEST_DIALOG(app.Core().Tick(), lost);
    } else {
      c.open(*frame, app);
      // Nothing modal runs: the main window closes at once.
      wxTEST_DIALOG(
          {
            drop();
            ProcessPendingEvents();
          },
          lost);
    }
    EXPECT_EQ(app.MainFrame(), nullptr);
    ProcessPendingEvents();
    EXPECT_NE(app.Connector(), nullptr);
    EXPECT_FALSE(exited);
    for (wxWindow* w : wxTopLevelWindows)
      EXPECT_TRUE(w == app.Connector() || w->IsBeingDeleted() || !w->IsShown())
          << "left open: " << w->GetLabel().utf8_string();
  }
}

}  // namespace
