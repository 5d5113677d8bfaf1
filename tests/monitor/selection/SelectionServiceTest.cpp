// kd-test-labels: gui
// The backup selection dialog against a real service in process, reached through its
// local endpoint (the Unix-domain socket), on a temporary tree: the tree built from the
// controller's first events, clicks that check, exclude and pick files, the type list,
// the job that comes back; many dialogs leave no controller behind; a service that goes
// away closes the dialog as cancelled.
#include <unistd.h>
#include <wx/choice.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/GlobalConfig.h"
#include "foundation/text/KestrelFileTypes.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/endpoint/KDServiceServer.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/selection/SelectionRules.h"
#include "monitor/selection/SelectionTexts.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/selection/SelectionCodes.h"
#include "tests/link/host/InProcessService.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"

namespace {

namespace fs = std::filesystem;
// The fixture starts a service inside the test process, points the transport at its socket and
// opens real dialogs through one manager proxy. Tests drive a dialog with simulated clicks and
// then wait with PumpLong, because results come back through the event loop and not from the click
// itself. What a step achieved is read from the tree nodes and list rows, and at the end from the
// job the dialog creates. Transport, online check and hosts are shared by the whole process, so
// TearDown resets them once the dialog, a local of the test body, is gone.
constexpr char kArea[] = "monitor-selection";

// The stream is a temporary, closed at the end of the statement, so the file is complete when the
// function returns. The parent folder must exist, as an ofstream creates none.
void WriteFile(const std::string& path, size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// Runs the event loop until done() or about ten seconds have passed (the service lists
// folders on its own pace).
bool PumpLong(const std::function<bool()>& done) {
  // A round that ends with done() true returns at once, so only a condition that stays false costs
  // all five.
  for (int i = 0; i < 5; i++)
    if (PumpUntil(done)) return true;
  return false;
}

// Deletes at once. Destroy() on a top-level window would put the deletion off to idle time, and
// the controller counts below need the destructor to have run when the pointer goes out of scope.
struct DialogDeleter {
  void operator()(KDMBackupSelectionDialog* d) const { delete d; }
};
using DialogPtr = std::unique_ptr<KDMBackupSelectionDialog, DialogDeleter>;

class SelectionServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { check_ = std::make_unique<OnlineCheckStandin>(); }
  static void TearDownTestSuite() { check_.reset(); }

  void SetUp() override {
    check_->Use();

    // tree/photos/{a.jpg,b.png,notes.txt}, photos/trips/2019, photos/raw, tree/other/loose.txt
    tree_ = root_.Path() + "/tree";
    // Creates the missing parents too, so tree and photos come from this line.
    fs::create_directories(tree_ + "/photos/trips/2019");
    fs::create_directories(tree_ + "/photos/raw");
    fs::create_directories(tree_ + "/other");
    WriteFile(tree_ + "/photos/a.jpg", 100);
    WriteFile(tree_ + "/photos/b.png", 200);
    WriteFile(tree_ + "/photos/notes.txt", 300);
    WriteFile(tree_ + "/other/loose.txt", 10);

    service_ = StartInProcessService(root_.Path() + "/cache/");

    KXRTransport::UseLocalTransport(KDServiceServer::DefaultSocketPath().c_str());
    SayHello();
    // Made after the transport points at the socket, so that the retain below and the requests of
    // each dialog go to the service just started.
    manager_ = std::make_unique<KDManagerProxy>(nullptr);
    manager_->ManagerRetain();
  }
  void TearDown() override {
    // The proxy goes first, while transport and service still stand, because its end sends a
    // release request.
    manager_.reset();
    KXRTransport::ResetTransport();
    // Already null in the test that drops the service itself; resetting it again does nothing.
    service_.reset();
    KestrelOnlineCheck::ResetGlobal();
    PingwellClientSingleton::ShutdownIfStarted();
    KestrelHosts::Reset();
  }

  // Gives back a dialog that is set up but not shown, so a test can still set the initial path or
  // the link handlers. The dialog gets a raw pointer to the manager and must be gone before
  // TearDown resets it.
  DialogPtr Open() {
    DialogPtr d(new KDMBackupSelectionDialog(nullptr, wxID_ANY, selection_texts::kTitleWizard));
    d->Init(manager_.get(), job_, 1, nullptr, nullptr);
    return d;
  }

  // Asks the service's own dispatcher instead of the dialog whether the handle still resolves for
  // this user; user id 1000 is looked up as "uid:1000". The service must still be running.
  bool ControllerAlive(int handle) {
    return bool(service_->Dispatcher().FindCallable(handle, "uid:" + std::to_string(getuid())));
  }

  // The item of the folder at tree_ + path; invalid when not shown.
  static wxTreeItemId ItemOf(CheckTreeCtrl* tree, const std::string& path) {
    // Depth first over the items present now; nothing is expanded, so a folder not yet loaded is
    // not found and callers poll. It is a std::function because a lambda cannot call itself by
    // name, and each level has its own cookie, so the recursion leaves the parent's iteration
    // intact.
    std::function<wxTreeItemId(const wxTreeItemId&)> walk = [&](const wxTreeItemId& parent) -> wxTreeItemId {
      wxTreeItemIdValue cookie;
      for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie)) {
        const FolderTreeNode* node = tree->NodeOf(c);
        // An item of another type never matches, but its children are still searched, which is how
        // the walk gets through the groups to the folders.
        if (node && node->type == 7 && node->path == path) return c;
        if (wxTreeItemId found = walk(c); found.IsOk()) return found;
      }
      return wxTreeItemId();
    };
    return walk(tree->GetRootItem());
  }
  // Looks the item up afresh on each call and gives -1 while it is not shown, so a waiting test
  // goes on polling instead of reading a missing node.
  int StateOf(KDMBackupSelectionDialog& d, const std::string& path) {
    const wxTreeItemId item = ItemOf(d.tree, tree_ + path);
    return item.IsOk() ? d.tree->NodeOf(item)->checkState : -1;
  }
  static void ClickText(CheckTreeCtrl* tree, const wxTreeItemId& item) {
    tree->EnsureVisible(item);
    // EnsureVisible may scroll, so pending events run before the rectangle is measured.
    ProcessPendingEvents();
    wxRect text;
    ASSERT_TRUE(tree->GetBoundingRect(item, text, true));
    ClickAt(tree, wxPoint(text.x + text.width / 2, text.y + text.height / 2));
  }
  // The box is the item's icon, left of the text, and the tree gives no rectangle for it. The scan
  // goes right along the middle of the row until the hit test names this item's icon, then clicks
  // four pixels further in, off the edge: an icon starting at x = 40 is clicked at 44.
  static void ClickCheckBox(CheckTreeCtrl* tree, const wxTreeItemId& item) {
    tree->EnsureVisible(item);
    ProcessPendingEvents();
    wxRect text;
    ASSERT_TRUE(tree->GetBoundingRect(item, text, true));
    const int y = text.y + text.height / 2;
    for (int x = 0; x < text.x; x++) {
      int flags = 0;
      if (tree->HitTest(wxPoint(x, y), flags) == item && (flags & wxTREE_HITTEST_ONITEMICON)) {
        ClickAt(tree, wxPoint(x + 4, y));
        return;
      }
    }
    FAIL() << "no check box";
  }
  static void ClickRowPicture(wxListCtrl* list, long row) {
    wxRect icon;
    ASSERT_TRUE(list->GetSubItemRect(row, 0, icon, wxLIST_RECT_ICON));
    ClickAt(list, icon.GetPosition() + wxPoint(icon.width / 2, icon.height / 2));
  }

  // Declared first and so destroyed last: the folders outlive the members that use them.
  TestRoot root_;
  std::string tree_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> manager_;
  BackupJobConfig job_;
  static inline std::unique_ptr<OnlineCheckStandin> check_;
};

