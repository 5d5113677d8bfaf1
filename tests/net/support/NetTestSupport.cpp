#include "tests/net/support/NetTestSupport.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/base/KestrelSetting.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"

namespace {

void PointHostsAtLoopback() {
  // Every test starts from the default host settings (a test may change one, such as the
  // head of an error body kept), with the online check on a closed port.
  KestrelHosts::Set(KestrelHostSettings());
  // Has to follow the reset above, which replaces the host settings as a whole.
  UseClosedOnlineCheckHost();
  // The maker's report and event services, in programs that link them.
  for (const char* name : {"backupEventHost", "backupReportHost"}) {
    if (KestrelSetting* setting = KestrelSetting::Find(name))
      setting->Set(CStr::Format("127.0.0.1:%d", FreeLoopbackPort()).c_str());
  }
}

// Also for tests outside a NetTest fixture: no request of a test program leaves the
// machine, and the online checker is stopped before the program ends.
class LoopbackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { PointHostsAtLoopback(); }
  void TearDown() override { KestrelOnlineCheck::ResetGlobal(); }
};

// The initializer runs before main, which registers the environment in each program that links
// this code. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new LoopbackEnvironment);

}  // namespace

void NetTest::SetUp() { PointHostsAtLoopback(); }

void NetTest::TearDown() {
  // The checker is stopped first, so that it does not run on while the hosts change.
  KestrelOnlineCheck::ResetGlobal();
  PointHostsAtLoopback();
  // A test may have changed the level; the next one starts from 3 again.
  SetDebugLevel(3);
}

// One CA and one server serve the whole suite. The server is handed a plain pointer to the CA, so
// the CA is made first and, in TearDownTestSuite, released last.
void TLSStandinNetTest::SetUpTestSuite() {
  ca_ = std::make_unique<TestCA>();
  server_ = std::make_unique<HttpStandin>(HttpStandinOptions{ca_.get(), false, ""});
}

void TLSStandinNetTest::TearDownTestSuite() {
  server_.reset();
  ca_.reset();
}

void TLSStandinNetTest::SetUp() {
  NetTest::SetUp();
  server_->Clear();
  // Comes after NetTest::SetUp, whose reset would drop the bundle again.
  TrustBundle(ca_->CAFile());
}

void TLSStandinNetTest::TrustBundle(const std::string& path) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.extraCABundle = path.c_str();
  KestrelHosts::Set(hosts);
}

const TestCA& SharedTestCA() {
  static const std::unique_ptr<TestCA> ca = std::make_unique<TestCA>();
  return *ca;
}

void TrustTestCA() {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.extraCABundle = SharedTestCA().CAFile().c_str();
  KestrelHosts::Set(hosts);
}

