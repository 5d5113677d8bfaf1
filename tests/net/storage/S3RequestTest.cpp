#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/crypto/KestrelHMAC.h"
#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelDates.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/S3Request.h"
#include "tests/net/support/S3TestSupport.h"
#include "tests/support/RecordingEvents.h"

namespace {

constexpr const char* kExampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// A request whose local time the test sets.
class FixedClockRequest : public S3Request {
 public:
  int64_t now = 0;

 protected:
  int64_t CurrentTime() const override { return now; }
};

std::string Signature(const std::string& stringToSign, const char* secret) {
  unsigned char digest[kSHA1DigestLength];
  HMACSHA1(stringToSign.c_str(), secret, digest);
  return std::string(Base64Encode(digest, sizeof digest).View());
}

struct Report {
  int category;
  int64_t bytes;
};

class RecordingReporter : public BandwidthReporter {
 public:
  void ReportBandwidth(int, int category, int64_t bytes) override { reports.push_back({category, bytes}); }
  int64_t Total(int category) const {
    int64_t sum = 0;
    for (const Report& r : reports) sum += r.category == category ? r.bytes : 0;
    return sum;
  }
  std::vector<Report> reports;
};

// The examples of signature version 2 in AWS's S3 developer guide ("Signing and
// authenticating REST requests"), built from their date, header lines and resource.
TEST(S3Signing, DocumentedExamples) {
  const struct {
    const char* name;
    const char* verb;
    const char* date;
    const char* headers;
    const char* resource;
    const char* stringToSign;
    const char* signature;
  } cases[] = {
      {"object GET", "GET", "Tue, 27 Mar 2007 19:36:42 +0000", nullptr, "/johnsmith/photos/puppy.jpg",
       "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg", "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"object PUT", "PUT", "Tue, 27 Mar 2007 21:15:45 +0000", "Content-Type: image/jpeg\r\nContent-Length: 94328\r\n",
       "/johnsmith/photos/puppy.jpg", "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"list", "GET", "Tue, 27 Mar 2007 19:42:41 +0000", "User-Agent: Mozilla/5.0\r\n", "/johnsmith/",
       "GET\n\n\nTue, 27 Mar 2007 19:42:41 +0000\n/johnsmith/", "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"fetch ?acl", "GET", "Tue, 27 Mar 2007 19:44:46 +0000", nullptr, "/johnsmith/?acl",
       "GET\n\n\nTue, 27 Mar 2007 19:44:46 +0000\n/johnsmith/?acl", "c2WLPFtWHVgbEmeEG93a4cG37dM="},
      // The guide's signature of this example is over the x-amz-date value in the Date place.
      {"delete", "DELETE", "Tue, 27 Mar 2007 21:20:26 +0000", "User-Agent: dotnet\r\n", "/johnsmith/photos/puppy.jpg",
       "DELETE\n\n\nTue, 27 Mar 2007 21:20:26 +0000\n/johnsmith/photos/puppy.jpg", "lx3byBScXR6KzyMaifNkardMwNk="},
  };
  S3Request request;
  request.SetCredentials(kExampleAccessKey, kExampleSecret);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CStr stringToSign = S3Request::StringToSign(c.verb, c.date, c.headers, c.resource);
    EXPECT_EQ(std::string(stringToSign.View()), c.stringToSign);
    char signature[kS3SignatureBufferSize];
    request.SignRequest(0, kExampleAccessKey, stringToSign.c_str(), nullptr, signature);
    EXPECT_STREQ(signature, c.signature);
  }
  // The upload example carries a Content-MD5 and repeated headers, which this client
  // never sends; its documented string to sign still signs as documented.
  char signature[kS3SignatureBufferSize];
  request.SignRequest(
      0, kExampleAccessKey,
      "PUT\n4gJE4saaMU4BqNR0kLY+lw==\napplication/x-download\nTue, 27 Mar 2007 21:06:08 +0000\n"
      "x-amz-acl:public-read\nx-amz-meta-checksumalgorithm:crc32\nx-amz-meta-filechecksum:0x02661779\n"
      "x-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n/static.johnsmith.net/db-backup.dat.gz",
      nullptr, signature);
  EXPECT_STREQ(signature, "ilyl83RwaSoYIEdixDQcA4OnAnc=");
}

class S3Headers : public NetTest {};

