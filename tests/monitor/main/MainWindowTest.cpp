// kd-test-labels: gui
// The main window on a display, against the recording fake of the service: menus from
// configurations, the notice rows and "Check Now", the operation panels and the toolbar's
// first tool, the error list with its copy and clear commands and the service's
// withdrawal of an error, the status item; each state photographed.
#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "disk/vocabulary/VaultTransferPaths.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/events/KDEventRecords.h"
#include "link/status/KDManagerMonitorData.h"
#include "monitor/main/KDMErrorBox.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/KDMStatusItem.h"
#include "monitor/main/StatusTexts.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/ui/ErrorTexts.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/NaturalWidth.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/logs/BackupLog.h"
#include "shell/desktop/KDDesktopGlue.h"
#include "tests/monitor/main/MainTestConfigs.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/QuietManagerEvents.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/NotificationStandin.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Handed to TakeScreenshot as the group under which this program's pictures are filed; the second
// name in each call tells the pictures apart.
constexpr char kArea[] = "monitor-main";
// The service's clock in seconds. The schedule and history times in the snapshots are offsets from
// it, so the expected texts do not depend on the real time. The value is above 4294967295, so it
// also has to stay in 64 bits on its way to the labels.
constexpr int64_t kServerTime = 5000000000LL;

// The application as the window sees it, recording what the window asks.
class TestHost : public IMainFrameHost {
 public:
  // The window is built with role 2 unless a test says otherwise; StandaloneHasNoUpdateCheck
  // passes 3 to get the other title and Help menu. The proxy is borrowed, so the service has to
  // outlive any window that still asks this host for it.
  explicit TestHost(KDManagerProxy* manager, int role = 2) : manager_(manager), role_(role) {}
  KDManagerProxy* Manager() const override { return manager_; }
  int Role() const override { return role_; }
  KDMConfiguration* Settings() override { return settings; }
  void RequestFastPolling() override { fastPolls++; }
  void RequestReconnect() override { reconnects++; }
  void RequestQuit() override { quits++; }
  void SetStatus(int state) override { states.push_back(state); }
  void ResetLastLoggerTime() override { loggerResets++; }
  void MenusChanged() override { menuChanges++; }
  bool StatusItemShowing() const override { return false; }

  KDManagerProxy* manager_;
  int role_;
  // Null except in the test of the desktop notices, which lends its own object here. The host does
  // not own it, so that test sets it back to null before the object goes away.
  KDMConfiguration* settings = nullptr;
  int fastPolls = 0, reconnects = 0, quits = 0, loggerResets = 0, menuChanges = 0;
  // Each reported state is appended, repeats included, so a test can check both the order and how
  // often the window reported: one online and two offline refreshes give 1, 4, 4.
  std::vector<int> states;
};

// The application's replay of service events, as far as the error list goes.
class ErrorEvents : public QuietManagerEvents {
 public:
  // Takes a reference to the fixture's pointer and not the pointer itself, because SetUp builds
  // this object before the window exists. The pointer is read when an event arrives, so events may
  // be replayed only while the fixture has a window.
  explicit ErrorEvents(KDMFrame*& frame) : frame_(frame) {}
  void OnException(int type, const KDException& e, const CStr& message) override {
    frame_->AddMessage(type, e, message.c_str());
  }
  void OnClearException(int id) override { frame_->ClearException(id); }

 private:
  KDMFrame*& frame_;
};

// A working link. Tests copy it and change a field, or build their own: with the first and third
// fields false the window shows the "connecting" row, and with the third false and the fourth 1 it
// shows the "displaced" row.
const LinkState kUp{true, true, true, 0, false};

class MainWindowTest : public ::testing::Test {
 protected:
  // Builds from the bottom up, since each object is given the one before it: the event sink goes
  // to the service, the service's proxy to the host, and the host to the window. The window is
  // shown and its events handled before a test body starts, because some tests click on real
  // screen positions.
  void SetUp() override {
    events_ = std::make_unique<ErrorEvents>(frame);
    service = std::make_unique<RecordingService>(events_.get());
    host = std::make_unique<TestHost>(&service->Proxy());
    frame = new KDMFrame(*host, nullptr);
    // The window reads its time through this function. It looks up the member at each call, so a
    // test could move the time by assigning to it; left alone it stays at 1000 and nothing depends
    // on how long a test takes.
    frame->SetClock([this] { return now; });
    // Keeps the titles of notices in a list in place of showing them. A window that is created
    // without this call, as in the test of the desktop notices, takes the ordinary way to the
    // desktop.
    frame->SetNotifier([this](const Notification& n) { notifications.push_back(n.title); });
    frame->Show();
    ProcessPendingEvents();
  }
  void TearDown() override {
    // Destroy on a top-level window only queues the deletion; handling the pending events carries
    // it out. This has to come before the service is released, because the window reaches the
    // service's proxy through the host.
    frame->Destroy();
    ProcessPendingEvents();
    service.reset();
  }

  // The snapshot of an idle, configured, online service with a next and a last backup.
  void Idle() {
    // The snapshot is shared under its own lock, as the fixture's other helpers treat it too. The
    // guard ends with the method, so the lock is free again when Refresh hands the snapshot to the
    // window.
    KScopedLock guard(&data.lock);
    data.isConfigured = true;
    data.isOnline = true;
    data.isActive = false;
    data.serverTime = kServerTime;
    data.nextBackupJobSchedule = true;
    // 3 * 3600 + 600 is 11400 seconds after the server's time, which the label tells as "3 hours
    // 10 minutes".
    data.nextBackupJobTime = kServerTime + 3 * 3600 + 600;
    data.nextBackupJobName = "Nightly";
    auto entry = std::make_unique<BackupLog>();
    // The label counts from the end of the backup, not from its start. It began 26 hours ago and
    // ran for 1800 seconds, so it ended 25.5 hours ago, which reads "1 day 1 hour ago"; counted
    // from the start it would be 1 day 2 hours.
    entry->startTime = kServerTime - 26 * 3600;
    entry->duration = 1800;
    entry->result = "COMPLETE";
    data.lastBackupLogEntry = std::move(entry);
  }
  // Plays one poll of the service: the window gets the current snapshot and the state of the link,
  // then the events this caused are handled. Changes to the snapshot do not show until this is
  // called, and each call counts as a poll of its own.
  void Refresh(const LinkState& link = kUp) {
    frame->UpdateStatus(data, link);
    ProcessPendingEvents();
  }
  // Gives the window a new configuration as if the service had sent it, which rebuilds the disk
  // menus and the pending panels. Fetch menu identifiers again afterwards, since those of the
  // earlier disk menus are no longer found.
  void Configure(const std::vector<TestDisk>& disks) {
    frame->UpdateConfig(MakeConfig(disks));
    ProcessPendingEvents();
  }
  // GetMenuLabel keeps the "&" that marks the mnemonic, so the expected titles also check which
  // letter opens each menu. GetMenuLabelText, used further down, drops it.
  std::vector<std::string> MenuTitles() const {
    std::vector<std::string> titles;
    for (size_t i = 0; i < frame->GetMenuBar()->GetMenuCount(); i++)
      titles.push_back(frame->GetMenuBar()->GetMenuLabel(i).utf8_string());
    return titles;
  }
  // The titles of the menus a person can open.
  std::vector<std::string> EnabledTitles() const {
    std::vector<std::string> titles;
    for (size_t i = 0; i < frame->GetMenuBar()->GetMenuCount(); i++)
      if (frame->GetMenuBar()->IsEnabledTop(i)) titles.push_back(frame->GetMenuBar()->GetMenuLabel(i).utf8_string());
    return titles;
  }
  std::string FirstTool() const {
    wxToolBar* toolbar = frame->Toolbar();
    return toolbar ? toolbar->GetToolByPos(0)->GetLabel().utf8_string() : "<none>";
  }
  // Adds one disk's running operations to the snapshot. Each tuple is type, operation id, path,
  // full size, seconds so far and bytes done: a full size of 10 GB with 3600 and 2 GB shows as 20%
  // with 4 hours left. A full size of 0 stands for work without a known size, such as verifying.
  void AddReport(int bucketID, const std::vector<std::tuple<int, int, const char*, int64_t, int, int64_t>>& entries) {
    KScopedLock guard(&data.lock);
    auto report = std::make_unique<OperationReport>();
    for (const auto& [type, id, path, max, elapsed, total] : entries)
      report->AddEntry(type, id, path, max, elapsed, total);
    // Reports are appended, and those of an earlier step stay in the list. A test that wants to
    // replace what is running calls ClearReports first.
    data.reports.AddTail(new KDManagerMonitorData::OperationReportPair(bucketID, std::move(report)));
  }
  void ClearReports() {
    KScopedLock guard(&data.lock);
    data.reports.RemoveAll(true);
  }

