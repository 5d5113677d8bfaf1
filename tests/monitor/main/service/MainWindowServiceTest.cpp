// kd-test-labels: gui
// The main window against the service in this process, reached through its link: the
// configuration and status come from the service; a backup slowed by the fault proxy in
// front of s3rver shows its panel while the first tool reads "Stop Backup"; the online
// check failing shows the offline row, and "Check Now" asks the service afresh. The
// commands end to end: a backup started from the menu shows in "View Backup History...";
// "Backup Preview..." and "Simple Backup Cleanup..." search at the service and the result
// reaches their dialogs through the event poll.
#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/logger/KDLoggerProxy.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/status/KDManagerMonitorData.h"
#include "link/transport/KXRTransport.h"
#include "monitor/main/BackupCleanupDialog.h"
#include "monitor/main/BackupPreviewDialog.h"
#include "monitor/main/KDMErrorBox.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/main/MainCommands.h"
#include "monitor/settings/KDMConfiguration.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/backup/support/VaultEngineSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/QuietManagerEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/Screenshot.h"
#include "tests/support/monitor/MonitorServiceLink.h"
#include "tests/support/monitor/QuietAppHost.h"

namespace {

constexpr char kArea[] = "monitor-main";

using Host = QuietAppHost;

// The replayed events as the monitor's sink passes them on: the search results to the
// window's commands.
class Events : public QuietManagerEvents {
 public:
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override {
    if (commands) {
      commands->OnBackupFileList(searchData, deletedFiles, bucketID, backupJobID, notifyParam);
      return;
    }
    QuietManagerEvents::OnBackupFileList(searchData, deletedFiles, bucketID, backupJobID, notifyParam);
  }
  // The errors go to the window's list, as the application passes them on.
  void OnException(int type, const KDException& e, const CStr& message) override {
    if (frame) frame->AddMessage(type, e, message.c_str());
  }
  MainCommands* commands = nullptr;
  KDMFrame* frame = nullptr;
};

class MainWindowServiceTest : public BucketManagerTest {
 protected:
  void SetUp() override {
    BucketManagerTest::SetUp();
    settings_->Root().computerName.Set("office");
    KXRTransport::ResetTransport();
    service_ = StartServiceForMonitor({}, [](KestrelDiskManager& manager) {
      manager.SetBucketManagerHook([](BucketManager& disk) {
        disk.SetDiskHook([](KestrelDiskBase& d) {
          if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
        });
      });
    });
    proxy_ = ConnectManagerProxy(&events_);
    host_ = std::make_unique<Host>(proxy_.get());
  }
  void TearDown() override {
    events_.commands = nullptr;
    events_.frame = nullptr;
    commands_.reset();
    if (frame_) {
      frame_->Destroy();
      ProcessPendingEvents();
    }
    try {
      proxy_->Shutdown();
    } catch (const KDException&) {
    }
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    BucketManagerTest::TearDown();
  }

  // The test's settings with a block backup job of folder, sent as the service's and
  // started; then the window.
  // job: the job to add (a block job of folder when null).
  void ConfigureAndOpen(const std::string& folder, BackupJobConfig* job = nullptr) {
    SetOnline(true);
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_->Root()), false));
    proxy_->Startup();
    // The job as the configure dialog adds it: its vault is made on the disk.
    jobID_ = proxy_->AddBackupJob(config_->bucketID.value,
                                  std::unique_ptr<BackupJobConfig>(job ? job : NewBlockJob(folder, "Nightly")));
    frame_ = new KDMFrame(*host_, nullptr);
    frame_->Show();
    frame_->UpdateConfig(nullptr);  // fetched from the service
    ProcessPendingEvents();
  }
  // The window's commands, and the search results passed to them.
  void BindCommands() {
    commands_ = std::make_unique<MainCommands>(*frame_, *host_);
    events_.commands = commands_.get();
  }
  void Menu(MainCommand command) {
    int id = 0;
    for (const auto& [menuID, target] : frame_->Menus().targets)
      if (target.command == command && target.backupJobID == jobID_) id = menuID;
    ASSERT_NE(id, 0) << "no menu item for command " << int(command);
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame_);
    frame_->ProcessWindowEvent(event);
  }
  // Polls until the service's backup history holds count runs.
  bool WaitForRuns(int count) {
    std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
    return PollUntil(
        [&] {
          BackupLogListPtr runs = logger->LoadBackupLog();
          return runs && runs->Count() >= count;
        },
        120);
  }
  // One poll of the service (its events replayed as the application does) and one
  // refresh of the window.
  void PollAndRefresh() {
    if (proxy_->PollEvents(loggerTime_, &data_)) proxy_->ReplayEvents();
    frame_->UpdateStatus(data_, LinkState{true, true, true, 0, false});
    ProcessPendingEvents();
  }
  bool PollUntil(const std::function<bool()>& done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      PollAndRefresh();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string FirstTool() const {
    wxToolBar* toolbar = frame_->Toolbar();
    return toolbar ? toolbar->GetToolByPos(0)->GetLabel().utf8_string() : "<none>";
  }

  Events events_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  std::unique_ptr<Host> host_;
  KDMFrame* frame_ = nullptr;
  std::unique_ptr<MainCommands> commands_;
  KDManagerMonitorData data_;
  int64_t loggerTime_ = 0;
  int jobID_ = 0;
};

