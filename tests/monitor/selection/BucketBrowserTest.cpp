// kd-test-labels: gui
// The online-disk folder browser and the background disk lister against the recording
// fake: folders listed once each and the version archive hidden, a path found without
// listing its look-alike neighbours, the browser behind "Browse...", and the lister's
// one event whose sorted list the receiver owns.
#include <memory>
#include <string>
#include <vector>

#include "disk/vocabulary/DirectoryList.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/selection/BackgroundBucketLister.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"
#include "monitor/selection/SelectionTexts.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/selection/ListerReceiver.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

namespace T = selection_texts;
constexpr char kArea[] = "monitor-selection";
constexpr int kDisk = 12;

// A listing answer holding these entries (a trailing '/' marks a folder).
ScriptedAnswer Listing(std::vector<std::string> entries) {
  return ScriptedAnswer::Value([entries](KXRMethodResponse& r) {
    DirectoryList list;
    for (const std::string& e : entries) {
      const bool folder = !e.empty() && e.back() == '/';
      list.AddEntry(folder ? e.substr(0, e.size() - 1).c_str() : e.c_str(), folder, folder ? 0 : 5, 1700000000, 0);
    }
    r.AddParam("return", &list);
  });
}

std::vector<std::string> Children(wxTreeCtrl* tree, const wxTreeItemId& parent) {
  std::vector<std::string> texts;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie))
    texts.push_back(tree->GetItemText(c).utf8_string());
  return texts;
}

class BucketBrowserTest : public ::testing::Test {
 protected:
  std::vector<std::string> ListedPaths() {
    std::vector<std::string> paths;
    for (const RecordedCall& c : service_.Transport().CallsOf("mgr.GetDirectoryListing")) {
      EXPECT_EQ(c.Int("bucketID"), kDisk);
      paths.push_back(c.String("path"));
    }
    return paths;
  }
  RecordingService service_;
};

TEST_F(BucketBrowserTest, FoldersAreListedOnceAndTheArchiveStaysHidden) {
  ScriptedTransport& t = service_.Transport();
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/a/", "/ab/", "/~VersionArchive/", "/~other/", "/file.txt"}));
  BucketBrowserDialog dialog(nullptr, wxID_ANY, T::kChooseRemoteBackupPath, T::kChooseRemoteBackupText);
  dialog.SetManager(&service_.Proxy(), kDisk);
  BucketBrowserTreeCtrl* tree = dialog.tree;
  EXPECT_EQ(Children(tree, tree->GetRootItem()), (std::vector<std::string>{"a", "ab", "~other"}));
  // The hidden root stands selected until a folder is: the disk's root.
  EXPECT_EQ(dialog.GetSelectedPath(), "/");

  // Finding a path below a lists a only, never ab.
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/a/x/", "/a/y/"}));
  const wxTreeItemId x = tree->FindPath(tree->GetRootItem(), "/a/x");
  ASSERT_TRUE(x.IsOk());
  EXPECT_EQ(tree->PathOf(x), "/a/x");
  EXPECT_EQ(ListedPaths(), (std::vector<std::string>{"", "/a"}));
  EXPECT_FALSE(tree->FindPath(tree->GetRootItem(), "/a/z").IsOk());

  // Opening a folder lists it the first time only.
  const wxTreeItemId ab = tree->FindPath(tree->GetRootItem(), "/ab");
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/ab/deep/"}));
  tree->Expand(ab);
  tree->Collapse(ab);
  tree->Expand(ab);
  EXPECT_EQ(Children(tree, ab), (std::vector<std::string>{"deep"}));
  EXPECT_EQ(ListedPaths(), (std::vector<std::string>{"", "/a", "/ab"}));

  tree->SelectItem(x);
  EXPECT_EQ(dialog.GetSelectedPath(), "/a/x");
  EXPECT_EQ(tree->GetName(), "treeCtrl");
  TakeScreenshot(&dialog, kArea, "folder-browser");

  // A listing that fails is shown; the folders added so far stay.
  t.ScriptOnce("mgr.GetDirectoryListing", ScriptedAnswer::Fault(xHTTPBadResult, "The storage server refused"));
  wxTEST_DIALOG(tree->Expand(tree->FindPath(tree->GetRootItem(), "/a/y")),
                ExpectModalShot<wxDialog>(wxID_OK, kArea, "folder-browser-listing-failed"));
  EXPECT_EQ(Children(tree, tree->GetRootItem()).size(), 3u);
}

