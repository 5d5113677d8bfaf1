// kd-test-labels: gui
// The disk, password and existing-backups pages of the first-time setup against the
// recording fake of the service, driven with simulated clicks and keys: the existing
// disks listed and chosen, an empty list passed through in both directions, the new
// disk's proposed name, its checks and its creation (a failure keeps the user on the
// page), the password pages' checks, and the choice about existing computer backups.
#include <gmock/gmock.h>
#include <wx/choice.h>

#include <memory>
#include <string>
#include <vector>

#include "config/BackupDirectoryConfig.h"
#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "disk/vocabulary/VaultObjectNames.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "monitor/credentials/CredentialDialogs.h"
#include "monitor/sync/KDMBackupDirectoryListCtrl.h"
#include "monitor/ui/wxHyperLink.h"
#include "monitor/wizard/AccountDialogs.h"
#include "monitor/wizard/BackupPages.h"
#include "monitor/wizard/DiskNameUse.h"
#include "monitor/wizard/DiskPages.h"
#include "monitor/wizard/PasswordPages.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/monitor/wizard/DiskPagesTestSupport.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/Screenshot.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Wizard = KDMFirstTimeServerSetupWizard;

constexpr char kArea[] = "monitor-wizard";
constexpr char kBucket[] = "kd2-0123456789abcdef0123456789abcdef-us";
constexpr char kNoVaults[] = "<backupVaultList></backupVaultList>";

struct Disk {
  std::string display;
  int type = btAdv;
  std::string accessKey = "AK";
};

std::string FileName(const Disk& d) { return std::string(kBucket) + "/" + d.display; }

std::string DiskList(const std::vector<Disk>& disks) {
  std::string xml = "<bucketList>";
  for (const Disk& d : disks)
    xml += "<foundBucketInfo type='" + std::to_string(d.type) + "' accountType='0' displayName='" + d.display +
           "' fileName='" + FileName(d) + "' accessKey='" + d.accessKey + "' password='' access='3' />";
  return xml + "</bucketList>";
}

// The active configuration: the login (when given), one stored account, the 2.0 disks
// of that account this computer holds, and whether the service reaches S3 over HTTPS.
std::string Settings(bool login = true, const std::vector<std::string>& disks = {}, bool https = true) {
  GlobalConfig config;
  config.useSSL.Set(https);
  if (login) config.loginAccount.userName.Set("Backup.Team@example.com");
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Office", "AK", "SK"));
  for (const std::string& display : disks) {
    auto* disk = new BucketConfig();
    disk->accountType.Set(atAmazonPersonal);
    disk->accessKey.Set("AK");
    disk->bucketName.Set((std::string(kBucket) + "/" + display).c_str());
    config.AddBucket(disk);
  }
  return std::string(SerializeConfigForLink(config).View());
}

// The service's answer to "mgr.CreateBucket": the disk in the account's bucket.
std::string MadeDisk(const std::string& name) {
  return "<BucketConfig><BucketConfig><bucketName>" + std::string(kBucket) + "/" + name +
         "</bucketName><accessKey>AK</accessKey></BucketConfig></BucketConfig>";
}

// A text's label as one line (the page wraps it).
std::string Unwrapped(const wxWindow* text) {
  std::string label = text->GetLabel().utf8_string();
  for (char& c : label)
    if (c == '\n') c = ' ';
  return label;
}

template <class P>
P* PageOf(Wizard& w, int id) {
  return dynamic_cast<P*>(w.PageById(id));
}

class DiskPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(Settings().c_str()));
    T().Script("mgr.GetBackupVaultList", ScriptedAnswer::Return(kNoVaults));
    T().Script("mgr.AddBucket", ScriptedAnswer::Return(7));
    T().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  }
  ScriptedTransport& T() { return service_.Transport(); }

  // Runs a first-time wizard (connected, its account read) through drive; boxes answers
  // the message boxes shown on the way, in order.
  template <class... Boxes>
  void Run(const std::vector<Disk>& disks, const std::function<void(Wizard&)>& drive, Boxes... boxes) {
    T().Script("mgr.GetBucketList", ScriptedAnswer::Return(DiskList(disks).c_str()));
    auto* w = new Wizard(nullptr, &service_.Proxy(), nullptr);
    w->initialized = true;
    w->loginKnown = true;  // a login is stored
    w->connected = true;
    w->accountName = "Backup.Team@example.com";
    WithDialogs([&] { w->RunWizard(); }, DriveWizard<Wizard>(drive), boxes...);
    w->Destroy();
    ProcessPendingEvents();
  }

  RecordingService service_;
  OnlineCheckStandin reachable_;  // the start page's connection test passes
};

