// kd-test-labels: gui
// The keyboard in the backup selection windows: Tab goes through each in reading order,
// one stop per control a person can see and use, out of the tree and the lists and back
// to the first; every labelled control has a mnemonic of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backup/search/KFoundBackupFileList.h"
#include "config/BackupJobConfig.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/selection/KDMBackupAdvancedOptionsDialog.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/selection/SelectionTexts.h"
#include "monitor/settings/GenericConfiguration.h"
#include "service/surface/LinkRecordLists.h"
#include "tests/monitor/ui/KeyboardRules.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

namespace T = selection_texts;
constexpr int kDisk = 12;

ScriptedAnswer Listing(std::vector<std::string> folders) {
  return ScriptedAnswer::Value([folders](KXRMethodResponse& r) {
    DirectoryList list;
    for (const std::string& f : folders) list.AddEntry(f.c_str(), true, 0, 1700000000, 0);
    r.AddParam("return", &list);
  });
}

class SelectionKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t().Script("backupsel.Create", ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 77); }));
    t().Script("mgr.GetDirectoryListing", Listing({"/backups", "/photos"}));
  }
  ScriptedTransport& t() { return service_.Transport(); }

  // The selection dialog of a job of that type with a folder of All Folders selected,
  // showing the view kind.
  std::unique_ptr<wxDialog> Selection(int jobType, int view) {
    BackupJobConfig job;
    job.backupJobType.value = BackupJobType(jobType);
    auto d = std::make_unique<KDMBackupSelectionDialog>(nullptr, wxID_ANY, T::kTitleConfigure);
    d->Init(&service_.Proxy(), job, kDisk, nullptr, &settings_);
    d->AddFolderTreeNode(1, 0, 4, "All Folders", "", true, 0, 0, "");
    d->AddFolderTreeNode(2, 1, 7, "home", "/home", true, 2, 0, "");
    d->AddFolderTreeNode(3, 2, 7, "ann", "/home/ann", true, 1, 0, "");
    KFoundBackupFileList files;
    files.Add("notes.txt", 1200, 0);
    d->AddFiles(files);
    d->SelectTreeNode(3);
    d->SetBackupView(view);
    d->SetBackupOptionsIncludeType(0, true);
    d->UpdateFileTypeCount(".txt", 1, 1200, nullptr);
    d->fileTypes->RefreshIfPending();
    return d;
  }

  RecordingService service_;
  GenericConfiguration settings_;
};

wxWindow* TreeOfSelection(wxDialog& d) { return static_cast<KDMBackupSelectionDialog&>(d).tree; }
wxWindow* TreeOfBrowser(wxDialog& d) { return static_cast<BucketBrowserDialog&>(d).tree; }

TEST_F(SelectionKeyboardTest, TabGoesThroughEachWindowInReadingOrder) {
  using Options = KDMBackupAdvancedOptionsDialog;
  const auto options = [this](int mode) {
    return [this, mode] {
      auto d = std::make_unique<Options>(nullptr, T::kAdvancedTitle, wxDefaultPosition, wxSize(400, 500));
      d->CreateControls(&service_.Proxy(), kDisk, mode);
      return d;
    };
  };
  ExpectKeyboardRules({
      {"folder browser",
       [this] {
         auto d = std::make_unique<BucketBrowserDialog>(nullptr, wxID_ANY, T::kChooseRemoteBackupPath,
                                                        T::kChooseRemoteBackupText);
         d->SetManager(&service_.Proxy(), kDisk);
         d->SelectPath("/photos");
         return d;
       },
       {"treeCtrl", "Cancel", "OK"},
       TreeOfBrowser},
      {"advanced options of a simple job",
       options(Options::kModeBackupSimple),
       {"text", "Browse...", "text", "text", "Cancel", "OK"}},
      {"advanced options of another job",
       options(Options::kModeBackupOther),
       {"Backup files with unchanged modification dates", "text", "text", "Cancel", "OK"}},
      // From the tree into the options, the file types, the selected files, the buttons.
      {"selection, backup options",
       [this] { return Selection(1, 1); },
       {"treeCtrl", "Backup:", "choice", "Backup files in sub-folders", "Advanced Options...", "listCtrl", "listCtrl",
        "Cancel", "OK"},
       TreeOfSelection},
  });
}

// "Browse..." takes the keyboard when the window first shows; a later layout (a resize)
// leaves it where the person put it.
TEST_F(SelectionKeyboardTest, AdvancedOptionsGiveBrowseTheKeyboardOnlyWhenTheyOpen) {
  KDMBackupAdvancedOptionsDialog d(nullptr, T::kAdvancedTitle, wxDefaultPosition, wxSize(400, 500));
  d.CreateControls(&service_.Proxy(), kDisk, KDMBackupAdvancedOptionsDialog::kModeBackupSimple);
  d.Show();
  ASSERT_TRUE(PumpUntil([&] { return FocusedWindow(d) == d.browse; })) << DescribeStop(FocusedWindow(d));
  d.fileWildcards->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return FocusedWindow(d) == d.fileWildcards; }));
  d.SetSize(d.GetSize() + d.FromDIP(wxSize(40, 40)));
  d.Layout();
  ProcessPendingEvents();
  EXPECT_EQ(FocusedWindow(d), static_cast<wxWindow*>(d.fileWildcards)) << DescribeStop(FocusedWindow(d));
  d.Hide();
}

}  // namespace
