// kd-test-labels: threads
// The monitor's start-up against the recording fake: waiting for the service to be
// online, the backups named on the command line, the first-time setup (a cancelled one
// deletes the configuration and saves nothing), the settings password and a retried
// start-up error.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "shell/app/MonitorAppCore.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/shell/app/RecordingAppWindows.h"
#include "tests/shell/app/RecordingMainWindow.h"
#include "tests/support/TempDir.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Drives one MonitorAppCore through Start, ConnectorDone and Tick on the test's thread, with a
// scripted fake service at the other end of the link and recording doubles for the windows. Work
// the core posts stays queued until PumpUntil or PumpPending runs it, so a test waits for a
// recorded call or pumps before it checks a result. Begin comes first because it creates the fake,
// then the scripts and prompt answers, then Connect, then Settled. The checks read the recorded
// method names, questions and window calls.
ScriptedAnswer Online(bool online) {
  return ScriptedAnswer::Value([online](KXRMethodResponse& r) {
    r.AddParam("return", online);
    r.AddParam("lastException", "");
  });
}

class MonitorStartupTest : public ::testing::Test {
 protected:
  // Without this pointer MainWindow() would answer null even after the core had created its main
  // window.
  MonitorStartupTest() { windows_.window = &window_; }
  // Chooses the service; script answers before the connection starts.
  void Begin(int role = 2) {
    app_.Start(ConnectionMode::kAuto, role);
    // Fake() dereferences this optional, so a test may script answers only after Begin.
    service_.emplace();
  }
  void Connect() {
    app_.ConnectorDone("alpha");
    app_.Tick();
  }
  bool Settled() {
    // Exiting counts as settled too, so a monitor that ends does not wait out the pump's limit. A
    // test that cares which of the two happened checks Exiting itself.
    return windows_.PumpUntil([&] { return (app_.SessionReady() && !app_.Connecting()) || app_.Exiting(); });
  }
  ScriptedTransport& Fake() { return service_->Transport(); }
  // Gives the position of the first call of that method, or -1 when it was never made.
  int IndexOf(const std::string& method) {
    const std::vector<std::string> m = Fake().Methods();
    const auto it = std::find(m.begin(), m.end(), method);
    return it == m.end() ? -1 : int(it - m.begin());
  }

  TempDir dir_;
  RecordingMainWindow window_;
  RecordingAppWindows windows_;
  std::optional<RecordingService> service_;
  // Declared last, so it is destroyed first, while the windows and the fake service it works with
  // still exist. Its initializer also reads dir_, which must be built before it.
  MonitorAppCore app_{
      windows_, LocalEndpoint{CStr((dir_.Path() + "/none.sock").c_str()), CStr((dir_.Path() + "/t").c_str())}, nullptr};
};

TEST_F(MonitorStartupTest, ConfiguredAndOnlineStartsOnceAndHandsTheWindowTheConfiguration) {
  MonitorStartupOptions options;
  options.exitDelayMinutes = 2;
  app_.SetStartupOptions(options);
  Begin();
  Connect();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(Fake().Count("mgr.Startup"), 1);
  EXPECT_EQ(window_.configs, 1);
  // The option is in minutes and the window is told seconds: 2 becomes 120.
  EXPECT_EQ(window_.exitDelay, 120);
  EXPECT_TRUE(windows_.prompts.asked.empty());
  app_.RequestFastPolling();  // later polls do not start it again
  ASSERT_TRUE(Fake().WaitFor("GetEvents", 2));
  // Runs what the polls have posted so far, so that a second start-up would have its chance to
  // show in the count below.
  windows_.PumpPending();
  EXPECT_EQ(Fake().Count("mgr.Startup"), 1);
}

TEST_F(MonitorStartupTest, AnOfflineServiceStartsOnlyOnceAPollFindsItOnline) {
  Begin();
  Fake().Script("mgr.IsOnline", Online(false));
  Connect();
  ASSERT_TRUE(Settled());
  // A settled session is not yet a started one: the link is ready while the start-up is still held
  // back.
  EXPECT_TRUE(app_.StartupPending());
  EXPECT_EQ(Fake().Count("mgr.Startup"), 0);
  app_.RequestFastPolling();
  ASSERT_TRUE(Fake().WaitFor("mgr.IsOnline", 2));  // the poll asks without the cache
  EXPECT_FALSE(Fake().CallsOf("mgr.IsOnline").back().Bool("useCache"));
  windows_.PumpPending();
  EXPECT_EQ(Fake().Count("mgr.Startup"), 0);

  Fake().Script("mgr.IsOnline", Online(true));
  app_.RequestFastPolling();
  // The recorded call alone does not show that the monitor has taken in the answer, so the wait
  // also needs StartupPending to fall.
  ASSERT_TRUE(windows_.PumpUntil([&] { return Fake().Count("mgr.Startup") == 1 && !app_.StartupPending(); }));
  for (int i = 0; i < 3; i++) app_.RequestFastPolling();
  ASSERT_TRUE(Fake().WaitFor("GetEvents", 6));
  windows_.PumpPending();
  EXPECT_EQ(Fake().Count("mgr.Startup"), 1);
}