TEST_F(DiskPagesTest, ExistingDisksAreSortedIgnoringCaseAndTheChosenOneIsCheckedAndAdded) {
  Run({{"beta"}, {"Alpha"}, {"gamma", btAdvCF}}, [&](Wizard& w) {
    Click(w.NextButton());
    ASSERT_EQ(CurrentPageId(w), kExistingBucketsPage);
    auto* page = PageOf<ExistingBucketsPage>(w, kExistingBucketsPage);
    TakeScreenshot(&w, kArea, "existing-disks");
    std::vector<std::string> entries;
    for (unsigned i = 0; i < page->diskList->GetCount(); i++)
      entries.push_back(page->diskList->GetString(i).utf8_string());
    EXPECT_THAT(entries,
                ElementsAre("Alpha (Kestrel Disk 2.0)", "beta (Kestrel Disk 2.0)", "gamma (Kestrel Disk 2.0CF)"));
    EXPECT_TRUE(page->useExisting->GetValue());

    ClickMiddle(page->createNew);
    EXPECT_FALSE(page->diskList->IsEnabled());
    ClickMiddle(page->useExisting);
    EXPECT_TRUE(page->diskList->IsEnabled());

    page->diskList->SetSelection(1);
    T().ClearCalls();
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage) << "the password opened the disk; no vaults on it";
    EXPECT_EQ(w.currentBucket->bucketID, 7) << "added before the next page";
    EXPECT_EQ(w.currentBucket->bucketName, FileName({"beta"}).c_str());
    ASSERT_EQ(T().Count("mgr.AddBucket"), 1);
    EXPECT_THAT(T().CallsOf("mgr.AddBucket")[0].String("configuration"), HasSubstr(FileName({"beta"})));

    Click(w.BackButton());
    EXPECT_EQ(page->diskList->GetStringSelection(), "beta (Kestrel Disk 2.0)") << "the choice is kept";
  });
}

TEST_F(DiskPagesTest, AnEmptyDiskListPassesThePageInTheDirectionOfTravel) {
  std::vector<std::string> asked;
  Run(
      {},
      [&](Wizard& w) {
        // Accounts were detected: the flow goes through the storage-account page to page 9.
        w.detectedAccounts.reset(new FoundAwsAccountList);
        w.detectedAccounts->AddTail(new FoundAwsAccountInfo);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kAmazonAccountPage);
        w.GoNext(true);
        ASSERT_TRUE(PumpUntil([&] { return CurrentPageId(w) == kCreateBucketPage; })) << CurrentPageId(w);
        EXPECT_TRUE(w.createNewDisk);
        Click(w.BackButton());
        EXPECT_TRUE(PumpUntil([&] { return CurrentPageId(w) == kAmazonAccountPage; })) << CurrentPageId(w);
      },
      AnswerMessage(wxID_OK, asked));  // no keys typed: going on without them
}

TEST_F(DiskPagesTest, TheCreatePageProposesAFreeNameAndEditsItOnlyWhenDisksExist) {
  const struct {
    std::vector<Disk> disks;
    const char* proposed;
    bool editable;
  } cases[] = {
      {{{"backupteam1"}, {"BackupTeam2"}}, "backupteam3", true},
      {{}, "backupteam", false},
  };
  for (const auto& c : cases) {
    Run(c.disks, [&](Wizard& w) {
      w.createNewDisk = true;
      Click(w.NextButton());
      if (CurrentPageId(w) == kExistingBucketsPage) {
        ClickMiddle(PageOf<ExistingBucketsPage>(w, kExistingBucketsPage)->createNew);
        Click(w.NextButton());
      }
      ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
      auto* page = PageOf<CreateBucketPage>(w, kCreateBucketPage);
      EXPECT_EQ(page->nameField->GetValue(), c.proposed);
      EXPECT_EQ(page->nameField->IsEnabled(), c.editable);
      EXPECT_EQ(page->nameLink->IsShown(), !c.editable);
      EXPECT_EQ(page->locationCaption->GetLabel(), "Amazon S3 in the United States");
      EXPECT_EQ(page->accountCaption->GetLabel(), "Office") << "the stored account";
      if (c.editable) return;
      TakeScreenshot(&w, kArea, "create-disk");
      // "Change" makes the name editable and shows which names are allowed below it.
      wxHyperlinkEvent change(page->nameLink, page->nameLink->GetId(), "");
      page->nameLink->GetEventHandler()->ProcessEvent(change);
      ProcessPendingEvents();
      EXPECT_TRUE(page->nameField->IsEnabled());
      EXPECT_FALSE(page->nameLink->IsShown());
      EXPECT_TRUE(page->nameHint->IsShownOnScreen());
      TakeScreenshot(&w, kArea, "create-disk-after-change");
    });
  }
}