TEST_F(MainWindowServiceTest, ASlowedBackupShowsItsPanelUntilItEnds) {
  TempDir folder("kdfiles");
  for (int i = 0; i < 8; i++)
    std::ofstream(folder.File("file" + std::to_string(i) + ".txt")) << std::string(5000 + i, 'x');
  ConfigureAndOpen(folder.Path());
  EXPECT_EQ(frame_->GetTitle(), "Kestrel Disk Server Edition Activity Monitor - office");
  ASSERT_TRUE(PollUntil([&] { return frame_->Toolbar() != nullptr; }));
  EXPECT_EQ(FirstTool(), "Start Backup");
  EXPECT_TRUE(frame_->RowShown("backupInfo"));

  // Every new connection to storage waits before it goes on.
  std::string delays = "[";
  for (int i = 0; i < 40; i++) delays += std::string(i ? "," : "") + R"({"fault":"delay","ms":250})";
  Proxy().Add(delays + "]");
  const BucketConfig* disk = frame_->Configuration()->buckets.First();
  ASSERT_GT(jobID_, 0);
  ASSERT_EQ(disk->backupJobs.Count(), 1);
  proxy_->RunBackup(disk->bucketID.value, jobID_);

  KDMActiveOperationPanel* panel = nullptr;
  ASSERT_TRUE(PollUntil([&] {
    for (KDMActiveOperationPanel* p : frame_->Operations().ActivePanels())
      if (p->isBackupKind) panel = p;
    return panel != nullptr && FirstTool() == "Stop Backup";
  }));
  EXPECT_NE(panel->gauge, nullptr);
  EXPECT_NE(panel->helpLink, nullptr);
  EXPECT_EQ(panel->helpLink->GetURL(), HelpLink("urlindex=backuptime"));
  EXPECT_NE(panel->cancelButton, nullptr);
  TakeScreenshot(frame_, "monitor-main", "service-backup-running");

  ASSERT_TRUE(PollUntil([&] { return frame_->Operations().ActivePanels().empty(); }, 120));
  EXPECT_TRUE(PollUntil([&] { return FirstTool() == "Start Backup"; }));
  EXPECT_THAT(frame_->LastBackupLabel()->GetLabel().utf8_string(), ::testing::StartsWith("Last backup: "));
}

TEST_F(MainWindowServiceTest, OfflineRowAndCheckNowAskTheService) {
  TempDir folder("kdfiles");
  ConfigureAndOpen(folder.Path());
  ASSERT_TRUE(PollUntil([&] { return frame_->Toolbar() != nullptr; }));
  EXPECT_FALSE(frame_->RowShown("offline"));

  // The service's check fails: the next poll reports it offline.
  SetOnline(false);
  ASSERT_TRUE(PollUntil([&] { return frame_->RowShown("offline"); }));
  TakeScreenshot(frame_, "monitor-main", "service-offline");

  // Reachable again; "Check Now" makes the service check afresh.
  Check().SetCheckAnswer("OK");
  const int probes = Probes();
  auto* checkNow = wxDynamicCast(frame_->FindWindow(main_ids::kCheckNow), wxButton);
  ASSERT_NE(checkNow, nullptr);
  ClickAt(checkNow, wxPoint(checkNow->GetSize().x / 2, checkNow->GetSize().y / 2));
  ASSERT_TRUE(PumpUntil([&] { return host_->fastPolls == 1; }));
  EXPECT_GT(Probes(), probes) << "the service asked the online check, not its cache";
  EXPECT_TRUE(PollUntil([&] { return !frame_->RowShown("offline"); }));
}

