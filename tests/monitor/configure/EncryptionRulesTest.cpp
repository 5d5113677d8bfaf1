// The encryption panels' rules without a display, against the recording fake: which
// panel a disk gets, the key lists, the secret-key check, and what each 2.0 action sends,
// stores and shows.
#include <gtest/gtest.h>
#include <wx/defs.h>

#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "monitor/configure/EncryptionRules.h"
#include "tests/monitor/configure/RecordingActionHost.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// Copies the keys into a standard vector, so that one comparison covers count, order and text, and
// a failure prints the whole list.
std::vector<std::string> Strings(const KestrelStringArray& a) {
  std::vector<std::string> out;
  for (int i = 0; i < a.Count(); i++) out.push_back(a.Get(i).c_str());
  return out;
}

TEST(EncryptionRules, PanelByFormatAndPassword) {
  struct Case {
    std::string name;
    int accountType;
    const char* key;
    EncryptionPanelType panel;
  };
  // Name and key decide together. A name that did not come from MakeBucketName gets kCompat even
  // with a key, and a btAdv name gets kKD20 with a key but kKD20Disabled with an empty one. The
  // cfkd2- name shows that a Cloud Files disk can get the 2.0 panel too.
  const std::vector<Case> cases{
      {"plain-bucket", atAmazonHosted, "k", EncryptionPanelType::kCompat},
      {MakeBucketName("old", "AKIDTEST", btLegacy, false).c_str(), atAmazonHosted, "", EncryptionPanelType::kKD10},
      {MakeBucketName("new", "AKIDTEST", btAdv, false).c_str(), atAmazonHosted, "pw", EncryptionPanelType::kKD20},
      {MakeBucketName("new", "AKIDTEST", btAdv, true).c_str(), atAmazonHosted, "", EncryptionPanelType::kKD20Disabled},
      {"cfkd2-us-files", atCloudFiles, "pw", EncryptionPanelType::kKD20},
  };
  for (const Case& c : cases) {
    GlobalConfig config;
    BucketConfig& b = AddTestBucket(config, c.name, 1);
    b.accountType.Set(static_cast<BucketAccountType>(c.accountType));
    b.encryptionKey.Set(c.key);
    EXPECT_EQ(EncryptionPanelFor(b), c.panel) << c.name;
  }
}

TEST(EncryptionRules, EveryKeyLineIsKept) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 1; i <= 25; i++) {
    // Each fifth key is followed by a blank line, so the text has 30 lines for 25 keys and the
    // five blank ones must vanish without taking a neighbour with them.
    text += "key" + std::to_string(i) + (i % 5 == 0 ? "\n\n" : "\n");
    expected.push_back("key" + std::to_string(i));
  }
  KestrelStringArray keys;
  SplitKeyLines(text, keys);
  EXPECT_EQ(Strings(keys), expected) << "25 keys stay 25 entries";
  // The ten characters are two keys of four and a newline after each, so joining ends every line
  // rather than only separating them.
  EXPECT_EQ(JoinKeyLines(keys).substr(0, 10), "key1\nkey2\n");

  KestrelStringArray round;
  SplitKeyLines(JoinKeyLines(keys), round);
  EXPECT_EQ(Strings(round), expected);

  KestrelStringArray mixed;
  // A carriage return with newline, a lone carriage return and a lone newline each end a line.
  // Only truly empty lines are dropped: the line holding one space is kept as a key, because keys
  // are not trimmed.
  SplitKeyLines("a\r\nb\rc\n\n \n", mixed);
  EXPECT_EQ(Strings(mixed), (std::vector<std::string>{"a", "b", "c", " "}));
  KestrelStringArray none;
  SplitKeyLines("", none);
  EXPECT_EQ(none.Count(), 0);
}

TEST(EncryptionRules, SecretKeyEntryAndChangeButton) {
  GlobalConfig config;
  config.amazonAccounts.Append(ConfigAmazonAccount::Create("mine", "AKIDTEST", "Secret/Key+1"));
  BucketConfig& b = AddTestBucket(config, "plain", 1);
  // Spaces and tabs around the entry are trimmed before the comparison, which is then exact, so a
  // difference in case alone fails.
  EXPECT_TRUE(VerifySecretKeyEntry(b, "  Secret/Key+1\t"));
  EXPECT_FALSE(VerifySecretKeyEntry(b, "secret/key+1"));
  EXPECT_FALSE(VerifySecretKeyEntry(b, ""));
  b.accessKey.Set("OTHER");  // no stored account: only an empty entry matches
  EXPECT_TRUE(VerifySecretKeyEntry(b, "   "));

  // All three fields must be filled and the new pair must be equal, case included. Whether the old
  // password is right is not decided here; the service finds that out.
  EXPECT_TRUE(CanChangePassword("old", "new", "new"));
  EXPECT_FALSE(CanChangePassword("", "new", "new"));
  EXPECT_FALSE(CanChangePassword("old", "new", "New"));
  EXPECT_FALSE(CanChangePassword("old", "", ""));
}

