// kd-test-labels: gui
// The setup wizards against the recording fake of the service: the disk state's checks
// and their caches, the finish sequence and its clean-up when it fails, both wizards'
// presets, runs and results, the page frame and the complete page (photographed).
#include <gmock/gmock.h>
#include <wx/progdlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/SetupPages.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/monitor/wizard/DiskPagesTestSupport.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kArea[] = "monitor-wizard";
// A full disk name: the account's bucket before the slash, the disk's own name after it. MadeDisk
// builds its names with the same bucket.
constexpr char kDisk[] = "kd2-0123456789abcdef0123456789abcdef-us/photos";
constexpr char kNoVaults[] = "<backupVaultList></backupVaultList>";

// The titles of the progress dialogs on screen now.
std::vector<std::string> ShownProgress() {
  // Looks through wxWidgets' global list of top-level windows, so it also finds dialogs the tests
  // hold no pointer to. A dialog that exists but is hidden is left out.
  std::vector<std::string> titles;
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* p = dynamic_cast<wxGenericProgressDialog*>(w); p && p->IsShown())
      titles.push_back(p->GetTitle().utf8_string());
  return titles;
}

// The account's disks as the service lists them: one 2.0 disk.
std::string FoundDiskList() {
  // The access key is the one NameDisk sets. kDisk is wrapped in a std::string because two
  // character arrays cannot be joined with +.
  return "<bucketList><foundBucketInfo type='2' accountType='0' displayName='photos' fileName='" + std::string(kDisk) +
         "' accessKey='AK' /></bucketList>";
}

// The service's answer to "mgr.CreateBucket": a disk in the account's bucket.
std::string MadeDisk(const std::string& name) {
  // The access key equals that of the account SettingsWithDisks stores, and the name carries the
  // bucket in front. The cancel tests later expect exactly this name and key in
  // "mgr.DeleteBucket".
  return "<BucketConfig><BucketConfig><bucketName>kd2-0123456789abcdef0123456789abcdef-us/" + name +
         "</bucketName><accessKey>AK-STORED</accessKey></BucketConfig></BucketConfig>";
}

// The method names of the "mgr." calls, in order.
std::vector<std::string> ManagerCalls(ScriptedTransport& t) {
  // rfind with position 0 matches the prefix at the start only, and substr(4) cuts "mgr." off.
  // GetPlatform is left out, so the expected sequences do not depend on when the platform is
  // asked.
  std::vector<std::string> names;
  for (const std::string& m : t.Methods())
    if (m.rfind("mgr.", 0) == 0 && m != "mgr.GetPlatform") names.push_back(m.substr(4));
  return names;
}

// The active configuration with these disks (by id and name).
std::string SettingsWithDisks(const std::vector<std::pair<int, std::string>>& disks, bool storedAccount = false) {
  GlobalConfig config;
  config.loginAccount.userName.Set("Backup.Team9@example.com");
  if (storedAccount) config.amazonAccounts.Append(ConfigAmazonAccount::Create("Office", "AK-STORED", "SK"));
  for (const auto& [id, name] : disks) {
    auto* disk = new BucketConfig();
    disk->bucketID.Set(id);
    disk->bucketName.Set(name.c_str());
    config.buckets.Append(disk);
  }
  // The text is copied into a string of its own here, because the serialized object behind View()
  // is a temporary that ends with this statement.
  return std::string(SerializeConfigForLink(config).View());
}

// Holds a wizard for the length of a scope. wxWidgets deletes a top-level window later, from the
// event loop, so the destructor calls Destroy and then runs the pending events; the wizard is gone
// before the fixture's service is. Give each wizard to one Owned only, or it is destroyed twice.
template <class W>
struct Owned {
  explicit Owned(W* w) : wizard(w) {}
  ~Owned() {
    wizard->Destroy();
    ProcessPendingEvents();
  }
  W* operator->() const { return wizard; }
  W* wizard;
};

