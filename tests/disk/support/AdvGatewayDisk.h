// Format 2.0 disks on S3 with the storage gateway, for the tests of gateway uploads, crash
// safety and vault storage: the disk's S3 traffic passes the fault-injecting proxy in front
// of s3rver, its gateway calls go to the gateway stand-in (which reaches s3rver directly),
// and a test can have the gateway's flavour refuse block-level updates or resumes as a
// flavour that offers none does ("xNotSupported").
// Fixtures and helpers run on the test thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "disk/base/KestrelDiskS3.h"
#include "disk/base/LockingStorageRequest.h"
#include "disk/format20/KestrelDiskAdv.h"
#include "net/gateway/S3KestrelServerRequest.h"
#include "net/services/BackendOptions.h"
#include "net/storage/S3Request.h"
#include "tests/disk/support/DiskTestSupport.h"
#include "tests/net/support/GatewayTestSupport.h"
#include "tests/support/HttpStandin.h"

class RefusingS3Gateway : public S3KestrelServerRequest {
 public:
  std::atomic<bool> refuseUpdates{false};
  std::atomic<bool> refuseResumes{false};

  CStr MakeReadRequest(const char* name) override;
  CStr MakeObjectPathWithSize(const char* name, int64_t size) override;
};

// KestrelDiskAdvS3 with a RefusingS3Gateway.
using GatewayAdvS3Disk = KestrelDiskS3<KestrelDiskAdv, RefusingS3Gateway>;

// A format 2.0 disk on a new bucket of s3rver behind the fault proxy, its account allowed
// the gateway (the stand-in), started through the BucketManagerStandIn.
class AdvGatewayTest : public GatewayTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Moves the test to a new bucket and its own disk settings (stopping the disk).
  void UseNewBucket();
  // Starts the disk of config_ (the caller may change the settings before).
  GatewayAdvS3Disk& StartDisk();
  GatewayAdvS3Disk& Disk() { return static_cast<GatewayAdvS3Disk&>(*manager_->Disk()); }
  // A fresh disk object on the same bucket: the disk shut down, its cache folder removed.
  void Reopen();
  // The disk shut down and started again over the same cache folder (the same computer).
  void Restart();
  // Sets the disk password (new files encrypted; names too with encryptNames), for this
  // disk and the ones Reopen makes.
  void SetPassword(bool encryptNames);

  // Writes data as path; answers the marker handed out.
  std::string Write(const std::string& path, const std::string& data, const CStr* attributes = nullptr,
                    int64_t* bytesWritten = nullptr);
  std::string Read(const std::string& path);
  std::string Marker(const std::string& path);
  // Every object of the bucket under prefix (sorted).
  std::vector<std::string> ObjectNames(const std::string& prefix = "");
  std::string ObjectHeaders(const std::string& name);
  std::string ObjectData(const std::string& name);
  // The gateway stand-in's requests whose path begins with /kestreltools/<tool>.
  int GatewayCalls(const std::string& tool) { return GatewayCallsOf(Gateway(), tool); }
  static int GatewayCallsOf(GatewayStandin& gateway, const std::string& tool);

  static FaultProxy& Proxy() { return *proxy_; }

  TestRoot root_;
  std::unique_ptr<TestSettings> settings_;
  BucketConfig* config_ = nullptr;
  std::unique_ptr<BucketManagerStandIn> manager_;
  std::string bucket_;

 private:
  static inline std::unique_ptr<FaultProxy> proxy_;
};

constexpr const char* kTestVault = "6a0e2c1d-vault";

// The same for backup-vault storage: the backend options the disk reads ("serversidegc",
// "chunkvalidation") come from a stand-in that also answers the online check, and chunks
// of kTestVault go in and out as strings.
class AdvVaultGatewayTest : public AdvGatewayTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void TearDown() override;

  // The backend options document the disk reads from now on (the disk must be started).
  void UseOptions(const std::string& document);
  void UploadChunk(int64_t id, const std::string& content, const char* vault = kTestVault);
  std::string DownloadChunk(int64_t id, const char* vault = kTestVault);

  static inline std::unique_ptr<HttpStandin> options_;
  std::unique_ptr<BackendOptions> backendOptions_;
};
