#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/KestrelEncoding.h"
#include "net/gateway/CFKestrelServerRequest.h"
#include "net/gateway/S3KestrelServerRequest.h"
#include "net/http/KestrelHosts.h"
#include "net/storage/CFRequest.h"
#include "tests/net/support/GatewayTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

// The same size and seed give the same bytes, so seeds that differ within a test mean content that
// differs.
std::string RandomContent(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = char(random());
  return out;
}

// Reads through the storage request, not the gateway, so it shows what really was stored.
std::string StoredObject(BaseStorageRequest& storage, const std::string& name) {
  ReadSink sink;
  ReadObject(storage, name, sink);
  return sink.data;
}

// Copies by the view's length. A resume block begins with a binary length whose first bytes are
// zero, and a copy by C string would end there.
std::string S(const CStr& text) { return std::string(text.View()); }

std::string BE32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Traffic by category.
struct CountingReporter : BandwidthReporter {
  // Adds up bytes per category, which also serves as the array index. The first argument is
  // ignored.
  void ReportBandwidth(int, int category, int64_t bytes) override { totals[category] += bytes; }
  int64_t totals[kBandwidthCategoryCount] = {};
};

// Keeps the latest value, so after a finished call it holds the final percentage.
void RecordPercent(int percent, void* last) { *static_cast<int*>(last) = percent; }
// Appends, so the course of the reported counts can be examined afterwards.
void RecordCount(int count, void* counts) { static_cast<std::vector<int>*>(counts)->push_back(count); }

// The bytes the stand-in holds of a resumable upload ("{path: n}" of /control/resumes).
int64_t HeldBytes(GatewayStandin& gateway) {
  const std::string json = gateway.Control("/control/resumes");
  // Takes the number after the first ": ", so it is meant for at most one held upload; with no
  // entry there is no such separator and the answer is 0.
  const size_t colon = json.find(": ");
  return colon == std::string::npos ? 0 : std::atoll(json.c_str() + colon + 2);
}

// The same once the stand-in has read what reached it of a cut upload: it holds some, and
// reads no upload's body any more.
int64_t SettledHeldBytes(GatewayStandin& gateway) {
  EXPECT_TRUE(Eventually([&] { return HeldBytes(gateway) > 0 && gateway.Control("/control/reading") == "0"; }));
  return HeldBytes(gateway);
}

// Request blocks as the gateway receives them.

class GatewayBlocks : public GatewayTest {};

TEST_F(GatewayBlocks, ToolURLAndHost) {
  auto s3 = NewS3Request("blocks");
  // A number other than 0 shows that the bucket ID really is taken from the storage request; the
  // cleanup tests, which set none, see 0.
  s3->SetBucketID(7);
  auto gateway = NewGateway(*s3);
  // The ticket's space, slash and plus are escaped with lower-case hex digits. A bare plus in a
  // query could be read as a space.
  EXPECT_EQ(gateway->MakeToolURL("/kestreltools/gcstart", "m-1"),
            "/kestreltools/gcstart?loginticket=ticket%20with%2fslash%2bplus&bucketid=7&machinekey=m-1");
  // A machine key cannot end its value early or add keys.
  const struct {
    const char* key;
    const char* query;
  } keys[] = {
      {"{6F1C2D3E-0000}", "machinekey=%7b6F1C2D3E-0000%7d"},
      {"m&bucketid=9", "machinekey=m%26bucketid%3d9"},
      {"a b+c%d/e#f", "machinekey=a%20b%2bc%25d%2fe%23f"},
      {"", "machinekey="},
  };
  // The second key would otherwise bring in a bucketid parameter of its own; escaped, its "&" and
  // "=" stay part of the value. An empty key keeps the parameter with nothing after it.
  for (const auto& k : keys) {
    EXPECT_EQ(S(gateway->MakeToolURL("/p", k.key)),
              std::string("/p?loginticket=ticket%20with%2fslash%2bplus&bucketid=7&") + k.query)
        << k.key;
  }

  // Takes the current settings and changes one field, so the other hosts stay as they were.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.gatewayHostEU = "eu.gateway.test";
  KestrelHosts::Set(hosts);
  const struct {
    const char* value;
    const char* host;
  } cases[] = {{"eu", "eu.gateway.test"},
               {"eu-s4.gateway.test", "eu.gateway.test"},
               {"EU-s4", "EU-s4"},
               {"s12.gateway.test", "s12.gateway.test"}};
  // Values beginning with lower-case "eu" go to the configured EU host. "EU-s4" shows that the
  // comparison heeds case, and names without that beginning are used as the host themselves.
  for (const auto& c : cases) {
    gateway->SetPlusServer(c.value);
    EXPECT_EQ(gateway->Host(), c.host) << c.value;
  }
  KDException e;
  // An empty server name is refused by an assertion whose details hold the failed expression.
  EXPECT_EQ(ThrownCode([&] { gateway->SetPlusServer(""); }, &e), xAssertFailed);
  EXPECT_EQ(e.errorDetails, "plusServer.NotEmpty()");
}

// A Cloud Files request on container "blocks" that never needs its server.
std::unique_ptr<CFRequest> OfflineCFRequest() {
  auto cf = std::make_unique<CFRequest>();
  // Endpoint and token are set directly, which spares the login, so the blocks can be built with
  // no server there.
  cf->SetStorageEndpoint("https://cf.test:8443/v1/AUTH_k", "tok-1", false);
  cf->SetBucket("blocks", true);
  return cf;
}