  // Declared before the service, which holds a pointer to it: members are destroyed in reverse
  // order, so the sink outlives its user even if TearDown did not get to release the service.
  std::unique_ptr<ErrorEvents> events_;
  std::unique_ptr<RecordingService> service;
  std::unique_ptr<TestHost> host;
  KDMFrame* frame = nullptr;
  KDManagerMonitorData data;
  int64_t now = 1000;
  std::vector<std::string> notifications;
};

// Walks one window through three configurations (no disk, one, two) and checks titles, items and
// identifiers after each. Then it sends menu events with a current and an outdated identifier to
// see which of them reach the command handler.
TEST_F(MainWindowTest, MenusFollowTheConfiguration) {
  // Every title has a mnemonic of its own.
  EXPECT_THAT(MenuTitles(), ElementsAre("&File", "&Logs", "&Help"));
  // GNOME's first menu holds Quit (Ctrl+Q); the status item's mirror leaves it out.
  const wxMenuItem* quit = frame->GetMenuBar()->GetMenu(0)->FindItem(wxID_EXIT);
  // An ASSERT, unlike an EXPECT, ends the test here, which is needed wherever the next lines use
  // the pointer.
  ASSERT_NE(quit, nullptr);
  EXPECT_EQ(quit->GetItemLabel().utf8_string(), "&Quit\tCtrl+Q");
  EXPECT_EQ(frame->MenuBarModel().front().title, "&Logs");
  // A configuration without disks leaves the menus as they were before any configuration came.
  Configure({});
  EXPECT_THAT(MenuTitles(), ElementsAre("&File", "&Logs", "&Help"));
  Configure({{"Photos", {{"Nightly", true}}}});
  EXPECT_THAT(MenuTitles(), ElementsAre("&File", "&Online Disk", "&Logs", "&Help"));
  // Every item too, one letter each within its menu.
  std::vector<std::string> items;
  // Menu 1 is the disk's, between File and Logs. The exact list also shows that a disk without a
  // mount path gets no item for a network drive.
  for (const wxMenuItem* item : frame->GetMenuBar()->GetMenu(1)->GetMenuItems())
    if (!item->IsSeparator()) items.push_back(item->GetItemLabel().utf8_string());
  EXPECT_THAT(items, ElementsAre("&Start Backup Now", "&Backup Preview...", "&Cancel Active Backup", "&Restore...",
                                 "Backup &Vault Cleanup...", "Backup Vault &Optimization...",
                                 "Open &Local Web Interface", "Cached &Data"));
  // Kept from the menu of the first configuration, to show later that this identifier is neither
  // given out again nor still answered.
  const int firstStart = frame->GetMenuBar()->FindMenuItem("Online Disk", "Start Backup Now");
  // With a second disk the titles carry the disks' names, and Music stands first although it is
  // listed second here. The two titles use different letters, O and D, so that the keyboard can
  // still tell them apart.
  Configure({{"Photos", {{"Nightly", true}}}, {"Music", {}, 0, "/media/music"}});
  EXPECT_THAT(MenuTitles(), ElementsAre("&File", "&Online Disk: Music", "Online &Disk: Photos", "&Logs", "&Help"));
  const int secondStart = frame->GetMenuBar()->FindMenuItem("Online Disk: Photos", "Start Backup Now");
  EXPECT_GT(secondStart, firstStart) << "dynamic identifiers only grow";
  EXPECT_EQ(frame->GetMenuBar()->FindMenuItem("Online Disk", "Start Backup Now"), wxNOT_FOUND);
  EXPECT_NE(frame->GetMenuBar()->FindMenuItem("Online Disk: Music", "Show Network Drive"), wxNOT_FOUND)
      << "the service answers platform 2, where the mount path is the network drive";
  EXPECT_EQ(frame->GetTitle(), "Kestrel Disk Server Edition Activity Monitor - office");
  // Three configurations were given above, the empty one included, and the platform was asked for
  // once for each.
  EXPECT_EQ(service->Transport().Count("mgr.GetPlatform"), 3);

  // A chosen item reaches the command handler with its disk and job.
  std::vector<MenuTarget> chosen;
  frame->SetCommandHandler([&](const MenuTarget& t) { chosen.push_back(t); });
  // The event is made by hand with the item's identifier and handled at once by ProcessEvent, so
  // the result can be checked without waiting for the event loop.
  wxCommandEvent click(wxEVT_MENU, secondStart);
  frame->GetEventHandler()->ProcessEvent(click);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].command, MainCommand::kStartBackup);
  // Photos is the last disk in the configuration, as it is in the menus, though Configure was
  // given it first.
  EXPECT_EQ(chosen[0].bucketID, frame->Configuration()->buckets.Last()->bucketID.value);
  // A click on the old menu may still be under way when the menus are rebuilt. Because its
  // identifier belongs to nothing any more, it cannot start a backup of some other disk.
  wxCommandEvent stale(wxEVT_MENU, firstStart);
  frame->GetEventHandler()->ProcessEvent(stale);
  EXPECT_EQ(chosen.size(), 1u) << "an identifier of an earlier menu leads nowhere";

  // The pending area for the disk with a network drive.
  ASSERT_EQ(frame->Operations().PendingPanels().size(), 1u);
  const KDMPendingOperationPanel* pending = frame->Operations().PendingPanels().at(0);
  // The panel's button is found through the same table of targets as the menu items, so its
  // identifier has to be registered there with the right command and disk.
  const MenuTarget* cancelAll = frame->FindTarget(pending->cancelAllButton->GetId());
  ASSERT_NE(cancelAll, nullptr);
  EXPECT_EQ(cancelAll->command, MainCommand::kCancelAll);
  EXPECT_EQ(cancelAll->bucketID, pending->bucketID);
}

TEST_F(MainWindowTest, StandaloneHasNoUpdateCheck) {
  // This host lives on the stack of the test, so the window built on it has to be destroyed, and
  // its deletion carried out, before the test returns. The fixture's own window with role 2 serves
  // as the counterpart.
  TestHost standalone(&service->Proxy(), 3);
  auto* other = new KDMFrame(standalone, nullptr);
  EXPECT_EQ(other->GetMenuBar()->FindMenuItem("&Help", "Check for Updates..."), wxNOT_FOUND);
  EXPECT_NE(frame->GetMenuBar()->FindMenuItem("&Help", "Check for Updates..."), wxNOT_FOUND);
  other->UpdateConfig(MakeConfig({}));
  EXPECT_EQ(other->GetTitle(), "Kestrel Disk Server Edition Activity Monitor - Standalone - office");
  other->Destroy();
  ProcessPendingEvents();  // gone before its host
}