TEST_F(S3Headers, HeaderBlockCarriesDateSignatureAndTheExtraLines) {
  FixedClockRequest request;
  request.now = 1175024202;  // Tue, 27 Mar 2007 19:36:42 GMT
  request.SetCredentials(kExampleAccessKey, kExampleSecret);
  request.SetBucket("johnsmith", false);
  const std::string date = "Tue, 27 Mar 2007 19:36:42 GMT";
  const std::string expected = Signature("GET\n\n\n" + date + "\n/johnsmith/photos/puppy.jpg", kExampleSecret);
  EXPECT_EQ(std::string(request.MakeAuthHeaders("GET", "/photos/puppy.jpg", false, nullptr, nullptr).View()),
            "Date: " + date + "\r\nAuthorization: AWS AKIAIOSFODNN7EXAMPLE:" + expected + "\r\n");

  // What the signer is asked to sign for each set of extra lines (path style).
  RecordingSigner signer(kExampleSecret);
  request.SetRequestSigner(&signer);
  const struct {
    const char* name;
    const char* lines;
    const char* signedPart;  // between the Content-MD5 line and the resource
  } cases[] = {
      {"meta and type", "X-Amz-Meta-Owner: a\r\nContent-Type: text/plain\r\n", "text/plain\nD\nx-amz-meta-owner:a\n"},
      {"range is never signed", "Range:bytes=0-9", "\nD\n"},
      {"scan stops at a line without colon", "x-amz-a: 1\r\nbroken\r\nx-amz-b: 2\r\n", "\nD\nx-amz-a:1\n"},
      {"lower-case type is not the type", "content-type: a\r\n", "\nD\n"},
      {"the last type wins", "Content-Type: a\r\nContent-Type: b\r\n", "b\nD\n"},
      {"order as given", "x-amz-b: 2\r\nx-amz-a:1\r\n", "\nD\nx-amz-b:2\nx-amz-a:1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CStr block = request.MakeAuthHeaders("PUT", "/bucket/key", true, c.lines, nullptr);
    std::string signedPart = c.signedPart;
    signedPart.replace(signedPart.find('D'), 1, date);
    EXPECT_EQ(signer.Strings().back(), "PUT\n\n" + signedPart + "/bucket/key");
    EXPECT_TRUE(block.View().ends_with(std::string("\r\n") + c.lines)) << block.c_str();
  }

  request.SetClockOffset(-60);
  request.MakeAuthHeaders("GET", "/", true, nullptr, "/?prefix=x");
  EXPECT_EQ(signer.Strings().back(), "GET\n\n\nTue, 27 Mar 2007 19:35:42 GMT\n/");
  EXPECT_EQ(signer.Paths().back(), "/?prefix=x");
  request.now = -5;
  request.SetClockOffset(0);
  EXPECT_TRUE(request.MakeAuthHeaders("GET", "/", true, nullptr, nullptr)
                  .StartsWith("Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"));

  signer.FailWith(KD_EXCEPTION(xRequestSignDenied, "denied"));
  KDException denied;
  EXPECT_EQ(ThrownCode([&] { request.MakeAuthHeaders("GET", "/", true, nullptr, nullptr); }, &denied),
            xRequestSignDenied);
  EXPECT_EQ(denied.LocationCount(), 2);
}

TEST_F(S3Headers, BucketNamesSelectHostAndResourcePrefix) {
  const std::string name255(255, 'n');
  const struct {
    std::string name;
    bool pathStyle;
    const char* host;
    const char* bucket;
    const char* keyPrefix;
    const char* resourcePrefix;
  } cases[] = {
      {"photos", true, "s3.amazonaws.com", "photos", "", "/photos/"},
      {"photos/disk1", true, "s3.amazonaws.com", "photos", "disk1/", "/photos/disk1/"},
      {"photos/a/b", true, "s3.amazonaws.com", "photos", "a/b/", "/photos/a/b/"},
      {"/photos/disk1", true, "s3.amazonaws.com", "photos", "disk1/", "/photos/disk1/"},
      {"photos", false, "photos.s3.amazonaws.com", "photos", "", "/"},
      {"photos/disk1", false, "photos.s3.amazonaws.com", "photos", "disk1/", "/disk1/"},
      // Key prefixes are encoded like object names: a blank or '?' cannot change the path.
      {"photos/my disk?acl", true, "s3.amazonaws.com", "photos", "my disk?acl/", "/photos/my%20disk%3facl/"},
      {name255, true, "s3.amazonaws.com", name255.c_str(), "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3Request request;
    request.SetBucket(c.name.c_str(), c.pathStyle);
    EXPECT_STREQ(request.Host().c_str(), c.host);
    EXPECT_STREQ(request.Bucket().c_str(), c.bucket);
    EXPECT_STREQ(request.KeyPrefix().c_str(), c.keyPrefix);
    if (c.resourcePrefix) {
      EXPECT_STREQ(request.ResourcePrefix().c_str(), c.resourcePrefix);
    }
    EXPECT_EQ(request.PathStyle(), c.pathStyle);
  }

  S3Request request;
  request.SetBucket("photos/disk1", true);
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request.SetBucket(std::string(256, 'n').c_str(), false); }, &e), xInvalidSettingsData);
  EXPECT_STREQ(e.errorDetails.c_str(), "The online disk name is too long");
  // A bucket named in the host must not be able to name another host.
  EXPECT_EQ(ThrownCode([&] { request.SetBucket("evil.com#/x", false); }), xInvalidBucketName);
  EXPECT_EQ(ThrownCode([&] { request.SetBucket("user@evil.com", false); }), xInvalidBucketName);
  EXPECT_STREQ(request.ResourcePrefix().c_str(), "/photos/disk1/");
  EXPECT_TRUE(request.PathStyle());
}

