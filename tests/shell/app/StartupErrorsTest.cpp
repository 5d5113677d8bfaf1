// The start-up error handling against the recording fake: each code gives its dialog,
// each answer its calls and its outcome (quit, retry, start over). Online disks are
// found by the id the failure carries.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/BucketConfig.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelPaths.h"
#include "shell/app/StartupErrorHandler.h"
#include "tests/shell/app/AppTestSupport.h"
#include "tests/shell/app/RecordingAppWindows.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// These tests build KDException failures and pass each one to a StartupErrorHandler, then check
// the number it returns, the questions it asked and the configuration calls it made. The handler
// asks through prompts_, where a test scripts the answers beforehand, and reaches the service
// through the proxy of service_, which records the calls. The fixture serves a configuration with
// two disks named alpha and one named beta, so a name alone does not settle which alpha is meant.
// Both fakes keep their state for a whole test, so the loops renew what they check before each
// case.
KDException Failure(int code, const char* id, const char* message, int diskID = 0, const char* serverCode = "",
                    const char* serverMessage = "") {
  KDException e(code, "Start.cpp", 1, "", id, static_cast<const KDException*>(nullptr), message);
  // The id of the disk the failure concerns travels here; 0 stands for a failure that names no
  // disk.
  e.exceptionActivityID = diskID;
  e.serverCode = serverCode;
  e.serverMessage = serverMessage;
  return e;
}

// The configuration the last "mgr.SetConfig" sent.
std::unique_ptr<GlobalConfig> SentConfiguration(ScriptedTransport& fake) {
  const std::vector<RecordedCall> calls = fake.CallsOf("mgr.SetConfig");
  // Null means that no configuration was sent, so callers assert on the pointer before they look
  // inside. When several were sent, the last one counts.
  if (calls.empty()) return nullptr;
  return ParseConfigFromLink(CStr(calls.back().String("configuration").c_str()), false);
}

std::vector<std::string> Changes(ScriptedTransport& fake) {
  std::vector<std::string> out;
  // The order of the calls is kept, because tests compare the list whole: the new configuration
  // has to be set before it is saved. Calls that only read are left out.
  for (const std::string& m : fake.Methods())
    if (m == "mgr.SetConfig" || m == "mgr.SaveConfig") out.push_back(m);
  return out;
}

// The constructor body runs after the members are built, so service_ can already take the
// configuration there. GoogleTest makes a new fixture object for each test, so no scripted answer
// or recorded call passes from one test to the next.
class StartupErrorsTest : public ::testing::Test {
 protected:
  StartupErrorsTest() {
    // The two alphas differ in their second field, A and B, which lets the merge test see that
    // both survive. The cache folder is a subfolder "old/" of the user's caches, so a repair that
    // moves the cache gives a visibly different path.
    ServeConfiguration(service_.Transport(), SettingsWith({TestDisk{"alpha", {{"A", true}}},
                                                           TestDisk{"alpha", {{"B", true}}}, TestDisk{"beta", {}}},
                                                          std::string(GetUserCachesFolder().View()) + "old/"));
  }
  int Handle(const KDException& e, int recovered = 0) {
    // Each call gets its own handler, so the number of earlier recoveries has to come in as an
    // argument; the handler cannot remember it between calls.
    StartupErrorHandler handler(prompts_, service_.Proxy(), recovered);
    return handler.Handle(e);
  }
  RecordingService service_;
  RecordingPrompts prompts_;
};

