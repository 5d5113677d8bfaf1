// kd-test-labels: gui
// The online-disk folder browser over a real disk manager on a disk of s3rver: the
// disk's folders without its version archive, a path found below a folder without
// listing the folder whose name it starts with; the background lister's sorted list of
// the account's disks from the account-service stand-in and s3rver.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "monitor/selection/BackgroundBucketLister.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/selection/SelectionTexts.h"
#include "tests/monitor/selection/ListerReceiver.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/service/manager/DiskManagerFixture.h"
#include "tests/support/gui/GuiTest.h"

namespace {

namespace T = selection_texts;

// Owns the disk manager a test creates, so that it is shut down even when an assertion ends the
// test early.
class BucketBrowserDiskTest : public DiskManagerFixture {
 protected:
  // The manager goes first because it works on what the base fixture set up; the base is torn down
  // only after it is gone. A test that failed before creating one leaves the pointer null.
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    DiskManagerFixture::TearDown();
  }

  std::unique_ptr<KestrelDiskManager> manager_;
};

// Sorting takes the listing order of the storage server out of the comparison. The order is by
// bytes, which puts "~other" after the letters.
std::vector<std::string> SortedChildren(wxTreeCtrl* tree, const wxTreeItemId& parent) {
  std::vector<std::string> texts;
  wxTreeItemIdValue cookie;
  for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk(); c = tree->GetNextChild(parent, cookie))
    texts.push_back(tree->GetItemText(c).utf8_string());
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST_F(BucketBrowserDiskTest, ShowsTheDisksFoldersWithoutItsArchive) {
  manager_ = NewDiskManager();
  manager_->SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
  manager_->Startup();
  const int id = config_->bucketID.value;
  KestrelDiskBase& disk = *manager_->FindBucketManager(id)->Disk();
  // "/a" is a prefix of "/ab" without being its parent, and both hold an x, so a search by bare
  // prefix would go wrong here. "/~other" shows that a leading tilde alone does not hide a folder.
  for (const char* folder : {"/a", "/ab", "/a/x", "/ab/x", "/~VersionArchive", "/~other"})
    disk.CreateDirectory(folder, 0);

  BucketBrowserDialog dialog(nullptr, wxID_ANY, T::kChooseRemoteSyncPath, T::kChooseRemoteSyncText);
  dialog.SetManager(manager_.get(), id);
  BucketBrowserTreeCtrl* tree = dialog.tree;
  EXPECT_EQ(SortedChildren(tree, tree->GetRootItem()), (std::vector<std::string>{"a", "ab", "~other"}));

  // The search has to open "/a" on the way, since x is not in the tree until that folder is
  // listed.
  const wxTreeItemId x = tree->FindPath(tree->GetRootItem(), "/a/x");
  ASSERT_TRUE(x.IsOk());
  EXPECT_EQ(tree->PathOf(x), "/a/x");
  // ab was never opened: it still shows only its placeholder.
  const wxTreeItemId ab = tree->FindPath(tree->GetRootItem(), "/ab");
  ASSERT_TRUE(ab.IsOk());
  // A count of one would also fit the real child x, so the missing item data below is what tells
  // the placeholder from a listed folder.
  EXPECT_EQ(tree->GetChildrenCount(ab, false), 1u);
  wxTreeItemIdValue cookie;
  EXPECT_EQ(tree->GetItemData(tree->GetFirstChild(ab, cookie)), nullptr);

  tree->SelectItem(x);
  EXPECT_EQ(dialog.GetSelectedPath(), "/a/x");
  TakeScreenshot(&dialog, "monitor-selection", "folder-browser-disk");
}

TEST_F(BucketBrowserDiskTest, ListerSortsTheAccountsDisksByName) {
  const std::string prefix = "kd2-3e2e95f5ad970eadfa7e17eaf73da97c-us/";
  std::string json = "[";
  // The names are given out of order and in mixed case. The size check puts a comma before each
  // object but the first, when the text is still just "[".
  for (const char* name : {"zeta", "Alpha", "mid"})
    json += std::string(json.size() > 1 ? ", " : "") + "{\"BucketName\": \"" + prefix + name +
            "\", \"AccountType\": \"s3shared\", \"AccessKey\": \"MANAGED\", \"SecretKey\": \"\"}";
  AccountService().Control("/control/buckets", json + "]");
  manager_ = NewDiskManager();
  manager_->SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));

  ListerReceiver receiver;
  {
    BackgroundBucketLister lister(manager_.get(), &receiver);
    lister.Start();
    // Join waits until the lister has finished, so its event is already queued on the receiver
    // when the scope ends. The handler runs only in ProcessPendingEvents below.
    lister.Join();
  }
  ProcessPendingEvents();
  // Asserted, not expected, because the next line indexes the list.
  ASSERT_EQ(receiver.events, 1);
  ASSERT_NE(receiver.lists[0], nullptr);
  std::vector<std::string> shown, files;
  for (FoundBucketInfo* d = receiver.lists[0]->First(); d; d = FoundBucketList::Next(d)) {
    shown.push_back(d->displayName.c_str());
    files.push_back(d->fileName.c_str());
  }
  // The order is that of strcmp, by bytes, so capitals come before small letters. Only the order
  // is checked, which leaves room for other disks in the list.
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end(), [](const std::string& a, const std::string& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  })) << ::testing::PrintToString(shown);
  // The file name keeps the full name from the account service, prefix included.
  for (const char* name : {"zeta", "Alpha", "mid"})
    EXPECT_NE(std::find(files.begin(), files.end(), prefix + name), files.end()) << name;
}

}  // namespace