TEST_F(DiskPagesTest, TheLocationAndAccountChoicesSetTheDiskKindAndCaptions) {
  Run({}, [&](Wizard& w) {
    Click(w.NextButton());
    auto* page = PageOf<CreateBucketPage>(w, kCreateBucketPage);
    ASSERT_NE(page, nullptr);
    page->TakeLocationChoice(false, false);
    EXPECT_EQ(w.currentBucket->bucketType, btAdvCF);
    EXPECT_EQ(w.currentBucket->accountType, atCloudFiles);
    EXPECT_EQ(page->locationCaption->GetLabel(), "Rackspace Cloud Files");
    EXPECT_FALSE(page->accountRow->IsShown());

    page->TakeAccountChoice(nullptr);
    page->TakeLocationChoice(true, true);
    EXPECT_EQ(w.currentBucket->bucketType, btAdv);
    EXPECT_EQ(w.currentBucket->accountType, atAmazonHosted);
    EXPECT_EQ(w.currentBucket->location, 1);
    EXPECT_EQ(page->locationCaption->GetLabel(), "Amazon S3 in Europe");
    EXPECT_EQ(page->accountCaption->GetLabel(), CreateBucketPage::kManagedAccount);
    EXPECT_TRUE(page->accountRow->IsShown());
    EXPECT_EQ(T().Count("mgr.GetBucketList"), 2) << "a new account is searched again";
  });
}

// The location dialog answered with Amazon S3 in Europe.
class ChooseEurope : public wxExpectModalBase<AccountTypeLocationSelectionDialog, ChooseEurope> {
 protected:
  int OnInvoked(AccountTypeLocationSelectionDialog* dialog) const override {
    dialog->serviceList->SetSelection(dialog->amazonS3Index);
    dialog->regionList->SetSelection(1);
    return wxID_OK;
  }
};

TEST_F(DiskPagesTest, TheChangeLinksOpenTheLocationAndAccountDialogs) {
  Run(
      {},
      [&](Wizard& w) {
        Click(w.NextButton());
        auto* page = PageOf<CreateBucketPage>(w, kCreateBucketPage);
        ASSERT_NE(page, nullptr);
        wxHyperlinkEvent location(page->locationLink, page->locationLink->GetId(), "");
        page->locationLink->GetEventHandler()->ProcessEvent(location);
        EXPECT_EQ(page->locationCaption->GetLabel(), "Amazon S3 in Europe");
        EXPECT_EQ(w.currentBucket->location, 1);
        const wxString account = page->accountCaption->GetLabel();
        wxHyperlinkEvent change(page->accountLink, page->accountLink->GetId(), "");
        page->accountLink->GetEventHandler()->ProcessEvent(change);
        EXPECT_EQ(page->accountCaption->GetLabel(), account) << "a cancelled choice changes nothing";
      },
      ChooseEurope(), ExpectAnswer<AmazonAccountDialog>(wxID_CANCEL));
}

// The account dialog's entries, then cancelled.
class ListAccounts : public wxExpectModalBase<AmazonAccountDialog, ListAccounts> {
 public:
  explicit ListAccounts(std::vector<std::string>& entries) : entries_(entries) {}

 protected:
  int OnInvoked(AmazonAccountDialog* dialog) const override {
    for (unsigned i = 0; i < dialog->accountList->GetCount(); i++)
      entries_.push_back(dialog->accountList->GetString(i).utf8_string());
    return wxID_CANCEL;
  }

 private:
  std::vector<std::string>& entries_;
};

