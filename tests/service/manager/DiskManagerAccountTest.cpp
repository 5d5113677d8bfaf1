// The disk manager's operations on online disks that are not running: password checks,
// creating, listing and deleting disks in a stored S3 account (s3rver) and through the
// account service (its stand-in), the credentials check, the upgrade's no-op and the
// service-network probe.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/BucketNames.h"
#include "config/SettingsFile.h"
#include "disk/format20/KestrelDiskAdvCF.h"
#include "disk/format20/KestrelDiskAdvS3.h"
#include "disk/simple/KestrelDiskLegacy.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "net/services/BackendOptions.h"
#include "net/services/KDWebServices.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/service/bucket/BucketManagerSupport.h"
#include "tests/service/login/LoginTestSupport.h"
#include "tests/support/CatchKD.h"
#include "tests/support/Eventually.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/RecordingManagerEvents.h"
#include "tests/support/TempDir.h"

namespace {

// SetUp sends this count to the backend options, and the listing and login tests pass it to
// MakeGatewayHostName to work out the plusServer they expect. Both sides have to use the same
// value, so a test should not write its own number.
constexpr int kServerCount = 12;

ServiceStandin& SigningServer() {
  static const std::unique_ptr<ServiceStandin> standin = std::make_unique<ServiceStandin>(
      "sign_standin.py", SharedTestCA(),
      std::vector<std::string>{"--ticket", kLoginTicket, "--secret", S3rverPeer::kSecretKey});
  return *standin;
}

std::string Str(const CStr& text) { return std::string(text.View()); }

// The names of a list, in order.
std::vector<std::string> Names(const FoundBucketList& list) {
  std::vector<std::string> names;
  for (const FoundBucketInfo* found = list.First(); found; found = FoundBucketList::Next(found))
    names.push_back(Str(found->fileName));
  return names;
}

// The result points into the list and is good only as long as the list lives. It is null when no
// entry has the name; of several entries with the same name the first is returned.
const FoundBucketInfo* Find(const FoundBucketList& list, const std::string& name) {
  for (const FoundBucketInfo* found = list.First(); found; found = FoundBucketList::Next(found))
    if (Str(found->fileName) == name) return found;
  return nullptr;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Disks of s3rver's own account (the test's stored account) and of the account service's
// stand-in, the signing server's stand-in, the gateway count 12 in the backend options.
class DiskManagerAccountTest : public BucketManagerTest {
 protected:
  void SetUp() override {
    BucketManagerTest::SetUp();
    AccountService().Clear();
    SigningServer().Clear();
    TrustTestCA();
    // The current hosts are read, changed in one field and set again, so whatever the base fixture
    // put into the other fields stays.
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = AccountService().Host().c_str();
    KestrelHosts::Set(hosts);
    // Retries of the web service calls go on without waiting, so a scripted failure costs no time.
    // The replacement is process-wide, and TearDown takes it away again.
    KDWebServices::SetRetryPause([](int) {});
    BackendOptions::Get().Reset();
    // The reset just before drops options an earlier test may have left, so the gateway count and
    // the signing server below are what the test sees.
    Check().SetOptions("<options><s3kestrelservercount>" + std::to_string(kServerCount) +
                       "</s3kestrelservercount><signingserver>" + SigningServer().Host() +
                       "</signingserver></options>");
    // The sink is a bare pointer to a member of this fixture. It has to be unset before the
    // fixture goes, which TearDown does after the manager is gone.
    SetDiskManagerEventsSink(&events_);
  }
  void TearDown() override {
    // A test that never asked for a manager has none to stop. Where there is one, it is shut down
    // and destroyed first, while the sink, the retry hook and the base fixture it may still use
    // are in place.
    if (manager_) manager_->Shutdown();
    manager_.reset();
    SetDiskManagerEventsSink(nullptr);
    KDWebServices::SetRetryPause(nullptr);
    BackendOptions::Get().Reset();
    PingwellClientSingleton::ShutdownIfStarted();
    BucketManagerTest::TearDown();
  }

