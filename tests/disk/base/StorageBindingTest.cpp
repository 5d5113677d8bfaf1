// Binding a disk to storage: Configure's checks, the bucket, the private cache folder and
// the keys, on s3rver; the same for Cloud Files on its stand-in, with the service-network
// rule and renewed login tickets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/BucketNames.h"
#include "config/ConfigSections.h"
#include "disk/format20/AdvKeyFile.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/CFTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

void Write(KestrelDiskBase& disk, const std::string& path, const std::string& data) {
  StringSource source(data);
  disk.WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, false, false, nullptr, nullptr,
                 nullptr, 0, nullptr);
}

// Permission bits of a path, or -1 when stat fails, so one call answers both whether the path
// exists and who may use it.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 0777);
}

class StorageBindingTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    settings_ = std::make_unique<TestSettings>();
    manager_ = std::make_unique<BucketManagerStandIn>(PlainDiskFactory(Backend::kS3, useKeyFile_));
  }
  void TearDown() override {
    // The manager goes first: its disk still points to a config owned by the settings.
    manager_.reset();
    settings_.reset();
    NetTest::TearDown();
  }
  // Replaces the manager, so it has to come before the first start; a disk already running would
  // go with the old one.
  void UseKeyFile() { manager_ = std::make_unique<BucketManagerStandIn>(PlainDiskFactory(Backend::kS3, true)); }

  // Configure's failure for the disk; 0 when it succeeds.
  KDException StartFails(BucketConfig& config, S3RequestSigner* signer = nullptr) {
    // A disk that starts is left running in the manager, so the caller can go on to use it.
    try {
      manager_->Start(config, signer);
    } catch (const KDException& e) {
      EXPECT_EQ(manager_->Disk(), nullptr);  // shut down and deleted
      return e;
    }
    return KDException(0);
  }

  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  std::unique_ptr<BucketManagerStandIn> manager_;
  bool useKeyFile_ = false;
};

// A 2.0 bucket with a folder: the name may be long although the bucket's is not.
std::string FolderName(const std::string& bucket, size_t total) {
  // Pads the folder so that bucket, slash and folder make exactly the total: the 39-character
  // bucket below and a total of 222 give 182 times "f".
  return bucket + "/" + std::string(total - bucket.size() - 1, 'f');
}

TEST_F(StorageBindingTest, NamesOf222CharactersFitAnd223DoNot) {
  const std::string bucket = "kd2-0123456789abcdef0123456789abcdef-us";
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  // The name is fixed and may already exist on the shared server; ThrownCode swallows that
  // failure.
  ThrownCode([&] { NewS3Request("")->CreateAndSetBucket(bucket.c_str(), nullptr); });
  BucketConfig& fits = settings_->AddDisk(FolderName(bucket, 222));
  ASSERT_EQ(StartFails(fits).code, 0);
  EXPECT_TRUE(manager_->Disk()->IsConfigured());
  manager_->Stop();

  BucketConfig& tooLong = settings_->AddDisk(FolderName(bucket, 223));
  const KDException e = StartFails(tooLong);
  EXPECT_EQ(e.code, xInvalidSettingsData);
  EXPECT_EQ(Str(e.errorDetails), "Online disk name too long");
}

