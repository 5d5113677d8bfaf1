/*
 * Lets the conformance tests run the same steps against S3 and Cloud Files through one interface.
 * A test takes a back end from StorageBackends(), has it point the host settings at its peer, and
 * then asks it for a bucket and for requests on that bucket. Refused requests name the bucket they
 * are given but carry credentials the peer rejects.
 */
#include "tests/net/support/StorageBackends.h"

#include <atomic>

#include "net/storage/CFRequest.h"
#include "net/storage/S3Request.h"
#include "tests/net/support/CFTestSupport.h"
#include "tests/net/support/S3TestSupport.h"

namespace {

std::string UniqueName(const char* stem) {
  // One counter serves both back ends: if S3 takes conformance-1, Cloud Files gets conformance-2
  // next.
  static std::atomic<int> serial{0};
  return std::string(stem) + std::to_string(++serial);
}

class S3Backend : public StorageBackend {
 public:
  std::string Name() const override { return "S3"; }
  void PointHosts() override { PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace); }
  std::string NewBucket() override {
    const std::string name = UniqueName("conformance-");
    NewS3Request("")->CreateAndSetBucket(name.c_str(), nullptr);
    return name;
  }
  std::unique_ptr<BaseStorageRequest> NewRequest(const std::string& bucket) override { return NewS3Request(bucket); }
  std::unique_ptr<BaseStorageRequest> RefusedRequest(const std::string& bucket) override {
    // Only the access key differs from NewRequest; the secret is the working one.
    return NewS3Request(bucket, true, "NOSUCHACCESSKEY");
  }
  int RefusedStatus() const override { return 403; }
  bool CopyServerSide(BaseStorageRequest& request, const std::string& from, const std::string& to) override {
    // The cast is unchecked, so request must be one this back end made.
    static_cast<S3Request&>(request).CopyFile(from.c_str(), to.c_str(), nullptr, nullptr, nullptr, nullptr);
    return true;
  }
};

// Keeps the base class's CopyServerSide, which answers false without touching the request.
class CloudFilesBackend : public StorageBackend {
 public:
  std::string Name() const override { return "CloudFiles"; }
  void PointHosts() override { PointCloudFilesAtStandin(); }
  std::string NewBucket() override {
    const std::string name = UniqueName("conformance-");
    NewCFRequest(name);
    return name;
  }
  std::unique_ptr<BaseStorageRequest> NewRequest(const std::string& bucket) override { return NewCFRequest(bucket); }
  std::unique_ptr<BaseStorageRequest> RefusedRequest(const std::string& bucket) override {
    auto request = NewCFRequest();
    request->SetStorageEndpoint(SharedCloudFiles().Host().append("/v1/AUTH_").append(kCFUser).c_str(), "bogus", false);
    request->SetBucket(bucket.c_str(), true);
    return request;
  }
  int RefusedStatus() const override { return 401; }
};

}  // namespace

std::vector<StorageBackend*> StorageBackends() {
  // Function statics, so each call answers the same two pointers; callers must not delete them.
  static S3Backend s3;
  static CloudFilesBackend cloudFiles;
  return {&s3, &cloudFiles};
}
