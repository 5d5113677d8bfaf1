/*
 * Checks what a login sends, what it stores, how the service's disk list changes the configured
 * disks and when the next login falls due. Two tests call static functions on a bare
 * configuration; the others run login_ against a scripted account service, with host_ recording
 * its effects and now_ as the clock. Login lets a failed login out as an exception, whereas Tick
 * turns it into a later due time or a shutdown. Tick does nothing until a login has set a due
 * time, so the re-login tests call Login first.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/http/KestrelHosts.h"
#include "service/login/AccountLogin.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"

namespace {

BackupJobConfig* AddJob(BucketConfig& disk, BackupJobType type) {
  auto* job = new BackupJobConfig();
  job->backupJobType.Set(type);
  disk.AddBackupJob(job);
  return job;
}

// ---- identity text and usage flags

TEST(AccountLoginIdentity, FirstThatApplies) {
  // Each row removes the source that won the row above: the domain beats a stored key, the first
  // of two keys wins once the domain is empty, and with neither the machine ID is what remains.
  const struct {
    const char* name;
    const char* domain;
    std::vector<const char*> accessKeys;  // stored storage accounts
    std::string expected;
  } cases[] = {
      {"domain", "example.org", {"AKIA1"}, "alice@example.org"},
      {"first stored account", "", {"AKIA1", "AKIA2"}, "AKIA1"},
      {"machine id", "", {}, std::string(GetMachineID().View())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoginConfig();
    config->loginAccount.domain.Set(c.domain);
    for (const char* key : c.accessKeys) config->amazonAccounts.Append(ConfigAmazonAccount::Create("n", key, "s"));
    EXPECT_EQ(std::string(AccountLogin::IdentityText(*config).View()), c.expected);
  }
}

TEST(AccountLoginUsage, FlagsFollowTheConfiguration) {
  // Expected values are bits ORed together. The proxy's bit can be read off by comparison: two
  // disks and a simple job give 0x1 | 0x8 | 0x800 in the login test below, where the proxy is off,
  // and the same setup with the proxy on adds 0x10 here.
  const struct {
    const char* name;
    std::function<void(GlobalConfig&)> build;
    int64_t expected;
  } cases[] = {
      {"nothing", [](GlobalConfig&) {}, 0},
      {"one disk alone", [](GlobalConfig& c) { AddDisk(c, "a", 1); }, 0},
      {"two disks, one simple job, proxy on",
       [](GlobalConfig& c) {
         AddJob(*AddDisk(c, "a", 1), bjSimple);
         AddDisk(c, "b", 1);
         c.proxyServer.enabled.Set(true);
       },
       0x1 | 0x8 | 0x10 | 0x800},
      {"network drive with a block job sharing a folder, encrypted, synced, upload limit",
       [](GlobalConfig& c) {
         BucketConfig* disk = AddDisk(c, "a", 1);
         disk->networkDrive.Enable(GetPlatformType(), "/mnt/a");
         disk->encryptionKey.Set("secret");
         disk->syncConfig.Append(new BackupDirectoryConfig());
         AddJob(*disk, bjBlock)->networkShares.Append(new NetworkShareConfig());
         c.uploadLimit.enableLimit.Set(true);
       },
       0x1 | 0x2 | 0x4 | 0x20 | 0x40 | 0x100 | 0x200 | 0x400},
      {"network drive on the disk without jobs; two jobs elsewhere; download limit",
       [](GlobalConfig& c) {
         // The drive is on one disk and both jobs are on the other, so the expected bits can only
         // come from looking at the whole configuration.
         AddDisk(c, "a", 1)->networkDrive.Enable(GetPlatformType(), "/mnt/a");
         BucketConfig* other = AddDisk(c, "b", 1);
         AddJob(*other, bjSimple);
         AddJob(*other, bjBlock);
         c.downloadLimit.enableLimit.Set(true);
       },
       0x1 | 0x2 | 0x8 | 0x40 | 0x80 | 0x400 | 0x800},
      {"network drive of another platform only",
       [](GlobalConfig& c) { AddDisk(c, "a", 1)->networkDrive.Enable(GetPlatformType() == 1 ? 0 : 1, "Z:"); }, 0},
  };
  // The last row enables a drive for platform 0 when this one is 1, and for 1 otherwise. It
  // therefore never names the running platform, and such a drive must add no bit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoginConfig();
    c.build(*config);
    EXPECT_EQ(AccountLogin::UsageFlags(*config), c.expected);
  }
}

// ---- one login

TEST_F(AccountLoginTest, LoginSendsIdentityAndUsageAndStoresTheTicket) {
  AddJob(*AddDisk(*host_.config, "a", 1), bjSimple);
  AddDisk(*host_.config, "b", 1);
  host_.config->proxyServer.enabled.Set(false);
  login_.Login(true);

  const std::vector<SeenRequest> seen = Seen();
  ASSERT_GE(seen.size(), 1u);
  std::map<std::string, std::string> query = QueryParameters(seen[0].path);
  CStr keyHash;
  // The hash is taken over the identity text, here user name, @ and domain, the same string the
  // first identity row expects.
  MD5Hex(CStr("alice@example.org"), keyHash);
  EXPECT_EQ(query["username"], kLoginUser);
  EXPECT_EQ(query["password"], kLoginPassword);
  EXPECT_EQ(query["hostname"], "example.org");
  EXPECT_EQ(query["computername"], "desk");
  EXPECT_EQ(query["keyhash"], std::string(keyHash.View()));
  EXPECT_EQ(query["timestamp"], std::to_string(kStartTime));
  EXPECT_EQ(query["reportusage"], "1");
  EXPECT_EQ(query["firstuse"], "1");
  // The flags travel as a decimal number: 0x1 + 0x8 + 0x800 is 1 + 8 + 2048, so the text is 2057.
  EXPECT_EQ(query["usageflags"], std::to_string(0x1 | 0x8 | 0x800));

  EXPECT_EQ(host_.config->loginTicket.value, kLoginTicket);
  EXPECT_TRUE(host_.config->loginTicket.IsModified());
  EXPECT_EQ(host_.signerLookups, 1);  // the signer took the ticket
  EXPECT_EQ(host_.savedTickets, std::vector<std::string>{kLoginTicket});
  EXPECT_EQ(host_.saveInteraction, std::vector<bool>{true});
  EXPECT_EQ(login_.NextLoginTime(), kStartTime + AccountLogin::kReloginSeconds);
  EXPECT_EQ(host_.applied, 1);
  EXPECT_EQ(host_.diskUpdates, 0);  // a single login leaves the running disks alone
}

// An empty name in the reply counts as no name and keeps the configured one. A name equal to the
// configured one must not mark the field modified either, so value and flag are checked
// separately.
TEST_F(AccountLoginTest, ReturnedUserNameReplacesOnlyADifferentOne) {
  const struct {
    const char* name;
    std::string replied;
    const char* expected;
    bool modified;
  } cases[] = {
      {"different", "Alice.Smith", "Alice.Smith", true},
      {"same", kLoginUser, kLoginUser, false},
      {"none", "", kLoginUser, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.config = LoginConfig();
    // LoginConfig has just set the name, which marks it modified; without this reset the two false
    // rows could not pass.
    host_.config->loginAccount.userName.modified = false;
    // The first reply answers the login, the second the request for the disk list, which here
    // names no disks.
    AccountService().Script(Replies({{200, LoginReply("t-1", c.replied)}, {200, "<Success/>"}}));
    login_.Login(false);
    EXPECT_EQ(host_.config->loginAccount.userName.value, c.expected);
    EXPECT_EQ(host_.config->loginAccount.userName.IsModified(), c.modified);
    EXPECT_EQ(host_.config->loginTicket.value, "t-1");
  }
}

// Covers a refusal (403) and a 200 reply that lacks a ticket, which fails as an assertion rather
// than as a refused login. The rows share host_, so its counters must still be untouched after the
// second.
TEST_F(AccountLoginTest, FailedLoginsChangeNothing) {
  const struct {
    const char* name;
    std::string replies;
    int code;
    const char* message;
  } cases[] = {
      {"refused", Replies({{403, "<Error><Code>LoginFailed</Code></Error>"}}), xAccountLoginFailed, "Unable to login."},
      {"no ticket and no failure", Replies({{200, "<Success><UserID>5</UserID></Success>"}}), xAssertFailed,
       "loginTicketException != NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.config = LoginConfig();
    AccountService().Script(c.replies);
    try {
      login_.Login(true);
      ADD_FAILURE() << "no failure";
    } catch (const KDException& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.errorDetails.View()), c.message);
    }
    EXPECT_TRUE(host_.config->loginTicket.value.IsEmpty());
    EXPECT_TRUE(host_.savedTickets.empty());
    EXPECT_EQ(host_.signerLookups, 0);
    EXPECT_EQ(login_.NextLoginTime(), 0);
  }
}

TEST_F(AccountLoginTest, LoginWithoutConfigurationIsRefused) {
  host_.config.reset();
  try {
    login_.Login(true);
    ADD_FAILURE() << "no failure";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(std::string(e.errorDetails.View()), "globalConfig");
  }
  EXPECT_TRUE(Seen().empty());
}

// Without a stored login the user's own storage accounts need no account service; a
// managed disk still does.
TEST_F(AccountLoginTest, WithoutAStoredLoginOnlyManagedDisksNeedTheAccountService) {
  const struct {
    const char* name;
    int diskAccountType;  // -1: no disk
    bool refused;
  } cases[] = {
      {"no disk yet", -1, false},
      {"a disk in the user's own S3 account", atAmazonPersonal, false},
      {"a managed S3 disk", atAmazonHosted, true},
      {"a Cloud Files disk", atCloudFiles, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.config = LoginConfig();
    host_.config->loginAccount.userName.Set("");
    host_.config->loginAccount.password.Set("");
    host_.config->loginAccount.domain.Set("");
    if (c.diskAccountType >= 0) AddDisk(*host_.config, "a", c.diskAccountType);
    EXPECT_EQ(AccountLogin::NeedsLogin(*host_.config), c.refused);
    try {
      login_.Login(true);
      EXPECT_FALSE(c.refused) << "no failure";
    } catch (const KDException& e) {
      EXPECT_TRUE(c.refused) << e.errorDetails.c_str();
      EXPECT_EQ(e.code, xMissingLoginInformation);
    }
    // Holds for the accepted rows too: without stored credentials Login returns without a request,
    // a ticket or a due time.
    EXPECT_TRUE(Seen().empty());
    EXPECT_TRUE(host_.config->loginTicket.value.IsEmpty());
    EXPECT_EQ(login_.NextLoginTime(), 0);
  }
}

// ---- the managed disks' settings

TEST_F(AccountLoginTest, RefreshUpdatesTheListedDisksOnly) {
  auto built = LoginConfig();
  AddDisk(*built, "cfkd2-us-photos", 2)->accessKey.Set("https://old.example/v1/AUTH_x");
  BucketConfig* docs = AddDisk(*built, "kd2-0123456789abcdef0123456789abcdef-us/docs", 1);
  docs->accessKey.Set("AKIAHOSTED");
  // The same value the list below gives for this disk, so the refresh has nothing to change and
  // must leave the field unmodified.
  docs->bucketAccess.Set(3);
  AddDisk(*built, "other", 1)->plusServer.Set("keep.example");
  host_.config = std::make_unique<GlobalConfig>(*built, false);  // nothing marked modified
  // The pointers from AddDisk lead into built, not into the copy the login works on, so the disks
  // are collected again here; they come in the order they were added.
  std::vector<BucketConfig*> disks;
  for (BucketConfig* disk : host_.config->buckets) disks.push_back(disk);
  ASSERT_EQ(disks.size(), 3u);
  BucketConfig* cloud = disks[0];
  BucketConfig* hosted = disks[1];
  BucketConfig* unlisted = disks[2];

  // Gives two of the three disks new values. Only the first entry has BackupVaultActionRequired,
  // and the second offers AKIANEW as a key that must not be taken over.
  AccountService().Control("/control/buckets",
                           R"([{"BucketName": "cfkd2-us-photos", "AccountType": "cloudfiles",
                                "AccessKey": "https://new.example/v1/AUTH_x", "SecretKey": "", "BucketID": "41",
                                "Access": "1", "PlusServer": "gw1.example",
                                "BackupVaultActionRequired": "2"},
                               {"BucketName": "kd2-0123456789abcdef0123456789abcdef-us/docs",
                                "AccountType": "s3shared", "AccessKey": "AKIANEW", "SecretKey": "",
                                "BucketID": "42", "Access": "3", "PlusServer": "gw2.example"}])");
  login_.Login(false);

  EXPECT_EQ(cloud->lastBackupValidationResult.value, 2);
  EXPECT_EQ(cloud->bucketAccess.value, 1);
  EXPECT_EQ(cloud->plusServer.value, "gw1.example");
  EXPECT_EQ(cloud->backendBucketID.value, "41");
  EXPECT_EQ(cloud->accessKey.value, "https://new.example/v1/AUTH_x");  // Cloud Files: the storage URL
  EXPECT_EQ(hosted->backendBucketID.value, "42");
  EXPECT_EQ(hosted->plusServer.value, "gw2.example");
  EXPECT_EQ(hosted->accessKey.value, "AKIAHOSTED");  // not a Cloud Files disk: kept
  EXPECT_FALSE(hosted->bucketAccess.IsModified());   // listed as it was
  EXPECT_FALSE(hosted->lastBackupValidationResult.IsModified());
  EXPECT_EQ(unlisted->plusServer.value, "keep.example");
  EXPECT_FALSE(unlisted->IsModified());
  EXPECT_EQ(host_.applied, 1);
}

// A failing disk list after a good login still leaves the ticket saved and the next
// login 43000 s away.
TEST_F(AccountLoginTest, FailedRefreshKeepsTheLogin) {
  AddDisk(*host_.config, "cfkd2-us-photos", 2);
  // Two ways for the list to fail: XML that breaks off under status 200, and a 500 reply, which
  // the word down selects further on.
  for (const std::string& list : {std::string("<Success><Bucket>"), std::string("down")}) {
    SCOPED_TRACE(list);
    host_.savedTickets.clear();
    AccountService().Script(Replies({{200, LoginReply("t-2", kLoginUser)}, {list == "down" ? 500 : 200, list}}));
    EXPECT_NO_THROW(login_.Login(false));
    EXPECT_EQ(host_.savedTickets, std::vector<std::string>{"t-2"});
    EXPECT_EQ(login_.NextLoginTime(), kStartTime + AccountLogin::kReloginSeconds);
    EXPECT_EQ(host_.applied, 0);
  }
}

// ---- the periodic re-login

TEST_F(AccountLoginTest, ReloginRunsWhenDueAndHandsTheTicketToTheDisks) {
  login_.Tick(now_ + 100000);  // nothing scheduled before the first login
  EXPECT_TRUE(Seen().empty());

  login_.Login(true);
  const int64_t due = login_.NextLoginTime();
  AccountService().Clear();
  login_.Tick(due);  // not earlier than now: not yet
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(host_.diskUpdates, 0);

  // The comparison is strict: a Tick at exactly due sends nothing, one second later it logs in.
  now_ = due + 1;
  login_.Tick(now_);
  ASSERT_FALSE(Seen().empty());
  EXPECT_EQ(QueryParameters(Seen()[0].path)["firstuse"], "0");
  EXPECT_EQ(host_.diskUpdates, 1);
  EXPECT_EQ(login_.NextLoginTime(), now_ + AccountLogin::kReloginSeconds);
}

// A re-login answered 403 stops the service core and tells the monitor once.
TEST_F(AccountLoginTest, RefusedReloginUnconfiguresAndTellsOnce) {
  login_.Login(true);
  now_ = login_.NextLoginTime() + 1;
  host_.config->loginAccount.password.Set("changed elsewhere");
  login_.Tick(now_);

  EXPECT_EQ(host_.shutdowns, 1);
  // RecordingLoginHost::Shutdown drops the configuration and resets the login, so from here on
  // config must not be dereferenced and the due time is 0.
  EXPECT_EQ(host_.config, nullptr);
  ASSERT_EQ(host_.raised.size(), 1u);
  EXPECT_EQ(host_.raised[0].level, 2);
  EXPECT_EQ(host_.raised[0].code, xAccountLoginFailed);
  EXPECT_EQ(host_.raised[0].text, "Configured login information is no longer valid");
  EXPECT_EQ(host_.diskUpdates, 0);
  EXPECT_EQ(host_.savedTickets.size(), 1u);  // the settings file is not touched again
  EXPECT_EQ(login_.NextLoginTime(), 0);
  login_.Tick(now_ + 100000);  // nothing more
  EXPECT_EQ(host_.raised.size(), 1u);
}

// A network failure keeps the old ticket and the disks running, and tries again after
// 60 s.
TEST_F(AccountLoginTest, NetworkFailureRetriesAfterAMinute) {
  login_.Login(true);
  now_ = login_.NextLoginTime() + 1;
  KestrelHostSettings hosts = KestrelHosts::Get();
  const CStr standin = hosts.webServicesHost;
  // A port picked as free has no listener, so the connection itself fails and no HTTP status ever
  // arrives.
  hosts.webServicesHost = ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str();
  KestrelHosts::Set(hosts);
  login_.Tick(now_);

  EXPECT_EQ(login_.NextLoginTime(), now_ + AccountLogin::kRetrySeconds);
  EXPECT_EQ(host_.shutdowns, 0);
  EXPECT_TRUE(host_.raised.empty());
  EXPECT_EQ(host_.diskUpdates, 0);
  EXPECT_EQ(host_.config->loginTicket.value, kLoginTicket);

  hosts.webServicesHost = standin;
  KestrelHosts::Set(hosts);
  // The retry is due at now_ + 60; 59 is too early, and the 61 added next is the first second past
  // it.
  login_.Tick(now_ + 59);  // not yet
  EXPECT_EQ(host_.diskUpdates, 0);
  now_ += AccountLogin::kRetrySeconds + 1;
  login_.Tick(now_);
  EXPECT_EQ(host_.diskUpdates, 1);
  EXPECT_EQ(login_.NextLoginTime(), now_ + AccountLogin::kReloginSeconds);
}

// A re-login failure later than the login itself (handing the ticket to the disks) is
// retried by its code: 35, 61 and 64 after the full interval, the rest after a minute.
TEST_F(AccountLoginTest, ReloginRetryFollowsTheFailureCode) {
  const struct {
    int code;
    int64_t delay;
  } cases[] = {
      {35, AccountLogin::kReloginSeconds},
      {64, AccountLogin::kReloginSeconds},
      {xHTTPBadResult, AccountLogin::kRetrySeconds},
      {xAssertFailed, AccountLogin::kRetrySeconds},
  };
  // Schedules the first Tick; after that each round starts from the due time the round before left
  // behind, one second past it.
  login_.Login(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Runs after the login itself has succeeded, which is what sets these failures apart from a
    // refused login. The lambda refers to c, so its Tick has to run in the same round.
    host_.onDiskUpdate = [&] { throw KDException(c.code); };
    now_ = login_.NextLoginTime() + 1;
    login_.Tick(now_);
    EXPECT_EQ(login_.NextLoginTime(), now_ + c.delay);
    EXPECT_EQ(host_.shutdowns, 0);
    EXPECT_TRUE(host_.raised.empty());
  }
}

}  // namespace