// Without a login to the account service there is no managed account and no account
// password: the chooser lists only the user's own accounts and the security text names
// the keys. The text says the files are stored unencrypted, and how they travel: over
// SSL only when the service reaches S3 over HTTPS.
TEST_F(DiskPagesTest, WithoutALoginOnlyTheUsersOwnAccountsAreOfferedAndTheSecurityTextSaysSo) {
  const struct {
    bool login;
    bool https;
    std::vector<std::string> entries;
    const char* standardText;
  } cases[] = {
      {true,
       true,
       {CreateBucketPage::kManagedAccount, "Office", AmazonAccountDialog::kAddAccount},
       "With standard security, your files and backups are stored unencrypted; they are sent using SSL and "
       "protected by your account password."},
      {false,
       true,
       {"Office", AmazonAccountDialog::kAddAccount},
       "With standard security, your files and backups are stored unencrypted; they are sent using SSL and "
       "protected by your Amazon S3 keys."},
      {false,
       false,
       {"Office", AmazonAccountDialog::kAddAccount},
       "With standard security, your files and backups are stored unencrypted; they are sent unencrypted (plain "
       "HTTP) and protected by your Amazon S3 keys."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login ? "login" : "no login") + (c.https ? ", https" : ", http"));
    T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(Settings(c.login, {}, c.https).c_str()));
    std::vector<std::string> entries;
    Run(
        {},
        [&](Wizard& w) {
          Click(w.NextButton());
          ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
          auto* page = PageOf<CreateBucketPage>(w, kCreateBucketPage);
          wxString text = page->standardText->GetLabel();
          text.Replace("\n", " ");  // wrapped
          EXPECT_EQ(text.utf8_string(), c.standardText);
          EXPECT_EQ(page->accountCaption->GetLabel(), "Office");
          if (!c.login && c.https) TakeScreenshot(&w, kArea, "create-disk-no-login");
          wxHyperlinkEvent change(page->accountLink, page->accountLink->GetId(), "");
          page->accountLink->GetEventHandler()->ProcessEvent(change);
        },
        ListAccounts(entries));
    EXPECT_EQ(entries, c.entries);
  }
}

// Leaving the create page: the name's rules, the confirmation, a name already on the
// account, the service's refusals, and a failure of the service that must not move on.
// Leaving the create page: the name's rules (a message box), then the name in use on
// the account or on this computer, said on the page under the name with what to do and
// before any question; then the confirmation and the creation, where the service's
// refusal of a name another computer took meanwhile is said on the page the same way.
TEST_F(DiskPagesTest, LeavingTheCreatePageChecksThenCreatesOrStays) {
  T().Script("mgr.GetActiveConfiguration", ScriptedAnswer::Return(Settings(true, {"here"}).c_str()));
  const auto creating = [](std::vector<std::string>& asked, int answer = wxID_YES) {
    return AnswerMessage(answer, asked);
  };
  std::vector<std::string> asked;
  Run(
      {{"taken", btAdv, "AK"}, {"other", btAdv, "AK-2"}},
      [&](Wizard& w) {
        Click(w.NextButton());
        ClickMiddle(PageOf<ExistingBucketsPage>(w, kExistingBucketsPage)->createNew);
        Click(w.NextButton());
        auto* page = PageOf<CreateBucketPage>(w, kCreateBucketPage);
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page->NameProblemShown());
        const auto leave = [&](const char* name) {
          page->nameField->ChangeValue(name);
          Click(w.NextButton());
        };
        const auto said = [&](const char* name, DiskNameUse use) {
          EXPECT_EQ(CurrentPageId(w), kCreateBucketPage) << name;
          EXPECT_TRUE(page->NameProblemShown()) << name;
          EXPECT_TRUE(page->nameProblem->IsShownOnScreen()) << name;
          EXPECT_EQ(Unwrapped(page->nameProblem), DiskNameTakenText(use, true)) << name;
        };
        leave("abc-");  // rule broken
        EXPECT_FALSE(page->NameProblemShown());
        leave("taken");  // on the account under this key: said before anything is asked
        said("taken", DiskNameUse::kOnTheAccount);
        TakeScreenshot(&w, kArea, "create-disk-name-taken");
        leave("here");  // a disk of this computer
        said("here", DiskNameUse::kOnThisComputer);
        EXPECT_EQ(T().Count("mgr.CreateBucket"), 0);
        // Typing another name takes the refusal away.
        page->nameField->SetValue("fresh");
        EXPECT_FALSE(page->NameProblemShown());
        leave("fresh");  // answered No
        T().ScriptOnce("mgr.CreateBucket",
                       ScriptedAnswer::Fault(xFileExists, "Another online disk of that name is already stored"));
        leave("raced");  // made by another computer meanwhile: the service refuses
        said("raced", DiskNameUse::kOnTheAccount);
        T().ScriptOnce("mgr.CreateBucket", ScriptedAnswer::Fault(xHTTPBadResult, "409 Conflict BucketAlreadyExists"));
        leave("other");  // the same name under another key is no reason to stop; the store refuses
        EXPECT_TRUE(page->NameProblemShown());
        EXPECT_EQ(Unwrapped(page->nameProblem),
                  "That online disk name is already in use. Type another name for the new disk.");
        T().ScriptOnce("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("broken").c_str()));
        T().ScriptOnce("mgr.AddBucket", ScriptedAnswer::Fault(xFailed, "the service broke down"));
        leave("broken");
        EXPECT_EQ(CurrentPageId(w), kCreateBucketPage) << "a failure while adding does not move on";
        EXPECT_EQ(page->nameField->GetValue(), "broken") << "input kept";

        T().ClearCalls();
        T().Script("mgr.CreateBucket", ScriptedAnswer::Value([&](KXRMethodResponse& r) {
                     EXPECT_EQ(CurrentPageId(w), kCreateBucketPage);
                     r.AddParam("return", MadeDisk("fresh").c_str());
                   }));
        leave("fresh");
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        EXPECT_THAT(T().Methods(), ::testing::IsSupersetOf({"mgr.CreateBucket", "mgr.AddBucket"}));
        const RecordedCall made = T().CallsOf("mgr.CreateBucket")[0];
        EXPECT_EQ(made.String("name"), "fresh");
        EXPECT_EQ(made.String("accessKey"), "AK");
        EXPECT_EQ(made.Int("bucketType"), btAdv);
        EXPECT_EQ(w.currentBucket->bucketID, 7);
        EXPECT_EQ(T().Count("mgr.ChangeBucketPassword"), 0) << "standard security: no password";
        // The disk made under the other name, never added, went from the storage.
        ASSERT_EQ(T().Count("mgr.DeleteBucket"), 1);
        EXPECT_EQ(T().CallsOf("mgr.DeleteBucket")[0].String("name"), std::string(kBucket) + "/broken");
      },
      AnswerMessage(wxID_OK, asked), creating(asked, wxID_NO), creating(asked), creating(asked), creating(asked),
      ExpectErrorDialog(std::make_shared<std::string>()), creating(asked));
  EXPECT_THAT(asked, ElementsAre("Invalid Online Disk Name: Online disk names cannot end in a dash (-)",
                                 HasSubstr("Creating New Online Disk: Kestrel Disk Server Edition is about to create"),
                                 HasSubstr("Creating New Online Disk"), HasSubstr("Creating New Online Disk"),
                                 HasSubstr("Creating New Online Disk"), HasSubstr("Creating New Online Disk")));
}