// The ordinary state of a healthy service: only the backup row shows, the texts follow from the
// times set in Idle, and the toolbar offers to start a backup because none is running.
TEST_F(MainWindowTest, OnlineWithTwoDisks) {
  Configure({{"Photos", {{"Nightly", true}, {"Documents", false}}}, {"Music", {{"Weekly", true}}, 0, "/media/music"}});
  Idle();
  Refresh();
  EXPECT_TRUE(frame->RowShown("backupInfo"));
  EXPECT_FALSE(frame->RowShown("offline"));
  EXPECT_FALSE(frame->RowShown("connecting"));
  EXPECT_EQ(frame->NextBackupLabel()->GetLabel(), "Next scheduled backup: 3 hours 10 minutes (Nightly)");
  EXPECT_EQ(frame->LastBackupLabel()->GetLabel(), "Last backup: 1 day 1 hour ago (Complete)");
  EXPECT_EQ(FirstTool(), "Start Backup");
  EXPECT_EQ(frame->Toolbar()->GetToolByPos(1)->GetLabel(), "Disable Backups");
  // One Refresh makes one report of the state; Configure on its own makes none.
  EXPECT_THAT(host->states, ElementsAre(1));
  frame->AddMessage(1,
                    KDException(xFailed, "Service.cpp", 1, "", "xFailed", static_cast<const KDException*>(nullptr),
                                "Three files could not be read"),
                    "Backup job \"Nightly\" finished with warnings");
  ProcessPendingEvents();
  // No stored size: the window is wide enough for every tool, once GTK has laid it out.
  EXPECT_TRUE(PumpUntil([&] { return frame->Toolbar()->GetSize().x >= NaturalWidth(frame->Toolbar()); }))
      << "toolbar width " << frame->Toolbar()->GetSize().x << " vs " << NaturalWidth(frame->Toolbar());
  // Only the height is set. The width stays what the window chose for itself, which is what was
  // just checked against the toolbar.
  frame->SetSize(wxSize(frame->GetSize().x, 520));
  ProcessPendingEvents();
  TakeScreenshot(frame, kArea, "main-online-two-disks");
}

// Takes the service offline and back. Offline the window stays usable but greys what needs the
// service, and the button in the offline row has to ask for a fresh answer and not the service's
// remembered one.
TEST_F(MainWindowTest, OfflineRowAndCheckNow) {
  Configure({{"Photos", {{"Nightly", true}}}});
  Idle();
  Refresh();
  EXPECT_FALSE(frame->RowShown("offline"));
  {
    KScopedLock guard(&data.lock);
    data.isOnline = false;
  }
  // Refreshed twice, because the second poll in the same state is where a row could vanish or a
  // notice be repeated. The state is still reported on each poll, hence the two 4s below.
  Refresh();
  Refresh();
  EXPECT_TRUE(frame->RowShown("offline"));
  EXPECT_THAT(notifications, ElementsAre()) << "going offline is no desktop notice";
  EXPECT_THAT(host->states, ElementsAre(1, 4, 4));
  // Exactly the disk menus go grey: File keeps Quit.
  EXPECT_THAT(EnabledTitles(), ElementsAre("&File", "&Logs", "&Help"));
  EXPECT_TRUE(frame->GetMenuBar()->IsEnabled(wxID_EXIT));
  // The Logs menu can still be opened; it is the history item that is grey, so titles alone would
  // not show the difference.
  EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(main_ids::kBackupHistory));
  // A configuration that comes while offline brings its disk menus grey.
  Configure({{"Photos", {{"Nightly", true}}}, {"Music", {}, 0, "/media/music"}});
  EXPECT_THAT(EnabledTitles(), ElementsAre("&File", "&Logs", "&Help"));
  EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(main_ids::kBackupHistory));
  EXPECT_FALSE(frame->Toolbar()->GetToolEnabled(main_ids::kToolStartStop));
  TakeScreenshot(frame, kArea, "main-offline");

  auto* checkNow = wxDynamicCast(frame->FindWindow(main_ids::kCheckNow), wxButton);
  ASSERT_NE(checkNow, nullptr);
  // ClickAt works on a real place on the screen, so the button has to be visible there and not
  // merely exist.
  ASSERT_TRUE(checkNow->IsShownOnScreen());
  // Forgets the calls made so far, so that the count of 1 below can only come from the click.
  service->Transport().ClearCalls();
  ClickAt(checkNow, wxPoint(checkNow->GetSize().x / 2, checkNow->GetSize().y / 2));
  // The click travels through the event queue, so the call is waited for and not expected at once.
  ASSERT_TRUE(PumpUntil([&] { return service->Transport().Count("mgr.IsOnline") == 1; }));
  // A remembered answer would just repeat "offline". The button therefore asks with the cache off,
  // and it asks the host to poll faster so that a change shows soon.
  EXPECT_FALSE(service->Transport().CallsOf("mgr.IsOnline")[0].Bool("useCache"));
  EXPECT_EQ(host->fastPolls, 1);

  {
    KScopedLock guard(&data.lock);
    data.isOnline = true;
  }
  Refresh();
  EXPECT_FALSE(frame->RowShown("offline"));
  // Back online every title is enabled again, including the menu of the disk that was configured
  // while the service was away.
  EXPECT_EQ(EnabledTitles(), MenuTitles());
  EXPECT_THAT(notifications, ElementsAre());
}

// Leads one window through the states of the link: answering late, not yet connected, displaced by
// another client, and back. Each has its own row, and the window may neither change size nor offer
// commands while the link cannot carry them.
TEST_F(MainWindowTest, ConnectingStalledAndDisplaced) {
  Configure({{"Photos", {{"Nightly", true}}}});
  Idle();
  Refresh();
  ASSERT_NE(frame->Toolbar(), nullptr);
  // Taken while the toolbar is there, to compare with the size after it has gone: the space it
  // leaves goes to the rest of the window.
  const wxSize size = frame->GetSize();

  LinkState stalled = kUp;
  stalled.stalled = true;
  // A stalled link still counts as connected, so it gets a row of its own and the "connecting" row
  // stays hidden.
  Refresh(stalled);
  EXPECT_TRUE(frame->RowShown("stalled"));
  EXPECT_FALSE(frame->RowShown("connecting"));
  TakeScreenshot(frame, kArea, "main-stalled");

  Refresh(LinkState{false, true, false, 0, false});
  EXPECT_TRUE(frame->RowShown("connecting"));
  EXPECT_FALSE(frame->RowShown("backupInfo"));
  EXPECT_EQ(frame->Toolbar(), nullptr);
  EXPECT_EQ(host->states.back(), 5);
  EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(main_ids::kConfigure));
  EXPECT_FALSE(frame->GetMenuBar()->IsEnabled(main_ids::kConsistencyCheck));
  EXPECT_EQ(frame->GetSize(), size) << "the window keeps its size";

  // Connected again in the first field, but with 1 in the fourth: the window was displaced and
  // waits for the user, where a plain broken link would show "connecting".
  Refresh(LinkState{true, true, false, 1, false});
  EXPECT_TRUE(frame->RowShown("displaced"));
  TakeScreenshot(frame, kArea, "main-displaced");
  // A displaced window's commands once stayed live and did nothing: they are grey.
  wxMenuBar* bar = frame->GetMenuBar();
  // The menu is looked up by its text without the mnemonic, because its position depends on which
  // menus are there. It starts as wxNOT_FOUND so that a failed search is caught before the value
  // is used as an index.
  int disk = wxNOT_FOUND;
  for (size_t i = 0; i < bar->GetMenuCount(); i++)
    if (bar->GetMenuLabelText(i) == "Online Disk") disk = int(i);
  ASSERT_NE(disk, wxNOT_FOUND);
  EXPECT_FALSE(bar->IsEnabledTop(size_t(disk)));
  // The toolbar is gone in this state, but its actions also exist as items of the File menu under
  // the same identifiers, and these are what is asked here.
  EXPECT_FALSE(bar->IsEnabled(main_ids::kToolStartStop));
  EXPECT_FALSE(bar->IsEnabled(main_ids::kToolRestore));
  EXPECT_TRUE(bar->IsEnabled(wxID_EXIT));
  auto* reconnect = wxDynamicCast(frame->FindWindow(main_ids::kReconnect), wxButton);
  ASSERT_NE(reconnect, nullptr);
  ClickAt(reconnect, wxPoint(reconnect->GetSize().x / 2, reconnect->GetSize().y / 2));
  EXPECT_TRUE(PumpUntil([&] { return host->reconnects == 1; }));
  // The link back: so are the commands.
  Refresh();
  // Uses the menu bar and the position found before. That works because a change of the link
  // enables and greys the existing menus; only a configuration rebuilds them.
  EXPECT_TRUE(bar->IsEnabledTop(size_t(disk)));
  EXPECT_TRUE(bar->IsEnabled(main_ids::kToolStartStop));
  EXPECT_TRUE(bar->IsEnabled(main_ids::kConfigure));
}

