#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "foundation/crypto/KestrelDigest.h"
#include "foundation/crypto/KestrelMachineID.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/http/KestrelHosts.h"
#include "net/services/KDWebServices.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "p&ss word/1";
constexpr const char* kTicket = "TICKET-0123+abc";
constexpr const char* kPublishingKey = "5c0e9a41-7d2b-4f68-a3e1-0b9d6c2f8e57";
// The keys the stand-in hands out at login.
constexpr const char* kAccountKey = "02a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

ServiceStandin& AccountService() {
  static const std::unique_ptr<ServiceStandin> standin =
      std::make_unique<ServiceStandin>("account_standin.py", SharedTestCA(),
                                       std::vector<std::string>{"--user", kUser, "--password", kPassword, "--ticket",
                                                                kTicket, "--publishing-key", kPublishingKey});
  return *standin;
}

// A JSON text of the body (quotes, backslashes and line ends escaped).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out + "\"";
}
std::string Reply(int status, const std::string& body) {
  return "[{\"status\": " + std::to_string(status) + ", \"body\": " + Quoted(body) + "}]";
}

KDLoginRequest Credentials(const char* user = kUser, const char* password = kPassword) {
  KDLoginRequest request;
  request.domain = "example.org";
  request.userName = user;
  request.password = password;
  return request;
}

class WebServices : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    AccountService().Clear();
    TrustTestCA();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = AccountService().Host().c_str();
    KestrelHosts::Set(hosts);
    SetApplicationEventsSink(&events_);
    KDWebServices::SetRetryPause([this](int ms) { pauses_.push_back(ms); });
  }
  void TearDown() override {
    KDWebServices::SetRetryPause(nullptr);
    SetApplicationEventsSink(nullptr);
    NetTest::TearDown();
  }
  static std::vector<SeenRequest> Seen() { return SeenRequests(AccountService()); }

  RecordingEvents events_;
  std::vector<int> pauses_;
};

TEST_F(WebServices, LoginSendsItsFieldsAndReadsTheReply) {
  KDLoginRequest request = Credentials();
  request.requestTime = 1234567890;
  request.reportUsage = true;
  request.computerName = "desk top";
  request.identityText = "identity";
  request.usageFlags = 5000000000LL;
  ECCKeyManager keys;
  request.keyManager = &keys;
  KDLoginResult result;
  EXPECT_EQ(KDWebServices::Login(request, nullptr, result), kTicket);
  EXPECT_TRUE(result.errorText.IsEmpty());
  EXPECT_EQ(result.exception, nullptr);
  EXPECT_EQ(result.userName, kUser);
  EXPECT_EQ(result.userID, 4711);
  EXPECT_FALSE(result.isSubAccount);
  EXPECT_TRUE(keys.HasKey(kAccountKey));
  EXPECT_EQ(keys.GetPublicKeys()->Count(), 2);  // the account's and the sub-account's

  const SeenRequest login = Seen().back();
  EXPECT_TRUE(login.path.starts_with("/sublogin.ashx?hostname=example.org&username=alice&password=p%26ss+word%2f1&"))
      << login.path;
  CStr keyHash;
  MD5Hex(CStr("identity"), keyHash);
  const std::map<std::string, std::string> expected = {{"hostname", "example.org"},
                                                       {"username", kUser},
                                                       {"password", kPassword},
                                                       {"timestamp", "1234567890"},
                                                       {"reportusage", "1"},
                                                       {"computername", "desk top"},
                                                       {"machineid", std::string(GetMachineID().View())},
                                                       {"keyhash", std::string(keyHash.View())},
                                                       {"productid", "14"},
                                                       {"versionid", "97"},
                                                       {"platformid", "2"},
                                                       {"firstuse", "0"},
                                                       {"usageflags", "5000000000"}};
  EXPECT_EQ(QueryParameters(login.path), expected);
}

