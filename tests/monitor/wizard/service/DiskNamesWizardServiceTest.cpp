// kd-test-labels: gui
// The add-online-disk wizard, page by page with simulated clicks, against this
// computer's service in this process, while another computer (a disk manager of its own
// on the same s3rver account) has a disk: the wizard offers a name no computer uses,
// refuses the other computer's name on the create page with a sentence that says what
// to do, leaves nothing when cancelled after its disk was made (no settings entry, no
// root or key file), and a disk it finishes is listed on the other computer at once.
#include <gmock/gmock.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/OperationReport.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/wizard/DiskNameUse.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/SetupPages.h"
#include "monitor/wizard/SetupWizards.h"
#include "net/services/FoundBucketInfo.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/monitor/wizard/DiskPagesTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/QuietManagerEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/Screenshot.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

using Wizard = KDMAddBucketWizard;

constexpr char kArea[] = "monitor-wizard";

std::string Str(const CStr& s) { return std::string(s.View()); }

// Letters only (a disk name offered is made of the account name's letters): the test
// process's own, so that the disks of other runs on the account do not count.
std::string ProcessLetters() {
  std::string letters;
  for (char c : std::to_string(getpid())) letters += char('a' + (c - '0'));
  return letters;
}

// The objects of a disk's folder.
std::vector<std::string> FolderObjects(const std::string& bucketName) {
  std::vector<std::string> names;
  NewS3Request(bucketName)
      ->GetObjectListCB(
          "",
          [](FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* p) {
            if (type == fotObject) static_cast<std::vector<std::string>*>(p)->push_back(name);
            return true;
          },
          &names, nullptr, 0, nullptr);
  return names;
}

bool Listed(const FoundBucketList& list, const std::string& bucketName) {
  for (const FoundBucketInfo* found = list.First(); found; found = FoundBucketList::Next(found))
    if (Str(found->fileName) == bucketName) return true;
  return false;
}

bool Holds(const GlobalConfig& config, const std::string& bucketName) {
  for (const BucketConfig* bucket : config.buckets)
    if (Str(bucket->bucketName.value) == bucketName) return true;
  return false;
}

class DiskNamesWizardServiceTest : public S3rverTest {
 protected:
  void SetUp() override {
    S3rverTest::SetUp();
    check_ = std::make_unique<OnlineCheckStandin>();
    KXRTransport::ResetTransport();
    KDService::Options options;
    options.settingsPath = CStr(settingsFile_.c_str());
    service_ = StartServiceForMonitor(options);
    proxy_ = ConnectManagerProxy(nullptr);
    settings_.Root().computerName.Set("this-pc");
    settings_.Root().loginAccount.userName.Set((base_ + "@example.com").c_str());
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
    proxy_->SaveConfig(true);

    other_ = std::make_unique<KestrelDiskManager>(&otherEvents_, nullptr);
    other_->SetLoginHandler([](KestrelDiskManager&, bool) {});
    other_->SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    other_->LoadConfig("", false, dir_.File("other-settings.xml").c_str());
    auto config = std::make_unique<GlobalConfig>(otherSettings_.Root(), false);
    config->computerName.Set("other-pc");
    other_->SetConfig(std::move(config));
    other_->Startup();
  }
  void TearDown() override {
    other_->Shutdown();
    other_.reset();
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    check_.reset();
    S3rverTest::TearDown();
  }

  // Runs the add-disk wizard through drive; boxes answer the message boxes on the way.
  template <class... Boxes>
  int Run(const std::function<void(Wizard&)>& drive, Boxes... boxes) {
    int bucketID = 0;
    int result = 0;
    WithDialogs([&] { result = RunAddBucketWizard(nullptr, *proxy_, nullptr, bucketID); }, DriveWizard<Wizard>(drive),
                boxes...);
    ProcessPendingEvents();
    return result;
  }
  static CreateBucketPage* CreatePage(Wizard& w) {
    return dynamic_cast<CreateBucketPage*>(w.PageById(kCreateBucketPage));
  }

