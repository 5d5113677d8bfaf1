// kd-test-labels: gui
// The storage-account page against the recording fake: what the key box offers and what
// the page keeps of it, the secret's placeholder, the questions and refusals on Next, the
// account stored in place of one with the same access key, the search's errors shown on
// the page, and the backup job a disk gets or loses. Photographed with its error shown.
#include <gmock/gmock.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelPortSystem.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/SecretField.h"
#include "monitor/wizard/AmazonAccountPage.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kArea[] = "monitor-wizard";

std::string Str(const CStr& s) { return std::string(s.View()); }

// Builds the error an HTTP reply from the storage service would give. It is used both directly,
// for the message rules, and as a scripted fault of the disk search.
KDException HttpError(int status, const char* serverCode, const char* serverMessage) {
  KDException e = KD_EXCEPTION(xHTTPBadResult, "HTTP error");
  e.resultCode = status;
  e.serverCode = serverCode;
  e.serverMessage = serverMessage;
  return e;
}

TEST(AmazonAccountPageRules, TheSearchErrorIsExplainedByItsS3Code) {
  KDException inner = KD_EXCEPTION(xConnectFailed, "no route to the account service");
  KDException outer(xFailed, __FILE__, __LINE__, "", "xFailed", &inner);
  // The three known codes give fixed advice, without the server's own text "x". Codes are compared
  // with case: "notsignedup" falls through to the general form, which names the status, the code
  // and the server's message, just as 503 SlowDown does.
  const struct {
    KDException e;
    const char* message;
  } cases[] = {
      {HttpError(403, "NotSignedUp", "x"),
       "You are not signed up for S3 or your billing information is incorrect or expired.\nUse the links below to "
       "verify your account signup and billing information."},
      {HttpError(403, "InvalidAccessKeyId", "x"),
       "The Access Key ID you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site to "
       "avoid errors."},
      {HttpError(403, "SignatureDoesNotMatch", "x"),
       "The Secret Key you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site to "
       "avoid errors."},
      {HttpError(403, "notsignedup", "Access Denied"),
       "Amazon S3 returned an error while trying to access your account (403)\nnotsignedup - Access Denied"},
      {HttpError(503, "SlowDown", "Reduce your request rate."),
       "Amazon S3 returned an error while trying to access your account (503)\nSlowDown - Reduce your request rate."},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(S3AccountErrorMessage(c.e)), c.message) << c.e.serverCode.c_str();
  // Anything but an HTTP error reply: one line per level.
  const std::string summary = Str(S3AccountErrorMessage(outer));
  EXPECT_THAT(summary, HasSubstr("xFailed"));
  EXPECT_THAT(summary, HasSubstr("no route to the account service"));
  // The outer and the inner error each take a line, so at least one line break must separate them.
  EXPECT_GE(std::count(summary.begin(), summary.end(), '\n'), 1);
}

TEST(AmazonAccountPageRules, AStoredAccountReplacesTheOneWithItsAccessKey) {
  GlobalConfig config;
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Office", "AK1", "OLD"));
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Home", "AK2", "S2"));
  // A second account with AK1, to show that all matches are removed and not just the first. The
  // new one goes to the end of the list, leaving Home and then Renamed.
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("Office again", "AK1", "OLDER"));
  std::unique_ptr<ConfigAmazonAccount> account(ConfigAmazonAccount::Create("Renamed", "AK1", "NEW"));
  // Passed by reference and still owned by the unique_ptr, so the list has to hold an object of
  // its own.
  StoreAmazonAccount(config, *account);
  std::vector<std::string> stored;
  for (const ConfigAmazonAccount* a : config.amazonAccounts)
    stored.push_back(Str(a->nickname.value) + "/" + Str(a->accessKey.value) + "/" + Str(a->secretKey.value));
  EXPECT_THAT(stored, ElementsAre("Home/AK2/S2", "Renamed/AK1/NEW"));
  EXPECT_TRUE(config.amazonAccounts.IsModified());
}

