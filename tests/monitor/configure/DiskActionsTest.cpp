// The online-disk, upgrade, disconnected-disk and vault actions without a display,
// against the recording fake of the service: the texts, the confirmation gate of every
// delete, what reaches the service in which order, and what a failure stops.
#include <gtest/gtest.h>
#include <wx/defs.h>

#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "monitor/configure/DiskActions.h"
#include "tests/monitor/configure/RecordingActionHost.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

constexpr char kAccessKey[] = "AKIDTEST";

// Builds the full bucket name from the display name with the fixed access key, so expected names
// are made the same way as the ones under test.
std::string Name(int type, const char* display, bool eu = false) {
  return MakeBucketName(display, kAccessKey, type, eu).c_str();
}

// Runs the actions on a host whose working copy holds disk 7. The constructor clears the call log
// last, so each test starts counting from zero, whatever the setup sent.
class DiskActionsTest : public ::testing::Test {
 protected:
  DiskActionsTest() : host_(service_.Proxy(), CleanConfig()) {
    disk_ = host_.WorkingCopy().FindBucket(7);
    Fake().ClearCalls();
  }
  // A configuration with the disk 7, nothing marked modified.
  static std::unique_ptr<GlobalConfig> CleanConfig() {
    // The bucket is added to a temporary configuration and the result is a copy of it. Because
    // nothing in the copy is marked modified, an action on it saves without sending
    // mgr.Reconfigure first; the expected call lists below depend on that.
    GlobalConfig config;
    AddTestBucket(config, Name(btAdv, "photos"), 7);
    return std::make_unique<GlobalConfig>(config, false);
  }
  ScriptedTransport& Fake() { return service_.Transport(); }
  // The manager methods sent, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    // rfind with position 0 is a prefix test: it can match only at the start of the name.
    for (const std::string& m : Fake().Methods())
      if (m.rfind("mgr.", 0) == 0) sent.push_back(m);
    return sent;
  }

  // Must stay declared before host_, whose construction asks it for the proxy; members are built
  // in this order and destroyed in reverse.
  RecordingService service_;
  RecordingActionHost host_;
  // Points into the working copy of host_, which owns the disk. A test that builds another host
  // must look the disk up there.
  BucketConfig* disk_;
};

using Methods = std::vector<std::string>;

// Each row pairs a bucket name and account type with the line shown. Only the 1.0 format offers
// the upgrade; the compatible and the three 2.0 rows do not.
TEST(DiskTexts, TypeLineAndUpgradeBoxByFormat) {
  struct Case {
    std::string bucketName;
    int accountType;
    const char* line;
    bool upgrade;
  };
  const std::vector<Case> cases{
      {"my-plain-bucket", atAmazonHosted, "Online Disk Type: Compatible", false},
      {Name(btLegacy, "old"), atAmazonHosted, "Online Disk Type: Kestrel Disk 1.0", true},
      {Name(btAdv, "us"), atAmazonHosted, "Online Disk Type: Kestrel Disk 2.0 (US)", false},
      {Name(btAdv, "eu", true), atAmazonHosted, "Online Disk Type: Kestrel Disk 2.0 (EU)", false},
      {"cfkd2-us-files", atCloudFiles, "Online Disk Type: Kestrel Disk 2.0CF", false},
  };
  for (const Case& c : cases) {
    GlobalConfig config;
    BucketConfig& b = AddTestBucket(config, c.bucketName, 1);
    // Set by hand, since the test bucket is built from a name and an ID alone and the Cloud Files
    // row needs another account type.
    b.accountType.Set(static_cast<BucketAccountType>(c.accountType));
    EXPECT_EQ(std::string(FormatBucketTypeLine(b).c_str()), c.line) << c.bucketName;
    EXPECT_EQ(ShowsUpgradeBox(b), c.upgrade) << c.bucketName;
  }
  GlobalConfig config;
  BucketConfig& us = AddTestBucket(config, Name(btAdv, "us"), 1);
  // The full description puts the account line above the same type line, separated by a line
  // break.
  EXPECT_STREQ(FormatBucketDescription(us).c_str(), "Account: Amazon S3\nOnline Disk Type: Kestrel Disk 2.0 (US)");
}