class EncryptionActionsTest : public ::testing::Test {
 protected:
  // The host is built on the proxy of service_, so service_ must stay declared before host_. disk_
  // points into the host's working copy, which lets the tests see what an action stored; it is
  // valid only as long as that copy is. Clearing the calls drops whatever building the host sent.
  EncryptionActionsTest() : host_(service_.Proxy(), CleanConfig()) {
    disk_ = host_.WorkingCopy().FindBucket(9);
    Fake().ClearCalls();
  }
  static std::unique_ptr<GlobalConfig> CleanConfig() {
    GlobalConfig config;
    BucketConfig& b = AddTestBucket(config, MakeBucketName("safe", "AKIDTEST", btAdv, false).c_str(), 9);
    b.encryptionKey.Set("current");
    // The local config ends with this function, so the host is given a copy of its own on the
    // heap.
    return std::make_unique<GlobalConfig>(config, false);
  }
  ScriptedTransport& Fake() { return service_.Transport(); }
  // Needs at least one recorded change, since back() on an empty list is undefined; tests that
  // expect no call use Count instead.
  RecordedCall LastChange() { return Fake().CallsOf("mgr.ChangeBucketPassword").back(); }

  RecordingService service_;
  RecordingActionHost host_;
  BucketConfig* disk_;
};

TEST_F(EncryptionActionsTest, ChangePassword) {
  // A plain false is the service's way of saying that the old password is wrong. It is not a
  // fault, so it leads to a message box and not to an entry in failures.
  Fake().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(false));
  host_.messageAnswers = {wxOK};
  EXPECT_FALSE(EncryptionActions(host_, *disk_).ChangePassword("wrong", "next", "next"));
  EXPECT_EQ(host_.boxes, std::vector<std::string>{"Password Not Changed: Old password is incorrect."});
  EXPECT_STREQ(disk_->encryptionKey.value.c_str(), "current");
  // After a refusal nothing may be applied, or the saved key would no longer open the disk's key
  // file.
  EXPECT_TRUE(host_.applied.empty());

  Fake().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
  // The host keeps adding to boxes, so the earlier refusal has to go before the whole list is
  // compared again.
  host_.boxes.clear();
  host_.messageAnswers = {wxOK};
  EXPECT_TRUE(EncryptionActions(host_, *disk_).ChangePassword("current", "next", "next"));
  const RecordedCall c = LastChange();
  EXPECT_EQ(c.Int("bucketID"), 9);
  EXPECT_EQ(c.String("oldPassword"), "current");
  EXPECT_EQ(c.String("password"), "next");
  // A password change leaves out the legacy keys altogether rather than sending an empty list, and
  // sends the file name setting as false.
  EXPECT_FALSE(c.Bool("encryptFilenames"));
  EXPECT_FALSE(c.Has("legacyKeys"));
  EXPECT_EQ(host_.boxes, std::vector<std::string>{"Password Changed: Password successfully changed."});
  EXPECT_EQ(host_.applied, (std::vector<std::pair<int, int>>{{9, 9}}));
  // The service changing the password is not enough: the new key also has to reach the saved
  // configuration, which this call carries.
  EXPECT_NE(Fake().CallsOf("mgr.Reconfigure").at(0).String("configuration").find("encryptionKey"), std::string::npos);

  // A mismatch sends nothing.
  Fake().ClearCalls();
  host_.messageAnswers = {wxOK};
  // The old password is the right one by now, so only the differing pair can stop the change.
  EXPECT_FALSE(EncryptionActions(host_, *disk_).ChangePassword("next", "a", "b"));
  EXPECT_EQ(Fake().Count("mgr.ChangeBucketPassword"), 0);
}