// The displaced row once spoke of a remote server on this computer's own link.
TEST(MainWindowDisplacedText, NamesThisComputersServiceOnTheLocalRoad) {
  // The text is a plain function of whether the link is local, so it is checked without a window,
  // hence TEST and not TEST_F.
  EXPECT_EQ(DisplacedText(true),
            "Another monitor took over this computer's service; this window waits for you to "
            "reconnect.");
  EXPECT_EQ(DisplacedText(false),
            "Another client has connected to the remote server and this client has been disabled.");
}

// Follows a set of operations from start to end: which of them get panels, in what order and with
// what texts, how the first tool changes, and which steps are announced. Panels are matched by
// operation id from one poll to the next.
TEST_F(MainWindowTest, OperationPanelsComeAndGo) {
  Configure({{"Photos", {{"Nightly", true}}}, {"Music", {}, 0, "/media/music"}});
  Idle();
  Refresh();
  EXPECT_EQ(FirstTool(), "Start Backup");
  // Each tool's action is also a menu item with a shortcut, for the keyboard.
  wxMenu* file = frame->GetMenuBar()->GetMenu(0);
  for (size_t i = 0; i < frame->Toolbar()->GetToolsCount(); i++) {
    const wxToolBarToolBase* tool = frame->Toolbar()->GetToolByPos(int(i));
    // Separators count as tools by position but have no action, so they have no menu item to look
    // for.
    if (tool->IsSeparator()) continue;
    // Configure is the one tool whose menu item has an identifier of its own; the others share
    // theirs with an item of the File menu.
    const wxMenuItem* item = tool->GetId() == main_ids::kToolConfigure
                                 ? frame->GetMenuBar()->FindItem(main_ids::kConfigure)
                                 : file->FindItem(tool->GetId());
    ASSERT_NE(item, nullptr) << tool->GetLabel();
    EXPECT_NE(item->GetItemLabel().Find('\t'), wxNOT_FOUND) << tool->GetLabel() << " has no shortcut";
  }
  EXPECT_EQ(file->GetLabel(main_ids::kToolStartStop), "&Start Backup\tCtrl+B");
  const int photos = frame->Configuration()->buckets.Last()->bucketID.value;
  const int music = frame->Configuration()->buckets.First()->bucketID.value;
  // The backup's chunk upload is shown inside the backup's panel, not as one of its own.
  AddReport(photos, {{Write, 44, kBackupChunkPath, 4 << 20, 3, 1 << 20},
                     {BlockBackup, 41, "Nightly", 10LL << 30, 3600, 2LL << 30}});
  // With these there are four operations in the snapshot but three panels, because the write with
  // the backup's chunk path is folded into the backup's panel. Verifying has no size to count
  // towards.
  AddReport(music, {{VerifyDB, 42, "", 0, 30, 0}, {Write, 43, "/Music/song.mp3", 4 << 20, 10, 1 << 20}});
  {
    KScopedLock guard(&data.lock);
    data.isActive = true;
    data.pendingBucketID = music;
    data.pendingReport = std::make_unique<OperationReport>();
    // Two pending operations are listed by path and the other 12 are given only as a number and a
    // size. The list therefore has three lines, the last one reading "12 operations (5 MB)".
    data.pendingReport->AddEntry(Write, 0, "/Music/a.mp3", 0, 0, 3 << 20);
    data.pendingReport->AddEntry(DeleteFile, 0, "/Music/old.mp3", 0, 0, 0);
    data.pendingReport->extraOperations = 12;
    data.pendingReport->extraSize = 5 << 20;
  }
  Refresh();
  const std::vector<KDMActiveOperationPanel*> panels = frame->Operations().ActivePanels();
  ASSERT_EQ(panels.size(), 3u);
  // The backup was added second in its report, behind its own chunk upload, so its place at the
  // top comes from sorting and not from the order of arrival.
  EXPECT_EQ(panels[0]->operationID, 41) << "backups go to the top";
  EXPECT_EQ(panels[0]->GetStaticBox()->GetLabel(), "Running backup job Nightly");
  EXPECT_EQ(panels[0]->gauge->GetValue(), 20);
  // 2 GB took 3600 seconds, so the remaining 8 GB at the same speed take 14400 seconds, which is 4
  // hours.
  EXPECT_EQ(panels[0]->progressText->GetLabel(), "2 GB of 10 GB (20%), 4 h left");
  EXPECT_TRUE(panels[0]->partsText->IsShown());
  EXPECT_EQ(panels[0]->partsText->GetLabel(), "Uploading backup data: 1 MB of 4 MB");
  EXPECT_FALSE(panels[1]->partsText->IsShown());
  EXPECT_FALSE(panels[0]->helpLink->IsShown()) << "4 hours is below the backups' 8";
  ASSERT_NE(panels[0]->cancelButton, nullptr);
  // The button's name holds the disk's id and the operation's id. Both are needed to cancel, since
  // the operation belongs to the disk's report.
  EXPECT_EQ(panels[0]->cancelButton->GetName(), wxString::Format("%d 41", photos));
  EXPECT_EQ(panels[1]->operationID, 42);
  EXPECT_EQ(panels[1]->cancelButton, nullptr) << "verifying cannot be cancelled";
  EXPECT_EQ(panels[2]->operationID, 43);
  EXPECT_TRUE(panels[2]->cancelButton != nullptr);
  EXPECT_EQ(FirstTool(), "Stop Backup");
  EXPECT_EQ(file->GetLabel(main_ids::kToolStartStop), "&Stop Backup\tCtrl+B") << "the item follows the tool";
  EXPECT_THAT(notifications, ElementsAre()) << "a started backup and background work are quiet";
  EXPECT_EQ(host->fastPolls, 1);
  // With a backup running the reported state is 3, where the idle service gave 1.
  EXPECT_EQ(host->states.back(), 3);
  wxListBox* list = frame->Operations().PendingPanels().at(0)->list;
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(list->GetString(2), "Additional Pending Activity: 12 operations (5 MB)");
  frame->SetSize(wxSize(720, 640));
  ProcessPendingEvents();
  TakeScreenshot(frame, kArea, "main-operations");

  // The backup ends: its panel goes, the first tool turns back.
  ClearReports();
  // The upload keeps its id 43 and has moved on to 2 MB, while the backup and the verifying are no
  // longer reported.
  AddReport(music, {{Write, 43, "/Music/song.mp3", 4 << 20, 12, 2 << 20}});
  Refresh();
  ASSERT_EQ(frame->Operations().ActivePanels().size(), 1u);
  // Only the addresses are compared. The other two pointers in this older list belong to panels
  // that are gone, so they must not be used from here on.
  EXPECT_EQ(frame->Operations().ActivePanels()[0], panels[2]) << "the running upload keeps its panel";
  // The snapshot still says active because of the upload. The first tool follows a running backup,
  // not activity in general.
  EXPECT_EQ(FirstTool(), "Start Backup");
  EXPECT_THAT(notifications, ElementsAre()) << "the outcome waits for the run's history entry";
  {
    KScopedLock guard(&data.lock);
    auto entry = std::make_unique<BackupLog>();
    entry->startTime = kServerTime;
    // A backup id and a start time that differ from those of the entry set by Idle make this a new
    // outcome, which is then announced.
    entry->backupID = 2;
    entry->result = "COMPLETE";
    data.lastBackupLogEntry = std::move(entry);
  }
  Refresh();
  EXPECT_THAT(notifications, ElementsAre("Backup complete"));
  ClearReports();
  {
    KScopedLock guard(&data.lock);
    data.isActive = false;
  }
  Refresh();
  EXPECT_TRUE(frame->Operations().ActivePanels().empty());
  EXPECT_THAT(notifications, ElementsAre("Backup complete")) << "the end of background work is quiet";

  // A search shows "Stop Search".
  AddReport(photos, {{BackupSearch, 50, "", 0, 3, 7}});
  // A search for a backup also takes over the first tool, with its own wording.
  Refresh();
  EXPECT_EQ(FirstTool(), "Stop Search");

  // A lost link takes every panel away.
  frame->OnServiceConnectionLost(data);
  EXPECT_TRUE(frame->Operations().ActivePanels().empty());
}