// The rows fix the order of the checks. The first has both an empty name and differing passwords,
// and the name is what gets reported; the row with "one" and "One" has a password, so it reports
// the mismatch.
TEST(DiskTexts, UpgradeDialogChecksInOrder) {
  struct Case {
    std::string name;
    bool high;
    std::string password, confirmation;
    std::string caption;  // "" passes
  };
  const std::vector<Case> cases{
      {"", true, "a", "b", "No online disk name entered"},
      {"My Disk", false, "", "", "Invalid Online Disk Name"},  // a pre-filled display name
      {"Photos", false, "", "", "Invalid Online Disk Name"},
      {"ab", false, "", "", "Invalid Online Disk Name"},
      {"photos-", false, "", "", "Invalid Online Disk Name"},
      {"new-photos", true, "one", "One", "Password mismatch"},  // mismatch is tested first
      {"new-photos", true, "", "", "No online password entered"},
      {"new-photos", true, "secret", "secret", ""},
      {"new-photos", false, "", "x", ""},  // standard security needs no password
  };
  for (const Case& c : cases) {
    // The function receives the result of the comparison, not the confirmation itself. In the last
    // row "" and "x" differ, so it gets false, and still passes because high security is off.
    const InputProblem p = CheckUpgradeInput(c.name, c.high, c.password, c.password == c.confirmation);
    // The input must be accepted exactly where the row has no caption.
    EXPECT_EQ(p.ok, c.caption.empty()) << c.name;
    EXPECT_EQ(p.caption, c.caption) << c.name;
  }
  EXPECT_EQ(CheckUpgradeInput("My Disk", false, "", true).text,
            "Online disk names may contain only lowercase letters a-z, numbers, and dashes (-)");
}

// Deletion has two gates, the typed word and then a final question. The word is compared exactly:
// other case or a surrounding space is refused.
TEST_F(DiskActionsTest, DeleteWantsTheExactWordAndTheFinalOK) {
  const std::string refuse =
      "Confirmation needed: Please type CONFIRM in the confirmation box to verify that you want to delete this "
      "online disk.";
  for (const char* typed : {"confirm", " CONFIRM", "CONFIRM ", "Confirm", ""}) {
    host_.boxes.clear();
    // Answers the refusal box itself. It is set again on each round, so every typed word starts
    // with one answer ready.
    host_.messageAnswers = {wxOK};
    DiskActions(host_, *disk_).OnDelete(typed);
    // Exactly one box means the final question was not reached.
    EXPECT_EQ(host_.boxes, std::vector<std::string>{refuse}) << '"' << typed << '"';
  }
  host_.boxes.clear();
  host_.messageAnswers = {wxCANCEL};
  DiskActions(host_, *disk_).OnDelete("CONFIRM");
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0].rfind("Final Confirmation: Are you REALLY sure", 0), 0u);
  // The log has not been cleared since the constructor, so this covers the five refused words as
  // well as the cancelled question.
  EXPECT_EQ(Sent(), Methods{}) << "nothing is sent before both confirmations";

  host_.messageAnswers = {wxOK};
  // Copied before the action runs, so the comparison below does not read the disk object after its
  // removal.
  const std::string bucketName = disk_->bucketName.value.c_str();
  DiskActions(host_, *disk_).OnDelete("CONFIRM");
  // The order matters: the configuration is saved, the disk is taken out of it, and the data goes
  // last. No mgr.Reconfigure appears because the working copy has no changes.
  EXPECT_EQ(Sent(), (Methods{"mgr.SaveConfig", "mgr.RemoveBucket", "mgr.DeleteBucket"}));
  EXPECT_EQ(Fake().CallsOf("mgr.RemoveBucket").at(0).Int("bucketID"), 7);
  const RecordedCall del = Fake().CallsOf("mgr.DeleteBucket").at(0);
  EXPECT_EQ(del.String("name"), bucketName);
  EXPECT_EQ(del.String("accessKey"), kAccessKey);
  EXPECT_EQ(del.Int("accountType"), atAmazonHosted);
  // The request names the account by its access key and type; the secret key is not put into it.
  EXPECT_FALSE(del.Has("secretKey"));
  EXPECT_EQ(host_.fastPolls, 1);
  EXPECT_EQ(host_.endResult, 0) << "the dialog stays open";
}