TEST_F(GatewayBlocks, ObjectURLsAndPathsOfEveryFlavour) {
  auto pathStyle = NewS3Request("blocks");
  auto virtualHost = NewS3Request("blocks", false);
  auto cf = OfflineCFRequest();
  const std::string vhost = "http://blocks.s3.localhost:" + std::to_string(SharedS3rver().Port());
  // The container is one more path segment after the endpoint.
  const std::string cfURL = "https://cf.test:8443/v1/AUTH_k/blocks";
  std::unique_ptr<KestrelServerRequest> s3Path = NewGateway(*pathStyle);
  std::unique_ptr<KestrelServerRequest> s3Host = NewGateway(*virtualHost);
  std::unique_ptr<KestrelServerRequest> cloudFiles = NewGateway(*cf);
  const struct {
    const char* flavour;
    KestrelServerRequest* gateway;
    const char* name;
    std::string url;   // of read and write blocks
    std::string path;  // the name resumable uploads go by
  } cases[] = {
      {"S3 path style", s3Path.get(), "a b/c", "/blocks/a%20b/c", "/blocks/a+b%2fc"},
      {"S3 path style", s3Path.get(), "n", "/blocks/n", "/blocks/n"},
      {"S3 virtual host", s3Host.get(), "a b/c", vhost + "/a%20b/c", "/a+b%2fc"},
      {"S3 virtual host", s3Host.get(), "x&y", vhost + "/x%26y", "/x%26y"},
      {"Cloud Files", cloudFiles.get(), "a b/c", cfURL + "/a%20b/c", cfURL + "/a%20b/c"},
      {"Cloud Files", cloudFiles.get(), "x&y+z", cfURL + "/x%26y%2bz", cfURL + "/x%26y%2bz"},
  };
  // In path style the first line is a bare path, while the virtual host and Cloud Files flavours
  // write a complete URL. The S3 object path is escaped differently from the URL, with a space as
  // "+" and a slash as "%2f"; the Cloud Files one equals the URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flavour) + ": " + c.name);
    const std::string read = S(c.gateway->MakeReadRequest(c.name));
    // The URL is the block's first line, the date comes directly after it, and the block ends with
    // a complete line.
    EXPECT_EQ(read.substr(0, read.find("\r\n")), c.url);
    EXPECT_EQ(read.substr(read.find("\r\n") + 2, 6), "Date: ");
    EXPECT_EQ(read.substr(read.size() - 2), "\r\n");
    EXPECT_EQ(S(c.gateway->MakeObjectPath(c.name)), c.path);
    // The size follows on a line of its own. This one does not fit in 32 bits, so a narrowed
    // number would show.
    EXPECT_EQ(S(c.gateway->MakeObjectPathWithSize(c.name, 12345678901LL)), c.path + "\n12345678901");
    UpdateHashData hash;
    hash.updatekey = "k9";
    const std::string write = S(c.gateway->MakeWriteRequest(c.name, hash, 11, "X-Object-Meta-Crypt: aes\r\n"));
    // A write block puts the update key and the new content's size on lines ahead of the URL.
    // These end in a bare line feed, while the header lines after them end in CR LF.
    EXPECT_EQ(write.substr(0, write.find("Date: ")), "k9\n11\n" + c.url + "\n");
    EXPECT_NE(write.find("\r\nX-Object-Meta-Crypt: aes\r\n"), std::string::npos);
  }
}

TEST_F(GatewayBlocks, S3HeadersAreSigned) {
  auto s3 = NewS3Request("blocks");
  auto gateway = NewGateway(*s3);
  const std::string read(gateway->MakeReadRequest("a b/c").View());
  EXPECT_NE(read.find("\r\nAuthorization: AWS S3RVER:"), std::string::npos);
  UpdateHashData hash;
  const std::string write(gateway->MakeWriteRequest("n", hash, 11, "x-amz-meta-crypt: aes\r\n").View());
  // The caller's 23 characters close the block.
  EXPECT_EQ(write.substr(write.size() - 23), "x-amz-meta-crypt: aes\r\n");
  // The S3 flavour adds no Content-Type of its own, unlike the Cloud Files flavour.
  EXPECT_EQ(write.find("Content-Type"), std::string::npos);
}

TEST_F(GatewayBlocks, CloudFilesHeadersCarryTheTokenAndAContentType) {
  auto cf = OfflineCFRequest();
  auto gateway = NewGateway(*cf);
  const std::string octet = "Content-Type: application/octet-stream\r\n";
  const struct {
    const char* extra;
    std::string tail;  // the block's last lines
  } cases[] = {
      {nullptr, "\r\nX-Storage-Token: tok-1\r\n" + octet},
      {"X-Object-Meta-Crypt: aes\r\n", "\r\nX-Storage-Token: tok-1\r\nX-Object-Meta-Crypt: aes\r\n" + octet},
      {"Content-Type: text/plain\r\n", "\r\nX-Storage-Token: tok-1\r\nContent-Type: text/plain\r\n"},
  };
  // The default type is added last, and only when the caller's lines bring none: with "text/plain"
  // given, that line stays the single Content-Type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra ? c.extra : "no extra lines");
    UpdateHashData hash;
    const std::string write = S(gateway->MakeWriteRequest("n", hash, 1, c.extra));
    ASSERT_GE(write.size(), c.tail.size());
    EXPECT_EQ(write.substr(write.size() - c.tail.size()), c.tail);
    EXPECT_EQ(write.find("Content-Type"), write.rfind("Content-Type"));  // one line at most
    ServerResumeData resume;
    // The resume block is built with the same header lines, so the same tail must close it.
    const std::string block = S(gateway->MakeResumeRequest("r", "u", resume, 1, c.extra));
    EXPECT_EQ(block.substr(block.size() - c.tail.size()), c.tail);
  }
  // The default type is present in read blocks too.
  const std::string read = S(gateway->MakeReadRequest("n"));
  EXPECT_EQ(read.substr(read.size() - octet.size()), octet);
}

