// kd-test-labels: threads
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crypto/MD5Hasher.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelEncoding.h"
#include "net/http/KestrelHTTP.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

// A request body held in memory, handed out in chunks of at most `chunk` bytes.
struct StringSource {
  std::string data;
  size_t position = 0;
  // With 7001 a large body takes several reads even when the caller offers more room: 300000 bytes
  // come as 42 chunks of 7001 and a last one of 5958, if `maximum` is never the smaller.
  int chunk = 7001;
};

// The end of the data shows as a count of 0 with a true return, so the source itself never reports
// failure and the client has to compare the total with the size it was promised. `position` must
// stay at or below the data size, or the unsigned subtraction would wrap.
bool ReadString(char* buffer, int* count, int maximum, void* p) {
  auto* s = static_cast<StringSource*>(p);
  const size_t n = std::min({size_t(maximum), size_t(s->chunk), s->data.size() - s->position});
  std::memcpy(buffer, s->data.data() + s->position, n);
  s->position += n;
  *count = int(n);
  return true;
}

// Text that compresses well but is not all one byte.
std::string SampleText(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; i++) out += "line " + std::to_string(i % 997) + " of the sample body\n";
  out.resize(size);
  return out;
}

// Expects one complete stream with a zlib header, which is what inflateInit accepts; raw deflate
// data would fail. Truncated input makes inflate return Z_BUF_ERROR, which ends the loop and then
// fails the Z_STREAM_END check.
std::string Inflate(const std::string& deflated) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = uInt(deflated.size());
  std::string out;
  char buffer[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced; the last
    // round seldom fills the buffer.
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Gives the 16 raw digest bytes, not hex. The length is passed on explicitly because a digest may
// contain zero bytes.
std::string MD5Bytes(const std::string& data) {
  MD5Hasher hasher;
  hasher.Update(data.data(), data.size());
  unsigned char digest[16];
  hasher.Final(digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// Taking the array by reference makes the compiler refuse anything but a 16-byte digest, and the
// result compares directly with MD5Bytes.
std::string Bytes(const unsigned char (&md5)[16]) { return std::string(reinterpret_cast<const char*>(md5), 16); }

// The stand-in's /echo reply: request line and header lines, then the body.
struct Echo {
  std::string head;
  std::string body;
  // Matches a whole line, so a value that merely starts the same does not count. The newline
  // required in front means the request line, being first, can't match.
  bool Has(const std::string& line) const { return head.find("\n" + line + "\n") != std::string::npos; }
  bool HasHeader(const std::string& name) const { return head.find("\n" + name + ":") != std::string::npos; }
};

Echo ParseEcho(const CStr& reply) {
  const std::string text(reply.View());
  const size_t split = text.find("\n\n");
  // The head keeps the first of the two newlines so that Has can also match the last header.
  // "R\nA: 1\n\nbody" splits at 6 into the head "R\nA: 1\n" and the body "body". Without a blank
  // line the whole reply becomes the head.
  return split == std::string::npos ? Echo{text, ""} : Echo{text.substr(0, split + 1), text.substr(split + 2)};
}

// GoogleTest builds a new fixture for each test, so proxy, retry and reuse settings made on http_
// end with the test. Within a test result_ is shared by successive requests, and the checks read
// what the latest one left there.
class HTTPClient : public StandinNetTest {
 protected:
  KestrelHTTP http_;
  KestrelHTTPResult result_;
};

TEST_F(HTTPClient, SendsItsUserAgentAndTheExpectHeaderOfEachVerb) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, ""});
  // Of the small POSTs, only the one that goes direct with 100-continue allowed announces it. The
  // PUTs are 2 MiB, a size at which libcurl may add the header by itself, and must still go
  // without it.
  const struct {
    bool post;
    bool viaProxy;
    bool allow100;
    size_t size;
    bool expectContinue;  // "Expect: 100-continue" reaches the server
  } cases[] = {
      {true, false, true, 10, true},         {true, false, false, 10, false},     {true, true, true, 10, false},
      {false, false, false, 2 << 20, false}, {false, true, true, 2 << 20, false},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that the proxy and the 100-continue choice of one row don't
    // carry over to the next.
    KestrelHTTP http;
    http.SetAllow100Continue(c.allow100);
    if (c.viaProxy) http.SetProxy(("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    const CStr body(std::string_view(SampleText(c.size)));
    if (c.post) {
      http.Post(result_, false, Host().c_str(), "/echo", nullptr, body, 20);
    } else {
      http.Put(result_, false, Host().c_str(), "/echo", nullptr, body, 20, false);
    }
    ASSERT_EQ(result_.status, 200);
    const Echo echo = ParseEcho(result_.body);
    SCOPED_TRACE(echo.head);
    EXPECT_TRUE(echo.Has("User-Agent: Kestrel Disk Server Edition HTTP/97 (64-bit)"));
    EXPECT_EQ(echo.Has("Expect: 100-continue"), c.expectContinue);
    EXPECT_EQ(echo.body.size(), c.size);
    // Counts body bytes alone; the request line and headers are not part of it.
    EXPECT_EQ(result_.bytesSent, int64_t(c.size));
  }
  EXPECT_STREQ(http_.UserAgent(), "Kestrel Disk Server Edition HTTP/97 (64-bit)");
}

TEST_F(HTTPClient, DeflatedPutBodyInflatesToTheSource) {
  for (const int64_t size : {int64_t(0), int64_t(1), int64_t(300000)}) {
    for (const bool sizeKnown : {true, false}) {
      // Built anew for each request because reading moves `position` to the end; a reused source
      // would look empty.
      StringSource source{SampleText(size_t(size))};
      // A size of -1 says the length is not known beforehand. Both ways must give the same body,
      // down to size 0, where the server still receives a valid stream that inflates to nothing.
      http_.PutFromSource(result_, false, Host().c_str(), "/echo", "X-Test: deflate", sizeKnown ? size : -1, ReadString,
                          &source, 0, 20, true, nullptr, nullptr);
      ASSERT_EQ(result_.status, 200) << size;
      const Echo echo = ParseEcho(result_.body);
      EXPECT_TRUE(echo.Has("Content-Encoding: deflate"));
      EXPECT_TRUE(echo.Has("X-Test: deflate"));
      EXPECT_EQ(Inflate(echo.body), source.data) << size;
      // The count and the sent digest refer to the source bytes before compression, so a caller
      // can compare them with its own data. The received digest covers the reply as it arrived,
      // here the whole echo text.
      EXPECT_EQ(result_.bytesSent, size);
      EXPECT_EQ(Bytes(result_.sentMD5), MD5Bytes(source.data));
      EXPECT_EQ(Bytes(result_.receivedMD5), MD5Bytes(std::string(result_.body.View())));
    }
  }
}

// Filled through the client's user pointer by OnData and OnHeaders, so it must outlive the
// request. Nothing clears it between requests: data of a second request is appended to that of the
// first.
struct Received {
  int headerCalls = 0;
  int status = 0;
  int64_t total = 0;
  std::string headers;
  std::string data;
};

void OnData(const char* data, int length, HTTPDataReceivedContext& context) {
  // Appends because a body may arrive in several pieces.
  static_cast<Received*>(context.userData)->data.append(data, size_t(length));
}

void OnHeaders(int status, int64_t total, CStr headers, void* user) {
  auto* r = static_cast<Received*>(user);
  // Later calls overwrite the other fields, so the counter is what reveals an intermediate reply
  // that was passed on by mistake.
  r->headerCalls++;
  r->status = status;
  r->total = total;
  r->headers = std::string(headers.View());
}

TEST_F(HTTPClient, RedirectIsFollowedAndOnlyTheFinalReplyReachesTheHeaderCallback) {
  Received received;
  // The target is escaped so that its own "?" and "=" stay inside the value of `to` instead of
  // being read as part of the outer query.
  const std::string path = "/redirect/302?to=" + QueryEscape("/status/200?body=landed");
  http_.GetToCallback(result_, false, Host().c_str(), path.c_str(), nullptr, 0, OnData, OnHeaders, &received, nullptr,
                      nullptr, 20);
  EXPECT_EQ(result_.status, 200);
  EXPECT_EQ(received.headerCalls, 1);
  EXPECT_EQ(received.status, 200);
  EXPECT_EQ(received.total, 6);
  EXPECT_EQ(received.data, "landed");
  EXPECT_EQ(result_.bytesDelivered, 6);
  // The result must hold the final header block alone; the 302 block that came before it has to be
  // discarded, not prepended.
  EXPECT_TRUE(result_.headers.StartsWith("HTTP/1.1 200"));
  EXPECT_FALSE(result_.headers.Contains("302"));
  EXPECT_EQ(received.headers, std::string(result_.headers.View()));
}

TEST_F(HTTPClient, ACallersDigestTakesTheDeliveredBodyAndNothingIsHashedTwice) {
  MD5Hasher digest;
  digest.Update("earlier ", 8);  // goes on from an earlier request
  Received received;
  http_.GetToCallback(result_, false, Host().c_str(), "/status/200?body=through", nullptr, 0, OnData, OnHeaders,
                      &received, nullptr, nullptr, 20, &digest);
  EXPECT_EQ(received.data, "through");
  // 8 bytes of "earlier " plus 7 of "through": the client adds to the digest it is given and
  // neither resets nor finishes it, which leaves Final to the caller.
  EXPECT_EQ(digest.ByteCount(), 15);
  unsigned char md5[16];
  digest.Final(md5);
  EXPECT_EQ(Bytes(md5), MD5Bytes("earlier through"));
  EXPECT_EQ(Bytes(result_.receivedMD5), MD5Bytes(""));  // the client's own digest saw none of it

  // A body that goes to the result is the client's own to hash.
  MD5Hasher unused;
  // The 404 body is kept in the result rather than delivered, so the caller's digest stays at 0
  // bytes and the client's own digest covers "nope".
  http_.GetToCallback(result_, false, Host().c_str(), "/status/404?body=nope", nullptr, 0, OnData, OnHeaders, &received,
                      nullptr, nullptr, 20, &unused);
  EXPECT_EQ(unused.ByteCount(), 0);
  EXPECT_EQ(Bytes(result_.receivedMD5), MD5Bytes("nope"));
}

TEST_F(HTTPClient, ErrorReplyBodyStaysInTheResultInsteadOfTheDataCallback) {
  Received received;
  http_.GetToCallback(result_, false, Host().c_str(), "/status/404?body=nope", nullptr, 0, OnData, OnHeaders, &received,
                      nullptr, nullptr, 20);
  EXPECT_EQ(result_.status, 404);
  EXPECT_EQ(std::string(result_.body.View()), "nope");
  EXPECT_EQ(received.data, "");
  EXPECT_EQ(received.headerCalls, 1);
  // Bytes kept in the result don't count as delivered, though the header callback has run once and
  // told its owner the status.
  EXPECT_EQ(result_.bytesDelivered, 0);
}

TEST_F(HTTPClient, ServerAnsweringBeforeReadingThePutBodyIsSendCutoff) {
  // 8 MiB is large enough that the reply should come while much of the body is still unsent. A
  // short body could be gone before the reply is seen, and there would be no cutoff to detect.
  StringSource source{SampleText(8 << 20)};
  KDException e;
  EXPECT_EQ(ThrownCode(
                [&] {
                  http_.PutFromSource(result_, false, Host().c_str(), "/early/200", nullptr,
                                      int64_t(source.data.size()), ReadString, &source, 0, 20, false, nullptr, nullptr);
                },
                &e),
            xSendCutoff);
  EXPECT_TRUE(e.errorDetails.StartsWith("Got headers")) << e.errorDetails.c_str();
  // Even a 200 is a failure here, since the server can't have taken the whole body; the exception
  // carries the status so that the caller can still see it.
  EXPECT_EQ(e.resultCode, 200);
  EXPECT_LT(result_.bytesSent, int64_t(source.data.size()));
}

TEST_F(HTTPClient, SourceEndingBeforeItsSizeFailsAtOnce) {
  StringSource source{"short"};
  KDException e;
  EXPECT_EQ(ThrownCode(
                [&] {
                  // The source has 5 of the promised 100 bytes, and its next read gives a count of
                  // 0. That has to end the request with an error, as the server would otherwise
                  // wait for the other 95 bytes.
                  http_.PutFromSource(result_, false, Host().c_str(), "/echo", nullptr, 100, ReadString, &source, 0, 20,
                                      false, nullptr, nullptr);
                },
                &e),
            xInsufficientData);
  EXPECT_EQ(std::string(e.errorDetails.View()), "Failed to get data for sending [5/100]");
}

TEST_F(HTTPClient, TransportFailuresMapToTheirCodesAndMarkTheProcessOffline) {
  const int closedPort = FreeLoopbackPort();
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort);
  // Only the partial reply got as far as a status line, so its result keeps 200 although the body
  // broke off. The stall case has a timeout of 1 so that the client gives up before the server
  // answers.
  const struct {
    std::string host;
    const char* path;
    int timeout;
    int code;
    std::string text;
    int status;  // 500 when no status came
  } cases[] = {
      {refused, "/", 20, xConnectFailed, "[" + refused + "]", 500},
      {Host(), "/reset", 20, xRecvDisconnected, "HTTP receive disconnected: ", 500},
      {Host(), "/close", 20, xRecvDisconnected, "HTTP receive disconnected: ", 500},
      {Host(), "/partial?len=1000", 20, xHTTPRequestFailed, "HTTP error (18) ", 200},
      {Host(), "/stall?ms=4000", 1, xSocketTimeout, "HTTP connection timed out: ", 500},
  };
  UseOnlineCheckHost(server_->BaseURL());
  http_.SetMarksOffline(true);  // as the storage's clients are
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The order matters: the check must answer OK while the global state is reset and found
    // online, and must fail before the requests run. Otherwise the retry thread could bring the
    // process back online before the last check of the case.
    server_->SetCheckAnswer("OK");
    KestrelOnlineCheck::ResetGlobal();
    ASSERT_TRUE(KestrelOnlineCheck::Global().IsOnline(false));
    server_->SetCheckAnswer("down", 503);  // the retry thread keeps it offline
    // Any other client (a notification or web-service host) fails alike, and the
    // process stays online.
    KestrelHTTP other;
    KestrelHTTPResult otherResult;
    EXPECT_EQ(ThrownCode([&] { other.Get(otherResult, false, c.host.c_str(), c.path, nullptr, c.timeout); }), c.code);
    EXPECT_TRUE(KestrelOnlineCheck::Global().IsOnlineFlag());
    EXPECT_FALSE(KestrelOnlineCheck::Global().IsRunning());
    KDException e;
    EXPECT_EQ(ThrownCode([&] { http_.Get(result_, false, c.host.c_str(), c.path, nullptr, c.timeout); }, &e), c.code);
    EXPECT_NE(std::string(e.errorDetails.View()).find(c.text), std::string::npos) << e.errorDetails.c_str();
    EXPECT_TRUE(e.IsNetworkError());
    EXPECT_EQ(result_.status, c.status);
    EXPECT_FALSE(KestrelOnlineCheck::Global().IsOnline(true));
  }
}