// The kind of job follows from the bucket type at the moment backup is switched on: types 0 and 1
// give a simple job, 2 and 3 a block job.
TEST(AmazonAccountPageRules, ADiskGetsOneBackupJobUntilItIsTakenAway) {
  WizardBucket disk(nullptr);
  const struct {
    int bucketType;
    int jobType;
  } cases[] = {{0, bjSimple}, {1, bjSimple}, {2, bjBlock}, {3, bjBlock}};
  for (const auto& c : cases) {
    disk.bucketType = c.bucketType;
    // Drops the job of the previous row. Switching on keeps a job that exists, so without this the
    // row for type 2 would still find the simple job made for type 1.
    disk.SetBackupEnabled(false);
    EXPECT_EQ(disk.backupJob, nullptr);
    disk.SetBackupEnabled(true);
    ASSERT_NE(disk.backupJob, nullptr);
    EXPECT_EQ(disk.backupJob->backupJobType.value, c.jobType) << c.bucketType;
    EXPECT_EQ(disk.backupJob->jobName.value, GetComputerName());
    const BackupJobConfig* first = disk.backupJob.get();
    // Copied, because the job it comes from is gone once backup is switched off below.
    const CStr guid = first->backupJobGUID.value;
    disk.SetBackupEnabled(true);
    EXPECT_EQ(disk.backupJob.get(), first) << "the first job is kept";
    disk.SetBackupEnabled(false);
    disk.SetBackupEnabled(true);
    // Compares the GUIDs and not the pointers, since a new job may well be allocated at the
    // address of the old one.
    EXPECT_NE(disk.backupJob->backupJobGUID.value, guid) << "a fresh job";
  }
}

// Holds a wizard whose start conditions are set by hand: a known login, two detected accounts,
// good keys and an empty disk list. Tests either call the page's transfer methods directly or
// drive the running wizard through OnThePage. The page belongs to the wizard, so page_ must not be
// used after TearDown.
class AmazonAccountPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    T().Script("mgr.GetBucketList", ScriptedAnswer::Return("<bucketList></bucketList>"));
    T().Script("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(true));
    wizard_ = new KDMFirstTimeServerSetupWizard(nullptr, &service_.Proxy(), nullptr);
    wizard_->initialized = true;
    wizard_->loginKnown = true;  // a login is stored
    wizard_->detectedAccounts.reset(new FoundAwsAccountList);
    Detect("Office", "AK1");
    // Detected without a nickname, which gives the key box an entry to fall back to the default
    // nickname for.
    Detect("", "AK2");
    page_ = dynamic_cast<AmazonAccountPage*>(wizard_->Page(kAmazonAccountPage));
    ASSERT_NE(page_, nullptr);
  }
  void TearDown() override {
    // wxWidgets deletes top-level windows later, when pending events are handled, so the wizard is
    // destroyed with Destroy and the events are processed right away. This happens before the
    // fixture's members go, while the service the wizard points to still exists.
    wizard_->Destroy();
    ProcessPendingEvents();
  }
  void Detect(const char* nickname, const char* accessKey) {
    auto* found = new FoundAwsAccountInfo();
    found->Nickname = nickname;
    found->AccessKey = accessKey;
    wizard_->detectedAccounts->AddTail(found);
  }
  ScriptedTransport& T() { return service_.Transport(); }
  // Runs the wizard up to this page and hands it to drive.
  void OnThePage(const std::function<void(KDMFirstTimeServerSetupWizard&)>& drive) {
    // RunWizard blocks until the wizard ends, so the steps are passed in and run inside it. One
    // click on Next leads from the start page to this one. A failed ASSERT_EQ leaves only the
    // inner function: drive is then skipped, but the test goes on after OnThePage.
    wxTEST_DIALOG(wizard_->RunWizard(),
                  DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                    Click(w.NextButton());
                    ASSERT_EQ(CurrentPageId(w), kAmazonAccountPage);
                    drive(w);
                  }));
  }
  void TypeSecret(const char* secret) { page_->secretKeyField->ChangeValue(secret); }

  OnlineCheckStandin reachable_;
  RecordingService service_;
  KDMFirstTimeServerSetupWizard* wizard_ = nullptr;
  AmazonAccountPage* page_ = nullptr;
};