// ---- the commands end to end

void WriteFile(TempDir& folder, const std::string& name, size_t size, char fill) {
  std::ofstream(folder.File(name), std::ios::binary) << std::string(size, fill);
}

KDMLogViewerDialog* OpenViewer() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* v = dynamic_cast<KDMLogViewerDialog*>(w)) return v;
  return nullptr;
}

// The preview's rows as "name status", in list order; only rows of the test's files.
std::vector<std::string> PreviewOrder(KDMPreviewListBox& list, const std::vector<std::string>& names) {
  std::vector<std::string> order;
  for (long i = 0; i < list.GetItemCount(); i++) {
    // Deleted entries have only a remote path.
    std::string path = list.WholeText(i, 0).utf8_string();
    if (path.empty()) path = list.WholeText(i, 3).utf8_string();
    for (const std::string& name : names)
      if (path.size() >= name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0)
        order.push_back(name + " " + list.GetItemText(i, 2).utf8_string());
  }
  return order;
}

// Every row's Remote Path: under the online folder of a file backup ("" for a vault, whose
// found and deleted rows read the path the vault keeps, the found file's local path).
void ExpectRemotePaths(KDMPreviewListBox& list, const std::string& onlineFolder) {
  for (long i = 0; i < list.GetItemCount(); i++) {
    const std::string local = list.WholeText(i, 0).utf8_string(), remote = list.WholeText(i, 3).utf8_string();
    if (onlineFolder.empty()) {
      if (!local.empty()) {
        EXPECT_EQ(remote, local) << "row " << i;
      }
      EXPECT_EQ(remote.rfind("/", 0), 0u) << "row " << i << ": " << remote;
    } else {
      EXPECT_EQ(remote.rfind(onlineFolder, 0), 0u) << "row " << i << ": " << remote;
      if (!local.empty()) {
        EXPECT_EQ(remote.substr(remote.rfind('/')), local.substr(local.rfind('/'))) << "row " << i;
      }
    }
  }
}

void ClickColumn(KDMPreviewListBox& list, int column) {
  wxListEvent click(wxEVT_LIST_COL_CLICK, list.GetId());
  click.SetEventObject(&list);
  click.m_col = column;
  list.ProcessWindowEvent(click);
}

// Every row's text colour is its status's.
void ExpectStatusColours(KDMPreviewListBox& list) {
  const std::map<std::string, wxColour> colours = {{"Deleted", wxColour(255, 0, 0)},
                                                   {"Unchanged", wxColour(128, 128, 128)},
                                                   {"Updated", wxColour(255, 0, 255)},
                                                   {"New", wxColour(35, 142, 35)}};
  for (long i = 0; i < list.GetItemCount(); i++) {
    const std::string status = list.GetItemText(i, 2).utf8_string();
    ASSERT_TRUE(colours.count(status)) << "row " << i << ": " << status;
    wxItemAttr* attr = list.OnGetItemAttr(i);
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(attr->GetTextColour(), colours.at(status)) << "row " << i << ": " << status;
  }
}