  // The manager, unconfigured; its disks' accounts need no login.
  KestrelDiskManager& Unconfigured() {
    // The manager and its hooks are set up once; later calls return the same object, so a
    // configuration or a running disk persists through a whole test.
    if (!manager_) {
      // The manager's clock is the fixture's now_, read again at each call through the captured
      // this. The disks get the same clock in the hook below, so manager and disks agree on the
      // time.
      manager_ = std::make_unique<KestrelDiskManager>(&events_, nullptr, [this] { return now_.load(); });
      // Logging in does nothing here. LoginRefreshTakesTheStoredAccountsDisks needs the real login
      // and therefore builds its own manager without this handler.
      manager_->SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager_->SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
      // The Cloud Files disk books its traffic with the signing server's stand-in.
      manager_->Signer().SetLoginTicket(kLoginTicket);
      manager_->Signer().HTTP().SetRetrySleeper([](int) {});
      // Disks are made later, inside the manager, so a test cannot reach them in time to change
      // them. The hook does it instead: it sets the clock and adds an inner hook that takes the
      // waits out of the disk object.
      manager_->SetBucketManagerHook([this](BucketManager& disk) {
        disk.SetWallClock([this] { return now_.load(); });
        // Each cast yields null for a disk of another class, so a disk is only handed to the
        // WithoutPauses that fits it; a disk of none of these three classes is left as it is.
        disk.SetDiskHook([](KestrelDiskBase& d) {
          if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&d)) WithoutPauses(s3);
          if (auto* cf = dynamic_cast<KestrelDiskAdvCF*>(&d)) WithoutPauses(cf);
          if (auto* legacy = dynamic_cast<KestrelDiskLegacyS3*>(&d)) WithoutPauses(legacy);
        });
      });
    }
    return *manager_;
  }
  // The manager with the test's settings (one stored account, config_'s disk) and the
  // stand-in's login ticket.
  KestrelDiskManager& Manager() {
    // Only a manager without a configuration gets the default one. A test that has called
    // Unconfigured().SetConfig() with its own settings can go on using Manager() without losing
    // them.
    KestrelDiskManager& manager = Unconfigured();
    if (!manager.IsConfigured()) {
      // The configuration is made from settings_ at the first call of Manager(). A disk a test
      // adds to settings_ has to be there before that call, as in
      // ServiceNetNeedsARunningCloudFilesDisk.
      auto config = std::make_unique<GlobalConfig>(settings_->Root(), false);
      config->loginTicket.Set(kLoginTicket);
      manager.SetConfig(std::move(config));
      manager.Signer().SetLoginTicket(kLoginTicket);
    }
    return manager;
  }
  // The name of a new 2.0 disk of the stored account.
  static std::string DiskName(const std::string& display) {
    // The result has the form "bucket/display". The part before the slash is the same for the
    // disks of this account, and the tests cut it off there to get at the shared bucket.
    return Str(MakeBucketName(display.c_str(), S3rverPeer::kAccessKey, btAdv, false));
  }
  // A new 2.0 disk of the stored account, its key file under password (as an upgrade
  // makes one).
  std::string NewDisk(const std::string& display, const char* password) {
    // Returns the full disk name even when setting the password fails: the expectation below marks
    // the test as failed but does not stop it.
    const std::string name = DiskName(display);
    // s3rver refuses to create a bucket again (S3 answers BucketAlreadyOwnedByYou).
    const std::string bucket = name.substr(0, name.find('/'));
    // The bucket is shared by the account's 2.0 disks, so it is usually there from an earlier disk
    // and is created only when missing.
    if (!NewS3Request("")->BucketExists(bucket.c_str())) NewS3Request("")->CreateAndSetBucket(bucket.c_str(), nullptr);
    ConfigProxyServer noProxy("proxyServer");
    EXPECT_TRUE(Manager().SetBucketKeyPassword(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, name.c_str(), "",
                                               password, false, nullptr, noProxy));
    return name;
  }
  // The process id keeps disks of different test processes apart in the storage. Within one
  // process the same stem gives the same name again, so a test can rebuild the name it expects,
  // and two tests that need separate disks must use different stems.
  static std::string Unique(const std::string& stem) { return stem + "-" + std::to_string(getpid()); }

  // Declared before manager_ because members are destroyed in reverse order: the manager holds a
  // pointer to events_ and must not outlive it.
  RecordingManagerEvents events_;
  std::unique_ptr<KestrelDiskManager> manager_;
};

// ---- without a configuration