// A restore runs several operations at once: at the smallest window their panels scroll
// and the error list keeps its own place below them.
TEST_F(MainWindowTest, ManyOperationPanelsScrollAboveTheErrorList) {
  Configure({{"Photos", {{"Nightly", true}}}});
  Idle();
  Refresh();
  const int photos = frame->Configuration()->buckets.First()->bucketID.value;
  // Five operations of one restore, two of them of the same type. Each gets a panel, since no
  // backup is running that could take one in, and together they are taller than the smallest
  // window.
  AddReport(photos, {{Restore, 60, "", 40 << 20, 20, 10 << 20},
                     {OpenBackupDB, 61, "", 0, 5, 0},
                     {Read, 62, "/vault/chunk-1", 8 << 20, 3, 1 << 20},
                     {Read, 63, "/vault/chunk-2", 8 << 20, 3, 2 << 20},
                     {Write, 64, "/Photos/a.jpg", 3 << 20, 2, 1 << 20}});
  {
    KScopedLock guard(&data.lock);
    data.isActive = true;
  }
  Refresh();
  ASSERT_EQ(frame->Operations().ActivePanels().size(), 5u);
  frame->SetSize(frame->GetMinSize());
  ProcessPendingEvents();
  TakeScreenshot(frame, kArea, "main-restore-operations");

  // The list and the operations sit in different parent windows, so they are compared in screen
  // coordinates.
  const wxRect list = frame->ErrorBox()->GetScreenRect();
  EXPECT_GT(list.height, frame->FromDIP(40)) << "the error list keeps room of its own";
  const wxRect area = frame->Operations().OperationsWindow()->GetScreenRect();
  EXPECT_LE(area.GetBottom(), list.GetTop()) << "the operations stay above the error list";
  // A virtual height above the visible one means that there is something to scroll to; without it
  // the panels would have been cut off or would have pushed the list away.
  EXPECT_GT(frame->Operations().OperationsWindow()->GetVirtualSize().y, area.height) << "the rest scrolls";
}

// The end of a backup is told by its history entry's outcome, once, whichever comes first:
// the entry or the panel going away.
TEST_F(MainWindowTest, TheEndOfABackupTellsItsOutcomeOnce) {
  struct Case {
    const char* result;
    int errors;
    bool entryFirst;
    const char* notice;
  };
  // The result decides the notice, and the error count only turns a completed backup into one that
  // finished with errors. Complete and failed runs are tried in both orders of arrival.
  const Case cases[] = {{"COMPLETE", 0, false, "Backup complete"},
                        {"COMPLETE", 0, true, "Backup complete"},
                        {"FAILED", 1, false, "Backup failed"},
                        {"FAILED", 1, true, "Backup failed"},
                        {"COMPLETE", 2, false, "Backup finished with errors"}};
  Configure({{"Photos", {{"Nightly", true}}}});
  Idle();
  Refresh();
  const int photos = frame->Configuration()->buckets.First()->bucketID.value;
  // Runs on across the cases, so each entry has a backup id and a start time not used before: the
  // first gets id 11 and starts at 10 seconds after the server's time, the next 12 and 11. A
  // repeated id could be taken for an outcome already told.
  int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.result) + (c.entryFirst ? " entry first" : " panel first"));
    // The window and its history carry over from case to case, so only the record of notices is
    // emptied.
    notifications.clear();
    AddReport(photos, {{BlockBackup, 41, "Nightly", 10LL << 30, 60, 1LL << 30}});
    // The window has to see the backup running before it ends, or there would be no panel to go
    // away.
    Refresh();
    // Captures by reference, so each call takes the result of the current case and moves the
    // shared id on. It holds the lock only while it swaps the entry.
    auto newEntry = [&] {
      KScopedLock guard(&data.lock);
      auto entry = std::make_unique<BackupLog>();
      entry->startTime = kServerTime + id;
      entry->backupID = ++id;
      entry->result = c.result;
      entry->errorCount = c.errors;
      data.lastBackupLogEntry = std::move(entry);
    };
    // With the entry first, this poll shows a finished entry while the panel is still there;
    // otherwise the panel goes one poll before the entry comes.
    if (c.entryFirst) newEntry();
    Refresh();
    ClearReports();
    Refresh();
    if (!c.entryFirst) newEntry();
    Refresh();
    // One more poll with nothing new: a notice tied to the mere presence of the entry would come a
    // second time here.
    Refresh();
    std::vector<std::string> backupNotices;
    // Keeps the titles that start with "Backup "; rfind with position 0 looks at the start of the
    // string only.
    for (const std::string& n : notifications)
      if (n.rfind("Backup ", 0) == 0) backupNotices.push_back(n);
    EXPECT_THAT(backupNotices, ElementsAre(c.notice));
  }
}

// Builds an error as the service would report it. The activity id is the key of the error list: a
// second report with the same id replaces the first, and a withdrawal names the error by it. Null
// is cast to name the pointer type for overload resolution.
KDException ServiceError(int id, int code, const char* codeString, const char* message) {
  KDException e(code, "Service.cpp", 5, "", codeString, static_cast<const KDException*>(nullptr), message);
  e.exceptionActivityID = id;
  return e;
}

// A modal dialog of any kind, looked at and closed with OK.
class SeenDialog : public wxExpectModalBase<wxDialog, SeenDialog> {
 public:
  explicit SeenDialog(std::function<void(wxDialog&)> look) : look_(std::move(look)) {}

