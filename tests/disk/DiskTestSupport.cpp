/*
 * Gives disk tests a configured disk on memory, S3 or Cloud Files behind one interface.
 * DiskTest::SetUp makes the bucket or container for the backend and enters it in the settings;
 * StartDisk then has BucketManagerStandIn build a disk with the factory, configure it and keep it,
 * and Write, Read and List work on that disk. The disk is configured with a pointer to its
 * settings entry, so teardown releases the manager before the settings.
 */
#include "tests/disk/DiskTestSupport.h"

#include <atomic>
#include <cstring>

#include "config/ConfigSections.h"
#include "disk/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "net/KestrelOnlineCheck.h"
#include "tests/net/CFTestSupport.h"
#include "tests/net/S3TestSupport.h"

// ---- settings

TestSettings::TestSettings(const std::string& cacheFolder)
    : folder_(cacheFolder.empty() ? cache_.Path() : cacheFolder) {
  root_.cacheDirectory.Set((folder_ + "/").c_str());
  // The secret key is set here only. AddDisk gives its bucket just the access key, the same value
  // as this account's.
  root_.amazonAccounts.Append(
      ConfigAmazonAccount::Create("test account", S3rverPeer::kAccessKey, S3rverPeer::kSecretKey));
}

BucketConfig& TestSettings::AddDisk(const std::string& bucketName) {
  auto* disk = new BucketConfig();
  disk->bucketName.Set(bucketName.c_str());
  disk->accessKey.Set(S3rverPeer::kAccessKey);
  disk->accountType.Set(atAmazonPersonal);
  root_.AddBucket(disk);
  return *disk;
}

BucketConfig& TestSettings::AddCFDisk(const std::string& container) {
  root_.loginTicket.Set(kGatewayTicket);
  auto* disk = new BucketConfig();
  disk->bucketName.Set(container.c_str());
  // For this account type the field holds the storage address with the account path, not a key.
  disk->accessKey.Set((SharedCloudFiles().Host() + "/v1/AUTH_" + kCFUser).c_str());
  disk->accountType.Set(atCloudFiles);
  disk->plusServer.Set(SharedGateway().Host().c_str());
  root_.AddBucket(disk);
  return *disk;
}

// ---- the per-disk manager's part

KestrelDiskBase& BucketManagerStandIn::Start(BucketConfig& config, S3RequestSigner* signer,
                                             BandwidthReporter* reporter) {
  // One disk at a time: the running one is shut down before the factory makes its successor, and
  // if Configure throws, disk_ stays empty.
  Stop();
  std::unique_ptr<KestrelDiskBase> disk(factory_(config));
  try {
    disk->Configure(&config, signer, reporter);
  } catch (const KDException&) {
    // The new disk is not in disk_ yet, so Stop could not reach it; it has to be shut down here
    // before the unique_ptr deletes it.
    disk->Shutdown();
    throw;
  }
  disk->SetLogger(&log_);
  disk->SetRateLimiter(&limiters_);
  disk_ = std::move(disk);
  return *disk_;
}

void BucketManagerStandIn::Stop() {
  // Makes a repeated Stop, or one before Start, do nothing.
  if (!disk_) return;
  disk_->Shutdown();
  disk_.reset();
}

void BucketManagerStandIn::ApplyRemoteChange(const FileChangeEvent& event) {
  // Needs a started disk. The disk takes in the change first, so observers are told after it has
  // handled the event.
  disk_->OnRemoteFileChange(event);
  disk_->NotifyObservers(event);
}

// ---- recorders, sources and sinks

void RecordingChangeObserver::Notify(int, std::unique_ptr<FileChangeEvent> event) {
  std::lock_guard<std::mutex> guard(lock_);
  // Keeps a copy, as the event itself is destroyed on return.
  events_.push_back(*event);
}

std::vector<FileChangeEvent> RecordingChangeObserver::Events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

void RecordingChangeObserver::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  events_.clear();
}

void StringSink::Write(const char* bytes, int length, HTTPDataReceivedContext& context) {
  auto* sink = static_cast<StringSink*>(context.userData);
  sink->data.append(bytes, size_t(length));
  sink->totalLength = context.totalLength;
}

std::string TestBytes(size_t count, int seed) {
  std::string bytes(count, '\0');
  // Repeatable bytes for a given seed. Without the i / 251 term the pattern would repeat every 256
  // bytes; with it and seed 0, byte 0 is 0 but byte 256 is 1, so blocks read from a wrong offset
  // stand out.
  for (size_t i = 0; i < count; i++) bytes[i] = char((i * 131 + i / 251 + size_t(seed) * 7) & 0xff);
  return bytes;
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::kMemory:
      return "Memory";
    case Backend::kS3:
      return "S3";
    case Backend::kCF:
      return "CloudFiles";
  }
  return "?";
}