// Each row makes one step before the data deletion fail and lists the calls up to and including
// that step. In "saving fails", mgr.Reconfigure succeeds, mgr.SaveConfig faults, and neither the
// removal nor the deletion follows.
TEST_F(DiskActionsTest, DataIsDeletedOnlyOnceTheDiskLeftTheConfiguration) {
  struct Case {
    const char* what;
    const char* method;
    ScriptedAnswer answer;
    Methods sent;
    int endResult;
    size_t failuresShown;
  };
  const std::vector<Case> cases{
      {"applying fails",
       "mgr.Reconfigure",
       ScriptedAnswer::Fault(xInvalidSettingsData, "refused"),
       {"mgr.Reconfigure"},
       0,
       1},
      {"saving fails",
       "mgr.SaveConfig",
       ScriptedAnswer::Fault(xFileWriteFailed, "disk full"),
       {"mgr.Reconfigure", "mgr.SaveConfig"},
       0,
       1},
      {"the link is lost", "mgr.Reconfigure", ScriptedAnswer::Unreachable(), {"mgr.Reconfigure"}, wxID_CANCEL, 0},
      {"the removal fails",
       "mgr.RemoveBucket",
       ScriptedAnswer::Fault(xInvalidBucketID, "no disk"),
       {"mgr.Reconfigure", "mgr.SaveConfig", "mgr.RemoveBucket"},
       0,
       0},
  };
  for (const Case& c : cases) {
    // Every row gets its own host, so the end result and the recorded failures start empty; the
    // fake service is shared with the fixture.
    RecordingActionHost host(service_.Proxy(), std::make_unique<GlobalConfig>());
    BucketConfig& disk = AddTestBucket(host.WorkingCopy(), Name(btAdv, "photos"), 7);  // modified: Reconfigure
    // Without this the fault scripted for the previous row would still be in force and would stop
    // the sequence at the wrong step.
    Fake().ClearScripts();
    Fake().ClearCalls();
    Fake().Script(c.method, c.answer);
    host.messageAnswers = {wxOK};
    DiskActions(host, disk).OnDelete("CONFIRM");
    EXPECT_EQ(Sent(), c.sent) << c.what;
    EXPECT_EQ(Fake().Count("mgr.DeleteBucket"), 0) << c.what;
    // A lost link ends the dialog as cancelled and shows no failure, while a fault from the
    // service leaves it open with result 0.
    EXPECT_EQ(host.endResult, c.endResult) << c.what;
    EXPECT_EQ(host.failures.size(), c.failuresShown) << c.what;
  }
}

// Disconnecting needs no typed word, just one question. The expected calls end with
// mgr.RemoveBucket: no mgr.DeleteBucket is sent, so the request to delete the stored data is what
// sets OnDelete apart.
TEST_F(DiskActionsTest, DisconnectAsksThenRemovesAndPolls) {
  host_.messageAnswers = {wxCANCEL};
  DiskActions(host_, *disk_).OnDisconnect();
  EXPECT_EQ(Sent(), Methods{});
  EXPECT_EQ(host_.boxes.at(0).rfind("Confirmation Needed: Are you sure you want to remove this online disk", 0), 0u);

  host_.messageAnswers = {wxOK};
  DiskActions(host_, *disk_).OnDisconnect();
  EXPECT_EQ(Sent(), (Methods{"mgr.SaveConfig", "mgr.RemoveBucket"}));
  EXPECT_EQ(host_.fastPolls, 1);
  EXPECT_EQ(host_.applied, (std::vector<std::pair<int, int>>{{0, 0}}));
}