// One table covers the choice of dialog and the meaning of its answers. Repairs that succeed in
// changing the configuration have their own tests below.
TEST_F(StartupErrorsTest, EachCodeGivesItsDialogAndEachAnswerItsOutcome) {
  struct Case {
    const char* name;
    KDException e;
    // The kind says which prompt takes the answer, so a row can script two different dialogs in
    // one run. A row may also script none, as the bind row does.
    std::vector<std::pair<std::string, int>> answers;  // (kind, answer) scripted
    std::string asked;                                 // the first question
    // 0 ends the start-up, 1 tries again and 2 starts over.
    int result;
  };
  // The outer failure has the general code 1 but carries disk id 1, while the inner one has the
  // telling code 91 and no id. The expected question "bucket password: 1" therefore needs both:
  // the code found by walking the chain and the id taken from the outer failure.
  KDException wrapped = Failure(1, "xFailed", "start failed", 1);
  const KDException inner = Failure(91, "xIncorrectBucketPassword", "bad password");
  wrapped.SetInner(&inner);
  const std::string detailed = "startup: Your online disk could not be connected";
  // The same button can mean different things. In the start-up dialog wxID_OK gives 2 and
  // wxID_RETRY gives 1, whereas wxID_OK in a password, secret key or account dialog gives 1 and
  // wxID_SETUP gives 2. The socket row answers wxID_RETRY and still expects 0, because that dialog
  // offers no retry. Two rows answer the first dialog with something it does not act on, wxID_NO
  // or wxID_EXIT; the start-up dialog then follows and its answer decides. The two spellings of
  // "missing secret key" show that the message is matched without regard to case.
  const Case cases[] = {
      {"disk password inside the chain, verified", wrapped, {{"bucket password", wxID_OK}}, "bucket password: 1", 1},
      {"disk password, restart", wrapped, {{"bucket password", wxID_SETUP}}, "bucket password: 1", 2},
      {"disk password, exit", wrapped, {{"bucket password", wxID_CANCEL}}, "bucket password: 1", 0},
      {"socket",
       Failure(3, "xCreateSocketFailed", "no"),
       {{"startup", wxID_RETRY}},
       "startup: Error while creating local socket",
       0},
      {"bind", Failure(45, "xBindSocketFailed", "no"), {}, "startup: Error while creating local socket", 0},
      {"connect, retry",
       Failure(4, "xConnectFailed", "refused"),
       {{"startup", wxID_RETRY}},
       "startup: Connection failed",
       1},
      {"timeout, exit",
       Failure(55, "xSocketTimeout", "slow"),
       {{"startup", wxID_CANCEL}},
       "startup: Connection failed",
       0},
      {"not signed up",
       Failure(9, "xHTTPBadResult", "403", 0, "NotSignedUp"),
       {{"startup", wxID_OK}},
       "startup: Amazon returned an error while accessing your account",
       2},
      {"bad access key",
       Failure(9, "xHTTPBadResult", "403", 0, "InvalidAccessKeyId"),
       {{"startup", wxID_CANCEL}},
       "startup: Amazon returned an error while accessing your account",
       0},
      {"signature",
       Failure(9, "xHTTPBadResult", "403", 3, "SignatureDoesNotMatch"),
       {{"secret key", wxID_OK}},
       "secret key: The secret key provided does not match the access key, AKIDTEST.  Please re-enter the secret "
       "access key below.",
       1},
      {"sign denied",
       Failure(9, "xHTTPBadResult", "403", 0, "SignDenied"),
       {{"startup", wxID_RETRY}},
       "startup: An error occurred during startup",
       1},
      {"password changed",
       Failure(9, "xHTTPBadResult", "403", 0, "InvalidPassword"),
       {{"password changed", wxID_OK}},
       "password changed: ",
       1},
      {"password changed, exit",
       Failure(9, "xHTTPBadResult", "403", 0, "InvalidPassword"),
       {{"password changed", wxID_CANCEL}},
       "password changed: ",
       0},
      {"other storage error",
       Failure(9, "xHTTPBadResult", "500", 0, "InternalError", "We failed"),
       {{"startup", wxID_OK}},
       detailed,
       2},
      {"missing secret key",
       Failure(29, "xInvalidSettingsData", "missing secret KEY for disk", 3),
       {{"secret key", wxID_SETUP}},
       "secret key: The secret key for access key AKIDTEST is missing.  Please re-enter the secret access key below.",
       2},
      {"secret key dialog: another answer",
       Failure(29, "xInvalidSettingsData", "Missing Secret Key", 3),
       {{"secret key", wxID_NO}, {"startup", wxID_CANCEL}},
       "secret key: The secret key for access key AKIDTEST is "
       "missing.  Please re-enter the secret access key below.",
       0},
      {"other settings error",
       Failure(29, "xInvalidSettingsData", "bad"),
       {{"startup", wxID_CANCEL}},
       "startup: An error occurred during startup",
       0},
      {"login",
       Failure(61, "xAccountLoginFailed", "no"),
       {{"user account", wxID_OK}},
       "user account: Your e-mail address or password could not be verified.  Please check them carefully and try "
       "again.  If you recently changed your password, please enter the new one below.",
       1},
      {"no login",
       Failure(159, "xMissingLoginInformation", "no"),
       {{"user account", wxID_CANCEL}},
       "user account: Your e-mail address or password could not be verified.  Please check them carefully and try "
       "again.  If you recently changed your password, please enter the new one below.",
       0},
      {"missing disk, restart",
       Failure(90, "xBucketNotFound", "beta"),
       {{"not found", wxID_SETUP}},
       "not found: beta",
       2},
      {"missing disk, exit",
       Failure(90, "xBucketNotFound", "beta"),
       {{"not found", wxID_CANCEL}},
       "not found: beta",
       0},
      {"missing disk unknown",
       Failure(90, "xBucketNotFound", "gamma"),
       {{"not found", wxID_EXIT}, {"startup", wxID_OK}},
       "not found: gamma",
       2},
      {"apply without a selection",
       Failure(90, "xBucketNotFound", "beta"),
       {{"not found", wxID_RESET}},
       "not found: beta",
       0},
      {"anything else",
       Failure(7, "xFileNotFound", "gone"),
       {{"startup", wxID_OK}},
       "startup: An error occurred during startup",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without fresh prompts, asked.front() would still be the question of the first case, and
    // unused answers could reach a later one.
    prompts_ = RecordingPrompts();
    for (const auto& [kind, answer] : c.answers) prompts_.Answer(kind, answer);
    EXPECT_EQ(Handle(c.e), c.result);
    // This has to be a fatal check, since front() on an empty vector is undefined.
    ASSERT_FALSE(prompts_.asked.empty());
    // Only the first question is compared. In the rows with two dialogs the second one shows
    // through the result alone.
    EXPECT_EQ(prompts_.asked.front(), c.asked);
  }
  // The recorded calls are not cleared inside the loop, so this single check covers all the cases,
  // including the one that applies a disk without a selection.
  EXPECT_TRUE(Changes(service_.Transport()).empty());  // none of these changed the configuration
}

// No answers are scripted and the results are ignored, because only the contents of the dialogs
// matter here. The texts are recorded in the order of the calls: storage error, general error,
// socket error.
TEST_F(StartupErrorsTest, StartupDialogTextsAndButtons) {
  const KDException storage = Failure(9, "xHTTPBadResult", "500", 0, "InternalError", "We failed");
  Handle(storage);
  Handle(Failure(7, "xFileNotFound", "gone"));
  Handle(Failure(3, "xCreateSocketFailed", "no"));
  // The indexes below are valid only if each of the three failures opened exactly one start-up
  // dialog, hence the fatal check.
  ASSERT_EQ(prompts_.startupTexts.size(), 3u);
  // For a storage error the text joins the server's code and message, "InternalError" and "We
  // failed"; the exception's own message "500" does not appear.
  EXPECT_EQ(std::string(prompts_.startupTexts[0].message.View()),
            "The detailed error message is: InternalError - We failed\n");
  EXPECT_TRUE(prompts_.startupTexts[0].restartButton);
  EXPECT_FALSE(prompts_.startupTexts[0].retryButton);
  // Without a server code the text is made from the exception's id and message, and a line about
  // support follows.
  EXPECT_EQ(std::string(prompts_.startupTexts[1].message.View()),
            "xFileNotFound - gone\nPlease contact support with the detailed error information below");
  EXPECT_TRUE(prompts_.startupTexts[1].retryButton);
  // A socket failure offers neither restart nor retry, which leaves quitting as the outcome.
  EXPECT_FALSE(prompts_.startupTexts[2].restartButton);
  EXPECT_FALSE(prompts_.startupTexts[2].retryButton);
}

TEST_F(StartupErrorsTest, ACorruptDatabaseIsRetriedSilentlyTwiceThenShown) {
  const KDException corrupt = Failure(103, "xDatabaseCorrupt", "bad page");
  // The second argument is the number of recoveries already made. With 0 and 1 the handler returns
  // retry without a prompt; with 2 it asks, so a database that stays corrupt cannot loop unseen.
  EXPECT_EQ(Handle(corrupt, 0), 1);
  EXPECT_EQ(Handle(corrupt, 1), 1);
  EXPECT_TRUE(prompts_.asked.empty());
  prompts_.Answer("startup", wxID_RETRY);
  EXPECT_EQ(Handle(corrupt, 2), 1);
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"startup: An error occurred during startup"});
}