// GoogleTest builds a new fixture for each test, so scripts and recorded calls do not carry over
// between tests. They do carry over between the rounds of a loop inside one test, which is why
// such loops call ClearCalls before counting.
class SetupWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers that tests rely on without naming them: no vaults on a disk, and job id 3 for an
    // added job. The id must not be 0, which the finish takes for a failed addition. A ScriptOnce
    // answer is used up before these.
    T().Script("mgr.GetBackupVaultList", ScriptedAnswer::Return(kNoVaults));
    T().Script("mgr.AddBackupJob", ScriptedAnswer::Return(3));
  }
  ScriptedTransport& T() { return service_.Transport(); }
  IKDManager* Manager() { return &service_.Proxy(); }

  // A first-time wizard whose account was read (as Init does, without the account service).
  KDMFirstTimeServerSetupWizard* FirstTime() {
    // The caller has to destroy the wizard, usually by wrapping it in Owned. Without initialized
    // set, SearchExistingBuckets would return false without asking the service.
    auto* w = new KDMFirstTimeServerSetupWizard(nullptr, Manager(), nullptr);
    w->initialized = true;
    w->loginKnown = true;  // a login is stored
    return w;
  }
  // Fills in what the service needs to address a disk. The password stays as it is, so tests that
  // need one set it themselves.
  static void NameDisk(WizardBucket& b, const char* name = kDisk) {
    b.bucketName = name;
    b.accountType = atAmazonPersonal;
    b.accessKey = "AK";
  }

  // The start page's Next tests the connection.
  OnlineCheckStandin reachable_;
  RecordingService service_;
};

// IsPasswordRequired keeps its answer together with the inputs it was asked for: access key, disk
// name, proxy and password. The service is asked again once one of them differs.
TEST_F(SetupWizardTest, ThePasswordIsAskedAgainOnlyWhenAnInputChanged) {
  Owned w(FirstTime());
  WizardBucket& b = *w->currentBucket;
  NameDisk(b);
  b.password = "secret";
  // The service says whether the password fits, so the result is the opposite: false here means
  // that a password is required.
  T().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(false));
  EXPECT_TRUE(b.IsPasswordRequired());
  EXPECT_TRUE(b.IsPasswordRequired());
  EXPECT_EQ(T().Count("mgr.CheckBucketPassword"), 1);
  EXPECT_EQ(T().CallsOf("mgr.CheckBucketPassword")[0].String("password"), "secret");

  // The changes build on each other and are not undone, so each round differs from the one before
  // in a single input.
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"access key", [&] { b.accessKey = "AK2"; }},
      {"disk name", [&] { b.bucketName = "kd2-0123456789abcdef0123456789abcdef-us/other"; }},
      {"proxy", [&] { w->proxyURL = "http://127.0.0.1:3128"; }},
      {"password", [&] { b.password = "better"; }},
  };
  // The answer is turned round before the first change, so a result kept from before would show as
  // a wrong value and not just as a wrong count.
  T().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  // Starts at 1 for the call made above. Each change adds one call for its two questions, so the
  // count ends at 5, and the empty name below must leave it there.
  int asked = 1;
  for (const auto& c : changes) {
    c.change();
    EXPECT_FALSE(b.IsPasswordRequired()) << c.name;
    EXPECT_FALSE(b.IsPasswordRequired()) << c.name;
    EXPECT_EQ(T().Count("mgr.CheckBucketPassword"), ++asked) << c.name;
  }
  // No name: nothing to ask.
  b.bucketName = "";
  EXPECT_FALSE(b.IsPasswordRequired());
  EXPECT_EQ(T().Count("mgr.CheckBucketPassword"), asked);
}