TEST_F(DiskPagesTest, AHighSecurityDiskIsMadeOnThePasswordPageWithItsPassword) {
  std::vector<std::string> asked;
  Run(
      {},
      [&](Wizard& w) {
        Click(w.NextButton());
        auto* create = PageOf<CreateBucketPage>(w, kCreateBucketPage);
        ClickMiddle(create->high);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kNewPasswordPage);
        EXPECT_EQ(T().Count("mgr.CreateBucket"), 0) << "nothing made before the password is known";
        // Nothing made yet: the page's text invites going back to choose standard security.
        Click(w.BackButton());
        ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kNewPasswordPage);
        auto* page = PageOf<NewPasswordPage>(w, kNewPasswordPage);
        std::vector<wxTextCtrl*> fields;
        for (wxTextCtrl* f : FindAll<wxTextCtrl>(page->passwords))
          if (f->IsShown()) fields.push_back(f);
        ASSERT_EQ(fields.size(), 2u);
        Click(w.NextButton());  // both empty
        TypeInto(fields[0], "Secret");
        TypeInto(fields[1], "secret");
        TakeScreenshot(&w, kArea, "new-password");
        Click(w.NextButton());  // differ in case
        EXPECT_EQ(CurrentPageId(w), kNewPasswordPage);
        EXPECT_EQ(T().Count("mgr.CreateBucket"), 0);
        TypeInto(fields[1], "Secret");
        T().Script("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("backupteam").c_str()));
        T().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        ASSERT_EQ(T().Count("mgr.ChangeBucketPassword"), 1);
        const RecordedCall set = T().CallsOf("mgr.ChangeBucketPassword")[0];
        EXPECT_EQ(set.Int("bucketID"), 7);
        EXPECT_EQ(set.String("password"), "Secret");
        EXPECT_EQ(set.String("oldPassword"), "Secret");
        EXPECT_EQ(T().CallsOf("mgr.CreateBucket")[0].String("name"), "backupteam");
        // Made now: its password page no longer goes back to the create page.
        Click(w.BackButton());
        EXPECT_EQ(CurrentPageId(w), kNewPasswordPage);
        EXPECT_FALSE(w.BackButton()->IsEnabled());
        // Next again keeps the disk made: nothing removed or made twice.
        TypeInto(fields[1], "Secret");
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        EXPECT_EQ(T().Count("mgr.CreateBucket"), 1);
        EXPECT_EQ(T().Count("mgr.RemoveBucket"), 0);
        EXPECT_EQ(T().Count("mgr.ChangeBucketPassword"), 1);
        // Another password changes the made disk's; the service's refusal is shown and
        // keeps the page.
        Click(w.BackButton());
        ASSERT_EQ(CurrentPageId(w), kNewPasswordPage);
        TypeInto(fields[0], "Other1");
        TypeInto(fields[1], "Other1");
        T().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(false));
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kNewPasswordPage);
        T().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        ASSERT_EQ(T().Count("mgr.ChangeBucketPassword"), 3);
        const RecordedCall change = T().CallsOf("mgr.ChangeBucketPassword")[2];
        EXPECT_EQ(change.String("oldPassword"), "Secret");
        EXPECT_EQ(change.String("password"), "Other1");
        EXPECT_EQ(T().Count("mgr.CreateBucket"), 1);
        EXPECT_EQ(T().Count("mgr.RemoveBucket"), 0);
      },
      AnswerMessage(wxID_YES, asked), AnswerMessage(wxID_YES, asked), AnswerMessage(wxID_OK, asked),
      AnswerMessage(wxID_OK, asked), AnswerMessage(wxID_OK, asked));
  EXPECT_THAT(asked, ElementsAre(HasSubstr("Creating New Online Disk"), HasSubstr("Creating New Online Disk"),
                                 "No password supplied: You must enter a password when creating a high security "
                                 "online disk.",
                                 "Password mismatch: The passwords you entered do not match.",
                                 "Online disk creation failed: The online disk was created, but the service did not "
                                 "accept its password. Please try again."));
}

