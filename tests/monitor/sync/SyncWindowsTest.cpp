// kd-test-labels: gui
// The schedule box, the sync-folder box, the sync folder options dialog and the remote
// sync folder dialog against the recording fake: the slider and label for each
// interval and what is saved (also after Week's range), the "/sync" listing merged with
// the configured folders, the options dialog opened from the box, the remote name that
// follows typed input, the refusals of conflicting folders, the file-type groups, and
// the remote path the remote dialog returns. Each window is photographed.
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigSections.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"
#include "monitor/selection/SelectionListCtrls.h"
#include "monitor/sync/KDMBackupScheduleMiniPanel.h"
#include "monitor/sync/KDMRemoteSyncFolderDialog.h"
#include "monitor/sync/KDMSyncFolderOptionsDialog.h"
#include "monitor/sync/SyncFoldersMiniPanel.h"
#include "monitor/ui/KDStaticText.h"
#include "tests/monitor/sync/SyncTestSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using namespace sync_test;
// A listing answer; a trailing '/' marks a folder.
ScriptedAnswer Listing(std::vector<std::string> entries) {
  // The entries are captured by copy, because Listing() returns, and its parameter dies, before
  // the code under test asks for this answer.
  return ScriptedAnswer::Value([entries](KXRMethodResponse& r) {
    DirectoryList list;
    for (const std::string& e : entries) {
      // The empty check comes first because back() on an empty string is undefined. "/sync/Work/"
      // becomes the folder "/sync/Work", while "/sync/readme.txt" keeps its text and is added as a
      // file.
      const bool folder = !e.empty() && e.back() == '/';
      list.AddEntry(folder ? e.substr(0, e.size() - 1).c_str() : e.c_str(), folder, 0, 1700000000, 0);
    }
    r.AddParam("return", &list);
  });
}

// The caller owns the result and hands it on, with release() into a ConfigList or by moving it
// into a BackupDirectoryItems entry. The paths are stored as given, so tests can pass them with or
// without a trailing slash.
std::unique_ptr<BackupDirectoryConfig> Folder(const char* basePath, const char* local) {
  auto c = std::make_unique<BackupDirectoryConfig>();
  c->basePath.value = basePath;
  c->directoryName.value = local;
  return c;
}

// wxSlider::SetValue() sends no event, so the one a user's drag would cause is sent by hand. Its
// position is read back from the slider, so handlers see what the control accepted, not what was
// asked for.
void SendScroll(wxSlider* slider, int value) {
  slider->SetValue(value);
  wxScrollEvent scroll(wxEVT_SCROLL_CHANGED, slider->GetId(), slider->GetValue());
  scroll.SetEventObject(slider);
  slider->GetEventHandler()->ProcessEvent(scroll);
}

// SetSelection() sends no wxEVT_COMBOBOX, so the event is built here. ProcessEvent() runs the
// handlers before it returns, which lets callers check the result on the next line without
// pumping.
void ChooseInterval(wxComboBox* choice, int position) {
  choice->SetSelection(position);
  wxCommandEvent pick(wxEVT_COMBOBOX, choice->GetId());
  pick.SetEventObject(choice);
  pick.SetInt(position);
  choice->GetEventHandler()->ProcessEvent(pick);
}

// Sends only the notification and changes no row itself, so the check state a test sees afterwards
// is the work of the handlers. The row is the same zero-based index that Rows().At() takes.
void Toggle(wxListCtrl* list, long row) {
  wxListEvent toggled(EVT_CHECKLIST_TOGGLED, list->GetId());
  toggled.SetEventObject(list);
  toggled.m_itemIndex = row;
  list->GetEventHandler()->ProcessEvent(toggled);
}

// Reads the list's row data, not the native control, in row order. Comparing the whole vector
// checks texts, order and count at once; an empty list gives an empty vector.
std::vector<std::string> Column(const KDMBackupDirectoryListCtrl* list, int column) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < list->Rows().Count(); i++) texts.push_back(list->Rows().Text(i, column));
  return texts;
}

class SyncWindowsTest : public ::testing::Test {
 protected:
  SyncWindowsTest() { frame_ = new wxFrame(nullptr, wxID_ANY, "host", wxDefaultPosition, wxSize(640, 420)); }
  ~SyncWindowsTest() override {
    frame_->Destroy();
    // Destroy() only queues a top-level window for deletion, so events are pumped here to let the
    // frame and its child panels go while service_ still exists: members are destroyed after this
    // body has run.
    ProcessPendingEvents();
  }
  // The panel must be a child of frame_. The frame takes over the sizer, and a second call would
  // replace it, so a test shows one panel this way.
  void ShowInFrame(wxWindow* panel) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND | wxALL, 10);
    frame_->SetSizer(sizer);
    frame_->Show();
    frame_->Layout();
    ProcessPendingEvents();
  }

  wxFrame* frame_;
  RecordingService service_;
};