TEST_F(SetupWizardTest, TheDiskSearchRunsOnceAfterSuccessAndAgainAfterAFailure) {
  Owned w(FirstTime());
  std::vector<std::string> progressDuringSearch;
  // The single fault is used up by the first search; the later ones get the list. Three searches
  // therefore make two calls: the failed one, the one that succeeds, and none for the third, which
  // uses the result already there.
  T().ScriptOnce("mgr.GetBucketList", ScriptedAnswer::Fault(xHTTPBadResult, "listing refused"));
  T().Script("mgr.GetBucketList", ScriptedAnswer::Value([&](KXRMethodResponse& r) {
               // Noted while the service is answering, the one moment at which the search dialog
               // has to be on screen. After the search the list must be empty again.
               progressDuringSearch = ShownProgress();
               r.AddParam("return", FoundDiskList().c_str());
             }));
  std::unique_ptr<KDException> error;
  EXPECT_FALSE(w->SearchExistingBuckets(&error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, xHTTPBadResult);
  EXPECT_TRUE(w->SearchExistingBuckets());
  EXPECT_TRUE(w->SearchExistingBuckets());
  EXPECT_EQ(T().Count("mgr.GetBucketList"), 2);
  EXPECT_THAT(progressDuringSearch, ElementsAre("Search In Progress"));
  EXPECT_TRUE(ShownProgress().empty());

  // Before the account was read there is no search.
  Owned fresh(new KDMFirstTimeServerSetupWizard(nullptr, Manager(), nullptr));
  EXPECT_FALSE(fresh->SearchExistingBuckets());
  EXPECT_EQ(T().Count("mgr.GetBucketList"), 2);
}

TEST_F(SetupWizardTest, ApplyAddsTheDiskAgainAfterRemovingTheOneAddedBefore) {
  Owned w(FirstTime());
  // Drops whatever the wizard asked while it was built, so the empty list below speaks for Apply
  // alone.
  WizardBucket& b = *w->currentBucket;
  // Nothing named: no call at all.
  T().ClearCalls();
  EXPECT_EQ(b.Apply(WizardBucket::kApplyCheck), 0);
  EXPECT_TRUE(ManagerCalls(T()).empty());

  NameDisk(b);
  b.password = "secret";
  // Two different ids make the two runs distinguishable: the second Apply must remove 7 before it
  // adds the disk again as 8. Without the removal the service would hold the same disk twice.
  T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(7));
  T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(8));
  EXPECT_EQ(b.Apply(WizardBucket::kApplyCheck), 7);
  EXPECT_EQ(b.Apply(WizardBucket::kApplyCheck), 8);
  EXPECT_THAT(ManagerCalls(T()),
              ElementsAre("AddBucket", "GetBackupVaultList", "RemoveBucket", "AddBucket", "GetBackupVaultList"));
  EXPECT_EQ(T().CallsOf("mgr.RemoveBucket")[0].Int("bucketID"), 7);
  EXPECT_THAT(T().CallsOf("mgr.AddBucket")[0].String("configuration"), HasSubstr(kDisk));

  // A refused password in check mode: no message, nothing added.
  T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Fault(xIncorrectBucketPassword, "wrong password"));
  // The run before left id 8 in the state. After the refusal both the id and the configuration
  // must be empty, or later steps would work with a disk that was not added.
  EXPECT_EQ(b.Apply(WizardBucket::kApplyCheck), 0);
  EXPECT_EQ(b.bucketID, 0);
  EXPECT_EQ(b.bucketConfig, nullptr);
}

// The finish: every disk added (a new backup with its disk), then the vaults taken over
// and their jobs, then the save; behind the "Configuring" progress dialog.
TEST_F(SetupWizardTest, FinishAddsDisksThenTakenOverBackupsThenSaves) {
  // Two disks cover both kinds of backup. The first brings a new job, which can be added as soon
  // as its disk has an id. The second takes over an existing vault, which must be written into the
  // configuration before its job is added.
  Owned w(FirstTime());
  WizardBucket& first = *w->currentBucket;
  NameDisk(first);
  first.newBackup = true;
  first.backupJob = std::make_unique<BackupJobConfig>();
  first.backupJob->jobName.Set("New backup");
  w->wizardBuckets.push_back(std::make_unique<WizardBucket>(w.wizard));
  // The vector holds pointers, so adding the second disk does not move the first, and the
  // reference to it stays valid.
  WizardBucket& second = *w->wizardBuckets.back();
  NameDisk(second, "kd2-0123456789abcdef0123456789abcdef-us/older");
  second.replaceBackup = true;
  second.vaultGUID = "VAULT-GUID";
  second.backupJob = std::make_unique<BackupJobConfig>();
  second.backupJob->jobName.Set("Taken over");

  // The ids follow the order of the disks: 7 for the first, 8 for the second. The scripted
  // configuration below lists the same two ids, so it fits the state of the service after both
  // were added.
  T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(7));
  T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(8));
  T().Script("mgr.GetActiveConfiguration",
             ScriptedAnswer::Return(SettingsWithDisks({{7, kDisk}, {8, "older"}}).c_str()));
  std::vector<std::string> progressDuringSave;
  T().Script("mgr.SaveConfig",
             ScriptedAnswer::Value([&](KXRMethodResponse&) { progressDuringSave = ShownProgress(); }));
  T().ClearCalls();

  EXPECT_EQ(w->OnFinish(), KDMWizard::kFinishDone);
  // The first three calls belong to disk 7 with its new job, the next two to disk 8.
  // GetActiveConfiguration and Reconfigure then write the vault, the second AddBackupJob follows,
  // and SaveConfig comes last so that it covers everything before it.
  EXPECT_THAT(ManagerCalls(T()),
              ElementsAre("AddBucket", "AddBackupJob", "GetBackupVaultList", "AddBucket", "GetBackupVaultList",
                          "GetActiveConfiguration", "Reconfigure", "AddBackupJob", "SaveConfig"));
  const auto jobs = T().CallsOf("mgr.AddBackupJob");
  EXPECT_EQ(jobs[0].Int("bucketID"), 7);
  EXPECT_THAT(jobs[0].String("configuration"), HasSubstr("New backup"));
  EXPECT_EQ(jobs[1].Int("bucketID"), 8);
  EXPECT_THAT(jobs[1].String("configuration"), HasSubstr("Taken over"));
  EXPECT_THAT(T().CallsOf("mgr.Reconfigure")[0].String("configuration"), HasSubstr("VAULT-GUID"));
  EXPECT_EQ(T().CallsOf("mgr.SaveConfig")[0].Int("allowUserInteraction"), 1);
  EXPECT_THAT(progressDuringSave, ElementsAre("Configuring"));
  EXPECT_TRUE(ShownProgress().empty());
  EXPECT_EQ(T().Count("mgr.RemoveBucket"), 0);
}