// A high-security disk is made on the password page: when the service finds its name
// taken there (another computer made such a disk meanwhile), the wizard goes back to the
// create page, which says so under the name; another name then goes through.
TEST_F(DiskPagesTest, AHighSecurityDisksNameTakenMeanwhileIsSaidOnTheCreatePage) {
  Run(
      {},
      [&](Wizard& w) {
        Click(w.NextButton());
        auto* create = PageOf<CreateBucketPage>(w, kCreateBucketPage);
        ASSERT_NE(create, nullptr);
        ClickMiddle(create->high);
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kNewPasswordPage);
        auto* page = PageOf<NewPasswordPage>(w, kNewPasswordPage);
        std::vector<wxTextCtrl*> fields;
        for (wxTextCtrl* f : FindAll<wxTextCtrl>(page->passwords))
          if (f->IsShown()) fields.push_back(f);
        ASSERT_EQ(fields.size(), 2u);
        TypeInto(fields[0], "Secret");
        TypeInto(fields[1], "Secret");
        T().ScriptOnce("mgr.CreateBucket",
                       ScriptedAnswer::Fault(xFileExists, "Another online disk of that name is already stored"));
        Click(w.NextButton());
        ASSERT_TRUE(PumpUntil([&] { return CurrentPageId(w) == kCreateBucketPage; }));
        EXPECT_TRUE(create->NameProblemShown());
        EXPECT_EQ(Unwrapped(create->nameProblem), DiskNameTakenText(DiskNameUse::kOnTheAccount, true));
        EXPECT_TRUE(create->nameField->IsEnabled()) << "open for another name";
        EXPECT_FALSE(create->nameLink->IsShown());
        EXPECT_EQ(w.currentBucket->bucketID, 0);
        EXPECT_EQ(T().Count("mgr.AddBucket"), 0);
        TakeScreenshot(&w, kArea, "create-disk-name-taken-meanwhile");

        create->nameField->SetValue("backupteam2");
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kNewPasswordPage);
        TypeInto(fields[1], "Secret");
        T().Script("mgr.CreateBucket", ScriptedAnswer::Return(MadeDisk("backupteam2").c_str()));
        T().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        EXPECT_EQ(T().CallsOf("mgr.CreateBucket").back().String("name"), "backupteam2");
        EXPECT_EQ(T().Count("mgr.DeleteBucket"), 0) << "nothing was made under the taken name";
      },
      AnswerMessage(wxID_YES), AnswerMessage(wxID_YES));
}

