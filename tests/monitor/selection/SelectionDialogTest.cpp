// kd-test-labels: gui
// The backup selection dialog against the recording fake: what Init sends, the tree the
// view events build, the clicks that reach the controller, the option panels for a
// service with and without network shares, the advanced options, the lists, a link that
// drops under the open dialog, and the group it reopens. Each window is photographed.
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/search/KFoundBackupFileList.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/ConfigItem.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KestrelArray.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/ScaledClock.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

namespace T = selection_texts;
constexpr char kArea[] = "monitor-selection";
// The handle the fake gives out for the controller; the Init call is checked for the same number.
constexpr int kHandle = 77;

// Deletes at once, whereas Destroy() on a top-level window may wait for idle time. Tests rely on
// this: they count "backupsel.Delete" and read the saved settings right after the dialog is gone.
struct DialogDeleter {
  void operator()(KDMBackupSelectionDialog* d) const { delete d; }
};
using DialogPtr = std::unique_ptr<KDMBackupSelectionDialog, DialogDeleter>;

// A point on the item's 32-pixel picture: its left (check box) or right (folder) half.
wxPoint PicturePoint(CheckTreeCtrl* tree, const wxTreeItemId& item, bool left) {
  // The item has to be scrolled into view first, or it would have no rectangle to measure and a
  // click could not reach it.
  tree->EnsureVisible(item);
  ProcessPendingEvents();
  wxRect text;
  EXPECT_TRUE(tree->GetBoundingRect(item, text, true));
  const int y = text.y + text.height / 2;
  // Scans from the left edge towards the text for the first pixel that belongs to the item's
  // picture. If that is x = 40, the left half is clicked at 44 and the right half at 62, both
  // inside the 32 pixels.
  for (int x = 0; x < text.x; x++) {
    int flags = 0;
    if (tree->HitTest(wxPoint(x, y), flags) == item && (flags & wxTREE_HITTEST_ONITEMICON))
      return wxPoint(x + (left ? 4 : 22), y);
  }
  // Records the failure without ending the test; the caller then goes on with the point (0, 0).
  ADD_FAILURE() << "no picture found";
  return wxPoint();
}

// Keeps the order of the tree, because the order itself is under test.
std::vector<std::string> ChildTexts(CheckTreeCtrl* tree, const wxTreeItemId& parent) {
  std::vector<std::string> texts;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie))
    texts.push_back(tree->GetItemText(c).utf8_string());
  return texts;
}

// Holds the fake service, the settings and the job that the dialogs of one test share. Settings
// outlive each dialog, which lets a test close one and look at what the next one remembers.
class SelectionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Init creates the controller through this call, so the answer must be in place before any
    // dialog opens.
    Transport().Script("backupsel.Create",
                       ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", kHandle); }));
    job_.backupJobType.value = BackupJobType(0);
  }

  ScriptedTransport& Transport() { return service_.Transport(); }

  // Opens a dialog on the current job_, so a test that needs another job type has to set it before
  // calling. Without show, the dialog is set up but never appears.
  DialogPtr Open(int platform, const GlobalConfig* global = nullptr, bool show = true) {
    // Must come before Init, whose first call asks for the platform.
    Transport().Script("mgr.GetPlatform", ScriptedAnswer::Return(platform));
    DialogPtr d(new KDMBackupSelectionDialog(nullptr, wxID_ANY, T::kTitleConfigure));
    d->Init(&service_.Proxy(), job_, 12, global, &settings_);
    if (show) {
      d->Show();
      ProcessPendingEvents();
    }
    return d;
  }

  // The tree the service of this platform sends first, and a folder below All Folders
  // holding a selected folder with three files.
  void FillTree(KDMBackupSelectionDialog& d) {
    // The arguments begin with the node's id, its parent (0 for the top level) and its type. The
    // flag after the path gives the node a placeholder child; then come the check state and the
    // folder kind that choose the picture. Parents have to be added before their children, as an
    // unknown parent is refused.
    d.AddFolderTreeNode(1, 0, 2, "Other Users", "", true, 0, 0, "");
    d.AddFolderTreeNode(2, 0, 4, "All Folders", "", true, 0, 0, "");
    d.AddFolderTreeNode(3, 2, 7, "home", "/home", true, 2, 0, "");
    // Cherry, apple and Banana arrive unsorted and in mixed case so that the tree has to sort
    // them. Pictures and Documents have a nonzero folder kind and must keep their arrival order.
    d.AddFolderTreeNode(4, 3, 7, "cherry", "/home/cherry", true, 1, 0, "");
    d.AddFolderTreeNode(5, 3, 7, "apple", "/home/apple", true, 3, 0, "");
    d.AddFolderTreeNode(6, 3, 7, "Banana", "/home/Banana", true, 4, 0, "");
    d.AddFolderTreeNode(7, 3, 7, "Pictures", "/home/Pictures", true, 5, 4, "");
    d.AddFolderTreeNode(8, 3, 7, "Documents", "/home/Documents", true, 7, 6, "");
    // Apple is the one folder here with a real child, which makes it the node for the collapse
    // tests.
    d.AddFolderTreeNode(9, 5, 7, "trips", "/home/apple/trips", false, 5, 0, "");
    KFoundBackupFileList files;
    files.Add("notes.txt", 1200, 0);
    files.Add("photo.jpg", 2500000, 0);
    files.Add("old.tmp", 10, 4);
    d.AddFiles(files);
  }

  std::vector<RecordedCall> ControllerCalls(const std::string& method) { return Transport().CallsOf(method); }

  RecordingService service_;
  GenericConfiguration settings_;
  BackupJobConfig job_;
};