  const std::string base_ = "names" + ProcessLetters();
  TestRoot root_;
  TempDir dir_{"kdwiznames"};
  const std::string settingsFile_ = dir_.File("this-settings.xml");
  std::unique_ptr<OnlineCheckStandin> check_;
  TestSettings settings_;
  TestSettings otherSettings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
  QuietManagerEvents otherEvents_;
  std::unique_ptr<KestrelDiskManager> other_;
};

TEST_F(DiskNamesWizardServiceTest, TheWizardOffersAFreeNameRefusesATakenOneAndACancelLeavesNothing) {
  // The other computer's standard disk: it wrote nothing yet, and is listed all the same.
  const std::string theirs = base_ + "1";
  std::unique_ptr<BucketConfig> made =
      other_->CreateBucket(btAdv, atAmazonPersonal, theirs.c_str(), 0, S3rverPeer::kAccessKey);
  ASSERT_NE(made, nullptr);
  const std::string theirName = Str(made->bucketName.value);
  ASSERT_GT(other_->AddBucket(std::move(made)), 0);
  other_->SaveConfig(true);
  const std::vector<std::string> theirObjects = FolderObjects(theirName);

  const std::string mine = base_ + "2";
  const std::string myName = Str(MakeBucketName(mine.c_str(), S3rverPeer::kAccessKey, btAdv, false));
  const std::string fileBefore = ReadWholeFile(settingsFile_);
  std::vector<std::string> asked;
  const int cancelled = Run(
      [&](Wizard& w) {
        ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
        CreateBucketPage* page = CreatePage(w);
        EXPECT_EQ(page->nameField->GetValue().utf8_string(), mine) << "a name no computer of the account uses";
        EXPECT_TRUE(page->nameField->IsEnabled());

        // The other computer's name: refused on this page, before any question.
        TypeInto(page->nameField, theirs);
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kCreateBucketPage);
        ASSERT_TRUE(page->NameProblemShown());
        std::string said = page->nameProblem->GetLabel().utf8_string();
        for (char& c : said)
          if (c == '\n') c = ' ';
        EXPECT_EQ(said, DiskNameTakenText(DiskNameUse::kOnTheAccount, false));
        TakeScreenshot(&w, kArea, "add-disk-name-taken");
        EXPECT_EQ(FolderObjects(theirName), theirObjects) << "nothing written into the other computer's disk";

        // The offered name: made on leaving the page, then the wizard is cancelled.
        TypeInto(page->nameField, mine);
        EXPECT_FALSE(page->NameProblemShown());
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kCompletePage);
        EXPECT_EQ(FolderObjects(myName), std::vector<std::string>{"0.dir"}) << "stored at once";
        EXPECT_TRUE(Listed(*other_->GetBucketList(), myName)) << "and listed on the other computer";
        Click(dynamic_cast<wxButton*>(w.FindWindow(wxID_CANCEL)));
      },
      AnswerMessage(wxID_YES, asked));
  EXPECT_EQ(cancelled, wxID_CANCEL);
  ASSERT_EQ(asked.size(), 1u) << "one confirmation: the taken name was refused before it";
  // Nothing of the cancelled disk is left: not in the service, not in its settings file,
  // not in the storage (the service's deletion ends on its own).
  EXPECT_FALSE(Holds(*proxy_->GetActiveConfiguration(), myName));
  EXPECT_EQ(ReadWholeFile(settingsFile_), fileBefore);
  EXPECT_TRUE(Eventually([&] { return FolderObjects(myName).empty(); }));
  EXPECT_TRUE(Eventually([&] { return !Listed(*other_->GetBucketList(), myName); }));

  // Made again and finished: the other computer lists it at once.
  const int finished = Run(
      [&](Wizard& w) {
        CreateBucketPage* page = CreatePage(w);
        EXPECT_EQ(page->nameField->GetValue().utf8_string(), mine) << "free again";
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kCompletePage);
        Click(w.NextButton());
      },
      AnswerMessage(wxID_YES));
  EXPECT_EQ(finished, wxID_OK);
  EXPECT_TRUE(Listed(*other_->GetBucketList(), myName));
  std::unique_ptr<GlobalConfig> saved = std::make_unique<GlobalConfig>();
  ASSERT_TRUE(LoadConfigFile(settingsFile_.c_str(), *saved, "", false, kSettingsLocationMachine));
  EXPECT_TRUE(Holds(*saved, myName));
}

}  // namespace