TEST_F(BucketBrowserTest, BrowseFillsTheRemotePath) {
  ScriptedTransport& t = service_.Transport();
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/backups/"}));
  t.ScriptOnce("mgr.GetDirectoryListing", Listing({"/backups/photos/"}));
  KDMBackupAdvancedOptionsDialog options(nullptr, T::kAdvancedTitle, wxDefaultPosition, wxSize(400, 500));
  options.CreateControls(&service_.Proxy(), kDisk, KDMBackupAdvancedOptionsDialog::kModeBackupSimple);
  options.remotePath->ChangeValue("/backups/photos/");
  wxCommandEvent browse(wxEVT_BUTTON, options.browse->GetId());
  wxTEST_DIALOG(
      options.browse->GetEventHandler()->ProcessEvent(browse),
      ExpectModalShot<BucketBrowserDialog>(wxID_OK, kArea, "folder-browser-from-options", [](BucketBrowserDialog& b) {
        EXPECT_EQ(b.GetTitle(), T::kChooseRemoteBackupPath);
        // The field's path is the one selected.
        EXPECT_EQ(b.GetSelectedPath(), "/backups/photos");
        b.tree->SelectItem(b.tree->FindPath(b.tree->GetRootItem(), "/backups"));
      }));
  EXPECT_EQ(options.remotePath->GetValue(), "/backups");
}

TEST_F(BucketBrowserTest, ListerPostsTheSortedListOnceToItsOwner) {
  FoundBucketList disks;
  for (const char* name : {"Photos", "Archive", "music"}) {
    auto* d = new FoundBucketInfo;
    d->displayName = name;
    disks.AddTail(d);
  }
  const std::string xml = BucketListToXML(kBucketListRoot, disks).c_str();
  disks.RemoveAll(true);

  struct Case {
    const char* what;
    ScriptedAnswer answer;
    bool stopAtOnce;
    int events;
    std::string names;  // "-": a null list
  } cases[] = {
      {"a list", ScriptedAnswer::Return(xml.c_str()), false, 1, "Archive Photos music "},
      {"a failure", ScriptedAnswer::Fault(xHTTPBadResult, "account service down"), false, 1, "-"},
      {"stopped before the answer", ScriptedAnswer::Return(xml.c_str()), true, 0, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopAtOnce) c.answer.delayMilliseconds = 300;
    service_.Transport().Script("mgr.GetBucketList", c.answer);
    ListerReceiver receiver;
    {
      BackgroundBucketLister lister(&service_.Proxy(), &receiver);
      lister.Start();
      if (c.stopAtOnce) lister.RequestStop();
      lister.Join();
    }
    ProcessPendingEvents();
    EXPECT_EQ(receiver.events, c.events);
    if (c.events == 0) continue;
    if (c.names == "-") {
      EXPECT_EQ(receiver.lists[0], nullptr);
      continue;
    }
    ASSERT_NE(receiver.lists[0], nullptr);
    std::string names;
    for (FoundBucketInfo* d = receiver.lists[0]->First(); d; d = FoundBucketList::Next(d))
      names += std::string(d->displayName.c_str()) + " ";
    EXPECT_EQ(names, c.names);
  }
}

// A receiver that goes before it handled the list (a dialog closed meanwhile) deletes the
// queued event, and the list with it: LeakSanitizer finds nothing left.
TEST_F(BucketBrowserTest, AListQueuedToAReceiverThatGoesIsFreedWithIt) {
  FoundBucketList disks;
  auto* d = new FoundBucketInfo;
  d->displayName = "Photos";
  disks.AddTail(d);
  service_.Transport().Script("mgr.GetBucketList",
                              ScriptedAnswer::Return(BucketListToXML(kBucketListRoot, disks).c_str()));
  disks.RemoveAll(true);
  auto receiver = std::make_unique<ListerReceiver>();
  {
    BackgroundBucketLister lister(&service_.Proxy(), receiver.get());
    lister.Start();
    lister.Join();
  }
  receiver.reset();  // its pending event goes with it
  ProcessPendingEvents();
  EXPECT_EQ(service_.Transport().Count("mgr.GetBucketList"), 1);
}

}  // namespace