TEST_F(GatewayBlocks, ChunkElementsAreEscaped) {
  auto s3 = NewS3Request("blocks", false);
  auto cf = OfflineCFRequest();
  const std::string port = std::to_string(SharedS3rver().Port());
  std::unique_ptr<KestrelServerRequest> s3Gateway = NewGateway(*s3);
  std::unique_ptr<KestrelServerRequest> cfGateway = NewGateway(*cf);
  const struct {
    KestrelServerRequest* gateway;
    std::string url;
    const char* authorization;  // as the escaped header block carries it
  } cases[] = {
      {s3Gateway.get(), "http://blocks.s3.localhost:" + port + "/c%261", "&#xA;Authorization: AWS S3RVER:"},
      {cfGateway.get(), "https://cf.test:8443/v1/AUTH_k/blocks/c%261", "&#xA;X-Storage-Token: tok-1&#xA;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Header lines travel inside XML as character references (a CR LF pair as one LF).
    const std::string upload = S(c.gateway->MakeChunkUploadRequest(42, "c&1"));
    // The "&" of the name is percent-encoded in the URL, so it can neither break the XML nor
    // change the path.
    EXPECT_EQ(upload.substr(0, upload.find("<headers>")), "<upload><chunkid>42</chunkid><path>" + c.url + "</path>");
    EXPECT_EQ(upload.find('\r'), std::string::npos);
    // The S3 flavour signs where Cloud Files sends its token. The reference before the name shows
    // that it begins a line.
    EXPECT_NE(upload.find(c.authorization), std::string::npos);
    // The final line break belongs to the headers, so the last header line arrives complete. The
    // closing text is 24 characters long.
    EXPECT_EQ(upload.substr(upload.size() - 24), "&#xA;</headers></upload>");
    const std::string download = S(c.gateway->MakeChunkDownloadRequest("c&1", "0\t4\t7\n"));
    EXPECT_EQ(download.substr(0, download.find("<headers>")), "<download><path>" + c.url + "</path>");
    // The tabs and the line end of the repacking instructions become references as well, so "0, 4,
    // 7" reaches the gateway with its separators intact.
    EXPECT_EQ(download.substr(download.find("<instructions>")),
              "<instructions>0&#x9;4&#x9;7&#xA;</instructions></download>");
  }
}

TEST_F(GatewayBlocks, ResumeBlockStartsWithItsLength) {
  auto s3 = NewS3Request("blocks");
  auto cf = OfflineCFRequest();
  std::unique_ptr<KestrelServerRequest> s3Gateway = NewGateway(*s3);
  std::unique_ptr<KestrelServerRequest> cfGateway = NewGateway(*cf);
  const std::string cfURL = "https://cf.test:8443/v1/AUTH_k/blocks/";
  const struct {
    KestrelServerRequest* gateway;
    std::string lines;  // after the length, before the header lines
  } cases[] = {
      {s3Gateway.get(), "1000\n5000\n/blocks/dir%2ffile+a\n/blocks/data/0001\n"},
      {cfGateway.get(), "1000\n5000\n" + cfURL + "dir/file%20a\n" + cfURL + "data/0001\n"},
  };
  // After the length come the offset, the total size, the name the resumable upload goes by and
  // the URL it is to be stored at. In the S3 flavour the two names are escaped by different rules,
  // hence "%2f" and "+" in the first one alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    ServerResumeData resume;
    resume.resumeoffset = 1000;
    const std::string plain = S(c.gateway->MakeResumeRequest("dir/file a", "data/0001", resume, 5000, nullptr));
    // The length counts its own four bytes, as it equals the size of the whole block.
    EXPECT_EQ(plain.substr(0, 4), BE32(uint32_t(plain.size())));
    // Padded to 300 bytes in all.
    const std::string pad = "X-Object-Meta-Pad: " + std::string(300 - plain.size() - 21, 'p') + "\r\n";
    const std::string block = S(c.gateway->MakeResumeRequest("dir/file a", "data/0001", resume, 5000, pad.c_str()));
    ASSERT_EQ(block.size(), 300u);
    // 300 is 0x012C. The explicit count is needed because the string begins with zero bytes.
    EXPECT_EQ(block.substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
    EXPECT_EQ(block.substr(4, block.find("Date: ") - 4), c.lines);
    EXPECT_NE(block.find(pad), std::string::npos);
  }
}

// The delta update, carried out by the stand-in on s3rver.

class GatewayUpdate : public GatewayTest {};

TEST_F(GatewayUpdate, ChangedFileIsUpdatedInPlace) {
  // Both URL styles, plain and deflated, have to lead to the same stored bytes and the same
  // counts.
  for (const bool pathStyle : {true, false}) {
    for (const bool compress : {false, true}) {
      SCOPED_TRACE(std::string(pathStyle ? "path style" : "virtual host") + (compress ? ", deflated" : ""));
      const std::string bucket = NewBucket();
      auto s3 = NewS3Request(bucket, pathStyle);
      CountingReporter traffic;
      s3->SetBandwidthReporter(&traffic);
      auto gateway = NewGateway(*s3);
      Gateway().Control("/control/config?blocksize=1024");
      const std::string name = "docs/file one.bin";
      const std::string stored = RandomContent(200000, 1);
      PutObject(*s3, name, stored);

      // A replacement keeps later blocks aligned, the insertion moves them by 300 bytes and the
      // removal by 1500 the other way. Blocks after those two are found only by a window that
      // advances byte by byte. The result has 200000 + 300 - 1500 = 198800 bytes.
      std::string content = stored;
      content.replace(50000, 10, "0123456789");
      content.insert(120000, RandomContent(300, 2));
      content.erase(180000, 1500);

      UpdateHashData hash;
      int percent = -1;
      ASSERT_TRUE(gateway->StartUpdate(kMachineKey, name.c_str(), hash, RecordPercent, &percent));
      EXPECT_EQ(percent, 100);
      EXPECT_EQ(hash.filesize, int64_t(stored.size()));
      EXPECT_EQ(hash.blocksize, 1024);
      // The reply holds the XML document besides the table, so more bytes are counted than the
      // table has.
      EXPECT_GT(traffic.totals[kBandwidthGatewayRead], int64_t(hash.table.Length()));

      ContentSource source(content);
      CStr etag;
      int64_t sent = 0;
      bool changed = false;
      gateway->UpdateFile(kMachineKey, name.c_str(), hash, int64_t(content.size()), ContentSource::Read, &source,
                          nullptr, nullptr, "Content-Type: application/x-test\r\n", etag, compress, &sent, changed);
      // The ETag is the MD5 of the complete new content, though just a part of it was sent.
      EXPECT_TRUE(changed);
      EXPECT_EQ(etag, HexMD5(content).c_str());
      EXPECT_EQ(StoredObject(*s3, name), content);
      EXPECT_NE(s3->GetFileHeaders(name.c_str()).View().find("application/x-test"), std::string::npos);
      // Only the changed blocks crossed.
      EXPECT_LT(sent, int64_t(content.size()) / 10);
      // What UpdateFile reports as sent and what the bandwidth reporter counted have to agree,
      // deflated or not.
      EXPECT_EQ(traffic.totals[kBandwidthGatewayWrite], sent);
    }
  }
}

TEST_F(GatewayUpdate, UnchangedContentKeepsTheObject) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  auto gateway = NewGateway(*s3);
  const std::string stored = RandomContent(50000, 3);
  PutObject(*s3, "same", stored);
  UpdateHashData hash;
  ASSERT_TRUE(gateway->StartUpdate(kMachineKey, "same", hash, nullptr, nullptr));
  ContentSource source(stored);
  CStr etag;
  // Set to true first, so the check proves that UpdateFile cleared it.
  bool changed = true;
  gateway->UpdateFile(kMachineKey, "same", hash, int64_t(stored.size()), ContentSource::Read, &source, nullptr, nullptr,
                      nullptr, etag, false, nullptr, changed);
  EXPECT_FALSE(changed);
  // Even without a change the caller gets the ETag of the object.
  EXPECT_EQ(etag, HexMD5(stored).c_str());
  EXPECT_EQ(StoredObject(*s3, "same"), stored);
}

TEST_F(GatewayUpdate, SourceThatStopsEarlyLeavesTheObject) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  auto gateway = NewGateway(*s3);
  Gateway().Control("/control/config?blocksize=512");
  const std::string stored = RandomContent(20000, 4);
  PutObject(*s3, "obj", stored);
  UpdateHashData hash;
  ASSERT_TRUE(gateway->StartUpdate(kMachineKey, "obj", hash, nullptr, nullptr));
  // Other random content of the same size, so in effect no block matches and the body needs nearly
  // all source bytes; the source fails at 15000 of 20000.
  ContentSource source(RandomContent(20000, 5));
  source.failAt = 15000;
  CStr etag;
  bool changed = false;
  EXPECT_EQ(ThrownCode([&] {
              gateway->UpdateFile(kMachineKey, "obj", hash, 20000, ContentSource::Read, &source, nullptr, nullptr,
                                  nullptr, etag, false, nullptr, changed);
            }),
            xInsufficientData);
  // The failed update must not leave a partly rebuilt object behind.
  EXPECT_EQ(StoredObject(*s3, "obj"), stored);
}