// An encrypted 2.0 disk whose password the service does not know: a wrong password
// empties the field and is reported once; a failing check keeps the user on the page;
// the right one adds the disk.
TEST_F(DiskPagesTest, TheExistingDiskPasswordIsCheckedByTheService) {
  std::vector<std::string> asked;
  auto failure = std::make_shared<std::string>();
  T().Script("mgr.CheckBucketPassword", ScriptedAnswer::Value([&](KXRMethodResponse& r) {
               const std::vector<RecordedCall> calls = T().CallsOf("mgr.CheckBucketPassword");
               r.AddParam("return", calls.back().String("password") == "right");
             }));
  Run(
      {{"vault"}},
      [&](Wizard& w) {
        Click(w.NextButton());
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kExistingPassword2Page);
        auto* page = PageOf<ExistingPassword2Page>(w, kExistingPassword2Page);
        wxTextCtrl* row = page->Row(w.currentBucket->bucketName);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->HasFlag(wxTE_PASSWORD));
        TypeInto(row, "wrong");
        TakeScreenshot(&w, kArea, "existing-password");
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kExistingPassword2Page);
        EXPECT_EQ(row->GetValue(), "") << "the wrong password is emptied";
        EXPECT_EQ(T().Count("mgr.AddBucket"), 0);

        TypeInto(row, "right");
        T().ScriptOnce("mgr.CheckBucketPassword", ScriptedAnswer::Fault(xFailed, "the service broke down"));
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kExistingPassword2Page) << "a failing check does not move on";

        TypeInto(row, "right");
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        EXPECT_EQ(w.currentBucket->bucketID, 7);
        EXPECT_EQ(w.currentBucket->password, "right");
        ASSERT_EQ(T().Count("mgr.AddBucket"), 1);
      },
      AnswerMessage(wxID_OK, asked), ExpectErrorDialog(failure));
  EXPECT_THAT(asked, ElementsAre("Incorrect Online Disk Password: " + std::string(ExistingPassword2Page::kMismatch)));
  EXPECT_THAT(*failure, HasSubstr("An error occurred while checking the online disk password. (3)"));
}

TEST_F(DiskPagesTest, ThePersonalKeyPageStoresTheKeyAndEveryEarlierKey) {
  std::vector<std::string> asked;
  Run(
      {{"old", btLegacy}},
      [&](Wizard& w) {
        Click(w.NextButton());
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kExistingPassword1Page);
        auto* page = PageOf<ExistingPassword1Page>(w, kExistingPassword1Page);
        // The service reaches S3 over HTTPS here (the configuration's useSSL).
        EXPECT_THAT(Unwrapped(page->explanation),
                    HasSubstr("Without a personal key your data is stored unencrypted, sent using SSL, and protected "
                              "in storage by your Amazon secret key."));
        EXPECT_TRUE(page->noKey->GetValue()) << "no stored key";
        EXPECT_FALSE(page->keyField->IsEnabled());
        ClickMiddle(page->useKey);
        EXPECT_TRUE(page->keyField->IsEnabled());
        Click(w.NextButton());  // encryption chosen, no key
        EXPECT_EQ(CurrentPageId(w), kExistingPassword1Page);
        TypeInto(page->keyField, "mykey");
        page->earlierKeys->ChangeValue("first\n\nsecond");
        TakeScreenshot(&w, kArea, "personal-key");
        Click(w.NextButton());
        EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
        EXPECT_EQ(w.currentBucket->password, "mykey");
        ASSERT_EQ(w.currentBucket->decryptionKeys.Count(), 2);
        EXPECT_EQ(w.currentBucket->decryptionKeys.Get(1), "second");

        Click(w.BackButton());
        EXPECT_TRUE(page->useKey->GetValue()) << "a stored key preselects encryption";
        ClickMiddle(page->noKey);
        Click(w.NextButton());
        EXPECT_EQ(w.currentBucket->password, "") << "the key typed is dropped";
      },
      AnswerMessage(wxID_OK, asked));
  EXPECT_THAT(asked, ElementsAre("No password supplied: You must enter a password if you wish to enable "
                                 "encryption.\nPlease try again."));
}