// ---- the schedule box

TEST_F(SyncWindowsTest, ScheduleBoxShowsAndSavesEachInterval) {
  auto* box = new KDMBackupScheduleMiniPanel(frame_);
  ShowInFrame(box);
  // Checked before the first LoadSchedule(), so these are the box's own starting values: Day
  // chosen and the time row hidden.
  EXPECT_EQ(box->interval->GetCount(), 7u);
  EXPECT_EQ(box->interval->GetValue(), "Day");
  EXPECT_FALSE(box->GetSizer()->IsShown(box->timeRow));

  // For interval 6 the slider counts hours of the week, 0 to 7 * 24 - 1 = 167, so Wednesday 14:00
  // is 3 * 24 + 14 = 86. For the other intervals here it counts quarter hours of the day, 0 to 24
  // * 4 - 1 = 95, so 1:15 is 1 * 4 + 1 = 5 and 23:45 is 95.
  const struct {
    int interval, day, hour, minute;
    bool shown;
    int max, value;
    const char* label;
    // What comes back can differ from what was loaded. Minute 50 falls to the quarter below, 50 /
    // 15 = 3, and is saved as 45; day 4 under interval 3 is saved as 0, since a slider over one
    // day holds no weekday.
    int savedDay, savedHour, savedMinute;
    const char* shot;
  } cases[] = {
      {6, 3, 14, 0, true, 167, 86, "Wednesday 2:00 PM", 3, 14, 0, "schedule-week"},
      {5, 0, 0, 50, true, 95, 3, "12:45 AM", 0, 0, 45, "schedule-day"},
      {3, 4, 1, 15, false, 95, 5, "1:15 AM", 0, 1, 15, nullptr},
      {0, 0, 23, 45, false, 95, 95, "11:45 PM", 0, 23, 45, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConfigBackupSchedule in("schedule");
    in.interval.Set(BackupInterval(c.interval));
    in.dayOfWeek.Set(c.day);
    in.hourOfDay.Set(c.hour);
    in.minOfHour.Set(c.minute);
    // One box serves all the rows, so going from the first to the second also checks that the
    // range shrinks from 167 to 95 and that nothing of the week's position remains.
    box->LoadSchedule(in);
    EXPECT_EQ(box->interval->GetSelection(), c.interval);
    EXPECT_EQ(box->GetSizer()->IsShown(box->timeRow), c.shown);
    EXPECT_EQ(box->timeSlider->GetMax(), c.max);
    EXPECT_EQ(box->timeSlider->GetValue(), c.value);
    EXPECT_EQ(box->timeLabel->GetLabel(), c.label);
    if (c.shot) {
      // Photographed in a window of its own: GTK draws a thumb moved while shown late.
      auto* shotFrame = new wxFrame(nullptr, wxID_ANY, "host", wxDefaultPosition, wxSize(560, 110));
      auto* shotBox = new KDMBackupScheduleMiniPanel(shotFrame);
      auto* sizer = new wxBoxSizer(wxVERTICAL);
      sizer->Add(shotBox, 1, wxEXPAND | wxALL, 10);
      shotFrame->SetSizer(sizer);
      shotBox->LoadSchedule(in);
      shotFrame->Show();
      shotFrame->Layout();
      TakeScreenshot(shotFrame, kArea, c.shot);
      shotFrame->Destroy();
    }

    // A fresh config receives the save, so the values compared below cannot be left over from the
    // one that was loaded.
    ConfigBackupSchedule out("schedule");
    box->SaveSchedule(out);
    EXPECT_EQ(out.interval.value, c.interval);
    EXPECT_EQ(out.dayOfWeek.value, c.savedDay);
    EXPECT_EQ(out.hourOfDay.value, c.savedHour);
    EXPECT_EQ(out.minOfHour.value, c.savedMinute);
  }
}

TEST_F(SyncWindowsTest, ScheduleBoxSavesOnlyWhatChanged) {
  auto* box = new KDMBackupScheduleMiniPanel(frame_);
  ShowInFrame(box);
  ConfigBackupSchedule s("schedule");
  s.interval.value = biWeekly;
  s.dayOfWeek.value = 2;
  s.hourOfDay.value = 9;
  s.minOfHour.value = 0;
  // The flags are cleared by hand after the setup, so that a flag found set later can only come
  // from SaveSchedule().
  s.interval.modified = s.dayOfWeek.modified = s.hourOfDay.modified = s.minOfHour.modified = false;
  box->LoadSchedule(s);
  // Loading and saving with no input between must leave the flags clear; otherwise merely opening
  // the page would make the schedule count as edited.
  box->SaveSchedule(s);
  EXPECT_FALSE(s.IsModified());

  SendScroll(box->timeSlider, 2 * 24 + 17);  // Tuesday 5:00 PM
  EXPECT_EQ(box->timeLabel->GetLabel(), "Tuesday 5:00 PM");
  // Position 65 is day 65 / 24 = 2 with hour 17 left over. The day equals the loaded one, so only
  // the hour, 9 before, may be marked as modified.
  box->SaveSchedule(s);
  EXPECT_FALSE(s.interval.modified);
  EXPECT_FALSE(s.dayOfWeek.modified);
  EXPECT_TRUE(s.hourOfDay.modified);
  EXPECT_EQ(s.hourOfDay.value, 17);
}

TEST_F(SyncWindowsTest, LeavingWeekKeepsTheTimeInTheDay) {
  auto* box = new KDMBackupScheduleMiniPanel(frame_);
  ShowInFrame(box);
  int pagePicks = 0;
  // The frame stands in for the embedding page. A command event climbs to the parents only if the
  // handlers below skip it, so this counter shows that the box passes its events on: six rounds
  // with two picks each give the 12 expected at the end.
  frame_->Bind(wxEVT_COMBOBOX, [&](wxCommandEvent&) { pagePicks++; });

  for (int hidden : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(hidden);
    ChooseInterval(box->interval, 6);
    EXPECT_EQ(box->timeSlider->GetMax(), 167);
    // 150 is 6 * 24 + 6, Saturday 6:00. It is chosen to lie beyond the day's maximum of 95: read
    // as quarter hours it would mean hour 37, which must not be saved.
    SendScroll(box->timeSlider, 150);
    EXPECT_EQ(box->timeLabel->GetLabel(), "Saturday 6:00 AM");
    ChooseInterval(box->interval, hidden);
    EXPECT_EQ(box->timeSlider->GetMax(), 95);
    // Only the bound is checked, not an exact position, because the test does not fix where the
    // slider lands when its range shrinks. The last check of the round ties the saved time to that
    // position: 23:45 would be 23 * 4 + 45 / 15 = 95.
    EXPECT_LE(box->timeSlider->GetValue(), 95);
    ConfigBackupSchedule out("schedule");
    box->SaveSchedule(out);
    EXPECT_EQ(out.interval.value, hidden);
    EXPECT_LT(out.hourOfDay.value, 24);
    EXPECT_LT(out.minOfHour.value, 60);
    EXPECT_EQ(out.dayOfWeek.value, 0);
    // The label and the saved time follow the value the slider reports.
    EXPECT_EQ(out.hourOfDay.value * 4 + out.minOfHour.value / 15, box->timeSlider->GetValue());
  }
  // The embedding page heard each choice the user made.
  EXPECT_EQ(pagePicks, 12);
}

// ---- the sync-folder box

TEST_F(SyncWindowsTest, SyncFolderBoxMergesTheListingWithTheConfiguredFolders) {
  auto* box = new SyncFoldersMiniPanel(frame_);
  ShowInFrame(box);
  ScriptedTransport& t = service_.Transport();
  t.Script("mgr.GetDirectoryListing", Listing({"/sync/Work/", "/sync/Photos/", "/sync/readme.txt"}));
  // The two sources overlap on purpose. Work is in both, with a trailing slash only in the
  // configuration, Photos is only in the listing and Gone only in the configuration.
  ConfigList<BackupDirectoryConfig> syncConfig("syncConfig");
  syncConfig.Append(Folder("/sync/Work/", "/home/ann/Work").release());
  syncConfig.Append(Folder("/sync/Gone", "/home/ann/Gone/").release());
  box->SetSyncFolders(&service_.Proxy(), kDisk, syncConfig);

  const std::vector<RecordedCall> calls = t.CallsOf("mgr.GetDirectoryListing");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Int("bucketID"), kDisk);
  EXPECT_EQ(calls[0].String("path"), "/sync");
  // Work appears once although its two spellings differ by a slash, Gone stays although the disk
  // no longer lists it, and readme.txt is dropped because it is a file. The rows are sorted by
  // name, not by source.
  EXPECT_EQ(Column(box->list, 0), (std::vector<std::string>{"Gone", "Photos", "Work"}));
  EXPECT_EQ(Column(box->list, 1), (std::vector<std::string>{"/home/ann/Gone/", "", "/home/ann/Work"}));
  EXPECT_EQ(box->list->GetItemCount(), 3);
  EXPECT_FALSE(box->optionsButton->IsEnabled());
  // Row 1 is Photos, which has no local folder yet, so selecting a row is enough to enable the
  // button. The wait is there because the selection may be reported only once events are
  // processed.
  box->list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_TRUE(PumpUntil([&] { return box->optionsButton->IsEnabled(); }));
  TakeScreenshot(frame_, kArea, "sync-folder-list");

  ConfigList<BackupDirectoryConfig> out("syncConfig");
  // Photos must not come back, as it was never given a local folder. Gone's local path loses its
  // trailing slash here, though the column above still shows it as configured.
  box->GetSyncFolders(out);
  std::vector<std::string> locals;
  for (BackupDirectoryConfig* c : out) locals.push_back(c->directoryName.value.c_str());
  EXPECT_EQ(locals, (std::vector<std::string>{"/home/ann/Gone", "/home/ann/Work"}));

  // A listing that fails reaches the page, with the list left empty.
  t.Script("mgr.GetDirectoryListing", ScriptedAnswer::Fault(xHTTPBadResult, "The storage server refused"));
  EXPECT_THROW(box->SetSyncFolders(&service_.Proxy(), kDisk, syncConfig), KDException);
  // The box held three rows and a selection before the failed call, so this also shows that the
  // old content is cleared and the button switched off when the exception leaves SetSyncFolders().
  EXPECT_EQ(box->list->GetItemCount(), 0);
  EXPECT_FALSE(box->optionsButton->IsEnabled());
}