TEST_F(HTTPClient, ProxyPasswordWithAtSignsIsSplitAtTheLastOne) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, "kd:p@ss@w0rd"});
  // Splitting at the last "@" gives the credentials "kd:p@ss@w0rd" and the proxy's address.
  // Splitting at the first would cut the password to "p" and leave "ss@w0rd@" in front of the
  // host.
  http_.SetProxy(("http://kd:p@ss@w0rd@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  Received received;
  http_.GetToCallback(result_, false, Host().c_str(), "/status/200?body=through", nullptr, 0, OnData, OnHeaders,
                      &received, nullptr, nullptr, 20);
  EXPECT_EQ(result_.status, 200);
  EXPECT_EQ(received.data, "through");
  // Stays at 1 even if the proxy first asked for credentials with a reply of its own.
  EXPECT_EQ(received.headerCalls, 1);
  const std::string seen = proxy.RequestsJSON();
  EXPECT_NE(seen.find("Basic " + std::string(Base64Encode("kd:p@ss@w0rd", 12).View())), std::string::npos) << seen;
}

TEST_F(HTTPClient, RequestHeaderLinesAreSentOneByOne) {
  // Mixes CRLF, bare LF and an empty line. The empty line must be dropped: sent as it is, it would
  // end the header block, and A-Two and A-Three would no longer arrive as headers.
  http_.Get(result_, false, Host().c_str(), "/echo", "A-One: 1\r\n\r\nA-Two: 2\nA-Three: 3\r\n", 20);
  const Echo echo = ParseEcho(result_.body);
  EXPECT_TRUE(echo.Has("A-One: 1"));
  EXPECT_TRUE(echo.Has("A-Two: 2"));
  EXPECT_TRUE(echo.Has("A-Three: 3"));
}

TEST_F(HTTPClient, TraceHidesCredentials) {
  TestRoot root;
  ResetMonitorLogPath();
  RecordingEvents events;
  // The sink is a pointer to a local object, so it has to be taken out again before `events` goes
  // out of scope.
  SetApplicationEventsSink(&events);
  SetDebugLevel(5);
  http_.Get(result_, false, Host().c_str(), "/echo?loginticket=TICKET1&x=1",
            "Authorization: AWS key:SIGNATURE2\r\nX-Auth-Key: KEY3\r\nX-Login-Ticket: TICKET4", 20);
  // Level, sink and log path are put back before the first ASSERT, which returns from the test on
  // failure and would leave them changed for the tests that follow.
  SetDebugLevel(3);
  SetApplicationEventsSink(nullptr);
  ResetMonitorLogPath();
  ASSERT_EQ(result_.status, 200);
  bool sawRequest = false;
  for (const std::string& line : events.Lines()) {
    // One secret travels in the query and three in headers; none may appear in any recorded line,
    // not just in the one that shows the request.
    for (const char* secret : {"TICKET1", "SIGNATURE2", "KEY3", "TICKET4"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // rfind with position 0 tests for a prefix. The flag guards against an empty pass: with no
    // trace recorded, the loop above would find no secret either.
    if (line.rfind("HTTP OUT: GET /echo?loginticket=<redacted>", 0) == 0) sawRequest = true;
  }
  EXPECT_TRUE(sawRequest);
}

// The account service's requests, each credential of their queries a value of its own:
// the most verbose trace shows none of them.
TEST_F(HTTPClient, TraceHidesTheAccountServicesCredentials) {
  // The secrets list what must not show up in the trace. "NEW%20PASS12" is looked for as "PASS12",
  // so redaction that stopped at the escaped space would be caught.
  const struct {
    const char* path;
    std::vector<const char*> secrets;
  } cases[] = {
      {"/sublogin.ashx?hostname=h&username=u&password=PASS1&timestamp=0&reportusage=1&computername=c&machineid=m"
       "&keyhash=h&productid=14",
       {"PASS1"}},
      {"/bucketlist.ashx?loginticket=TICKET3&personalaws=1&getsecretkey=ASK4", {"TICKET3", "ASK4"}},
      {"/managebucket.ashx?request=deletebucket&loginticket=TICKET5&bucketname=b", {"TICKET5"}},
      {"/manageawsaccount.ashx?request=put&loginticket=TICKET6&nickname=n&accesskey=a&secretkey=SECRET8",
       {"TICKET6", "SECRET8"}},
      {"/manageacctpwd.ashx?request=put&loginticket=TICKET9&userid=5&pwd=RANDOM10&mode=validate",
       {"TICKET9", "RANDOM10"}},
      {"/manageacctpwd.ashx?request=put&loginticket=TICKET11&userid=5&pwd=NEW%20PASS12", {"TICKET11", "PASS12"}},
      {"/backend/Shares.ashx?action=getsharedetails&key=SHARE13&filename=f&digest=DIGEST14", {"SHARE13", "DIGEST14"}},
  };
  TestRoot root;
  ResetMonitorLogPath();
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  SetDebugLevel(LEVEL_VERBOSE);
  for (const auto& c : cases) {
    // Keeps the query and swaps the page for /echo: "/bucketlist.ashx?loginticket=..." is sent as
    // "/echo?loginticket=...". A path in the table must contain a "?", since strchr returns null
    // without one.
    http_.Get(result_, false, Host().c_str(), (std::string("/echo") + std::strchr(c.path, '?')).c_str(), nullptr, 20);
    // EXPECT rather than ASSERT, so that a failure still reaches the lines below that restore the
    // level and the sink.
    EXPECT_EQ(result_.status, 200) << c.path;
  }
  SetDebugLevel(3);
  SetApplicationEventsSink(nullptr);
  ResetMonitorLogPath();
  size_t requests = 0;
  for (const std::string& line : events.Lines()) {
    if (line.rfind("HTTP OUT: GET /echo?", 0) == 0) requests++;
    for (const auto& c : cases) {
      for (const char* secret : c.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // One request line for each of the 7 cases proves that the search for secrets had traces to look
  // at.
  EXPECT_EQ(requests, std::size(cases));
}

TEST_F(HTTPClient, RewindableBodyIsSentWholeOnEveryAttempt) {
  StringSource source{SampleText(50000)};
  // Called between attempts to put the source back at its start. Without it the second attempt
  // would begin at position 50000 and find nothing to send.
  auto rewind = [](void* p) {
    static_cast<StringSource*>(p)->position = 0;
    return true;
  };
  // Replaces the wait between attempts, so the test takes no real time.
  http_.SetRetrySleeper([](int) {});
  int asked = 0;
  http_.RunWithRetry(
      [&] {
        http_.PostFromRewindableSource(result_, false, Host().c_str(), "/status/409", nullptr,
                                       int64_t(source.data.size()), ReadString, &source, rewind, &source, 20);
      },
      result_, 4, [&](uint8_t) { return ++asked == 1; });
  EXPECT_EQ(asked, 2);
  const std::string requests = server_->RequestsJSON();
  const std::string md5 = std::string(HexEncode(MD5Bytes(source.data).data(), 16).View());
  size_t count = 0;
  // Counts the requests whose body had the MD5 of the full source. A second body that was empty or
  // cut short would have another digest and leave the count at 1.
  for (size_t at = requests.find(md5); at != std::string::npos; at = requests.find(md5, at + 1)) count++;
  EXPECT_EQ(count, 2u) << requests;
}

// A 5xx that may pass is asked again; one that says the server cannot do the request
// (501, 505) is not.
TEST_F(HTTPClient, OnlyRefusalsThatMayPassAreRepeated) {
  http_.SetRetrySleeper([](int) {});
  const struct {
    int status;
    // Attempts include the first one: with a limit of 2 repeats, a status that may pass is
    // requested 3 times and the others once.
    int attempts;
  } cases[] = {{500, 3}, {502, 3}, {503, 3}, {504, 3}, {501, 1}, {505, 1}, {404, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Forgets the requests of the previous case, so the count below starts from zero.
    server_->Clear();
    const std::string path = "/status/" + std::to_string(c.status);
    http_.RunWithRetry([&] { http_.Get(result_, false, Host().c_str(), path.c_str(), nullptr, 20); }, result_, 2);
    EXPECT_EQ(result_.status, c.status);
    const std::string requests = server_->RequestsJSON();
    size_t count = 0;
    for (size_t at = requests.find(path); at != std::string::npos; at = requests.find(path, at + 1)) count++;
    EXPECT_EQ(count, size_t(c.attempts)) << requests;
  }
  // Sweeps the whole range from 100 to 599. Below 500 only 408 and 429 may pass; from 500 up a
  // status does unless it is one of the five exceptions, so an unlisted one such as 599 counts as
  // passing.
  for (int status = 100; status < 600; status++)
    EXPECT_EQ(HTTPStatusMayPass(status),
              status == 408 || status == 429 ||
                  (status >= 500 && status != 501 && status != 505 && status != 506 && status != 508 && status != 510))
        << status;
}

TEST_F(HTTPClient, ThreadsShareOneClientAndKeepTheirConnections) {
  http_.SetReuseConnection(true);
  std::vector<GuardedThread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    // `t` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        // Each request has a result of its own. The client may be shared between threads, but a
        // shared result would be overwritten by parallel replies.
        KestrelHTTPResult result;
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        http_.Get(result, false, Host().c_str(), ("/status/200?body=" + body).c_str(), nullptr, 20);
        // Bodies such as "2-7" differ for each thread and round, so a reply handed to the wrong
        // thread is not counted and the total falls below 40.
        if (result.status == 200 && std::string(result.body.View()) == body) ok++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 40);
  // Each thread's handle, and its connection, is kept for its next request: never more
  // connections than requests ran at once.
  const std::string requests = server_->RequestsJSON();
  std::set<int> connections;
  const std::regex number("\"connection\": (\\d+)");
  // Collects the distinct connection numbers from the server's log. 40 requests over at most 4
  // numbers show reuse; a new connection for each request would give up to 40.
  for (std::sregex_iterator it(requests.begin(), requests.end(), number), end; it != end; ++it)
    connections.insert(std::stoi((*it)[1]));
  EXPECT_GE(connections.size(), 1u);
  EXPECT_LE(connections.size(), 4u) << requests;
}

// Caps on what the client holds, for the tests that set them.
void SetBodyCaps(int64_t maxHeldBody, int64_t errorBodyHead) {
  // Reads the current settings, changes two and writes the whole set back, so the other settings,
  // the trusted bundle among them, keep their values.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.maxHeldBody = maxHeldBody;
  hosts.errorBodyHead = errorBodyHead;
  KestrelHosts::Set(hosts);
}

TEST_F(HTTPClient, ErrorRepliesKeepOnlyTheirHeadAndHeldBodiesAreCapped) {
  SetBodyCaps(100000, 1000);
  const std::string huge = std::to_string(64 << 20);
  // An error reply of 64 MiB: the head is kept, the rest dropped with the connection.
  for (const char* status : {"404", "500"}) {
    SCOPED_TRACE(status);
    Received received;
    http_.GetToCallback(result_, false, Host().c_str(), ("/big?status=" + std::string(status) + "&len=" + huge).c_str(),
                        nullptr, 0, OnData, OnHeaders, &received, nullptr, nullptr, 20);
    EXPECT_EQ(result_.status, std::atoi(status));
    // An oversized error body is cut to the errorBodyHead of 1000 and marked with bodyCut, without
    // an exception, so the caller still gets the status and the start of the message.
    EXPECT_EQ(result_.body.Length(), 1000u);
    EXPECT_TRUE(result_.bodyCut);
    EXPECT_EQ(received.data, "");
  }
  // A 2xx body that no callback takes may be as long as the cap, not longer; one that
  // goes to a callback is not held and not capped.
  http_.Get(result_, false, Host().c_str(), "/big?len=100000", nullptr, 20);
  EXPECT_EQ(result_.body.Length(), 100000u);
  EXPECT_FALSE(result_.bodyCut);
  KDException e;
  // One byte over the cap of 100000. A successful body is never shortened silently: it is refused
  // with an exception, and not as a network error.
  EXPECT_EQ(ThrownCode([&] { http_.Get(result_, false, Host().c_str(), "/big?len=100001", nullptr, 20); }, &e),
            xFileTooLarge);
  EXPECT_FALSE(e.IsNetworkError());
  Received streamed;
  http_.GetToCallback(result_, false, Host().c_str(), ("/big?len=" + std::to_string(8 << 20)).c_str(), nullptr, 0,
                      OnData, OnHeaders, &streamed, nullptr, nullptr, 20);
  EXPECT_EQ(streamed.data.size(), size_t(8 << 20));
  // A client of its own may hold more.
  http_.SetMaxHeldBody(200000);
  http_.Get(result_, false, Host().c_str(), "/big?len=100001", nullptr, 20);
  EXPECT_EQ(result_.body.Length(), 100001u);
  // Header blocks are capped as well.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.maxHeaderBlock = 10000;
  KestrelHosts::Set(hosts);
  // The raw string is interrupted to insert 20000 characters into the header value, twice the
  // limit just set, so the block is too large whatever else it holds.
  server_->Script(R"([{"status": 200, "headers": ["X-Big: )" + std::string(20000, 'h') + R"("]}])");
  EXPECT_EQ(ThrownCode([&] { http_.Get(result_, false, Host().c_str(), "/any", nullptr, 20); }), xParseHeaderFailed);
}

TEST_F(HTTPClient, RedirectsKeepTheSchemeAndTakeCredentialsToNoOtherOrigin) {
  const std::string port = std::to_string(server_->Port());
  const struct {
    const char* name;
    std::string to;
    const char* headers;
    int code;             // 0: no exception
    int status;           // the final status
    const char* refusal;  // the start of the exception's message
  } cases[] = {
      {"same origin", "/status/200?body=x", "X-Storage-Token: t", 0, 200, nullptr},
      {"same origin, absolute", "http://127.0.0.1:" + port + "/status/200", "X-Storage-Token: t", 0, 200, nullptr},
      {"other origin without credentials", "http://localhost:" + port + "/status/200", "X-Test: 1", 0, 200, nullptr},
      {"other origin with a credential header", "http://localhost:" + port + "/status/200", "X-Storage-Token: t", 0,
       302, nullptr},
      {"other origin with a credential in the query", "http://localhost:" + port + "/status/200?loginticket=t", nullptr,
       0, 302, nullptr},
      {"another scheme", "ftp://127.0.0.1:" + port + "/x", nullptr, xHTTPBadResult, 302,
       "Redirect to another scheme refused: ftp://"},
      {"a local file", "file:///etc/passwd", nullptr, xHTTPBadResult, 302, "Redirect to another scheme refused: file:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Clear();
    std::string path = "/redirect/302?to=" + QueryEscape(c.to);
    // The case is picked by the word "query" in its name, so renaming it changes the test. The
    // ticket is added to the first request's own query, as that is the credential the client has
    // to notice.
    if (std::string(c.name).find("query") != std::string::npos) path += "&loginticket=t";
    KDException e;
    EXPECT_EQ(ThrownCode([&] { http_.Get(result_, false, Host().c_str(), path.c_str(), c.headers, 20); }, &e), c.code);
    EXPECT_EQ(result_.status, c.status);
    if (c.refusal) {
      EXPECT_TRUE(e.errorDetails.StartsWith(c.refusal)) << e.errorDetails.c_str();
      EXPECT_FALSE(e.IsNetworkError());
    }
    const std::string seen = server_->RequestsJSON();
    // Takes each "{" in the log as one request. A followed redirect gives 2, the redirect and its
    // target; a refused one gives 1, which proves that the target was never contacted.
    const size_t requests = std::count(seen.begin(), seen.end(), '{');
    EXPECT_EQ(requests, c.status == 200 ? 2u : 1u) << seen;
    if (c.status == 302 && c.code == 0) {
      // The caller gets the Location header and can decide for itself whether to go on.
      EXPECT_TRUE(result_.headers.ContainsNoCase("Location: http://localhost:")) << result_.headers.c_str();
    }
  }
}

TEST_F(HTTPClient, ProxyOfTheEnvironmentIsNotUsed) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, ""});
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const char* const names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // libcurl reads these variables by default, so the client has to switch that off explicitly;
  // both spellings are set to cover each name it may look up.
  for (const char* name : names) setenv(name, url.c_str(), 1);
  // An exemption in no_proxy could keep the request away from the proxy and make the test pass for
  // the wrong reason.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  http_.Get(result_, false, Host().c_str(), "/status/200?body=direct", nullptr, 20);
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(std::string(result_.body.View()), "direct");
  EXPECT_EQ(proxy.RequestsJSON(), "[]");
}

TEST_F(HTTPClient, WrongProxyPasswordIsAnAuthenticationFailureAndNotRepeated) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, "kd:right"});
  http_.SetProxy(("kd:wrong@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  http_.SetRetrySleeper([](int) {});
  KDException e;
  EXPECT_EQ(ThrownCode(
                [&] {
                  http_.RunWithRetry([&] { http_.Get(result_, false, Host().c_str(), "/status/200", nullptr, 20); },
                                     result_, 4);
                },
                &e),
            xAccessDenied);
  // The message names the proxy by host and port with the credentials removed; the last check
  // makes sure the password is absent.
  EXPECT_STREQ(e.errorDetails.c_str(),
               ("Proxy authentication failed [127.0.0.1:" + std::to_string(proxy.Port()) + "] (407)").c_str());
  EXPECT_EQ(result_.status, 407);
  // One attempt: libcurl's request without and with the credentials.
  const std::string seen = proxy.RequestsJSON();
  EXPECT_LE(std::count(seen.begin(), seen.end(), '{'), 2) << seen;
  EXPECT_EQ(std::string(e.errorDetails.View()).find("wrong"), std::string::npos);
}

TEST(URLs, OnlyHttpAndHttpsAreSplit) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    const char* path;
    bool https;
  } cases[] = {
      {"https://h:1/p?q", true, "h:1", "/p?q", true},
      {"http://h", true, "h", "/", false},
      {"ftp://h/p", false, "", "", false},
      {"file:///etc/passwd", false, "", "", false},
      {"HTTP://h/p", false, "", "", false},
      {"h/p", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    CStr host, path;
    bool https = false;
    EXPECT_EQ(SplitURL(c.url, host, path, https), c.ok);
    EXPECT_STREQ(host.c_str(), c.host);
    EXPECT_STREQ(path.c_str(), c.path);
    EXPECT_EQ(https, c.https);
  }
}

// The stand-in with TLS, the test CA and the other CA, for the HTTPS tests.
class HTTPSClient : public TLSStandinNetTest {
 protected:
  KestrelHTTP http_;
  KestrelHTTPResult result_;
};

TEST_F(HTTPSClient, PeerIsVerifiedAgainstTheSystemStoreAndTheExtraBundle) {
  const std::string port = std::to_string(server_->Port());
  // The certificate has to hold for the address and for "localhost". The last two rows fail
  // because the test CA is neither in the other bundle nor, with an empty bundle, in the system
  // store.
  const struct {
    std::string bundle;
    std::string host;
    int code;
  } cases[] = {
      {ca_->CAFile(), "127.0.0.1:" + port, 0},
      {ca_->CAFile(), "localhost:" + port, 0},
      {ca_->OtherCAFile(), "127.0.0.1:" + port, xSSLConnectFailed},
      {"", "127.0.0.1:" + port, xSSLConnectFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + " " + c.host);
    TrustBundle(c.bundle);
    // A new client for each case, so that no connection verified under an earlier bundle can serve
    // a later one.
    KestrelHTTP http;
    KDException e;
    EXPECT_EQ(ThrownCode([&] { http.Get(result_, true, c.host.c_str(), "/status/200?body=secure", nullptr, 20); }, &e),
              c.code);
    if (c.code == 0) {
      EXPECT_EQ(std::string(result_.body.View()), "secure");
    } else {
      // Asked again, it fails again: no refusal that may pass.
      EXPECT_TRUE(IsCertificateRefusal(e)) << e.errorDetails.c_str();
    }
  }
}

TEST_F(HTTPSClient, CertificateForAnotherHostNameIsRefused) {
  HttpStandin other(HttpStandinOptions{ca_.get(), false, "", true});
  const std::string host = "127.0.0.1:" + std::to_string(other.Port());
  KDException e;
  EXPECT_EQ(ThrownCode([&] { http_.Get(result_, true, host.c_str(), "/status/200", nullptr, 20); }, &e),
            xSSLConnectFailed);
  // The certificate comes from the same CA, so the message has to blame the name and not the
  // issuer.
  EXPECT_NE(std::string(e.errorDetails.View()).find("target host name"), std::string::npos) << e.errorDetails.c_str();
  EXPECT_TRUE(IsCertificateRefusal(e));
  // The same code with a different message is no certificate refusal: a connection that was merely
  // cut may succeed when tried again.
  EXPECT_FALSE(IsCertificateRefusal(KD_EXCEPTION(xSSLConnectFailed, "HTTPS connection failed: cut [h]")));
}

TEST_F(HTTPSClient, UnusableBundleIsRefusedWhenSetAndARemovedOneStaysTrusted) {
  TempDir dir;
  const std::string copy = dir.File("ca.pem");
  std::filesystem::copy_file(ca_->CAFile(), copy);
  const std::string garbage = dir.File("garbage.pem");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used.
  std::ofstream(garbage) << "not a certificate";
  const CStr before = KestrelHosts::Get().extraCABundle;
  // A missing file, a file without a certificate and a directory. Each must be refused while the
  // settings are being made, with the path in the message, rather than at some later request.
  for (const std::string& bad : {copy + ".missing", garbage, dir.Path()}) {
    SCOPED_TRACE(bad);
    KDException e;
    EXPECT_EQ(ThrownCode([&] { TrustBundle(bad); }, &e), xInvalidSettingsData);
    EXPECT_NE(std::string(e.errorDetails.View()).find(bad), std::string::npos) << e.errorDetails.c_str();
    EXPECT_STREQ(KestrelHosts::Get().extraCABundle.c_str(), before.c_str());  // the settings stay
  }
  TrustBundle(copy);
  std::filesystem::remove(copy);
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  // This is http_'s first request, so no earlier connection can help: trust must come from what
  // was taken in when the bundle was set.
  http_.Get(result_, true, host.c_str(), "/status/200?body=still", nullptr, 20);
  EXPECT_EQ(std::string(result_.body.View()), "still");
  // Other settings can change while the file is gone.
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.s3Port = 1;
  // `hosts` still names the removed file. Set must accept it here, as an exception would fail the
  // test.
  KestrelHosts::Set(hosts);
}

TEST_F(HTTPSClient, RedirectFromHttpsToHttpIsRefused) {
  // A second server without TLS, whose empty log at the end shows that the refusal came before any
  // request in clear text.
  HttpStandin plain;
  const std::string to = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/status/200";
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  KDException e;
  EXPECT_EQ(
      ThrownCode(
          [&] { http_.Get(result_, true, host.c_str(), ("/redirect/302?to=" + QueryEscape(to)).c_str(), nullptr, 20); },
          &e),
      xHTTPBadResult);
  EXPECT_TRUE(e.errorDetails.StartsWith(("Redirect from https to http refused: " + to).c_str()))
      << e.errorDetails.c_str();
  EXPECT_EQ(plain.RequestsJSON(), "[]");
}

TEST_F(HTTPSClient, WrongProxyPasswordForATunnelIsAnAuthenticationFailure) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, "kd:right"});
  // For an https target the proxy's 407 answers the CONNECT and not the GET. It must still end in
  // the same code and message as over plain HTTP.
  http_.SetProxy(("kd:wrong@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  KDException e;
  EXPECT_EQ(ThrownCode([&] { http_.Get(result_, true, host.c_str(), "/status/200", nullptr, 20); }, &e), xAccessDenied);
  EXPECT_TRUE(e.errorDetails.StartsWith("Proxy authentication failed")) << e.errorDetails.c_str();
}

TEST_F(HTTPSClient, TunnelThroughAnAuthenticatingProxyShowsOnlyTheServerReply) {
  HttpStandin proxy(HttpStandinOptions{nullptr, true, "kd:secret"});
  http_.SetProxy(("kd:secret@127.0.0.1:" + std::to_string(proxy.Port())).c_str());
  Received received;
  const std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  http_.GetToCallback(result_, true, host.c_str(), "/status/200?body=tunnel", nullptr, 0, OnData, OnHeaders, &received,
                      nullptr, nullptr, 20);
  EXPECT_EQ(result_.status, 200);
  // The proxy's replies to CONNECT also carry status lines; neither they nor their headers may
  // reach the callback or the result.
  EXPECT_EQ(received.headerCalls, 1);
  EXPECT_EQ(received.data, "tunnel");
  EXPECT_FALSE(result_.headers.ContainsNoCase("connection established"));
  const std::string seen = proxy.RequestsJSON();
  // Shows that the proxy was really used: a direct connection would satisfy the checks above as
  // well.
  EXPECT_NE(seen.find("\"CONNECT\", \"path\": \"" + host), std::string::npos) << seen;
}

}  // namespace