// A refused login gives an empty ticket and the reason; failed logins share one report
// key, which the next successful login withdraws once.
TEST_F(WebServices, RefusedLoginsAreReportedUnderOneKey) {
  KDLoginResult result;
  EXPECT_TRUE(KDWebServices::Login(Credentials(kUser, "wrong"), nullptr, result).IsEmpty());
  EXPECT_EQ(result.errorText, kAccountStandinRefusal);
  ASSERT_NE(result.exception, nullptr);
  EXPECT_EQ(result.exception->code, xAccountLoginFailed);
  EXPECT_EQ(result.exception->resultCode, 403);
  const int key = result.exception->exceptionActivityID;
  EXPECT_NE(key, 0);

  KDLoginResult again;
  KDWebServices::Login(Credentials(kUser, "still wrong"), nullptr, again);
  EXPECT_EQ(again.exception->exceptionActivityID, key);
  ASSERT_EQ(events_.Reports().size(), 2u);
  EXPECT_EQ(events_.Reports()[0].message, "Error attempting to log in");

  KDLoginResult good;
  EXPECT_EQ(KDWebServices::Login(Credentials(), nullptr, good), kTicket);
  KDWebServices::Login(Credentials(), nullptr, good);
  EXPECT_EQ(events_.Cleared(), std::vector<int>{key});
}

// A refusal's error text is the service's own message; without one, the fixed sentence.
TEST_F(WebServices, RefusedLoginTellsTheServicesOwnMessage) {
  const struct {
    const char* body;
    const char* errorText;
  } cases[] = {
      {"<Error><Code>LoginFailed</Code><Message>Account locked &amp; closed</Message></Error>",
       "Account locked & closed"},
      {"<Error><Code>LoginFailed</Code></Error>", "Unable to login."},
      {"<Error><Code>LoginFailed</Code><Message></Message></Error>", "Unable to login."},
      {"Forbidden", "Unable to login."},
  };
  for (const auto& c : cases) {
    AccountService().Script(Reply(403, c.body));
    KDLoginResult result;
    EXPECT_TRUE(KDWebServices::Login(Credentials(), nullptr, result).IsEmpty()) << c.body;
    EXPECT_EQ(result.errorText, c.errorText) << c.body;
    ASSERT_NE(result.exception, nullptr) << c.body;
    EXPECT_EQ(result.exception->code, xAccountLoginFailed) << c.body;
    EXPECT_EQ(result.exception->errorDetails, "Unable to login.") << c.body;
  }
}

TEST_F(WebServices, LoginWithoutCredentialsSendsNothing) {
  KDLoginResult result;
  EXPECT_TRUE(KDWebServices::Login(Credentials("", nullptr), nullptr, result).IsEmpty());
  EXPECT_EQ(result.errorText,
            "Attempting to login with missing field(s): 0 0 0.  Please contact Kestrel Disk Server Edition Support.");
  EXPECT_EQ(result.exception->code, xMissingLoginInformation);
  EXPECT_TRUE(Seen().empty());
}

TEST_F(WebServices, LoginRepliesAreReadAsTheyCome) {
  const struct {
    const char* name;
    int status;
    const char* body;
    const char* ticket;
    bool subAccount;
    int code;  // of the failure; 0 for none
  } cases[] = {
      {"sub-account in capitals", 200,
       "<Success><LoginTicket>t</LoginTicket><IsSubAccount>TRUE</IsSubAccount></Success>", "t", true, 0},
      {"no ticket", 200, "<Success><UserID>5</UserID></Success>", "", false, 0},
      {"unreadable", 200, "<Success><LoginTicket>", "", false, xHTTPBadResult},
      {"server error", 500, "down", "", false, xHTTPBadResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountService().Script(Reply(c.status, c.body));
    KDLoginResult result;
    EXPECT_EQ(KDWebServices::Login(Credentials(), nullptr, result), c.ticket);
    EXPECT_EQ(result.isSubAccount, c.subAccount);
    EXPECT_EQ(result.exception ? result.exception->code : 0, c.code);
    EXPECT_EQ(result.errorText.IsEmpty(), c.code == 0);
    // A failure's text names the status.
    if (c.code != 0) {
      EXPECT_NE(result.errorText.Find(std::to_string(c.status).c_str()), CStr::npos);
    }
  }

  // An account key without "type" is public; any other type makes it private.
  const std::string privateKey = "3f2e1d0c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  AccountService().Script(Reply(200, "<Success><LoginTicket>t</LoginTicket><AccountKey type=\"Public\">" + privateKey +
                                         "</AccountKey></Success>"));
  ECCKeyManager keys;
  KDLoginRequest request = Credentials();
  request.keyManager = &keys;
  KDLoginResult result;
  KDWebServices::Login(request, nullptr, result);
  ASSERT_EQ(keys.GetPublicKeys()->Count(), 1);
  EXPECT_FALSE(keys.HasKey(privateKey.c_str()));  // filed under its derived public key
}