TEST_F(DiskManagerAccountTest, OperationsThatNeedSettingsAssertThem) {
  BucketConfig disk;
  disk.bucketName.Set(DiskName("any").c_str());
  // Each call gets a manager that was never given a configuration. The arguments are plausible but
  // do not matter, since the assertion on globalConfig is expected before they are used for a
  // request.
  const std::vector<std::pair<const char*, std::function<void(KestrelDiskManager&)>>> cases = {
      {"CheckBucketPassword", [&](KestrelDiskManager& m) { m.CheckBucketPassword(disk, "pw"); }},
      {"CreateBucket", [](KestrelDiskManager& m) { m.CreateBucket(btAdv, 0, "new", 0, S3rverPeer::kAccessKey); }},
      {"ChangeBucketPassword", [](KestrelDiskManager& m) { m.ChangeBucketPassword(1, "a", "b", false, nullptr); }},
      {"GetBucketList", [](KestrelDiskManager& m) { m.GetBucketList(); }},
      {"DeleteBucket", [](KestrelDiskManager& m) { m.DeleteBucket(0, "name", S3rverPeer::kAccessKey); }},
      {"UpgradeBucket", [](KestrelDiskManager& m) { m.UpgradeBucket(1, "name", false, "", false, false); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // A structured binding cannot be captured by a lambda before C++20, so the call goes through
    // an ordinary reference.
    const auto& run = call;
    const KDException e = CatchKD([&] { run(Unconfigured()); });
    EXPECT_EQ(e.code, xAssertFailed);
    // The details of an assertion failure are the text of the failed condition, which tells this
    // assertion from others with the same code.
    EXPECT_EQ(Str(e.errorDetails), "globalConfig");
  }
  EXPECT_TRUE(SeenRequests(AccountService()).empty());
  // These two need no settings.
  EXPECT_FALSE(Unconfigured().TestServiceNetConnection());
  EXPECT_TRUE(Unconfigured().CheckAmazonS3Credentials(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey));
}

// ---- passwords

TEST_F(DiskManagerAccountTest, CheckBucketPasswordOfOlderFormatsSendsNothing) {
  // This server takes the place of s3rver and records what it receives. A password check that went
  // to the storage would show up in its list, which has to stay empty.
  HttpStandin quiet;
  // The manager is configured before S3 is pointed at the quiet server, so nothing its setup might
  // send could be counted as a request of the checks.
  Manager();
  PointS3At(quiet.Port(), S3rverPeer::kXmlNamespace);
  struct Case {
    std::string name;
    int accountType;
  };
  const std::vector<Case> cases = {
      {"plain-bucket", atAmazonPersonal},                                                       // type 0
      {Str(MakeBucketName("old", S3rverPeer::kAccessKey, btLegacy, false)), atAmazonPersonal},  // type 1
      {"0123456789abcdef0-managed", atAmazonHosted},                                            // type 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketConfig disk;
    disk.bucketName.Set(c.name.c_str());
    disk.accessKey.Set(S3rverPeer::kAccessKey);
    disk.accountType.Set(static_cast<BucketAccountType>(c.accountType));
    // Guards the table: a name that counted as a 2.0 disk would have its password really checked,
    // and the case would no longer test the older formats.
    ASSERT_NE(GetBucketTypeFromName(c.name.c_str(), S3rverPeer::kAccessKey, c.accountType), btAdv);
    // For these formats the answer is true whatever the password is, so true does not mean here
    // that the password was compared with anything.
    EXPECT_TRUE(Manager().CheckBucketPassword(disk, "whatever"));
  }
  EXPECT_TRUE(SeenRequests(quiet).empty());
  EXPECT_TRUE(SeenRequests(AccountService()).empty());
}

// The check has three outcomes: true when the password opens the disk, false when it does not, and
// an exception for any other failure, here a bucket that does not exist. A caller must not take
// the exception for a wrong password.
TEST_F(DiskManagerAccountTest, CheckBucketPasswordOpensTheDiskWithIt) {
  const std::string name = NewDisk(Unique("checked"), "right one");
  BucketConfig disk;
  disk.bucketName.Set(name.c_str());
  disk.accessKey.Set(S3rverPeer::kAccessKey);
  disk.accountType.Set(atAmazonPersonal);

  EXPECT_TRUE(Manager().CheckBucketPassword(disk, "right one"));
  EXPECT_FALSE(Manager().CheckBucketPassword(disk, "wrong one"));  // 91 inside the open's failure
  EXPECT_FALSE(Manager().CheckBucketPassword(disk, ""));
  // A failure other than the password passes on.
  disk.bucketName.Set("kd2-00000000000000000000000000000000-us/none");
  EXPECT_EQ(CatchKD([&] { Manager().CheckBucketPassword(disk, "right one"); }).code, xBucketNotFound);
}

// A wrong old password is answered with false and leaves the key as it was, which the next call
// shows by succeeding with "first". After that change "first" no longer opens the disk and
// "second" does.
TEST_F(DiskManagerAccountTest, SetBucketKeyPasswordTellsAWrongOldPassword) {
  const std::string name = NewDisk(Unique("rekeyed"), "first");
  ConfigProxyServer noProxy("proxyServer");
  EXPECT_FALSE(Manager().SetBucketKeyPassword(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, name.c_str(), "wrong",
                                              "second", false, nullptr, noProxy));
  EXPECT_TRUE(Manager().SetBucketKeyPassword(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, name.c_str(), "first",
                                             "second", true, nullptr, noProxy));
  BucketConfig disk;
  disk.bucketName.Set(name.c_str());
  disk.accessKey.Set(S3rverPeer::kAccessKey);
  disk.accountType.Set(atAmazonPersonal);
  EXPECT_FALSE(Manager().CheckBucketPassword(disk, "first"));
  EXPECT_TRUE(Manager().CheckBucketPassword(disk, "second"));

  // Only 2.0 disks have a key password to set. For the name of an older disk the call fails by
  // assertion, unlike CheckBucketPassword, which answers true for such names.
  const KDException e = CatchKD([&] {
    Manager().SetBucketKeyPassword(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey, "plain-bucket", "", "x", false,
                                   nullptr, noProxy);
  });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "bt == btAdv");
}

TEST_F(DiskManagerAccountTest, ChangeBucketPasswordOfTheRunningDisk) {
  // ChangeBucketPassword works on a disk by its ID, and this test wants that disk running. Startup
  // starts it, and the assertion below makes sure of it before the passwords are tried.
  Manager().Startup();
  const int id = config_->bucketID.value;
  ASSERT_NE(Manager().FindBucketManager(id), nullptr);
  // The disk starts without a password, so the old one given here is empty. The next call gives a
  // wrong old password and gets false, and the check further down shows that "changed" is still
  // the one in force.
  EXPECT_TRUE(Manager().ChangeBucketPassword(id, "", "changed", false, nullptr));
  EXPECT_FALSE(Manager().ChangeBucketPassword(id, "wrong", "other", false, nullptr));
  BucketConfig disk(*config_, false);
  EXPECT_TRUE(Manager().CheckBucketPassword(disk, "changed"));

  // No configured disk has this ID. That is an error of the caller and fails by assertion, where a
  // wrong password is an ordinary false.
  const KDException e = CatchKD([&] { Manager().ChangeBucketPassword(id + 100, "a", "b", false, nullptr); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "bucket");
}

// ---- creating disks

TEST_F(DiskManagerAccountTest, CreateBucketByAccountType) {
  Manager();
  const std::string display = Unique("created");
  struct Case {
    int accountType;
    int location;
    std::string bucketName;  // "" for a failure
    std::string backendID;
  };
  // The location is 0 for the US and 1 for Europe, as the expected "-us-" and "-eu/" show. The
  // hosted disk comes before the Cloud Files one, and the checks of the recorded requests and of
  // the IDs "100" and "101" depend on that order.
  const std::vector<Case> cases = {
      {atAmazonPersonal, 0, display, "0"},  // btCompat: the bucket is the disk
      {atAmazonHosted, 1, "", "100"},       // name checked below: the stand-in's own digest
      {atCloudFiles, 0, "cfkd2-us-" + display, "101"},
      {3, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accountType);
    // An account type the manager does not know throws and yields no disk, so the checks on the
    // result are skipped for it.
    if (c.accountType == 3) {
      const KDException e =
          CatchKD([&] { Manager().CreateBucket(btAdv, c.accountType, display.c_str(), c.location, "key"); });
      EXPECT_EQ(e.code, xFailed);
      EXPECT_EQ(Str(e.errorDetails), "Unsupported account type");
      continue;
    }
    // The personal disk is made as btCompat, where the bucket name is the display name itself.
    // With btAdv the name would be one that MakeBucketName builds, as in the next test.
    const int type = c.accountType == atAmazonPersonal ? btCompat : btAdv;
    std::unique_ptr<BucketConfig> made =
        Manager().CreateBucket(type, c.accountType, display.c_str(), c.location, S3rverPeer::kAccessKey);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->accountType.value, c.accountType);
    // A created disk does not belong to a configuration yet; the caller adds it with AddBucket as
    // a separate step.
    EXPECT_EQ(made->globalConfig, nullptr);
    EXPECT_EQ(Str(made->backendBucketID.value), c.backendID);
    if (!c.bucketName.empty()) {
      EXPECT_EQ(Str(made->bucketName.value), c.bucketName);
    }
    // The access key passed in is s3rver's, but the disk comes back with the key of the service:
    // for a managed disk the argument is not kept. The key counts as modified, while an access
    // right equal to the default does not.
    if (c.accountType == atAmazonHosted) {
      EXPECT_EQ(Str(made->bucketName.value).substr(0, 4), "kd2-");
      EXPECT_NE(Str(made->bucketName.value).find("-eu/" + display), std::string::npos);
      EXPECT_EQ(Str(made->accessKey.value), "MANAGEDACCESSKEY");
      EXPECT_TRUE(made->accessKey.IsModified());
      EXPECT_FALSE(made->bucketAccess.IsModified());  // 3, the default
    }
  }
  // The personal disk's bucket exists on s3rver; the managed S3 disk reloaded the signer's
  // list, the Cloud Files one did not.
  EXPECT_TRUE(NewS3Request("")->BucketExists(display.c_str()));
  EXPECT_EQ(SigningServer().Control("/control/reloads"), "1");
  // Two of the four cases appear here. The personal disk is made directly in the storage, and the
  // unsupported type is refused without a request to the account service.
  const std::vector<SeenRequest> seen = SeenRequests(AccountService());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].path.find("buckettype=s3managed"), std::string::npos);
  EXPECT_NE(seen[0].path.find("location=eu"), std::string::npos);
  EXPECT_NE(seen[1].path.find("buckettype=cloudfiles"), std::string::npos);
}

