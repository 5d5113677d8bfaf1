#include "tests/net/S3TestSupport.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/files/KFoundFile.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/crypto/MD5Hasher.h"
#include "net/KestrelHosts.h"

void PointS3At(int port, const char* ns) {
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
  PointS3At(SharedS3rver().Port(), S3rverPeer::kXmlNamespace);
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

bool MemoryBody::Read(char* buffer, int* count, int maximum, void* self) {
  auto* body = static_cast<MemoryBody*>(self);
  const size_t n = std::min(size_t(maximum), body->data.size() - body->at);
  std::memcpy(buffer, body->data.data() + body->at, n);
  body->at += n;
  *count = int(n);
  return true;
}

void ReadSink::OnData(const char* bytes, int length, HTTPDataReceivedContext& context) {
  static_cast<ReadSink*>(context.userData)->data.append(bytes, size_t(length));
}

void ReadSink::OnHeader(int status, int64_t totalLength, CStr, void* self) {
  auto* sink = static_cast<ReadSink*>(self);
  sink->statuses.push_back(status);
  sink->totals.push_back(totalLength);
}

std::string PutObject(S3Request& request, const std::string& name, const std::string& data, const char* extraHeaders) {
  MemoryBody body(data);
  CStr etag;
  request.WriteFile(name.c_str(), int64_t(data.size()), MemoryBody::Read, &body, false, extraHeaders, &etag);
  return std::string(etag.View());
}

int64_t ReadObject(S3Request& request, const std::string& name, ReadSink& sink, int64_t offset) {
  return request.ReadFile(name.c_str(), ReadSink::OnData, ReadSink::OnHeader, &sink, offset);
}

std::string HexMD5(const std::string& data) {
  MD5Hasher hasher;
  hasher.Update(data.data(), data.size());
  unsigned char digest[16];
  hasher.Final(digest);
  return std::string(HexEncode(digest, sizeof digest).View());
}

std::vector<std::string> TakeNames(KestrelList<KFoundFile, KNullMutex, 0>* list) {
  std::vector<std::string> names;
  while (KFoundFile* found = list->PopFirst()) {
    names.emplace_back(found->fileName);
    delete found;
  }
  delete list;
  return names;
}

RecordingSigner::RecordingSigner(const char* secret) { own_.SetCredentials("", secret); }

void RecordingSigner::SignRequest(int bucketID, const char* accessKey, const char* stringToSign,
                                  const char* requestPath, char signature[kS3SignatureBufferSize]) {
  std::lock_guard<std::mutex> lock(lock_);
  strings_.emplace_back(stringToSign);
  paths_.emplace_back(requestPath ? requestPath : "");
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

void RecordingSigner::FailWith(const KDException& e) {
  std::lock_guard<std::mutex> lock(lock_);
  failure_ = std::make_unique<KDException>(e);
}

std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::string();
}

namespace {

// Reads the JSON string that starts at the quote at `at`; leaves `at` behind it.
std::string ReadJSONString(const std::string& json, size_t& at) {
  std::string out;
  if (at >= json.size() || json[at] != '"') return out;
  for (at++; at < json.size() && json[at] != '"'; at++) {
    if (json[at] != '\\' || at + 1 >= json.size()) {
      out += json[at];
      continue;
    }
    const char escaped = json[++at];
    if (escaped == 'u' && at + 4 < json.size()) {
      out += char(std::strtol(json.substr(at + 1, 4).c_str(), nullptr, 16));  // Latin-1 is all we send
      at += 4;
    } else {
      out += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
    }
  }
  at++;
  return out;
}

// The string after `"key": ` from `at` on; "" when the key does not come before `end`.
std::string ValueOf(const std::string& json, const std::string& key, size_t at, size_t end) {
  const size_t found = json.find("\"" + key + "\": \"", at);
  if (found == std::string::npos || found > end) return std::string();
  size_t value = found + key.size() + 4;
  return ReadJSONString(json, value);
}

}  // namespace

std::vector<SeenRequest> SeenRequests(HttpStandin& standin) { return ParseSeenRequests(standin.RequestsJSON()); }

std::vector<SeenRequest> ParseSeenRequests(const std::string& json) {
  // A list of {"method": ..., "path": ..., "headers": [[name, value] ...], ..., "body": base64}.
  std::vector<SeenRequest> seen;
  const std::string recordStart = "{\"method\": ";
  for (size_t at = json.find(recordStart); at != std::string::npos;) {
    const size_t next = json.find(recordStart, at + 1);
    const size_t end = next == std::string::npos ? json.size() : next;
    SeenRequest r;
    r.method = ValueOf(json, "method", at, end);
    r.path = ValueOf(json, "path", at, end);
    r.body = std::string(Base64Decode(ValueOf(json, "body", at, end).c_str()).View());
    size_t h = json.find("\"headers\": [", at);
    if (h != std::string::npos && h < end) {
      h += 12;
      while (h < end && json.compare(h, 2, "[\"") == 0) {
        h++;
        std::string name = ReadJSONString(json, h);
        h += 2;  // ", "
        std::string value = ReadJSONString(json, h);
        r.headers.emplace_back(std::move(name), std::move(value));
        h++;  // ']'
        if (json.compare(h, 2, ", ") == 0) h += 2;
      }
    }
    seen.push_back(std::move(r));
    at = next;
  }
  return seen;
}