// Two configured disks share the name: the one the dialog stands for (by id) goes, the
// other stays.
TEST_F(StartupErrorsTest, RemoveOnlineDiskRemovesTheDiskTheDialogNamedAndSavesAtOnce) {
  // Both ids are tried because a search by name would find the same alpha in both rounds and pass
  // in one of them by luck.
  for (const int named : {1, 2}) {
    SCOPED_TRACE(named);
    prompts_ = RecordingPrompts();
    // The checks below look at the first save and the last configuration sent, so calls left from
    // the previous round would confuse them.
    service_.Transport().ClearCalls();
    prompts_.Answer("not found", wxID_YES);
    // The dialog reports the id of the disk it stands for; the failure itself carries only the
    // name "alpha".
    prompts_.notFoundID = named;
    EXPECT_EQ(Handle(Failure(90, "xBucketNotFound", "alpha")), 1);
    EXPECT_EQ(Changes(service_.Transport()), (std::vector<std::string>{"mgr.SetConfig", "mgr.SaveConfig"}));
    EXPECT_EQ(service_.Transport().CallsOf("mgr.SaveConfig").at(0).Int("allowUserInteraction"), 2);
    const std::unique_ptr<GlobalConfig> sent = SentConfiguration(service_.Transport());
    ASSERT_NE(sent, nullptr);
    // Three disks are served and one goes, so two remain. The second round expects the same count,
    // as it starts again from the served configuration and not from the one sent in the first
    // round.
    EXPECT_EQ(sent->buckets.Count(), 2);
    EXPECT_EQ(sent->FindBucket(named), nullptr);
    // 3 - named is the id of the other alpha: 2 when named is 1, and 1 when named is 2.
    EXPECT_NE(sent->FindBucket(3 - named), nullptr);
  }
}