TEST_F(DiskManagerAccountTest, CreateBucketOfA20DiskCreatesTheBucketBeforeTheSlash) {
  const std::string display = Unique("european");
  // The last argument asks for the European name, matching location 1 in the call below. DiskName
  // passes false there, so its names belong to the US bucket and cannot be used in this test.
  const std::string name = Str(MakeBucketName(display.c_str(), S3rverPeer::kAccessKey, btAdv, true));
  const std::string bucket = name.substr(0, name.find('/'));
  // The bucket must be missing at first, or finding it afterwards would not show that CreateBucket
  // made it.
  ASSERT_FALSE(NewS3Request("")->BucketExists(bucket.c_str()));
  std::unique_ptr<BucketConfig> made =
      Manager().CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 1, S3rverPeer::kAccessKey);
  EXPECT_EQ(Str(made->bucketName.value), name);
  EXPECT_EQ(Str(made->accessKey.value), S3rverPeer::kAccessKey);
  EXPECT_EQ(made->accountType.value, atAmazonPersonal);
  EXPECT_TRUE(NewS3Request("")->BucketExists(bucket.c_str()));
  NewS3Request("")->DeleteBucket(bucket.c_str());
}

// Every 2.0 disk of a stored account lives in the account's one bucket, which each new
// disk creates again: s3rver answers that 409 BucketAlreadyExists, S3 itself
// BucketAlreadyOwnedByYou; both are the account's bucket. A bucket the account's own
// listing does not hold is someone else's: its name is in use.
TEST_F(DiskManagerAccountTest, SecondAndThirdDisksShareTheAccountsBucketThatSomeoneElsesStaysInUse) {
  Manager();
  const std::string bucket = DiskName("x").substr(0, DiskName("x").find('/'));
  // A well-formed listing without any bucket. With it the account seems not to hold the bucket
  // whose creation was refused, so the refusal has to stand.
  const std::string emptyListing = std::string("<ListAllMyBucketsResult xmlns=\"") + S3rverPeer::kXmlNamespace +
                                   "\"><Owner><ID>other</ID></Owner><Buckets></Buckets></ListAllMyBucketsResult>";
  struct Case {
    const char* name;
    std::string createAnswer;   // "" s3rver's own; else the 409 body a store answers
    std::string listingAnswer;  // "" s3rver's own listing
    bool made;
  };
  // The first two letters of each case name go into its disk names: "s3two", "owtwo", "sotwo". A
  // new case needs letters of its own, since a disk name that exists already is refused with
  // xFileExists.
  const std::vector<Case> cases = {
      {"s3rver", "", "", true},
      {"owned by you", "<Error><Code>BucketAlreadyOwnedByYou</Code></Error>", "", true},
      {"someone else's", "<Error><Code>BucketAlreadyExists</Code></Error>", emptyListing, false},
  };
  // Builds one rule for the proxy as JSON text. The body is itself put in a JSON string, so its
  // quotes and backslashes are escaped first: xmlns="x" in a listing becomes xmlns=\"x\" in the
  // rule.
  auto answer = [](const std::string& match, int code, const std::string& body) {
    std::string escaped;
    for (char c : body) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return R"({"match": ")" + match + R"(", "fault": "status", "code": )" + std::to_string(code) + R"(, "body": ")" +
           escaped + R"(", "times": -1})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy().Clear();
    // A bucket can be named in the host or in the path of an S3 request, so the creation may read
    // "PUT / HTTP" or "PUT /bucket HTTP". Both forms get a rule, and the case holds for either way
    // of addressing.
    std::vector<std::string> rules;
    if (!c.createAnswer.empty())
      for (const std::string& line : {std::string("PUT / HTTP"), "PUT /" + bucket + " HTTP"})
        rules.push_back(answer(line, 409, c.createAnswer));
    if (!c.listingAnswer.empty()) rules.push_back(answer("GET / HTTP", 200, c.listingAnswer));
    if (!rules.empty()) {
      std::string list = "[";
      // The list starts as "[" with size 1, so the first rule gets no comma and each later one
      // does: "[", "[a", "[a,b", closed with "]" when it is sent.
      for (const std::string& rule : rules) list += (list.size() > 1 ? "," : "") + rule;
      Proxy().Add(list + "]");
    }
    // The second and third disk (the first one too where the bucket is new).
    for (const std::string& display :
         {Unique(std::string(c.name).substr(0, 2) + "two"), Unique(std::string(c.name).substr(0, 2) + "three")}) {
      if (c.made) {
        std::unique_ptr<BucketConfig> made;
        ASSERT_NO_THROW(
            made = Manager().CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(Str(made->bucketName.value), DiskName(display));
        continue;
      }
      const KDException e =
          CatchKD([&] { Manager().CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey); });
      EXPECT_EQ(e.code, xHTTPBadResult);
      const std::string details = Str(e.errorDetails);
      const std::string taken = "BucketAlreadyExists";
      // Without this check a shorter text would make the unsigned subtraction below wrap around,
      // and substr would throw instead of the test failing with a clear message.
      ASSERT_GE(details.size(), taken.size());
      EXPECT_EQ(details.substr(details.size() - taken.size()), taken) << details;
    }
    // Only where s3rver itself answered is the bucket's existence a fact of the storage; in the
    // other cases the proxy made up the reply.
    if (c.createAnswer.empty()) {
      EXPECT_TRUE(NewS3Request("")->BucketExists(bucket.c_str()));
    }
  }
  Proxy().Clear();
}