// Checks the opening sequence of calls and the arguments of Init, once with mount paths from a
// configuration and once with no configuration at all.
TEST_F(SelectionDialogTest, InitCreatesTheControllerWithTheJobTheMountPathsAndTheUser) {
  GlobalConfig global;
  // The empty drive in the middle must leave no gap: the expected text is "/mnt/one|/mnt/two", not
  // "/mnt/one||/mnt/two".
  const char* drives[] = {"/mnt/one", "", "/mnt/two"};
  for (const char* drive : drives) {
    auto* disk = new BucketConfig;
    disk->networkDrive.Enable(GetPlatformType(), drive);
    global.buckets.Append(disk);
  }
  struct Case {
    const char* what;
    const GlobalConfig* global;
    std::string mountPaths;
  } cases[] = {{"a configuration", &global, "/mnt/one|/mnt/two"}, {"a disk without one", nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transport().ClearCalls();
    DialogPtr d = Open(2, c.global, false);
    // The think thread may call at any moment, so its calls are left out before the order of the
    // others is compared.
    std::vector<std::string> first;
    for (const std::string& m : Transport().Methods())
      if (m != "backupsel.Think") first.push_back(m);
    // Guards the slice of three below, which would run past the end of a shorter list.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 3),
              (std::vector<std::string>{"mgr.GetPlatform", "backupsel.Create", "backupsel.Init"}));
    const RecordedCall init = ControllerCalls("backupsel.Init").at(0);
    EXPECT_EQ(init.Int("objectHandle"), kHandle);
    EXPECT_EQ(init.String("mountPaths"), c.mountPaths);
    EXPECT_EQ(init.String("systemUsername"), GetCurrentUserName().c_str());
    EXPECT_NE(init.String("configuration").find("BackupJobConfig"), std::string::npos);
    EXPECT_EQ(d->ThinkInterval(), selection::ThinkPacer::kBusyMs);
    // Waits, because the first think call comes from another thread and may not have been made
    // yet.
    EXPECT_TRUE(Transport().WaitFor("backupsel.Think"));
    EXPECT_EQ(d->GetName(), "dialogBox");
    EXPECT_EQ(d->GetMinSize(), wxSize(600, 400));
  }
}