TEST_F(AmazonAccountPageTest, TheKeyBoxOffersTheDetectedAccountsAndThePageKeepsTheChoice) {
  page_->TransferDataToWindow();
  wxComboBox* box = page_->accessKeyBox;
  ASSERT_EQ(box->GetCount(), 2u);
  EXPECT_EQ(box->GetString(0), "Office: AK1");
  EXPECT_EQ(box->GetString(1), ": AK2");
  EXPECT_EQ(box->GetSelection(), 0);
  EXPECT_EQ(page_->secretKeyField->GetValue(), "");

  // An entry matched as a whole gives its nickname and key. Other text is taken as a key, with
  // blanks trimmed and the default nickname: editing "Office: AK1" to "Office: AK1x" makes that
  // entire text the key, as it is no longer taken apart at the colon.
  const struct {
    const char* name;
    std::function<void()> choose;
    const char* nickname;
    const char* accessKey;
  } cases[] = {
      {"first item", [&] { box->SetSelection(0); }, "Office", "AK1"},
      {"item without nickname", [&] { box->SetSelection(1); }, "My Amazon S3 Account", "AK2"},
      {"a key typed", [&] { box->SetValue("  AK3 \t"); }, "My Amazon S3 Account", "AK3"},
      {"the item's text edited",
       [&] {
         box->SetSelection(0);
         box->SetValue("Office: AK1x");
       },
       "My Amazon S3 Account", "Office: AK1x"},
  };
  for (const auto& c : cases) {
    c.choose();
    // The blanks around the secret are there to show that it is trimmed as well.
    TypeSecret(" SECRET ");
    page_->TransferDataFromWindow();
    EXPECT_EQ(Str(page_->account.nickname.value), c.nickname) << c.name;
    EXPECT_EQ(Str(page_->account.accessKey.value), c.accessKey) << c.name;
    EXPECT_EQ(Str(page_->account.secretKey.value), "SECRET") << c.name;
  }

  // Back on the page: the stored key is selected, the secret shows as asterisks and stays
  // when the field is left alone or emptied.
  box->SetSelection(1);
  // Stores AK2 with the secret still in the field, so that the refill on the next line has
  // something to find: it selects the entry by the stored key and puts the placeholder where the
  // secret was.
  page_->TransferDataFromWindow();
  page_->TransferDataToWindow();
  EXPECT_EQ(box->GetSelection(), 1);
  EXPECT_EQ(page_->secretKeyField->GetValue(), AmazonAccountPage::kSecretPlaceholder);
  EXPECT_FALSE(page_->secretKeyField->ShowsText());
  // All three mean that the secret is unchanged. The placeholder must never be stored as if it
  // were a key, and a blank field does not clear a secret the page already has.
  for (const char* field : {AmazonAccountPage::kSecretPlaceholder, "", "  "}) {
    TypeSecret(field);
    page_->TransferDataFromWindow();
    EXPECT_EQ(Str(page_->account.secretKey.value), "SECRET") << '"' << field << '"';
  }
  // Without detected accounts the box shows the disk's key.
  wizard_->detectedAccounts->RemoveAll(true);
  wizard_->currentBucket->accessKey = "AK-DISK";
  page_->TransferDataToWindow();
  EXPECT_EQ(box->GetCount(), 0u);
  EXPECT_EQ(box->GetValue(), "AK-DISK");
}

TEST_F(AmazonAccountPageTest, NextWithoutKeysAsksAndChecksNothing) {
  // Set to a known value so that the checks below can see it being cleared, which happens with
  // either answer to the question.
  wizard_->currentBucket->accessKey = "AK-BEFORE";
  OnThePage([&](KDMFirstTimeServerSetupWizard& w) {
    // An access key is already selected, so only the secret is missing. As no secret has been
    // stored on the page yet, an empty field counts as missing here.
    TypeSecret("");
    // Cancel has to come first: it stays on the page, so the second round can click Next there
    // again, while OK moves on.
    for (int answer : {wxID_CANCEL, wxID_OK}) {
      std::string seen;
      wxTEST_DIALOG(Click(w.NextButton()), AnswerMessage(answer, seen));
      EXPECT_EQ(seen, std::string("Key missing: ") + AmazonAccountPage::kKeyMissingQuestion);
      // The account has no disks: the disk page passes on to the create page.
      EXPECT_EQ(CurrentPageId(w), answer == wxID_OK ? kCreateBucketPage : kAmazonAccountPage);
      EXPECT_EQ(Str(w.currentBucket->accessKey), "");
    }
  });
  EXPECT_EQ(T().Count("mgr.CheckAmazonS3Credentials"), 0);
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 0);
}

