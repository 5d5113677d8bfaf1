/*
 * Checks what the storage request base does without a provider: comparing an ETag with an MD5,
 * finding header values, reading error bodies, booking bandwidth, and repeating an attempt once
 * the clock offset is corrected. The readers are static and are called with canned text. The retry
 * paths run through TestStorageRequest, whose ListBuckets, Run and Put each hand one HTTP attempt
 * as a lambda to DoRequestWithRetry. Most ClockSkew tests script a refusal followed by a 200, so
 * the final status, the attempt count and the new offset together tell whether the refusal was
 * understood.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/crypto/KestrelHMAC.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/storage/BaseStorageRequest.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/S3rverPeer.h"
#include "tests/support/TestRoot.h"

namespace {

// A storage request with no provider operations: it runs the base's retry wrapper over
// a minimal signed S3 request, with the local time under the test's control.
class TestStorageRequest : public BaseStorageRequest {
 public:
  // The empty sleeper takes the pauses between attempts out of the running time; the number of
  // attempts stays the same.
  TestStorageRequest() {
    http_.SetRetrySleeper([](int) {});
  }

  // The local time the request sees; 0 for the real clock.
  int64_t now = 0;
  std::vector<std::string> dates;  // Date header of every attempt

  // GET of the service's bucket list, signed with S3 signature version 2.
  int ListBuckets(const std::string& host, const char* secret) {
    KestrelHTTPResult result;
    DoRequestWithRetry(
        [&] {
          // The date has to be made inside the attempt: a repeat then picks up the offset that the
          // refused attempt corrected. Formatted once outside the lambda, every attempt would
          // carry the same skewed time and be refused again.
          const CStr date = FormatHTTPDate(CurrentTime() + ClockOffset());
          dates.emplace_back(date.View());
          unsigned char digest[kSHA1DigestLength];
          // The string to sign is the verb, two empty lines for MD5 and content type, the date and
          // the resource "/". The server rebuilds it from the Date header, so both must use the
          // same date text or the signatures differ.
          HMACSHA1(CStr::Format("GET\n\n\n%s\n/", date).c_str(), secret, digest);
          const CStr headers =
              CStr::Format("Date: %s\r\nAuthorization: AWS S3RVER:%s", date, Base64Encode(digest, sizeof digest));
          http_.Get(result, false, host.c_str(), "/", headers.c_str(), 20);
        },
        result, 4);
    return result.status;
  }

  // One request per attempt of a method and path; answers the last status.
  int Run(const std::string& host, bool head, const std::function<bool(uint8_t)>& extraRetry = {}) {
    KestrelHTTPResult result;
    attempts = 0;
    DoRequestWithRetry(
        [&] {
          attempts++;
          // A HEAD reply has no body, so the server's time can only come from its Date header; a
          // GET can bring it in the ServerTime of an error body.
          if (head) {
            http_.Head(result, false, host.c_str(), "/object", nullptr);
          } else {
            http_.Get(result, false, host.c_str(), "/object", nullptr, 20);
          }
        },
        result, 4, extraRetry);
    return result.status;
  }
  int attempts = 0;

  // A PUT of body per attempt, streamed from a source that cannot start again, or from
  // memory (sent whole again); answers the last status.
  int Put(const std::string& host, const std::string& body, bool replayable) {
    KestrelHTTPResult result;
    attempts = 0;
    // The source lives outside the attempt and nothing sets `at` back, so a second attempt would
    // start where the first one stopped and find no data. That is what makes this body impossible
    // to repeat.
    struct Source {
      std::string data;
      size_t at = 0;
      static bool Read(char* buffer, int* count, int maximum, void* p) {
        auto* s = static_cast<Source*>(p);
        // Hands out at most what is left. "the body" has 8 bytes: with a maximum of 5 the calls
        // give 5, 3 and then 0, and a count of 0 marks the end while the result stays true.
        const size_t n = std::min(size_t(maximum), s->data.size() - s->at);
        std::memcpy(buffer, s->data.data() + s->at, n);
        s->at += n;
        *count = int(n);
        return true;
      }
    } source{body};
    DoRequestWithRetry(
        [&] {
          attempts++;
          if (replayable) {
            http_.Put(result, false, host.c_str(), "/object", nullptr, CStr(std::string_view(body)), 20, false);
          } else {
            http_.PutFromSource(result, false, host.c_str(), "/object", nullptr, int64_t(body.size()), Source::Read,
                                &source, 0, 20, false, nullptr, nullptr);
          }
        },
        result, 4);
    return result.status;
  }

  int64_t ReadFile(const char*, HTTPDataCallback, HTTPHeaderCallback, void*, int64_t, MD5Hasher*) override {
    Missing();
  }
  int64_t WriteFile(const char*, int64_t, HTTPBodySource, void*, bool, const char*, CStr*,
                    const unsigned char*) override {
    Missing();
  }
  void DeleteFile(const char*) override { Missing(); }
  void GetObjectListCB(const char*, ObjectListCallback, void*, CStr*, int, const char*) override { Missing(); }
  KestrelList<KFoundFile, KNullMutex, 0>* GetBucketList() override { Missing(); }
  bool IsBucketUS(const char*) override { Missing(); }
  void SetBucket(const char*, bool) override { Missing(); }
  void CreateAndSetBucket(const char*, const char*) override { Missing(); }
  void DeleteEmptyBucket() override { Missing(); }

 protected:
  // A `now` of 0 means the real clock, so a test cannot pin the time to 0 itself. The clock offset
  // is not part of this value; ListBuckets adds it separately.
  int64_t CurrentTime() const override { return now ? now : BaseStorageRequest::CurrentTime(); }
  CStr ObjectPath(const char*) const override { Missing(); }
  void Head(const CStr&, KestrelHTTPResult&) override { Missing(); }

 private:
  // Being noreturn, it lets overrides with a result call it without a return statement. A test
  // that strays into a provider operation fails with xNotImplemented instead of going on with an
  // invented result.
  [[noreturn]] static void Missing() { KD_THROW(xNotImplemented, "not part of the test double"); }
};

struct Report {
  int bucket, category;
  int64_t bytes;
};

// Keeps the calls in order of arrival, so a test can check both what was booked and that nothing
// else was. It has no lock and must be called from one thread at a time.
class RecordingReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(int bucketID, int category, int64_t bytes) override {
    reports.push_back({bucketID, category, bytes});
  }
  std::vector<Report> reports;
};

// The same digest that the matching ETags below spell out in hex, so the verified rows need no
// hashing.
const unsigned char kEmptyMD5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                     0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// The rows show that quotes are optional, that the header name and the hex digits match in either
// case, and that the caller gets the server's own spelling back. On a mismatch the ETag is handed
// out before the exception leaves, while an empty or merely logged one leaves the caller's string
// alone.
TEST(StorageRequest, ETagVerifiesContent) {
  const struct {
    const char* headers;
    int code;          // 0: verified (or only logged)
    const char* etag;  // what ETag out receives; null: untouched
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nETag: \"d41d8cd98f00b204e9800998ecf8427e\"\r\n", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {"HTTP/1.1 200 OK\r\nETag: \"D41D8CD98F00B204E9800998ECF8427E\"\r\n", 0, "D41D8CD98F00B204E9800998ECF8427E"},
      {"HTTP/1.1 200 OK\r\nEtag: d41d8cd98f00b204e9800998ecf8427e\r\n", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {"HTTP/2 200\r\netag: \"d41d8cd98f00b204e9800998ecf8427e\"\r\n", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {"HTTP/1.1 200 OK\r\nETag: \"d41d8cd98f00b204e9800998ecf8427f\"\r\n", xContentVerificationFailed,
       "d41d8cd98f00b204e9800998ecf8427f"},
      {"HTTP/1.1 200 OK\r\nETag: \"d41d8cd98f00b204\"\r\n", xContentVerificationFailed, "d41d8cd98f00b204\""},
      {"HTTP/1.1 200 OK\r\nETag: \"\"\r\n", xAssertFailed, nullptr},
      // Missing, or multipart-style (more than 32 characters before the quote): only logged.
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 0, nullptr},
      {"HTTP/1.1 200 OK\r\nETag: \"d41d8cd98f00b204e9800998ecf8427e-12\"\r\n", 0, nullptr},
      {"HTTP/1.1 200 OK\r\nETag: d41d8cd98f00b204e9800998ecf8427f-2\r\n", 0, nullptr},
      {"HTTP/1.1 200 OK\r\nETag: \"d41d8cd98f00b204e9800998ecf8427f-2\"\r\n", 0, nullptr},
      {"HTTP/1.1 200 OK\r\nX-ETag: \"d41d8cd98f00b204e9800998ecf8427f\"\r\n", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    CStr etag("untouched");
    // ThrownCode answers 0 when nothing is thrown, which is what the rows with code 0 expect.
    EXPECT_EQ(ThrownCode([&] { BaseStorageRequest::CheckETag(c.headers, kEmptyMD5, &etag); }), c.code);
    EXPECT_EQ(std::string(etag.View()), c.etag ? c.etag : "untouched");
  }
}

// Both levels report into one sink, so exactly one report in total means that one of the two calls
// stayed silent.
TEST(StorageRequest, MissingETagIsReportedAsAWarningFromLevelThree) {
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  for (const int level : {2, 3}) {
    SetDebugLevel(level);
    BaseStorageRequest::CheckETag("HTTP/1.1 200 OK\r\n", kEmptyMD5, nullptr);
  }
  // Level and sink are global. They are put back before the ASSERT, which would leave the function
  // on failure, and before `events` goes out of scope, since the sink must not point to a dead
  // object.
  SetDebugLevel(3);
  SetApplicationEventsSink(nullptr);
  const auto reports = events.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, xMissingContentVerification);
  EXPECT_EQ(reports[0].type, kReportWarning);
}

TEST(StorageRequest, HeaderValuesAreFoundAtLineStarts) {
  // The block is full of near misses: X-Amz-Date stands before the real date line, which is in
  // lower case, "Fits:" occurs only inside "X-Fits:", and the content length does not fit 32 bits.
  const char* block =
      "HTTP/1.1 200 OK\r\n"
      "X-Amz-Date: Mon, 01 Jan 2001 00:00:00 GMT\r\n"
      "date:   Thu, 01 Jan 2015 10:00:00 GMT\r\n"
      "Last-Modified: Fri, 02 Jan 2015 10:00:00 GMT\r\n"
      "Content-Length: 5000000000\r\n"
      "X-Fits: 0123456789\r\n"
      "X-Long: 0123456789A\r\n"
      "X-Bare: lf-only\n"
      "X-Last: no line end";
  const struct {
    const char* name;
    const char* value;  // null: not found, or too long for 12 bytes with its CR
  } cases[] = {
      {"X-Fits:", "0123456789"}, {"x-fits:", "0123456789"}, {"X-Long:", nullptr},
      {"X-Bare:", "lf-only"},    {"X-Last:", nullptr},      {"Fits:", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer needs room for the value, its CR and the terminating zero: "0123456789" takes 10
    // + 1 + 1 = 12 and just fits, one more character does not. A failed search must leave the old
    // text in place.
    char buffer[12] = "unchanged";
    EXPECT_EQ(BaseStorageRequest::ExtractHeaderValue(block, c.name, buffer, sizeof buffer), c.value != nullptr);
    EXPECT_STREQ(buffer, c.value ? c.value : "unchanged");
  }
  EXPECT_EQ(BaseStorageRequest::GetDateHeader(block), ParseHTTPDate("Thu, 01 Jan 2015 10:00:00 GMT"));
  EXPECT_EQ(BaseStorageRequest::GetLastModifiedHeader(block), ParseHTTPDate("Fri, 02 Jan 2015 10:00:00 GMT"));
  EXPECT_EQ(BaseStorageRequest::GetContentLengthHeader(block), 5000000000LL);
  EXPECT_EQ(BaseStorageRequest::GetContentLengthHeader("HTTP/1.1 200 OK\r\n"), 0);
  // A header that is there but holds no date gives 0, the same answer a missing Content-Length
  // gives above.
  EXPECT_EQ(BaseStorageRequest::GetHeaderTime(block, "X-Fits:"), 0);
}

// The two lookups fail differently: a number outside the table gives the name "un", an unknown
// name gives the number 0. Names are compared with their case, so "PUT" is unknown.
TEST(StorageRequest, BandwidthCategoriesAndReports) {
  EXPECT_STREQ(BandwidthCategoryName(1), "rd");
  EXPECT_STREQ(BandwidthCategoryName(7), "plswrc");
  EXPECT_STREQ(BandwidthCategoryName(10), "un");
  EXPECT_STREQ(BandwidthCategoryName(-1), "un");
  EXPECT_EQ(BandwidthCategoryFromName("put"), 9);
  EXPECT_EQ(BandwidthCategoryFromName("PUT"), 0);
  EXPECT_EQ(BandwidthCategoryFromName(nullptr), 0);

  TestStorageRequest request;
  RecordingReporter reporter;
  request.AddBandwidthUsage(kBandwidthRead, 10);  // reports to itself: nowhere
  request.SetBucketID(42);
  request.SetBandwidthReporter(&reporter);
  request.AddBandwidthUsage(kBandwidthWrite, 20);
  // AddBandwidthUsage books under the request's own bucket, 42 here, while a direct
  // ReportBandwidth passes on the bucket it is given.
  request.ReportBandwidth(7, kBandwidthRead, 30);
  request.SetBandwidthReporter(nullptr);
  request.AddBandwidthUsage(kBandwidthWrite, 40);
  // The 10 bytes booked before the reporter was set and the 40 booked after it was taken away must
  // not arrive, which leaves 20 and 30.
  ASSERT_EQ(reporter.reports.size(), 2u);
  EXPECT_EQ(reporter.reports[0].bucket, 42);
  EXPECT_EQ(reporter.reports[0].category, kBandwidthWrite);
  EXPECT_EQ(reporter.reports[0].bytes, 20);
  EXPECT_EQ(reporter.reports[1].bucket, 7);
}

// Pins the request's clock to kNow so that a corrected offset can be compared exactly instead of
// within a tolerance.
class ClockSkew : public StandinNetTest {
 protected:
  void SetUp() override {
    StandinNetTest::SetUp();
    request_.now = kNow;
  }
  // A 403 with an S3 error body, then 200.
  static std::string ErrorThenOK(const std::string& code, const std::string& serverTime) {
    // The scripted 200 is reached only if the request is repeated. A final 200 therefore means the
    // skew was recognized, a final 403 that the first reply was taken as the answer.
    std::string body = "<Error><Code>" + code + "</Code><Message>m</Message>";
    if (!serverTime.empty()) body += "<ServerTime>" + serverTime + "</ServerTime>";
    body += "</Error>";
    return R"([{"status": 403, "headers": ["Content-Type: application/xml"], "body": ")" + body +
           R"("}, {"status": 200}])";
  }
  // A 403 without body whose Date lies `skew` seconds from the request's clock, then 200.
  std::string DateThenOK(int64_t skew) {
    // The skew is counted from the corrected clock, so the offset must be set before this is
    // called. With an offset of 30 and a skew of 121 the Date is kNow + 151, and 151 is the offset
    // to expect afterwards.
    return R"([{"status": 403, "headers": ["Date: )" +
           std::string(FormatHTTPDate(kNow + request_.ClockOffset() + skew).View()) + R"("]}, {"status": 200}])";
  }

  static constexpr int64_t kNow = 1700000000;
  TestStorageRequest request_;
};

TEST_F(ClockSkew, S3ReplyCorrectsTheOffsetAndTheAttemptIsRepeated) {
  S3rverPeer s3;
  // A request of its own, with `now` left at 0, because the S3 peer checks the date against real
  // time. The offset of 3600 dates the first attempt an hour ahead.
  TestStorageRequest request;
  request.SetClockOffset(3600);
  const std::string host = "127.0.0.1:" + std::to_string(s3.Port());
  EXPECT_EQ(request.ListBuckets(host, S3rverPeer::kSecretKey), 200);
  ASSERT_EQ(request.dates.size(), 2u);
  // Real time passes between the attempts and the dates carry whole seconds, so the offset is only
  // required to be near 0.
  EXPECT_LE(std::abs(request.ClockOffset()), 5);
  EXPECT_NE(request.dates[0], request.dates[1]);
}

// The new offset is the server's time minus the local time, (kNow + 900) - kNow = 900. It takes
// both the right error code and a readable time; in the other rows the offset stays 0 and the 403
// is final.
TEST_F(ClockSkew, ErrorRepliesWithAServerTime) {
  const struct {
    const char* name;
    std::string script;
    int attempts;
    int offset;
    int status;
  } cases[] = {
      {"15 minutes ahead", ErrorThenOK("RequestTimeTooSkewed", std::string(FormatISO8601Date(kNow + 900).View())), 2,
       900, 200},
      {"another error", ErrorThenOK("AccessDenied", std::string(FormatISO8601Date(kNow + 900).View())), 1, 0, 403},
      {"no server time", ErrorThenOK("RequestTimeTooSkewed", ""), 1, 0, 403},
      {"unreadable server time", ErrorThenOK("RequestTimeTooSkewed", "soon"), 1, 0, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that stop at the 403 leave their 200 unused, and all rows share one request, so server
    // and offset are set back before each.
    server_->Clear();
    server_->Script(c.script);
    request_.SetClockOffset(0);
    EXPECT_EQ(request_.Run(Host(), false), c.status);
    EXPECT_EQ(request_.attempts, c.attempts);
    EXPECT_EQ(request_.ClockOffset(), c.offset);
  }
}

// Correcting the clock and repeating the request are separate steps. The streamed body gives up
// with the 403 after one attempt but still learns the offset of 3600, so the next request starts
// with the right time.
TEST_F(ClockSkew, EveryWriteReplyCorrectsTheOffsetAndOnlyAReplayableBodyIsSentAgain) {
  const std::string skewed = ErrorThenOK("RequestTimeTooSkewed", std::string(FormatISO8601Date(kNow + 3600).View()));
  for (const bool replayable : {false, true}) {
    SCOPED_TRACE(replayable ? "replayable" : "streamed");
    server_->Clear();
    server_->Script(skewed);
    request_.SetClockOffset(0);
    EXPECT_EQ(request_.Put(Host(), "the body", replayable), replayable ? 200 : 403);
    EXPECT_EQ(request_.attempts, replayable ? 2 : 1);
    EXPECT_EQ(request_.ClockOffset(), 3600);
  }
}

// An exception that is caught inside the retry wrapper would not show in the status or the offset,
// so the recorded event lines are searched for one as well.
TEST_F(ClockSkew, ErrorBodyIsReadWithoutBuildingAnException) {
  TestRoot root;
  ResetMonitorLogPath();
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  SetDebugLevel(5);
  server_->Script(ErrorThenOK("RequestTimeTooSkewed", std::string(FormatISO8601Date(kNow + 900).View())));
  const int status = request_.Run(Host(), false);
  SetDebugLevel(3);
  SetApplicationEventsSink(nullptr);
  ResetMonitorLogPath();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(request_.ClockOffset(), 900);
  for (const std::string& line : events.Lines()) EXPECT_EQ(line.find("Exception thrown"), std::string::npos) << line;
}

TEST(StorageRequest, ErrorRepliesAreReadForTheirFields) {
  // Only a complete document with the root Error yields fields. Another root, a cut document, a
  // zero byte inside or an empty body give empty strings rather than an exception, and so does
  // each element that is absent.
  const struct {
    std::string body;
    const char* code;
    const char* message;
    const char* time;
  } cases[] = {
      {"<Error><Code>RequestTimeTooSkewed</Code><Message>m</Message><ServerTime>2015-01-02T10:00:00Z</ServerTime>"
       "</Error>",
       "RequestTimeTooSkewed", "m", "2015-01-02T10:00:00Z"},
      {"<?xml version=\"1.0\"?>\n<Error><Code>NoSuchKey</Code></Error>", "NoSuchKey", "", ""},
      {"<Other><Code>x</Code></Other>", "", "", ""},
      {"<Error><Code>cut", "", "", ""},
      {std::string("<Error><Code>A\0B</Code></Error>", 31), "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The size travels with the pointer so that the row with the zero byte arrives whole: 7 + 6 +
    // 3 + 7 + 8 = 31 characters. Measured as a C string it would end after the A.
    const StorageErrorReply reply = BaseStorageRequest::ReadErrorReply(c.body.data(), c.body.size());
    EXPECT_STREQ(reply.code.c_str(), c.code);
    EXPECT_STREQ(reply.message.c_str(), c.message);
    EXPECT_STREQ(reply.serverTime.c_str(), c.time);
  }
}

// The limit applies in both directions and 120 seconds still count as a right clock. Below it the
// 403 is final and the offset is not touched.
TEST_F(ClockSkew, HeadReplyDateCorrectsOnlyFrom121Seconds) {
  const struct {
    int64_t skew;
    bool corrected;
  } cases[] = {{100, false}, {120, false}, {-120, false}, {121, true}, {-121, true}, {200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skew);
    server_->Clear();
    // Starting from 30 instead of 0 shows that the skew is added to the old offset. This line must
    // come before DateThenOK, which reads the offset to build the Date.
    request_.SetClockOffset(30);
    server_->Script(DateThenOK(c.skew));
    EXPECT_EQ(request_.Run(Host(), true), c.corrected ? 200 : 403);
    EXPECT_EQ(request_.attempts, c.corrected ? 2 : 1);
    EXPECT_EQ(request_.ClockOffset(), c.corrected ? 30 + c.skew : 30);
  }
  server_->Clear();
  server_->Script(R"([{"status": 403}, {"status": 200}])");  // no Date header
  EXPECT_EQ(request_.Run(Host(), true), 403);
}

TEST_F(ClockSkew, CallerRetryStillDecidesWhenTheClockIsRight) {
  server_->Script(R"([{"status": 404}, {"status": 404}, {"status": 200}])");
  std::vector<uint8_t> asked;
  EXPECT_EQ(request_.Run(Host(), false,
                         [&](uint8_t attempt) {
                           asked.push_back(attempt);
                           return attempt < 2;  // retries the two 404s
                         }),
            200);
  EXPECT_EQ(asked, (std::vector<uint8_t>{0, 1, 2}));
}

}  // namespace