// Plays the service's view events straight into the dialog and checks the tree after each, ending
// with events that contradict the tree.
TEST_F(SelectionDialogTest, TreeFollowsTheViewEvents) {
  DialogPtr d = Open(2);
  FillTree(*d);
  CheckTreeCtrl* tree = d->tree;
  const wxTreeItemId home = d->FindNode(3)->GetId();
  // Plain folders sorted without regard to case, common folders in arrival order.
  EXPECT_EQ(ChildTexts(tree, home), (std::vector<std::string>{"apple", "Banana", "cherry", "Pictures", "Documents"}));
  // The first real child replaced the placeholder, and the parent opened.
  EXPECT_EQ(ChildTexts(tree, d->FindNode(5)->GetId()), (std::vector<std::string>{"trips"}));
  EXPECT_TRUE(tree->IsExpanded(home));
  EXPECT_TRUE(tree->ShowsOnlyPlaceholder(d->FindNode(4)->GetId()));
  // The argument is a node type, not an id: type 4 is held by node 2 and type 2 by node 1. No node
  // of type 1 was added, so the last lookup gives an invalid item.
  EXPECT_EQ(d->GroupItem(4), d->FindNode(2)->GetId());
  EXPECT_EQ(d->GroupItem(2), d->FindNode(1)->GetId());
  EXPECT_FALSE(d->GroupItem(1).IsOk());

  // A check state change changes the picture.
  d->SetFolderTreeNodeCheckState(4, 3);
  // The picture depends on folder kind and check state together. Node 4 is a plain folder now in
  // state 3; node 7 was added with kind 4 and state 5.
  EXPECT_EQ(tree->GetItemImage(d->FindNode(4)->GetId()), selection::StateImageIndex(0, 3));
  EXPECT_EQ(tree->GetItemImage(d->FindNode(7)->GetId()), selection::StateImageIndex(4, 5));

  d->SelectTreeNode(6);
  d->SetBackupView(1);
  d->SetBackupOptionsIncludeType(0, true);
  d->SetFileCheckState("photo.jpg", 2);
  d->UpdateFileTypeCount(".txt", 1, 1200, nullptr);
  d->UpdateFileTypeCount(".jpg", 1, 2500000, nullptr);
  // Count updates only mark the list for a later refresh, so it is forced here to have the rows
  // ready for the screenshot.
  d->fileTypes->RefreshIfPending();
  // Row 1 is photo.jpg, the second file added, which was set to state 2 above.
  EXPECT_EQ(d->selectedFiles->Rows().At(1)->checkState, 2);
  TakeScreenshot(d.get(), kArea, "selection-dialog");

  // Collapsing a node that holds the selection moves the selection to it.
  d->SelectTreeNode(9);
  // Node 9 lies below node 5 and is selected. Its item is removed, and the dialog must forget the
  // id too, which the null lookup shows.
  d->CollapseToPlaceholder(5);
  EXPECT_EQ(tree->GetSelection(), d->FindNode(5)->GetId());
  EXPECT_EQ(d->FindNode(9), nullptr);
  EXPECT_TRUE(tree->ShowsOnlyPlaceholder(d->FindNode(5)->GetId()));
  // Collapsing one that shows only its placeholder changes nothing.
  d->SelectTreeNode(6);
  // The selection is outside node 5 this time and has to stay there, even though the same collapse
  // is asked for again.
  d->CollapseToPlaceholder(5);
  EXPECT_EQ(tree->GetSelection(), d->FindNode(6)->GetId());

  d->ClearFileList();
  EXPECT_EQ(d->selectedFiles->GetItemCount(), 0);
  // Broken events are refused.
  EXPECT_THROW(d->AddFolderTreeNode(20, 99, 7, "x", "/x", false, 0, 0, ""), KDException);
  // Id 4 is already in use. The call above names a parent that does not exist, and the one below
  // selects an unknown node.
  EXPECT_THROW(d->AddFolderTreeNode(4, 3, 7, "x", "/x", false, 0, 0, ""), KDException);
  EXPECT_THROW(d->SelectTreeNode(99), KDException);
}

// Covers both directions of the pace: it falls to the idle interval when nothing happens and
// returns to the busy one on a selection.
TEST_F(SelectionDialogTest, ThinkPaceSlowsDownWhenQuietAndQuickensOnAnAction) {
  // The think thread's waits pass five times faster: quiet passes still take long enough
  // that the action below is seen before they slow the pace again. How fast the pace
  // first slows down depends on the machine's load, so only its end is checked.
  ScaledClock fast(5);
  // Opened after the clock is scaled, so the think thread runs on the faster time from its start.
  DialogPtr d = Open(2);
  FillTree(*d);
  EXPECT_TRUE(PumpUntil([&] { return d->ThinkInterval() == selection::ThinkPacer::kIdleMs; }));
  d->tree->SelectItem(d->FindNode(5)->GetId());
  // Checked without pumping events: the selection itself must reset the pace, not a later pass of
  // the thread.
  EXPECT_EQ(d->ThinkInterval(), selection::ThinkPacer::kBusyMs);
  EXPECT_EQ(ControllerCalls("backupsel.OnSelectedNodeChanged").back().Int("nodeID"), 5);
}