TEST_F(SyncWindowsTest, SwitchingOnARemoteFolderAsksForItsLocalFolder) {
  auto* box = new SyncFoldersMiniPanel(frame_);
  ShowInFrame(box);
  ScriptedTransport& t = service_.Transport();
  t.Script("mgr.GetDirectoryListing", Listing({"/sync/Photos/", "/sync/Work/"}));
  ConfigList<BackupDirectoryConfig> syncConfig("syncConfig");
  syncConfig.Append(Folder("/sync/Work", "/home/ann/Work").release());
  box->SetSyncFolders(&service_.Proxy(), kDisk, syncConfig);
  // An assertion that ends the test, because the steps below address Photos as row 0 and Work as
  // row 1.
  ASSERT_EQ(Column(box->list, 0), (std::vector<std::string>{"Photos", "Work"}));

  // Cancelled: Photos stays off.
  wxTEST_DIALOG(Toggle(box->list, 0),
                ExpectModalShot<KDMSyncFolderOptionsDialog>(wxID_CANCEL, kArea, "sync-folder-options-switch-on"));
  EXPECT_TRUE(box->list->Rows().At(0)->unchecked);

  // A local folder given: on, with the remote folder it had.
  t.Script("mgr.GetLocalDirectoryListing", Listing({"/home/ann/Photos/"}));
  wxTEST_DIALOG(Toggle(box->list, 0), ExpectFilled<KDMSyncFolderOptionsDialog>(
                                          "sync-folder-options-existing", [](KDMSyncFolderOptionsDialog& d) {
                                            EXPECT_FALSE(d.advancedButton->IsEnabled());
                                            EXPECT_EQ(d.remoteName->GetValue(), "Photos");
                                            // wxTextCtrl::SetValue() sends a text event just as
                                            // typing does, so the code that could rename the
                                            // remote folder gets its chance before the name is
                                            // checked again.
                                            d.localFolder->SetValue("/home/ann/Photos");
                                            // An existing folder's name never follows.
                                            EXPECT_EQ(d.remoteName->GetValue(), "Photos");
                                          }));
  const BackupDirectoryItem* photos = box->list->Rows().At(0);
  EXPECT_FALSE(photos->unchecked);
  EXPECT_EQ(photos->config->directoryName.value, "/home/ann/Photos");
  EXPECT_EQ(photos->config->basePath.value, "/sync/Photos");

  // A checked row goes off without a dialog.
  Toggle(box->list, 1);
  // The toggle above stands outside wxTEST_DIALOG, so no expectation is there to answer a dialog
  // if one opened.
  EXPECT_TRUE(box->list->Rows().At(1)->unchecked);
}