TEST(S3Encoding, ObjectNamesAndListingParameters) {
  const struct {
    const char* text;
    const char* object;
    const char* query;
  } cases[] = {
      {"a b/c", "a%20b/c", "a+b%2fc"},
      {"docs/x y", "docs/x%20y", "docs%2fx+y"},
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"\xc3\xa9?#%&+=", "%c3%a9%3f%23%25%26%2b%3d", "%c3%a9%3f%23%25%26%2b%3d"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(S3Request::EncodeObjectName(c.text).c_str(), c.object);
    EXPECT_STREQ(S3Request::EncodeQueryValue(c.text).c_str(), c.query);
  }
}

class S3Objects : public S3rverTest {};

TEST_F(S3Objects, WriteReadHeadCopyAndDeleteRoundTrip) {
  const std::string bucket = NewBucket();
  for (const bool pathStyle : {true, false}) {
    SCOPED_TRACE(pathStyle ? "path style" : "virtual-host style");
    const auto request = NewS3Request(bucket + "/disk", pathStyle);
    RecordingReporter reporter;
    request->SetBandwidthReporter(&reporter);
    const std::string data = "hello, s3rver";
    const std::string etag =
        PutObject(*request, "dir/a.txt", data, "Content-Type: text/plain\r\nx-amz-meta-owner: a\r\n");
    EXPECT_EQ(etag, HexMD5(data));

    int64_t size = -1;
    CStr seenETag;
    const int64_t modified = request->GetLastModifiedTime("dir/a.txt", &size, &seenETag);
    EXPECT_NEAR(double(modified), double(GetCurrentTime()), 120);
    EXPECT_EQ(size, int64_t(data.size()));
    EXPECT_STREQ(seenETag.c_str(), etag.c_str());
    int64_t etagTime = 0;
    EXPECT_STREQ(request->GetObjectEtag("dir/a.txt", &etagTime).c_str(), etag.c_str());
    EXPECT_EQ(etagTime, modified);
    EXPECT_TRUE(request->CheckObjectExists("dir/a.txt"));
    const CStr headers = request->GetFileHeaders("dir/a.txt");
    EXPECT_TRUE(headers.ContainsNoCase("x-amz-meta-owner: a\r\n")) << headers.c_str();

    ReadSink sink;
    EXPECT_EQ(ReadObject(*request, "dir/a.txt", sink), modified);
    EXPECT_EQ(sink.data, data);
    EXPECT_EQ(sink.statuses, std::vector<int>{206});
    EXPECT_EQ(reporter.Total(kBandwidthRead), int64_t(data.size()));
    EXPECT_EQ(reporter.Total(kBandwidthWrite), int64_t(data.size()));

    // Copies from this request and from a request in the other style, with new metadata.
    const auto other = NewS3Request(bucket + "/disk", !pathStyle);
    int progressCalls = 0;
    request->CopyFile(
        "dir/a.txt", "copy.txt", "x-amz-meta-owner: b\r\n", [](void* calls) { ++*static_cast<int*>(calls); },
        &progressCalls, nullptr);
    request->CopyFile("dir/a.txt", "copy2.txt", nullptr, nullptr, nullptr, other.get());
    EXPECT_GT(progressCalls, 0);
    for (const char* copy : {"copy.txt", "copy2.txt"}) {
      ReadSink copied;
      ReadObject(*request, copy, copied);
      EXPECT_EQ(copied.data, data);
    }
    EXPECT_TRUE(request->GetFileHeaders("copy.txt").ContainsNoCase("x-amz-meta-owner: b\r\n"));

    for (const char* name : {"dir/a.txt", "copy.txt", "copy2.txt"}) request->DeleteFile(name);
    EXPECT_FALSE(request->CheckObjectExists("dir/a.txt"));
    const int64_t emptyTime = request->WriteEmptyFile("empty", true);
    EXPECT_NEAR(double(emptyTime), double(GetCurrentTime()), 120);
    request->DeleteFile("empty");
  }
}

