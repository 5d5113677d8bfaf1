// kd-test-labels: gui
// The restore windows under Xvfb against the recording fake: the source dialog while a
// vault opens, the vault and online-disk restore dialogs (tree, files, restore list,
// totals, the as-of controls, archived versions), what the restore command sends, a
// refused list, and the target chooser with its new folders.
#include <gmock/gmock.h>
#include <unistd.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/db/BackupData.h"
#include "backup/engine/RestoreFileList.h"
#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/text/KestrelLocalTime.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/restore/KDMBlockBackupRestoreDialog.h"
#include "monitor/restore/KDMNetworkDriveRestoreDialog.h"
#include "monitor/restore/KDMRemoteFolderChooserDialog.h"
#include "monitor/restore/RestoreCommand.h"
#include "monitor/restore/RestoreSourceDialog.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDStaticText.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/restore/RestoreTestSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Drives the restore dialogs by sending them the events a user would cause, then checks both what
// the windows show and what reached the fake service. The helpers select tree items and rows,
// press buttons and read columns back; a test scripts its answers before the dialog that asks for
// them is opened or clicked. Some tests own a dialog and inspect its members directly, while the
// RestoreCommand tests run the whole command and answer its modal dialogs in the order they
// appear. Expected restore lists are built with RestoreFileList and compared in serialized form.
constexpr const char* kArea = "restore";
constexpr int kBucket = kTestBucket;
constexpr const char* kVault = kTestVault;

// Sends the button event straight to the given window, so the handler is found by id and has
// finished when this returns. No real button is involved, so a disabled one would not stop the
// click; tests check IsEnabled separately.
void Click(wxWindow* window, int id) {
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(window);
  window->ProcessWindowEvent(event);
}

// SetValue changes the radio button without sending an event, so the event is sent by hand
// afterwards. It starts at the button and, being a command event, travels up to the dialog if the
// button does not handle it.
void ClickRadio(wxRadioButton* radio) {
  radio->SetValue(true);
  wxCommandEvent event(wxEVT_RADIOBUTTON, radio->GetId());
  event.SetEventObject(radio);
  radio->ProcessWindowEvent(event);
}

// User and group of the test process as "uid:gid", for example "1000:1000". The expected lists
// need it because the owner is part of the serialized text they are compared by.
std::string DefaultOwner() { return std::to_string(getuid()) + ":" + std::to_string(getgid()); }

// Looks through direct children only, so a deeper item is reached by calling this once per level.
// Without a match the result is an invalid item, which callers test with IsOk.
wxTreeItemId Child(wxTreeCtrl* tree, const wxTreeItemId& parent, const std::string& text) {
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie))
    if (tree->GetItemText(c).utf8_string() == text) return c;
  return wxTreeItemId();
}

// Clears the old selection first, so that a tree allowing several selected items ends up with one.
// Pending events run before the return, which lets callers read the file list straight away.
void SelectOnly(wxTreeCtrl* tree, const wxTreeItemId& item) {
  tree->UnselectAll();
  tree->SelectItem(item);
  ProcessPendingEvents();
}

// Sets or clears the selected state of every row, so an earlier selection does not linger. If no
// row has the name, nothing is left selected and a following Add click has no file to work on.
void SelectRow(wxListCtrl* list, const std::string& name) {
  for (long row = 0; row < list->GetItemCount(); ++row)
    list->SetItemState(row, list->GetItemText(row).utf8_string() == name ? wxLIST_STATE_SELECTED : 0,
                       wxLIST_STATE_SELECTED);
}

// Texts come back in row order, so comparing with ElementsAre checks the number of rows and their
// order as well as the words.
std::vector<std::string> Column(wxListCtrl* list, int column) {
  std::vector<std::string> texts;
  for (long row = 0; row < list->GetItemCount(); ++row) texts.push_back(list->GetItemText(row, column).utf8_string());
  return texts;
}

// Every text an error dialog shows.
std::string ErrorDialogText(wxDialog& dialog) {
  std::string text;
  for (KDMErrorPanel* panel : FindAll<KDMErrorPanel>(&dialog)) {
    text += panel->messageLabel->GetLabel().utf8_string() + "\n";
    // The report field can be null, in which case the panel contributes its message alone.
    if (panel->reportText) text += panel->reportText->GetValue().utf8_string();
  }
  return text;
}

