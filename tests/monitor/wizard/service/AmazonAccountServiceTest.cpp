// kd-test-labels: gui
// The storage-account page against the real service in this process, the keys checked on
// s3rver and the account's disks searched through the account service stand-in: good keys
// are stored in place of the account with the same access key and the page moves on; keys
// s3rver refuses keep the page with nothing stored; a search the account service fails is
// shown on the page with its detail.
#include <gmock/gmock.h>
#include <wx/combobox.h>
#include <wx/msgdlg.h>

#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "monitor/ui/SecretField.h"
#include "monitor/wizard/AmazonAccountPage.h"
#include "monitor/wizard/SetupWizards.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ServiceStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/monitor/MonitorServiceLink.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kTicket[] = "TICKET-S3";

std::string Str(const CStr& s) { return std::string(s.View()); }

class AmazonAccountServiceTest : public S3rverTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    accounts_ = new ServiceStandin("account_standin.py", *ca_,
                                   {"--user", "u", "--password", "p", "--ticket", kTicket, "--publishing-key", "k"});
  }
  static void TearDownTestSuite() {
    delete accounts_;
    delete ca_;
  }
  void SetUp() override {
    S3rverTest::SetUp();
    accounts_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = accounts_->Host().c_str();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    reachable_ = std::make_unique<OnlineCheckStandin>();

    KXRTransport::ResetTransport();
    KDService::Options options;
    options.settingsPath = CStr(settingsFile_.c_str());
    service_ = StartServiceForMonitor(options);
    proxy_ = ConnectManagerProxy(nullptr);
    // A started service that already holds the account (twice: the test settings' own
    // account has the same key) under other names and secrets.
    settings_.Root().loginTicket.Set(kTicket);
    settings_.Root().amazonAccounts.Append(ConfigAmazonAccount::Create("Old name", S3rverPeer::kAccessKey, "OLD"));
    settings_.Root().amazonAccounts.Append(ConfigAmazonAccount::Create("Other", "AK-OTHER", "S-OTHER"));
    proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false));
    proxy_->Startup();
  }
  void TearDown() override {
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    reachable_.reset();
    S3rverTest::TearDown();
  }

  // Runs the first-time wizard to the storage-account page, types the keys and presses
  // Next there; then hands the wizard to check.
  void NextWithKeys(const char* accessKey, const char* secretKey,
                    const std::function<void(KDMFirstTimeServerSetupWizard&)>& check) {
    auto* wizard = new KDMFirstTimeServerSetupWizard(nullptr, proxy_.get(), nullptr);
    wizard->initialized = true;
    wizard->loginKnown = true;      // a login is stored
    wizard->serviceStarted = true;  // and the service started with it
    wizard->detectedAccounts.reset(new FoundAwsAccountList);
    auto* detected = new FoundAwsAccountInfo();
    detected->Nickname = "Office";
    detected->AccessKey = "AK-DETECTED";
    wizard->detectedAccounts->AddTail(detected);
    wxTEST_DIALOG(wizard->RunWizard(),
                  DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                    Click(w.NextButton());
                    ASSERT_EQ(CurrentPageId(w), kAmazonAccountPage);
                    auto* page = dynamic_cast<AmazonAccountPage*>(w.GetCurrentPage());
                    page->accessKeyBox->SetValue(accessKey);
                    page->secretKeyField->ChangeValue(secretKey);
                    check(w);
                  }));
    wizard->Destroy();
    ProcessPendingEvents();
  }
  std::vector<std::string> StoredAccounts() {
    std::vector<std::string> stored;
    std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
    for (const ConfigAmazonAccount* a : active->amazonAccounts)
      stored.push_back(Str(a->nickname.value) + "/" + Str(a->accessKey.value) + "/" + Str(a->secretKey.value));
    return stored;
  }

  static inline TestCA* ca_ = nullptr;
  static inline ServiceStandin* accounts_ = nullptr;
  std::unique_ptr<OnlineCheckStandin> reachable_;
  TestRoot root_;
  TempDir dir_{"kdaccount"};
  std::string settingsFile_ = dir_.File("settings.xml");
  TestSettings settings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
};

TEST_F(AmazonAccountServiceTest, GoodKeysReplaceTheStoredAccountAndThePageMovesOn) {
  NextWithKeys(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, [&](KDMFirstTimeServerSetupWizard& w) {
    Click(w.NextButton());
    // The account has no disks yet: past the disk page to the create page, with a
    // stored account.
    EXPECT_EQ(CurrentPageId(w), kCreateBucketPage);
    EXPECT_EQ(w.currentBucket->accountType, atAmazonPersonal);
    ASSERT_NE(w.foundBuckets, nullptr) << "searched";
  });
  EXPECT_THAT(StoredAccounts(),
              ElementsAre("Other/AK-OTHER/S-OTHER", std::string("My Amazon S3 Account/") + S3rverPeer::kAccessKey +
                                                        "/" + S3rverPeer::kSecretKey));
}

TEST_F(AmazonAccountServiceTest, KeysS3RefusesKeepThePageWithNothingStored) {
  const std::vector<std::string> before = StoredAccounts();
  std::string seen;
  NextWithKeys("NOSUCHKEY", "wrong", [&](KDMFirstTimeServerSetupWizard& w) {
    wxTEST_DIALOG(Click(w.NextButton()), AnswerMessage(wxID_OK, seen));
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
  });
  EXPECT_EQ(seen, std::string("Key Verification Error: ") + AmazonAccountPage::kKeyRejected);
  EXPECT_EQ(StoredAccounts(), before);
  EXPECT_THAT(before, ::testing::Contains(std::string("Old name/") + S3rverPeer::kAccessKey + "/OLD"));
}

TEST_F(AmazonAccountServiceTest, ASearchTheAccountServiceFailsIsShownOnThePage) {
  NextWithKeys(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, [&](KDMFirstTimeServerSetupWizard& w) {
    accounts_->Script(
        R"([{"status": 503, "body": "<Error><Code>ServiceUnavailable</Code><Message>Try later</Message></Error>"}])");
    Click(w.NextButton());
    EXPECT_EQ(CurrentPageId(w), kAmazonAccountPage);
    auto* page = dynamic_cast<AmazonAccountPage*>(w.GetCurrentPage());
    EXPECT_TRUE(page->errorText->IsShown());
    std::vector<std::string> texts;
    for (KDStaticText* t : FindAll<KDStaticText>(page))
      if (t->IsShown()) texts.push_back(t->GetLabel().utf8_string());
    EXPECT_THAT(texts, ::testing::Contains("Unable to validate your Amazon Account Keys"));
    EXPECT_THAT(page->errorText->GetLabel().utf8_string(), HasSubstr("(503)"));
  });
  // The account stays stored; the next Next checks and stores it again.
  EXPECT_THAT(StoredAccounts(), ::testing::Contains(std::string("My Amazon S3 Account/") + S3rverPeer::kAccessKey +
                                                    "/" + S3rverPeer::kSecretKey));
}

}  // namespace