TEST_F(S3Objects, RangedReadsCrossTheRangeBoundary) {
  const auto request = NewS3Request(NewBucket());
  request->SetReadRangeSize(10);
  std::string data;
  for (int i = 0; i < 25; i++) data += char('a' + i);
  PutObject(*request, "25", data);
  PutObject(*request, "20", data.substr(0, 20));
  PutObject(*request, "empty", "");
  const std::vector<int> one(1, 206), two(2, 206), three(3, 206);
  const struct {
    const char* name;
    int64_t offset;
    std::string expected;
    std::vector<int> statuses;
  } cases[] = {
      {"25", 0, data, three},           {"25", 5, data.substr(5), two},
      {"25", 24, data.substr(24), one}, {"20", 0, data.substr(0, 20), two},  // exactly two ranges, no third request
      {"empty", 0, "", {416, 200}},                                          // no byte 0: asked for whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.offset));
    RecordingReporter reporter;
    request->SetBandwidthReporter(&reporter);
    ReadSink sink;
    EXPECT_GT(ReadObject(*request, c.name, sink, c.offset), 0);
    EXPECT_EQ(sink.data, c.expected);
    EXPECT_EQ(sink.statuses, c.statuses);
    EXPECT_EQ(reporter.Total(kBandwidthRead), int64_t(c.expected.size()));
  }
}

TEST_F(S3Objects, ACallersDigestTakesEveryRangeOnceAndGoesOnFromAnOffset) {
  const auto request = NewS3Request(NewBucket());
  request->SetReadRangeSize(10);
  std::string data;
  for (int i = 0; i < 25; i++) data += char('a' + i);
  PutObject(*request, "25", data);
  for (const int64_t offset : {int64_t(0), int64_t(7)}) {
    SCOPED_TRACE(offset);
    MD5Hasher digest;
    digest.Update(data.data(), size_t(offset));  // the bytes an earlier read brought
    ReadSink sink;
    EXPECT_GT(request->ReadFile("25", ReadSink::OnData, ReadSink::OnHeader, &sink, offset, &digest), 0);
    EXPECT_EQ(sink.data, data.substr(size_t(offset)));
    EXPECT_EQ(digest.ByteCount(), 25);
    unsigned char md5[16];
    digest.Final(md5);
    EXPECT_EQ(std::string(HexEncode(md5, sizeof md5).View()), HexMD5(data));
  }
}

TEST_F(S3Objects, MissingObjectAnswersEachHeadOperation) {
  const auto request = NewS3Request(NewBucket());
  int64_t size = 7;
  CStr etag("untouched");
  EXPECT_EQ(request->GetLastModifiedTime("missing", &size, &etag), -1);
  EXPECT_EQ(size, 0);
  EXPECT_STREQ(etag.c_str(), "untouched");
  int64_t time = 7;
  EXPECT_TRUE(request->GetObjectEtag("missing", &time).IsEmpty());
  EXPECT_EQ(time, 7);
  EXPECT_FALSE(request->CheckObjectExists("missing"));
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->GetFileHeaders("missing"); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 404);
  ReadSink sink;
  EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "missing", sink); }, &e), xHTTPBadResult);
  EXPECT_STREQ(e.serverCode.c_str(), "NoSuchKey");
}

TEST_F(S3Objects, NameWithBlankIsSentAndSignedEncoded) {
  const std::string bucket = NewBucket();
  const auto request = NewS3Request(bucket);
  RecordingSigner signer;
  request->SetRequestSigner(&signer);
  PutObject(*request, "a b/c", "blank");
  EXPECT_TRUE(signer.Strings().back().ends_with("\n/" + bucket + "/a%20b/c")) << signer.Strings().back();
  EXPECT_EQ(TakeNames(request->GetObjectList("", nullptr, 0, nullptr)), std::vector<std::string>{"a b/c"});
  ReadSink sink;
  ReadObject(*request, "a b/c", sink);
  EXPECT_EQ(sink.data, "blank");
}