// Drives the tree and both lists with simulated mouse clicks and checks which controller call each
// one causes.
TEST_F(SelectionDialogTest, ClicksReachTheController) {
  DialogPtr d = Open(2);
  FillTree(*d);
  CheckTreeCtrl* tree = d->tree;
  // Drops the calls made while opening, so the counts below start from zero.
  Transport().ClearCalls();

  // The left half of the picture toggles (and selects), the right half only selects.
  ClickAt(tree, PicturePoint(tree, d->FindNode(4)->GetId(), true));
  ASSERT_EQ(ControllerCalls("backupsel.OnNodeChecked").size(), 1u);
  EXPECT_EQ(ControllerCalls("backupsel.OnNodeChecked")[0].Int("nodeID"), 4);
  EXPECT_EQ(tree->GetSelection(), d->FindNode(4)->GetId());
  ClickAt(tree, PicturePoint(tree, d->FindNode(7)->GetId(), false));
  // Still one, the call of the first click: the right half must not toggle.
  EXPECT_EQ(ControllerCalls("backupsel.OnNodeChecked").size(), 1u);
  const auto selected = ControllerCalls("backupsel.OnSelectedNodeChanged");
  // Only the last call is looked at, since the earlier click has sent its own selection change.
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected.back().Int("nodeID"), 7);

  // Unchecking a restricted backup folder asks first; No sends nothing.
  const wxPoint banana = PicturePoint(tree, d->FindNode(6)->GetId(), true);
  wxTEST_DIALOG(ClickAt(tree, banana),
                ExpectMessage(wxID_NO, T::kConfirmCaption, "Are you sure you no longer want to backup Banana?"));
  EXPECT_EQ(ControllerCalls("backupsel.OnNodeChecked").size(), 1u);
  wxTEST_DIALOG(ClickAt(tree, banana), wxExpectModal<wxMessageDialog>(wxID_YES));
  // Yes adds the second call, after No had left the count at one.
  EXPECT_EQ(ControllerCalls("backupsel.OnNodeChecked").size(), 2u);

  // Opening a folder that shows its placeholder asks for its children.
  tree->Expand(d->FindNode(4)->GetId());
  ASSERT_EQ(ControllerCalls("backupsel.ExpandPlaceholderParent").size(), 1u);
  EXPECT_EQ(ControllerCalls("backupsel.ExpandPlaceholderParent")[0].Int("nodeID"), 4);
  // The placeholder is removed as soon as the request is sent. The folder stays empty because the
  // fake sends no children back.
  EXPECT_EQ(tree->GetChildrenCount(d->FindNode(4)->GetId(), false), 0u);

  // The two lists: a click on a row's picture sends its name.
  d->SelectTreeNode(5);
  // Both lists need the backup view, and the include type set next brings up the file types as
  // well.
  d->SetBackupView(1);
  d->SetBackupOptionsIncludeType(0, true);
  d->UpdateFileTypeCount(".txt", 1, 1200, nullptr);
  d->fileTypes->RefreshIfPending();
  ProcessPendingEvents();
  // The tuple type is written out so that the two different list classes are both taken as
  // wxListCtrl pointers in one loop.
  for (auto [list, method, name] :
       {std::tuple<wxListCtrl*, const char*, const char*>{d->selectedFiles, "backupsel.OnFileChecked", "notes.txt"},
        {d->fileTypes, "backupsel.OnFileTypeChecked", ".txt"}}) {
    // Row 0 is notes.txt in one list and .txt in the other. The click goes to the middle of the
    // picture, because the text is not what toggles a row.
    wxRect row;
    ASSERT_TRUE(list->GetSubItemRect(0, 0, row, wxLIST_RECT_ICON));
    ClickAt(list, wxPoint(row.x + row.width / 2, row.y + row.height / 2));
    const auto calls = ControllerCalls(method);
    ASSERT_EQ(calls.size(), 1u) << method;
    EXPECT_EQ(calls[0].String("filename"), name);
  }
}