TEST_F(StartupErrorsTest, ApplyToOnlineDiskEditsTheDiskTheDialogNamed) {
  prompts_.Answer("not found", wxID_RESET);
  prompts_.notFoundID = 2;
  // The selected name is what makes this answer a repair. The same wxID_RESET without a selection
  // gives 0 in the table above.
  prompts_.selectedName = "gamma";
  EXPECT_EQ(Handle(Failure(90, "xBucketNotFound", "alpha")), 1);
  const std::unique_ptr<GlobalConfig> sent = SentConfiguration(service_.Transport());
  ASSERT_NE(sent, nullptr);
  // Disk 1 had the same name as disk 2, so its unchanged name proves that the edit went by id.
  EXPECT_EQ(std::string(sent->FindBucket(1)->bucketName.value.View()), "alpha");
  EXPECT_EQ(std::string(sent->FindBucket(2)->bucketName.value.View()), "gamma");
}

TEST_F(StartupErrorsTest, DuplicateDisksAreMergedIntoTheNamedSurvivor) {
  // The failure carries id 2, which names the disk to keep. No answer is scripted, as the merge is
  // done without the user's choice.
  EXPECT_EQ(Handle(Failure(104, "xDuplicateBucketInConfig", "two alphas", 2)), 1);
  EXPECT_EQ(Changes(service_.Transport()), (std::vector<std::string>{"mgr.SetConfig", "mgr.SaveConfig"}));
  const std::unique_ptr<GlobalConfig> sent = SentConfiguration(service_.Transport());
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->FindBucket(1), nullptr);
  ASSERT_NE(sent->FindBucket(2), nullptr);
  // The survivor ends with two backup jobs, its own B and the A taken over from disk 1, so
  // removing the duplicate loses no job.
  EXPECT_EQ(sent->FindBucket(2)->backupJobs.Count(), 2);
}