// A new disk exists in the storage from its creation: a 2.0 disk's root is in its folder
// and lists it; a second disk of the name is refused and writes nothing. A disk that is
// a whole bucket is refused the same way once the account holds the bucket.
TEST_F(DiskManagerAccountTest, ANewDiskIsStoredAtOnceAndItsNameIsNotMadeTwice) {
  const std::string display = Unique("once");
  const std::string name = DiskName(display);
  ASSERT_NE(Manager().CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey), nullptr);
  // This request is bound to the disk's folder, so "0.dir" below is the root of this disk and not
  // of another one in the shared bucket.
  std::unique_ptr<S3Request> folder = NewS3Request(name);
  const CStr root = folder->GetObjectEtag("0.dir", nullptr);
  EXPECT_FALSE(root.IsEmpty());
  // The list is a temporary that lives to the end of this statement. The pointer into it is only
  // compared with null here and must not be kept.
  EXPECT_NE(Find(*Manager().GetBucketList(), name), nullptr);

  const KDException again =
      CatchKD([&] { Manager().CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey); });
  EXPECT_EQ(again.code, xFileExists);
  // The same etag as before shows that the refused creation did not store another root, and the
  // single object in the folder shows that it added nothing beside it.
  EXPECT_EQ(Str(folder->GetObjectEtag("0.dir", nullptr)), Str(root));
  FoundFileListPtr objects(folder->GetObjectList("", nullptr, 0, nullptr));
  EXPECT_EQ(objects->Count(), 1);

  const std::string plain = Unique("whole-bucket");
  ASSERT_NE(Manager().CreateBucket(btCompat, atAmazonPersonal, plain.c_str(), 0, S3rverPeer::kAccessKey), nullptr);
  EXPECT_EQ(CatchKD([&] {
              Manager().CreateBucket(btCompat, atAmazonPersonal, plain.c_str(), 0, S3rverPeer::kAccessKey);
            }).code,
            xFileExists);
}