TEST_F(StorageBindingTest, SettingsAreCheckedFirst) {
  PointS3At(FreeLoopbackPort(), S3rverPeer::kXmlNamespace);  // no request may be needed
  // The account with the long access key has a secret, so the length check is what fails and not
  // the one for a missing secret. "UNKNOWN" matches no account and so has none.
  settings_->Root().amazonAccounts.Append(ConfigAmazonAccount::Create("long", std::string(101, 'A').c_str(), "secret"));
  settings_->Root().amazonAccounts.Append(
      ConfigAmazonAccount::Create("long secret", "LONGSECRET", std::string(101, 's').c_str()));
  struct Case {
    const char* name;
    std::string bucket;
    std::string accessKey;
    int code;
    const char* message;  // null: not compared
  };
  const Case cases[] = {
      {"no access key", "bucket", "", xInvalidSettingsData, "Missing access key"},
      {"no secret key", "bucket", "UNKNOWN", xInvalidSettingsData, "Missing secret key"},
      {"long access key", "bucket", std::string(101, 'A'), xInvalidSettingsData, "Access key too long"},
      {"long secret key", "bucket", "LONGSECRET", xInvalidSettingsData, "Secret key too long"},
      // Bucket names become folder names below the caches folder.
      {"empty name", "", S3rverPeer::kAccessKey, xInvalidBucketName, nullptr},
      {"parent component", "kd2-0123456789abcdef0123456789abcdef-us/..", S3rverPeer::kAccessKey, xInvalidBucketName,
       nullptr},
      {"dot", ".", S3rverPeer::kAccessKey, xInvalidBucketName, nullptr},
      {"two folders", "kd2-0123456789abcdef0123456789abcdef-us/a/b", S3rverPeer::kAccessKey, xInvalidBucketName,
       nullptr},
      {"a slash elsewhere", "bucket/x", S3rverPeer::kAccessKey, xInvalidBucketName, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketConfig& config = settings_->AddDisk(c.bucket);
    config.accessKey.Set(c.accessKey.c_str());
    const KDException e = StartFails(config);
    // The exact code matters: a check made after the first request would show up here as a
    // connection failure.
    EXPECT_EQ(e.code, c.code);
    if (c.message) {
      EXPECT_EQ(Str(e.errorDetails), c.message);
    }
  }
  // Nothing reached the caches folder.
  EXPECT_EQ(ModeOf(settings_->CacheFolder() + "/bucket"), -1);
}

TEST_F(StorageBindingTest, WithASignerNoSecretIsNeeded) {
  const std::string bucket = "kd2-00000000000000000000000000000001-us";
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  ThrownCode([&] { NewS3Request("")->CreateAndSetBucket(bucket.c_str(), nullptr); });
  BucketConfig& config = settings_->AddDisk(bucket);
  config.accessKey.Set(S3rverPeer::kAccessKey);
  // With the accounts gone no secret can be looked up, which without a signer is the "Missing
  // secret key" failure.
  settings_->Root().amazonAccounts.Clear();  // no stored secret
  RecordingSigner signer;
  ASSERT_EQ(StartFails(config, &signer).code, 0);
  StringSource source("signed");
  manager_->Disk()->WriteFile("/s.txt", 6, StringSource::Read, &source, false, false, nullptr, nullptr, nullptr, 0,
                              nullptr);
  // The signer recorded what it was asked to sign, so requests went through it and not through a
  // stored secret.
  EXPECT_FALSE(signer.Strings().empty());
  manager_->Stop();  // before the signer goes
}

TEST_F(StorageBindingTest, AMissingBucketIsNotFound) {
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  BucketConfig& config = settings_->AddDisk("no-such-bucket");
  // The name passes the checks; the server's answer is what fails the start, and the bucket's name
  // goes into the details.
  const KDException e = StartFails(config);
  EXPECT_EQ(e.code, xBucketNotFound);
  EXPECT_EQ(Str(e.errorDetails), "no-such-bucket");
}

TEST_F(StorageBindingTest, AKeyFailureIsReportedAsTheDiskNotFound) {
  const std::string bucket = NewS3rverBucket();
  {
    // The key file is written straight to the bucket in a block of its own, so the disk finds it
    // as a finished object when it starts.
    std::unique_ptr<S3Request> storage = NewS3Request(bucket);
    KeyManager keys;
    ActiveOperationList operations;
    std::unique_ptr<AdvKeyFile> record = AdvKeyFile::CreateNew(S3rverPeer::kSecretKey, nullptr, false);
    KeyFileContext(CStr(S3rverPeer::kSecretKey), &operations, *storage, "x-amz-meta-", keys)
        .WriteKeyFile(*record, "password A");
  }
  UseKeyFile();
  BucketConfig& config = settings_->AddDisk(bucket);
  config.encryptionKey.Set("password B");
  const KDException e = StartFails(config);
  EXPECT_EQ(e.code, xBucketNotFound);
  EXPECT_EQ(Str(e.errorDetails), bucket);
  // The inner exception keeps the true cause, the wrong password, below the outer code
  // xBucketNotFound.
  ASSERT_NE(e.Inner(), nullptr);
  EXPECT_EQ(e.Inner()->code, xIncorrectBucketPassword);

  // The same config starts once the password is corrected: the failed start left nothing behind
  // that blocks it.
  config.encryptionKey.Set("password A");
  ASSERT_EQ(StartFails(config).code, 0);
  EXPECT_FALSE(manager_->Disk()->Keys().GetCurrentKey().IsEmpty());
}

TEST_F(StorageBindingTest, ConfigureRunsOnceAndMakesAPrivateCacheFolder) {
  const std::string bucket = NewS3rverBucket();
  BucketConfig& config = settings_->AddDisk(bucket);
  const std::string folder = settings_->CacheFolder() + "/" + bucket;
  // mkdir makes one level only, so its success also shows that the caches folder exists. The mode
  // 0755 is wider than a private folder allows, and the start has to narrow it to 0700.
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);  // left by an earlier version
  KestrelDiskBase& disk = manager_->Start(config);
  EXPECT_EQ(ModeOf(folder), 0700);
  EXPECT_NE(ModeOf(folder + "/cache.db"), -1);

  BucketConfig& other = settings_->AddDisk(bucket);
  EXPECT_EQ(CatchKD([&] { disk.Configure(&other, nullptr, nullptr); }).code, xAlreadyConfigured);
  // The refused second call leaves the first config in place.
  EXPECT_EQ(disk.Config(), &config);
  EXPECT_EQ(Str(static_cast<PlainFormat&>(disk).CachePath()), folder + "/");
}