TEST_F(GatewayUpdate, StartUpdateReplies) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  UpdateHashData hash;
  // A missing object: the gateway has no update information.
  EXPECT_FALSE(gateway->StartUpdate(kMachineKey, "missing", hash, nullptr, nullptr));

  // The prefix promises 200 bytes, far more than the reply has.
  const std::string malformed = BE32(200) + "<updateinfo/>";
  const std::string shortTable = BE32(4 + 97) +
                                 "<updateinfo><filesize>10</filesize><blocksize>4</blocksize><numblocks>3</numblocks>"
                                 "<hashsize>16</hashsize></updateinfo>" +
                                 std::string(40, 't');
  const struct {
    const char* name;
    std::string script;
    int code;  // 0: answers false
    size_t requests;
  } cases[] = {
      {"403", R"([{"status": 403}])", 0, 1},
      {"malformed",
       R"([{"status": 200, "body_b64": ")" + std::string(Base64Encode(malformed.data(), malformed.size()).View()) +
           R"("}])",
       0, 1},
      {"table short",
       R"([{"status": 200, "body_b64": ")" + std::string(Base64Encode(shortTable.data(), shortTable.size()).View()) +
           R"("}])",
       0, 1},
      {"under 4 bytes", R"([{"status": 200, "body": "abc"}])", xHTTPBadResult, 1},
      {"404", R"([{"status": 404}])", xHTTPBadResult, 1},
      {"500 five times", R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}])",
       xHTTPBadResult, 5},
  };
  // A code of 0 stands for a quiet false, on which a caller can fall back to a full upload; the
  // others throw. A 403 or 404 is settled by one request, while a 500 is tried five times.
  for (const auto& c : cases) {
    // Drops what earlier cases recorded, so the count below belongs to this case alone.
    Gateway().Clear();
    Gateway().Script(c.script);
    KDException e;
    // Starts as true, so a false must come from the call.
    bool answer = true;
    EXPECT_EQ(ThrownCode([&] { answer = gateway->StartUpdate(kMachineKey, "x", hash, nullptr, nullptr); }, &e), c.code)
        << c.name;
    if (c.code == 0) {
      EXPECT_FALSE(answer) << c.name;
    }
    EXPECT_EQ(Gateway().Requests().size(), c.requests) << c.name;
  }
}

TEST_F(GatewayUpdate, ReplyETagIsChecked) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  PutObject(*s3, "obj", "AAAABBBBCC");
  const struct {
    const char* script;
    int code;
  } cases[] = {
      {R"([{"status": 200, "headers": ["ETag: \"00000000000000000000000000000000\""]}])", xContentVerificationFailed},
      {R"([{"status": 201}])", xMissingContentVerification},
      {R"([{"status": 204}])", xHTTPBadResult},
  };
  for (const auto& c : cases) {
    UpdateHashData hash;
    ASSERT_TRUE(gateway->StartUpdate(kMachineKey, "obj", hash, nullptr, nullptr));
    // Scripted after StartUpdate, so the reply is used up by UpdateFile.
    Gateway().Script(c.script);
    ContentSource source("AAAAzBBBBCC");
    CStr etag;
    bool changed = false;
    // Success needs more than a good status: an ETag that differs from the content's MD5 and a
    // missing ETag are separate errors. A 204 is refused for its status.
    EXPECT_EQ(ThrownCode([&] {
                gateway->UpdateFile(kMachineKey, "obj", hash, 11, ContentSource::Read, &source, nullptr, nullptr,
                                    nullptr, etag, false, nullptr, changed);
              }),
              c.code)
        << c.script;
  }
}

// Resumable uploads.

class GatewayResume : public GatewayTest {};

TEST_F(GatewayResume, InterruptedUploadResumesFromTheGatewaysOffset) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  // The proxy stands between request and gateway, so the connection can be cut in the middle of a
  // body.
  FaultProxy proxy(Gateway().Port());
  auto gateway = NewGateway(*s3, "127.0.0.1:" + std::to_string(proxy.Port()));
  const std::string content = RandomContent(1500000, 6);
  const int64_t size = int64_t(content.size());
  const char* headers = "x-amz-meta-crypt: aes\r\nx-amz-meta-crypt-salt: s4lt\r\n";

  // The connection breaks part way through the content.
  proxy.Add(R"([{"fault": "drop", "after": 500000}])");
  ServerResumeData resume;
  gateway->StartResume(kMachineKey, "dir/file one", size, resume);
  // Nothing is held yet, so the upload starts from the beginning.
  EXPECT_EQ(resume.resumeoffset, 0);
  ContentSource first(content);
  CStr etag;
  KDException cut;
  ASSERT_NE(ThrownCode(
                [&] {
                  gateway->ResumeUpload(kMachineKey, "dir/file one", "data/0001", resume, size, ContentSource::Read,
                                        &first, nullptr, nullptr, headers, etag, false, nullptr);
                },
                &cut),
            0);
  // A cut connection must be recognisable as a network error rather than as a refusal by the
  // gateway.
  EXPECT_TRUE(cut.IsNetworkError()) << cut.errorDetails.c_str();
  // The target object appears only once the upload is complete; until then the gateway keeps the
  // part to itself.
  EXPECT_FALSE(s3->CheckObjectExists("data/0001"));
  // Waits until the held part stops growing, otherwise the offset asked for next could be out of
  // date.
  SettledHeldBytes(Gateway());

  // The part is found under "dir/file one" and the size, not under "data/0001", the object it will
  // become.
  gateway->StartResume(kMachineKey, "dir/file one", size, resume);
  const int64_t held = resume.resumeoffset;
  ASSERT_GT(held, 0);
  ASSERT_LT(held, size);
  // The gateway returns the MD5 of what it holds. The client can compare it with the same stretch
  // of its own file before it continues.
  EXPECT_EQ(resume.currenthash, HexMD5(content.substr(0, size_t(held))).c_str());
  // The encryption details come back from the headers of the interrupted attempt, so the resumed
  // one can encrypt in the same way.
  EXPECT_EQ(resume.crypttype, "aes");
  EXPECT_EQ(resume.cryptsalt, "s4lt");

  // A new source from the first byte on: ResumeUpload reads the held stretch from it and leaves it
  // out of the transfer.
  ContentSource second(content);
  int64_t sent = 0;
  gateway->ResumeUpload(kMachineKey, "dir/file one", "data/0001", resume, size, ContentSource::Read, &second, nullptr,
                        nullptr, headers, etag, false, &sent);
  // Shows that the held bytes were not sent again.
  EXPECT_EQ(sent, size - held);
  EXPECT_EQ(etag, HexMD5(content).c_str());
  EXPECT_EQ(StoredObject(*s3, "data/0001"), content);
  EXPECT_NE(s3->GetFileHeaders("data/0001").View().find("s4lt"), std::string::npos);
}