// The first half follows an accepted upgrade with standard security, the second a refused one with
// high security.
TEST_F(DiskActionsTest, UpgradeStartsTheServiceTaskAndEndsWithOK) {
  UpgradeChoice choice;
  choice.name = "photos2";
  choice.encryptFilenames = true;  // sent as the box stands, even with standard security
  choice.password = "ignored";
  EXPECT_TRUE(DiskActions(host_, *disk_).StartUpgrade(choice));
  EXPECT_EQ(Sent(), (Methods{"mgr.SaveConfig", "mgr.UpgradeBucket"}));
  const RecordedCall up = Fake().CallsOf("mgr.UpgradeBucket").at(0);
  EXPECT_EQ(up.Int("bucketID"), 7);
  EXPECT_EQ(up.String("name"), Name(btAdv, "photos2"));
  // Checks the layout of the name directly, because the comparison above builds its expected value
  // with the same helper.
  EXPECT_NE(up.String("name").find("-us/photos2"), std::string::npos);
  EXPECT_FALSE(up.Bool("highSecurity"));
  // With standard security the typed password is dropped, so "ignored" does not reach the service.
  EXPECT_EQ(up.String("password"), "");
  EXPECT_TRUE(up.Bool("encryptFilenames"));
  EXPECT_FALSE(up.Bool("delete"));
  EXPECT_EQ(host_.endResult, wxID_OK);
  EXPECT_TRUE(host_.endClosing);

  // A refused upgrade is shown and the dialog stays open.
  RecordingActionHost again(service_.Proxy(), std::make_unique<GlobalConfig>(host_.WorkingCopy(), false));
  // From here on the service refuses. The second host works on its own copy of the configuration,
  // since the first one has already recorded an end result of wxID_OK.
  Fake().Script("mgr.UpgradeBucket", ScriptedAnswer::Fault(xNotSupported, "no"));
  choice.highSecurity = true;
  choice.password = "pw";
  // The disk comes from the new host's copy; disk_ belongs to the first host.
  EXPECT_FALSE(DiskActions(again, *again.WorkingCopy().FindBucket(7)).StartUpgrade(choice));
  EXPECT_EQ(again.failures, std::vector<std::string>{"An error occurred while starting the online disk upgrade [" +
                                                     std::to_string(xNotSupported) + "]"});
  EXPECT_EQ(again.endResult, 0);
  // Index 1, because the log still holds the accepted upgrade at index 0. High security is on this
  // time, so the password is sent.
  EXPECT_EQ(Fake().CallsOf("mgr.UpgradeBucket").at(1).String("password"), "pw");
}

// The key the disk already has is tried before anything is asked. The prompts then repeat until a
// password is accepted or the user cancels.
TEST_F(DiskActionsTest, ConnectAsksForThePasswordUntilTheServiceTakesIt) {
  BucketConfig listed(*disk_, false);  // the dialog's own copy of a listed disk
  // The copy is not part of a configuration's list, so its link to the working copy is set by
  // hand.
  listed.globalConfig = &host_.WorkingCopy();
  // The two one-time answers are used up first and the lasting one takes over: "" is refused,
  // "wrong" is refused, "right" is accepted.
  Fake().ScriptOnce("mgr.CheckBucketPassword", ScriptedAnswer::Return(false));
  Fake().ScriptOnce("mgr.CheckBucketPassword", ScriptedAnswer::Return(false));
  Fake().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(true));
  Fake().Script("mgr.AddBucket", ScriptedAnswer::Return(12));
  host_.entries = {"wrong", "right"};
  DiskActions(host_, listed).OnConnect();
  EXPECT_EQ(host_.boxes,
            (std::vector<std::string>{"Password Required: This online disk is encrypted.  Please enter its password.",
                                      "Password Required: The password is incorrect.  Please try again."}));
  std::vector<std::string> tried;
  for (const RecordedCall& c : Fake().CallsOf("mgr.CheckBucketPassword")) tried.push_back(c.String("password"));
  EXPECT_EQ(tried, (std::vector<std::string>{"", "wrong", "right"}));
  EXPECT_EQ(Sent().back(), "mgr.AddBucket");
  // The ID that mgr.AddBucket returned is handed to the host as the pending disk.
  EXPECT_EQ(host_.pendingBucket, 12);
  EXPECT_EQ(host_.fastPolls, 1);
  // The accepted password stays in the listed disk as its key.
  EXPECT_STREQ(listed.encryptionKey.value.c_str(), "right");

  // Cancel at the prompt adds nothing; an empty entry is tried like any other.
  Fake().ClearCalls();
  // Replaces the lasting "accepted" answer from above, so every password is refused now.
  Fake().Script("mgr.CheckBucketPassword", ScriptedAnswer::Return(false));
  host_.boxes.clear();
  // An empty string is an entry made with a blank field; nullopt is a cancelled prompt.
  host_.entries = {"", std::nullopt};
  listed.encryptionKey.Set("stale");
  DiskActions(host_, listed).OnConnect();
  // The prompt's text depends on the password just refused. "stale" was not blank, so the first
  // prompt says incorrect; the blank entry after it brings back the text that asks for a password.
  EXPECT_EQ(host_.boxes, (std::vector<std::string>{
                             "Password Required: The password is incorrect.  Please try again.",
                             "Password Required: This online disk is encrypted.  Please enter its password."}));
  // One check for "stale" and one for the blank entry; cancelling ends the loop before
  // mgr.AddBucket.
  EXPECT_EQ(Sent(), (Methods{"mgr.CheckBucketPassword", "mgr.CheckBucketPassword"}));
}