TEST_F(S3Objects, UnknownAccessKeyIsRefused) {
  const auto request = NewS3Request(NewBucket(), true, "UNKNOWNKEY");
  for (const auto& operation : std::vector<std::function<void()>>{[&] { delete request->GetBucketList(); },
                                                                  [&] { PutObject(*request, "x", "data"); }}) {
    KDException e;
    EXPECT_EQ(ThrownCode(operation, &e), xHTTPBadResult);
    EXPECT_EQ(e.resultCode, 403);
    EXPECT_STREQ(e.serverCode.c_str(), "InvalidAccessKeyId");
  }
}

class S3ObjectReplies : public S3StandinTest {};

TEST_F(S3ObjectReplies, WriteWhoseETagDiffersFails) {
  const auto request = NewS3Request("bucket");
  Standin().Script(R"([{"status": 200, "headers": ["ETag: \"00000000000000000000000000000000\""]}])");
  EXPECT_EQ(ThrownCode([&] { PutObject(*request, "a b/c", "data"); }), xContentVerificationFailed);
  const auto seen = SeenRequests(Standin());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/bucket/a%20b/c");
  EXPECT_EQ(seen[0].body, "data");
}

TEST_F(S3ObjectReplies, CopyNeedsACopyResult) {
  const auto source = NewS3Request("src/pre", false);
  const auto request = NewS3Request("bucket/disk");
  const struct {
    const char* name;
    const char* body;
    int code;
  } cases[] = {
      {"S3's result",
       R"(<CopyObjectResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><ETag>x</ETag></CopyObjectResult>)", 0},
      {"result without namespace", "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>", 0},
      {"error document", "<Error><Code>InternalError</Code><Message>m</Message></Error>", xHTTPBadResult},
      {"another namespace", R"(<CopyObjectResult xmlns=\"urn:other\"/>)", xHTTPBadResult},
      {"not XML", "copied", xXMLParseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin().Clear();
    Standin().Script(std::string(R"([{"status": 200, "body": ")") + c.body + R"("}])");
    KDException e;
    EXPECT_EQ(
        ThrownCode([&] { request->CopyFile("a b", "t", "x-amz-meta-k: v\r\n", nullptr, nullptr, source.get()); }, &e),
        c.code);
    if (c.code == xHTTPBadResult) {
      EXPECT_EQ(e.resultCode, 200);
    }
    const auto seen = SeenRequests(Standin());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/bucket/disk/t");
    EXPECT_EQ(seen[0].Header("x-amz-copy-source"), "/src/pre/a%20b");
    EXPECT_EQ(seen[0].Header("x-amz-meta-k"), "v");
    EXPECT_EQ(seen[0].Header("x-amz-metadata-directive"), "REPLACE");
  }
}

TEST_F(S3ObjectReplies, RangesPastByteZeroMustComeFromTheirPlace) {
  const auto request = NewS3Request("bucket");
  // 416 past byte 0: asking for the whole object would deliver it at the wrong place.
  Standin().Script(
      R"([{"status": 416, "body": "<Error><Code>InvalidRange</Code></Error>"}, {"status": 200, "body": "0123456789"}])");
  ReadSink sink;
  KDException e;
  EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "k", sink, 5); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 416);
  EXPECT_EQ(SeenRequests(Standin()).size(), 1u);
  EXPECT_EQ(SeenRequests(Standin())[0].Header("Range"), "bytes=5-104857604");

  // A server that ignores the range sends the object from its start.
  Standin().Clear();
  Standin().Script(R"([{"status": 200, "body": "0123456789"}])");
  EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "k", sink, 5); }), xInvalidHTTPRange);
  EXPECT_EQ(sink.data, "");

  // A range that brings nothing while the object goes on would be asked for forever.
  Standin().Clear();
  Standin().Script(R"([{"status": 206, "headers": ["Content-Range: bytes 0-9/25", "ETag: \"e\""], "body": "0123456789"},
                       {"status": 206, "headers": ["Content-Range: bytes 10-19/25", "ETag: \"e\""]}])");
  request->SetReadRangeSize(10);
  EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "k", sink); }), xInsufficientData);
  EXPECT_EQ(sink.data, "0123456789");
  EXPECT_EQ(SeenRequests(Standin()).size(), 2u);
}

TEST_F(S3ObjectReplies, ReadWhoseContentDiffersFromItsETagFails) {
  const auto request = NewS3Request("bucket");
  Standin().Script(R"([{"status": 200, "headers": ["ETag: \")" + HexMD5("other") + R"(\""], "body": "data"}])");
  ReadSink sink;
  EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "k", sink); }), xContentVerificationFailed);
  // Also when the caller keeps the digest.
  Standin().Script(R"([{"status": 200, "headers": ["ETag: \")" + HexMD5("other") + R"(\""], "body": "data"}])");
  MD5Hasher digest;
  EXPECT_EQ(ThrownCode([&] { request->ReadFile("k", ReadSink::OnData, ReadSink::OnHeader, &sink, 0, &digest); }),
            xContentVerificationFailed);
}