// The settings file after a password change or a removal: for a disk the file holds,
// that disk's entry changes there at once and nothing else; a disk not saved yet, and
// every other change not saved, stay out of the file.
TEST_F(DiskManagerAccountTest, APasswordChangeOrRemovalWritesOnlyASavedDisksEntry) {
  Manager().Startup();
  Manager().SaveConfig(true);
  const int savedID = config_->bucketID.value;
  const std::string path = Str(GetMachineSettingsFilePath(kServiceSettingsFileName));
  // Reads the file into a fresh configuration each time. The manager's own configuration would not
  // do, since the test is about the difference between the file and what is in memory.
  const auto load = [] {
    auto file = std::make_unique<GlobalConfig>();
    EXPECT_TRUE(LoadConfigFile(kServiceSettingsFileName, *file, "", false, kSettingsLocationMachine));
    return file;
  };
  ASSERT_EQ(load()->buckets.Count(), 1);

  // Not saved: a new disk, and another setting.
  std::unique_ptr<BucketConfig> made =
      Manager().CreateBucket(btAdv, atAmazonPersonal, Unique("unsaved").c_str(), 0, S3rverPeer::kAccessKey);
  ASSERT_NE(made, nullptr);
  // The disk is now in the active configuration but not in the file. From here on the two differ
  // in this disk and in logDuration, which is 7 in memory and 30 in the file.
  const int unsavedID = Manager().AddBucket(std::move(made));
  std::unique_ptr<GlobalConfig> changed = Manager().GetActiveConfiguration();
  changed->logDuration.Set(7);
  Manager().Reconfigure(std::move(changed));

  // The whole text is compared, so a rewrite that changed any other setting would be noticed as
  // well.
  const std::string before = ReadWholeFile(path);
  ASSERT_TRUE(Manager().ChangeBucketPassword(unsavedID, "", "unsaved password", false, nullptr));
  EXPECT_EQ(ReadWholeFile(path), before);

  // Only this disk's entry may change. If the whole configuration were written instead, the file
  // would hold two disks and a logDuration of 7, which the checks below rule out.
  ASSERT_TRUE(Manager().ChangeBucketPassword(savedID, "", "saved password", false, nullptr));
  {
    const std::unique_ptr<GlobalConfig> file = load();
    ASSERT_EQ(file->buckets.Count(), 1);
    EXPECT_EQ(Str(file->buckets.First()->bucketName.value), Str(config_->bucketName.value));
    EXPECT_EQ(Str(file->buckets.First()->encryptionKey.value), "saved password");
    EXPECT_EQ(file->logDuration.value, 30);
  }

  // Taken after the password change, as the file differs from before by now. Removing the disk
  // that was never saved must leave this text alone, while removing the saved one empties the list
  // and still keeps 30.
  const std::string afterChange = ReadWholeFile(path);
  Manager().RemoveBucket(unsavedID);
  EXPECT_EQ(ReadWholeFile(path), afterChange);
  Manager().RemoveBucket(savedID);
  {
    const std::unique_ptr<GlobalConfig> file = load();
    EXPECT_EQ(file->buckets.Count(), 0);
    EXPECT_EQ(file->logDuration.value, 30);
  }
  // Once the file is deleted it holds no disk: a password change writes none.
  made = Manager().CreateBucket(btAdv, atAmazonPersonal, Unique("deleted").c_str(), 0, S3rverPeer::kAccessKey);
  ASSERT_NE(made, nullptr);
  const int id = Manager().AddBucket(std::move(made));
  // This save puts the new disk into the file, so that DeleteConfig removes a file that did hold
  // it. The password change then succeeds in memory and must not bring the file back.
  Manager().SaveConfig(true);
  Manager().DeleteConfig();
  ASSERT_TRUE(Manager().ChangeBucketPassword(id, "", "x", false, nullptr));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DiskManagerAccountTest, CreateBucketInAStoredAccountNeedsTheAccessKey) {
  const KDException e = CatchKD([&] { Manager().CreateBucket(btAdv, atAmazonPersonal, "x", 0, ""); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_EQ(Str(e.errorDetails), "accessKey");
}

// ---- listing disks

TEST_F(DiskManagerAccountTest, GetBucketListListsEveryReachableDisk) {
  // The account service knows one disk; a stored account with wrong keys comes first.
  AccountService().Control("/control/buckets",
                           "[{\"BucketName\": \"kd2-3e2e95f5ad970eadfa7e17eaf73da97c-us/managed\", "
                           "\"AccountType\": \"s3shared\", \"AccessKey\": \"MANAGED\", \"SecretKey\": \"\", "
                           "\"BucketID\": \"77\"}]");
  const std::string first = NewDisk(Unique("first"), "pw");
  const std::string second = NewDisk(Unique("second"), "pw");
  const std::string plain = Unique("plain-bucket");
  NewS3Request("")->CreateAndSetBucket(plain.c_str(), nullptr);
  // Replaces the default configuration, which NewDisk has already caused to be set. The account
  // with wrong keys is put before the good one on purpose: if its failure ended the listing, the
  // disks checked below would be missing.
  auto config = std::make_unique<GlobalConfig>(settings_->Root(), false);
  config->loginTicket.Set(kLoginTicket);
  config->amazonAccounts.Clear();
  config->amazonAccounts.Append(ConfigAmazonAccount::Create("wrong keys", "NOSUCHKEY", "nosuchsecret"));
  config->amazonAccounts.Append(
      ConfigAmazonAccount::Create("test account", S3rverPeer::kAccessKey, S3rverPeer::kSecretKey));
  Unconfigured().SetConfig(std::move(config));

  FoundBucketListPtr list = Manager().GetBucketList();
  ASSERT_NE(list, nullptr);
  const std::vector<std::string> names = Names(*list);
  ASSERT_FALSE(names.empty());
  // Disks of the account service come before those of the stored accounts. Their ID arrives as the
  // text "77" and is a number in the list, while a disk of a stored account has ID 0.
  EXPECT_EQ(names[0], "kd2-3e2e95f5ad970eadfa7e17eaf73da97c-us/managed");
  EXPECT_EQ(list->First()->bucketID, 77);
  EXPECT_TRUE(Has(names, first));
  EXPECT_TRUE(Has(names, second));
  EXPECT_TRUE(Has(names, plain));
  EXPECT_FALSE(Has(names, first.substr(0, first.find('/'))));  // the bucket that holds them

  const FoundBucketInfo* disk = Find(*list, first);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->accountType, atAmazonPersonal);
  EXPECT_EQ(disk->type, btAdv);
  EXPECT_EQ(Str(disk->displayName), Unique("first"));
  EXPECT_EQ(Str(disk->accountNickname), "test account");
  EXPECT_EQ(Str(disk->accessKey), S3rverPeer::kAccessKey);
  EXPECT_EQ(Str(disk->secretKey), S3rverPeer::kSecretKey);
  EXPECT_EQ(disk->access, 3);
  EXPECT_EQ(disk->disabledFeatures, OwnAccountDisabledFeatures(kNewDiskDisabledFeatures));  // the user's own
  EXPECT_EQ(disk->bucketID, 0);
  // The gateway host follows from the full disk name and the count in the options, so it can be
  // worked out here without asking a server.
  EXPECT_EQ(Str(disk->plusServer), Str(MakeGatewayHostName(first.c_str(), kServerCount)));
  EXPECT_EQ(Find(*list, plain)->type, btCompat);

  // The failing account was reported and skipped.
  bool reported = false;
  for (const auto& report : events_.Log().Reports())
    reported |= report.type == kReportError &&
                report.message == "Error getting online disk list for Amazon account wrong keys (AccessKey=NOSUCHKEY)";
  EXPECT_TRUE(reported);
}

// A failure of the account service ends the listing with an exception. This differs from a stored
// account that fails, which is reported and skipped as in the test before.
TEST_F(DiskManagerAccountTest, GetBucketListFailsWithTheAccountService) {
  AccountService().Script(Replies({{500, "<Error/>"}}));
  EXPECT_EQ(CatchKD([&] { Manager().GetBucketList(); }).code, xHTTPBadResult);
}

// ---- deleting disks

TEST_F(DiskManagerAccountTest, DiskBeingDeletedIsNotListed) {
  const std::string kept = NewDisk(Unique("kept"), "pw");
  const std::string doomed = NewDisk(Unique("doomed"), "pw");
  // Offline, the deletion waits before its first object: the disk is still there.
  SetOnline(false);
  // The call returns while the deletion is still waiting. The disk counts as being deleted from
  // this moment, and the manager as active.
  Manager().DeleteBucket(atAmazonPersonal, doomed.c_str(), S3rverPeer::kAccessKey);
  ASSERT_TRUE(Manager().IsBeingDeleted(doomed.c_str()));
  EXPECT_TRUE(Manager().IsActive());

  FoundBucketListPtr list = Manager().GetBucketList();
  const std::vector<std::string> names = Names(*list);
  EXPECT_TRUE(Has(names, kept));
  EXPECT_FALSE(Has(names, doomed));
  // Its folder is still there.
  auto request = NewS3Request(doomed.substr(0, doomed.find('/')));
  FoundFileListPtr folders(request->GetFolderList());
  bool listed = false;
  // Folder names come without the bucket, so "bucket/" is put in front before comparing: for
  // "b/doomed-7" the folder "doomed-7" gives the full name again.
  for (const KFoundFile* f = folders->First(); f; f = FoundFileList::Next(f))
    listed |= doomed == doomed.substr(0, doomed.find('/') + 1) + f->fileName;
  EXPECT_TRUE(listed);
  // The shutdown comes while the link is still offline. In the other order the waiting deletion
  // could go on and remove objects during the end of the test.
  Manager().Shutdown();  // stops the task
  SetOnline(true);
}

TEST_F(DiskManagerAccountTest, DeleteBucketByAccountType) {
  AccountService().Control("/control/buckets",
                           "[{\"BucketName\": \"cfkd2-us-gone\", \"AccountType\": \"cloudfiles\", "
                           "\"AccessKey\": \"k\", \"SecretKey\": \"\"}]");
  // A managed disk is deleted through the account service before the call returns, so its list can
  // be checked at once. A disk of a stored account is deleted in the background instead.
  Manager().DeleteBucket(atCloudFiles, "cfkd2-us-gone", "");
  EXPECT_EQ(AccountService().Control("/control/buckets"), "[]");
  // The upgrade task deletes the old disk from its own thread.
  AccountService().Control("/control/buckets",
                           "[{\"BucketName\": \"0123456789abcdef0-old\", \"AccountType\": \"s3shared\", "
                           "\"AccessKey\": \"k\", \"SecretKey\": \"\"}]");
  IUpgradeBucketHost& host = Manager();
  // The start value is neither success nor an error code, so a task that never ran could not pass
  // for a good one. ThrownCode turns an exception into a number inside the thread, and the join
  // comes before the value is read.
  int code = -1;
  GuardedThread task(
      [&] { code = ThrownCode([&] { host.DeleteBucket(atAmazonHosted, "0123456789abcdef0-old", "k"); }); });
  task.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(AccountService().Control("/control/buckets"), "[]");
  // The service's refusal passes on.
  EXPECT_EQ(CatchKD([&] { Manager().DeleteBucket(atAmazonHosted, "unknown", ""); }).code, xHTTPBadResult);
  const KDException unsupported = CatchKD([&] { Manager().DeleteBucket(3, "x", "y"); });
  EXPECT_EQ(unsupported.code, xFailed);
  EXPECT_EQ(Str(unsupported.errorDetails), "Unsupported account type");
  const KDException noKey = CatchKD([&] { Manager().DeleteBucket(atAmazonPersonal, "x", ""); });
  EXPECT_EQ(noKey.code, xAssertFailed);
  EXPECT_EQ(Str(noKey.errorDetails), "accessKey");
  // None of the deletions above may leave work behind: the managed ones are complete, and the
  // refused ones never started a task.
  EXPECT_FALSE(Manager().IsActive());
}

// ---- credentials, upgrade, service network

TEST_F(DiskManagerAccountTest, CheckAmazonS3CredentialsAnswersWhetherTheKeysList) {
  EXPECT_TRUE(Manager().CheckAmazonS3Credentials(S3rverPeer::kAccessKey, S3rverPeer::kSecretKey));
  EXPECT_FALSE(Manager().CheckAmazonS3Credentials("NOSUCHKEY", "nosuchsecret"));
  // Any other failure says nothing about the keys: it goes to the caller, which shows it.
  HttpStandin broken;
  const std::string reply = R"({"status": 400, "headers": ["Content-Type: application/xml"], )"
                            R"("body": "<Error><Code>InvalidRequest</Code><Message>Broken</Message></Error>"})";
  // The same reply is there three times so that a request that is tried again meets the same
  // failure.
  broken.Script("[" + reply + "," + reply + "," + reply + "]");
  PointS3At(broken.Port(), S3rverPeer::kXmlNamespace);
  const KDException e = CatchKD([&] { Manager().CheckAmazonS3Credentials(S3rverPeer::kAccessKey, "secret"); });
  // The code is looked up in the exception with FindCode and not compared with e.code, so the
  // check also holds when the HTTP failure is wrapped in another one.
  EXPECT_NE(e.FindCode(xHTTPBadResult), nullptr) << e.code;
}

TEST_F(DiskManagerAccountTest, UpgradeOfADiskThatDoesNotRunDoesNothing) {
  // Startup was not called, so the disk is configured but has no running manager. The upgrade then
  // leaves the configuration, the events and the background work as they were.
  Manager().UpgradeBucket(config_->bucketID.value, DiskName("upgraded").c_str(), true, "pw", true, false);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 0);
  EXPECT_EQ(Manager().Config()->buckets.Count(), 1);
  EXPECT_FALSE(Manager().IsActive());
}