TEST_F(MonitorStartupTest, NamedBackupsRunOnlyWhenEnabled) {
  const std::string settings =
      SettingsWith({TestDisk("alpha", {{"Docs", true}, {"Photos", true}}), TestDisk("beta", {{"Off", false}})});
  struct Case {
    const char* name;
    bool all;
    std::vector<std::string> names;
    // These are the IDs sent in the call, which count from 1, while JobGuid takes indexes from 0:
    // JobGuid(settings, 0, 1) is "Photos" on the first disk and gives {1, 2}.
    std::vector<std::pair<int, int>> runs;  // (disk, job)
  };
  const Case cases[] = {
      {"by GUID", false, {JobGuid(settings, 0, 1)}, {{1, 2}}},
      {"by name", false, {"Docs"}, {{1, 1}}},
      {"a disabled job by name", false, {"Off"}, {}},
      {"all", true, {}, {{1, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, windows, fake and core in place of the fixture's, so the
    // runs recorded for one case cannot count in the next.
    TempDir dir;
    RecordingAppWindows windows;
    std::optional<RecordingService> service;
    MonitorAppCore app(windows, LocalEndpoint{CStr((dir.Path() + "/none.sock").c_str()), CStr()}, nullptr);
    MonitorStartupOptions options;
    options.startAllBackups = c.all;
    for (const std::string& n : c.names) options.startBackupNames.push_back(CStr(n.c_str()));
    app.SetStartupOptions(options);
    app.Start(ConnectionMode::kAuto, 2);
    service.emplace();
    ServeConfiguration(service->Transport(), settings);
    app.ConnectorDone("alpha");
    app.Tick();
    ASSERT_TRUE(windows.PumpUntil([&] { return app.SessionReady() && !app.Connecting(); }));
    std::vector<std::pair<int, int>> runs;
    // Read without more pumping: the backups must have been requested by the time the session has
    // settled.
    for (const RecordedCall& call : service->Transport().CallsOf("mgr.RunBackup"))
      runs.emplace_back(call.Int("bucketID"), call.Int("backupJobID"));
    // Compares the order as well, and an empty list means that no backup was requested at all.
    EXPECT_EQ(runs, c.runs);
  }
}

// A cancelled first-time setup deletes the service's configuration and ends the monitor;
// nothing may save it again afterwards.
TEST_F(MonitorStartupTest, ACancelledFirstTimeSetupDeletesTheConfigurationAndSavesNothing) {
  Begin();
  Fake().Script("mgr.IsConfigured", ScriptedAnswer::Return(false));
  // With nothing configured and nothing to load, the start-up comes to the setup question.
  Fake().Script("mgr.LoadConfig", ScriptedAnswer::Return(false));
  windows_.prompts.Answer("setup", wxID_CANCEL);
  Connect();
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(app_.Exiting());
  EXPECT_EQ(windows_.prompts.asked, std::vector<std::string>{"setup: First Time Setup"});
  const int shutdown = IndexOf("mgr.Shutdown");
  const int deleted = IndexOf("mgr.DeleteConfig");
  // IndexOf gives -1 for a missing call. Once shutdown is known to be 0 or more, a larger deleted
  // is a real position too, and begin() + deleted below is a valid iterator.
  ASSERT_GE(shutdown, 0);
  ASSERT_GT(deleted, shutdown);
  const std::vector<std::string> methods = Fake().Methods();
  // Counts from the deletion onwards, since only a later save could bring the configuration back.
  EXPECT_EQ(std::count(methods.begin() + deleted, methods.end(), "mgr.SaveConfig"), 0);
  EXPECT_EQ(std::count(methods.begin() + deleted, methods.end(), "mgr.SetConfig"), 0);
  EXPECT_EQ(Fake().Count("mgr.Startup"), 0);
}

TEST_F(MonitorStartupTest, ACompletedFirstTimeSetupSavesAndStartsOnceOnline) {
  Begin(3);  // standalone: the empty configuration keeps its cache beside the program
  Fake().ScriptOnce("mgr.IsConfigured", ScriptedAnswer::Return(false));
  Fake().ScriptOnce("mgr.IsConfigured", ScriptedAnswer::Return(false));
  Fake().Script("mgr.LoadConfig", ScriptedAnswer::Return(false));
  // No answer is queued for "setup", so the prompts return wxID_OK and the setup counts as
  // completed.
  Connect();
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(app_.Exiting());
  ASSERT_EQ(Fake().Count("mgr.SaveConfig"), 1);
  EXPECT_EQ(Fake().CallsOf("mgr.SaveConfig").at(0).Int("allowUserInteraction"), 2);
  // Parses the configuration back from the text of the first "mgr.SetConfig", so the checks below
  // see what was really sent.
  const std::unique_ptr<GlobalConfig> empty =
      ParseConfigFromLink(CStr(Fake().CallsOf("mgr.SetConfig").at(0).String("configuration").c_str()), false);
  EXPECT_EQ(std::string(empty->cacheDirectory.value.View()), "./cache/");
  EXPECT_EQ(empty->logDuration.value, 0);
  EXPECT_LT(IndexOf("mgr.BackupConfig"), IndexOf("mgr.SaveConfig"));
  // The start-up waits for the service to report that it is online.
  app_.RequestFastPolling();
  ASSERT_TRUE(windows_.PumpUntil([&] { return Fake().Count("mgr.Startup") == 1; }));
}

TEST_F(MonitorStartupTest, TheSettingsPasswordIsAskedAgainAfterAWrongOne) {
  Begin();
  Fake().ScriptOnce("mgr.IsConfigured", ScriptedAnswer::Return(false));
  // Two faults use up two loads: the first brings the password question, answered "wrong", the
  // second brings the message and the question again, answered "right". The third load goes
  // through, hence three loads below.
  Fake().ScriptOnce("mgr.LoadConfig", ScriptedAnswer::Fault(75, "password"));
  Fake().ScriptOnce("mgr.LoadConfig", ScriptedAnswer::Fault(75, "password"));
  windows_.prompts.passwords = {"wrong", "right"};
  Connect();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(windows_.prompts.asked,
            (std::vector<std::string>{
                "password: Password required to start",
                "message: Password incorrect: Sorry, that password is incorrect.  Please try again.\n\nNote: If your "
                "password was recently changed, you will need to enter in your old one first.  Then, you will be "
                "prompted for your new password.",
                "password: Password required to start"}));
  const std::vector<RecordedCall> loads = Fake().CallsOf("mgr.LoadConfig");
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[2].String("password"), "right");
  EXPECT_EQ(Fake().Count("mgr.Startup"), 1);
}

TEST_F(MonitorStartupTest, ARetriedStartupErrorWaitsForOnlineThenReportsTheRecovery) {
  Begin();
  Fake().ScriptOnce("mgr.Startup", ScriptedAnswer::Fault(4, "refused"));
  windows_.prompts.Answer("startup", wxID_RETRY);
  Connect();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(windows_.prompts.asked, std::vector<std::string>{"startup: Connection failed"});
  EXPECT_EQ(app_.RecoveredErrors(), 1);
  // Retry does not call the service again at once; the start-up stays pending until a poll. The
  // count of 2 below includes the refused call.
  EXPECT_TRUE(app_.StartupPending());
  app_.RequestFastPolling();
  ASSERT_TRUE(windows_.PumpUntil([&] { return Fake().Count("mgr.Startup") == 2 && !app_.StartupPending(); }));
  windows_.PumpPending();
  std::lock_guard<std::mutex> guard(window_.lock);
  // The leading "0 " is the report's type, which RecordingMainWindow puts before the text.
  EXPECT_EQ(window_.exceptions,
            std::vector<std::string>{
                "0 Kestrel Disk Server Edition has recovered from one or more errors and completed startup "
                "successfully."});
  // The start-up's failure, reported under its key, is withdrawn once it went through.
  EXPECT_EQ(window_.cleared, std::vector<int>{app_.StartupReportKey()});
}

TEST_F(MonitorStartupTest, AnExitAnswerEndsTheMonitor) {
  Begin();
  Fake().ScriptOnce("mgr.Startup", ScriptedAnswer::Fault(4, "refused"));
  windows_.prompts.Answer("startup", wxID_CANCEL);
  Connect();
  // Here Settled can return through its Exiting branch, as the start-up never succeeded.
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(app_.Exiting());
}

}  // namespace