// The cache lives on the service's computer: its emptiness is asked of the service.
TEST_F(StartupErrorsTest, TheCacheFolderQuestionAsksTheServiceUntilAnEmptyFolderIsChosen) {
  ScriptedTransport& fake = service_.Transport();
  // The folder is reported as not existing each time, so the outcome hangs on whether the service
  // can create it. The two one-time answers are used up in order: the first folder is refused and
  // the second accepted.
  fake.Script("mgr.DirectoryExistsUTF8", ScriptedAnswer::Return(false));
  fake.ScriptOnce("mgr.CreateLocalDirectory", ScriptedAnswer::Return(false));  // something is in the way
  fake.ScriptOnce("mgr.CreateLocalDirectory", ScriptedAnswer::Return(true));
  prompts_.folders = {"/srv/cache-a", "/srv/cache-b"};
  EXPECT_EQ(Handle(Failure(93, "xCreateCacheDirectoryFailed", "Cannot create /x")), 1);
  ASSERT_EQ(prompts_.asked.size(), 2u);
  // The first question quotes the failure's message. The second one, after the refusal, gives the
  // reason that the directory must be empty.
  EXPECT_EQ(prompts_.asked[0],
            "folder: Cache Folder Selection: Cannot create /x\nPlease select an empty directory to store the Kestrel "
            "Disk Server Edition cache files in:");
  EXPECT_EQ(prompts_.asked[1],
            "folder: Cache Folder Selection: Cache directory must be empty.\nPlease select an empty directory to store "
            "the Kestrel Disk Server Edition cache files in:");
  ASSERT_EQ(fake.Count("mgr.CreateLocalDirectory"), 2);
  // The chosen "/srv/cache-b" gains a closing slash before it goes to the service, and the same
  // form is stored in the configuration.
  EXPECT_EQ(fake.CallsOf("mgr.CreateLocalDirectory").at(1).String("path"), "/srv/cache-b/");
  const std::unique_ptr<GlobalConfig> sent = SentConfiguration(fake);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(std::string(sent->cacheDirectory.value.View()), "/srv/cache-b/");
}

TEST_F(StartupErrorsTest, ACacheThatCannotBeOpenedMovesToTheServersCaches) {
  EXPECT_EQ(Handle(Failure(127, "xDatabaseCantOpen", "locked")), 1);
  const std::unique_ptr<GlobalConfig> sent = SentConfiguration(service_.Transport());
  ASSERT_NE(sent, nullptr);
  // The new folder is computed by the handler itself, so nobody is asked and the start-up is
  // simply tried again.
  EXPECT_EQ(std::string(sent->cacheDirectory.value.View()),
            std::string(StartupErrorHandler::ServerCacheFolder().View()));
  EXPECT_TRUE(prompts_.asked.empty());
}