TEST_F(SyncWindowsTest, AddSyncFolderAddsACheckedRow) {
  auto* box = new SyncFoldersMiniPanel(frame_);
  ShowInFrame(box);
  ScriptedTransport& t = service_.Transport();
  t.Script("mgr.GetDirectoryListing", Listing({}));
  ConfigList<BackupDirectoryConfig> syncConfig("syncConfig");
  // With an empty listing this configured folder supplies the only row, which is why the count is
  // still 1 after the refusal below.
  syncConfig.Append(Folder("/sync/Work", "/home/ann/Work").release());
  box->SetSyncFolders(&service_.Proxy(), kDisk, syncConfig);

  // Refused while it lies in a folder already synced, then accepted elsewhere.
  t.Script("mgr.GetLocalDirectoryListing", Listing({"/home/ann/Work/Music/", "/home/ann/Music/"}));
  // The order of the expectations matters: the message box opens from inside the first one, while
  // ExpectFilled runs the dialog's checks. Passing false makes the helper expect those checks to
  // fail and answer Cancel. The listing contains the folder, so a missing folder cannot be the
  // cause of the refusal.
  wxTEST_DIALOG(Click(box->addButton),
                ExpectFilled<KDMSyncFolderOptionsDialog>(
                    "sync-folder-options-refused",
                    [](KDMSyncFolderOptionsDialog& d) { d.localFolder->SetValue("/home/ann/Work/Music"); }, false),
                ExpectMessage(wxID_OK, "Cannot nest sync folders",
                              "This folder on your local system conflicts with \"/home/ann/Work\" which you are "
                              "already syncing."));
  EXPECT_EQ(box->list->GetItemCount(), 1);

  wxTEST_DIALOG(Click(box->addButton),
                ExpectFilled<KDMSyncFolderOptionsDialog>("sync-folder-options-new", [](KDMSyncFolderOptionsDialog& d) {
                  EXPECT_EQ(d.GetTitle(), "Sync Folder Configuration");
                  // Enabled for a new folder, whereas switching on a folder that already exists on
                  // the disk leaves this button disabled.
                  EXPECT_TRUE(d.advancedButton->IsEnabled());
                  d.localFolder->SetValue("/home/ann/Music");
                }));
  // Music was added last but sorts before Work, so the new row is at index 0. Its remote path
  // comes from the last part of the local one: "/home/ann/Music" gives "/sync/Music".
  EXPECT_EQ(Column(box->list, 0), (std::vector<std::string>{"Music", "Work"}));
  EXPECT_FALSE(box->list->Rows().At(0)->unchecked);
  EXPECT_EQ(box->list->Rows().At(0)->config->basePath.value, "/sync/Music");
}