// Replies to the ranges of one read: each is checked against the first.
TEST_F(S3ObjectReplies, RangesMustComeFromOneObject) {
  const std::string first = R"({"status": 206, "body": "0123456789", "headers": ["Content-Range: bytes 0-9/20", )";
  const std::string second = R"({"status": 206, "body": "abcdefghij", "headers": ["Content-Range: bytes 10-19/20", )";
  const std::string modified = R"("Last-Modified: Fri, 02 Jan 2015 10:00:00 GMT")";
  const std::string e1 = R"("ETag: \")" + HexMD5("0123456789abcdefghij") + R"(\"")";
  const std::string e2 = R"("ETag: \")" + HexMD5("other") + R"(\"")";
  const std::string modifiedLater = R"("Last-Modified: Fri, 02 Jan 2015 10:00:01 GMT")";
  const struct {
    const char* name;
    std::string script;
    int code;
  } cases[] = {
      {"same ETag", first + e1 + "]}, " + second + e1 + "]}", 0},
      {"another ETag", first + e1 + "]}, " + second + e2 + "]}", xResumeDataMismatch},
      {"another size",
       first + e1 + "]}, " + R"({"status": 206, "body": "abcdefghij", "headers": ["Content-Range: bytes 10-19/30", )" +
           e1 + "]}",
       xResumeDataMismatch},
      {"same time without ETag", first + modified + "]}, " + second + modified + "]}", 0},
      {"another time without ETag", first + modified + "]}, " + second + modifiedLater + "]}", xResumeDataMismatch},
      {"nothing to match", first + R"("X-A: 1"]}, )" + second + R"("X-A: 1"]})", xResumeDataMismatch},
      {"size not told", R"({"status": 206, "body": "0123456789", "headers": ["Content-Range: bytes 0-9/*"]})",
       xInvalidHTTPRange},
      {"no range at all", R"({"status": 206, "body": "0123456789", "headers": ["Content-Range: bytes */20"]})",
       xInvalidHTTPRange},
  };
  const auto request = NewS3Request("bucket");
  request->SetReadRangeSize(10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standin().Clear();
    Standin().Script("[" + c.script + "]");
    ReadSink sink;
    EXPECT_EQ(ThrownCode([&] { ReadObject(*request, "k", sink, 0); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(sink.data, "0123456789abcdefghij");
    }
  }
}

TEST_F(S3ObjectReplies, TemporaryRedirectToAnotherEndpointHostIsSignedAgain) {
  const auto request = NewS3Request("bucket");
  RecordingSigner signer;
  request->SetRequestSigner(&signer);
  const std::string port = std::to_string(Standin().Port());
  const std::string elsewhere = "s3-eu-west-1.localhost:" + port;
  Standin().Script(R"([{"status": 307, "headers": ["Location: http://)" + elsewhere +
                   R"(/bucket/k"]}, {"status": 204}])");
  request->DeleteFile("k");
  const auto seen = SeenRequests(Standin());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Host"), Endpoint());
  EXPECT_EQ(seen[1].Header("Host"), elsewhere);
  EXPECT_EQ(seen[1].path, "/bucket/k");
  EXPECT_TRUE(seen[1].Header("Authorization").starts_with("AWS S3RVER:"));
  EXPECT_EQ(signer.Strings().size(), 2u);
  EXPECT_TRUE(signer.Strings().back().ends_with("\n/bucket/k"));

  // In virtual-host style the bucket stays in the host.
  Standin().Clear();
  const auto virtualHost = NewS3Request("bucket", false);
  virtualHost->SetRequestSigner(&signer);
  Standin().Script(R"([{"status": 307, "headers": ["Location: http://bucket.)" + elsewhere +
                   R"(/k"]}, {"status": 204}])");
  virtualHost->DeleteFile("k");
  ASSERT_EQ(SeenRequests(Standin()).size(), 2u);
  EXPECT_EQ(SeenRequests(Standin())[1].Header("Host"), "bucket." + elsewhere);
  EXPECT_TRUE(signer.Strings().back().ends_with("\n/bucket/k"));

  // Another domain, another path, another scheme or port: the redirect is the reply.
  const std::string cases[] = {"http://evil.example:" + port + "/bucket/k",
                               "http://evil.localhost:" + port + "/bucket/k",
                               "http://bucket.evil.localhost:" + port + "/bucket/k",
                               "http://bucket.s3-eu-west-1.localhost:" + port + "/bucket/k",  // the bucket named twice
                               "http://" + elsewhere + "/bucket/other",
                               "https://" + elsewhere + "/bucket/k",
                               "http://s3-eu-west-1.localhost:1/bucket/k"};
  for (const std::string& location : cases) {
    SCOPED_TRACE(location);
    Standin().Clear();
    Standin().Script(R"([{"status": 307, "headers": ["Location: )" + location + R"("]}, {"status": 204}])");
    KDException e;
    EXPECT_EQ(ThrownCode([&] { request->DeleteFile("k"); }, &e), xHTTPBadResult);
    EXPECT_EQ(e.resultCode, 307);
    EXPECT_TRUE(e.errorDetails.StartsWith(("Redirected to " + location + ", not followed").c_str()))
        << e.errorDetails.c_str();
    EXPECT_EQ(SeenRequests(Standin()).size(), 1u);
  }

  // A streamed body that went out is not sent again.
  Standin().Clear();
  Standin().Script(R"([{"status": 307, "headers": ["Location: http://)" + elsewhere + R"(/bucket/k"]}])");
  KDException e;
  EXPECT_EQ(ThrownCode([&] { PutObject(*request, "k", "data"); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 307);
  EXPECT_EQ(SeenRequests(Standin()).size(), 1u);
}

// Credentials follow a redirect only to the bucket's own hosts at the service's
// endpoints, never to another bucket's (whose name may well begin "s3-").
TEST_F(S3ObjectReplies, RedirectsStayWithTheBucketsOwnHosts) {
  const std::string port = ":" + std::to_string(Standin().Port());
  const struct {
    const char* name;
    bool pathStyle;
    std::string host;
    const char* path;
    bool followed;
    const char* endpoint = "s3.localhost";  // the configured one
  } cases[] = {
      {"path style, regional endpoint", true, "s3-eu-west-1.localhost", "/bucket/k", true},
      {"path style, dotted regional endpoint", true, "s3.us-gov-west-1.localhost", "/bucket/k", true},
      {"path style, upper case", true, "S3-EU-WEST-1.LOCALHOST", "/bucket/k", true},
      {"path style, back to the endpoint", true, "s3.localhost", "/bucket/k", true},
      {"path style, another bucket's host", true, "s3-other.s3.localhost", "/bucket/k", false},
      {"path style, another dotted bucket's host", true, "s3.other.s3.localhost", "/bucket/k", false},
      {"path style, the bucket's host", true, "bucket.s3-eu-west-1.localhost", "/bucket/k", false},
      {"path style, another bucket in the path", true, "s3-eu-west-1.localhost", "/other/k", false},
      {"path style, website endpoint", true, "s3-website-eu-west-1.localhost", "/bucket/k", false},
      {"path style, dual-stack endpoint", true, "s3.dualstack.eu-west-1.localhost", "/bucket/k", false},
      {"path style, no region", true, "s3-eu.localhost", "/bucket/k", false},
      {"path style, region and more labels", true, "s3-eu-west-1.other.localhost", "/bucket/k", false},
      {"path style, region without number", true, "s3-eu-west.localhost", "/bucket/k", false},
      {"virtual host, regional endpoint", false, "bucket.s3-eu-west-1.localhost", "/k", true},
      {"virtual host, dotted regional endpoint", false, "bucket.s3.eu-west-1.localhost", "/k", true},
      {"virtual host, upper case", false, "BUCKET.S3.EU-WEST-1.LOCALHOST", "/k", true},
      {"virtual host, another bucket", false, "other.s3-eu-west-1.localhost", "/k", false},
      {"virtual host, a bucket named after ours", false, "bucket.s3-x.s3.localhost", "/k", false},
      {"virtual host, a bucket ending in ours", false, "x.bucket.s3.localhost", "/k", false},
      {"virtual host, path style (the key as bucket)", false, "s3-eu-west-1.localhost", "/k", false},
      {"virtual host, website endpoint", false, "bucket.s3-website.eu-west-1.localhost", "/k", false},
      // A regional endpoint configured: the other regions and the global endpoint beside it.
      {"regional, another region", true, "s3.us-east-1.localhost", "/bucket/k", true, "s3.eu-west-1.localhost"},
      {"regional, the global endpoint", true, "s3.localhost", "/bucket/k", true, "s3-eu-west-1.localhost"},
      {"regional, bucket in another region", false, "bucket.s3-us-east-1.localhost", "/k", true,
       "s3-eu-west-1.localhost"},
      {"regional, a region under the region", true, "s3-us-east-1.eu-west-1.localhost", "/bucket/k", false,
       "s3.eu-west-1.localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.s3Host = c.endpoint;
    KestrelHosts::Set(hosts);
    const auto request = NewS3Request("bucket", c.pathStyle);
    Standin().Clear();
    const std::string location = "http://" + c.host + port + c.path;
    Standin().Script(R"([{"status": 307, "headers": ["Location: )" + location + R"("]}, {"status": 204}])");
    KDException e;
    const int code = ThrownCode([&] { request->DeleteFile("k"); }, &e);
    const auto seen = SeenRequests(Standin());
    if (c.followed) {
      EXPECT_EQ(code, 0);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].Header("Host"), c.host + port);
      EXPECT_TRUE(seen[1].Header("Authorization").starts_with("AWS S3RVER:"));
    } else {
      EXPECT_EQ(code, xHTTPBadResult);
      EXPECT_EQ(e.resultCode, 307);
      EXPECT_EQ(seen.size(), 1u);
    }
  }
}

TEST_F(S3ObjectReplies, HugeErrorReplyOnlyLendsItsHeadToTheException) {
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.errorBodyHead = 4096;
  KestrelHosts::Set(hosts);
  const std::string body = "<Error><Code>InternalError</Code></Error>" + std::string(300000, ' ');
  std::string script = "[";
  for (int i = 0; i < 5; i++) script += std::string(i ? ", " : "") + R"({"status": 500, "body": ")" + body + R"("})";
  Standin().Script(script + "]");
  const auto request = NewS3Request("bucket");
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->DeleteFile("k"); }, &e), xHTTPBadResult);
  EXPECT_EQ(e.resultCode, 500);
  EXPECT_EQ(e.body.Length(), 4096u);
  EXPECT_STREQ(e.serverCode.c_str(), "InternalError");  // read from the head
  EXPECT_EQ(SeenRequests(Standin()).size(), 5u);
}

