// Shared by the per-disk manager's tests: a fixture that runs BucketManagers on format 2.0
// disks of s3rver (behind the fault proxy, one folder of a "kd2-" bucket per test) with
// the online-check stand-in and a wall clock the test sets, and a recording owner.
// Fixtures run on the test thread; the owner may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/BucketConfig.h"
#include "service/bucket/BucketManager.h"
#include "service/bucket/BucketManagerOwner.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingActivityLog.h"

// Records what the per-disk manager asks of its owner; a save records the disk's
// blockBackupGUID at that moment (what the saved settings say).
class RecordingOwner : public BucketManagerOwner {
 public:
  void RegisterDiskWithMonitor(BucketManager*) override { registered++; }
  void UnregisterDiskWithMonitor(BucketManager*) override { unregistered++; }
  void SaveConfig(bool allowInteraction) override;
  std::vector<std::string> SavedGUIDs();

  BucketConfig* config = nullptr;
  std::atomic<int> registered{0};
  std::atomic<int> unregistered{0};

 private:
  std::mutex lock_;
  std::vector<std::string> saved_;  // guarded by lock_
};

class BucketManagerTest : public S3rverTest {
 protected:
  static constexpr int64_t kStart = 1700000000;

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A per-disk manager of config_ (not started) on the test's clock, without retry pauses.
  std::unique_ptr<BucketManager> NewManager();
  // NewManager, started into manager_.
  BucketManager& Start();
  void Stop();
  // The online-check stand-in answers OK, or fails; online: the process's checker is
  // asked afresh so that it knows.
  void SetOnline(bool online);
  // Requests the online-check stand-in has seen.
  int Probes();

  static FaultProxy& Proxy() { return *proxy_; }
  // The write-back thread's pauses for managers made from now on (none: real sleeps).
  BucketManager::WriteBackSleeper writeBackSleeper_;
  static HttpStandin& Check() { return check_->Standin(); }

  std::atomic<int64_t> now_{kStart};
  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  RecordingOwner owner_;
  RecordingActivityLog log_;
  RateLimiterPair limiters_;
  std::unique_ptr<BucketManager> manager_;

 private:
  static inline std::unique_ptr<FaultProxy> proxy_;
  static inline std::unique_ptr<OnlineCheckStandin> check_;
};

// The bucket of every test's disk folder.
constexpr const char* kDiskBucket = "kd2-0123456789abcdef0123456789abcdef-us";