// ---- the options dialog

class SyncOptionsTest : public SyncWindowsTest {
 protected:
  // Adds two synced folders to items_ on each call, one under "/sync" and one outside it, for the
  // conflict checks to find. A test that opens the dialog again must clear items_ first. newFolder
  // tells the dialog whether the remote folder is still to be named.
  void Open(BackupDirectoryConfig* config, bool newFolder) {
    dialog_ = new KDMSyncFolderOptionsDialog(frame_, wxID_ANY, "Sync Folder Configuration");
    items_.push_back({Folder("/sync/Work", "/home/ann/Work"), false, "Work"});
    items_.push_back({Folder("/Shared/Team/", "/home/ann/Team"), false, "/Shared/Team/"});
    dialog_->Init(&service_.Proxy(), config, &items_, kDisk, newFolder);
    // Must follow Init(): InitDialog() transfers to the controls the data that Init() supplied.
    dialog_->InitDialog();
    dialog_->Show();
    ProcessPendingEvents();
  }
  ~SyncOptionsTest() override {
    // This runs before the base destructor, whose pump then carries out the deletion. The pointer
    // is null when a test opened no dialog or already destroyed it.
    if (dialog_) dialog_->Destroy();
  }
  // The folder exists at the service.
  void LocalFolderExists(const std::string& path) {
    service_.Transport().Script("mgr.GetLocalDirectoryListing", Listing({path + "/"}));
  }

  KDMSyncFolderOptionsDialog* dialog_ = nullptr;
  BackupDirectoryItems items_;
};