// A finish that fails leaves nothing of its run in the service: the disks it added are
// removed again (never deleted from the storage) and the failure is shown; a removal
// that fails as well is shown too.
TEST_F(SetupWizardTest, AFailedFinishRemovesTheDisksItAdded) {
  // Each row makes the save fail after disk 7 was added. shown holds the expected texts in the
  // order of the dialogs, with a second one where the removal fails as well.
  const struct {
    const char* name;
    ScriptedAnswer save;
    bool removalFails;
    std::vector<std::string> shown;
  } cases[] = {
      {"the service refuses to save",
       ScriptedAnswer::Fault(xFileWriteFailed, "No space left on device"),
       false,
       {"Error applying new configuration"}},
      {"the service is gone", ScriptedAnswer::Unreachable(), false, {"unable to communicate with the service"}},
      {"the removal fails too",
       ScriptedAnswer::Fault(xFileWriteFailed, "No space left on device"),
       true,
       {"Error applying new configuration", "Error removing online disk from configuration"}},
  };
  for (const auto& c : cases) {
    Owned w(FirstTime());
    NameDisk(*w->currentBucket);
    T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(7));
    T().ScriptOnce("mgr.SaveConfig", c.save);
    if (c.removalFails) T().ScriptOnce("mgr.RemoveBucket", ScriptedAnswer::Fault(xBucketNotFound, "no such disk"));
    T().ClearCalls();
    auto first = std::make_shared<std::string>();
    auto second = std::make_shared<std::string>();
    int result = 0;
    // The number of expected dialogs is fixed where the macro is written, and an expected dialog
    // that does not appear counts as a failure. One and two dialogs therefore need a call each.
    if (c.removalFails) {
      wxTEST_DIALOG(result = w->OnFinish(), ExpectErrorDialog(first), ExpectErrorDialog(second));
    } else {
      wxTEST_DIALOG(result = w->OnFinish(), ExpectErrorDialog(first));
    }
    EXPECT_EQ(result, KDMWizard::kFinishFailed) << c.name;
    EXPECT_THAT(*first, HasSubstr(c.shown[0])) << c.name;
    if (c.removalFails) {
      EXPECT_THAT(*second, HasSubstr(c.shown[1])) << c.name;
    }
    // Stops the test here if no removal was made, because the next line reads the first recorded
    // one.
    ASSERT_EQ(T().Count("mgr.RemoveBucket"), 1) << c.name;
    EXPECT_EQ(T().CallsOf("mgr.RemoveBucket")[0].Int("bucketID"), 7) << c.name;
    EXPECT_EQ(T().Count("mgr.DeleteBucket"), 0) << c.name;
    // Holds in the third row too: the id is cleared even though the service refused the removal.
    EXPECT_EQ(w->currentBucket->bucketID, 0) << c.name;
    EXPECT_TRUE(ShownProgress().empty()) << c.name;
  }
}