// ---- disks

std::string NewS3rverBucket() {
  // Counts up for the whole process, giving "disk-1", "disk-2" and so on, so tests do not share a
  // bucket.
  static std::atomic<int> serial{0};
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  const std::string name = "disk-" + std::to_string(++serial);
  NewS3Request("")->CreateAndSetBucket(name.c_str(), nullptr);
  return name;
}

std::string NewCloudFilesContainer() {
  static std::atomic<int> serial{0};
  PointCloudFilesAtStandin();
  SharedCloudFiles().Control("/control/token?value=" + QueryEscape(kGatewayTicket));
  const std::string name = "disk-" + std::to_string(++serial);
  NewCFRequest(name);
  return name;
}

BucketManagerStandIn::Factory PlainDiskFactory(Backend backend, bool useKeyFile) {
  // Captures by value, because the factory is called after this function has returned. The caller
  // owns the disk it gets.
  return [backend, useKeyFile](const BucketConfig&) -> KestrelDiskBase* {
    if (backend == Backend::kMemory) {
      auto* disk = new PlainMemoryDisk();
      disk->UseKeyFile(useKeyFile);
      disk->SetRetrySleeper([](int) {});
      return disk;
    }
    if (backend == Backend::kCF) {
      auto* disk = new PlainCFDisk();
      disk->UseKeyFile(useKeyFile);
      disk->SetRetrySleeper([](int) {});
      // Storage and Gateway each have their own retry and pause hooks besides the disk's, so five
      // are replaced here; one left out would make tests of failures really wait.
      disk->Storage().HTTP().SetRetrySleeper([](int) {});
      disk->Storage().SetPauseSleeper([](int) {});
      disk->Gateway().HTTP().SetRetrySleeper([](int) {});
      disk->Gateway().SetPauseSleeper([](int) {});
      return disk;
    }
    auto* disk = new PlainS3Disk();
    disk->UseKeyFile(useKeyFile);
    disk->SetRetrySleeper([](int) {});
    disk->Storage().HTTP().SetRetrySleeper([](int) {});
    disk->Storage().SetPauseSleeper([](int) {});
    return disk;
  };
}

void DiskTest::SetUp() {
  NetTest::SetUp();
  settings_ = std::make_unique<TestSettings>();
  switch (GetParam()) {
    case Backend::kMemory:
      config_ = &settings_->AddDisk("memory-disk");
      break;
    case Backend::kS3:
      config_ = &settings_->AddDisk(NewS3rverBucket());
      break;
    case Backend::kCF:
      config_ = &settings_->AddCFDisk(NewCloudFilesContainer());
      break;
  }
}

void DiskTest::TearDown() {
  // The manager goes first, as its disk still holds the pointer to config_, and the network
  // fixture goes last.
  manager_.reset();
  settings_.reset();
  NetTest::TearDown();
}

KestrelDiskBase& DiskTest::StartDisk() {
  // useKeyFile_ is read here, so a test sets it before this call. Calling again gives a new disk
  // on the same config_, while observer_ keeps the events it already has.
  manager_ = std::make_unique<BucketManagerStandIn>(PlainDiskFactory(GetParam(), useKeyFile_));
  KestrelDiskBase& disk = manager_->Start(*config_);
  disk.AddObserver(&observer_, config_->bucketID.value);
  return disk;
}

void DiskTest::Write(const std::string& path, const std::string& data, bool noCache) {
  StringSource source(data);
  Disk().WriteFile(path.c_str(), int64_t(data.size()), StringSource::Read, &source, noCache, false, nullptr, nullptr,
                   nullptr, 0, nullptr);
}

std::string DiskTest::Read(const std::string& path, bool noCache) {
  StringSink sink;
  // noCache is the second of the two flags here but the first in WriteFile.
  Disk().ReadFile(path.c_str(), StringSink::Write, &sink, false, noCache, 0);
  return sink.data;
}

void DiskTest::MakeDirectory(const std::string& path) { Disk().CreateDirectory(path.c_str(), 0); }

std::vector<std::string> DiskTest::List(const std::string& path) {
  std::unique_ptr<DirectoryList> list = Disk().GetDirectoryListing(path.c_str(), nullptr);
  std::vector<std::string> names;
  for (DirectoryEntry* e = list->First(); e; e = DirectoryList::Next(e)) names.emplace_back(e->LeafName());
  return names;
}