TEST_F(WebServices, OnlineDiskListReadsEveryBucket) {
  AccountService().Control("/control/buckets", R"([
    {"BucketName": "kd2-0123456789abcdef0123456789abcdef-eu/Photos", "AccessKey": "AK", "SecretKey": "SK",
     "BucketPassword": "pw", "Access": "1", "BucketID": "17", "LegacyDecryptionKeys": "k1,k2,k3",
     "BackupVaultActionRequired": "2", "AccountName": "Mine"},
    {"BucketName": "cfkd2-us-Docs", "AccessKey": "127.0.0.1/v1/AUTH_x", "SecretKey": "", "AccountType": "cloudfiles"},
    {"BucketName": "other", "AccessKey": "a", "SecretKey": "s", "AccountType": "ftp"},
    {"BucketName": "mine", "AccessKey": "a", "SecretKey": "s", "AccountType": "s3personal", "PlusServer": "p.example"}
  ])");
  std::unique_ptr<FoundBucketList, OwningListDeleter<FoundBucketList>> list(
      KDWebServices::GetBucketList(kTicket, nullptr, true, "key+/="));
  ASSERT_EQ(list->Count(), 3);
  FoundBucketInfo* s3 = list->First();
  EXPECT_EQ(s3->accountType, 1);  // no AccountType: managed S3
  EXPECT_EQ(s3->type, 2);
  EXPECT_EQ(s3->displayName, "Photos");
  EXPECT_EQ(s3->accountNickname, "Mine");
  EXPECT_EQ(s3->password, "pw");
  EXPECT_EQ(s3->access, 1);
  EXPECT_EQ(s3->bucketID, 17);
  EXPECT_EQ(s3->legacyDecryptionKeys.Count(), 3);
  EXPECT_EQ(*s3->legacyDecryptionKeys.GetAt(2), "k3");
  EXPECT_EQ(s3->backupVaultActionRequired, 2);
  EXPECT_EQ(s3->plusServer, storageGatewayHostSetting.Get());
  const FoundBucketInfo* cf = FoundBucketList::Next(s3);
  EXPECT_EQ(cf->accountType, 2);
  EXPECT_EQ(cf->type, 3);
  EXPECT_EQ(cf->displayName, "Docs");
  EXPECT_EQ(cf->access, 3);
  EXPECT_EQ(cf->plusServer, cloudFilesGatewayHostSetting.Get());
  EXPECT_EQ(FoundBucketList::Next(cf)->plusServer, "p.example");

  const std::map<std::string, std::string> query = QueryParameters(Seen().back().path);
  EXPECT_EQ(query.at("personalaws"), "1");
  EXPECT_EQ(query.at("getsecretkey"), "key+/=");
}