// Copies the text out, since the view points into a local string that is gone after the return.
std::string Serialized(const RestoreFileList& list) {
  CStr text;
  list.Serialize(text);
  return std::string(text.View());
}

// The same path can be listed with and without directories, so the flag has to match too;
// otherwise requests of the other kind would inflate the count.
int ListingsOf(ScriptedTransport& t, const std::string& path, bool directories) {
  int n = 0;
  for (const RecordedCall& c : t.CallsOf("mgr.GetBackupDirectoryListing"))
    if (c.String("path") == path && c.Bool("includeDirectories") == directories) ++n;
  return n;
}

}  // namespace

TEST(RestoreSourceDialog, GaugeFollowsTheOpeningVaultUntilItIsReady) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  std::vector<BackupVaultInfo> vaults(2);
  vaults[0].computerName = "office";
  vaults[0].backupGUID = "g1";
  vaults[1].computerName = "office";
  vaults[1].backupGUID = "g2";
  RestoreSourceDialog dialog(nullptr, &service.Proxy(), kBucket, vaults, true, "g2");
  // A short interval makes the polls after the first request follow quickly, well inside the time
  // PumpUntil waits.
  dialog.pollMilliseconds = 10;
  EXPECT_EQ(dialog.vaultChoice->GetSelection(), 1);
  EXPECT_EQ(dialog.vaultChoice->GetString(0).utf8_string(), "office (creation date not known)");
  EXPECT_TRUE(dialog.vaultRadio->GetValue());
  EXPECT_FALSE(dialog.gauge->IsShown());
  TakeScreenshot(&dialog, kArea, "source-dialog");

  // Records the gauge at the moment a poll is answered, which is before that answer can move it. A
  // value seen here therefore comes from the answer before.
  std::vector<int> gaugeSeen;
  bool okDisabled = true;
  const auto answer = [&](int state) {
    // The state is captured by value because it is a parameter that is gone by the time the answer
    // is used; the rest refers to locals of the test, which live on.
    return ScriptedAnswer::Value([&, state](KXRMethodResponse& r) {
      gaugeSeen.push_back(dialog.gauge->GetValue());
      okDisabled = okDisabled && !dialog.okButton->IsEnabled();
      r.AddParam("return", state);
    });
  };
  // Answers are used up in the order they are queued. This first one is plain and records nothing,
  // so four calls leave three gauge values.
  t.ScriptOnce("mgr.OpenBackupVaultForRestore", ScriptedAnswer::Return(0));
  t.ScriptOnce("mgr.OpenBackupVaultForRestore", answer(37));
  t.ScriptOnce("mgr.OpenBackupVaultForRestore", answer(80));
  t.ScriptOnce("mgr.OpenBackupVaultForRestore", answer(100));
  Click(&dialog, wxID_OK);
  EXPECT_TRUE(dialog.gauge->IsShown());
  // The dialog is not shown modally, so there is no ShowModal result to wait for; a return code
  // other than 0 marks the end.
  ASSERT_TRUE(PumpUntil([&] { return dialog.GetReturnCode() != 0; }));
  EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
  // The second call finds the gauge at 0 from the first answer, the third finds 37 and the fourth
  // finds 80. The final 100 ends the polling, so no later call sees it.
  EXPECT_THAT(gaugeSeen, ElementsAre(0, 37, 80));
  EXPECT_TRUE(okDisabled);
  const std::vector<RecordedCall> calls = t.CallsOf("mgr.OpenBackupVaultForRestore");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].String("backupGUID"), "g2");
  // The first request asks the service to open the vault, while the last one merely asks how far
  // it has come.
  EXPECT_TRUE(calls[0].Bool("openIfNotPresent"));
  EXPECT_FALSE(calls[3].Bool("openIfNotPresent"));
  EXPECT_FALSE(dialog.IsNetworkDriveSelected());
  EXPECT_EQ(dialog.GetBackupGUID(), "g2");
}