TEST_F(DiskManagerAccountTest, UpgradeTurnsARunning10DiskInto20) {
  // s3rver refuses to create a bucket again, which the upgrade does: the stored account's
  // 2.0 bucket goes first.
  const std::string name = DiskName(Unique("upgraded"));
  const std::string bucket = name.substr(0, name.find('/'));
  if (NewS3Request("")->BucketExists(bucket.c_str())) {
    auto request = NewS3Request(bucket);
    // Deletes in batches: each round lists from the beginning again, because the objects of the
    // last round are gone, and the loop ends at a missing or empty list. S3 deletes only empty
    // buckets, so this has to come before DeleteBucket.
    for (;;) {
      FoundFileListPtr objects(request->GetObjectList("", nullptr, 1000, nullptr));
      if (!objects || !objects->First()) break;
      for (const KFoundFile* f = objects->First(); f; f = FoundFileList::Next(f)) request->DeleteFile(f->fileName);
    }
    request->DeleteBucket(bucket.c_str());
  }
  const std::string old = Str(MakeBucketName(Unique("old").c_str(), S3rverPeer::kAccessKey, btLegacy, false));
  NewS3Request("")->CreateAndSetBucket(old.c_str(), nullptr);
  BucketConfig& oldDisk = settings_->AddDisk(old);
  oldDisk.encryptionKey.Set("old secret");
  // The ID is kept as a number because the upgrade takes the old disk out of the configuration,
  // and the checks afterwards need it to show that.
  const int oldID = oldDisk.bucketID.value;
  Unconfigured().SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
  Unconfigured().Startup();
  ASSERT_NE(Manager().FindBucketManager(oldID), nullptr);
  // Startup may have raised events of its own; after this the count covers the upgrade alone.
  events_.Clear();

  // The old disk leaves the manager and the configuration before this call returns. The new one is
  // looked for only after the background task is done, so for a while neither is running.
  Manager().UpgradeBucket(oldID, name.c_str(), true, "new secret", true, false);
  EXPECT_EQ(Manager().FindBucketManager(oldID), nullptr);
  EXPECT_EQ(Manager().Config()->FindBucket(oldID), nullptr);
  EXPECT_EQ(events_.Count("OnConfigurationChanged"), 1);
  // The manager needs its Tick to be called while the task runs, so each poll does that before it
  // asks whether any work is left.
  ASSERT_TRUE(Eventually([&] {
    Manager().Tick(now_);
    return !Manager().IsActive();
  }));
  BucketConfig* upgraded = nullptr;
  // The new disk has an ID the test does not know, so it is found by its name.
  for (BucketConfig* disk : Manager().Config()->buckets)
    if (Str(disk->bucketName.value) == name) upgraded = disk;
  ASSERT_NE(upgraded, nullptr);
  EXPECT_EQ(Str(upgraded->encryptionKey.value), "new secret");
  // The old disk's key is kept as the one decryption key of the new disk. It does not work as a
  // password there: the check below with "old secret" is false.
  ASSERT_EQ(upgraded->decryptionKeys.value.Count(), 1);
  EXPECT_EQ(Str(upgraded->decryptionKeys.value.Get(0)), "old secret");
  EXPECT_NE(Manager().FindBucketManager(upgraded->bucketID.value), nullptr);
  EXPECT_TRUE(Manager().CheckBucketPassword(*upgraded, "new secret"));
  EXPECT_FALSE(Manager().CheckBucketPassword(*upgraded, "old secret"));
  EXPECT_TRUE(NewS3Request("")->BucketExists(old.c_str()));  // not deleted
}