TEST_F(WebServices, OnlineDiskListFailures) {
  const struct {
    const char* name;
    std::string body;
    const char* message;
  } cases[] = {
      {"no secret key", "<Success><Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey></Bucket></Success>",
       "Missing required element"},
      {"negative vault action",
       "<Success><Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
       "<BackupVaultActionRequired>-1</BackupVaultActionRequired></Bucket></Success>",
       "Invalid BackupVaultActionRequired: -1"},
      {"huge vault action",
       "<Success><Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
       "<BackupVaultActionRequired>-1\n" +
           std::string(100000, '9') + "</BackupVaultActionRequired></Bucket></Success>",
       "Invalid BackupVaultActionRequired: -1\\n999"},
      {"not XML", "<Success>", "Failed to parse get online disk list response"},
      {"another root", "<Error><Code>x</Code></Error>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountService().Script(Reply(200, c.body));
    KDException e;
    EXPECT_EQ(ThrownCode([&] { KDWebServices::GetBucketList(kTicket, nullptr, false, nullptr); }, &e), xXMLParseFailed);
    EXPECT_TRUE(std::string(e.errorDetails.View()).starts_with(c.message)) << e.errorDetails.c_str();
    EXPECT_LT(e.errorDetails.Length(), 1200u);
  }
  KDException e;
  EXPECT_EQ(ThrownCode([&] { KDWebServices::GetBucketList("bad ticket", nullptr, false, nullptr); }, &e),
            xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 403);
}

// Transport failures are tried again after 1 s, up to four attempts.
TEST_F(WebServices, OnlineDiskListRetriesTransportFailures) {
  AccountService().Script(R"([{"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}])");
  std::unique_ptr<FoundBucketList, OwningListDeleter<FoundBucketList>> list(
      KDWebServices::GetBucketList(kTicket, nullptr, false, nullptr));
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(pauses_, (std::vector<int>{1000, 1000, 1000}));

  pauses_.clear();
  AccountService().Script(R"([{"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}])");
  KDException e;
  EXPECT_NE(ThrownCode([&] { KDWebServices::GetBucketList(kTicket, nullptr, false, nullptr); }, &e), 0);
  EXPECT_TRUE(e.IsNetworkError()) << e.code;
  EXPECT_EQ(pauses_.size(), 3u);
  // A refusal is not a transport failure: no repeat.
  pauses_.clear();
  AccountService().Script(Reply(500, "busy"));
  EXPECT_EQ(ThrownCode([&] { KDWebServices::GetBucketList(kTicket, nullptr, false, nullptr); }), xHTTPBadResult);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(WebServices, OnlineDisksAreCreatedAndDeleted) {
  std::unique_ptr<FoundBucketInfo> created(KDWebServices::CreateBucket(kTicket, "Team Files", 2, 1, nullptr));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->fileName, "cfkd2-eu-Team Files");
  EXPECT_EQ(created->type, 3);
  EXPECT_EQ(created->displayName, "Team Files");
  const std::map<std::string, std::string> query = QueryParameters(Seen().back().path);
  EXPECT_EQ(query.at("buckettype"), "cloudfiles");
  EXPECT_EQ(query.at("location"), "eu");
  EXPECT_EQ(query.at("bucketname"), "Team Files");

  std::unique_ptr<FoundBucketInfo> managed(KDWebServices::CreateBucket(kTicket, "Backups", 1, 0, nullptr));
  EXPECT_EQ(managed->accountType, 1);
  EXPECT_EQ(QueryParameters(Seen().back().path).at("buckettype"), "s3managed");
  EXPECT_EQ(QueryParameters(Seen().back().path).at("location"), "us");

  KDWebServices::DeleteBucket(kTicket, "cfkd2-eu-Team Files", nullptr);
  KDException e;
  EXPECT_EQ(ThrownCode([&] { KDWebServices::DeleteBucket(kTicket, "cfkd2-eu-Team Files", nullptr); }, &e),
            xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 404);

  // A reply of an account type this client does not know creates nothing.
  AccountService().Script(Reply(200,
                                "<Bucket><BucketName>b</BucketName><AccessKey>a</AccessKey><SecretKey>s</SecretKey>"
                                "<AccountType>ftp</AccountType></Bucket>"));
  EXPECT_EQ(KDWebServices::CreateBucket(kTicket, "b", 1, 0, nullptr), nullptr);
  AccountService().Script(Reply(200, "<Success/>"));
  EXPECT_EQ(ThrownCode([&] { KDWebServices::CreateBucket(kTicket, "b", 1, 0, nullptr); }), xXMLParseFailed);
}