// A job that cannot be added is reported but does not undo the disk: the finish still saves and
// counts as done. A failed save is different and makes the whole finish fail.
TEST_F(SetupWizardTest, AJobTheServiceCannotTakeIsShownAndTheFinishGoesOn) {
  Owned w(FirstTime());
  WizardBucket& b = *w->currentBucket;
  NameDisk(b);
  b.newBackup = true;
  b.backupJob = std::make_unique<BackupJobConfig>();
  T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(7));
  T().ScriptOnce("mgr.AddBackupJob", ScriptedAnswer::Unreachable());  // the proxy answers 0
  auto shown = std::make_shared<std::string>();
  int result = 0;
  wxTEST_DIALOG(result = w->OnFinish(), ExpectErrorDialog(shown));
  EXPECT_EQ(result, KDMWizard::kFinishDone);
  EXPECT_THAT(*shown, HasSubstr("Error adding backup job to online disk"));
  EXPECT_EQ(T().Count("mgr.SaveConfig"), 1);
}

// Nothing logs in before the first page. With a login stored, leaving the start page
// logs in and starts the service; a failure of either is shown and the start page stays.
TEST_F(SetupWizardTest, AFailedLoginOrStartIsShownAndTheStartPageStays) {
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(SettingsWithDisks({}).c_str()));
  // One round per step. Login comes before Startup, so Login is counted once in both rounds,
  // whether it fails itself or succeeds and Startup fails after it.
  for (const char* method : {"mgr.Login", "mgr.Startup"}) {
    T().ClearCalls();
    T().ScriptOnce(method, ScriptedAnswer::Fault(xFailed, "The account service refused the login"));
    auto shown = std::make_shared<std::string>();
    FirstTimeSetupResult result;
    WithDialogs([&] { result = RunFirstTimeSetup(nullptr, service_.Proxy(), nullptr); },
                DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                  EXPECT_EQ(CurrentPageId(w), kSetupStartPage);
                  EXPECT_EQ(T().Count("mgr.Login"), 0) << "no login before the first page";
                  EXPECT_EQ(T().Count("mgr.Startup"), 0);
                  // The error dialog opens while the wizard is already modal, so it is answered by
                  // a hook of its own inside the driver.
                  wxTEST_DIALOG(Click(w.NextButton()), ExpectErrorDialog(shown));
                  EXPECT_EQ(CurrentPageId(w), kSetupStartPage) << method;
                  EXPECT_TRUE(w.IsShown());
                }));
    // The driver returns without finishing the wizard, which ends its loop, and the caller sees
    // that as a cancel.
    EXPECT_EQ(result.result, wxID_CANCEL) << method;
    EXPECT_THAT(*shown, HasSubstr("The service could not be started with this account")) << method;
    EXPECT_EQ(T().Count("mgr.Login"), 1) << method;
    // Lets the deletion of the closed wizard run before the next round opens another.
    ProcessPendingEvents();
  }
}

// The first-time flow in the wizard: pages the flow skips are skipped going back too,
// and once a disk was made (page 10) there is no Back.
TEST_F(SetupWizardTest, FirstTimeWalkSkipsPagesBothWaysAndNeverReturnsToTheCreatePage) {
  Owned w(FirstTime());
  // With the connection marked as working, the start page does not lead to the proxy page. No
  // storage accounts were detected and the service lists one disk, so page 9 follows.
  w->connected = true;
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(SettingsWithDisks({}, true).c_str()));
  T().Script("mgr.GetBucketList", ScriptedAnswer::Return(FoundDiskList().c_str()));
  T().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  T().Script("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("backupteam").c_str()));
  T().Script("mgr.AddBucket", ScriptedAnswer::Return(7));
  std::vector<std::string> asked;
  // Expectations are used in the order in which dialogs open: the wizard first, then the one
  // message box that appears during the walk, answered with Yes. A missing box fails the test as
  // well.
  WithDialogs([&] { w->RunWizard(); },
              DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                EXPECT_EQ(CurrentPageId(w), 3);
                TakeScreenshot(&w, kArea, "first-time-frame");
                Click(w.NextButton());
                EXPECT_EQ(CurrentPageId(w), 9) << "no storage accounts, a disk found";
                Click(w.BackButton());
                EXPECT_EQ(CurrentPageId(w), 3) << "4 and 5 were skipped on the way";
                Click(w.NextButton());
                // A real mouse click on the choice, so the page's own handling of it runs. With a
                // new disk chosen, page 9 leads to 10 without the password check.
                ClickMiddle(dynamic_cast<ExistingBucketsPage*>(w.Page(kExistingBucketsPage))->createNew);
                Click(w.NextButton());
                EXPECT_EQ(CurrentPageId(w), 10);
                EXPECT_TRUE(w.BackButton()->IsEnabled());
                Click(w.NextButton());
                EXPECT_EQ(CurrentPageId(w), 14);
                EXPECT_FALSE(w.BackButton()->IsEnabled()) << "the disk is made on leaving page 10";
                Click(w.NextButton());
                EXPECT_EQ(CurrentPageId(w), 21);
                EXPECT_FALSE(w.BackButton()->IsEnabled());
                EXPECT_EQ(w.NextButton()->GetLabel(), "&Finish");
              }),
              AnswerMessage(wxID_YES, asked));
  EXPECT_EQ(T().Count("mgr.GetBucketList"), 2) << "searched once, and again where the new name is checked";
}

