#include "tests/net/support/S3TestSupport.h"

#include <atomic>

#include "net/http/KestrelHosts.h"

void PointS3At(int port, const char* ns) {
  // Changes a copy of the current settings and sets it back whole, so the values NetTest::SetUp
  // put there for other hosts survive; that is why the fixtures call it first.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.s3UseHTTPS = false;
  hosts.s3Host = "s3.localhost";
  hosts.s3Port = port;
  hosts.s3XmlNamespace = ns;
  KestrelHosts::Set(hosts);
}

std::unique_ptr<S3Request> NewS3Request(const std::string& name, bool pathStyle, const char* accessKey) {
  auto request = std::make_unique<S3Request>();
  request->SetCredentials(accessKey, S3rverPeer::kSecretKey);
  request->HTTP().SetRetrySleeper([](int) {});
  request->SetPauseSleeper([](int) {});
  request->SetBucket(name.c_str(), pathStyle);
  return request;
}

S3rverPeer& SharedS3rver() {
  static const std::unique_ptr<S3rverPeer> peer = std::make_unique<S3rverPeer>();
  return *peer;
}

void S3rverTest::SetUp() {
  NetTest::SetUp();
  // No namespace named, as in production: s3rver's replies are read in their own.
  PointS3At(SharedS3rver().Port(), "");
}

std::string S3rverTest::NewBucket() {
  static std::atomic<int> serial{0};
  const std::string name = "bucket-" + std::to_string(++serial);
  NewS3Request("")->CreateAndSetBucket(name.c_str(), nullptr);
  return name;
}

std::unique_ptr<HttpStandin> S3StandinTest::standin_;

void S3StandinTest::SetUpTestSuite() { standin_ = std::make_unique<HttpStandin>(); }

void S3StandinTest::TearDownTestSuite() { standin_.reset(); }

void S3StandinTest::SetUp() {
  NetTest::SetUp();
  standin_->Clear();
  PointS3At(standin_->Port(), kS3Namespace);
}

RecordingSigner::RecordingSigner(const char* secret) { own_.SetCredentials("", secret); }

void RecordingSigner::SignRequest(int bucketID, const char* accessKey, const char* stringToSign,
                                  const char* requestPath, char signature[kS3SignatureBufferSize]) {
  std::lock_guard<std::mutex> lock(lock_);
  strings_.emplace_back(stringToSign);
  paths_.emplace_back(requestPath ? requestPath : "");
  // Thrown only after both lists have grown, so a failed signing is still recorded and Strings()
  // and Paths() keep matching indexes.
  if (failure_) throw KDException(*failure_);
  own_.SignRequest(bucketID, accessKey, stringToSign, requestPath, signature);
}

std::vector<std::string> RecordingSigner::Strings() const {
  std::lock_guard<std::mutex> lock(lock_);
  return strings_;
}

std::vector<std::string> RecordingSigner::Paths() const {
  std::lock_guard<std::mutex> lock(lock_);
  return paths_;
}

// The failure stays set: every later SignRequest throws a new copy of it.
void RecordingSigner::FailWith(const KDException& e) {
  std::lock_guard<std::mutex> lock(lock_);
  failure_ = std::make_unique<KDException>(e);
}