// Without a login the page comes right after the start page and asks for the user's own
// account: missing and refused keys are shown on the page, no box, and the page stays.
TEST_F(AmazonAccountPageTest, WithoutALoginTheKeysAreRequiredAndTheirRefusalIsShownOnThePage) {
  // Both are changed before the wizard runs. The list is removed altogether, not just emptied, so
  // the page also has to cope with a null pointer.
  wizard_->loginKnown = false;
  wizard_->detectedAccounts.reset();
  const auto oneLine = [](wxString text) {
    text.Replace("\n", " ");
    return text.utf8_string();
  };
  const auto errorShown = [&] {
    // IsShownOnScreen is also false when a parent is hidden, so an empty result means that the
    // user sees no error, whatever text the label still holds.
    return page_->errorText->IsShownOnScreen() ? oneLine(page_->errorText->GetLabel()) : std::string();
  };
  const auto textShown = [&](const std::string& text) {
    // Looks through the page's texts for one that matches in full once line breaks are turned into
    // spaces; hidden texts do not count.
    for (KDStaticText* t : FindAll<KDStaticText>(page_))
      if (t->IsShownOnScreen() && oneLine(t->GetLabel()) == text) return true;
    return false;
  };
  OnThePage([&](KDMFirstTimeServerSetupWizard& w) {
    EXPECT_TRUE(textShown(AmazonAccountPage::kOwnAccountIntro));
    EXPECT_TRUE(textShown(AmazonAccountPage::kOwnAccountChoice));
    EXPECT_EQ(errorShown(), "");
    page_->accessKeyBox->ChangeValue("");
    TypeSecret("");
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
    EXPECT_EQ(errorShown(), AmazonAccountPage::kKeysRequired);

    page_->accessKeyBox->ChangeValue("AK-OWN");
    TypeSecret("WRONG");
    // Applies to the next check only. The attempt with "RIGHT" then gets the answer scripted in
    // SetUp, which is true.
    T().ScriptOnce("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(false));
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
    EXPECT_EQ(errorShown(), AmazonAccountPage::kKeysRefused);
    TakeScreenshot(&w, kArea, "account-own-keys-refused");

    TypeSecret("RIGHT");
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kCreateBucketPage);
    EXPECT_EQ(Str(w.currentBucket->accessKey), "AK-OWN");
  });
  // Three clicks but two checks, because missing keys are refused before the service is asked.
  // Only the accepted keys lead to a stored configuration.
  EXPECT_EQ(T().Count("mgr.CheckAmazonS3Credentials"), 2);
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 1);
}

// Keys the service refuses, and a key check that fails, keep the user on the page with
// nothing stored.
TEST_F(AmazonAccountPageTest, RefusedKeysAndAFailedCheckKeepThePage) {
  OnThePage([&](KDMFirstTimeServerSetupWizard& w) {
    TypeSecret("WRONG");
    T().ScriptOnce("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(false));
    std::string seen;
    wxTEST_DIALOG(Click(w.NextButton()), AnswerMessage(wxID_OK, seen));
    EXPECT_EQ(seen, std::string("Key Verification Error: ") + AmazonAccountPage::kKeyRejected);
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);

    // The check itself fails: the service refuses it, or cannot be reached.
    for (const ScriptedAnswer& failure :
         {ScriptedAnswer::Fault(xFailed, "check refused"), ScriptedAnswer::Unreachable()}) {
      // Scripted anew for each failure, since one answer serves one click. The secret stays in the
      // field, so Next can be pressed again without typing.
      T().ScriptOnce("mgr.CheckAmazonS3Credentials", failure);
      auto shown = std::make_shared<std::string>();
      wxTEST_DIALOG(Click(w.NextButton()), ExpectErrorDialog(shown));
      EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage) << "a failed check does not let the user past";
      // The text is compared only for a fault the service reports. When it cannot be reached, an
      // error dialog is required but its wording is left open.
      if (!failure.unreachable) {
        EXPECT_THAT(*shown, HasSubstr("Error while verifying Amazon S3 keys."));
      }
    }
  });
  // One refusal and two failed checks. Neither storing nor the search may have started, and the
  // disk has not been given the account.
  EXPECT_EQ(T().Count("mgr.CheckAmazonS3Credentials"), 3);
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 0);
  EXPECT_EQ(T().Count("mgr.GetBucketList"), 0);
  EXPECT_EQ(Str(wizard_->currentBucket->accessKey), "");
}