 protected:
  // Called by the modal dialog hook of wxWidgets in place of waiting for a person. The look is
  // taken while the dialog still exists, and the returned value becomes the answer of ShowModal.
  int OnInvoked(wxDialog* dialog) const override {
    look_(*dialog);
    return wxID_OK;
  }

 private:
  std::function<void(wxDialog&)> look_;
};

// Wraps an error in the event element that the proxy reads from the service's queue. The inner
// record comes from KDEventRecords, so these tests do not keep a second copy of its format.
std::string ExceptionRecord(int type, const KDException& e, const char* description) {
  return "<event type=\"exception\">" + std::string(KDEventRecords::Exception(type, e, description).View()) +
         "</event>";
}

// A user the service lets only watch: the state, the last and next backup and the error
// list as anyone's, the notice naming the administrators, and no command the service
// would refuse (no toolbar, no disk or "Logs" menu, no configuration asked for or taken).
TEST_F(MainWindowTest, AnObserverWatchesWithoutCommands) {
  const std::string notice =
      "You are watching: this computer's backups are managed by its administrators (group sudo). To change them, "
      "ask one of them to add you to that group.";
  // Comes before the first snapshot, so the window is already an observer's when state and
  // configuration arrive.
  frame->ShowAsObserver(notice);
  // A service nobody has set up yet: the observer is told so.
  {
    KScopedLock guard(&data.lock);
    data.isConfigured = false;
  }
  Refresh();
  EXPECT_EQ(frame->LastBackupLabel()->GetLabel(), kObserverNotSetUpText);
  EXPECT_EQ(frame->NextBackupLabel()->GetLabel(), "");
  Idle();
  // From here on any call to the service counts. An ordinary window asks for the platform when it
  // gets a configuration, so an empty list further down also shows that the configuration was
  // passed over.
  service->Transport().ClearCalls();
  Refresh();
  Refresh();
  Configure({{"Photos", {{"Nightly", true}}}});  // a configuration that came anyway is not taken
  EXPECT_THAT(MenuTitles(), ElementsAre("&File", "&Help"));
  std::vector<std::string> file, help;
  // Separators are not skipped here, unlike for the Help menu: a stray one left behind by the
  // removed commands would appear as an extra entry.
  for (const wxMenuItem* item : frame->GetMenuBar()->GetMenu(0)->GetMenuItems())
    file.push_back(item->GetItemLabel().utf8_string());
  for (const wxMenuItem* item : frame->GetMenuBar()->GetMenu(1)->GetMenuItems())
    if (!item->IsSeparator()) help.push_back(StripMnemonics(item->GetItemLabel().utf8_string()));
  EXPECT_THAT(file, ElementsAre("&Quit\tCtrl+Q"));
  EXPECT_THAT(help, ElementsAre("Kestrel Disk Server Edition Online Manual", "Check for Updates...", "About..."));
  EXPECT_EQ(frame->Toolbar(), nullptr);
  EXPECT_EQ(frame->Configuration(), nullptr);
  EXPECT_TRUE(frame->RowShown("observer"));
  EXPECT_TRUE(frame->RowShown("backupInfo"));
  EXPECT_EQ(frame->NextBackupLabel()->GetLabel(), "Next scheduled backup: 3 hours 10 minutes (Nightly)");
  EXPECT_EQ(frame->LastBackupLabel()->GetLabel(), "Last backup: 1 day 1 hour ago (Complete)");
  EXPECT_EQ(service->Transport().Calls().size(), 0u) << "nothing asked of the service but the polls";
  // What an observer's queue carries of an error: its kind.
  frame->AddMessage(2, KDException(xFileReadFailed, "", 0, "", "xFileReadFailed"), "");
  {
    KScopedLock guard(&data.lock);
    data.isOnline = false;
  }
  Refresh();
  EXPECT_TRUE(frame->RowShown("offline"));
  EXPECT_TRUE(frame->GetMenuBar()->IsEnabled(wxID_EXIT)) << "offline, Quit stays";
  frame->SetSize(wxSize(frame->GetSize().x, 480));
  ProcessPendingEvents();
  TakeScreenshot(frame, kArea, "main-observer");
}

TEST_F(MainWindowTest, ErrorListFromTheServicesEvents) {
  Configure({{"Photos", {{"Nightly", true}}}});
  Idle();
  Refresh();
  // Takes events the whole way: the scripted answer is fetched by PollEvents, and ReplayEvents
  // then hands each record to the fixture's sink, which passes it to the window. Fetching alone
  // changes nothing in the list.
  auto poll = [&](const std::string& records) {
    // The answer serves one call and is produced later, when the proxy asks, so the text is
    // captured by value.
    service->Transport().ScriptOnce("GetEvents", ScriptedAnswer::Value([records](KXRMethodResponse& r) {
                                      r.AddParamXML("events", records.c_str());
                                    }));
    int64_t loggerTime = 0;
    EXPECT_TRUE(service->Proxy().PollEvents(loggerTime, nullptr));
    service->Proxy().ReplayEvents();
    ProcessPendingEvents();
  };
  // Four records make two rows. The second report with id 7 replaces the first, and the one with
  // xBadObjectHandle, a failure of the link itself, is not listed. Id 7 then stands at row 0 as
  // the newest, with id 8 below it.
  poll(ExceptionRecord(2, ServiceError(7, xFileReadFailed, "xFileReadFailed", "Permission denied"),
                       "Unable to read /data/a") +
       ExceptionRecord(1, ServiceError(8, xLowDiskSpace, "xLowDiskSpace", "Less than 1 GB left"),
                       "The cache disk is nearly full") +
       ExceptionRecord(2, ServiceError(7, xFileReadFailed, "xFileReadFailed", "Permission denied again"),
                       "Unable to read /data/b") +
       ExceptionRecord(2, ServiceError(9, xBadObjectHandle, "xBadObjectHandle", "stale"), "The link's own failure"));
  KDMErrorBox* box = frame->ErrorBox();
  EXPECT_EQ(box->Model().Count(), 2);
  ASSERT_EQ(box->GetItemCount(), 2u);
  ErrorEntry newest;
  ASSERT_TRUE(box->Model().EntryAt(0, newest));
  EXPECT_EQ(newest.description, "Unable to read /data/b") << "the repeated id keeps the newer";

  box->SetSelection(1);
  // SetSelection changes the selection without sending an event, so the event a click would cause
  // is sent by hand to let the row grow.
  wxCommandEvent selected(wxEVT_LISTBOX, box->GetId());
  selected.SetInt(1);
  box->GetEventHandler()->ProcessEvent(selected);
  ProcessPendingEvents();
  EXPECT_EQ(box->RowHeight(1), 40);
  EXPECT_EQ(box->RowHeight(0), 20);
  TakeScreenshot(frame, kArea, "main-error-list");
  // Each severity has one icon in every window: the list's is the error dialogs'.
  for (int severity : {kSeverityInfo, kSeverityWarning, kSeverityError}) {
    const wxImage listed = box->IconOf(severity).ConvertToImage();
    const wxImage dialogs = SeverityIcon(severity, KDMErrorBox::kIconPixels).ConvertToImage();
    ASSERT_TRUE(listed.IsOk() && dialogs.IsOk()) << severity;
    ASSERT_EQ(listed.GetSize(), dialogs.GetSize()) << severity;
    // Three bytes per pixel are the red, green and blue values. The sizes were compared before, so
    // the length holds for both images.
    EXPECT_EQ(0, std::memcmp(listed.GetData(), dialogs.GetData(), size_t(listed.GetWidth()) * listed.GetHeight() * 3))
        << "severity " << severity;
  }

  // "Copy All Errors to Clipboard" as the context menu sends it.
  wxCommandEvent copyAll(wxEVT_MENU, main_ids::kCopyAllErrors);
  box->GetEventHandler()->ProcessEvent(copyAll);
  std::string clipboard;
  ASSERT_TRUE(wxTheClipboard->Open());
  wxTextDataObject text;
  EXPECT_TRUE(wxTheClipboard->GetData(text));
  wxTheClipboard->Close();
  clipboard = text.GetText().utf8_string();
  // The copied text is that of the rows joined from top to bottom, newest first, so the selected
  // row makes no difference.
  EXPECT_EQ(clipboard, box->Model().CopyText(0) + box->Model().CopyText(1));
  EXPECT_NE(clipboard.find("Permission denied again"), std::string::npos);
  EXPECT_LT(clipboard.find("Permission denied again"), clipboard.find("Less than 1 GB left"));

  // The service withdraws its report 8; an unknown key changes nothing.
  poll("<event type=\"clearException\">" + std::string(KDEventRecords::ClearException(8).View()) +
       "</event><event type=\"clearException\">99</event>");
  // Only the row with id 8 has gone. The error with id 7 stays, and 99 belongs to no row.
  EXPECT_EQ(box->GetItemCount(), 1u);

  // "Clear All Errors" empties the list here and tells the service nothing.
  service->Transport().ClearCalls();
  wxCommandEvent clear(wxEVT_MENU, main_ids::kClearAllErrors);
  box->GetEventHandler()->ProcessEvent(clear);
  ProcessPendingEvents();
  EXPECT_EQ(box->GetItemCount(), 0u);
  EXPECT_TRUE(service->Transport().Calls().empty());
}

