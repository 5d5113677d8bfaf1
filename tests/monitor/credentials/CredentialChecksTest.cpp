// The credential dialogs' rules against the recording fake: what each check sends, and
// that nothing is stored unless the service accepted it.
#include <gtest/gtest.h>

#include <string>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDException.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/credentials/CredentialChecks.h"
#include "net/services/FoundBucketInfo.h"
#include "tests/monitor/credentials/BucketListText.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Runs the password, secret key, account and missing-disk checks against a scripted service and
// reads back what they sent. Each test scripts the service's answers, calls a check, then looks at
// the recorded method names, their parameters and the configuration in the latest mgr.SetConfig,
// which is parsed back into an object, or is null if none was sent. The fixture serves three
// disks, alpha, beta and alpha, which the tests address as 1, 2 and 3. Its own calls are cleared
// first, so the expected lists start with the check's first call.
std::unique_ptr<GlobalConfig> Sent(ScriptedTransport& fake) {
  const std::vector<RecordedCall> calls = fake.CallsOf("mgr.SetConfig");
  if (calls.empty()) return nullptr;
  return ParseConfigFromLink(CStr(calls.back().String("configuration").c_str()), false);
}

class CredentialChecksTest : public ::testing::Test {
 protected:
  CredentialChecksTest() {
    ServeConfiguration(Fake(), SettingsWith({TestDisk("alpha"), TestDisk("beta"), TestDisk("alpha")}));
    Fake().ClearCalls();
  }
  ScriptedTransport& Fake() { return service_.Transport(); }
  RecordingService service_;
};

// The configuration is fetched once and used for both tries: the second Verify adds a check, a set
// and a save, but no second mgr.GetActiveConfiguration. A refused password ends after the check,
// with nothing set.
TEST_F(CredentialChecksTest, AWrongDiskPasswordSendsOnlyTheCheckTheRightOneIsSaved) {
  BucketPasswordCheck check(service_.Proxy(), 2);
  EXPECT_EQ(std::string(check.DisplayName().View()), "beta");
  Fake().ScriptOnce("mgr.CheckBucketPassword", ScriptedAnswer::Return(false));
  EXPECT_FALSE(check.Verify("wrong"));
  EXPECT_EQ(Fake().Methods(), (std::vector<std::string>{"mgr.GetActiveConfiguration", "mgr.CheckBucketPassword"}));
  Fake().ScriptOnce("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  EXPECT_TRUE(check.Verify("right"));
  EXPECT_EQ(Fake().Methods(), (std::vector<std::string>{"mgr.GetActiveConfiguration", "mgr.CheckBucketPassword",
                                                        "mgr.CheckBucketPassword", "mgr.SetConfig", "mgr.SaveConfig"}));
  // at(1) is the second check, the one with the right password.
  EXPECT_EQ(Fake().CallsOf("mgr.CheckBucketPassword").at(1).String("password"), "right");
  EXPECT_EQ(Fake().CallsOf("mgr.SaveConfig").at(0).Int("allowUserInteraction"), 2);
  EXPECT_EQ(std::string(Sent(Fake())->FindBucket(2)->encryptionKey.value.View()), "right");
}

// Three disks are configured, so 9 matches none and the constructors themselves throw. try and
// catch stand in for EXPECT_THROW because the exception's code is examined too, and FAIL covers
// the case where nothing is thrown.
TEST_F(CredentialChecksTest, ADiskMissingFromTheConfigurationIsRefusedAtOnce) {
  try {
    BucketPasswordCheck check(service_.Proxy(), 9);
    FAIL() << "no failure";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xInvalidSettingsData);
  }
  try {
    SecretKeyCheck check(service_.Proxy(), 9);
    FAIL() << "no failure";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xInvalidSettingsData);
  }
}

// The service's refusal of the save reaches the caller (the dialog shows it and stays
// open), and the next try sends a whole configuration again.
TEST_F(CredentialChecksTest, AFailedSaveIsPassedOnAndTheNextTryStartsAfresh) {
  // Script answers every such call, as both tries need. ScriptOnce below answers one, so only the
  // first save is refused.
  Fake().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  Fake().ScriptOnce("mgr.SaveConfig", ScriptedAnswer::Fault(31, "Permission denied"));
  BucketPasswordCheck check(service_.Proxy(), 2);
  EXPECT_THROW(check.Verify("right"), KDException);
  EXPECT_TRUE(check.Verify("right"));
  // The first mgr.SetConfig had gone through before its save failed, and it is still sent again:
  // two tries, two sets and two saves.
  EXPECT_EQ(Fake().Count("mgr.SetConfig"), 2);
  EXPECT_EQ(Fake().Count("mgr.SaveConfig"), 2);
  // A refusal of the set itself also reaches the caller, here through PasswordChange.
  Fake().ScriptOnce("mgr.SetConfig", ScriptedAnswer::Fault(1, "refused"));
  EXPECT_THROW(PasswordChange(service_.Proxy()).Store("new"), KDException);
}

