// kd-test-labels: gui
// The first-time setup's disk, password and backup pages against the real service in
// this process: disks on s3rver (behind the fault proxy), the account service and the
// online check on their stand-ins. A standard disk exists at the service before the next
// page and its name is then taken; an encrypted disk made by the service first opens
// only with its password; a high-security disk is protected by its password; a new disk
// of either security passes its own consistency check. One run
// from the start page to Finish with simulated clicks and keys: the saved settings hold
// the disk and its job with the chosen folder and schedule, and the main window shows
// them.
#include <gmock/gmock.h>
#include <unistd.h>
#include <wx/combobox.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/base/KestrelDiskBase.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/main/KDMFrame.h"
#include "monitor/main/MainCommands.h"
#include "monitor/selection/KDMBackupSelectionDialog.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/sync/KDMBackupDirectoryListCtrl.h"
#include "monitor/sync/KDMBackupScheduleMiniPanel.h"
#include "monitor/ui/SecretField.h"
#include "monitor/wizard/AmazonAccountPage.h"
#include "monitor/wizard/BackupPages.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/PasswordPages.h"
#include "monitor/wizard/SetupWizards.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "net/services/KDWebServices.h"
#include "net/storage/S3Request.h"
#include "service/bucket/BucketManager.h"
#include "service/events/KestrelDiskManagerEvents.h"
#include "service/logs/BackupLog.h"
#include "service/manager/KestrelDiskManager.h"
#include "service/selection/SelectionCodes.h"
#include "tests/monitor/wizard/DiskPagesTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/support/RecordingSyslog.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/Screenshot.h"
#include "tests/support/monitor/QuietAppHost.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Wizard = KDMFirstTimeServerSetupWizard;

constexpr char kArea[] = "monitor-wizard";

std::string Str(const CStr& s) { return std::string(s.View()); }
std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(getpid()); }

template <class P>
P* PageOf(Wizard& w, int id) {
  return dynamic_cast<P*>(w.PageById(id));
}

using Host = QuietAppHost;

// Answers the folder selection dialog: opens folder and checks it, then OK.
class CheckFolderInSelection : public wxExpectModalBase<KDMBackupSelectionDialog, CheckFolderInSelection> {
 public:
  explicit CheckFolderInSelection(std::string folder) : folder_(std::move(folder)) {}

 protected:
  int OnInvoked(KDMBackupSelectionDialog* d) const override {
    d->initialPath = folder_;
    d->Show();
    const auto itemOf = [&]() -> wxTreeItemId {
      std::function<wxTreeItemId(const wxTreeItemId&)> walk = [&](const wxTreeItemId& parent) -> wxTreeItemId {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = d->tree->GetFirstChild(parent, cookie); c.IsOk();
             c = d->tree->GetNextChild(parent, cookie)) {
          const FolderTreeNode* node = d->tree->NodeOf(c);
          if (node && node->type == 7 && node->path == folder_) return c;
          if (wxTreeItemId found = walk(c); found.IsOk()) return found;
        }
        return wxTreeItemId();
      };
      return walk(d->tree->GetRootItem());
    };
    const auto pumpLong = [](const std::function<bool()>& done) {
      for (int i = 0; i < 10; i++)
        if (PumpUntil(done)) return true;
      return false;
    };
    EXPECT_TRUE(pumpLong([&] { return itemOf().IsOk() && d->tree->GetSelection() == itemOf(); }));
    const wxTreeItemId item = itemOf();
    if (!item.IsOk()) return wxID_CANCEL;
    d->tree->EnsureVisible(item);
    ProcessPendingEvents();
    wxRect text;
    EXPECT_TRUE(d->tree->GetBoundingRect(item, text, true));
    const int y = text.y + text.height / 2;
    for (int x = 0; x < text.x; x++) {
      int flags = 0;
      if (d->tree->HitTest(wxPoint(x, y), flags) == item && (flags & wxTREE_HITTEST_ONITEMICON)) {
        ClickAt(d->tree, wxPoint(x + 4, y));
        break;
      }
    }
    EXPECT_TRUE(pumpLong([&] { return d->tree->NodeOf(itemOf())->checkState == kFolderBackupAll; }));
    TakeScreenshot(d, kArea, "setup-select-folders");
    return wxID_OK;
  }

 private:
  std::string folder_;
};