TEST_F(SetupWizardTest, TheAddDiskWizardPresetsItsDiskFromTheConfiguration) {
  const WizardRelayAccount relay{"TICKET", "relay.user@example.com"};
  const struct {
    const char* name;
    bool storedAccount;
    const WizardRelayAccount* relay;
    int accountType;
    const char* accessKey;
    const char* accountName;
    const char* defaultDiskName;
  } cases[] = {
      {"stored account", true, nullptr, atAmazonPersonal, "AK-STORED", "Backup.Team9@example.com", "backupteam"},
      {"no stored account", false, nullptr, 3, "", "Backup.Team9@example.com", "backupteam"},
      {"through the relay", false, &relay, 3, "", "relay.user@example.com", "relayuser"},
  };
  for (const auto& c : cases) {
    // Scripted before the wizard is built, because the constructor already reads the
    // configuration. The rows differ in it, so it is set anew for each one.
    T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(SettingsWithDisks({}, c.storedAccount).c_str()));
    Owned w(new KDMAddBucketWizard(nullptr, Manager(), c.relay));
    EXPECT_EQ(w->currentBucket->accountType, c.accountType) << c.name;
    EXPECT_STREQ(w->currentBucket->accessKey.c_str(), c.accessKey) << c.name;
    EXPECT_STREQ(w->accountName.c_str(), c.accountName) << c.name;
    EXPECT_EQ(w->currentBucket->bucketType, 2) << c.name;
    EXPECT_TRUE(w->IsInitialized()) << c.name;
    EXPECT_FALSE(w->IsFirstTimeSetup()) << c.name;
    EXPECT_STREQ(w->GetDefaultBucketName().c_str(), c.defaultDiskName) << c.name;
  }
}

