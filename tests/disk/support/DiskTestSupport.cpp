#include "tests/disk/support/DiskTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "config/ConfigSections.h"
#include "disk/format20/AdvObjectNames.h"
#include "disk/vocabulary/DirectoryList.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/net/support/CFTestSupport.h"
#include "tests/net/support/S3TestSupport.h"

// ---- settings

TestSettings::TestSettings(const std::string& cacheFolder)
    : cache_(cacheFolder.empty() ? std::make_unique<TempDir>("kdcache") : nullptr),
      folder_(cache_ ? cache_->Path() : cacheFolder) {
  root_.cacheDirectory.Set((folder_ + "/").c_str());
  root_.amazonAccounts.Append(
      ConfigAmazonAccount::Create("test account", S3rverPeer::kAccessKey, S3rverPeer::kSecretKey));
}

BucketConfig& TestSettings::AddDisk(const std::string& bucketName) {
  // The settings root keeps the disk, so the returned reference must not be used after the
  // settings are gone.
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
  // For Cloud Files the access key field carries the account's storage address, host and path,
  // instead of a key.
  disk->accessKey.Set((SharedCloudFiles().Host() + "/v1/AUTH_" + kCFUser).c_str());
  disk->accountType.Set(atCloudFiles);
  disk->plusServer.Set(SharedGateway().Host().c_str());
  root_.AddBucket(disk);
  return *disk;
}

// ---- the per-disk manager's part

KestrelDiskBase& BucketManagerStandIn::Start(BucketConfig& config, S3RequestSigner* signer,
                                             BandwidthReporter* reporter) {
  // The previous disk is shut down before the next one is configured, so two disks never share a
  // cache folder through this manager.
  Stop();
  std::unique_ptr<KestrelDiskBase> disk(factory_(config));
  try {
    disk->Configure(&config, signer, reporter);
  } catch (const KDException&) {
    // The failed disk is still local here and is deleted as the exception leaves, so disk_ stays
    // null and Disk() answers null.
    disk->Shutdown();
    throw;
  }
  disk->SetLogger(&log_);
  disk->SetRateLimiter(&limiters_);
  disk_ = std::move(disk);
  return *disk_;
}

void BucketManagerStandIn::Stop() {
  // Makes a second Stop harmless, which the destructor relies on after an explicit one.
  if (!disk_) return;
  disk_->Shutdown();
  disk_.reset();
}

void BucketManagerStandIn::ApplyRemoteChange(const FileChangeEvent& event) {
  // The caches are dropped first, so that an observer reading the disk in answer to the notice
  // does not get the old state.
  disk_->OnRemoteFileChange(event);
  disk_->NotifyObservers(event);
}

// ---- recorders, sources and sinks

void RecordingChangeObserver::Notify(int, std::unique_ptr<FileChangeEvent> event) {
  std::lock_guard<std::mutex> guard(lock_);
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
  // userData must be the StringSink itself, as DiskTest::Read passes it.
  auto* sink = static_cast<StringSink*>(context.userData);
  sink->data.append(bytes, size_t(length));
  sink->totalLength = context.totalLength;
}

std::string TestBytes(size_t count, int seed) {
  std::string bytes(count, '\0');
  // With seed 0 the bytes start 0, 131, 6 (262 & 255). The i / 251 term keeps the pattern from
  // repeating every 256 bytes: offset 256 gives 1, not 0. Seed 1 starts at 7.
  for (size_t i = 0; i < count; i++) bytes[i] = char((i * 131 + i / 251 + size_t(seed) * 7) & 0xff);
  return bytes;
}

CStr Attributes(const std::vector<std::pair<std::string, std::string>>& pairs) {
  CStr packed;
  for (const auto& [name, value] : pairs) packed.SetPair(name.c_str(), value.c_str());
  return packed;
}

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  // gtest accepts only letters, digits and underscores in these names, and they must differ from
  // each other.
  switch (info.param) {
    case Backend::kMemory:
      return "Memory";
    case Backend::kS3:
      return "S3";
    case Backend::kCF:
      return "CloudFiles";
    case Backend::kFormat20Memory:
      return "Format20Memory";
    case Backend::kFormat20S3:
      return "Format20S3";
    case Backend::kFormat20CF:
      return "Format20CloudFiles";
  }
  return "?";
}

// ---- disks

std::string NewS3rverBucket() {
  static std::atomic<int> serial{0};
  // The endpoint must be set before the request below is made, or the bucket would be created
  // wherever S3 pointed before.
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
  // The counter lasts for the whole process, so tests sharing the server get disk-1, disk-2 and so
  // on and do not see each other's objects.
  const std::string name = "disk-" + std::to_string(++serial);
  NewS3Request("")->CreateAndSetBucket(name.c_str(), nullptr);
  return name;
}

std::string NewCloudFilesContainer() {
  static std::atomic<int> serial{0};
  PointCloudFilesAtStandin();
  // The ticket is escaped because it travels in a query string.
  SharedCloudFiles().Control("/control/token?value=" + QueryEscape(kGatewayTicket));
  const std::string name = "disk-" + std::to_string(++serial);
  NewCFRequest(name);
  return name;
}