// Walks through the view kinds first, then the file-type box, and last the option controls, whose
// changes must reach the controller for the selected node.
TEST_F(SelectionDialogTest, PanelsFollowTheViewKindAndTheOptionsGoToTheController) {
  DialogPtr d = Open(2);
  FillTree(*d);
  d->SelectTreeNode(5);
  struct Kind {
    int view;
    wxWindow* panel;
    const char* shot;
  } kinds[] = {
      {0, d->infoPanel, "panel-information"},         {3, d->infoPanel, "panel-all-folders"},
      {4, d->addSharePanel, "panel-add-share"},       {5, d->childPanel, "panel-child-folder"},
      {6, d->excludedPanel, "panel-excluded-folder"}, {1, d->optionsPanel, "panel-backup-options"},
  };
  // Set before the loop, so the reason is known when kind 6 shows the excluded panel.
  d->SetBackupOptionsExcludedReason(8);
  for (const Kind& k : kinds) {
    d->SetBackupView(k.view);
    EXPECT_EQ(d->CurrentPanel(), k.panel) << k.view;
    EXPECT_TRUE(k.panel->IsShown());
    EXPECT_FALSE(d->loginPanel->IsShown());  // no shares on this service
    EXPECT_EQ(d->selectedFiles->IsShownOnScreen(), k.view == 1 || k.view == 5 || k.view == 6) << k.view;
    TakeScreenshot(d.get(), kArea, k.shot);
  }
  // A find result of 0 means the label begins with these words; the rest of the text is left open.
  EXPECT_EQ(d->infoPanel->text->GetLabel().utf8_string().find("The All Folders list"), 0u);
  EXPECT_EQ(d->excludedPanel->text->GetLabel().utf8_string().find("This folder will not be backed up because it is "
                                                                  "excluded"),
            0u);

  // The file-type box: shown for the include types 0 and 1, kept by kind 1, hidden by the others.
  d->SetBackupOptionsIncludeType(1, true);
  EXPECT_TRUE(d->FileTypesShown());
  EXPECT_EQ(d->fileTypesCaption->GetLabel(), T::kTypesToExclude);
  // GROUP-5 stands for a group of types rather than one extension. It is unchecked below, and only
  // such groups are stored: .txt and .jpg must not appear among them.
  d->UpdateFileTypeCount("GROUP-5", 2, 3000, nullptr);
  d->UpdateFileTypeCount(".txt", 1, 1200, nullptr);
  d->UpdateFileTypeCount(".jpg", 2, 3000, nullptr);
  d->UpdateFileTypeChecked("GROUP-5", 0);
  d->fileTypes->RefreshIfPending();
  ConfigStringArray unchecked("uncheckedGroups");
  d->fileTypes->StoreUncheckedGroups(unchecked);
  ASSERT_EQ(unchecked.value.Count(), 1);
  EXPECT_STREQ(unchecked.value.Get(0).c_str(), "GROUP-5");
  TakeScreenshot(d.get(), kArea, "file-types");
  d->SetBackupView(1);
  EXPECT_TRUE(d->FileTypesShown());
  d->SetBackupView(5);
  EXPECT_FALSE(d->FileTypesShown());

  // Choosing in the panel sends the new options for the selected folder.
  d->SetBackupView(1);
  // Starts from include type 2 so that the choice of 3 is a real change; the calls are cleared
  // after it to leave only the one under test.
  d->SetBackupOptionsIncludeType(2, true);
  Transport().ClearCalls();
  BackupSelectionPanel* panel = d->optionsPanel;
  panel->choice->SetSelection(3);
  // SetSelection sends no event by itself, so the one a person's choice would cause is built by
  // hand and given to the control's handler.
  wxCommandEvent choice(wxEVT_CHOICE, panel->choice->GetId());
  choice.SetEventObject(panel->choice);
  panel->choice->GetEventHandler()->ProcessEvent(choice);
  // Include type 3 rules out sub-folders, so the box is both cleared and disabled, and the call
  // carries false.
  EXPECT_FALSE(panel->subfolders->IsEnabled());
  EXPECT_FALSE(panel->subfolders->GetValue());
  auto calls = ControllerCalls("backupsel.OnBackupOptionsChanged");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Int("nodeID"), 5);
  EXPECT_EQ(calls[0].Int("includeType"), 3);
  EXPECT_FALSE(calls[0].Bool("includeSubdirs"));

  // The radio button sends include type 4, which has no entry in the choice, and takes the choice
  // and the advanced button out of use.
  panel->doNotBackup->SetValue(true);
  wxCommandEvent radio(wxEVT_RADIOBUTTON, panel->doNotBackup->GetId());
  radio.SetEventObject(panel->doNotBackup);
  panel->doNotBackup->GetEventHandler()->ProcessEvent(radio);
  EXPECT_FALSE(panel->advanced->IsShown());
  EXPECT_FALSE(panel->choice->IsEnabled());
  calls = ControllerCalls("backupsel.OnBackupOptionsChanged");
  // Calls add up since the last clear, so the new one is at index 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Int("includeType"), 4);

  d->SetBackupView(5);
  d->childPanel->exclude->SetValue(true);
  wxCommandEvent exclude(wxEVT_CHECKBOX, d->childPanel->exclude->GetId());
  exclude.SetEventObject(d->childPanel->exclude);
  // The event carries the checked state in its integer, and a hand-made event starts with 0,
  // meaning unchecked.
  exclude.SetInt(1);
  d->childPanel->exclude->GetEventHandler()->ProcessEvent(exclude);
  calls = ControllerCalls("backupsel.OnFolderExcludedChanged");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].Bool("excluded"));
}