TEST_F(GatewayResume, WholeUploadWithNothingHeld) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  auto gateway = NewGateway(*s3);
  for (const bool compress : {false, true}) {
    const std::string content = RandomContent(70000, compress ? 7 : 8);
    ServerResumeData resume;
    gateway->StartResume(kMachineKey, "whole", int64_t(content.size()), resume);
    ASSERT_EQ(resume.resumeoffset, 0);
    ContentSource source(content);
    CStr etag;
    int64_t sent = 0;
    gateway->ResumeUpload(kMachineKey, "whole", "whole", resume, int64_t(content.size()), ContentSource::Read, &source,
                          nullptr, nullptr, nullptr, etag, compress, &sent);
    // The count is of content bytes, so it is the same with compression on.
    EXPECT_EQ(sent, int64_t(content.size()));
    EXPECT_EQ(StoredObject(*s3, "whole"), content);
  }
}

TEST_F(GatewayResume, DifferentLocalContentClearsTheGatewaysPart) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  FaultProxy proxy(Gateway().Port());
  auto gateway = NewGateway(*s3, "127.0.0.1:" + std::to_string(proxy.Port()));
  const std::string content = RandomContent(600000, 9);
  ServerResumeData resume;
  proxy.Add(R"([{"fault": "drop", "after": 200000}])");
  ContentSource first(content);
  CStr etag;
  // This attempt just has to leave a part behind; its error is examined in the test above.
  ASSERT_NE(ThrownCode([&] {
              gateway->ResumeUpload(kMachineKey, "f", "f", resume, 600000, ContentSource::Read, &first, nullptr,
                                    nullptr, nullptr, etag, false, nullptr);
            }),
            0);
  SettledHeldBytes(Gateway());
  gateway->StartResume(kMachineKey, "f", 600000, resume);
  ASSERT_GT(resume.resumeoffset, 0);

  // Same size but other bytes, so the size alone cannot reveal the difference.
  ContentSource changed(RandomContent(600000, 10));
  KDException e;
  EXPECT_EQ(ThrownCode(
                [&] {
                  gateway->ResumeUpload(kMachineKey, "f", "f", resume, 600000, ContentSource::Read, &changed, nullptr,
                                        nullptr, nullptr, etag, false, nullptr);
                },
                &e),
            xResumeDataMismatch);
  EXPECT_EQ(e.errorDetails, "Local file different from server resume data");
  // The mismatch clears the held part as well. Otherwise the next attempt would be offered the
  // same useless offset and fail again.
  EXPECT_EQ(HeldBytes(Gateway()), 0);
  gateway->StartResume(kMachineKey, "f", 600000, resume);
  EXPECT_EQ(resume.resumeoffset, 0);
  EXPECT_FALSE(s3->CheckObjectExists("f"));
}

TEST_F(GatewayResume, ShortDiscardSource) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  ServerResumeData resume;
  // Set by hand, with no question to the gateway. The source ends 10000 bytes before this offset,
  // so the stretch to leave out cannot be read to its end.
  resume.resumeoffset = 40000;
  ContentSource source(std::string(30000, 'a'));
  CStr etag;
  KDException e;
  EXPECT_EQ(ThrownCode(
                [&] {
                  gateway->ResumeUpload(kMachineKey, "r", "r", resume, 50000, ContentSource::Read, &source, nullptr,
                                        nullptr, nullptr, etag, false, nullptr);
                },
                &e),
            7);
  EXPECT_EQ(e.errorDetails, "Insufficient resume discard data");
  // The held stretch is read before the transfer begins, so this failure costs no request.
  EXPECT_TRUE(Gateway().Requests().empty());
}

TEST_F(GatewayResume, StartResumeReplies) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  const std::string held =
      "<resumeinfo><crypttype>t</crypttype><resumeoffset>5</resumeoffset>"
      "<currenthash>ABC</currenthash></resumeinfo>";
  const struct {
    const char* name;
    std::string script;
    int code;
    int64_t offset;
    int pauses;
  } cases[] = {
      {"five 403, the last one read",
       R"([{"status": 403}, {"status": 403}, {"status": 403}, {"status": 403},
                                          {"status": 403, "body": ")" +
           held + R"("}])",
       0, 5, 4},
      {"500 then 200", R"([{"status": 500}, {"status": 200, "body": ")" + held + R"("}])", 0, 5, 0},
      {"500 five times", R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}])",
       xHTTPBadResult, 0, 0},
      {"401", R"([{"status": 401}])", xHTTPBadResult, 0, 0},
      {"not XML", R"([{"status": 200, "body": "<resumeinfo"}])", xXMLParseFailed, 0, 0},
      {"no resumeinfo", R"([{"status": 200, "body": "<other/>"}])", xMissingResumeOffset, 0, 0},
      {"offset past the content",
       R"([{"status": 200, "body": "<resumeinfo><resumeoffset>101</resumeoffset></resumeinfo>"}])",
       xMissingResumeOffset, 0, 0},
  };
  // For StartResume a 403 is worth repeating, with a pause between attempts: five attempts have 4
  // pauses. If the last 403 has a body, it is parsed like a good reply. Repeats after a 500 count
  // no pause here, and a 401 ends the call at once.
  for (const auto& c : cases) {
    Gateway().Clear();
    Gateway().Script(c.script);
    pauses_ = 0;
    // A new object per case, so the values checked below come from this reply.
    ServerResumeData resume;
    // The content is 100 bytes long, so the scripted offset of 101 lies one past the largest
    // possible one.
    EXPECT_EQ(ThrownCode([&] { gateway->StartResume(kMachineKey, "p", 100, resume); }), c.code) << c.name;
    EXPECT_EQ(pauses_, c.pauses) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(resume.resumeoffset, c.offset) << c.name;
      EXPECT_EQ(resume.crypttype, "t") << c.name;
      EXPECT_EQ(resume.currenthash, "ABC") << c.name;
    }
  }
}

// Cleanup sessions.

class GatewayCleanup : public GatewayTest {};