// The add-disk wizard: the create page makes the disk on leaving, Finish adds it for good
// and saves, and the new id comes back. A cancel on the complete page removes the disk
// made on the way.
TEST_F(SetupWizardTest, TheAddDiskWizardReturnsTheNewDiskOrRemovesItOnCancel) {
  // The steps both rounds share. Back is disabled on page 10 because it is the first page here,
  // and on 21 because the disk has been made by then.
  const auto makeDisk = [](KDMAddBucketWizard& w) {
    EXPECT_EQ(CurrentPageId(w), 10);
    EXPECT_FALSE(w.BackButton()->IsEnabled());
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), 21);
    EXPECT_FALSE(w.BackButton()->IsEnabled());
  };
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(SettingsWithDisks({}, true).c_str()));
  T().Script("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("backupteam").c_str()));
  // Finish uses up both ids below, while the cancelled round needs just 7 and leaves 8 over. That
  // round therefore has to stay last.
  for (bool finish : {true, false}) {
    T().ClearCalls();
    std::vector<std::string> asked;
    T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(7));
    T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Return(8));
    // Starts at a value neither round expects, so both 8 and 0 prove that the call wrote the id.
    int bucketID = -1;
    int result = 0;
    WithDialogs([&] { result = RunAddBucketWizard(nullptr, service_.Proxy(), nullptr, bucketID); },
                DriveWizard<KDMAddBucketWizard>([&](KDMAddBucketWizard& w) {
                  EXPECT_EQ(w.GetTitle(), "Create an Online Disk");
                  makeDisk(w);
                  auto* complete = dynamic_cast<CompletePage*>(w.GetCurrentPage());
                  ASSERT_NE(complete, nullptr);
                  EXPECT_EQ(complete->GetTitle(), CompletePage::kAddDiskTitle);
                  // Without the click the driver simply returns, which ends the wizard as a
                  // cancel.
                  if (finish) {
                    TakeScreenshot(&w, kArea, "complete-add-disk");
                    Click(w.NextButton());
                  }
                }),
                AnswerMessage(wxID_YES, asked));
    ProcessPendingEvents();
    if (finish) {
      EXPECT_EQ(result, wxID_OK);
      // The id is 8 and not 7: leaving page 10 added the disk as 7, and Finish removes it and adds
      // it again with its final settings.
      EXPECT_EQ(bucketID, 8);
      std::vector<std::string> calls = ManagerCalls(T());
      // Cuts off the calls before the disk was made, which are not the subject here. If
      // CreateBucket were missing, the whole list would be erased and the comparison would fail.
      calls.erase(calls.begin(), std::find(calls.begin(), calls.end(), "CreateBucket"));
      EXPECT_THAT(calls, ElementsAre("CreateBucket", "AddBucket", "RemoveBucket", "AddBucket", "GetBackupVaultList",
                                     "GetActiveConfiguration", "SaveConfig"));
    } else {
      EXPECT_EQ(result, wxID_CANCEL);
      EXPECT_EQ(bucketID, 0);
      ASSERT_EQ(T().Count("mgr.RemoveBucket"), 1);
      EXPECT_EQ(T().CallsOf("mgr.RemoveBucket")[0].Int("bucketID"), 7);
      EXPECT_EQ(T().Count("mgr.SaveConfig"), 0);
      // The disk made in the storage goes too, once the service let go of it.
      std::vector<std::string> calls = ManagerCalls(T());
      calls.erase(calls.begin(), std::find(calls.begin(), calls.end(), "RemoveBucket"));
      // The list ends with DeleteBucket: unlike the first-time setup, this wizard does not wait
      // for the deletion to end.
      EXPECT_THAT(calls, ElementsAre("RemoveBucket", "DeleteBucket"));
      const RecordedCall deleted = T().CallsOf("mgr.DeleteBucket")[0];
      EXPECT_EQ(deleted.String("name"), "kd2-0123456789abcdef0123456789abcdef-us/backupteam");
      EXPECT_EQ(deleted.String("accessKey"), "AK-STORED");
      EXPECT_EQ(deleted.Int("accountType"), atAmazonPersonal);
    }
  }
}

// The first-time setup cancelled by the user after it made its disk leaves nothing: the
// disk leaves the service, its storage is deleted, and the wizard waits for the service's
// deletion to end (the service is stopped next). Ended because the monitor quits, it
// leaves nothing the same way. Ended by the application otherwise (its link is lost or
// taken over), nothing can be reached: it asks nothing.
TEST_F(SetupWizardTest, AFirstTimeSetupCancelledAfterItsDiskWasMadeLeavesNothing) {
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(SettingsWithDisks({}, true).c_str()));
  T().Script("mgr.GetBucketList", ScriptedAnswer::Return("<bucketList></bucketList>"));
  T().Script("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("backupteam").c_str()));
  T().Script("mgr.AddBucket", ScriptedAnswer::Return(7));
  enum class End { kCancel, kQuit, kLinkLost };
  for (End end : {End::kCancel, End::kQuit, End::kLinkLost}) {
    SCOPED_TRACE(end == End::kCancel ? "cancelled by the user" : end == End::kQuit ? "the monitor quits" : "link lost");
    T().ClearCalls();
    // The deletion runs on a little: the first look finds it.
    T().ScriptOnce("mgr.GetActiveOperationReport", ScriptedAnswer::Value([](KXRMethodResponse& r) {
                     OperationReport running;
                     running.AddEntry(OperationType::DeleteBucket, 12, "backupteam", 2, 0, 1);
                     r.AddParam("return", static_cast<const KXRDirectlySerializable*>(&running));
                   }));
    std::vector<std::string> asked;
    FirstTimeSetupResult result;
    // The setup reads this through the callback when the wizard has ended. The driver therefore
    // sets it before it returns, which is what tells a quitting monitor from a lost link.
    bool quitting = false;
    // One message box is expected in all three rounds, the one on leaving the create page, so
    // cancelling must not ask a further question.
    WithDialogs([&] { result = RunFirstTimeSetup(nullptr, service_.Proxy(), nullptr, [&] { return quitting; }); },
                DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                  Click(w.NextButton());
                  ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
                  Click(w.NextButton());
                  ASSERT_EQ(CurrentPageId(w), kBackupSchedulePage);
                  ASSERT_EQ(w.currentBucket->bucketID, 7);
                  if (end == End::kCancel) Click(dynamic_cast<wxButton*>(w.FindWindow(wxID_CANCEL)));
                  // Otherwise the application ends the wizard's loop.
                  quitting = end == End::kQuit;
                }),
                AnswerMessage(wxID_YES, asked));
    ProcessPendingEvents();
    EXPECT_EQ(result.result, wxID_CANCEL);
    EXPECT_EQ(T().Count("mgr.SaveConfig"), 0);
    // The ways part here: the link-lost round must make neither call and skips the checks of the
    // clean-up below.
    if (end == End::kLinkLost) {
      EXPECT_EQ(T().Count("mgr.RemoveBucket"), 0);
      EXPECT_EQ(T().Count("mgr.DeleteBucket"), 0);
      continue;
    }
    // Asked about the deletion until it ended.
    std::vector<std::string> calls = ManagerCalls(T());
    calls.erase(calls.begin(), std::find(calls.begin(), calls.end(), "RemoveBucket"));
    // Two reports are asked: the first finds the deletion running, the second finds it gone. The
    // order matters, since the service has to let go of the disk before its storage is deleted.
    EXPECT_THAT(calls,
                ElementsAre("RemoveBucket", "DeleteBucket", "GetActiveOperationReport", "GetActiveOperationReport"));
    EXPECT_EQ(T().CallsOf("mgr.RemoveBucket")[0].Int("bucketID"), 7);
    EXPECT_EQ(T().CallsOf("mgr.DeleteBucket")[0].String("name"), "kd2-0123456789abcdef0123456789abcdef-us/backupteam");
    // Asked with id 0 and not with 7, the id the disk had until it was removed.
    EXPECT_EQ(T().CallsOf("mgr.GetActiveOperationReport")[0].Int("bucketID"), 0);
  }
}