TEST(RestoreSourceDialog, AVaultThatCannotBeOpenedIsReportedAndCancels) {
  RecordingService service;
  std::vector<BackupVaultInfo> vaults(1);
  vaults[0].computerName = "office";
  vaults[0].backupGUID = "g1";
  RestoreSourceDialog dialog(nullptr, &service.Proxy(), kBucket, vaults, false, "");
  // With the online disk not on offer the radio button is not created at all, so code using this
  // pointer has to allow for null.
  EXPECT_EQ(dialog.networkDriveRadio, nullptr);
  service.Transport().Script("mgr.OpenBackupVaultForRestore", ScriptedAnswer::Return(-1));
  std::string asked;
  // The message appears while Click is still running, so the click itself is wrapped. The caption
  // and the text arrive joined by a colon and a space.
  wxTEST_DIALOG(Click(&dialog, wxID_OK), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(asked,
            "Error opening Backup Vault: An error occurred while opening your backup vault. See the Errors and "
            "Warnings list for more information.");
  EXPECT_EQ(dialog.GetReturnCode(), wxID_CANCEL);
}

TEST(RestoreSourceDialog, CancelWhileTheVaultOpensAsksTheServiceNoMore) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  std::vector<BackupVaultInfo> vaults(1);
  vaults[0].computerName = "office";
  vaults[0].backupGUID = "g1";
  RestoreSourceDialog dialog(nullptr, &service.Proxy(), kBucket, vaults, true, "");
  dialog.pollMilliseconds = 10;
  // Stays at 5 for every call, so the vault does not become ready and polling goes on until
  // Cancel.
  t.Script("mgr.OpenBackupVaultForRestore", ScriptedAnswer::Return(5));
  dialog.Show();
  Click(&dialog, wxID_OK);
  ASSERT_TRUE(t.WaitFor("mgr.OpenBackupVaultForRestore", 1));
  // Waits for a second request so that the timer is known to be ticking when Cancel comes;
  // cancelling after the first request alone would prove less.
  PumpUntil([&] { return t.Count("mgr.OpenBackupVaultForRestore") >= 2; });
  Click(&dialog, wxID_CANCEL);
  // Taken after Cancel, so that requests made up to that moment are not mistaken for late ones.
  const int asked = t.Count("mgr.OpenBackupVaultForRestore");
  PumpUntil([] { return false; });  // time for further ticks, were the timer still running
  EXPECT_EQ(t.Count("mgr.OpenBackupVaultForRestore"), asked);
  EXPECT_FALSE(dialog.IsShown());
}