class SetupPagesServiceTest : public BucketManagerTest {
 protected:
  void SetUp() override {
    BucketManagerTest::SetUp();
    AccountService().Clear();
    TrustTestCA();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = AccountService().Host().c_str();
    KestrelHosts::Set(hosts);
    KDWebServices::SetRetryPause([](int) {});
    BackendOptions::Get().Reset();
    Check().SetOptions("<options></options>");
    SetOnline(true);

    // The stored account's 2.0 disks are folders of one bucket, which the service creates
    // with every disk: s3rver answers the second creation BucketAlreadyExists, and the
    // service finds the bucket in the account's own listing.

    // A service configured as the first-time setup finds it: the login and the stored
    // account, no disk yet. A first run finds nothing at all: no login, no account.
    GlobalConfig& root = settings_->Root();
    if (firstRun_) {
      root.amazonAccounts.Clear();
      root.computerName.Set("office");
    }
    root.buckets.Clear();
    if (!firstRun_) {
      root.loginTicket.Set(kLoginTicket);
      root.loginAccount.userName.Set("Backup.Team@example.com");
      root.computerName.Set("office");
    }

    KXRTransport::ResetTransport();
    KDService::Options options;
    options.port = FreeLoopbackPort();
    options.settingsPath = CStr(settingsFile_.c_str());
    // A first run logs in as the service does: through the account service, if at all.
    service_ = std::make_unique<KDService>(options, KDService::Clock(), [this](KestrelDiskManager& manager) {
      if (!firstRun_) manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    });
    service_->Tick();
    KXRTransport::SetServiceAddress("127.0.0.1", options.port);
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", 3);
    hello.AddParam("minor", 97);
    hello.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(hello, response, 10);
    proxy_ = std::make_unique<KDManagerProxy>(nullptr);
    proxy_->ManagerRetain();
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(root), false));
    if (!firstRun_) proxy_->Startup();
  }
  void TearDown() override {
    if (frame_) {
      frame_->Destroy();
      ProcessPendingEvents();
    }
    host_.reset();
    try {
      proxy_->Shutdown();
    } catch (const KDException&) {
    }
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    KDWebServices::SetRetryPause(nullptr);
    BackendOptions::Get().Reset();
    BucketManagerTest::TearDown();
  }

  // Runs a first-time wizard whose account was read through drive (the start page's
  // connection test counted as passed); boxes answer the message boxes on the way.
  template <class... Boxes>
  bool Run(const std::function<void(Wizard&)>& drive, Boxes... boxes) {
    auto* w = new Wizard(nullptr, proxy_.get(), nullptr);
    w->Init();
    bool finished = false;
    WithDialogs([&] { finished = w->RunWizard(); }, DriveWizard<Wizard>(drive), boxes...);
    w->Destroy();
    ProcessPendingEvents();
    return finished;
  }
  // From the start page to the create page, past the existing disks when there are some.
  static void ToCreatePage(Wizard& w) {
    w.connected = true;
    Click(w.NextButton());
    if (CurrentPageId(w) == kExistingBucketsPage) {
      ClickMiddle(PageOf<ExistingBucketsPage>(w, kExistingBucketsPage)->createNew);
      Click(w.NextButton());
    }
    ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
  }
  static void NameTheDisk(Wizard& w, const std::string& name) {
    auto* page = PageOf<CreateBucketPage>(w, kCreateBucketPage);
    if (!page->nameField->IsEnabled()) ClickMiddle(page->nameLink);
    ASSERT_TRUE(page->nameField->IsEnabled());
    TypeInto(page->nameField, name);
  }
  // The consistency check of the running disk (without repairs) finds nothing amiss.
  void ExpectConsistent(int bucketID) {
    BucketManager* running = service_->GetManager()->FindBucketManager(bucketID);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(running->Disk(), nullptr);
    int failed = -1, fixed = -1, files = 0, directories = 0;
    running->Disk()->RunConsistencyCheck(failed, fixed, files, directories, false);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(fixed, 0);
    EXPECT_EQ(directories, 1);  // the root
  }
  // The running service's disk whose storage-side name ends in "/" + display.
  const BucketConfig* RunningDisk(const std::string& display, std::unique_ptr<GlobalConfig>& holder) {
    holder = proxy_->GetActiveConfiguration();
    for (const BucketConfig* b : holder->buckets)
      if (Str(b->bucketName.value).ends_with("/" + display)) return b;
    return nullptr;
  }

  bool firstRun_ = false;
  TempDir dir_{"kdsetup"};
  std::string settingsFile_ = dir_.File("settings.xml");
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  std::unique_ptr<Host> host_;
  KDMFrame* frame_ = nullptr;
};

