// Shared by the network tests: a fixture that keeps every request of the process on
// 127.0.0.1 and leaves the process-wide online checker idle after each test, and small
// helpers for stand-in replies. Used from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/KDException.h"
#include "net/storage/BaseStorageRequest.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ServiceStandin.h"

class NetTest : public ::testing::Test {
 protected:
  // Points the online-check host at a closed loopback port (so a transport failure's
  // retry thread never leaves the machine).
  void SetUp() override;
  // Stops the online checker's thread, restores the host settings and the debug level.
  void TearDown() override;
};

// A NetTest with one plain HttpStandin for the whole suite, cleared before each test.
class StandinNetTest : public NetTest {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<HttpStandin>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    NetTest::SetUp();
    server_->Clear();
  }
  // "127.0.0.1:<port>" of the stand-in.
  static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }

  static inline std::unique_ptr<HttpStandin> server_;
};

// A NetTest with the test CA and one HTTPS HttpStandin for the whole suite; before each
// test the stand-in is cleared and the CA trusted.
class TLSStandinNetTest : public NetTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  // The extra CA bundle of every HTTPS client ("" for none).
  static void TrustBundle(const std::string& path);
  static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }

  static inline std::unique_ptr<TestCA> ca_;
  static inline std::unique_ptr<HttpStandin> server_;
};

// The test program's test CA, made on first use, and trust in it for HTTPS requests.
const TestCA& SharedTestCA();
void TrustTestCA();

// Percent-encodes every byte but letters and digits (for stand-in query values).
std::string QueryEscape(const std::string& text);

// The code of the KDException that body throws; 0 when it throws none.
template <class F>
int ThrownCode(F&& body, KDException* caught = nullptr) {
  try {
    body();
  } catch (const KDException& e) {
    if (caught) *caught = e;
    return e.code;
  }
  return 0;
}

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
std::string PutObject(BaseStorageRequest& request, const std::string& name, const std::string& data,
                      const char* extraHeaders = nullptr);
// Reads name from offset into sink.
int64_t ReadObject(BaseStorageRequest& request, const std::string& name, ReadSink& sink, int64_t offset = 0);
std::string HexMD5(const std::string& data);
// The names of a list's records; deletes the list and its records.
std::vector<std::string> TakeNames(KestrelList<KFoundFile, KNullMutex, 0>* list);

// One entry a listing reported.
struct ListedEntry {
  FoundObjectType type;
  std::string name;
  int64_t size;
  int64_t time;
  std::string etag;
};

// Collects a listing's entries (an ObjectListCallback with the collector as user data);
// answers false at entry number stopAt (1-based; 0 never).
struct ListingCollector {
  std::vector<ListedEntry> entries;
  size_t stopAt = 0;

  static bool Add(FoundObjectType type, const char* name, int64_t size, int64_t time, const char* etag, void* self);
  std::vector<std::string> Names() const;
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
// The requests of a stand-in's record list (the JSON of /control/requests).
std::vector<SeenRequest> ParseSeenRequests(const std::string& json);
inline std::vector<SeenRequest> SeenRequests(HttpStandin& standin) { return ParseSeenRequests(standin.RequestsJSON()); }
inline std::vector<SeenRequest> SeenRequests(ServiceStandin& standin) {
  return ParseSeenRequests(standin.RequestsJSON());
}