// Good keys are stored in place of the account with the same access key, the disk takes
// the account, and the search runs again; its failure is shown on the page, which stays.
TEST_F(AmazonAccountPageTest, GoodKeysAreStoredAndASearchFailureIsShownOnThePage) {
  GlobalConfig active;
  // Another stored account comes first: the new disk is still made in the one given here.
  active.amazonAccounts.Append(ConfigAmazonAccount::Create("Other", "AK9", "S9"));
  // Has the access key of the detected Office entry but another nickname and secret, so the stored
  // result shows whether the whole account was replaced.
  active.amazonAccounts.Append(ConfigAmazonAccount::Create("Old name", "AK1", "OLD"));
  T().Script("mgr.GetActiveConfiguration",
             ScriptedAnswer::Return(std::string(SerializeConfigForLink(active).View()).c_str()));
  // Only the first search fails. The second one gets the empty disk list from SetUp, which is why
  // the next click passes the disk page.
  T().ScriptOnce("mgr.GetBucketList", ScriptedAnswer::Fault(HttpError(403, "NotSignedUp", "not signed up")));
  OnThePage([&](KDMFirstTimeServerSetupWizard& w) {
    TypeSecret("GOOD");
    // One click runs the whole chain: check the keys, store the account, give it to the disk,
    // search for disks. The search is the last step, so its failure leaves the earlier ones in
    // force, as the disk's access key below shows.
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
    EXPECT_TRUE(page_->errorText->IsShown());
    EXPECT_THAT(page_->errorText->GetLabel().utf8_string(), HasSubstr("You are not signed up for S3"));
    TakeScreenshot(&w, kArea, "storage-account-page-error");
    EXPECT_EQ(Str(w.currentBucket->accessKey), "AK1");
    EXPECT_EQ(w.currentBucket->accountType, atAmazonPersonal);

    // Nothing is typed in between. The chain runs again in full, which accounts for the second
    // search and the second stored configuration counted after the wizard ends.
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kCreateBucketPage) << "no disks: past the disk page";
    EXPECT_EQ(Str(w.currentBucket->accessKey), "AK1");
    EXPECT_EQ(w.currentBucket->accountType, atAmazonPersonal);
    Click(w.BackButton());
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
    EXPECT_FALSE(page_->errorText->IsShown()) << "hidden on every arrival";
    TakeScreenshot(&w, kArea, "storage-account-page");
  });
  EXPECT_EQ(T().Count("mgr.GetBucketList"), 2) << "each stored account searches again";
  const std::vector<RecordedCall> sent = T().CallsOf("mgr.Reconfigure");
  ASSERT_EQ(sent.size(), 2u);
  // The first configuration sent is the one to look at, because it was made from the account list
  // with "Old name" in it. The result keeps Other and has Office/AK1/GOOD at the end, with the
  // nickname taken from the detected entry.
  std::unique_ptr<GlobalConfig> config = ParseConfigFromLink(CStr(sent[0].String("configuration").c_str()), false);
  ASSERT_NE(config, nullptr);
  std::vector<std::string> stored;
  for (const ConfigAmazonAccount* a : config->amazonAccounts)
    stored.push_back(Str(a->nickname.value) + "/" + Str(a->accessKey.value) + "/" + Str(a->secretKey.value));
  EXPECT_THAT(stored, ElementsAre("Other/AK9/S9", "Office/AK1/GOOD"));
  const RecordedCall check = T().CallsOf("mgr.CheckAmazonS3Credentials")[0];
  EXPECT_EQ(check.String("accessKey"), "AK1");
  EXPECT_EQ(check.String("secretKey"), "GOOD");
  // The account is stored through Reconfigure alone.
  EXPECT_EQ(T().Count("mgr.SaveConfig"), 0);
}

TEST_F(AmazonAccountPageTest, AFailureToStoreTheAccountIsShownAndKeepsThePage) {
  // The keys pass their check and only the storing fails. The disk must then be left without the
  // account and no search may start, which fixes the order: the disk takes the account after it
  // has been stored, not before.
  T().Script("mgr.Reconfigure", ScriptedAnswer::Fault(xInvalidSettingsData, "refused"));
  OnThePage([&](KDMFirstTimeServerSetupWizard& w) {
    TypeSecret("GOOD");
    auto shown = std::make_shared<std::string>();
    wxTEST_DIALOG(Click(w.NextButton()), ExpectErrorDialog(shown));
    EXPECT_THAT(*shown, HasSubstr(AmazonAccountPage::kStoreFailed));
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
  });
  EXPECT_EQ(Str(wizard_->currentBucket->accessKey), "");
  EXPECT_EQ(T().Count("mgr.GetBucketList"), 0);
}

}  // namespace