TEST_F(SetupPagesServiceTest, AStandardDiskRunsAtTheServiceBeforeTheNextPage) {
  const std::string name = Unique("standard");
  Run(
      [&](Wizard& w) {
        ToCreatePage(w);
        NameTheDisk(w, name);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kBackupSchedulePage);
        std::unique_ptr<GlobalConfig> active;
        const BucketConfig* disk = RunningDisk(name, active);
        ASSERT_NE(disk, nullptr) << "the disk runs at the service before the schedule page";
        EXPECT_EQ(disk->bucketID.value, w.currentBucket->bucketID);
        EXPECT_EQ(Str(disk->encryptionKey.value), "");
        // On the user's own storage account no service lifts disabled features: the new
        // disk has its network drive and sync folders from the start.
        EXPECT_FALSE(disk->IsFeatureDisabled(kFeatureNetworkDrive));
        EXPECT_FALSE(disk->IsFeatureDisabled(kFeatureSyncFolders));
        ExpectConsistent(disk->bucketID.value);  // a new disk passes its own check
      },
      AnswerMessage(wxID_YES));
}

TEST_F(SetupPagesServiceTest, AHighSecurityDiskOpensOnlyWithItsPassword) {
  const std::string name = Unique("guarded");
  std::vector<std::string> asked;
  Run(
      [&](Wizard& w) {
        ToCreatePage(w);
        NameTheDisk(w, name);
        ClickMiddle(PageOf<CreateBucketPage>(w, kCreateBucketPage)->high);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kNewPasswordPage);
        std::vector<wxTextCtrl*> fields;
        for (wxTextCtrl* f : FindAll<wxTextCtrl>(PageOf<NewPasswordPage>(w, kNewPasswordPage)->passwords))
          if (f->IsShown()) fields.push_back(f);
        ASSERT_EQ(fields.size(), 2u);
        TypeInto(fields[0], "Secret 1");
        TypeInto(fields[1], "Secret 1");
        TakeScreenshot(&w, kArea, "service-new-password");
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kBackupSchedulePage);
      },
      AnswerMessage(wxID_YES, asked));
  std::unique_ptr<GlobalConfig> active;
  const BucketConfig* disk = RunningDisk(name, active);
  ASSERT_NE(disk, nullptr);
  // The key file on the disk is locked with the password.
  BucketConfig fresh;
  fresh.bucketName.Set(disk->bucketName.value);
  fresh.accountType.Set(atAmazonPersonal);
  fresh.accessKey.Set(disk->accessKey.value);
  EXPECT_TRUE(proxy_->CheckBucketPassword(fresh, "Secret 1"));
  EXPECT_FALSE(proxy_->CheckBucketPassword(fresh, "secret 1"));
  EXPECT_FALSE(proxy_->CheckBucketPassword(fresh, ""));
  // A new disk passes its own check: its root came with its key file.
  ExpectConsistent(disk->bucketID.value);
}