TEST_F(GatewayCleanup, SessionRepacksChunksOnTheStorage) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  // The one call that followed the storage's TLS setting goes over TLS as every other.
  s3->SetUseSSL(false);
  auto gateway = NewGateway(*s3);
  PutObject(*s3, "BACKUPS/v1/CHUNKS/0000000001", "0123456789abcdefghij");
  PutObject(*s3, "BACKUPS/v1/CHUNKS/0000000002", "ABCDEFGHIJ");

  const CStr session = gateway->GCStart(kMachineKey, "v1-guid");
  ASSERT_FALSE(session.IsEmpty());
  // Each instruction line gives an offset, a length and the number of the new chunk. From the
  // first chunk "234" and "abcd" go to chunk 7 and "fghij" to chunk 8; the second call adds "AB"
  // to chunk 7. Pieces are appended in the order in which they are given.
  EXPECT_TRUE(gateway->GCDownloadAndRepackChunk(kMachineKey, session.c_str(), "2\t3\t7\n10\t4\t7\n15\t5\t8\n",
                                                "BACKUPS/v1/CHUNKS/0000000001"));
  EXPECT_TRUE(
      gateway->GCDownloadAndRepackChunk(kMachineKey, session.c_str(), "0\t2\t7\n", "BACKUPS/v1/CHUNKS/0000000002"));
  // Repacked data becomes an object only with this call, under the name given here.
  EXPECT_TRUE(gateway->GCUploadChunk(kMachineKey, session.c_str(), 7, "BACKUPS/v1/CHUNKS/0000000007"));
  EXPECT_TRUE(gateway->GCUploadChunk(kMachineKey, session.c_str(), 8, "BACKUPS/v1/CHUNKS/0000000008"));
  // A chunk the session never built, and a session that is over.
  EXPECT_FALSE(gateway->GCUploadChunk(kMachineKey, session.c_str(), 9, "BACKUPS/v1/CHUNKS/0000000009"));
  gateway->GCComplete(kMachineKey, session.c_str());
  // After GCComplete the session id is no longer known, so further work in it answers false
  // instead of throwing.
  EXPECT_FALSE(
      gateway->GCDownloadAndRepackChunk(kMachineKey, session.c_str(), "0\t1\t7\n", "BACKUPS/v1/CHUNKS/0000000001"));

  EXPECT_EQ(StoredObject(*s3, "BACKUPS/v1/CHUNKS/0000000007"), "234abcdAB");
  EXPECT_EQ(StoredObject(*s3, "BACKUPS/v1/CHUNKS/0000000008"), "fghij");
  EXPECT_FALSE(s3->CheckObjectExists("BACKUPS/v1/CHUNKS/0000000009"));
  // The bucket and the machine key go with each call of the session, not just the first.
  for (const SeenRequest& seen : Gateway().Requests()) {
    EXPECT_NE(seen.path.find("&bucketid=0&machinekey=6f1c2d3e-machine"), std::string::npos) << seen.path;
  }
}

// Session ids come from the gateway and machine keys and vault GUIDs from settings and
// storage: whatever they hold, each reaches the gateway as one whole query value.
TEST_F(GatewayCleanup, QueryValuesArriveWhole) {
  const std::string bucket = NewBucket();
  auto s3 = NewS3Request(bucket);
  auto gateway = NewGateway(*s3);
  PutObject(*s3, "BACKUPS/v1/CHUNKS/0000000001", "0123456789");
  // Holds the characters that would end, split or alter a query value if they were sent as they
  // are.
  const std::string prefix = "s+1&sessionid=x %/#=";
  Gateway().Control("/control/config?sessionprefix=" + S(URLEncode(prefix.c_str(), false, true, "")));
  const std::string machineKey = "{6F1C}&bucketid=9 +%";
  const std::string vault = "v1&machinekey=x";

  const CStr session = gateway->GCStart(machineKey.c_str(), vault.c_str());
  // The gateway decoded the configured prefix and the client reads it from the XML, so the id in
  // hand is the raw one, which has to be escaped again for later calls.
  ASSERT_TRUE(session.StartsWith(prefix.c_str())) << session.c_str();
  const std::string sessions = Gateway().Control("/control/sessions");
  EXPECT_NE(sessions.find("\"vault\": \"" + vault + "\""), std::string::npos) << sessions;
  EXPECT_TRUE(gateway->GCDownloadAndRepackChunk(machineKey.c_str(), session.c_str(), "2\t3\t7\n",
                                                "BACKUPS/v1/CHUNKS/0000000001"));
  EXPECT_TRUE(gateway->GCUploadChunk(machineKey.c_str(), session.c_str(), 7, "BACKUPS/v1/CHUNKS/0000000007"));
  gateway->GCComplete(machineKey.c_str(), session.c_str());
  EXPECT_EQ(StoredObject(*s3, "BACKUPS/v1/CHUNKS/0000000007"), "234");
  // GCComplete named the right session: none is left.
  EXPECT_EQ(Gateway().Control("/control/sessions"), "{}");

  const auto seen = Gateway().Requests();
  // One request each for start, repacking, upload and completion.
  ASSERT_EQ(seen.size(), 4u);
  for (const SeenRequest& request : seen) {
    SCOPED_TRACE(request.path);
    // Collects a list per key, so a parameter smuggled in by a value would show up as a second
    // entry and not overwrite the first.
    std::map<std::string, std::vector<std::string>> query;
    std::string rest = request.path.substr(request.path.find('?') + 1);
    for (size_t at = 0; at <= rest.size();) {
      // find gives npos for the last pair, which min turns into the end of the string; the next
      // start then lies past the end and finishes the loop.
      const size_t end = std::min(rest.find('&', at), rest.size());
      const std::string pair = rest.substr(at, end - at);
      const size_t equals = pair.find('=');
      query[pair.substr(0, equals)].push_back(S(URLDecode(pair.substr(equals + 1).c_str(), false)));
      at = end + 1;
    }
    EXPECT_EQ(query["machinekey"], std::vector<std::string>{machineKey});
    // The "bucketid=9" inside the machine key must not show up here.
    EXPECT_EQ(query["bucketid"], std::vector<std::string>{"0"});
    EXPECT_EQ(query["loginticket"], std::vector<std::string>{kGatewayTicket});
    if (request.path.starts_with("/kestreltools/gcstart")) {
      EXPECT_EQ(query["backupguid"], std::vector<std::string>{vault});
    } else {
      EXPECT_EQ(query["sessionid"], std::vector<std::string>{S(session)});
    }
  }
}

