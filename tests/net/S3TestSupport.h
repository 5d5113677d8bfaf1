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

#include "net/S3Request.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/S3rverPeer.h"

// Production's listing namespace (what the stand-in's documents carry).
constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// Points the S3 endpoint at http://s3.localhost:port (libcurl takes *.localhost to
// loopback, so "<bucket>.s3.localhost" reaches the same server) expecting listings in
// the namespace ns.
void PointS3At(int port, const char* ns);

// A new request with these credentials on name, its retry pauses skipped.
std::unique_ptr<S3Request> NewS3Request(const std::string& name, bool pathStyle = true,
                                        const char* accessKey = S3rverPeer::kAccessKey);

// The test program's s3rver, started on first use and stopped at exit.
S3rverPeer& SharedS3rver();

// The S3 endpoint at the shared s3rver.
class S3rverTest : public NetTest {
 protected:
  void SetUp() override;
  // A new bucket, its name unique in the program.
  static std::string NewBucket();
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

// A request body from memory (an HTTPBodySource).
struct MemoryBody {
  explicit MemoryBody(std::string bytes) : data(std::move(bytes)) {}
  static bool Read(char* buffer, int* count, int maximum, void* self);
  std::string data;
  size_t at = 0;
};

// What ReadFile delivered: the bytes and, per reply, status and total length.
struct ReadSink {
  static void OnData(const char* bytes, int length, HTTPDataReceivedContext& context);
  static void OnHeader(int status, int64_t totalLength, CStr headers, void* self);
  std::string data;
  std::vector<int> statuses;
  std::vector<int64_t> totals;
};

// Stores data as name; answers the ETag the server gave.
std::string PutObject(S3Request& request, const std::string& name, const std::string& data,
                      const char* extraHeaders = nullptr);
// Reads name from offset into sink.
int64_t ReadObject(S3Request& request, const std::string& name, ReadSink& sink, int64_t offset = 0);
std::string HexMD5(const std::string& data);
// The names of a list's records; deletes the list and its records.
std::vector<std::string> TakeNames(KestrelList<KFoundFile, KNullMutex, 0>* list);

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

// One request a stand-in recorded.
struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (any case), "" when none.
  std::string Header(const std::string& name) const;
};
std::vector<SeenRequest> SeenRequests(HttpStandin& standin);
// The same from the JSON list a stand-in's /control/requests answers.
std::vector<SeenRequest> ParseSeenRequests(const std::string& json);
