// Shared by the S3 request tests: the one s3rver of a test program, fixtures that point
// the S3 endpoint at it or at the HTTP stand-in, in-memory bodies, a read sink, a signer
// that records what it signs, and the requests a stand-in saw. Fixtures and helpers run
// on the test thread; bodies, sinks and the signer may be used by request threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/storage/S3Request.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/S3rverPeer.h"

// Production's listing namespace (what the stand-in's documents carry).
constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Points the S3 endpoint at http://s3.localhost:port (libcurl takes *.localhost to
// loopback, so "<bucket>.s3.localhost" reaches the same server) taking replies in the
// namespace ns or none (empty ns: in any namespace, the default).
void PointS3At(int port, const char* ns);

// A new request with these credentials on name, its retry pauses skipped.
std::unique_ptr<S3Request> NewS3Request(const std::string& name, bool pathStyle = true,
                                        const char* accessKey = S3rverPeer::kAccessKey);

// The test program's s3rver, started on first use and stopped at exit.
S3rverPeer& SharedS3rver();

// The S3 endpoint at the shared s3rver, no reply namespace named.
class S3rverTest : public NetTest {
 protected:
  void SetUp() override;
  // A new bucket, its name unique in the program.
  static std::string NewBucket();
};

// The fault proxy in front of the shared s3rver, and a stand-in that answers the online
// check "OK", started once per test program; both cleared before each test.
class ProxiedS3rverTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    check_ = std::make_unique<HttpStandin>();
    proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port());
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    check_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    check_->SetCheckAnswer("OK");
    proxy_->Clear();
  }

  static inline std::unique_ptr<HttpStandin> check_;
  static inline std::unique_ptr<FaultProxy> proxy_;
};

// The S3 endpoint at a stand-in shared by the suite.
class S3StandinTest : public NetTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static HttpStandin& Standin() { return *standin_; }
  static std::string Endpoint() { return "s3.localhost:" + std::to_string(standin_->Port()); }

 private:
  static std::unique_ptr<HttpStandin> standin_;
};

// Signs with a secret as S3Request does and records every string to sign and request
// path (empty for none); with a failure set, throws it instead.
class RecordingSigner : public S3RequestSigner {
 public:
  explicit RecordingSigner(const char* secret = S3rverPeer::kSecretKey);
  void SignRequest(int bucketID, const char* accessKey, const char* stringToSign, const char* requestPath,
                   char signature[kS3SignatureBufferSize]) override;
  std::vector<std::string> Strings() const;
  std::vector<std::string> Paths() const;
  void FailWith(const KDException& e);

 private:
  mutable std::mutex lock_;
  S3Request own_;                     // signs with the secret
  std::vector<std::string> strings_;  // guarded by lock_
  std::vector<std::string> paths_;    // guarded by lock_
  std::unique_ptr<KDException> failure_;
};