// Storage unreachable: the run fails. The window says so, the icon shows the error state
// until the user opens the history, and the history holds the failed run with its error.
TEST_F(MainWindowServiceTest, AFailedBackupIsShownKeptInTheHistoryAndWarnsUntilSeen) {
  TempDir folder("kdfiles");
  WriteFile(folder, "report.txt", 3000, 'r');
  ConfigureAndOpen(folder.Path());
  BindCommands();
  ASSERT_TRUE(PollUntil([&] { return frame_->Toolbar() != nullptr; }));
  EXPECT_EQ(host_->status, status_icon::kNormal);
  EXPECT_FALSE(frame_->UnseenFailure());
  std::vector<std::string> notices;
  frame_->SetNotifier([&](const Notification& n) { notices.push_back(n.title + ": " + n.text); });

  Proxy().Add(R"([{"match": " HTTP/", "fault": "status", "code": 503, "times": -1}])");
  Menu(MainCommand::kStartBackup);
  ASSERT_TRUE(WaitForRuns(1)) << "the failed run is in the history";
  ASSERT_TRUE(PollUntil([&] {
    return frame_->LastBackupLabel()->GetLabel().EndsWith("(Failed)") && host_->status == status_icon::kError;
  })) << frame_->LastBackupLabel()->GetLabel().utf8_string()
      << " icon " << host_->status;
  EXPECT_TRUE(frame_->UnseenFailure());
  ASSERT_TRUE(PollUntil([&] { return frame_->Operations().ActivePanels().empty(); }));
  PollAndRefresh();
  EXPECT_EQ(
      notices,
      std::vector<std::string>{"Backup failed: Backup \"Nightly\" did not finish. The monitor's error list tells why."})
      << "the failure once, nothing else";
  TakeScreenshot(frame_, kArea, "service-backup-failed");
  Proxy().Clear();

  // Still warning a few polls later; opening the history ends it.
  for (int i = 0; i < 3; i++) PollAndRefresh();
  EXPECT_EQ(host_->status, status_icon::kError);
  wxCommandEvent history(wxEVT_MENU, main_ids::kBackupHistory);
  frame_->ProcessWindowEvent(history);
  KDMLogViewerDialog* viewer = OpenViewer();
  ASSERT_NE(viewer, nullptr);
  ASSERT_EQ(viewer->backupList->GetItemCount(), 1);
  std::vector<std::string> row;
  for (int column = 0; column < viewer->backupList->GetColumnCount(); column++)
    row.push_back(viewer->backupList->GetItemText(0, column).utf8_string());
  EXPECT_THAT(row, ::testing::Contains("Failed"));
  EXPECT_EQ(viewer->backupList->GetItemText(0, 8), "Nightly");
  viewer->backupList->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ASSERT_TRUE(PumpUntil([&] { return viewer->operationsView->GetItemCount() > 0; }));
  TakeScreenshot(viewer, kArea, "service-backup-failed-history");
  viewer->Destroy();
  ProcessPendingEvents();
  EXPECT_FALSE(frame_->UnseenFailure());
  PollAndRefresh();
  EXPECT_EQ(host_->status, status_icon::kNormal);
  EXPECT_TRUE(frame_->LastBackupLabel()->GetLabel().EndsWith("(Failed)")) << "the label keeps the run's state";

  // The monitor restarts: the new window's error list is rebuilt from the service, and
  // its icon warns again until the list is seen; the failure and its errors, told
  // before, are not told again.
  ASSERT_TRUE(std::string(frame_->ErrorBox()->Model().CopyText(-1).c_str()).empty())
      << "this test's first window does not take the service's errors";
  commands_.reset();
  frame_->Destroy();
  ProcessPendingEvents();
  proxy_ = ConnectManagerProxy(&events_);
  host_ = std::make_unique<Host>(proxy_.get());
  host_->settings.Load(kMonitorSettingsFileName);  // as the last monitor saved them
  frame_ = new KDMFrame(*host_, nullptr);
  notices.clear();
  frame_->SetNotifier([&](const Notification& n) { notices.push_back(n.title + ": " + n.text); });
  events_.frame = frame_;
  frame_->Show();
  frame_->UpdateConfig(nullptr);
  data_.Clear();
  loggerTime_ = 0;
  ASSERT_TRUE(PollUntil([&] {
    return frame_->ErrorBox()->Model().Count() > 0 && host_->status == status_icon::kError;
  })) << "errors "
      << frame_->ErrorBox()->Model().Count() << " icon " << host_->status;
  const std::string listed = frame_->ErrorBox()->Model().CopyText(-1).c_str();
  EXPECT_NE(listed.find("Failed to open backup vault."), std::string::npos) << listed;
  EXPECT_TRUE(frame_->LastBackupLabel()->GetLabel().EndsWith("(Failed)"));
  EXPECT_EQ(notices, std::vector<std::string>{}) << "told before the restart";
  TakeScreenshot(frame_, kArea, "service-backup-failed-after-restart");

  // Brought up again from the status item (hidden, then shown): the error list is seen.
  frame_->AddMessage(2, KDException(xFailed, "", 0, "", "xFailed"), "Failed to open backup vault.");
  PollAndRefresh();
  EXPECT_EQ(host_->status, status_icon::kError);
  frame_->Hide();
  frame_->Show();
  ProcessPendingEvents();
  PollAndRefresh();
  EXPECT_EQ(host_->status, status_icon::kNormal);
}