// Existing computer backups: a vault of this computer is offered for replacing, the
// option texts choose like their buttons, and restoring skips the schedule page.
TEST_F(DiskPagesTest, TheExistingBackupsPagePreselectsThisComputersVault) {
  const std::string vaults =
      "<backupVaultList><backupVaultInfo backupGUID='G-OTHER' computerName='laptop' "
      "timeStamp='1700000000' /><backupVaultInfo backupGUID='G-MINE' computerName='" +
      std::string(GetComputerName().View()) + "' timeStamp='1700001000' /></backupVaultList>";
  T().Script("mgr.GetBackupVaultList", ScriptedAnswer::Return(vaults.c_str()));
  Run({{"photos"}}, [&](Wizard& w) {
    Click(w.NextButton());
    Click(w.NextButton());
    ASSERT_EQ(CurrentPageId(w), kExistingBackupsPage);
    auto* page = PageOf<ExistingBackupsPage>(w, kExistingBackupsPage);
    TakeScreenshot(&w, kArea, "existing-backups");
    ASSERT_EQ(page->vaultList->GetCount(), 2u);
    EXPECT_TRUE(page->replaceOption->GetValue());
    EXPECT_EQ(page->vaultList->GetSelection(), 1);
    EXPECT_THAT(page->vaultList->GetString(0).utf8_string(), HasSubstr("laptop - Created On: "));

    // The texts of an option are clickable.
    const auto clickText = [&](int id, const char* label) {
      for (KDStaticText* text : FindAll<KDStaticText>(page))
        if (text->GetId() == id && text->GetLabel().StartsWith(label)) ClickMiddle(text);
    };
    clickText(ExistingBackupsPage::kCreateId, "Set up a backup");
    EXPECT_TRUE(page->createOption->GetValue());
    clickText(ExistingBackupsPage::kReplaceId, "If you have replaced");
    EXPECT_TRUE(page->replaceOption->GetValue());
    page->vaultList->SetSelection(0);
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kBackupSchedulePage);
    const WizardBucket* b = w.FindBucketWithBackupJob();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->replaceBackup);
    EXPECT_FALSE(b->newBackup);
    EXPECT_EQ(b->vaultGUID, "G-OTHER");

    Click(w.BackButton());
    ASSERT_EQ(CurrentPageId(w), kExistingBackupsPage);
    clickText(ExistingBackupsPage::kRestoreId, "Restore a computer backup");
    EXPECT_TRUE(page->restoreOption->GetValue());
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kCompletePage) << "restoring needs no schedule";
    EXPECT_TRUE(w.restoreAfterSetup);
    EXPECT_FALSE(b->replaceBackup || b->newBackup);
  });
}

// The schedule page: the service's common folders, those it says exist (whatever this
// computer has), each folder once; unchecked folders leave the job; reached without the
// existing-backups page, the job is a new computer backup.
TEST_F(DiskPagesTest, TheSchedulePageOffersTheServicesCommonFoldersOnce) {
  const std::vector<std::pair<std::string, std::string>> common = {
      {"/service-only/Documents", "Documents"}, {"/service-only/Music", "Music"}, {"/gone/Pictures", "Pictures"}};
  T().Script("backupsel.Create", ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 5); }));
  T().Script("backupsel.GetPlatformCommonFoldersList", ScriptedAnswer::Value([&](KXRMethodResponse& r) {
               auto* items = new KXRValueArray();
               KXRValue list(items);
               for (const auto& [path, name] : common) {
                 auto* entry = new KXRStruct();
                 items->AddStruct(entry);
                 entry->AddString("displayName", name.c_str());
                 entry->AddString("path", path.c_str());
                 entry->AddInt("ftype", 0);
               }
               r.AddParam("folders", list);
             }));
  T().Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Value([&](KXRMethodResponse& r) {
               r.AddParam("return",
                          T().CallsOf("mgr.DirectoryExistsUTF8").back().String("path").rfind("/service-only", 0) == 0);
             }));
  Run({{"photos"}}, [&](Wizard& w) {
    Click(w.NextButton());
    // The job already holds one of the common folders.
    w.EnsureBackupJob();
    auto* existing = new BackupDirectoryConfig();
    existing->directoryName.Set("/service-only/Music");
    w.FindBucketWithBackupJob()->backupJob->AddBackupDirectory(existing);
    Click(w.NextButton());
    ASSERT_EQ(CurrentPageId(w), kBackupSchedulePage);
    auto* page = PageOf<BackupSchedulePage>(w, kBackupSchedulePage);
    TakeScreenshot(&w, kArea, "backup-schedule");
    std::vector<std::string> rows;
    for (long i = 0; i < page->folderList->GetItemCount(); i++)
      rows.push_back(page->folderList->GetItemText(i, 1).utf8_string());
    EXPECT_THAT(rows, ::testing::UnorderedElementsAre("/service-only/Music", "/service-only/Documents"));
    EXPECT_EQ(T().Count("backupsel.Create"), 1);

    // Uncheck Music with a click on its picture.
    long music = 0;
    while (music < page->folderList->GetItemCount() && page->folderList->GetItemText(music, 1) != "/service-only/Music")
      music++;
    wxRect icon;
    ASSERT_TRUE(page->folderList->GetSubItemRect(music, 0, icon, wxLIST_RECT_ICON));
    ClickAt(page->folderList, icon.GetPosition() + wxPoint(icon.width / 2, icon.height / 2));
    Click(w.NextButton());
    ASSERT_EQ(CurrentPageId(w), kCompletePage);
    const WizardBucket* b = w.FindBucketWithBackupJob();
    EXPECT_TRUE(b->newBackup) << "no existing-backups page on the way";
    ASSERT_EQ(b->backupJob->backupDirectories.Count(), 1);
    EXPECT_EQ(b->backupJob->backupDirectories.First()->directoryName.value, "/service-only/Documents");
  });
}

}  // namespace
