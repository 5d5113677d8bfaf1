// kd-test-labels: threads
// The manager proxy against the service in this process, its disks on s3rver: a disk
// added through the proxy shows in the active configuration, a new disk's
// document reads back, the newest backup of the history moves the caller's time; and
// times past 32 bits arrive whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "config/BackupJobConfig.h"
#include "config/BucketConfig.h"
#include "config/BucketNames.h"
#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/manager/KDManagerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

// This is 4294967301. Cut to 32 bits it would read 5, so a time that lost its upper half on the
// way cannot pass for this one.
constexpr int64_t kPast32Bits = (int64_t(1) << 32) + 5;

std::string Str(const CStr& s) { return std::string(s.View()); }

class ManagerProxyServiceTest : public S3rverTest {
 protected:
  // The order matters: the service has to listen on its port before the transport is pointed there
  // and Hello is sent, and the proxy is made once that exchange is over.
  void SetUp() override {
    S3rverTest::SetUp();
    KXRTransport::ResetTransport();
    KDService::Options options;
    options.port = FreeLoopbackPort();
    // The login handler and the update check are replaced by functions that do nothing, so neither
    // does work of its own during a test.
    service_ = std::make_unique<KDService>(options, KDService::Clock(), [](KestrelDiskManager& manager) {
      manager.SetLoginHandler([](KestrelDiskManager&, bool) {});
      manager.SetUpdateCheck([](const char*, IUpdaterResponse*, bool, int) {});
    });
    service_->Tick();  // binds the endpoint; nothing configured yet
    KXRTransport::SetServiceAddress("127.0.0.1", options.port);
    KXRMethodCall hello("Hello");
    hello.AddParam("name", KDServiceProxy::kProductName);
    hello.AddParam("major", 3);
    hello.AddParam("minor", 97);
    hello.EndParams();
    KXRMethodResponse response;
    KXRTransport::GetTransport()->Send(hello, response, 10);
    proxy_ = std::make_unique<KDManagerProxy>(nullptr);
    proxy_->ManagerRetain();
  }
  // The reverse of SetUp: the proxy goes while its service still exists, the service goes before
  // the s3rver that holds its disks, and the transport forgets the port in between.
  void TearDown() override {
    proxy_.reset();
    service_.reset();
    KXRTransport::ResetTransport();
    S3rverTest::TearDown();
  }

  // The test's settings (the s3rver account, the caches folder), sent as the service's.
  void Configure() { proxy_->SetConfig(ParseConfigFromLink(SerializeConfigForLink(settings_.Root()), false)); }

  // Members are destroyed in reverse order, so the folder root outlives the settings declared
  // after it.
  TestRoot root_;
  TestSettings settings_;
  std::unique_ptr<KDService> service_;
  std::unique_ptr<KDManagerProxy> proxy_;
};

TEST_F(ManagerProxyServiceTest, AnAddedDiskShowsInTheActiveConfiguration) {
  EXPECT_FALSE(proxy_->IsConfigured());
  Configure();
  EXPECT_TRUE(proxy_->IsConfigured());
  EXPECT_EQ(proxy_->GetManagerState(), 1);
  EXPECT_EQ(proxy_->GetPlatform(), 2);

  auto disk = std::make_unique<BucketConfig>();
  disk->bucketName.Set("kd2-0123456789abcdef0123456789abcdef-us/added");
  disk->accessKey.Set(S3rverPeer::kAccessKey);
  disk->accountType.Set(atAmazonPersonal);
  // The disk is handed over to the proxy. The id is the service's answer, and it is the key by
  // which the disk is found in the active configuration below.
  const int bucketID = proxy_->AddBucket(std::move(disk));
  EXPECT_GT(bucketID, 0);
  // A job needs the disk running: the service's refusal reaches the caller, no 0 as if
  // a job had been made.
  try {
    // A refusal from the service is thrown on to the caller. That differs from an unreachable
    // service, for which the AddBackupJob row of ProxyOperations.cpp expects the answer 0.
    proxy_->AddBackupJob(bucketID, std::make_unique<BackupJobConfig>());
    ADD_FAILURE() << "a job for a disk that does not run";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xAssertFailed);
    EXPECT_EQ(Str(e.errorDetails), "bucket");
  }

  const std::unique_ptr<GlobalConfig> active = proxy_->GetActiveConfiguration();
  const BucketConfig* added = active->FindBucket(bucketID);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(Str(added->bucketName.value), "kd2-0123456789abcdef0123456789abcdef-us/added");
  EXPECT_EQ(Str(added->accessKey.value), S3rverPeer::kAccessKey);
  // The refused job left no entry behind.
  EXPECT_EQ(added->backupJobs.Count(), 0);
}

