// Shared by the tests of the online-disk base: a stand-in of the service's per-disk
// manager that creates, configures and shuts disks down as the service does, a recorder
// of change notices, data sources and sinks over strings, and a fixture that runs a test
// against the plain test format on a bucket in memory, on s3rver and on the Cloud Files
// stand-in (with the gateway stand-in).
// Fixtures and helpers run on the test thread; recorders, sources and sinks may be used by
// any thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/GlobalConfig.h"
#include "disk/base/KestrelDiskBase.h"
#include "disk/vocabulary/FileChangeEvent.h"
#include "net/http/RateLimiter.h"
#include "tests/disk/support/AdvDisk.h"
#include "tests/disk/support/PlainDisk.h"
#include "tests/net/support/GatewayTestSupport.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/RecordingActivityLog.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

// The settings root of a test: one stored account (S3rver's keys) and a caches folder of
// its own. Disks added with AddDisk belong to it.
class TestSettings {
 public:
  // cacheFolder: an existing caches folder (of another process of the test) instead of
  // a new one.
  explicit TestSettings(const std::string& cacheFolder = "");
  BucketConfig& AddDisk(const std::string& bucketName);
  // A Cloud Files disk on the stand-in's container, reached with the login ticket (which
  // the stand-in takes as token) and copying through the shared gateway stand-in.
  BucketConfig& AddCFDisk(const std::string& container);
  GlobalConfig& Root() { return root_; }
  const std::string& CacheFolder() const { return folder_; }

 private:
  // Only when no folder was given: a process killed by its test leaves nothing behind.
  std::unique_ptr<TempDir> cache_;
  std::string folder_;
  GlobalConfig root_;
};

// What the service's per-disk manager does with a disk: create it, configure it with the
// signer and reporter of its account, give it the activity log and the rate limiters;
// on a failure shut it down and delete it. Stop shuts it down and deletes it.
class BucketManagerStandIn {
 public:
  using Factory = std::function<KestrelDiskBase*(const BucketConfig& config)>;

  explicit BucketManagerStandIn(Factory factory) : factory_(std::move(factory)) {}
  ~BucketManagerStandIn() { Stop(); }
  BucketManagerStandIn(const BucketManagerStandIn&) = delete;
  BucketManagerStandIn& operator=(const BucketManagerStandIn&) = delete;

  KestrelDiskBase& Start(BucketConfig& config, S3RequestSigner* signer = nullptr,
                         BandwidthReporter* reporter = nullptr);
  void Stop();
  // A change notice of another computer: the disk drops what it cached, then its
  // observers hear of it.
  void ApplyRemoteChange(const FileChangeEvent& event);

  KestrelDiskBase* Disk() { return disk_.get(); }
  RecordingActivityLog& Log() { return log_; }
  RateLimiterPair& Limiters() { return limiters_; }

 private:
  Factory factory_;
  RecordingActivityLog log_;
  RateLimiterPair limiters_;
  std::unique_ptr<KestrelDiskBase> disk_;
};

// Every change notice a disk posts.
class RecordingChangeObserver : public FileChangeObserver {
 public:
  void Notify(int cookie, std::unique_ptr<FileChangeEvent> event) override;
  std::vector<FileChangeEvent> Events() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<FileChangeEvent> events_;  // guarded by lock_
};

// A DiskDataSource over a string (the request bodies' own), and a DiskDataCallback that
// appends to one.
using StringSource = MemoryBody;
struct StringSink {
  static void Write(const char* bytes, int length, HTTPDataReceivedContext& context);
  std::string data;
  int64_t totalLength = -1;
};

// count bytes of a repeating pattern that differs from offset to offset.
std::string TestBytes(size_t count, int seed = 0);
// Packed attributes ("name\0value\0..."), from pairs.
CStr Attributes(const std::vector<std::pair<std::string, std::string>>& pairs);