TEST_F(WebServices, AmazonAccountsAreStoredAndListed) {
  KDWebServices::PutAmazonAccount(kTicket, "Work", "AKWORK", "secret/+", nullptr);
  KDWebServices::PutAmazonAccount(kTicket, "Home", "AKHOME", nullptr, nullptr);
  EXPECT_EQ(QueryParameters(Seen().back().path).count("secretkey"), 0u);
  std::unique_ptr<FoundAwsAccountList, OwningListDeleter<FoundAwsAccountList>> accounts(
      KDWebServices::GetAmazonAccounts(kTicket, nullptr));
  ASSERT_EQ(accounts->Count(), 2);
  EXPECT_EQ(accounts->First()->Nickname, "Work");
  EXPECT_EQ(accounts->First()->AccessKey, "AKWORK");
  EXPECT_TRUE(accounts->First()->hasSecretKey);
  EXPECT_FALSE(accounts->Last()->hasSecretKey);
  EXPECT_NE(AccountService().Control("/control/accounts").find("\"secret/+\""), std::string::npos);

  AccountService().Script(
      Reply(200,
            "<Success><AwsAccounts><AwsAccount><Nickname>n</Nickname><AccessKey>a</AccessKey></AwsAccount>"
            "</AwsAccounts></Success>"));
  KDException e;
  EXPECT_EQ(ThrownCode([&] { KDWebServices::GetAmazonAccounts(kTicket, nullptr); }, &e), xXMLParseFailed);
  EXPECT_EQ(e.errorDetails, "Missing required element");
}