// Runs the share login and the adding of a share on three services: one without shares, one that
// refuses the connection and one that accepts it.
TEST_F(SelectionDialogTest, SharesOnlyOnAServiceOfPlatformZero) {
  struct Case {
    int platform;
    bool loginShown;
    bool connects;  // the service connects the share
    std::vector<std::string> netCalls;
  } cases[] = {
      {2, false, true, {}},
      {0, true, false, {"mgr.NetCancelConnection", "mgr.NetAddConnection"}},
      {0, true, true, {"mgr.NetCancelConnection", "mgr.NetAddConnection"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("platform " + std::to_string(c.platform) + (c.connects ? " connects" : " refuses"));
    Transport().Script("mgr.NetAddConnection", ScriptedAnswer::Return(c.connects));
    Transport().Script("mgr.NetCancelConnection", ScriptedAnswer::Return(0));
    DialogPtr d = Open(c.platform);
    // The share hangs below a group of type 6, and on platform 0 selecting it makes the dialog
    // treat it as a network share.
    d->AddFolderTreeNode(1, 0, 6, "Network Shares", "", true, 0, 0, "");
    d->AddFolderTreeNode(2, 1, 7, "share", "\\\\server\\share", false, 3, 0, "");
    d->SelectTreeNode(2);
    d->SetBackupView(1);
    d->SetBackupOptionsNetworkShareLogin("alice", "secret");
    EXPECT_EQ(d->loginPanel->IsShown(), c.loginShown);
    EXPECT_EQ(d->IsNetworkShareSelected(), c.platform == 0);
    if (c.loginShown) TakeScreenshot(d.get(), kArea, "panel-share-login");

    Transport().ClearCalls();
    // Keeps the calls whose names begin with "mgr.Net", in order, so that think calls and other
    // traffic do not disturb the comparison.
    const auto netCalls = [&] {
      std::vector<std::string> m;
      for (const std::string& name : Transport().Methods())
        if (name.rfind("mgr.Net", 0) == 0) m.push_back(name);
      return m;
    };
    // Platform 2 counts as failing although its fake would accept the connection: the dialog must
    // report an error there without making any network call.
    const bool works = c.platform == 0 && c.connects;
    wxCommandEvent test(wxEVT_BUTTON, selection_ids::kTestLogin);
    if (works) {
      d->loginPanel->test->GetEventHandler()->ProcessEvent(test);
    } else {
      wxTEST_DIALOG(d->loginPanel->test->GetEventHandler()->ProcessEvent(test),
                    ExpectMessage(wxID_OK, T::kNetworkError, T::kTestLoginFailed));
    }
    // The old connection is cancelled before the new one is added, in this order, even when the
    // new one is then refused.
    EXPECT_EQ(netCalls(), c.netCalls);
    if (c.platform == 0) {
      const RecordedCall add = Transport().CallsOf("mgr.NetAddConnection").at(0);
      EXPECT_EQ(add.String("path"), "\\\\server\\share");
      EXPECT_EQ(add.String("username"), "alice");
      EXPECT_EQ(add.String("password"), "secret");
    }
    // The login is passed to the controller only after the connection has worked.
    EXPECT_EQ(ControllerCalls("backupsel.UpdateNetworkShare").size(), works ? 1u : 0u);

    // Adding a share: nothing without a path; a refused login says so and sends nothing.
    Transport().ClearCalls();
    d->SetBackupView(4);
    // A path of blanks counts as empty: no network call and no message.
    d->addSharePanel->uncPath->ChangeValue("   ");
    wxCommandEvent add(wxEVT_BUTTON, selection_ids::kAddShare);
    d->addSharePanel->add->GetEventHandler()->ProcessEvent(add);
    EXPECT_TRUE(netCalls().empty());
    // The two trailing blanks must be trimmed, so the controller receives the path ending in
    // "photos".
    d->addSharePanel->uncPath->ChangeValue("\\\\nas\\photos  ");
    if (works) {
      d->addSharePanel->add->GetEventHandler()->ProcessEvent(add);
    } else {
      wxTEST_DIALOG(d->addSharePanel->add->GetEventHandler()->ProcessEvent(add),
                    ExpectMessage(wxID_OK, T::kNetworkError, T::kAddShareFailed));
    }
    const auto added = ControllerCalls("backupsel.AddNetworkShare");
    ASSERT_EQ(added.size(), works ? 1u : 0u);
    if (works) {
      EXPECT_EQ(added[0].String("path"), "\\\\nas\\photos");
    }

    // A login edited but not tested is kept when the job is fetched.
    if (c.platform == 0) {
      d->SetBackupView(1);
      Transport().ClearCalls();
      // The letter is typed with a simulated key because ChangeValue sends no text event, and the
      // panel has to notice the edit as it would from a person.
      d->loginPanel->username->SetFocus();
      wxUIActionSimulator sim;
      sim.Text("b");
      ProcessPendingEvents();
      ASSERT_TRUE(d->loginPanel->Edited());
      // A minimal job is enough, since only the order of the calls is checked.
      Transport().ScriptOnce("backupsel.CreateBackupJobConfig", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                               r.AddParam("configuration", "<BackupJobConfig/>");
                             }));
      d->CreateBackupJobConfig();
      // The edited login has to be sent before the job is fetched, or the job would be built from
      // the old one. Other calls in between are ignored.
      const std::vector<std::string> methods = Transport().Methods();
      std::vector<std::string> order;
      for (const std::string& m : methods)
        if (m == "backupsel.UpdateNetworkShare" || m == "backupsel.CreateBackupJobConfig") order.push_back(m);
      EXPECT_EQ(order, (std::vector<std::string>{"backupsel.UpdateNetworkShare", "backupsel.CreateBackupJobConfig"}));
    }
  }
}