// The disk under test: a format (the plain test format, or format 2.0) on a back end.
enum class Backend { kMemory, kS3, kCF, kFormat20Memory, kFormat20S3, kFormat20CF };
std::string BackendName(const ::testing::TestParamInfo<Backend>& info);
inline bool InMemory(Backend backend) { return backend == Backend::kMemory || backend == Backend::kFormat20Memory; }
inline bool OnCloudFiles(Backend backend) { return backend == Backend::kCF || backend == Backend::kFormat20CF; }
inline bool IsFormat20(Backend backend) {
  return backend == Backend::kFormat20Memory || backend == Backend::kFormat20S3 || backend == Backend::kFormat20CF;
}

// A disk of the backend's format, started through the BucketManagerStandIn, on a bucket
// in memory, on s3rver or on the Cloud Files stand-in (a new bucket per test).
class DiskTest : public NetTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the disk of config_ (the caller may change the settings before).
  KestrelDiskBase& StartDisk();
  KestrelDiskBase& Disk() { return *manager_->Disk(); }
  PlainFormat& Format() { return static_cast<PlainFormat&>(*manager_->Disk()); }
  BaseStorageRequest& Storage() { return *Bulk().StorageRequest(); }
  // The memory disk's parts (Backend::kMemory only).
  PlainMemoryDisk& MemoryDisk() { return static_cast<PlainMemoryDisk&>(*manager_->Disk()); }
  // The bucket in memory of either format, and its gateway (InMemory backends only).
  LockingStorageRequest<MemoryStorageRequest>& MemoryStorage();
  MemoryGateway& MemoryBucketGateway();
  KestrelDiskBulk& Bulk() { return static_cast<KestrelDiskBulk&>(*manager_->Disk()); }
  // Replaces the file's content in storage behind the caches' back, as another computer
  // would (an existing file of either format).
  void ReplaceInStorage(const std::string& path, const std::string& data);
  // A fresh disk object on the same storage: on S3 and Cloud Files the disk is shut
  // down, its cache folder removed and a new disk started; in memory (the bucket belongs
  // to the disk) only its caches are emptied.
  void Reopen();
  // Raw objects of the bucket: stored as given, and every name (sorted).
  void PutObject(const std::string& name, const std::string& data);
  std::vector<std::string> ObjectNames(const std::string& prefix = "");
  bool HasObject(const std::string& name);
  RecordingActivityLog& Log() { return manager_->Log(); }

  void Write(const std::string& path, const std::string& data, bool noCache = false);
  std::string Read(const std::string& path, bool noCache = false);
  void MakeDirectory(const std::string& path);
  // "name" of every entry of the directory, in listing order.
  std::vector<std::string> List(const std::string& path);

  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
  RecordingChangeObserver observer_;
  bool useKeyFile_ = false;  // of the disk StartDisk makes
  // The disk StartDisk makes; empty: the backend's own (DiskFactory).
  BucketManagerStandIn::Factory factory_;
};

// A disk on S3 or Cloud Files whose retries do not pause.
template <class Disk>
Disk* WithoutPauses(Disk* disk) {
  disk->SetRetrySleeper([](int) {});
  disk->Storage().HTTP().SetRetrySleeper([](int) {});
  disk->Storage().SetPauseSleeper([](int) {});
  disk->Gateway().HTTP().SetRetrySleeper([](int) {});
  disk->Gateway().SetPauseSleeper([](int) {});
  return disk;
}

// The disk factory of a backend: a plain disk, on S3 without pauses between retries.
BucketManagerStandIn::Factory PlainDiskFactory(Backend backend, bool useKeyFile);
// The factory of any backend (useKeyFile: plain disks only; format 2.0 always has one).
BucketManagerStandIn::Factory DiskFactory(Backend backend, bool useKeyFile);
// A new bucket on the shared s3rver (the S3 endpoint pointed at it first).
std::string NewS3rverBucket();
// A new container on the shared Cloud Files stand-in (pointed at first, the test CA
// trusted, the gateway ticket a valid token).
std::string NewCloudFilesContainer();