TEST_F(SyncOptionsTest, TypedLocalFolderNamesTheRemoteFolderUntilAdvanced) {
  BackupDirectoryConfig config;
  Open(&config, true);
  // The simulator sends real key presses to whichever control has the focus, so the focus is set
  // and events are pumped before typing. The keys arrive asynchronously, hence the waits on the
  // field's value afterwards.
  dialog_->localFolder->SetFocus();
  ProcessPendingEvents();
  wxUIActionSimulator sim;
  sim.Text("/Users/ann/Documents");
  EXPECT_TRUE(PumpUntil([&] { return dialog_->localFolder->GetValue() == "/Users/ann/Documents"; }));
  EXPECT_EQ(dialog_->remoteName->GetValue(), "Documents");
  sim.Char('/');
  // The remote name is the last part of the local path. After the added slash that part is empty,
  // so the name is emptied too, and the transfer below is refused for want of a name.
  EXPECT_TRUE(PumpUntil([&] { return dialog_->remoteName->GetValue().empty(); }));
  wxTEST_DIALOG(EXPECT_FALSE(dialog_->TransferDataFromWindow()),
                ExpectMessage(wxID_OK, "Remote Sync Name Needed", "Please enter a remote sync name."));

  wxTEST_DIALOG(Click(dialog_->advancedButton),
                ExpectFilled<KDMRemoteSyncFolderDialog>("remote-sync-folder", [](KDMRemoteSyncFolderDialog& d) {
                  EXPECT_EQ(d.GetTitle(), "Remote Sync Folder");
                  EXPECT_TRUE(d.nameChoice->GetValue());
                  EXPECT_TRUE(d.nameText->IsEnabled());
                  EXPECT_FALSE(d.pathText->IsEnabled());
                  d.nameText->SetValue("Papers");
                }));
  EXPECT_EQ(dialog_->remoteName->GetValue(), "Papers");
  // Accepting a name in the remote dialog ends the following for good: the "x" typed below would
  // otherwise turn the remote name from "Papers" into "x".
  EXPECT_FALSE(dialog_->Follows());
  dialog_->localFolder->SetFocus();
  // Taking the focus can select the whole text, and the next key would then replace it. Moving the
  // caret to the end makes "x" an addition.
  dialog_->localFolder->SetInsertionPointEnd();
  ProcessPendingEvents();
  sim.Text("x");
  EXPECT_TRUE(PumpUntil([&] { return dialog_->localFolder->GetValue() == "/Users/ann/Documents/x"; }));
  EXPECT_EQ(dialog_->remoteName->GetValue(), "Papers");

  LocalFolderExists("/Users/ann/Documents/x");
  EXPECT_TRUE(dialog_->TransferDataFromWindow());
  EXPECT_EQ(config.basePath.value, "/sync/Papers");
  EXPECT_EQ(config.directoryName.value, "/Users/ann/Documents/x");
}