// An encrypted disk made by the service before (on another computer): its name is taken
// for a new disk (said on the create page, before any question); chosen, its password is
// not known here, so the password page asks for it.
TEST_F(SetupPagesServiceTest, AnEncryptedDiskMadeEarlierOpensWithItsPassword) {
  const std::string name = Unique("earlier");
  {
    std::unique_ptr<BucketConfig> made =
        proxy_->CreateBucket(btAdv, atAmazonPersonal, name.c_str(), 0, S3rverPeer::kAccessKey);
    ASSERT_NE(made, nullptr);
    const int id = proxy_->AddBucket(std::make_unique<BucketConfig>(*made, true));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(proxy_->ChangeBucketPassword(id, "right", "right", false, nullptr));
    proxy_->RemoveBucket(id);
  }
  std::vector<std::string> asked;
  Run(
      [&](Wizard& w) {
        ToCreatePage(w);
        NameTheDisk(w, name);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kCreateBucketPage) << "the name is taken";
        EXPECT_TRUE(PageOf<CreateBucketPage>(w, kCreateBucketPage)->NameProblemShown()) << "said on the page";
        Click(w.BackButton());
        ASSERT_EQ(CurrentPageId(w), kExistingBucketsPage);
        auto* page = PageOf<ExistingBucketsPage>(w, kExistingBucketsPage);
        ClickMiddle(page->useExisting);
        const int at = page->diskList->FindString(wxString::FromUTF8(name + " (Kestrel Disk 2.0)"));
        ASSERT_NE(at, wxNOT_FOUND);
        page->diskList->SetSelection(at);
        TakeScreenshot(&w, kArea, "service-existing-disks");
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kExistingPassword2Page);
        wxTextCtrl* row = PageOf<ExistingPassword2Page>(w, kExistingPassword2Page)->Row(w.currentBucket->bucketName);
        ASSERT_NE(row, nullptr);
        TypeInto(row, "wrong");
        TakeScreenshot(&w, kArea, "service-existing-password");
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kExistingPassword2Page);
        EXPECT_EQ(row->GetValue(), "");
        std::unique_ptr<GlobalConfig> active;
        EXPECT_EQ(RunningDisk(name, active), nullptr);
        TypeInto(row, "right");
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        const BucketConfig* disk = RunningDisk(name, active);
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->bucketID.value, w.currentBucket->bucketID);
      },
      AnswerMessage(wxID_OK, asked));
  EXPECT_THAT(asked, ::testing::ElementsAre("Incorrect Online Disk Password: " +
                                            std::string(ExistingPassword2Page::kMismatch)));
}

// The first-time setup from the start page to Finish, every step a click or keys.
TEST_F(SetupPagesServiceTest, FirstTimeSetupFromStartToFinish) {
  const std::string name = Unique("first");
  TempDir files("kdsetupfiles");
  std::ofstream(files.File("report.txt")) << "quarterly";
  const std::string folder = files.Path();
  std::vector<std::string> asked;
  std::vector<std::string> chosenFolders;
  const bool finished = Run(
      [&](Wizard& w) {
        TakeScreenshot(&w, kArea, "setup-run-start");
        w.connected = true;
        Click(w.NextButton());
        if (CurrentPageId(w) == kExistingBucketsPage) {
          TakeScreenshot(&w, kArea, "setup-run-existing-disks");
          ClickMiddle(PageOf<ExistingBucketsPage>(w, kExistingBucketsPage)->createNew);
          Click(w.NextButton());
        }
        ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
        NameTheDisk(w, name);
        TakeScreenshot(&w, kArea, "setup-run-create-disk");
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kBackupSchedulePage);

        auto* page = PageOf<BackupSchedulePage>(w, kBackupSchedulePage);
        wxComboBox* interval = page->scheduleBox->interval;
        interval->SetFocus();
        interval->SetSelection(biHourly);
        wxCommandEvent picked(wxEVT_COMBOBOX, interval->GetId());
        picked.SetEventObject(interval);
        picked.SetInt(biHourly);
        interval->GetEventHandler()->ProcessEvent(picked);
        ClickMiddle(page->otherFolders);
        ASSERT_TRUE(PumpUntil([&] { return page->folderList->HasDirectory(folder.c_str()); }));
        TakeScreenshot(&w, kArea, "setup-run-schedule");
        for (long i = 0; i < page->folderList->GetItemCount(); i++)
          chosenFolders.push_back(page->folderList->GetItemText(i, 1).utf8_string());
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kCompletePage);
        TakeScreenshot(&w, kArea, "setup-run-complete");
        EXPECT_EQ(w.NextButton()->GetLabel(), "&Finish");
        Click(w.NextButton());
      },
      AnswerMessage(wxID_YES, asked), CheckFolderInSelection(folder));
  ASSERT_TRUE(finished);

  GlobalConfig saved;
  ASSERT_TRUE(LoadConfigFile(settingsFile_.c_str(), saved, nullptr, false, 1));
  ASSERT_EQ(saved.buckets.Count(), 1);
  const BucketConfig* disk = saved.buckets.First();
  EXPECT_TRUE(Str(disk->bucketName.value).ends_with("/" + name));
  ASSERT_EQ(disk->backupJobs.Count(), 1);
  const BackupJobConfig* job = disk->backupJobs.First();
  EXPECT_EQ(job->schedule.interval.value, biHourly);
  EXPECT_EQ(job->backupJobType.value, bjBlock);
  std::vector<std::string> savedFolders;
  for (const BackupDirectoryConfig* f : job->backupDirectories) savedFolders.push_back(Str(f->directoryName.value));
  EXPECT_THAT(savedFolders, ::testing::UnorderedElementsAreArray(chosenFolders));
  EXPECT_THAT(savedFolders, ::testing::Contains(folder));

  // The main window shows the disk and its job.
  host_ = std::make_unique<Host>(proxy_.get());
  frame_ = new KDMFrame(*host_, nullptr);
  frame_->Show();
  frame_->UpdateConfig(nullptr);
  ProcessPendingEvents();
  ASSERT_NE(frame_->Configuration(), nullptr);
  ASSERT_EQ(frame_->Configuration()->buckets.Count(), 1);
  const BucketConfig* shown = frame_->Configuration()->buckets.First();
  ASSERT_EQ(shown->backupJobs.Count(), 1);
  EXPECT_TRUE(Str(shown->bucketName.value).ends_with("/" + name));
  EXPECT_EQ(frame_->Menus().diskMenus.size(), 1u);
  const int jobID = shown->backupJobs.First()->backupJobID.value;
  bool jobInMenus = false;
  for (const auto& [id, target] : frame_->Menus().targets) jobInMenus |= target.backupJobID == jobID && jobID != 0;
  EXPECT_TRUE(jobInMenus);
  TakeScreenshot(frame_, kArea, "setup-run-main-window");
}

