// KestrelDiskS3: binds a format (KestrelDiskBulk for the one-object-per-file formats,
// KestrelDiskAdv for format 2.0) to Amazon S3: it owns the disk's name-locking S3 request
// and its S3 gateway request, names user metadata "x-amz-meta-", and configures both for
// the disk's bucket (docs/online-disk.md, "Binding to storage").
//
// Threads: as KestrelDiskBulk; Configure belongs to the disk's owner, once.
#pragma once

#include "disk/base/LockingStorageRequest.h"
#include "net/gateway/S3KestrelServerRequest.h"
#include "net/storage/S3Request.h"

class BandwidthReporter;
class BucketConfig;
class KestrelServerRequest;
class S3RequestSigner;

constexpr const char* kS3MetadataPrefix = "x-amz-meta-";

// Configure's checks of the settings and its set-up of the two requests for S3: keys
// present and at most 100 characters (the secret may be missing with a signer), a bucket
// name that fits ("Online disk name too long") and may become a folder name, proxy,
// encryption, socket buffers, credentials, signer, bandwidth reporter, gateway ticket
// and host, then the bucket (which must exist unless a signer stands in for the keys:
// "xBucketNotFound").
void ConfigureS3Requests(BucketConfig& config, S3Request& storage, KestrelServerRequest& gateway,
                         S3RequestSigner* signer, BandwidthReporter* reporter);

// GatewayRequest is S3KestrelServerRequest or a class derived from it (tests).
template <class Format, class GatewayRequest = S3KestrelServerRequest>
class KestrelDiskS3 : public Format {
 public:
  KestrelDiskS3() { this->SetStorageRequests(&storage_, &gateway_); }
  // The threads that reach the requests stop before the requests go.
  ~KestrelDiskS3() override { this->StopThreads(); }

  void Configure(BucketConfig* config, S3RequestSigner* signer, BandwidthReporter* reporter) override {
    this->CheckNotConfigured();
    KD_ASSERT(config);
    ConfigureS3Requests(*config, storage_, gateway_, signer, reporter);
    this->FinishConfigure(config);
  }

  const char* GetMetadataPrefix() override { return kS3MetadataPrefix; }

  LockingStorageRequest<S3Request>& Storage() { return storage_; }
  GatewayRequest& Gateway() { return gateway_; }

 private:
  LockingStorageRequest<S3Request> storage_;
  GatewayRequest gateway_;
};