TEST_F(SyncOptionsTest, ConflictingFoldersAreRefusedAndNothingIsWritten) {
  // Each row is refused for one reported reason. In the second and fourth the local folder is free
  // and only the remote path conflicts. In the third the remote name follows to "Work", which is
  // taken as well, yet the single message expected is the one about the local folder.
  const struct {
    const char* local;
    const char* remoteTyped;  // through "Advanced...", in the path field; null: follow
    const char* caption;
    const char* message;
  } cases[] = {
      {"/home/ann/Work/Sub", nullptr, "Cannot nest sync folders",
       "This folder on your local system conflicts with \"/home/ann/Work\" which you are already syncing."},
      {"/home/ann/Other", "/Shared/Team/Docs", "Cannot nest sync folders",
       "This folder on your online disk conflicts with \"/Shared/Team\" which you are already syncing."},
      {"/home/ann/Work", nullptr, "Already syncing", "You are already syncing \"/home/ann/Work\""},
      {"/home/ann/Other", "Work/Sub", "Cannot nest in sync folder", "You cannot nest folders inside the sync folder."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    // A new config for each row, so the empty values checked below show that this refusal wrote
    // nothing, not even the half that had no conflict.
    BackupDirectoryConfig config;
    Open(&config, true);
    dialog_->localFolder->SetValue(c.local);
    if (c.remoteTyped)
      wxTEST_DIALOG(
          Click(dialog_->advancedButton),
          ExpectFilled<KDMRemoteSyncFolderDialog>("remote-sync-folder-path", [&](KDMRemoteSyncFolderDialog& d) {
            // Setting a radio button from code sends no event, so the event is sent by hand;
            // without it the dialog would not switch its fields from name to path.
            d.folderChoice->SetValue(true);
            wxCommandEvent way(wxEVT_RADIOBUTTON, d.folderChoice->GetId());
            way.SetEventObject(d.folderChoice);
            d.folderChoice->GetEventHandler()->ProcessEvent(way);
            EXPECT_TRUE(d.pathText->IsEnabled());
            EXPECT_FALSE(d.nameText->IsEnabled());
            d.pathText->SetValue(c.remoteTyped);
          }));
    // The service reports the local folder as existing, so the refusal must come from the conflict
    // and not from a missing folder.
    LocalFolderExists(c.local);
    wxTEST_DIALOG(EXPECT_FALSE(dialog_->TransferDataFromWindow()), ExpectMessage(wxID_OK, c.caption, c.message));
    EXPECT_FALSE(config.IsModified());
    EXPECT_EQ(config.basePath.value, "");
    EXPECT_EQ(config.directoryName.value, "");
    dialog_->Destroy();
    // Cleared so that the fixture's destructor does not destroy the same dialog a second time.
    dialog_ = nullptr;
    // Open() appends to this list, so without the clearing the next row would check against
    // duplicates.
    items_.clear();
  }
}

TEST_F(SyncOptionsTest, ForbiddenCharactersStopOkBeforeTheChecks) {
  BackupDirectoryConfig config;
  Open(&config, true);
  dialog_->localFolder->SetValue("/home/ann/a?");
  wxTEST_DIALOG(EXPECT_FALSE(dialog_->Validate()),
                ExpectMessage(wxID_OK, "Path Validation Error", "/home/ann/a?: Path cannot contain any of: :?*\"<>"));
  // The validator rejects the "?" in Validate(), which comes before TransferDataFromWindow() when
  // OK is handled, so the service is not asked about a path that could not be used.
  EXPECT_EQ(service_.Transport().Count("mgr.GetLocalDirectoryListing"), 0);
}

TEST_F(SyncOptionsTest, FileTypeGroupsDirectionAndWhatToSync) {
  // An existing folder, itself one of the disk's sync folders.
  items_.push_back({Folder("/sync/Other", "/home/ann/Other"), false, "Other"});
  // The item holds its config by pointer, so this reference stays good while Open() appends
  // further items to the list.
  BackupDirectoryConfig& config = *items_.back().config;
  config.includeType.value = itListedTypes;
  config.syncDirection.value = dsDownloadOnly;
  KestrelStringArray groups;
  groups.Add("GROUP-3");
  config.excludeDirectories.Set(groups);
  // Cleared after the setup, so that the flag found set at the end proves the dialog wrote the
  // groups.
  config.excludeDirectories.modified = false;
  Open(&config, false);

  EXPECT_EQ(dialog_->whatToSync->GetSelection(), 1);
  EXPECT_EQ(dialog_->fileTypeNote->GetLabelText(), "File types to sync");
  EXPECT_TRUE(dialog_->fileTypes->IsShownOnScreen());
  EXPECT_EQ(dialog_->direction->GetSelection(), 2);
  EXPECT_EQ(dialog_->remoteName->GetValue(), "Other");
  EXPECT_TRUE(dialog_->remoteName->HasFlag(wxTE_READONLY));
  const selection::FileTypeRows& rows = dialog_->fileTypes->Rows();
  ASSERT_EQ(rows.Count(), 13u);
  // The configured groups are the excluded ones. GROUP-3 is at index 2, one less than its number,
  // and is the only row unchecked; the other twelve are checked.
  for (size_t i = 0; i < rows.Count(); i++) EXPECT_EQ(rows.At(i)->checkState, i == 2 ? 0 : 1) << i;
  TakeScreenshot(dialog_, kArea, "sync-folder-options");

  // Unchecking index 4 adds GROUP-5 to the excluded groups. The changes of whatToSync that follow
  // must not lose it, even when the file type list is hidden.
  Toggle(dialog_->fileTypes, 4);  // group 5
  ChooseInterval(dialog_->whatToSync, 2);
  EXPECT_EQ(dialog_->fileTypeNote->GetLabelText(), "File types to exclude");
  ChooseInterval(dialog_->whatToSync, 0);
  EXPECT_FALSE(dialog_->fileTypes->IsShownOnScreen());
  TakeScreenshot(dialog_, kArea, "sync-folder-options-all-files");

  LocalFolderExists("/home/ann/Other");
  // The edited folder is itself in items_, so success here also shows that the dialog does not
  // take a folder to conflict with itself.
  ASSERT_TRUE(dialog_->TransferDataFromWindow());
  EXPECT_EQ(config.includeType.value, itAllFiles);
  EXPECT_TRUE(config.includeType.modified);
  // The direction was shown but not touched, so it must stay unmarked, while the changed type and
  // groups are marked.
  EXPECT_FALSE(config.syncDirection.modified);
  std::vector<std::string> keys;
  for (int i = 0; i < config.excludeDirectories.value.Count(); i++)
    keys.push_back(config.excludeDirectories.value[i]->c_str());
  EXPECT_EQ(keys, (std::vector<std::string>{"GROUP-3", "GROUP-5"}));
  EXPECT_TRUE(config.excludeDirectories.modified);
}

TEST_F(SyncOptionsTest, EditWildcardsStoresTheListsAtOnce) {
  BackupDirectoryConfig config;
  Open(&config, true);
  wxTEST_DIALOG(Click(dialog_->wildcardsButton), ExpectFilled<KDMBackupAdvancedOptionsDialog>(
                                                     "sync-folder-wildcards", [](KDMBackupAdvancedOptionsDialog& d) {
                                                       EXPECT_EQ(d.GetTitle(), "Edit Wildcards");
                                                       EXPECT_EQ(d.Mode(), 2);
                                                       d.fileWildcards->SetValue("*.tmp");
                                                     }));
  // The options dialog has not transferred its own data at this point, so the list was stored when
  // the wildcards dialog closed. The count is asserted first because the next line reads element
  // 0.
  ASSERT_EQ(config.excludeFilesWildcard.value.Count(), 1);
  EXPECT_EQ(*config.excludeFilesWildcard.value[0], "*.tmp");
}

// ---- the remote sync folder dialog

TEST_F(SyncWindowsTest, RemoteSyncDialogOpensOnTheWayOfItsValue) {
  // The current value decides the way: a leading slash opens the dialog by path, and a plain name
  // or an empty value opens it by name.
  const struct {
    const char* current;
    bool byName;
    const char* shot;
  } cases[] = {
      {"Documents", true, "remote-sync-name"}, {"/Shared/Projects", false, "remote-sync-path"}, {"", true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    KDMRemoteSyncFolderDialog dialog(frame_, wxID_ANY, "Remote Sync Folder");
    dialog.Init(&service_.Proxy(), kDisk, c.current);
    dialog.InitDialog();
    EXPECT_EQ(dialog.nameChoice->GetValue(), c.byName);
    EXPECT_EQ(dialog.folderChoice->GetValue(), !c.byName);
    EXPECT_EQ((c.byName ? dialog.nameText : dialog.pathText)->GetValue(), c.current);
    EXPECT_EQ(dialog.browseButton->IsEnabled(), !c.byName);
    if (c.shot) TakeScreenshot(&dialog, kArea, c.shot);
    if (!c.byName) {
      // An empty path is refused; a name is not looked at.
      dialog.pathText->SetValue("");
      wxTEST_DIALOG(EXPECT_FALSE(dialog.TransferDataFromWindow()),
                    ExpectMessage(wxID_OK, "Remote Sync Folder Needed", "Please enter a remote sync path."));
      dialog.pathText->SetValue("Projects");
      EXPECT_TRUE(dialog.TransferDataFromWindow());
      // A path without a leading slash is accepted and returned as typed, so the caller has to
      // cope with relative paths.
      EXPECT_EQ(dialog.GetPath(), "Projects");
    }
  }
  KDMRemoteSyncFolderDialog dialog(frame_, wxID_ANY, "Remote Sync Folder");
  // A missing service is refused by Init() itself, before the dialog is filled or shown.
  EXPECT_THROW(dialog.Init(nullptr, kDisk, "x"), KDException);
}

TEST_F(SyncWindowsTest, RemoteSyncDialogBrowsesTheDisk) {
  ScriptedTransport& t = service_.Transport();
  // The two answers are used up in order: first the top level of the disk, then the content of
  // "/Shared", which the browser needs because it opens with that folder selected.
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/Shared/", "/sync/"}));
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/Shared/Projects/"}));
  KDMRemoteSyncFolderDialog dialog(frame_, wxID_ANY, "Remote Sync Folder");
  dialog.Init(&service_.Proxy(), kDisk, "/Shared");
  dialog.InitDialog();
  wxTEST_DIALOG(Click(dialog.browseButton),
                ExpectModalShot<BucketBrowserDialog>(wxID_OK, kArea, "remote-sync-browser", [](BucketBrowserDialog& b) {
                  EXPECT_EQ(b.GetTitle(), "Choose Remote Sync Path");
                  EXPECT_EQ(b.GetSelectedPath(), "/Shared");
                  // The item can be found only because the second listing put Projects into the
                  // tree. Selecting it changes what the browser's OK copies into the path field.
                  b.tree->SelectItem(b.tree->FindPath(b.tree->GetRootItem(), "/Shared/Projects"));
                }));
  EXPECT_EQ(dialog.pathText->GetValue(), "/Shared/Projects");
  ASSERT_TRUE(dialog.TransferDataFromWindow());
  EXPECT_EQ(dialog.GetPath(), "/Shared/Projects");
  for (const RecordedCall& c : t.CallsOf("mgr.GetDirectoryListing")) EXPECT_EQ(c.Int("bucketID"), kDisk);
}

}  // namespace