// The details of a row open when it is chosen: with the mouse (a double click, also on a
// row not selected before) and with Enter, for an error and for a consistency check's
// summary, which is information; the details show the summary's counts.
TEST_F(MainWindowTest, ARowOfTheErrorListOpensItsDetails) {
  Configure({{"Photos", {{"Nightly", true}}}});
  Idle();
  Refresh();
  // As the service sends them.
  std::string records = ExceptionRecord(2, ServiceError(7, xFileReadFailed, "xFileReadFailed", "Permission denied"),
                                        "Unable to read /data/a");
  // Both summaries carry activity id 0 and yet both are listed, giving three rows: 0 means no id,
  // so such reports do not replace one another.
  for (const char* disk : {"Photos", "Archive"})
    records += ExceptionRecord(
        0, ServiceError(0, xConsistencyCheck, "xConsistencyCheck", "3 dirs, 5 files, 0 attrs, 10 bytes"),
        (std::string("Consistency Check Complete for ") + disk + " (0 issues found, 0 fixed)").c_str());
  service->Transport().ScriptOnce("GetEvents", ScriptedAnswer::Value([records](KXRMethodResponse& r) {
                                    r.AddParamXML("events", records.c_str());
                                  }));
  int64_t loggerTime = 0;
  ASSERT_TRUE(service->Proxy().PollEvents(loggerTime, nullptr));
  service->Proxy().ReplayEvents();
  ProcessPendingEvents();
  KDMErrorBox* box = frame->ErrorBox();
  ASSERT_EQ(box->GetItemCount(), 3u);
  // The simulated mouse and keys go to whatever window is in front, so this one has to be raised
  // first.
  frame->Raise();
  ProcessPendingEvents();
  // Row 0 first (not selected before), then row 1 below it, whose place the taller
  // selected row moved.
  for (int row : {0, 1, 2}) {
    SCOPED_TRACE(row);
    ErrorEntry entry;
    ASSERT_TRUE(box->Model().EntryAt(row, entry));
    int top = 0;
    // Adds up the heights as they are now. With 40 for the selected row and 20 for the others, row
    // 1 starts at 40 while row 0 is selected, and row 2 at 60 while row 1 is.
    for (int above = 0; above < row; above++) top += box->RowHeight(above);
    std::string title, texts;
    const auto doubleClick = [&] {
      wxUIActionSimulator sim;
      sim.MouseMove(box->ClientToScreen(wxPoint(60, top + 8)));
      ProcessPendingEvents();
      sim.MouseDblClick();
      // Waits until the dialog has been seen, which fills in the title, but for at most 100 rounds
      // of 10 milliseconds, so that a dialog that does not open fails the test and does not hang
      // it.
      for (int i = 0; i < 100 && title.empty(); i++) {
        ProcessPendingEvents();
        wxMilliSleep(10);
      }
    };
    // Installs the expectation, runs the click and then reports if the dialog did not come. The
    // look copies title and texts out, because the dialog is gone when the checks below run.
    wxTEST_DIALOG(doubleClick(), SeenDialog([&](wxDialog& d) {
                    title = d.GetTitle().utf8_string();
                    for (wxWindow* w : FindAll<wxWindow>(&d)) texts += w->GetLabel().utf8_string() + "\n";
                  }));
    EXPECT_EQ(box->GetSelection(), row);
    // Chosen from the keyboard, the selected row opens the same.
    std::string again;
    const auto enter = [&] {
      // Key presses go to the window with the focus, which the dialog had taken.
      box->SetFocus();
      wxUIActionSimulator sim;
      sim.Char(WXK_RETURN);
      for (int i = 0; i < 100 && again.empty(); i++) {
        ProcessPendingEvents();
        wxMilliSleep(10);
      }
    };
    wxTEST_DIALOG(enter(), SeenDialog([&](wxDialog& d) { again = d.GetTitle().utf8_string(); }));
    EXPECT_EQ(again, title);
    EXPECT_EQ(title, entry.severity == 2 ? "Kestrel Disk Server Edition Error" : "Kestrel Disk Server Edition Info");
    // The sentence (wrapped) and the consistency check's counts.
    texts.erase(std::remove(texts.begin(), texts.end(), '\n'), texts.end());
    // Wrapping may put a line break where the sentence has a blank, so once the breaks are removed
    // two words can run together. Dropping the blanks on both sides makes the comparison
    // independent of where the text was wrapped.
    std::string sentence = entry.description;
    sentence.erase(std::remove(sentence.begin(), sentence.end(), ' '), sentence.end());
    std::string shown = texts;
    shown.erase(std::remove(shown.begin(), shown.end(), ' '), shown.end());
    EXPECT_NE(shown.find(sentence), std::string::npos) << texts;
    // Compared with its blanks kept, so the details have to be shown without a line break in place
    // of a blank.
    EXPECT_NE(texts.find(entry.exception.errorDetails.c_str()), std::string::npos) << texts;
  }
}

