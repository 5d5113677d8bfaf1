// Retries and resumes of the S3 requests, shown through the fault-injecting proxy in
// front of s3rver.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/storage/S3Request.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/HttpStandin.h"

namespace {

// Bytes that differ from one position to the next, so a resume at the wrong place shows.
std::string Pattern(size_t size) {
  std::string out(size, 0);
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245 + 12345;
    c = char(x >> 16);
  }
  return out;
}

// The offset of the Range header in a request head, -1 when none.
long long RangeStart(const std::string& heads, size_t index) {
  size_t at = 0;
  for (size_t i = 0; i <= index; i++) {
    at = heads.find("GET ", at + 1);
    if (at == std::string::npos) return -2;
  }
  const size_t range = heads.find("Range:bytes=", at);
  const size_t next = heads.find("GET ", at + 1);
  if (range == std::string::npos || (next != std::string::npos && range > next)) return -1;
  return std::atoll(heads.c_str() + range + 12);
}

// One bucket; `direct_` reaches s3rver itself, `request_` goes through the proxy.
class S3Faults : public S3rverTest {
 protected:
  static void SetUpTestSuite() { proxy_ = std::make_unique<FaultProxy>(SharedS3rver().Port()); }
  static void TearDownTestSuite() { proxy_.reset(); }

  void SetUp() override {
    S3rverTest::SetUp();
    proxy_->Clear();
    bucket_ = NewBucket();
    direct_ = NewS3Request(bucket_);
    PointS3At(proxy_->Port(), S3rverPeer::kXmlNamespace);
    request_ = NewS3Request(bucket_);
    request_->HTTP().SetRetrySleeper([this](int ms) { pauses_.push_back(ms); });
  }

  static std::unique_ptr<FaultProxy> proxy_;
  std::string bucket_;
  std::unique_ptr<S3Request> direct_;
  std::unique_ptr<S3Request> request_;
  std::vector<int> pauses_;
};

std::unique_ptr<FaultProxy> S3Faults::proxy_;

TEST_F(S3Faults, DownloadCutMidRangeResumesAtTheDeliveredByteAndTheMD5Matches) {
  const std::string data = Pattern(3 << 20);
  PutObject(*direct_, "big", data);
  proxy_->Add(R"([{"fault": "dropdown", "after": 1000000}])");
  ReadSink sink;
  ReadObject(*request_, "big", sink);  // from byte 0: the ETag is checked against the MD5
  EXPECT_EQ(HexMD5(sink.data), HexMD5(data));
  EXPECT_EQ(sink.data.size(), data.size());
  EXPECT_EQ(proxy_->Connections(), 2);
  const std::string heads = proxy_->HeadsJSON();
  EXPECT_EQ(RangeStart(heads, 0), 0) << heads;
  const long long resumedAt = RangeStart(heads, 1);
  EXPECT_GT(resumedAt, 0) << heads;
  EXPECT_LT(resumedAt, 1000000) << heads;
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(S3Faults, UploadCutMidBodyIsAFailureAndTheStreamIsNotSentAgain) {
  const std::string data = Pattern(2 << 20);
  proxy_->Add(R"([{"fault": "drop", "after": 300000}])");
  MemoryBody body(data);
  KDException e;
  EXPECT_NE(
      ThrownCode(
          [&] { request_->WriteFile("cut", int64_t(data.size()), MemoryBody::Read, &body, false, nullptr, nullptr); },
          &e),
      0);
  EXPECT_TRUE(e.IsNetworkError()) << e.errorDetails.c_str();
  EXPECT_EQ(proxy_->Connections(), 1);  // the source, read once, is not asked again
  // (What s3rver now holds under "cut" is no guide: it keeps the truncated body.)
}

TEST_F(S3Faults, ServerErrorStormsAndRefusedConnectionsAreRetriedWithinTheirBounds) {
  PutObject(*direct_, "k", "data");
  const struct {
    const char* name;
    const char* fault;
    int faults;
    int code;  // 0: the object is found
  } cases[] = {
      {"four 500s", R"({"fault": "status", "code": 500})", 4, 0},
      {"five 500s", R"({"fault": "status", "code": 500})", 5, xHTTPBadResult},
      {"four 503s", R"({"fault": "status", "code": 503})", 4, 0},
      {"four refusals", R"({"fault": "refuse"})", 4, 0},
      {"five refusals", R"({"fault": "refuse"})", 5, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Clear();
    pauses_.clear();
    std::string faults = "[";
    for (int i = 0; i < c.faults; i++) faults += std::string(i ? ", " : "") + c.fault;
    proxy_->Add(faults + "]");
    const auto request = NewS3Request(bucket_);  // a new connection for each case
    request->HTTP().SetRetrySleeper([this](int ms) { pauses_.push_back(ms); });
    KDException e;
    const int code =
        ThrownCode([&] { EXPECT_STREQ(request->GetObjectEtag("k", nullptr).c_str(), HexMD5("data").c_str()); }, &e);
    if (c.code == -1) {
      EXPECT_TRUE(e.IsNetworkError()) << e.errorDetails.c_str();
    } else {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(proxy_->Connections(), std::min(c.faults + 1, 5));
    ASSERT_EQ(pauses_.size(), size_t(std::min(c.faults, 4)));
    for (const int pause : pauses_) {
      EXPECT_GE(pause, 1000);
      EXPECT_LE(pause, 5000);
    }
  }
}

}  // namespace