// The new secret key is checked together with the disk's access key; only a pair the
// storage accepts is stored.
TEST_F(CredentialChecksTest, TheSecretKeyIsCheckedWithTheAccessKeyBeforeItIsStored) {
  SecretKeyCheck check(service_.Proxy(), 1);
  EXPECT_EQ(std::string(check.AccessKey().View()), "AKIDTEST");
  Fake().ScriptOnce("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(false));
  // The key is trimmed before it is sent, so "  bad  " arrives as "bad". A refusal answers false
  // and does not throw.
  EXPECT_FALSE(check.Verify("  bad  "));
  ASSERT_EQ(Fake().Count("mgr.CheckAmazonS3Credentials"), 1);
  const RecordedCall asked = Fake().CallsOf("mgr.CheckAmazonS3Credentials").at(0);
  EXPECT_EQ(asked.String("accessKey"), "AKIDTEST");
  EXPECT_EQ(asked.String("secretKey"), "bad");
  EXPECT_EQ(Fake().Count("mgr.SetConfig"), 0);
  EXPECT_FALSE(check.Verify("   "));  // blank: nothing asked
  // Still 1, the count from the first try.
  EXPECT_EQ(Fake().Count("mgr.CheckAmazonS3Credentials"), 1);

  Fake().ScriptOnce("mgr.CheckAmazonS3Credentials", ScriptedAnswer::Return(true));
  EXPECT_TRUE(check.Verify("good"));
  const std::unique_ptr<GlobalConfig> sent = Sent(Fake());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(std::string(sent->FindBucket(1)->GetSecretKey().View()), "good");
  EXPECT_EQ(Fake().CallsOf("mgr.SaveConfig").at(0).Int("allowUserInteraction"), 2);
}

// Blank input is turned down before the configuration is even fetched, so the call list stays
// empty after two tries. The good password is trimmed from "  n3w  " to "n3w" and then takes one
// fetch, one set and one save.
TEST_F(CredentialChecksTest, AnEmptyNewPasswordIsRefusedAndAGoodOneSaved) {
  PasswordChange change(service_.Proxy());
  EXPECT_FALSE(change.Store(""));
  EXPECT_FALSE(change.Store("  \t "));
  EXPECT_TRUE(Fake().Methods().empty());
  EXPECT_TRUE(change.Store("  n3w  "));
  EXPECT_EQ(Fake().Methods(),
            (std::vector<std::string>{"mgr.GetActiveConfiguration", "mgr.SetConfig", "mgr.SaveConfig"}));
  EXPECT_EQ(Fake().CallsOf("mgr.SaveConfig").at(0).Int("allowUserInteraction"), 2);
  EXPECT_EQ(std::string(Sent(Fake())->loginAccount.password.value.View()), "n3w");
}

TEST_F(CredentialChecksTest, TheAccountLoginIsTrimmedCheckedThenStored) {
  std::vector<std::string> logins;
  bool accept = false;
  // Stands in for the login. It notes its arguments as domain|user|password, and an answer without
  // a ticket counts as refused, with the reason handed back through failure.
  UserAccountCheck check(service_.Proxy(), [&](const CStr& domain, const CStr& user, const CStr& password,
                                               bool& subAccount, CStr& failure) {
    logins.push_back(std::string(domain.View()) + "|" + std::string(user.View()) + "|" + std::string(password.View()));
    subAccount = true;
    if (!accept) failure = "Wrong password";
    return accept ? CStr("ticket") : CStr();
  });
  // Either field being blank is enough for kMissing, and the login is not called at all.
  EXPECT_EQ(check.Verify("   ", "pw"), UserAccountCheck::kMissing);
  EXPECT_EQ(check.Verify("me@example.com", " "), UserAccountCheck::kMissing);
  EXPECT_TRUE(logins.empty());
  EXPECT_EQ(check.Verify(" me@example.com ", " pw "), UserAccountCheck::kRefused);
  EXPECT_EQ(std::string(check.Failure().View()), "Wrong password");
  EXPECT_EQ(Fake().Count("mgr.SetConfig"), 0);
  accept = true;
  EXPECT_EQ(check.Verify(" me@example.com ", " pw "), UserAccountCheck::kStored);
  // Nothing before the first bar means no domain was passed, and the spaces around the address and
  // the password are gone.
  EXPECT_EQ(logins.back(), "|me@example.com|pw");
  const std::unique_ptr<GlobalConfig> sent = Sent(Fake());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(std::string(sent->loginAccount.userName.value.View()), "me@example.com");
  EXPECT_EQ(std::string(sent->loginAccount.password.value.View()), "pw");
  // The login's subAccount answer is stored along with the name and password.
  EXPECT_TRUE(sent->subAccountFlag.value);
}

TEST_F(CredentialChecksTest, TheMissingDiskIsTheLastOfItsNameUnlessTheFailureNamedOne) {
  struct Case {
    const char* name;
    int known;
    int expected;
  };
  // The disks called alpha are 1 and 3. With 0 no disk is named and the last one, 3, is taken. 1
  // is an alpha, so it is believed. 2 is beta, whose name does not fit, so the choice falls back
  // to 3.
  for (const Case& c : {Case{"none named", 0, 3}, Case{"the first named", 1, 1}, Case{"another disk named", 2, 3}}) {
    MissingDiskModel model(service_.Proxy(), "alpha", c.known);
    EXPECT_EQ(model.MissingID(), c.expected) << c.name;
  }
  MissingDiskModel none(service_.Proxy(), "gamma", 0);
  // No disk is called gamma, so the answer is null, which callers have to check for.
  EXPECT_EQ(none.Missing(), nullptr);
}

// Of the four disks offered, alpha and beta are configured and drop out. alpha2 stays, so names
// are compared whole and not by their beginning, and the service's order is kept.
TEST_F(CredentialChecksTest, CandidatesLeaveOutEveryConfiguredDisk) {
  Fake().Script("mgr.GetBucketList",
                ScriptedAnswer::Return(BucketListText({"alpha", "gamma", "beta", "alpha2"}).c_str()));
  MissingDiskModel model(service_.Proxy(), "alpha", 0);
  model.FetchCandidates();
  std::vector<std::string> names;
  for (const FoundBucketInfo* found : model.Candidates()) names.emplace_back(found->fileName.View());
  EXPECT_EQ(names, (std::vector<std::string>{"gamma", "alpha2"}));
}

}  // namespace