// A first run: a service with no login and no storage account. The wizard opens on its
// start page, asks for the user's own storage account next (refused keys are shown on
// that page, which stays), makes a disk and a job, and the first backup runs to its end.
// In the order a new user follows (the service started, then set up over the link, then
// a backup), the status file and the journal say what the windows say: unconfigured
// before the setup, "Online:" and running once the set-up service works, and the backup's
// line counts its file.
class FirstRunServiceTest : public SetupPagesServiceTest {
 protected:
  FirstRunServiceTest() { firstRun_ = true; }

  // The status file's code and text.
  std::pair<int, std::string> Status() const {
    std::ifstream in(Str(service_->StatusPath()));
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto between = [&](const std::string& open, const std::string& close) {
      const size_t begin = xml.find(open);
      if (begin == std::string::npos) return std::string();
      const size_t from = begin + open.size();
      return xml.substr(from, xml.find(close, from) - from);
    };
    const std::string code = between("<code>", "</code>");
    return {code.empty() ? -1 : std::stoi(code), between("<text>", "</text>")};
  }
  // One tick of the service's loop; what it printed (the journal's lines).
  std::string Tick() {
    ::testing::internal::CaptureStderr();
    service_->Tick();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(FirstRunServiceTest, FromAnEmptyServiceToAFinishedFirstBackup) {
  const std::string name = Unique("firstrun");
  TempDir files("kdfirstrun");
  std::ofstream(files.File("letter.txt")) << "first day";
  const std::string folder = files.Path();
  EXPECT_EQ(Status(), std::make_pair(3, std::string("unconfigured"))) << "started before any setup";
  std::vector<std::string> asked;
  FirstTimeSetupResult result;
  WithDialogs([&] { result = RunFirstTimeSetup(nullptr, *proxy_, nullptr); }, DriveWizard<Wizard>([&](Wizard& w) {
                ASSERT_EQ(CurrentPageId(w), kSetupStartPage);
                TakeScreenshot(&w, kArea, "first-run-1-start");
                Click(w.NextButton());
                ASSERT_EQ(CurrentPageId(w), kAmazonAccountPage) << "the storage account is asked first";
                auto* account = PageOf<AmazonAccountPage>(w, kAmazonAccountPage);
                TakeScreenshot(&w, kArea, "first-run-2-account");
                account->accessKeyBox->SetValue("AKNOTAKEY");
                account->secretKeyField->ChangeValue("wrong");
                Click(w.NextButton());
                ASSERT_EQ(CurrentPageId(w), kAmazonAccountPage) << "refused keys keep the page";
                EXPECT_TRUE(account->errorText->IsShownOnScreen());
                wxString shown = account->errorText->GetLabel();
                shown.Replace("\n", " ");
                EXPECT_EQ(shown, AmazonAccountPage::kKeysRefused);
                TakeScreenshot(&w, kArea, "first-run-3-account-refused");
                account->accessKeyBox->SetValue(S3rverPeer::kAccessKey);
                account->secretKeyField->ChangeValue(S3rverPeer::kSecretKey);
                Click(w.NextButton());
                if (CurrentPageId(w) == kExistingBucketsPage) {
                  TakeScreenshot(&w, kArea, "first-run-4-existing-disks");
                  ClickMiddle(PageOf<ExistingBucketsPage>(w, kExistingBucketsPage)->createNew);
                  Click(w.NextButton());
                }
                ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
                NameTheDisk(w, name);
                TakeScreenshot(&w, kArea, "first-run-5-create-disk");
                Click(w.NextButton());
                ASSERT_EQ(CurrentPageId(w), kBackupSchedulePage);
                auto* page = PageOf<BackupSchedulePage>(w, kBackupSchedulePage);
                ClickMiddle(page->otherFolders);
                ASSERT_TRUE(PumpUntil([&] { return page->folderList->HasDirectory(folder.c_str()); }));
                TakeScreenshot(&w, kArea, "first-run-6-schedule");
                Click(w.NextButton());
                ASSERT_EQ(CurrentPageId(w), kCompletePage);
                TakeScreenshot(&w, kArea, "first-run-7-complete");
                Click(w.NextButton());
              }),
              AnswerMessage(wxID_YES, asked), CheckFolderInSelection(folder));
  ASSERT_EQ(result.result, wxID_OK) << (asked.empty() ? "" : asked.front());

  // The monitor's start-up after the wizard, then the first backup.
  proxy_->Startup();
  std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  EXPECT_TRUE(active->loginTicket.value.IsEmpty()) << "no account service was needed";
  ASSERT_EQ(active->amazonAccounts.Count(), 1);
  EXPECT_EQ(Str(active->amazonAccounts.First()->accessKey.value), S3rverPeer::kAccessKey);
  ASSERT_EQ(active->buckets.Count(), 1);
  const BucketConfig* disk = active->buckets.First();
  ASSERT_EQ(disk->backupJobs.Count(), 1);
  const std::string printed = Tick();
  EXPECT_THAT(printed, HasSubstr("Online: the online check answered; the storage work starts.\n"));
  EXPECT_EQ(Status(), std::make_pair(1, std::string("running"))) << "a disk and its job are set up";
  EXPECT_THAT(Tick(), ::testing::Not(HasSubstr("Online"))) << "said once";
  int64_t modified = 0;
  EXPECT_EQ(proxy_->GetLastBackupLogEntry(modified), nullptr);
  RecordingSyslog journal;
  proxy_->RunBackup(disk->bucketID.value, disk->backupJobs.First()->backupJobID.value);
  std::unique_ptr<BackupLog> entry;
  const auto ended = [&] {
    entry = proxy_->GetLastBackupLogEntry(modified);
    return entry != nullptr;
  };
  for (int i = 0; i < 12 && !ended();) i += PumpUntil(ended) ? 12 : 1;
  ASSERT_NE(entry, nullptr) << "the first backup ended within two minutes";
  EXPECT_EQ(Str(entry->result), "COMPLETE");
  EXPECT_EQ(entry->errorCount, 0);
  // The one file, stored anew, and its 9 bytes.
  std::vector<std::string> runs;
  for (const std::string& line : journal.Messages())
    if (line.starts_with("Backup job")) runs.push_back(line);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_THAT(runs[0], HasSubstr(": COMPLETE; 1 files, 1 new, 9 bytes; ")) << runs[0];
  Tick();
  EXPECT_EQ(Status(), std::make_pair(1, std::string("running")));
}

}  // namespace