// The notices reach the desktop's notification service (the stand-in on a private
// session bus) once each: an old failure, an error, a small backup; the window that
// follows a service restart and a monitor started again (its settings saved and loaded)
// tell none of them again; with the setting off, nothing is posted. Each step ends with
// a new outcome, so that what came before it is known to be all.
TEST_F(MainWindowTest, DesktopNoticesAreToldOnceAcrossRestarts) {
  TestRoot root;  // the monitor's saved settings go under it
  NotificationStandin desktop;
  ASSERT_TRUE(desktop.Ready());
  UseDesktopNotifications();
  // This object is shared by the whole process, so an earlier test may have left it in another
  // state; it is set from the default configuration here.
  KestrelGrowl::GetInstance().enabled = GlobalConfig().sendGrowlNotifications.value;  // on unless switched off
  auto settings = std::make_unique<KDMConfiguration>();
  host->settings = settings.get();
  int64_t id = 0;
  // Puts a new outcome into the history. Each call raises the backup id, so two entries are told
  // apart even when their results are the same.
  const auto entry = [&](int64_t start, const char* result, int errors) {
    KScopedLock guard(&data.lock);
    auto e = std::make_unique<BackupLog>();
    e->startTime = start;
    e->backupID = ++id;
    e->duration = 30;
    e->result = result;
    e->errorCount = errors;
    e->jobName = "Nightly";
    data.lastBackupLogEntry = std::move(e);
  };
  // Opens a window that has no notifier of its own, so its notices go to the desktop. The
  // fixture's window also exists but gets no updates in this test, so it adds none.
  const auto open = [&] {
    auto* window = new KDMFrame(*host, nullptr);
    window->UpdateConfig(MakeConfig({{"Photos", {{"Nightly", true}}}}));
    window->Show();
    ProcessPendingEvents();
    return window;
  };
  const auto tick = [&](KDMFrame* window) {
    window->UpdateStatus(data, kUp);
    ProcessPendingEvents();
  };
  const auto seen = [&] {
    std::vector<std::string> lines;
    for (const NotificationStandin::Notice& n : desktop.Seen()) lines.push_back(n.summary + ": " + n.body);
    return lines;
  };
  // One and the same error, with id 3, is given to each of the three windows, as a service that
  // keeps its errors would repeat it.
  const KDException failure = ServiceError(3, xFileReadFailed, "xFileReadFailed", "Permission denied");

  Idle();
  entry(kServerTime - 3600, "FAILED", 1);
  KDMFrame* window = open();
  tick(window);
  window->AddMessage(2, failure, "Unable to read /data/a");
  tick(window);
  // A small backup: its panel comes and goes within the window's watch, then its entry.
  const int photos = window->Configuration()->buckets.First()->bucketID.value;
  AddReport(photos, {{BlockBackup, 41, "Nightly", 1 << 20, 2, 1 << 19}});
  tick(window);
  ClearReports();
  tick(window);
  entry(kServerTime + 5, "COMPLETE", 0);
  tick(window);
  // Notices travel over the bus and arrive a little later, so the test waits for the third before
  // it compares the list.
  ASSERT_TRUE(desktop.WaitForCount(3));
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "Backup failed: Backup \"Nightly\" did not finish. The monitor's error list tells why.",
                        "Kestrel Disk Server Edition reported an error: Unable to read /data/a. Details are in the "
                        "monitor's error list.",
                        "Backup complete: Backup \"Nightly\" finished."}));

  // The service restarts: a new window, the same history, the service's kept error again.
  window->Destroy();
  ProcessPendingEvents();
  // The same settings object serves the new window, so what was already told is known although the
  // window that told it is gone.
  window = open();
  window->AddMessage(2, failure, "Unable to read /data/a");
  tick(window);
  // A second poll, in case a repeated notice would come only after the first.
  tick(window);
  entry(kServerTime + 100, "CANCELED", 0);
  tick(window);
  ASSERT_TRUE(desktop.WaitForCount(4));
  EXPECT_EQ(seen().back(), "Backup canceled: Backup \"Nightly\" was canceled before it finished.")
      << "nothing was told twice before it";

  // The monitor starts again with the settings it saved.
  window->Destroy();
  ProcessPendingEvents();
  // Replaces the old settings, which are deleted by this. It is done after the last window using
  // them is gone and before the next one opens, and the host's pointer is renewed in between.
  settings = std::make_unique<KDMConfiguration>();
  // What was told now has to come from the saved file. Nothing here writes it explicitly, so the
  // step also depends on the window having saved it.
  settings->Load(kMonitorSettingsFileName);
  host->settings = settings.get();
  window = open();
  window->AddMessage(2, failure, "Unable to read /data/a");
  tick(window);
  // Switched off, a failure is not posted; on again, the next one is.
  KestrelGrowl::GetInstance().enabled = false;
  entry(kServerTime + 200, "FAILED", 1);
  // The failure is taken in while notices are off. It is not made up for later: the total after
  // the next outcome is five, not six.
  tick(window);
  KestrelGrowl::GetInstance().enabled = true;
  entry(kServerTime + 300, "TIME LIMIT EXCEEDED", 0);
  tick(window);
  ASSERT_TRUE(desktop.WaitForCount(5));
  EXPECT_EQ(seen().size(), 5u);
  EXPECT_EQ(seen().back(), "Backup stopped: Backup \"Nightly\" reached its time limit before it finished.");
  // Looks for an "x" followed by a capital letter, as in xFileReadFailed, so that no internal
  // error code reaches a person. The cast is needed because isupper is undefined for negative
  // characters.
  for (const std::string& line : seen())
    for (size_t i = 0; i + 1 < line.size(); i++)
      EXPECT_FALSE(line[i] == 'x' && std::isupper(static_cast<unsigned char>(line[i + 1]))) << "a code in: " << line;

  window->Destroy();
  ProcessPendingEvents();
  host->settings = nullptr;
  KestrelGrowl::GetInstance().SetPoster(nullptr);
}

TEST_F(MainWindowTest, StatusItemMirrorsTheMenusWithoutATray) {
  Configure({{"Photos", {{"Nightly", true}}}});
  KDMStatusItem item;
  EXPECT_FALSE(item.Showing()) << "Xvfb has no tray";
  // The item asks this function for the window's menus and keeps no list of its own here, so the
  // entries follow the configuration the window has at that moment.
  item.SetMenuSource([this] { return frame->MenuBarModel(); }, frame);
  const std::vector<MenuEntry> menu = item.MenuEntries();
  ASSERT_GE(menu.size(), 6u);
  EXPECT_EQ(menu[0].label, "Show Monitor");
  EXPECT_EQ(menu[1].label, "Configure...");
  EXPECT_EQ(menu[1].id, main_ids::kConfigure);
  EXPECT_EQ(menu[3].label, "Online Disk");
  EXPECT_EQ(menu[4].label, "Logs");
  ASSERT_EQ(menu[4].children.size(), 1u) << "the preferences item is not mirrored";
  EXPECT_EQ(menu[4].children[0].label, "View Backup History...");
  EXPECT_EQ(menu[5].label, "Help");
  EXPECT_EQ(menu.back().label, "Quit Kestrel Disk Server Edition");
  // The caller owns the menu that CreatePopupMenu returns. With a tray the icon would delete it
  // after use; here the pointer does.
  std::unique_ptr<wxMenu> popup(item.CreatePopupMenu());
  EXPECT_EQ(popup->GetMenuItemCount(), menu.size());

  // A mirrored item sends the window its own command.
  std::vector<MenuTarget> chosen;
  frame->SetCommandHandler([&](const MenuTarget& t) { chosen.push_back(t); });
  // The mirrored entry uses the identifier of the window's own item, so the window finds its
  // target as for a click in its menu bar.
  const int start = frame->GetMenuBar()->FindMenuItem("Online Disk", "Start Backup Now");
  wxCommandEvent pick(wxEVT_MENU, start);
  item.ProcessEvent(pick);
  ProcessPendingEvents();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].command, MainCommand::kStartBackup);

  // The state still applies without a tray; a repeated state changes nothing.
  item.SetIconState(4);
  EXPECT_EQ(item.Rules().LastState(), 4);
  // Taken after the first report of state 4; the same state again must leave it as it is, or each
  // poll would restart or advance the icon's animation.
  const int index = item.Rules().AnimationIndex();
  item.SetIconState(4);
  EXPECT_EQ(item.Rules().AnimationIndex(), index);
}

}  // namespace