// Opens the advanced options from the panel, fills them in while they are modal, and compares what
// is sent after OK and after Cancel.
TEST_F(SelectionDialogTest, AdvancedOptionsSendTheNormalisedPathAndTheWildcards) {
  // The options the service already holds: the dialog must show them before they are changed. The
  // file wildcards are empty, and unchanged files are marked for backup.
  Transport().Script("backupsel.GetBackupAdvancedOptions", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                       r.AddParam("path", "/old/");
                       KestrelStringArray folders;
                       folders.Add("cache");
                       r.AddParam("folderWildcards", KXRValue(folders));
                       r.AddParam("fileWildcards", KXRValue(KestrelStringArray()));
                       r.AddParam("backupUnchanged", true);
                     }));
  struct Case {
    int jobType;
    int platform;
    const char* typedPath;
    const char* sentPath;
    const char* sentFolder;
    const char* shot;
  } cases[] = {
      {0, 2, "backups\\photos", "/backups/photos/", "Temp/*", "advanced-options"},
      {0, 0, "//a//b", "/a/b/", "Temp\\*", nullptr},
      {1, 2, nullptr, "/", "Temp/*", "advanced-options-other-job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typedPath ? c.typedPath : "mode 1");
    // Set before Open, because Init takes the job as it is at that moment.
    job_.backupJobType.value = BackupJobType(c.jobType);
    DialogPtr d = Open(c.platform);
    FillTree(*d);
    d->SelectTreeNode(5);
    d->SetBackupView(1);
    Transport().ClearCalls();
    wxCommandEvent press(wxEVT_BUTTON, selection_ids::kAdvanced);
    // Runs inside the modal dialog, after it has been filled from the service and before it is
    // closed with OK.
    const auto fill = [&](KDMBackupAdvancedOptionsDialog& a) {
      EXPECT_EQ(a.Mode(), c.jobType == 0 ? 0 : 1);
      EXPECT_EQ(a.folderWildcards->GetValue(), "cache");
      // The two modes exclude each other's control: the remote path exists only for job type 0 and
      // the unchanged box only for the other, so each is tested for null where it is absent.
      if (c.jobType == 0) {
        EXPECT_EQ(a.remotePath->GetValue(), "/old/");
        EXPECT_EQ(a.unchanged, nullptr);
        a.remotePath->ChangeValue(c.typedPath);
      } else {
        EXPECT_EQ(a.remotePath, nullptr);
        EXPECT_TRUE(a.unchanged->GetValue());
      }
      // Both kinds of line end are used, and the folder text also ends in a blank line.
      a.folderWildcards->ChangeValue("Temp/*\r\n\r\n");
      a.fileWildcards->ChangeValue("*.tmp\n*.bak");
    };
    const std::string shot = c.shot ? c.shot : "advanced-options-platform-0";
    wxTEST_DIALOG(d->optionsPanel->advanced->GetEventHandler()->ProcessEvent(press),
                  ExpectModalShot<KDMBackupAdvancedOptionsDialog>(wxID_OK, kArea, shot, fill));
    EXPECT_EQ(ControllerCalls("backupsel.GetBackupAdvancedOptions").at(0).Int("nodeID"), 5);
    const auto sent = ControllerCalls("backupsel.OnBackupAdvancedOptionsChanged");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].String("path"), c.sentPath);
    // The wildcards travel as arrays, so they are looked for in the raw text of the call.
    EXPECT_NE(sent[0].text.find(c.sentFolder), std::string::npos) << sent[0].text;
    EXPECT_NE(sent[0].text.find("*.bak"), std::string::npos);
    // For job type 0 the value sent is false although the service had answered true, as that mode
    // has no box for it.
    EXPECT_EQ(sent[0].Bool("backupUnchanged"), c.jobType != 0);

    // Cancel sends nothing.
    Transport().ClearCalls();
    // No fill function is passed, and the options are still fetched to open the dialog; only the
    // call that stores them must be missing.
    wxTEST_DIALOG(d->optionsPanel->advanced->GetEventHandler()->ProcessEvent(press),
                  ExpectModalShot<KDMBackupAdvancedOptionsDialog>(wxID_CANCEL, kArea, shot + "-cancel"));
    EXPECT_TRUE(ControllerCalls("backupsel.OnBackupAdvancedOptionsChanged").empty());
  }
}