TEST_F(WebServices, SubAccountPasswords) {
  EXPECT_TRUE(KDWebServices::ValidateSubAccountPassword(kTicket, "4711", nullptr));
  const std::string probe = QueryParameters(Seen().back().path).at("pwd");
  EXPECT_EQ(probe.size(), 24u);
  EXPECT_EQ(probe.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(KDWebServices::ValidateSubAccountPassword(kTicket, "1", nullptr));  // an Error reply
  AccountService().Script(Reply(200, "<Success><Code>ok</Code></Success>"));
  EXPECT_FALSE(KDWebServices::ValidateSubAccountPassword(kTicket, "4711", nullptr));

  KDWebServices::SetSubAccountPassword(kTicket, "4711", "new pass&word", nullptr);
  EXPECT_EQ(AccountService().Control("/control/passwords"), R"({"4711": "new pass&word"})");
}

// The stand-in checks the signature with the same key, so a publication that goes
// through shows the header block right.
TEST_F(WebServices, PublishedFilesAreSignedWithThePublishingKey) {
  std::unique_ptr<PublishedFileInfo> shared(KDWebServices::PublishFile(
      kTicket, "2030-01-31", "/Docs/report.pdf", "/home/alice/report.pdf", "report.pdf", nullptr));
  EXPECT_EQ(shared->fullPath, "/Docs/report.pdf");
  EXPECT_EQ(shared->fileName, "report.pdf");
  ASSERT_EQ(shared->links.size(), 1u);
  EXPECT_EQ(shared->links[0].link, "https://share.example/report.pdf");
  EXPECT_EQ(shared->links[0].expirationDate, "2030-01-31");
  EXPECT_EQ(shared->links[0].status, "active");
  const SeenRequest request = Seen().back();
  EXPECT_EQ(request.Header("Content-Type"), "text/xml");
  EXPECT_EQ(request.Header("X-Local-File-Path"), "/home/alice/report.pdf");

  // Another key is refused by the service.
  {
    ScopedKestrelSetting otherKey(publishingKeySetting, "00000000-0000-0000-0000-000000000000");
    KDException e;
    EXPECT_EQ(ThrownCode([&] { KDWebServices::PublishFile(kTicket, "2030-01-31", "/a", "/b", "a", nullptr); }, &e),
              xHTTPBadResult);
    EXPECT_EQ(e.resultCode, 401);
  }

  // A name with a line break cannot travel in a header: nothing is sent.
  AccountService().Clear();
  EXPECT_EQ(
      ThrownCode([&] { KDWebServices::PublishFile(kTicket, "2030-01-31", "/a", "/b", "a\r\nX-Evil: 1", nullptr); }),
      xInvalidFilename);
  EXPECT_TRUE(Seen().empty());

  // Every "links" child needs all four parts.
  AccountService().Script(
      Reply(200,
            "<shares><fullpath>/a</fullpath><linksCount>2</linksCount>"
            "<links><link>l</link><expirationdate>d</expirationdate><memo></memo><status>s</status></links>"
            "<links><link>l</link><expirationdate>d</expirationdate><status>s</status></links></shares>"));
  KDException e;
  EXPECT_EQ(ThrownCode([&] { KDWebServices::PublishFile(kTicket, "d", "/a", "/b", "a", nullptr); }, &e),
            xXMLParseFailed);
  EXPECT_EQ(e.errorDetails, "Missing Required Share Data");
}

// The publishing lines are debug lines: gated by the level, the ticket and the
// signature never in them.
TEST_F(WebServices, PublishingLogsNoCredentials) {
  SetDebugLevel(3);
  std::unique_ptr<PublishedFileInfo>(KDWebServices::PublishFile(kTicket, "2030-01-31", "/a", "/b", "a", nullptr));
  EXPECT_TRUE(events_.Lines().empty());

  SetDebugLevel(5);
  std::unique_ptr<PublishedFileInfo>(KDWebServices::PublishFile(kTicket, "2030-01-31", "/a", "/b", "a", nullptr));
  const std::vector<std::string> lines = events_.Lines();
  std::string all;
  for (const std::string& line : lines) all += line;
  EXPECT_NE(all.find("[KDWebServices::PublishFile] extraHeaders"), std::string::npos) << all;
  EXPECT_NE(all.find("[KDWebServices::GetPublishedFileHeaders] Sign String"), std::string::npos) << all;
  EXPECT_EQ(all.find(kTicket), std::string::npos) << all;
  const std::string signature = Seen().back().Header("Authorization");
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(all.find(signature), std::string::npos) << all;

  // The reply is logged by its head, on one line.
  events_.Clear();
  AccountService().Script(Reply(200, "<shares>\n" + std::string(100000, 'x') + "</shares>"));
  ThrownCode(
      [&] { std::unique_ptr<PublishedFileInfo>(KDWebServices::PublishFile(kTicket, "d", "/a", "/b", "a", nullptr)); });
  bool logged = false;
  for (const std::string& line : events_.Lines()) {
    EXPECT_LT(line.size(), 1300u) << line.substr(0, 100);
    logged = logged || line.find("[KDWebServices::PublishFile] <shares>\\nxxx") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(WebServices, ShareDetails) {
  const ShareDetails details = KDWebServices::GetShareDetails("key", "a b.txt", "digest", "X-Extra: 1\r\n", nullptr);
  EXPECT_EQ(details.path, "/shared/a b.txt");
  EXPECT_EQ(details.loginTicket, kTicket);
  EXPECT_EQ(Seen().back().Header("X-Extra"), "1");
  AccountService().Script(Reply(200, "<shareinfo><path>p</path></shareinfo>"));
  EXPECT_EQ(ThrownCode([&] { KDWebServices::GetShareDetails("key", "f", "d", nullptr, nullptr); }), xXMLParseFailed);
}

}  // namespace