TEST(VaultRestoreDialog, BrowsesAddsAndRemovesRows) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  ScriptVault(t);
  KDMBlockBackupRestoreDialog dialog(nullptr, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
                                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  ASSERT_TRUE(dialog.Init(&service.Proxy(), kBucket, kVault));
  EXPECT_EQ(dialog.latestBackupID, 5);
  EXPECT_EQ(dialog.selectedBackupID, 5);
  wxTreeCtrl* tree = dialog.tree;
  const wxTreeItemId root = tree->GetRootItem();
  EXPECT_EQ(tree->GetItemText(root), "Kestrel Disk Server Edition");
  EXPECT_THAT(Column(dialog.fileList, 0), ElementsAre("readme.txt"));
  // The root's empty path is Unix style: on this service the original folder is none.
  EXPECT_FALSE(dialog.originalFolderRadio->IsEnabled());
  EXPECT_EQ(dialog.originalFolderRadio->GetLabelText(), "Original remote folder") << "named even without a folder";

  const wxTreeItemId docs = Child(tree, root, "docs");
  ASSERT_TRUE(docs.IsOk());
  // The placeholder child lets the folder be expanded before its contents have been asked for.
  EXPECT_TRUE(dialog.HasOnlyPlaceholder(docs));
  tree->Expand(docs);
  tree->Collapse(docs);
  tree->Expand(docs);
  // Expanding a second time uses the children already loaded: three clicks on the tree, one
  // request for directories.
  EXPECT_EQ(ListingsOf(t, "/docs", true), 1);
  EXPECT_TRUE(Child(tree, docs, "sub").IsOk());

  tree->UnselectAll();
  std::string asked;
  wxTEST_DIALOG(Click(&dialog, kIdRestoreAddFolder), AnswerMessage(wxID_OK, asked));
  EXPECT_EQ(asked, "No folder selected: Please select a folder to restore");

  SelectOnly(tree, docs);
  EXPECT_TRUE(dialog.thisFolderRadio->GetValue()) << "choosing a folder leaves the destination as it was chosen";
  EXPECT_TRUE(dialog.originalFolderRadio->IsEnabled());
  EXPECT_EQ(dialog.originalFolderRadio->GetLabelText(), "Original remote folder: /docs");
  EXPECT_THAT(Column(dialog.fileList, 0), ElementsAre("a.txt", "b.txt"));
  ClickRadio(dialog.thisFolderRadio);
  dialog.restoreToText->SetValue("/restore/");
  // Fails the size request once. The folder is still added after the error is shown, with a size
  // of 0, and the restore can be started.
  t.ScriptOnce("mgr.GetBackupDirectorySize", ScriptedAnswer::Fault(xFileNotFound, "no such folder"));
  std::string shown;
  wxTEST_DIALOG(Click(&dialog, kIdRestoreAddFolder),
                AnswerDialog<wxDialog>(wxID_OK, [&](wxDialog& d) { shown = ErrorDialogText(d); }));
  EXPECT_THAT(shown, HasSubstr("Failed to determine directory size"));
  // The trailing slash of "/restore/" is not doubled when the folder name is appended.
  EXPECT_THAT(Column(dialog.restoreListCtrl, 1), ElementsAre("/restore/docs"));
  EXPECT_THAT(Column(dialog.restoreListCtrl, 2), ElementsAre("0"));
  EXPECT_TRUE(dialog.startButton->IsEnabled());

  // Removing the only row empties the list.
  dialog.restoreListCtrl->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Click(&dialog, kIdRestoreRemove);
  EXPECT_EQ(dialog.restoreListCtrl->GetItemCount(), 0);
  EXPECT_EQ(dialog.RestoreList()->Count(), 0);
  EXPECT_FALSE(dialog.startButton->IsEnabled());
  EXPECT_EQ(dialog.totalsText->GetLabel(), "Total files to restore: 0");

  // A file, then a folder, then the folder's row goes: the file stays.
  SelectRow(dialog.fileList, "a.txt");
  Click(&dialog, kIdRestoreAddFile);
  Click(&dialog, kIdRestoreAddFolder);
  // Both entries stay in the list although one lies inside the other. Only the totals take account
  // of the overlap; adding up the rows would give 4 files instead of 3.
  EXPECT_EQ(dialog.RestoreList()->Count(), 2);
  EXPECT_EQ(dialog.totalsText->GetLabel(), "Total files to restore: 3 (31 bytes)") << "a.txt is in /docs: counted once";
  TakeScreenshot(&dialog, kArea, "vault-restore-dialog");
  // Row 1 is the folder, added second. The visible rows and the restore list must lose the same
  // entry, or the list sent would differ from the one shown.
  dialog.restoreListCtrl->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Click(&dialog, kIdRestoreRemove);
  EXPECT_THAT(Column(dialog.restoreListCtrl, 0), ElementsAre("/docs/a.txt"));
  EXPECT_EQ(dialog.RestoreList()->Count(), 1);
  EXPECT_STREQ(dialog.RestoreList()->First()->remoteFileName.c_str(), "a.txt");
}

TEST(RestoreCommand, AVaultRestoreSendsFolderAndFileEntriesWithTheBackupId) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  ScriptVault(t);
  std::vector<BackupVaultInfo> vaults(1);
  vaults[0].computerName = "office";
  vaults[0].backupGUID = kVault;
  t.Script("mgr.GetBackupVaultList",
           ScriptedAnswer::Return(BackupVaultListToXML(kBackupVaultListRoot, vaults).c_str()));
  // Ready at the first answer, so the source dialog closes without polling.
  t.Script("mgr.OpenBackupVaultForRestore", ScriptedAnswer::Return(100));
  const std::unique_ptr<GlobalConfig> config = DiskConfiguration();
  RestoreCommandContext context;
  context.manager = &service.Proxy();
  context.configuration = config.get();
  // The command opens the source dialog and then the vault dialog, and the expectations are met in
  // that order. The callbacks fill in the dialogs, which are then closed with OK.
  wxTEST_DIALOG(RunRestoreCommand(context, kBucket),
                AnswerDialog<RestoreSourceDialog>(wxID_OK, [](RestoreSourceDialog& d) { Click(&d, wxID_OK); }),
                AnswerDialog<KDMBlockBackupRestoreDialog>(wxID_OK, [](KDMBlockBackupRestoreDialog& d) {
                  // SetSelection sends no event, so the switch to the chosen backup is made by
                  // hand. It comes before the tree is read, because items looked up earlier might
                  // not belong to that backup.
                  d.backupChoice->SetSelection(0);
                  d.SetSourceMode(true);  // the backup of id 3
                  SelectOnly(d.tree, Child(d.tree, d.tree->GetRootItem(), "docs"));
                  ClickRadio(d.thisFolderRadio);
                  d.restoreToText->SetValue("/restore");
                  Click(&d, kIdRestoreAddFolder);
                  SelectRow(d.fileList, "a.txt");
                  Click(&d, kIdRestoreAddFile);
                }));
  ASSERT_EQ(t.Count("mgr.StartBlockRestore"), 1);
  const RecordedCall call = t.CallsOf("mgr.StartBlockRestore")[0];
  EXPECT_EQ(call.Int("bucketID"), kBucket);
  EXPECT_EQ(call.String("backupGUID"), kVault);
  RestoreFileList expected;
  expected.defaultOwner = DefaultOwner().c_str();
  // A folder goes out as a single entry and keeps its name below the destination, giving
  // "/restore/docs". A file added by itself lands directly in it, as "/restore/a.txt". The 3 is
  // the backup id, in the place where a disk restore has a time.
  expected.AddFile("/docs", "/restore/docs", true, false, 3, true, 31);
  expected.AddFile("/docs/a.txt", "/restore/a.txt", false, false, 3, true, 10);
  EXPECT_THAT(call.text, HasSubstr(Serialized(expected)));
  // The size must come from the backup being restored, 3, and not from the latest one.
  EXPECT_EQ(t.CallsOf("mgr.GetBackupDirectorySize")[0].Int("backupID"), 3);
}