// Two ways of losing the controller end the dialog alike but call different handlers: an
// unreachable service counts as dropped, a handle the service no longer knows as taken over.
TEST_F(SelectionDialogTest, ALinkThatDropsEndsTheDialogAsCancelled) {
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    bool dropped, takenOver;
  } cases[] = {
      {"service unreachable", ScriptedAnswer::Unreachable(), true, false},
      {"handle gone", ScriptedAnswer::Fault(xBadObjectHandle, "Bad object handle"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Thinking succeeds at first. With the failure in place from the start, the dialog could end
    // before its handlers are set.
    Transport().Script("backupsel.Think", ScriptedAnswer::Value([](KXRMethodResponse&) {}));
    DialogPtr d = Open(2);
    bool dropped = false, takenOver = false;
    d->SetLinkHandlers({[&] { takenOver = true; }, [&] { dropped = true; }});
    // Makes sure a good pass has happened, so the link is lost under a dialog that was already
    // working.
    ASSERT_TRUE(Transport().WaitFor("backupsel.Think"));
    Transport().Script("backupsel.Think", c.answer);
    // The failure is met on the think thread and handled on the main thread, so events have to be
    // pumped until the dialog hides itself.
    EXPECT_TRUE(PumpUntil([&] { return !d->IsShown(); }));
    EXPECT_EQ(d->GetReturnCode(), wxID_CANCEL);
    EXPECT_FALSE(d->IsRunning());
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(takenOver, c.takenOver);
    // Deleted here while the two flags, which the handlers hold by reference, still exist. The
    // controller's handle is given back even after a lost link, exactly once.
    d.reset();
    EXPECT_EQ(Transport().Count("backupsel.Delete"), 1);
    Transport().ClearCalls();
  }
}

// Two dialogs each leave a different group open and the setting is read after they close; a third
// then starts from what was remembered.
TEST_F(SelectionDialogTest, OpensTheRememberedGroupOrTheInitialPath) {
  {
    DialogPtr d = Open(2);
    FillTree(*d);
    d->tree->Collapse(d->FindNode(2)->GetId());
    d->tree->Expand(d->FindNode(1)->GetId());  // Other Users, type 2
  }
  // Read after the dialog is gone. The default of -1 would show that nothing had been stored.
  EXPECT_EQ(settings_.GetInt(monitor_settings::kBackupSelectionExpandedNode, -1), 2);
  {
    DialogPtr d = Open(2);
    FillTree(*d);
    d->tree->Expand(d->FindNode(2)->GetId());
  }
  // The value kept for All Folders is 1, which is neither its node id 2 nor its type 4, so it must
  // not be read back as either.
  EXPECT_EQ(settings_.GetInt(monitor_settings::kBackupSelectionExpandedNode, -1), 1);

  Transport().ClearCalls();
  DialogPtr d = Open(2);
  d->AddFolderTreeNode(1, 0, 2, "Other Users", "", true, 0, 0, "");
  d->AddFolderTreeNode(2, 0, 4, "All Folders", "", true, 0, 0, "");
  // The remembered 1 from the dialog before leads to All Folders, node 2, whose children are then
  // requested.
  d->ExpandDefaultTreeNode();
  ASSERT_EQ(ControllerCalls("backupsel.ExpandPlaceholderParent").size(), 1u);
  EXPECT_EQ(ControllerCalls("backupsel.ExpandPlaceholderParent")[0].Int("nodeID"), 2);

  // An initial path takes precedence over the remembered group: the path is sent to be expanded,
  // and the count of placeholder requests stays at the one made before.
  d->initialPath = "/home/alice/photos";
  d->ExpandDefaultTreeNode();
  ASSERT_EQ(ControllerCalls("backupsel.ExpandPath").size(), 1u);
  EXPECT_EQ(ControllerCalls("backupsel.ExpandPath")[0].String("path"), "/home/alice/photos");
  EXPECT_EQ(ControllerCalls("backupsel.ExpandPlaceholderParent").size(), 1u);
}

}  // namespace