// A message quotes a reply by its head, its control bytes escaped, however long the
// reply is.
TEST_F(GatewayCleanup, MessagesQuoteRepliesByTheirHead) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  // Far longer than a message may get, so quoting the whole reply would break the size check
  // below.
  const std::string filler(200000, 'x');
  const struct {
    const char* name;
    bool resume;
    std::string body;
    int code;
    const char* message;
  } cases[] = {
      {"GCStart, not XML", false, "busy\\r\\n" + filler, xXMLParseFailed, "Failed to parse GCStart XML: busy\\r\\nxxx"},
      {"GCStart, no session id", false, "<gcstart>\\n" + filler + "</gcstart>", xBadXML,
       "GCStart XML missing sessionid: <gcstart>\\nxxx"},
      {"resume, not XML", true, "<resumeinfo>\\n" + filler, xXMLParseFailed,
       "Failed to parse resume server data (no element found): <resumeinfo>\\nxxx"},
      {"resume, no resumeinfo", true, "<other>\\n" + filler + "</other>", xMissingResumeOffset,
       "Invalid resume server data (no resumeinfo): <other>\\nxxx"},
      {"resume, offset outside", true, "<resumeinfo>\\n<resumeoffset>101</resumeoffset>" + filler + "</resumeinfo>",
       xMissingResumeOffset, "Invalid resume server data (offset outside the content): <resumeinfo>\\n<resumeoffset>"},
  };
  // In the bodies "\\r\\n" is a JSON escape that reaches the client as real line breaks. In the
  // expected messages the same spelling means a visible backslash and letter, which is what the
  // quoting has to make of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway().Clear();
    Gateway().Script(R"([{"status": 200, "body": ")" + c.body + R"("}])");
    KDException e;
    ServerResumeData resume;
    EXPECT_EQ(ThrownCode(
                  [&] {
                    if (c.resume) {
                      gateway->StartResume(kMachineKey, "p", 100, resume);
                    } else {
                      gateway->GCStart(kMachineKey, "g");
                    }
                  },
                  &e),
              c.code);
    const std::string details = S(e.errorDetails);
    EXPECT_TRUE(details.starts_with(c.message)) << details.substr(0, 200);
    // Leaves room for the introduction, the quoted head and the closing size note, but not for the
    // filler of 200000 bytes.
    EXPECT_LT(details.size(), 1200u);
    // A raw line break would split the message over several log lines.
    EXPECT_EQ(details.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(details.ends_with(" bytes)")) << details.substr(details.size() - 40);
  }
}

TEST_F(GatewayCleanup, GCStartReplies) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  const struct {
    const char* name;
    const char* script;
    int code;
    const char* message;
  } cases[] = {
      {"missing sessionid", R"([{"status": 200, "body": "<gcstart><other>1</other></gcstart>"}])", xBadXML,
       "GCStart XML missing sessionid: <gcstart><other>1</other></gcstart>"},
      {"not XML", R"([{"status": 200, "body": "busy"}])", xXMLParseFailed, "Failed to parse GCStart XML: busy"},
      {"500 with the XML", R"([{"status": 500, "body": "<gcstart><sessionid>s9</sessionid></gcstart>"},
                               {"status": 500, "body": "<gcstart><sessionid>s9</sessionid></gcstart>"},
                               {"status": 500, "body": "<gcstart><sessionid>s9</sessionid></gcstart>"},
                               {"status": 500, "body": "<gcstart><sessionid>s9</sessionid></gcstart>"},
                               {"status": 500, "body": "<gcstart><sessionid>s9</sessionid></gcstart>"}])",
       0, nullptr},
  };
  // The last case shows that after five failed attempts the final reply is still parsed: its
  // session id counts although the status is 500.
  for (const auto& c : cases) {
    Gateway().Clear();
    Gateway().Script(c.script);
    KDException e;
    CStr session;
    EXPECT_EQ(ThrownCode([&] { session = gateway->GCStart(kMachineKey, "g"); }, &e), c.code) << c.name;
    // Cases with a message expect an error; the one without expects the id from the XML.
    if (c.message) {
      EXPECT_EQ(e.errorDetails, c.message) << c.name;
    } else {
      EXPECT_EQ(session, "s9");
    }
  }
}

// Server-side copy of the S3 flavour.

TEST_F(GatewayTest, S3CopyIsTheStoragesOwn) {
  auto s3 = NewS3Request(NewBucket());
  auto gateway = NewGateway(*s3);
  PutObject(*s3, "from", "copied bytes");
  gateway->CopyObject("from", "to", "Content-Type: text/plain\r\n", nullptr, nullptr, nullptr);
  EXPECT_EQ(StoredObject(*s3, "to"), "copied bytes");
  // The S3 flavour hands the copy to the storage, so the gateway hears nothing of it.
  EXPECT_TRUE(Gateway().Requests().empty());
}

// The Cloud Files flavour, carried out by the stand-in on the Cloud Files stand-in.