TEST_F(SetupWizardTest, TheCompletePageOfTheFirstTimeSetup) {
  Owned w(FirstTime());
  // The page can be looked at without running the wizard, so its texts are checked first and the
  // walk to it comes after.
  auto* page = dynamic_cast<CompletePage*>(w->Page(kCompletePage));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Variant(), 0);
  EXPECT_EQ(page->GetTitle(), "Initial Setup Complete");
  std::vector<std::string> texts;
  for (wxStaticText* t : FindAll<wxStaticText>(page)) texts.push_back(t->GetLabel().utf8_string());
  for (KDStaticText* t : FindAll<KDStaticText>(page)) {
    std::string text = t->GetLabel().utf8_string();
    // The text control breaks its label into lines. Turning the breaks into spaces lets the
    // sentence below match wherever it was wrapped.
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
    texts.push_back(text);
  }
  EXPECT_THAT(texts, ::testing::Contains("Initial Setup Complete"));
  EXPECT_THAT(texts, ::testing::Contains(HasSubstr("You have completed the initial setup for Kestrel Disk Server "
                                                   "Edition.  Your choices will be applied when you click Finish.")));
  EXPECT_TRUE(page->TransferDataFromWindow());
  // Photographed as the wizard shows it: the last page of a new-disk path.
  w->connected = true;
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(SettingsWithDisks({}, true).c_str()));
  // An empty list sends the start page straight to the create page, so the walk is 3, 10, 14, 21.
  T().Script("mgr.GetBucketList", ScriptedAnswer::Return("<bucketList></bucketList>"));
  T().Script("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("backupteam").c_str()));
  T().Script("mgr.AddBucket", ScriptedAnswer::Return(7));
  WithDialogs([&] { w->RunWizard(); },
              DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                // Three clicks are enough for this path. The limit of five keeps a page that
                // refuses to be left from looping forever, and the loop also stops at 0, when no
                // page is current.
                for (int i = 0; i < 5 && CurrentPageId(w) != kCompletePage && CurrentPageId(w) != 0; i++)
                  Click(w.NextButton());
                ASSERT_EQ(CurrentPageId(w), kCompletePage);
                EXPECT_GE(w.GetPageAreaSizer()->GetSize().GetWidth(), 780);
                EXPECT_GE(w.GetPageAreaSizer()->GetSize().GetHeight(), 450);
                TakeScreenshot(&w, kArea, "complete-first-time");
              }),
              AnswerMessage(wxID_YES));
}

}  // namespace