TEST_F(MainWindowServiceTest, AVaultBackupShowsInTheHistoryAndThePreviewListsTheChanges) {
  TempDir folder("kdfiles");
  WriteFile(folder, "kept.txt", 3000, 'k');
  WriteFile(folder, "changed.txt", 1000, 'c');
  WriteFile(folder, "gone.txt", 2000, 'g');
  ConfigureAndOpen(folder.Path());
  BindCommands();
  ASSERT_TRUE(PollUntil([&] { return frame_->Toolbar() != nullptr; }));
  Menu(MainCommand::kStartBackup);
  ASSERT_TRUE(WaitForRuns(1)) << "the backup did not finish";

  // The run in the history, its lines below it.
  wxCommandEvent history(wxEVT_MENU, main_ids::kBackupHistory);
  frame_->ProcessWindowEvent(history);
  KDMLogViewerDialog* viewer = OpenViewer();
  ASSERT_NE(viewer, nullptr);
  ASSERT_EQ(viewer->backupList->GetItemCount(), 1);
  EXPECT_EQ(viewer->backupList->GetItemText(0, 8), "Nightly");
  EXPECT_EQ(viewer->backupList->GetItemText(0, 6), "0");
  viewer->backupList->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ASSERT_TRUE(PumpUntil([&] { return viewer->operationsView->GetItemCount() > 0; }));
  std::vector<std::string> paths;
  for (long i = 0; i < viewer->operationsView->GetItemCount(); i++)
    paths.push_back(viewer->operationsView->WholeText(i, 2).utf8_string());
  EXPECT_THAT(paths, ::testing::Contains(::testing::EndsWith("gone.txt")));
  // The service's lines of the run, newest first.
  {
    std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
    BackupLogListPtr runs = logger->LoadBackupLog();
    ASSERT_TRUE(runs && runs->First());
    std::unique_ptr<OperationInfoList> lines = logger->LoadBackupOperationLog(runs->First()->backupID);
    std::vector<std::string> newestFirst;
    for (const OperationInfo* line = lines ? lines->Last() : nullptr; line; line = OperationInfoList::Prev(line))
      newestFirst.push_back(line->remotePath);
    EXPECT_EQ(paths, newestFirst);
  }
  TakeScreenshot(viewer, kArea, "log-viewer-real-backup");
  viewer->Close();
  ProcessPendingEvents();

  // Changed since: one file updated, one gone, two new.
  WriteFile(folder, "changed.txt", 1500, 'C');
  std::filesystem::remove(folder.File("gone.txt"));
  WriteFile(folder, "added.txt", 1500, 'a');
  WriteFile(folder, "big.bin", 9000, 'b');
  const std::vector<std::string> names = {"kept.txt", "changed.txt", "gone.txt", "added.txt", "big.bin"};
  Menu(MainCommand::kBackupPreview);
  bool shown = false;
  wxTEST_DIALOG(EXPECT_TRUE(PollUntil([&] { return shown; })),
                ExpectModalShot<KDMBackupPreviewDialog>(
                    wxID_CANCEL, kArea, "preview-real-search", [&](KDMBackupPreviewDialog& d) {
                      shown = true;
                      EXPECT_EQ(d.summary->GetLabel().utf8_string(), "1 deleted, 2 new, 1 updated, 11.7 KB total.");
                      ExpectStatusColours(*d.list);
                      ExpectRemotePaths(*d.list, "");
                      ClickColumn(*d.list, 2);  // by status
                      ClickColumn(*d.list, 1);  // by size, then status
                      EXPECT_THAT(PreviewOrder(*d.list, names),
                                  ::testing::ElementsAre("gone.txt Deleted", "changed.txt Updated", "added.txt New",
                                                         "big.bin New"));
                    }));
}

