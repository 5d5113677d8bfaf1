// kd-test-labels: gui
// A sync folder added through the sync-folder box against the service in this process,
// reached through its link, its disk on s3rver: the remote folder picked in the disk's
// folder browser, the missing local folder created by the service after the question,
// and the service's configuration holding the folder once the page sends it.
#include <wx/frame.h>
#include <wx/sizer.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/base/KestrelDiskBase.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/selection/BucketBrowser.h"
#include "monitor/sync/KDMRemoteSyncFolderDialog.h"
#include "monitor/sync/KDMSyncFolderOptionsDialog.h"
#include "monitor/sync/SyncFoldersMiniPanel.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/monitor/sync/SyncTestSupport.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

using namespace sync_test;

class SyncFolderServiceTest : public BucketManagerTest {
 protected:
  void SetUp() override {
    BucketManagerTest::SetUp();
    KXRTransport::ResetTransport();
    service_ = StartServiceForMonitor({});
    proxy_ = ConnectManagerProxy(nullptr);  // events are not needed
    frame_ = new wxFrame(nullptr, wxID_ANY, "host", wxDefaultPosition, wxSize(640, 420));
  }
  void TearDown() override {
    frame_->Destroy();
    ProcessPendingEvents();
    try {
      proxy_->Shutdown();
    } catch (const KDException&) {
    }
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    BucketManagerTest::TearDown();
  }

  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  wxFrame* frame_ = nullptr;
};

TEST_F(SyncFolderServiceTest, AddedSyncFolderReachesTheServicesConfiguration) {
  SetOnline(true);
  proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_->Root()), false));
  proxy_->Startup();
  const int id = config_->bucketID.value;
  service_->GetManager()->FindBucketManager(id)->Disk()->CreateDirectory("/Projects", 0);
  TempDir base("kdsync");
  const std::string local = base.Path() + "/new/Docs";

  auto* box = new SyncFoldersMiniPanel(frame_);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(box, 1, wxEXPAND | wxALL, 10);
  frame_->SetSizer(sizer);
  frame_->Show();
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  ASSERT_NE(active, nullptr);
  BucketConfig* disk = active->FindBucket(id);
  ASSERT_NE(disk, nullptr);
  box->SetSyncFolders(proxy_.get(), id, disk->syncConfig);
  EXPECT_EQ(box->list->GetItemCount(), 0);

  wxTEST_DIALOG(Click(box->addButton),
                ExpectFilled<KDMSyncFolderOptionsDialog>("service-sync-folder-options",
                                                         [&](KDMSyncFolderOptionsDialog& d) {
                                                           d.localFolder->SetValue(wxString::FromUTF8(local));
                                                           EXPECT_EQ(d.remoteName->GetValue(), "Docs");
                                                           Click(d.advancedButton);
                                                           EXPECT_EQ(d.remoteName->GetValue(), "/Projects");
                                                         }),
                ExpectFilled<KDMRemoteSyncFolderDialog>("service-remote-sync-folder",
                                                        [](KDMRemoteSyncFolderDialog& d) {
                                                          d.folderChoice->SetValue(true);
                                                          wxCommandEvent way(wxEVT_RADIOBUTTON,
                                                                             d.folderChoice->GetId());
                                                          way.SetEventObject(d.folderChoice);
                                                          d.folderChoice->GetEventHandler()->ProcessEvent(way);
                                                          Click(d.browseButton);
                                                        }),
                ExpectModalShot<BucketBrowserDialog>(wxID_OK, kArea, "service-remote-sync-browser",
                                                     [](BucketBrowserDialog& b) {
                                                       const wxTreeItemId projects =
                                                           b.tree->FindPath(b.tree->GetRootItem(), "/Projects");
                                                       ASSERT_TRUE(projects.IsOk());
                                                       b.tree->SelectItem(projects);
                                                     }),
                ExpectMessage(wxID_OK, "Missing Local Sync Folder",
                              "The folder \"" + local + "\" does not exist.\n\nWould you like to create it?"));
  EXPECT_TRUE(std::filesystem::is_directory(local));
  ASSERT_EQ(box->list->GetItemCount(), 1);
  EXPECT_EQ(box->list->Rows().Text(0, 0), "/Projects");
  TakeScreenshot(frame_, kArea, "service-sync-folder-list");

  // The page sends the whole configuration.
  box->GetSyncFolders(disk->syncConfig);
  proxy_->Reconfigure(std::move(active));
  std::unique_ptr<GlobalConfig> after = proxy_->GetActiveConfiguration();
  ASSERT_NE(after, nullptr);
  const BucketConfig* saved = after->FindBucket(id);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(saved->syncConfig.Count(), 1);
  EXPECT_EQ(saved->syncConfig.First()->directoryName.value, local.c_str());
  EXPECT_EQ(saved->syncConfig.First()->basePath.value, "/Projects/");
}

}  // namespace