// A disconnected disk needs the same typed word and final question.
TEST_F(DiskActionsTest, DisconnectedDiskDeleteShowsAFailureAndReloads) {
  host_.messageAnswers = {wxOK};
  DiskActions(host_, *disk_).OnDeleteDisconnected("confirm");
  EXPECT_EQ(Sent(), Methods{});
  EXPECT_EQ(host_.reloads, 0);

  Fake().Script("mgr.DeleteBucket", ScriptedAnswer::Fault(xFileDeleteFailed, "denied"));
  host_.messageAnswers = {wxOK};
  DiskActions(host_, *disk_).OnDeleteDisconnected("CONFIRM");
  // No save or removal comes first, unlike the delete of a configured disk.
  EXPECT_EQ(Sent(), Methods{"mgr.DeleteBucket"});
  EXPECT_EQ(host_.failures, std::vector<std::string>{"Unexpected error while deleting online disk [" +
                                                     std::to_string(xFileDeleteFailed) + "]"});
  // The list is reloaded even though the deletion failed, so the display follows what the service
  // reports afterwards.
  EXPECT_EQ(host_.reloads, 1);
}

// Taking over changes the disk's configuration and asks nothing; deleting goes through the typed
// word and the final question.
TEST_F(DiskActionsTest, OtherComputersVaultIsTakenOverOrDeleted) {
  BackupVaultInfo vault;
  vault.backupGUID = "00112233aabbccdd";
  vault.computerName = "old-laptop";
  vault.timeStamp = 1700000000;
  VaultActions actions(host_, *disk_, vault);
  EXPECT_EQ(actions.Title(), "Backup Vault for old-laptop");
  // The comparison stops right before the creation time, so the test does not depend on how the
  // time is formatted.
  EXPECT_EQ(actions.Description().rfind("Each computer you backup has its own Backup Vault inside your Online "
                                        "Disk.\nVault ID: 00112233aabbccdd (created ",
                                        0),
            0u);

  actions.OnTakeOver();  // no question
  EXPECT_TRUE(host_.boxes.empty());
  // mgr.Reconfigure is sent this time because the take-over modified the working copy; the vault's
  // ID must be in the text it carries.
  EXPECT_EQ(Sent(), (Methods{"mgr.Reconfigure", "mgr.SaveConfig"}));
  const std::string sent = Fake().CallsOf("mgr.Reconfigure").at(0).String("configuration");
  EXPECT_NE(sent.find("00112233aabbccdd"), std::string::npos);

  Fake().ClearCalls();
  // Two answers: one for the refusal of "Confirm" and one for the final question after "CONFIRM".
  host_.messageAnswers = {wxOK, wxOK};
  // The disk is looked up by ID again, so the test does not rely on disk_ still being valid after
  // the configuration was applied.
  VaultActions(host_, *host_.WorkingCopy().FindBucket(7), vault).OnDelete("Confirm");
  EXPECT_EQ(Sent(), Methods{});
  VaultActions(host_, *host_.WorkingCopy().FindBucket(7), vault).OnDelete("CONFIRM");
  EXPECT_EQ(Sent(), Methods{"mgr.DeleteBackupVault"});
  EXPECT_EQ(Fake().CallsOf("mgr.DeleteBackupVault").at(0).String("backupGUID"), "00112233aabbccdd");
  EXPECT_EQ(host_.reloads, 1);

  // A lost link while applying the take-over ends the dialog as cancelled.
  Fake().Script("mgr.SaveConfig", ScriptedAnswer::Unreachable());
  // mgr.SaveConfig is now unreachable, so the take-over cannot finish; the dialog ends and no
  // failure box is recorded.
  VaultActions(host_, *host_.WorkingCopy().FindBucket(7), vault).OnTakeOver();
  EXPECT_EQ(host_.endResult, wxID_CANCEL);
  EXPECT_TRUE(host_.failures.empty());
}

}  // namespace