TEST_F(ManagerProxyServiceTest, CreateBucketsDocumentReadsBack) {
  Configure();
  // The process id keeps the names of test processes that run at the same time apart.
  const std::string display = "proxy-made-" + std::to_string(getpid());
  // The expected name is worked out here from the same inputs, so the service has to arrive at the
  // identical name by itself.
  const std::string name = Str(MakeBucketName(display.c_str(), S3rverPeer::kAccessKey, btAdv, false));
  // The storage bucket is the part before the slash: "kd2-x-us/added" would give "kd2-x-us".
  // Without a slash, find gives npos and the whole name is taken.
  const std::string bucket = name.substr(0, name.find('/'));
  std::unique_ptr<BucketConfig> made =
      proxy_->CreateBucket(btAdv, atAmazonPersonal, display.c_str(), 0, S3rverPeer::kAccessKey);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(Str(made->bucketName.value), name);
  EXPECT_EQ(Str(made->accessKey.value), S3rverPeer::kAccessKey);
  EXPECT_EQ(made->accountType.value, atAmazonPersonal);
  // Asks the storage directly, so the answer does not depend on what the service says it made.
  EXPECT_TRUE(NewS3Request("")->BucketExists(bucket.c_str()));
  NewS3Request("")->DeleteBucket(bucket.c_str());
}

TEST_F(ManagerProxyServiceTest, TheNewestBackupMovesTheCallersTime) {
  Configure();
  int64_t time = 0;
  EXPECT_EQ(proxy_->GetLastBackupLogEntry(time), nullptr) << "no history yet";
  // The time after a call without history, kept to show later that the written file moved it.
  const int64_t empty = time;

  const std::string logs = settings_.CacheFolder() + "/logs";
  std::filesystem::create_directories(logs);
  FILE* f = std::fopen((logs + "/backuplog.csv").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The ampersand and the apostrophe are characters with a meaning in XML, so the row also shows
  // that names come through the link unchanged.
  std::fputs(("7," + std::to_string(kPast32Bits) + ",60,disk & co,10,1000,5,500,1,OK,Night's job,\n").c_str(), f);
  std::fclose(f);
  // Five seconds ahead, so the file's time differs from one taken during the first call even where
  // file times are coarse.
  std::filesystem::last_write_time(logs + "/backuplog.csv",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));

  const std::unique_ptr<BackupLog> entry = proxy_->GetLastBackupLogEntry(time);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->backupID, 7);
  EXPECT_EQ(entry->startTime, kPast32Bits);
  EXPECT_EQ(Str(entry->bucket), "disk & co");
  EXPECT_EQ(Str(entry->jobName), "Night's job");
  EXPECT_NE(time, empty) << "moved to the history's time";

  // Unchanged since: nothing, and the time stays.
  const int64_t seen = time;
  // The call hands back the time it was just given, which is how the service can tell that nothing
  // is newer.
  EXPECT_EQ(proxy_->GetLastBackupLogEntry(time), nullptr);
  EXPECT_EQ(time, seen);
}

// The service's times travel as int64: a next run and a history time past 2038 arrive
// whole.
TEST(ManagerProxyTimesTest, TimesPast32BitsArriveWhole) {
  HttpStandin service;
  const auto reply = [](const std::string& params) {
    std::string body = "<?xml version=\"1.0\"?><methodResponse><params>" + params + "</params></methodResponse>";
    std::string json = "{\"status\": 200, \"headers\": [\"Content-Type: text/xml\"], \"body\": \"";
    // Quotes are escaped because the XML becomes a JSON string: version="1.0" turns into
    // version=\"1.0\". The bodies used here hold no backslash or line break, so nothing else needs
    // escaping.
    for (const char c : body) json += c == '"' ? std::string("\\\"") : std::string(1, c);
    return json + "\"}";
  };
  // An int64 travels as a string with the prefix "_i8:", here "_i8:4294967301".
  const std::string big = "<value><string>_i8:" + std::to_string(kPast32Bits) + "</string></value>";
  // Two replies, used up in order, so the two proxy calls below must keep theirs. The second
  // carries a time but no entry.
  service.Script("[" +
                 reply("<param name=\"time\">" + big + "</param><param name=\"name\"><value><string>Nightly" +
                       "</string></value></param><param name=\"return\"><value><boolean>0</boolean></value></param>") +
                 "," + reply("<param name=\"lastModifiedTime\">" + big + "</param>") + "]");
  KXRTransport::ResetTransport();
  KXRTransport::SetServiceAddress("127.0.0.1", service.Port());
  {
    // The inner block ends the proxy before the transport is reset.
    KDManagerProxy proxy(nullptr);
    int64_t next = 0;
    CStr name;
    EXPECT_FALSE(proxy.GetNextBackupJobInfo(next, name));
    EXPECT_EQ(next, kPast32Bits);
    EXPECT_EQ(Str(name), "Nightly");
    // Starts at 3, so a time that was not taken over would show. It has to move even though the
    // reply holds no entry.
    int64_t modified = 3;
    EXPECT_EQ(proxy.GetLastBackupLogEntry(modified), nullptr);
    EXPECT_EQ(modified, kPast32Bits);
  }
  KXRTransport::ResetTransport();
}

}  // namespace