TEST(DiskRestoreDialog, AsOfControlsOnATwelveHourClockAndArchivedVersions) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  ScriptDisk(t);
  KDMNetworkDriveRestoreDialog dialog(nullptr, wxID_ANY, "Restore files", wxDefaultPosition, wxSize(864, 550),
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
  dialog.clockOverride = 1;
  ASSERT_TRUE(dialog.Init(&service.Proxy(), kBucket));
  ASSERT_NE(dialog.amPmChoice, nullptr);
  EXPECT_EQ(dialog.hourChoice->GetCount(), 12u);
  EXPECT_EQ(dialog.hourChoice->GetString(0), "1");
  // The archive folder is not part of the current tree.
  EXPECT_FALSE(Child(dialog.tree, dialog.tree->GetRootItem(), "~VersionArchive").IsOk());

  // Months count from zero: wxDateTime::May has the value 4, which is the 4 passed to
  // LocalAsOfTime below.
  dialog.datePicker->SetValue(wxDateTime(1, wxDateTime::May, 2024));
  struct Case {
    const char* hour;
    const char* amPm;
    int hourOfDay;
  };
  // The hour 12 is the special case: 12 AM is hour 0 and 12 PM stays 12, while other PM hours gain
  // 12, so 1 PM is 13.
  for (const Case& c : {Case{"12", "AM", 0}, Case{"12", "PM", 12}, Case{"1", "PM", 13}}) {
    dialog.hourChoice->SetStringSelection(c.hour);
    dialog.minuteChoice->SetStringSelection("05");
    dialog.amPmChoice->SetStringSelection(c.amPm);
    EXPECT_EQ(dialog.GetAsOfTime(), LocalAsOfTime(2024, 4, 1, c.hourOfDay, 5)) << c.hour << c.amPm;
  }
  // The controls still hold the last case, 1:05 PM, so the listing has to be requested for 13:05.
  dialog.SetSourceMode(1);
  EXPECT_EQ(t.CallsOf("mgr.GetSnapshotDirectoryListing").back().Int64("snapshotTime"),
            LocalAsOfTime(2024, 4, 1, 13, 5));
  TakeScreenshot(&dialog, kArea, "disk-restore-as-of");

  ClickRadio(dialog.versionsRadio);
  EXPECT_EQ(dialog.GetSourceMode(), 2);
  EXPECT_EQ(dialog.tree->GetItemText(dialog.tree->GetRootItem()), "Kestrel Disk Server Edition Archive");
  // Archived versions are picked file by file, so adding a whole folder is off in this mode.
  EXPECT_FALSE(dialog.addFolderButton->IsEnabled());
  EXPECT_TRUE(dialog.originalRemoteRadio->IsEnabled());
  const wxTreeItemId docs = Child(dialog.tree, dialog.tree->GetRootItem(), "docs");
  ASSERT_TRUE(docs.IsOk());
  SelectOnly(dialog.tree, docs);
  EXPECT_THAT(Column(dialog.fileList, 0), ElementsAre("a.txt"));
  EXPECT_FALSE(dialog.fileList->GetItemText(0, 3).empty());  // "Deleted"
  EXPECT_EQ(dialog.fileList->GetItemText(0, 3), wxString::FromUTF8(FormatTimestamp(1700003600).c_str()));
  EXPECT_EQ(dialog.fileList->GetItemText(0, 2), wxString::FromUTF8(FormatTimestamp(1699990000).c_str()));
  TakeScreenshot(&dialog, kArea, "disk-restore-versions");

  // A version restored into the online disk goes to its original remote folder.
  ClickRadio(dialog.originalRemoteRadio);
  SelectRow(dialog.fileList, "a.txt");
  Click(&dialog, kIdRestoreAddFile);
  const RestoreFileInfo* entry = dialog.RestoreList()->First();
  ASSERT_NE(entry, nullptr);
  // Despite its name the field holds the remote destination folder here; isLocalRestore being
  // false tells the two uses apart.
  EXPECT_STREQ(entry->localFolder.c_str(), "/docs/");
  EXPECT_FALSE(entry->isLocalRestore);

  // Back to the current files: the remote choice goes and "This local folder:" is chosen
  // (a folder with a local original would choose that while the text is empty).
  dialog.restoreToText->SetValue("/elsewhere");
  ClickRadio(dialog.currentRadio);
  EXPECT_TRUE(dialog.thisFolderRadio->GetValue());
  EXPECT_FALSE(dialog.originalRemoteRadio->IsEnabled());
}