TEST_F(SelectionServiceTest, ClicksBuildTheJob) {
  DialogPtr d = Open();
  d->initialPath = tree_ + "/photos";
  d->Show();
  // The first events: the groups of this platform under the root, then the initial path.
  ASSERT_TRUE(PumpLong([&] { return d->GroupItem(4).IsOk(); }));
  EXPECT_EQ(d->tree->GetItemText(d->GroupItem(4)), "All Folders");
  ASSERT_TRUE(PumpLong([&] { return ItemOf(d->tree, tree_ + "/photos").IsOk(); }));
  const wxTreeItemId photos = ItemOf(d->tree, tree_ + "/photos");
  // The item can be there before it is selected, hence a wait of its own.
  ASSERT_TRUE(PumpLong([&] { return d->tree->GetSelection() == photos; }));

  // Open photos: its folders arrive sorted.
  d->tree->Expand(photos);
  ASSERT_TRUE(PumpLong([&] { return ItemOf(d->tree, tree_ + "/photos/trips").IsOk(); }));
  // raw sorts before trips, so once trips is shown raw needs no wait.
  EXPECT_TRUE(ItemOf(d->tree, tree_ + "/photos/raw").IsOk());

  // Check photos: it turns checked, every folder above it partial.
  ClickCheckBox(d->tree, photos);
  ASSERT_TRUE(PumpLong([&] { return StateOf(*d, "/photos") == kFolderBackupAll; }));
  EXPECT_EQ(d->tree->GetItemImage(photos), selection::NodeImage(7, kFolderBackupAll, 0));
  // Climbs from the parent of photos to the first item that is not of type 7, the group, so the
  // folders above the test tree are checked as well.
  for (wxTreeItemId up = d->tree->GetItemParent(photos); d->tree->NodeOf(up)->type == 7;
       up = d->tree->GetItemParent(up)) {
    EXPECT_EQ(d->tree->NodeOf(up)->checkState, kFolderHoldsBackup) << d->tree->NodeOf(up)->path;
    EXPECT_EQ(d->tree->GetItemImage(up), selection::NodeImage(7, kFolderHoldsBackup, 0));
  }

  // Exclude raw with the child-folder panel's check box.
  ClickText(d->tree, ItemOf(d->tree, tree_ + "/photos/raw"));
  // The panel follows the selected folder: one below a checked folder gets the child panel, the
  // checked folder itself the options panel. It must be current before its box can be clicked.
  ASSERT_TRUE(PumpLong([&] { return d->CurrentPanel() == d->childPanel; }));
  ClickAt(d->childPanel->exclude, wxPoint(8, d->childPanel->exclude->GetSize().y / 2));
  ASSERT_TRUE(PumpLong([&] { return StateOf(*d, "/photos/raw") == kFolderExcludedByList; }));
  // Read without a wait: by the time raw is excluded, photos must already have gone from fully
  // backed up to restricted.
  EXPECT_EQ(StateOf(*d, "/photos"), kFolderBackupRestricted);

  // Only certain types of photos: the type list follows; check .jpg.
  ClickText(d->tree, photos);
  ASSERT_TRUE(PumpLong([&] { return d->CurrentPanel() == d->optionsPanel; }));
  d->optionsPanel->choice->SetSelection(1);
  // SetSelection on a wxChoice sends no event, so the one a user's choice would cause is built and
  // sent by hand.
  wxCommandEvent choose(wxEVT_CHOICE, d->optionsPanel->choice->GetId());
  choose.SetEventObject(d->optionsPanel->choice);
  d->optionsPanel->choice->GetEventHandler()->ProcessEvent(choose);
  ASSERT_TRUE(PumpLong([&] { return d->FileTypesShown() && d->fileTypes->Rows().Find(".jpg"); }));
  EXPECT_NE(d->fileTypes->Rows().Find(".png"), nullptr);
  // Find gives the row but not its position, which the click needs.
  long jpg = -1;
  for (size_t i = 0; i < d->fileTypes->Rows().Count(); i++)
    if (d->fileTypes->Rows().At(i)->name == ".jpg") jpg = long(i);
  ClickRowPicture(d->fileTypes, jpg);
  ASSERT_TRUE(PumpLong([&] { return d->fileTypes->Rows().Find(".jpg")->checkState == kTypeChecked; }));

  // One file of other.
  ClickText(d->tree, ItemOf(d->tree, tree_ + "/other"));
  ASSERT_TRUE(PumpLong([&] { return d->selectedFiles->Rows().Count() == 1; }));
  EXPECT_EQ(d->selectedFiles->Rows().At(0)->name, "loose.txt");
  ClickRowPicture(d->selectedFiles, 0);
  ASSERT_TRUE(PumpLong([&] { return d->selectedFiles->Rows().At(0)->checkState == kFileBackedUp; }));
  TakeScreenshot(d.get(), kArea, "selection-dialog-service");

  // OK: the job holds what was clicked.
  const std::unique_ptr<BackupJobConfig> job = d->CreateBackupJobConfig();
  // The map points into the job's own folder entries and is valid only while the job lives.
  std::map<std::string, const BackupDirectoryConfig*> folders;
  for (const BackupDirectoryConfig* f : job->backupDirectories) folders[f->directoryName.value.c_str()] = f;
  // Only photos and other have entries. The excluded raw is in the exclude list of photos, and the
  // partial folders above leave nothing.
  ASSERT_EQ(folders.size(), 2u);
  const BackupDirectoryConfig* photosJob = folders[tree_ + "/photos"];
  const BackupDirectoryConfig* other = folders[tree_ + "/other"];
  // A missing folder shows up here as null, because operator[] adds an empty entry for an unknown
  // key.
  ASSERT_TRUE(photosJob && other);
  EXPECT_EQ(photosJob->includeType.value, itListedTypes);
  // The same field holds extensions for listed types and file names for a list of files.
  EXPECT_NE(photosJob->fileList.value.IndexOf(".jpg"), -1);
  EXPECT_NE(photosJob->excludeDirectories.value.IndexOf((tree_ + "/photos/raw").c_str()), -1);
  EXPECT_EQ(other->includeType.value, listOfFiles);
  EXPECT_NE(other->fileList.value.IndexOf("loose.txt"), -1);
}