TEST_F(MainWindowServiceTest, AFileBackupsPreviewHidesUnchangedFilesAndItsCleanupListsTheGoneOnes) {
  TempDir folder("kdfiles");
  WriteFile(folder, "kept.txt", 3000, 'k');
  WriteFile(folder, "changed.txt", 1000, 'c');
  WriteFile(folder, "gone.txt", 2000, 'g');
  auto* job = new BackupJobConfig();
  job->jobName.Set("Files");
  job->backupJobType.Set(bjSimple);
  job->schedule.interval.Set(biManual);
  job->reportSummaries.Set(false);
  job->reportLogs.Set(false);
  auto* directory = new BackupDirectoryConfig();
  directory->directoryName.Set(folder.Path().c_str());
  directory->basePath.Set("/Backup/");
  job->AddBackupDirectory(directory);
  ConfigureAndOpen(folder.Path(), job);
  BindCommands();
  ASSERT_TRUE(PollUntil([&] { return frame_->Toolbar() != nullptr; }));
  Menu(MainCommand::kStartBackup);
  ASSERT_TRUE(WaitForRuns(1)) << "the backup did not finish";

  WriteFile(folder, "changed.txt", 1500, 'C');
  std::filesystem::remove(folder.File("gone.txt"));
  WriteFile(folder, "added.txt", 500, 'a');
  const std::vector<std::string> names = {"kept.txt", "changed.txt", "gone.txt", "added.txt"};
  Menu(MainCommand::kBackupPreview);
  bool shown = false;
  wxTEST_DIALOG(EXPECT_TRUE(PollUntil([&] { return shown; })),
                ExpectModalShot<KDMBackupPreviewDialog>(
                    wxID_CANCEL, kArea, "preview-file-backup", [&](KDMBackupPreviewDialog& d) {
                      shown = true;
                      EXPECT_EQ(d.summary->GetLabel().utf8_string(), "1 deleted, 1 new, 1 updated, 1.95 KB total.");
                      ASSERT_TRUE(d.hideUnchanged->IsShown());
                      EXPECT_TRUE(d.hideUnchanged->GetValue());
                      EXPECT_THAT(PreviewOrder(*d.list, names),
                                  ::testing::Not(::testing::Contains("kept.txt Unchanged")));
                      d.hideUnchanged->SetValue(false);
                      wxCommandEvent show(wxEVT_CHECKBOX, d.hideUnchanged->GetId());
                      show.SetEventObject(d.hideUnchanged);
                      show.SetInt(0);
                      d.hideUnchanged->ProcessWindowEvent(show);
                      EXPECT_THAT(PreviewOrder(*d.list, names), ::testing::Contains("kept.txt Unchanged"));
                      ExpectStatusColours(*d.list);
                      ExpectRemotePaths(*d.list, "/Backup/");
                      EXPECT_EQ(d.summary->GetLabel().utf8_string(), "1 deleted, 1 new, 1 updated, 1.95 KB total.");
                    }));

  // The cleanup lists the file gone locally; confirmed, the service removes it.
  Menu(MainCommand::kSimpleCleanup);
  shown = false;
  wxTEST_DIALOG(
      EXPECT_TRUE(PollUntil([&] { return shown; })),
      ExpectModalShot<KDMBackupCleanupDialog>(wxID_OK, kArea, "cleanup-real-search", [&](KDMBackupCleanupDialog& d) {
        shown = true;
        d.previewCheck->SetValue(true);
        wxCommandEvent preview(wxEVT_CHECKBOX, d.previewCheck->GetId());
        preview.SetEventObject(d.previewCheck);
        preview.SetInt(1);
        d.previewCheck->ProcessWindowEvent(preview);
        ASSERT_NE(d.listBox, nullptr);
        ASSERT_EQ(d.listBox->GetCount(), 1u);
        EXPECT_THAT(d.listBox->GetString(0).utf8_string(), ::testing::EndsWith("gone.txt"));
      }));
  ASSERT_TRUE(WaitForRuns(2)) << "the cleanup did not finish";
  // Nothing left to clean up.
  Menu(MainCommand::kSimpleCleanup);
  std::string asked;
  wxTEST_DIALOG(EXPECT_TRUE(PollUntil([&] { return !asked.empty(); })), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(asked, "Cleanup Complete: No files found for cleanup");
}

}  // namespace