TEST(RestoreCommand, ADiskRestoreWalksFoldersAndARefusedListStaysInTheDialog) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  ScriptDisk(t);
  // Refuses the first start only, so the command can succeed when the dialog is accepted again.
  t.ScriptOnce("mgr.StartLegacyRestore", ScriptedAnswer::Fault(xAccessDenied, "Access denied"));
  std::vector<std::string> pulses;
  const auto fill = [&](KDMNetworkDriveRestoreDialog& d) {
    // Replaces the progress display with a recorder. It returns true each time, and the walk runs
    // to its end. The strings outlive both showings of the dialog.
    d.makeProgress = [&] {
      return [&](const std::string& text) {
        pulses.push_back(text);
        return true;
      };
    };
    const wxTreeItemId docs = Child(d.tree, d.tree->GetRootItem(), "docs");
    SelectOnly(d.tree, docs);
    EXPECT_TRUE(d.thisFolderRadio->GetValue()) << "choosing a folder leaves the destination as it was chosen";
    EXPECT_EQ(d.originalFolderRadio->GetLabelText(), "Original local backup folder: /home/user/docs/");
    ClickRadio(d.thisFolderRadio);
    d.restoreToText->SetValue("/restore");
    Click(&d, kIdRestoreAddFolder);
    SelectRow(d.fileList, "a.txt");
    Click(&d, kIdRestoreAddFile);
  };
  int shownAgain = 0;
  std::string refusal;
  const std::unique_ptr<GlobalConfig> config = DiskConfiguration();
  RestoreCommandContext context;
  context.manager = &service.Proxy();
  context.configuration = config.get();
  // Three windows in turn: the restore dialog, the error, and the restore dialog again. The last
  // callback adds nothing, so what it counts was kept from the first showing.
  wxTEST_DIALOG(RunRestoreCommand(context, kBucket), AnswerDialog<KDMNetworkDriveRestoreDialog>(wxID_OK, fill),
                AnswerDialog<wxDialog>(wxID_OK, [&](wxDialog& d) { refusal = ErrorDialogText(d); }),
                AnswerDialog<KDMNetworkDriveRestoreDialog>(
                    wxID_OK, [&](KDMNetworkDriveRestoreDialog& d) { shownAgain = d.RestoreList()->Count(); }));
  EXPECT_THAT(refusal, HasSubstr("Access denied"));
  // The folder gives a.txt and the 120 files of /docs/many, 121 entries; a.txt added by itself
  // makes 122. Its two entries differ in destination, so neither replaces the other.
  EXPECT_EQ(shownAgain, 122);
  // A text appears at the start and after every 50 files. As a.txt is the first file and f0 the
  // second, the 50th is f48 and the 100th is f98; 121 files do not reach a third step.
  EXPECT_THAT(pulses,
              ElementsAre("Getting directory list...", "50 files: /docs/many/f48...", "100 files: /docs/many/f98..."));
  const std::vector<RecordedCall> calls = t.CallsOf("mgr.StartLegacyRestore");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Int("bucketID"), kBucket);
  // The second attempt must send exactly what was refused, with nothing lost or added twice.
  EXPECT_EQ(calls[0].text, calls[1].text);
  RestoreFileList expected;
  expected.defaultOwner = DefaultOwner().c_str();
  // Unlike the vault restore, a folder is sent here as its individual files, with their paths
  // below it kept. The order of these calls matters, since the serialized text is compared as a
  // whole.
  expected.AddFile("/docs/a.txt", "/restore/docs/a.txt", false, false, 1700000000, true, 10);
  for (int i = 0; i < 120; ++i)
    expected.AddFile(("/docs/many/f" + std::to_string(i)).c_str(), ("/restore/docs/many/f" + std::to_string(i)).c_str(),
                     false, false, 1700000000, true, 2);
  expected.AddFile("/docs/a.txt", "/restore/a.txt", false, false, 1700000000, true, 10);
  EXPECT_THAT(calls[1].text, HasSubstr(Serialized(expected)));
}