TEST_F(EncryptionActionsTest, DisableAsksFirstAndSendsNoNewPassword) {
  host_.messageAnswers = {wxNO};
  EXPECT_FALSE(EncryptionActions(host_, *disk_).DisableEncryption());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the question free.
  EXPECT_EQ(host_.boxes.at(0).rfind("Disable Encryption: Are you sure", 0), 0u);
  EXPECT_EQ(Fake().Count("mgr.ChangeBucketPassword"), 0);

  Fake().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
  host_.messageAnswers = {wxYES};
  EXPECT_TRUE(EncryptionActions(host_, *disk_).DisableEncryption());
  EXPECT_EQ(LastChange().String("oldPassword"), "current");
  // Disabling is expressed by leaving the parameter out, not by sending an empty password.
  EXPECT_FALSE(LastChange().Has("password"));
  EXPECT_STREQ(disk_->encryptionKey.value.c_str(), "");
  EXPECT_EQ(host_.applied.size(), 1u);

  // A failure of the service is shown, the copy unchanged.
  disk_->encryptionKey.Set("current");
  Fake().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Fault(xFileWriteFailed, "no"));
  host_.messageAnswers = {wxYES};
  EXPECT_FALSE(EncryptionActions(host_, *disk_).DisableEncryption());
  EXPECT_EQ(host_.failures.at(0),
            "An error occurred while disabling encryption. [" + std::to_string(xFileWriteFailed) + "]");
  EXPECT_STREQ(disk_->encryptionKey.value.c_str(), "current");
}

TEST_F(EncryptionActionsTest, EnableChecksThePairThenSendsOnlyTheNewPassword) {
  disk_->encryptionKey.Set("");
  host_.messageAnswers = {wxOK, wxOK};
  // The second argument says whether the two typed passwords agree. A mismatch is reported first
  // here, and an empty password is refused even when the pair agrees.
  EXPECT_FALSE(EncryptionActions(host_, *disk_).EnableEncryption("a", false));
  EXPECT_FALSE(EncryptionActions(host_, *disk_).EnableEncryption("", true));
  EXPECT_EQ(host_.boxes, (std::vector<std::string>{
                             "Password mismatch: The two passwords you entered do not match.\n\nPlease try again.",
                             "No password supplied: Please enter a password."}));
  EXPECT_EQ(Fake().Count("mgr.ChangeBucketPassword"), 0);

  Fake().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
  EXPECT_TRUE(EncryptionActions(host_, *disk_).EnableEncryption("fresh", true));
  EXPECT_FALSE(LastChange().Has("oldPassword"));
  EXPECT_EQ(LastChange().String("password"), "fresh");
  EXPECT_STREQ(disk_->encryptionKey.value.c_str(), "fresh");
}

TEST_F(EncryptionActionsTest, LegacyKeysKeepTheCurrentPassword) {
  Fake().Script("mgr.ChangeBucketPassword", ScriptedAnswer::Return(true));
  // Splits into k1, k2 and k3: the blank line is dropped and the mixed line ends are accepted,
  // which gives the count of 3 sent and shown below.
  host_.entries = {std::string("k1\n\nk2\r\nk3\n")};
  host_.messageAnswers = {wxOK};
  EncryptionActions(host_, *disk_).ManageLegacyKeys();
  RecordedCall c = LastChange();
  EXPECT_EQ(c.String("oldPassword"), "current");
  EXPECT_EQ(c.String("password"), "current") << "the key file keeps its password";
  ASSERT_NE(c.Find("legacyKeys"), nullptr);
  EXPECT_EQ(c.Find("legacyKeys")->arrayValue->Count(), 3);
  // The restart follows the change once, so that the key manager of this disk works with the added
  // keys.
  EXPECT_EQ(Fake().Count("mgr.RestartKeyManagerForBucketByID"), 1);
  EXPECT_EQ(host_.boxes.back(), "Manage Legacy Keys: 3 keys added.");

  // Blank lines only: the service is still asked, with no keys; a disk without
  // encryption passes no new password.
  disk_->encryptionKey.Set("");
  // The text is not empty but holds no key, so the call is made with an empty array. This differs
  // from an entirely empty entry, which is treated like a cancel further down.
  host_.entries = {std::string("\n\n")};
  host_.messageAnswers = {wxOK};
  EncryptionActions(host_, *disk_).ManageLegacyKeys();
  c = LastChange();
  EXPECT_FALSE(c.Has("password"));
  EXPECT_EQ(c.Find("legacyKeys")->arrayValue->Count(), 0);
  EXPECT_EQ(host_.boxes.back(), "Manage Legacy Keys: 0 keys added.");

  // Cancelled or empty: nothing sent.
  Fake().ClearCalls();
  // One entry for each of the two calls below: no value stands for a cancelled prompt, the empty
  // string for one confirmed without text.
  host_.entries = {std::nullopt, std::string("")};
  EncryptionActions(host_, *disk_).ManageLegacyKeys();
  EncryptionActions(host_, *disk_).ManageLegacyKeys();
  EXPECT_EQ(Fake().Count("mgr.ChangeBucketPassword"), 0);
}

}  // namespace
