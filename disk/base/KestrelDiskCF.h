// KestrelDiskCF: binds a format (format 2.0, KestrelDiskAdv) to Cloud Files: it owns the
// disk's name-locking Cloud Files request and its Cloud Files gateway request (whose
// server-side copies go through the gateway), names user metadata "X-Object-Meta-", and
// configures both for the disk's container (docs/online-disk.md, "Binding to storage").
//
// The disk's accessKey setting is its storage URL and the account's login ticket its
// storage token. On the provider's internal network (the useServiceNet setting) the
// gateway's resumable uploads and delta updates are not used.
//
// Threads: as KestrelDiskBulk; Configure belongs to the disk's owner, once.
#pragma once

#include "config/BucketConfig.h"
#include "disk/base/LockingStorageRequest.h"
#include "net/gateway/CFKestrelServerRequest.h"
#include "net/storage/CFRequest.h"

class BandwidthReporter;
class KestrelServerRequest;
class S3RequestSigner;

constexpr const char* kCFMetadataPrefix = "X-Object-Meta-";

// Configure's checks of the settings and its set-up of the two requests for Cloud Files:
// storage URL ("Missing Access Key") and login ticket ("Missing Login Ticket") present, a
// bucket name that may become a folder name, proxy, socket buffers, the storage endpoint
// (ConfigureCFEndpoint), bandwidth reporter, gateway ticket and host, then the container,
// which must exist ("xBucketNotFound").
void ConfigureCFRequests(BucketConfig& config, CFRequest& storage, KestrelServerRequest& gateway,
                         BandwidthReporter* reporter);
// Points storage at the disk's storage URL with the login ticket as token, over the
// internal network when useServiceNet is on.
void SetCFEndpoint(const BucketConfig& config, CFRequest& storage);
// With useServiceNet on, turns uploadResume and deltaUpdates off (marked modified).
void ApplyServiceNetRule(BucketConfig& config);
// After re-applied settings: a changed useServiceNet moves the endpoint and applies the
// rule.
void ApplyCFServiceNetChange(BucketConfig& config, CFRequest& storage);

template <class Format>
class KestrelDiskCF : public Format {
 public:
  KestrelDiskCF() {
    this->SetStorageRequests(&storage_, &gateway_);
    this->SetFastCopy(true);
  }
  // The threads that reach the requests stop before the requests go.
  ~KestrelDiskCF() override { this->StopThreads(); }

  // The signer is not used: Cloud Files requests carry the storage token.
  void Configure(BucketConfig* config, S3RequestSigner*, BandwidthReporter* reporter) override {
    this->CheckNotConfigured();
    KD_ASSERT(config);
    ConfigureCFRequests(*config, storage_, gateway_, reporter);
    this->FinishConfigure(config);
  }

  // The format's, then a changed useServiceNet: the endpoint anew and the service-net rule.
  void ApplySettings(BucketConfig* config) override {
    Format::ApplySettings(config);
    ApplyCFServiceNetChange(*config, storage_);
  }

  // A new login ticket is the gateway's and the storage token.
  void SetLoginTicket() override {
    Format::SetLoginTicket();
    if (const BucketConfig* config = this->Config()) SetCFEndpoint(*config, storage_);
  }

  const char* GetMetadataPrefix() override { return kCFMetadataPrefix; }

  LockingStorageRequest<CFRequest>& Storage() { return storage_; }
  CFKestrelServerRequest& Gateway() { return gateway_; }

 private:
  LockingStorageRequest<CFRequest> storage_;
  CFKestrelServerRequest gateway_;
};