BucketManagerStandIn::Factory PlainDiskFactory(Backend backend, bool useKeyFile) {
  // The arguments are captured by value because the factory runs later, possibly several times.
  // The manager takes ownership of the returned pointer and configures the disk afterwards, so the
  // key file choice is in place by then.
  return [backend, useKeyFile](const BucketConfig&) -> KestrelDiskBase* {
    if (backend == Backend::kMemory) {
      auto* disk = new PlainMemoryDisk();
      disk->UseKeyFile(useKeyFile);
      disk->SetRetrySleeper([](int) {});
      return disk;
    }
    if (backend == Backend::kCF) {
      auto* disk = WithoutPauses(new PlainCFDisk());
      disk->UseKeyFile(useKeyFile);
      return disk;
    }
    // Whatever is neither memory nor Cloud Files ends up here; DiskFactory keeps the format 2.0
    // values away.
    auto* disk = WithoutPauses(new PlainS3Disk());
    disk->UseKeyFile(useKeyFile);
    return disk;
  };
}

BucketManagerStandIn::Factory DiskFactory(Backend backend, bool useKeyFile) {
  if (!IsFormat20(backend)) return PlainDiskFactory(backend, useKeyFile);
  return [backend](const BucketConfig&) -> KestrelDiskBase* {
    if (backend == Backend::kFormat20Memory) {
      auto* disk = new AdvMemoryDisk();
      disk->SetRetrySleeper([](int) {});
      return disk;
    }
    if (backend == Backend::kFormat20CF) return WithoutPauses(new KestrelDiskAdvCF());
    return WithoutPauses(new KestrelDiskAdvS3());
  };
}

void DiskTest::SetUp() {
  NetTest::SetUp();
  settings_ = std::make_unique<TestSettings>();
  switch (GetParam()) {
    case Backend::kMemory:
    case Backend::kFormat20Memory:
      // A fixed name is enough, since the bucket in memory belongs to its disk and is not shared
      // between tests.
      config_ = &settings_->AddDisk("memory-disk");
      break;
    case Backend::kS3:
    case Backend::kFormat20S3:
      config_ = &settings_->AddDisk(NewS3rverBucket());
      break;
    case Backend::kCF:
    case Backend::kFormat20CF:
      config_ = &settings_->AddCFDisk(NewCloudFilesContainer());
      break;
  }
}

LockingStorageRequest<MemoryStorageRequest>& DiskTest::MemoryStorage() {
  // The cast is unchecked: it holds only for an in-memory backend whose disk has the type
  // DiskFactory makes, which a test setting factory_ must keep to.
  if (IsFormat20(GetParam())) return static_cast<AdvMemoryDisk&>(Disk()).Storage();
  return MemoryDisk().Storage();
}

MemoryGateway& DiskTest::MemoryBucketGateway() {
  if (IsFormat20(GetParam())) return static_cast<AdvMemoryDisk&>(Disk()).Gateway();
  return MemoryDisk().Gateway();
}

void DiskTest::ReplaceInStorage(const std::string& path, const std::string& data) {
  std::string name = PlainFormat::FileObject(path.c_str());
  if (IsFormat20(GetParam())) {
    // A format 2.0 object is named from the file's marker, not from its path, so the entry has to
    // be looked up through the disk first.
    std::unique_ptr<DirectoryEntry> entry = Disk().GetFileInfo(path.c_str());
    // A failed assertion leaves only this method; the calling test runs on.
    ASSERT_TRUE(entry && entry->marker);
    name = std::string(GetObjectNameForFile(entry->marker, 0).c_str());
  }
  StringSource source(data);
  Storage().WriteFile(name.c_str(), int64_t(data.size()), StringSource::Read, &source, false, nullptr, nullptr);
}

void DiskTest::TearDown() {
  // The disk goes first: it was configured with a BucketConfig of settings_, and its cache lies in
  // the folder those settings own.
  manager_.reset();
  settings_.reset();
  NetTest::TearDown();
}

KestrelDiskBase& DiskTest::StartDisk() {
  // Replacing the manager shuts down an earlier disk and discards its activity log, so references
  // taken from Disk() or Log() before this call are no longer valid.
  manager_ = std::make_unique<BucketManagerStandIn>(factory_ ? factory_ : DiskFactory(GetParam(), useKeyFile_));
  KestrelDiskBase& disk = manager_->Start(*config_);
  // The observer joins after the start, so notices posted while the disk is configured are not
  // recorded.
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

void DiskTest::Reopen() {
  if (InMemory(GetParam())) {
    // A new disk would come with an empty bucket, so the same object stays in use and references
    // to it remain valid.
    Disk().ClearDirectoryCache();
    Disk().ClearFileCache();
    return;
  }
  const std::string cache(config_->GetCachePath().c_str());
  // The disk must be down before its folder is removed, or it could still be using the files
  // there.
  manager_->Stop();
  std::filesystem::remove_all(cache);
  StartDisk();
}

void DiskTest::PutObject(const std::string& name, const std::string& data) {
  StringSource source(data);
  Storage().WriteFile(name.c_str(), int64_t(data.size()), StringSource::Read, &source, false, nullptr, nullptr);
}

std::vector<std::string> DiskTest::ObjectNames(const std::string& prefix) {
  struct Collect {
    static bool Add(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* self) {
      // Other kinds of finds are skipped but still answer true, which lets the listing go on.
      if (type == fotObject) static_cast<std::vector<std::string>*>(self)->emplace_back(name);
      return true;
    }
  };
  std::vector<std::string> names;
  Storage().GetObjectListCB(prefix.c_str(), Collect::Add, &names, nullptr, 0, nullptr);
  // Sorting lets tests compare names without depending on the order a back end lists them in.
  std::sort(names.begin(), names.end());
  return names;
}

bool DiskTest::HasObject(const std::string& name) { return Storage().CheckObjectExists(name.c_str()); }
