#include "tests/service/bucket/BucketManagerSupport.h"

#include "disk/format20/KestrelDiskAdvS3.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/OnlineCheckStandin.h"

void RecordingOwner::SaveConfig(bool) {
  std::lock_guard<std::mutex> guard(lock_);
  saved_.emplace_back(config ? config->blockBackupGUID.value.c_str() : "");
}

std::vector<std::string> RecordingOwner::SavedGUIDs() {
  std::lock_guard<std::mutex> guard(lock_);
  return saved_;
}

void BucketManagerTest::SetUpTestSuite() {
  proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
  check_ = std::make_unique<OnlineCheckStandin>();
}

void BucketManagerTest::TearDownTestSuite() {
  check_.reset();
  proxy_.reset();
}

void BucketManagerTest::SetUp() {
  S3rverTest::SetUp();
  proxy_->Clear();
  check_->Use();

  // Made once per process, since the bucket outlasts a single test.
  static bool bucketMade = false;
  if (!bucketMade) {
    PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
    NewS3Request("")->CreateAndSetBucket(kDiskBucket, nullptr);
    bucketMade = true;
  }
  PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);

  static int serial = 0;
  settings_ = std::make_unique<TestSettings>();
  // A new number per test ("/disk-1", then "/disk-2") keeps one test's objects out of the next
  // one's disk.
  config_ = &settings_->AddDisk(std::string(kDiskBucket) + "/disk-" + std::to_string(++serial));
  owner_.config = config_;
}

void BucketManagerTest::TearDown() {
  // The manager uses config_, which points into settings_, so it has to go first.
  Stop();
  settings_.reset();
  S3rverTest::TearDown();
}

std::unique_ptr<BucketManager> BucketManagerTest::NewManager() {
  auto manager = std::make_unique<BucketManager>(config_, &owner_);
  manager->SetWallClock([this] { return now_.load(); });
  if (writeBackSleeper_) manager->SetWriteBackSleeper(writeBackSleeper_);
  manager->SetDiskHook([this](KestrelDiskBase& disk) {
    if (auto* s3 = dynamic_cast<KestrelDiskAdvS3*>(&disk)) WithoutPauses(s3);
    disk.SetArchiveClock([this] { return now_.load(); });
  });
  return manager;
}

BucketManager& BucketManagerTest::Start() {
  Stop();
  manager_ = NewManager();
  manager_->Initialize(false, &log_, &limiters_, nullptr, nullptr);
  return *manager_;
}

void BucketManagerTest::Stop() {
  // A manager whose Initialize threw has no disk and is destroyed without Shutdown.
  if (manager_ && manager_->Disk()) manager_->Shutdown();
  manager_.reset();
}

void BucketManagerTest::SetOnline(bool online) {
  if (online)
    check_->Answer("OK");
  else
    check_->Answer("DOWN", 503);
  KestrelOnlineCheck::Global().IsOnline(false);
}

int BucketManagerTest::Probes() {
  const std::string json = check_->Standin().RequestsJSON();
  int n = 0;
  // The closing quote is part of the pattern, so a longer path that starts the same is not
  // counted.
  for (size_t at = json.find("\"/check.txt\""); at != std::string::npos; at = json.find("\"/check.txt\"", at + 1)) n++;
  return n;
}