// ---- Cloud Files

class CFStorageBindingTest : public StorageBindingTest {
 protected:
  void SetUp() override {
    StorageBindingTest::SetUp();
    // Replaces the S3 manager made by the base fixture; no disk has started yet.
    manager_ = std::make_unique<BucketManagerStandIn>(PlainDiskFactory(Backend::kCF, false));
  }
  // Valid only while a disk is running: after a failed start the manager's disk is null.
  PlainCFDisk& Disk() { return static_cast<PlainCFDisk&>(*manager_->Disk()); }
};

TEST_F(CFStorageBindingTest, SettingsAreCheckedFirst) {
  const std::string nowhere = "127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/v1/AUTH_x";
  struct Case {
    const char* name;
    std::string container;
    std::string storageURL;
    const char* ticket;
    int code;
    const char* message;  // null: not compared
  };
  const Case cases[] = {
      {"no storage URL", "container", "", kGatewayTicket, xInvalidSettingsData, "Missing Access Key"},
      {"no login ticket", "container", nowhere, "", xInvalidSettingsData, "Missing Login Ticket"},
      {"parent component", "..", nowhere, kGatewayTicket, xInvalidBucketName, nullptr},
      {"a slash", "container/x", nowhere, kGatewayTicket, xInvalidBucketName, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketConfig& config = settings_->AddCFDisk(c.container);
    // For Cloud Files the access key setting holds the storage URL, so an empty one gives "Missing
    // Access Key".
    config.accessKey.Set(c.storageURL.c_str());
    // The ticket is a global setting and not one of the disk, so it is set again for each case.
    settings_->Root().loginTicket.Set(c.ticket);
    const KDException e = StartFails(config);
    EXPECT_EQ(e.code, c.code);
    if (c.message) {
      EXPECT_EQ(Str(e.errorDetails), c.message);
    }
  }
  EXPECT_EQ(ModeOf(settings_->CacheFolder() + "/container"), -1);

  NewCloudFilesContainer();  // the stand-in reached with the ticket
  const KDException e = StartFails(settings_->AddCFDisk("no-such-container"));
  EXPECT_EQ(e.code, xBucketNotFound);
  EXPECT_EQ(Str(e.errorDetails), "no-such-container");
}

// On the provider's internal network the storage host gets "snet-" and the gateway's
// resumable uploads and delta updates are turned off, at Configure and when the setting
// changes later.
TEST_F(CFStorageBindingTest, TheServiceNetworkTurnsGatewayUploadsOff) {
  BucketConfig& config = settings_->AddCFDisk(NewCloudFilesContainer());
  GlobalConfig& root = settings_->Root();
  ASSERT_EQ(StartFails(config).code, 0);
  EXPECT_TRUE(config.uploadResume.value);
  EXPECT_TRUE(config.deltaUpdates.value);
  const std::string host = Str(Disk().Storage().Host());

  root.useServiceNet.Set(true);
  // Both flags are cleared so that the check below proves ApplySettings set them.
  config.uploadResume.modified = config.deltaUpdates.modified = false;
  Disk().ApplySettings(&config);
  EXPECT_EQ(Str(Disk().Storage().Host()), "snet-" + host);
  EXPECT_FALSE(config.uploadResume.value);
  EXPECT_FALSE(config.deltaUpdates.value);
  EXPECT_TRUE(config.uploadResume.modified && config.deltaUpdates.modified);

  root.useServiceNet.Set(false);
  Disk().ApplySettings(&config);
  EXPECT_EQ(Str(Disk().Storage().Host()), host);
  // A real request proves that the restored host is the working one.
  Write(Disk(), "/back.txt", "on the public network");
  manager_->Stop();

  // At Configure the rule comes before any request (none reaches the internal host here:
  // libcurl takes "snet-cf.localhost" to a closed loopback port).
  BucketConfig& internal = settings_->AddCFDisk("container");
  internal.accessKey.Set(("cf.localhost:" + std::to_string(FreeLoopbackPort()) + "/v1/AUTH_x").c_str());
  root.useServiceNet.Set(true);
  EXPECT_NE(StartFails(internal).code, 0);
  EXPECT_FALSE(internal.uploadResume.value);
  EXPECT_FALSE(internal.deltaUpdates.value);
  EXPECT_TRUE(internal.uploadResume.modified && internal.deltaUpdates.modified);
}

TEST_F(CFStorageBindingTest, ARenewedLoginTicketIsTheNewStorageToken) {
  BucketConfig& config = settings_->AddCFDisk(NewCloudFilesContainer());
  ASSERT_EQ(StartFails(config).code, 0);
  Write(Disk(), "/before.txt", "old ticket");
  const std::string renewed = "renewed ticket";
  // The server is switched over before the disk learns of it: the old token is dead and the new
  // one valid, so the write at the end needs the renewed ticket to succeed.
  SharedCloudFiles().Control("/control/expire");  // the old one stops working
  SharedCloudFiles().Control("/control/token?value=" + QueryEscape(renewed));
  settings_->Root().loginTicket.Set(renewed.c_str());
  // Brings the new ticket into the running disk without a restart: into the storage as its token
  // and into the gateway as a URL parameter.
  Disk().SetLoginTicket();
  EXPECT_EQ(Str(Disk().Storage().Token()), renewed);
  // The space in the ticket is percent-encoded in the URL but stays a plain space in the token.
  EXPECT_NE(Str(Disk().Gateway().MakeToolURL("/kestreltools/copy", "")).find("loginticket=renewed%20ticket"),
            std::string::npos);
  Write(Disk(), "/after.txt", "new ticket");
}

}  // namespace