TEST_F(S3ObjectReplies, ErrorReplyThatIsNoXMLIsLoggedByItsHeadOnly) {
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  Standin().Script(R"([{"status": 404, "body": ")" + std::string(60000, 'x') + R"("}])");
  const auto request = NewS3Request("bucket");
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->DeleteFile("k"); }, &e), xHTTPBadResult);
  SetApplicationEventsSink(nullptr);
  const auto lines = events.Lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 1200u);
    EXPECT_NE(line.find("... (60000 bytes)"), std::string::npos) << line;
  }
}

// The requests of a 416 and the whole read, told apart on canned replies.
TEST_F(S3ObjectReplies, EmptyObjectIsReadWholeAfterA416) {
  const auto request = NewS3Request("bucket");
  Standin().Script(R"([{"status": 416, "body": "<Error><Code>InvalidRange</Code></Error>"},
                       {"status": 200, "headers": ["ETag: \"d41d8cd98f00b204e9800998ecf8427e\"",
                                                   "Last-Modified: Fri, 02 Jan 2015 10:00:00 GMT"]}])");
  ReadSink sink;
  EXPECT_EQ(ReadObject(*request, "empty", sink), ParseHTTPDate("Fri, 02 Jan 2015 10:00:00 GMT"));
  EXPECT_EQ(sink.statuses, (std::vector<int>{416, 200}));
  EXPECT_EQ(sink.data, "");
  const auto seen = SeenRequests(Standin());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Range"), "bytes=0-104857599");
  EXPECT_EQ(seen[1].Header("Range"), "");
}

TEST_F(S3ObjectReplies, HeadReplyWithoutETag) {
  const auto request = NewS3Request("bucket");
  Standin().Script(R"([{"status": 200}])");
  KDException e;
  EXPECT_EQ(ThrownCode([&] { request->GetObjectEtag("k", nullptr); }, &e), xMissingContentVerification);
  EXPECT_STREQ(e.errorDetails.c_str(), "File missing Etag header: /bucket/k");
}

TEST_F(S3ObjectReplies, FailingSignerSendsNothing) {
  const auto request = NewS3Request("bucket");
  RecordingSigner signer;
  signer.FailWith(KD_EXCEPTION(xRequestSignDenied, "denied"));
  request->SetRequestSigner(&signer);
  EXPECT_EQ(ThrownCode([&] { request->DeleteFile("k"); }), xRequestSignDenied);
  EXPECT_EQ(signer.Strings().size(), 1u);
  EXPECT_TRUE(SeenRequests(Standin()).empty());
}

}  // namespace