TEST_F(CFGatewayTest, CloudFilesDeltaUpdateInPlace) {
  auto cf = NewCFRequest("gw-update");
  auto gateway = NewGateway(*cf);
  Gateway().Control("/control/config?blocksize=1024");
  const std::string name = "docs/file one.bin";
  const std::string stored = RandomContent(100000, 11);
  PutObject(*cf, name, stored);
  std::string content = stored;
  content.replace(30000, 10, "0123456789");
  content.insert(70000, RandomContent(300, 12));

  UpdateHashData hash;
  ASSERT_TRUE(gateway->StartUpdate(kMachineKey, name.c_str(), hash, nullptr, nullptr));
  EXPECT_EQ(hash.filesize, int64_t(stored.size()));
  ContentSource source(content);
  CStr etag;
  int64_t sent = 0;
  bool changed = false;
  gateway->UpdateFile(kMachineKey, name.c_str(), hash, int64_t(content.size()), ContentSource::Read, &source, nullptr,
                      nullptr, "Content-Type: application/x-test\r\n", etag, true, &sent, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(etag, HexMD5(content).c_str());
  EXPECT_EQ(StoredObject(*cf, name), content);
  EXPECT_NE(cf->GetFileHeaders(name.c_str()).View().find("application/x-test"), std::string::npos);
  // The content has 100300 bytes, so fewer than 10030 may cross; one replaced stretch and one
  // insertion stay well below that.
  EXPECT_LT(sent, int64_t(content.size()) / 10);
}

TEST_F(CFGatewayTest, CloudFilesInterruptedUploadResumes) {
  auto cf = NewCFRequest("gw-resume");
  FaultProxy proxy(Gateway().Port());
  auto gateway = NewGateway(*cf, "127.0.0.1:" + std::to_string(proxy.Port()));
  const std::string content = RandomContent(800000, 13);
  const int64_t size = int64_t(content.size());
  // Cuts the first upload before its 800000 bytes are through, so the gateway is left with a part.
  proxy.Add(R"([{"fault": "drop", "after": 300000}])");
  ServerResumeData resume;
  ContentSource first(content);
  CStr etag;
  ASSERT_NE(ThrownCode([&] {
              gateway->ResumeUpload(kMachineKey, "dir/file one", "data/0001", resume, size, ContentSource::Read, &first,
                                    nullptr, nullptr, nullptr, etag, false, nullptr);
            }),
            0);
  SettledHeldBytes(Gateway());
  gateway->StartResume(kMachineKey, "dir/file one", size, resume);
  ASSERT_GT(resume.resumeoffset, 0);
  ASSERT_LT(resume.resumeoffset, size);
  ContentSource second(content);
  int64_t sent = 0;
  gateway->ResumeUpload(kMachineKey, "dir/file one", "data/0001", resume, size, ContentSource::Read, &second, nullptr,
                        nullptr, nullptr, etag, false, &sent);
  // The resumed transfer starts at the gateway's offset and sends just the remainder.
  EXPECT_EQ(sent, size - resume.resumeoffset);
  EXPECT_EQ(etag, HexMD5(content).c_str());
  EXPECT_EQ(StoredObject(*cf, "data/0001"), content);
}

TEST_F(CFGatewayTest, CloudFilesCleanupSession) {
  auto cf = NewCFRequest("gw-cleanup");
  auto gateway = NewGateway(*cf);
  PutObject(*cf, "BACKUPS/v1/CHUNKS/0000000001", "0123456789");
  const CStr session = gateway->GCStart(kMachineKey, "v1-guid");
  // From "0123456789" three bytes at 1 and two at 8 go to chunk 5, which makes "12389".
  EXPECT_TRUE(gateway->GCDownloadAndRepackChunk(kMachineKey, session.c_str(), "1\t3\t5\n8\t2\t5\n",
                                                "BACKUPS/v1/CHUNKS/0000000001"));
  EXPECT_TRUE(gateway->GCUploadChunk(kMachineKey, session.c_str(), 5, "BACKUPS/v1/CHUNKS/0000000005"));
  gateway->GCComplete(kMachineKey, session.c_str());
  EXPECT_EQ(StoredObject(*cf, "BACKUPS/v1/CHUNKS/0000000005"), "12389");
}

TEST_F(CFGatewayTest, CloudFilesCopyThroughTheGateway) {
  auto from = NewCFRequest("gw-from");
  auto to = NewCFRequest("gw-to");
  // Made for the target container; the source container is passed to CopyObject as its last
  // argument.
  auto gateway = NewGateway(*to);
  PutObject(*from, "source name", "copied bytes");

  // From another container, with the copy's own metadata.
  std::vector<int> counts;
  gateway->CopyObject("source name", "dir/copy one", "X-Object-Meta-Crypt: aes\r\nContent-Type: text/x-copy\r\n",
                      RecordCount, &counts, from.get());
  EXPECT_EQ(StoredObject(*to, "dir/copy one"), "copied bytes");
  const std::string headers = S(to->GetFileHeaders("dir/copy one"));
  EXPECT_NE(headers.find("text/x-copy"), std::string::npos) << headers;
  ASSERT_FALSE(counts.empty());
  // The count follows the received reply text, and its last value is the full length.
  EXPECT_EQ(counts.back(), 6);  // "copied"
  const SeenRequest copy = Gateway().Requests().back();
  EXPECT_EQ(copy.path.substr(0, copy.path.find('?')), "/kestreltools/copy");
  // CopyObject is given no machine key, so the parameter stays in the URL with an empty value.
  EXPECT_EQ(copy.path.substr(copy.path.size() - 12), "&machinekey=");
  EXPECT_NE(copy.path.find("loginticket=ticket%20with%2fslash%2bplus"), std::string::npos);

  // Within the request's own container.
  gateway->CopyObject("dir/copy one", "again", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(StoredObject(*to, "again"), "copied bytes");

  // A source the storage does not have: every attempt's reply holds the gateway's 'X'.
  Gateway().Clear();
  EXPECT_EQ(ThrownCode([&] { gateway->CopyObject("missing", "m", nullptr, nullptr, nullptr, nullptr); }),
            xRemoteFileCopyFailed);
  // The status is good, but the mark in the body counts as a failure, so the copy is tried up to
  // five times before it is given up.
  EXPECT_EQ(Gateway().Requests().size(), 5u);
  EXPECT_FALSE(to->CheckObjectExists("m"));
}

TEST_F(CFGatewayTest, CloudFilesCopyReplies) {
  auto cf = NewCFRequest("gw-replies");
  auto gateway = NewGateway(*cf);
  const std::string ok200 = R"({"status": 200, "body": "done"})";
  const std::string failed = R"({"status": 200, "body": "copy failed: X"})";
  const std::string five500 = R"({"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500})";
  const std::string fiveResets =
      R"({"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"}, {"fault": "reset"})";
  const struct {
    const char* name;
    std::string script;
    int code;  // -1: a network error
    size_t requests;
  } cases[] = {
      {"200", "[" + ok200 + "]", 0, 1},
      {"201", R"([{"status": 201, "body": "done"}])", 0, 1},
      {"X once, then 200", "[" + failed + ", " + ok200 + "]", 0, 2},
      {"X anywhere", R"([{"status": 200, "body": "X"}, {"status": 201, "body": "x marks"}])", 0, 2},
      {"X five times", "[" + failed + ", " + failed + ", " + failed + ", " + failed + ", " + failed + "]",
       xRemoteFileCopyFailed, 5},
      {"500 then 201", R"([{"status": 500}, {"status": 201, "body": "done"}])", 0, 2},
      {"500 five times", "[" + five500 + "]", xHTTPBadResult, 5},
      {"202", R"([{"status": 202, "body": "accepted"}])", xHTTPBadResult, 1},
      {"404", R"([{"status": 404}])", xHTTPBadResult, 1},
      {"reset, then 200", R"([{"fault": "reset"}, )" + ok200 + "]", 0, 2},
      {"reset five times", "[" + fiveResets + "]", -1, 5},
  };
  // Both 200 and 201 are fine unless the body has a capital "X"; the lower-case one in "x marks"
  // does not count. That mark, a 500 and a reset are each tried again, up to five requests in all,
  // while 202 and 404 end the call after the first.
  for (const auto& c : cases) {
    Gateway().Clear();
    Gateway().Script(c.script);
    KDException e;
    const int code = ThrownCode([&] { gateway->CopyObject("a", "b", nullptr, nullptr, nullptr, nullptr); }, &e);
    // The number of a network error is left open, so these cases check its kind.
    if (c.code == -1) {
      EXPECT_TRUE(e.IsNetworkError()) << c.name << ": " << code;
    } else {
      EXPECT_EQ(code, c.code) << c.name;
    }
    EXPECT_EQ(Gateway().Requests().size(), c.requests) << c.name;
  }
}

}  // namespace