std::string QueryEscape(const std::string& text) {
  std::string out;
  // unsigned char matters twice: std::isalnum is undefined for negative values, and a signed 0xC3
  // would print as FFFFFFC3. Whatever is not alphanumeric is escaped, so "a b" becomes "a%20b" and
  // "-" becomes "%2D".
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += char(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

bool MemoryBody::Read(char* buffer, int* count, int maximum, void* self) {
  auto* body = static_cast<MemoryBody*>(self);
  // at never passes the size, so the subtraction cannot wrap. Ten bytes read four at a time give
  // 4, 4, 2 and then 0; a count of 0 with a true answer marks the end.
  const size_t n = std::min(size_t(maximum), body->data.size() - body->at);
  std::memcpy(buffer, body->data.data() + body->at, n);
  body->at += n;
  *count = int(n);
  return true;
}

void ReadSink::OnData(const char* bytes, int length, HTTPDataReceivedContext& context) {
  static_cast<ReadSink*>(context.userData)->data.append(bytes, size_t(length));
}

// Adds one entry per call, so a test can see how often headers arrived and in what order.
void ReadSink::OnHeader(int status, int64_t totalLength, CStr, void* self) {
  auto* sink = static_cast<ReadSink*>(self);
  sink->statuses.push_back(status);
  sink->totals.push_back(totalLength);
}

// Returns the etag the back end gave. A refused write leaves as a KDException, which the tests
// catch by its code.
std::string PutObject(BaseStorageRequest& request, const std::string& name, const std::string& data,
                      const char* extraHeaders) {
  MemoryBody body(data);
  CStr etag;
  request.WriteFile(name.c_str(), int64_t(data.size()), MemoryBody::Read, &body, false, extraHeaders, &etag);
  return std::string(etag.View());
}

// Returns the object's modification time. The bytes are added to what the sink already holds, so
// use a fresh one to compare a single read.
int64_t ReadObject(BaseStorageRequest& request, const std::string& name, ReadSink& sink, int64_t offset) {
  return request.ReadFile(name.c_str(), ReadSink::OnData, ReadSink::OnHeader, &sink, offset);
}

std::string HexMD5(const std::string& data) {
  MD5Hasher hasher;
  hasher.Update(data.data(), data.size());
  unsigned char digest[16];
  hasher.Final(digest);
  return std::string(HexEncode(digest, sizeof digest).View());
}

// Takes over the list: it deletes each entry and then the list itself, so the caller must not
// touch it afterwards. list must not be null.
std::vector<std::string> TakeNames(KestrelList<KFoundFile, KNullMutex, 0>* list) {
  std::vector<std::string> names;
  while (KFoundFile* found = list->PopFirst()) {
    names.emplace_back(found->fileName);
    delete found;
  }
  delete list;
  return names;
}

bool ListingCollector::Add(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag,
                           void* self) {
  auto* c = static_cast<ListingCollector*>(self);
  c->entries.push_back({type, name, size, time, etag});
  // False stops the listing. The entry is already stored, so the size is at least 1 here and a
  // stopAt of 0 never matches.
  return c->entries.size() != c->stopAt;
}

std::vector<std::string> ListingCollector::Names() const {
  std::vector<std::string> names;
  for (const ListedEntry& e : entries) names.push_back(e.name);
  return names;
}

std::string SeenRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // HTTP header names ignore case. The first match wins, and an absent header gives the same ""
    // as an empty one.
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
    // A backslash that is the last character has nothing to escape and is kept as it stands.
    if (json[at] != '\\' || at + 1 >= json.size()) {
      out += json[at];
      continue;
    }
    const char escaped = json[++at];
    if (escaped == 'u' && at + 4 < json.size()) {
      out += char(std::strtol(json.substr(at + 1, 4).c_str(), nullptr, 16));  // Latin-1 is all we send
      at += 4;
    } else {
      // Apart from n, r and t, the escaped character stands for itself, which covers \" and \\.
      out += escaped == 'n' ? '\n' : escaped == 'r' ? '\r' : escaped == 't' ? '\t' : escaped;
    }
  }
  at++;
  return out;
}

// The string after `"key": ` from `at` on; "" when the key does not come before `end`.
std::string ValueOf(const std::string& json, const std::string& key, size_t at, size_t end) {
  const size_t found = json.find("\"" + key + "\": \"", at);
  // A hit beyond end belongs to the next record and must not be credited to this one.
  if (found == std::string::npos || found > end) return std::string();
  // Lands on the opening quote of the value: two quotes, a colon and a space surround the key, so
  // "path" gives found + 8.
  size_t value = found + key.size() + 4;
  return ReadJSONString(json, value);
}

}  // namespace

std::vector<SeenRequest> ParseSeenRequests(const std::string& json) {
  // A list of {"method": ..., "path": ..., "headers": [[name, value] ...], ..., "body": base64}.
  std::vector<SeenRequest> seen;
  // Quotes inside JSON strings are escaped, so this text cannot turn up within a path or header
  // value and split a record.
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
      // 12 is the length of the text just found, which leaves h at the first pair or at the
      // closing bracket of an empty list.
      h += 12;
      while (h < end && json.compare(h, 2, "[\"") == 0) {
        // Steps over the bracket, as ReadJSONString needs to start on the quote. For ["Host", "x"]
        // it then stops behind "Host", skips the comma and space, and reads "x".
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
    // After the last record next is npos, which ends the loop.
    at = next;
  }
  return seen;
}