// While the configuration asks the configure password the service refuses "mgr.SaveConfig"
// to a session that has not passed it. A repair the monitor makes on its own stays in use
// and the start-up goes on; one the user chose asks the password before anything changes.
TEST_F(StartupErrorsTest, UnderTheConfigurePasswordRepairsGoOnAndTheUsersChoicesAskItFirst) {
  std::unique_ptr<GlobalConfig> guarded =
      ParseConfigFromLink(CStr(SettingsWith({TestDisk{"alpha", {{"A", true}}}, TestDisk{"alpha", {{"B", true}}}},
                                            std::string(GetUserCachesFolder().View()) + "old/")
                                   .c_str()),
                          false);
  // The flag is set on a parsed configuration, which is then serialized again and served in place
  // of the fixture's. This one holds only the two alphas.
  guarded->securityFlags.Set(kSecurityConfigurePassword);
  guarded->loginAccount.password.Set("********");
  ServeConfiguration(service_.Transport(), std::string(SerializeConfigForLink(*guarded).View()));
  // Only the save is refused; setting the configuration still works. That is how an automatic
  // repair can be in use although it was not saved.
  const auto refuseSaves = [&] {
    service_.Transport().Script("mgr.SaveConfig", ScriptedAnswer::Fault(xAccessDenied,
                                                                        "The configure password is "
                                                                        "required: mgr.SaveConfig"));
  };
  struct Case {
    const char* name;
    KDException failure;
    // This chooses the script for the round and also the expected number of password prompts, one
    // or none.
    bool userChoice;
    std::vector<std::string> typed;  // empty: the password prompt is cancelled
    int answer;
    std::vector<std::string> calls;  // of the configuration
  };
  // The first two rows expect 1 although their save is refused. The removal by the user must check
  // the password before it sets anything, and the cancelled one expects 0 and no call at all.
  const Case cases[] = {
      {"duplicates merged",
       Failure(104, "xDuplicateBucketInConfig", "two alphas", 2),
       false,
       {},
       1,
       {"mgr.SetConfig", "mgr.SaveConfig"}},
      {"cache moved", Failure(127, "xDatabaseCantOpen", "locked"), false, {}, 1, {"mgr.SetConfig", "mgr.SaveConfig"}},
      {"disk removed",
       Failure(90, "xBucketNotFound", "alpha"),
       true,
       {"open sesame"},
       1,
       {"mgr.CheckConfigurePassword", "mgr.SetConfig", "mgr.SaveConfig"}},
      {"disk removal cancelled", Failure(90, "xBucketNotFound", "alpha"), true, {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prompts_ = RecordingPrompts();
    service_.Transport().ClearCalls();
    service_.Transport().Script("mgr.CheckConfigurePassword", ScriptedAnswer::Return(true));
    // Both branches script the save, so a round does not depend on what the row before it left
    // behind.
    if (c.userChoice) {
      service_.Transport().Script("mgr.SaveConfig", ScriptedAnswer::Value([](KXRMethodResponse&) {}));
      prompts_.Answer("not found", wxID_YES);
      prompts_.notFoundID = 1;
      prompts_.Answer("configure password", c.typed.empty() ? wxID_CANCEL : wxID_OK);
      prompts_.passwords.assign(c.typed.begin(), c.typed.end());
    } else {
      refuseSaves();
    }
    // -1 is none of the outcomes, so a call that throws cannot pass for a quit.
    int answer = -1;
    // The refusal arrives as a fault from the service, and the handler has to absorb it for the
    // start-up to go on.
    EXPECT_NO_THROW(answer = Handle(c.failure));
    EXPECT_EQ(answer, c.answer);
    std::vector<std::string> calls;
    // Unlike Changes, this list includes the password check, because its place ahead of the change
    // is the point of the test.
    for (const std::string& m : service_.Transport().Methods())
      if (m == "mgr.SetConfig" || m == "mgr.SaveConfig" || m == "mgr.CheckConfigurePassword") calls.push_back(m);
    EXPECT_EQ(calls, c.calls);
    // A cancelled prompt counts as well: the user was asked once, even though no password reached
    // the service.
    EXPECT_EQ(prompts_.Count("configure password"), c.userChoice ? 1 : 0);
  }
}

}  // namespace