TEST(FolderChooser, BrowsesTheServiceAndCreatesOnlyPlainFolderNames) {
  RecordingService service;
  ScriptedTransport& t = service.Transport();
  // The folder "/srv/restored" is listed as empty from the start, so there is an answer when the
  // chooser enters it after creating it.
  t.Script("mgr.GetLocalDirectoryListing",
           ListingFromTree(
               t, "mgr.GetLocalDirectoryListing",
               {{"/", {{"/srv", true}, {"/home", true}}}, {"/srv", {{"/srv/backups", true}}}, {"/srv/restored", {}}}));
  t.Script("mgr.CreateLocalDirectory", ScriptedAnswer::Return(true));
  KDMRemoteFolderChooserDialog chooser(&service.Proxy(), nullptr, wxID_ANY, "Select restore directory",
                                       "Choose a remote &directory to restore to:", wxDefaultPosition, wxSize(400, 400),
                                       wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox", "office-server");
  // Normally runs when a dialog is shown. This one is not shown, so the first listing is loaded by
  // hand.
  chooser.TransferDataToWindow();
  EXPECT_THAT(Column(chooser.folderList, 0), ElementsAre("srv", "home"));
  EXPECT_EQ(chooser.pathChoice->GetString(0), "office-server");
  EXPECT_FALSE(chooser.upButton->IsEnabled());
  TakeScreenshot(&chooser, kArea, "chooser");

  chooser.folderList->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  // The event carries no row index, so the folder opened is the one selected on the line before.
  wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, kIdChooserFolders);
  chooser.OnFolderActivated(activated);
  EXPECT_EQ(chooser.BuildPath(), "/srv");
  EXPECT_TRUE(chooser.upButton->IsEnabled());

  std::string refused;
  // After the refused name and its message, the same click asks for a name again, which is why
  // three windows are answered.
  wxTEST_DIALOG(Click(&chooser, kIdChooserNewFolder), AnswerTextEntry("../x", false), AnswerMessage(wxID_OK, refused),
                AnswerTextEntry("restored", false));
  EXPECT_THAT(refused, HasSubstr("Invalid Folder Name"));
  const std::vector<RecordedCall> created = t.CallsOf("mgr.CreateLocalDirectory");
  // One call means that "../x" was turned down in the dialog and not sent to the service.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].String("path"), "/srv/restored");
  EXPECT_EQ(chooser.BuildPath(), "/srv/restored");
  EXPECT_EQ(chooser.folderList->GetItemCount(), 0);

  // The bottom entry of the path box (the service) is the top level.
  chooser.pathChoice->SetSelection(2);
  wxCommandEvent choice(wxEVT_CHOICE, kIdChooserPath);
  chooser.OnPathChoice(choice);
  EXPECT_EQ(chooser.BuildPath(), "/");
  chooser.folderList->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  // The selected row counts even though it was not opened: the chooser still stands at "/", and
  // the result is "/home".
  chooser.TransferDataFromWindow();
  EXPECT_EQ(chooser.GetPath(), "/home");
}