TEST_F(SelectionServiceTest, ClosedDialogsLeaveNoControllerAtTheService) {
  std::vector<int> handles;
  for (int i = 0; i < 50; i++) {
    DialogPtr d = Open();
    handles.push_back(d->ControllerHandle());
    // Shows that the handle was real, without which the check after the loop would prove nothing.
    // The dialog is never shown: Init alone makes the controller, and the end of each turn must
    // release it.
    ASSERT_TRUE(ControllerAlive(handles.back()));
  }
  for (int handle : handles) EXPECT_FALSE(ControllerAlive(handle)) << handle;
}

TEST_F(SelectionServiceTest, AServiceThatGoesAwayClosesTheDialogAsCancelled) {
  DialogPtr d = Open();
  bool dropped = false;
  d->SetLinkHandlers({{}, [&] { dropped = true; }});
  d->Show();
  // Waits for the first events, so the link is known to work before it is cut.
  ASSERT_TRUE(PumpLong([&] { return d->GroupItem(4).IsOk(); }));
  service_.reset();
  ASSERT_TRUE(PumpLong([&] { return !d->IsShown(); }));
  EXPECT_EQ(d->GetReturnCode(), wxID_CANCEL);
  EXPECT_FALSE(d->IsRunning());
  EXPECT_TRUE(dropped);
}

}  // namespace