TEST_F(DiskManagerAccountTest, LoginRefreshTakesTheStoredAccountsDisks) {
  const std::string name = NewDisk(Unique("refreshed"), "pw");
  auto config = std::make_unique<GlobalConfig>(settings_->Root(), false);
  // Only the login name, password and domain are taken from this configuration; the disks and
  // accounts remain those of settings_.
  const std::unique_ptr<GlobalConfig> login = LoginConfig();
  config->loginAccount.userName.Set(login->loginAccount.userName.value);
  config->loginAccount.password.Set(login->loginAccount.password.value);
  config->loginAccount.domain.Set(login->loginAccount.domain.value);
  auto* disk = new BucketConfig();
  disk->bucketName.Set(name.c_str());
  disk->accessKey.Set(S3rverPeer::kAccessKey);
  disk->accountType.Set(atAmazonPersonal);
  config->AddBucket(disk);
  // The ID is read after AddBucket and before the configuration moves to the manager; later the
  // disk is found through this number.
  const int id = disk->bucketID.value;
  // The account service's own login, not the fixture's stand-in for it.
  manager_ = std::make_unique<KestrelDiskManager>(&events_, nullptr, [this] { return now_.load(); });
  // The manager is not made through Unconfigured(), which would install the empty login handler
  // and make the login below do nothing.
  manager_->SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
  manager_->SetConfig(std::move(config));
  manager_->Login(true);

  const BucketConfig* refreshed = manager_->Config()->FindBucket(id);
  // The test never set plusServer, so the value shows that the login looked the disk up in the
  // stored account and copied what the listing found.
  EXPECT_EQ(Str(refreshed->plusServer.value), Str(MakeGatewayHostName(name.c_str(), kServerCount)));
  // The account's restrictions are not the user's own S3 disk's: folder sync stays on.
  EXPECT_EQ(refreshed->bucketDisabledFeatures.value, 0);
  EXPECT_TRUE(manager_->Config()->enableSync.value);
  EXPECT_EQ(Str(manager_->Config()->loginTicket.value), kLoginTicket);
}

TEST_F(DiskManagerAccountTest, ServiceNetHostFromTheAccessKey) {
  // The host is the key up to its first slash, with "snet-" in front: "auth.api.example.com/v1.0"
  // loses "/v1.0", and a key without a slash is taken whole. A slash in first place does not end
  // the host, so "/leading/slash" is cut at its second one, and an empty key gives the bare
  // prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"auth.api.example.com/v1.0", "snet-auth.api.example.com"},
      {"storage.example.net", "snet-storage.example.net"},
      {"/leading/slash", "snet-/leading"},
      {"", "snet-"},
  };
  for (const auto& [key, host] : cases) {
    EXPECT_EQ(Str(KestrelDiskManager::ServiceNetHost(key.c_str())), host) << key;
  }
}

TEST_F(DiskManagerAccountTest, ServiceNetNeedsARunningCloudFilesDisk) {
  HttpStandinOptions tls;
  tls.tls = &SharedTestCA();
  HttpStandin snet(tls);
  // The probe is pointed at a server that would answer it. The false further down therefore comes
  // from the disk not running, and not from an unreachable host.
  ScopedKestrelSetting host(KestrelDiskManager::serviceNetHostSetting,
                            ("127.0.0.1:" + std::to_string(snet.Port())).c_str());
  // A configured Cloud Files disk that does not run.
  auto* cf = new BucketConfig();
  cf->bucketName.Set("cfkd2-us-notrunning");
  cf->accountType.Set(atCloudFiles);
  cf->accessKey.Set("127.0.0.1:9/v1/AUTH_x");
  settings_->Root().AddBucket(cf);
  EXPECT_FALSE(Manager().TestServiceNetConnection());
  EXPECT_TRUE(SeenRequests(snet).empty());
}

TEST_F(DiskManagerAccountTest, ServiceNetOfTheRunningCloudFilesDisk) {
  HttpStandinOptions tls;
  tls.tls = &SharedTestCA();
  HttpStandin snet(tls);
  // The disk is added before the configuration is made from settings_, so Startup finds it beside
  // the fixture's own disk, which gives the two managers expected below.
  settings_->AddCFDisk(NewCloudFilesContainer());
  Unconfigured().SetConfig(std::make_unique<GlobalConfig>(settings_->Root(), false));
  Unconfigured().Startup();
  ASSERT_EQ(Unconfigured().BucketManagerCount(), 2);

  struct Case {
    std::string host;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(snet.Port()), true}, {"127.0.0.1:9", false},  // nothing listens
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // The setting holds for one round of the loop and is put back at its end, so the second case
    // does not reach the server of the first.
    ScopedKestrelSetting host(KestrelDiskManager::serviceNetHostSetting, c.host.c_str());
    EXPECT_EQ(Unconfigured().TestServiceNetConnection(), c.answer);
  }
  const std::vector<SeenRequest> seen = SeenRequests(snet);
  // One request for two cases: the probe of the first host is a single GET of "/", and the second
  // host has nothing listening, so its failure leaves no trace here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/");
}

}  // namespace
