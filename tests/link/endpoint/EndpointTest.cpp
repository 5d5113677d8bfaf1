// kd-test-labels: threads
// The local endpoint: the session methods over TCP and over the Unix-domain socket, the
// HTTP answers by request shape, browser-shaped requests refused, and request bodies
// capped per request and by one budget for all connections.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "foundation/base/KestrelSetting.h"
#include "tests/davserver/EchoServer.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/support/Eventually.h"

namespace {

const std::string kPing = CallText("Ping");

// A Ping of exactly size bytes (blanks after the document).
std::string PaddedPing(size_t size) { return kPing + std::string(size - kPing.size(), ' '); }

std::string Chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[16];
    snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(EndpointTest, PingHelloAndGetEventsOnOneConnectionOfEitherSocket) {
  RunningEndpoint endpoint;
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "Unix-domain socket" : "TCP");
    const int fd = endpoint.Connect(local);
    const Reply ping = Exchange(fd, endpoint.Post(kPing));
    EXPECT_TRUE(ping.Ok()) << ping.body;
    EXPECT_TRUE(ping.Has("pong"));
    EXPECT_NE(ping.head.find("Content-Type: text/xml"), std::string::npos);
    EXPECT_TRUE(Exchange(fd, endpoint.Post(HelloText())).Ok());
    const Reply events = Exchange(fd, endpoint.Post(CallText("GetEvents")));
    EXPECT_TRUE(events.Ok()) << events.body;
    EXPECT_TRUE(events.Has("events"));
    close(fd);
  }
}

TEST(EndpointTest, AnswersByRequestShape) {
  RunningEndpoint endpoint;
  const std::string host = "Host: " + endpoint.HostHeader();
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* body;   // the answer's body, or null
    bool pong;          // a method response with "pong"
    const char* fault;  // the fault's exception, or null
  };
  const Case cases[] = {
      {"bad XML", endpoint.Post("<methodCall><methodName>Ping</oops>"), 200, nullptr, false, "xXMLParseFailed"},
      {"no methodCall", endpoint.Post("<?xml version=\"1.0\"?><other/>"), 200, nullptr, false, "xXMLParseFailed"},
      {"trailing slash", endpoint.Post(kPing, {"Content-Type: text/xml"}, "/xmlrpc/"), 404, "Resource not found", false,
       nullptr},
      {"capitals", endpoint.Post(kPing, {"Content-Type: text/xml"}, "/XMLRPC"), 404, "Resource not found", false,
       nullptr},
      {"GET", "GET /xmlrpc HTTP/1.1\r\n" + host + "\r\n\r\n", 405, "", false, nullptr},
      {"HEAD", "HEAD /xmlrpc HTTP/1.1\r\n" + host + "\r\n\r\n", 405, "", false, nullptr},
      {"chunked without X-Expected-Entity-Length",
       endpoint.Post(Chunked(kPing), {"Content-Type: text/xml", "Transfer-Encoding: chunked"}), 411,
       "Invalid transfer encoding", false, nullptr},
      {"chunked with X-Expected-Entity-Length 0",
       endpoint.Post(Chunked(kPing),
                     {"Content-Type: text/xml", "Transfer-Encoding: chunked", "X-Expected-Entity-Length: 0"}),
       200, nullptr, true, nullptr},
      {"application/xml", endpoint.Post(kPing, {"Content-Type: application/xml"}), 200, nullptr, true, nullptr},
      {"no Content-Type", endpoint.Post(kPing, {}), 200, nullptr, true, nullptr},
      // The caller is known by its uid (else 136 "Caller not identified"), not yet greeted.
      {"a call before Hello", endpoint.Post(CallText("GetEvents")), 200, nullptr, false, "xMethodCallBeforeHello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = endpoint.Connect(false);
    const Reply reply = Exchange(fd, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body);
    }
    if (c.pong) {
      EXPECT_TRUE(reply.Ok() && reply.Has("pong")) << reply.body;
    }
    if (c.fault) {
      EXPECT_TRUE(reply.Fault(c.fault)) << reply.body;
    }
    close(fd);
  }
}

// A web page can make a browser POST "text/plain", form or multipart bodies to any
// address without asking first; it always sends Origin, and a name it controls as Host.
TEST(EndpointTest, BrowserShapedRequestsAreRefused) {
  RunningEndpoint endpoint;
  const std::string port = std::to_string(endpoint.Port());
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    bool local;  // over the Unix-domain socket
    int status;
  };
  const Case cases[] = {
      {"Origin", {"Content-Type: text/xml", "Origin: http://example.com"}, false, 403},
      {"Origin null", {"Content-Type: text/xml", "Origin: null"}, false, 403},
      {"Origin of this computer", {"Content-Type: text/xml", "Origin: http://127.0.0.1:" + port}, false, 403},
      {"Origin, Unix-domain socket", {"Content-Type: text/xml", "Origin: http://example.com"}, true, 403},
      {"another Host", {"Content-Type: text/xml", "Host: example.com:" + port}, false, 403},
      {"Host without the port", {"Content-Type: text/xml", "Host: 127.0.0.1"}, false, 403},
      {"Host at another port",
       {"Content-Type: text/xml", "Host: localhost:" + std::to_string(endpoint.Port() + 1)},
       false,
       403},
      {"Host of a rebound name", {"Content-Type: text/xml", "Host: 127.0.0.1.example.com:" + port}, false, 403},
      {"text/plain", {"Content-Type: text/plain"}, false, 403},
      {"text/plain with a charset", {"Content-Type: text/plain;charset=UTF-8"}, false, 403},
      {"TEXT/PLAIN", {"Content-Type:  TEXT/PLAIN "}, false, 403},
      {"a form", {"Content-Type: application/x-www-form-urlencoded"}, false, 403},
      {"multipart", {"Content-Type: multipart/form-data; boundary=x"}, false, 403},
      {"text/plain, Unix-domain socket", {"Content-Type: text/plain"}, true, 403},
      {"Host localhost with the port", {"Content-Type: text/xml", "Host: localhost:" + port}, false, 200},
      {"Host in capitals", {"Content-Type: text/xml", "Host: LOCALHOST:" + port}, false, 200},
      {"no Host", {"Content-Type: text/xml", "Host:"}, false, 200},
      {"any Host, Unix-domain socket", {"Content-Type: text/xml", "Host: localhost"}, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = endpoint.Connect(c.local);
    const Reply reply = Exchange(fd, endpoint.Post(kPing, c.headers));
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden");
      EXPECT_TRUE(ClosedWithin(fd, 5000)) << "the body is not read";
    } else {
      EXPECT_TRUE(reply.Has("pong"));
    }
    close(fd);
  }
}

std::string Deflated(const std::string& text) {
  uLongf size = compressBound(uLong(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            uLong(text.size()), 9);
  out.resize(size);
  return out;
}

TEST(EndpointTest, ABodyPastTheCapIsRefusedAndEndsItsConnection) {
  ScopedKestrelSetting limit(linkBodyLimitSetting, "2000");
  RunningEndpoint endpoint;
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* fault;
    bool closes;  // the connection ends after the answer (its body was not read to the end)
  };
  const Case cases[] = {
      {"at the cap", endpoint.Post(PaddedPing(2000)), 200, nullptr, false},
      {"Content-Length past the cap", endpoint.Post(PaddedPing(2001)), 413, nullptr, true},
      {"a chunked body past the cap",
       endpoint.Post(Chunked(PaddedPing(3000)),
                     {"Content-Type: text/xml", "Transfer-Encoding: chunked", "X-Expected-Entity-Length: 3000"}),
       200, "xInvalidHTTPRequest", true},
      {"a small deflated body that inflates past the cap",
       endpoint.Post(Deflated(PaddedPing(100000)), {"Content-Type: text/xml", "Content-Encoding: deflate"}), 200,
       "xInvalidHTTPRequest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = endpoint.Connect(false);
    const Reply reply = Exchange(fd, c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.fault) {
      EXPECT_TRUE(reply.Fault(c.fault)) << reply.body;
      EXPECT_TRUE(reply.Has("larger than 2000 bytes")) << reply.body;
    }
    if (c.status == 413) {
      EXPECT_EQ(reply.body, "Request body larger than 2000 bytes");
    }
    if (c.status == 200 && !c.fault) {
      EXPECT_TRUE(reply.Has("pong"));
    }
    if (c.closes) {
      EXPECT_TRUE(ClosedWithin(fd, 5000)) << "the rest of the body is not read";
    } else {
      EXPECT_TRUE(Exchange(fd, endpoint.Post(kPing)).Has("pong")) << "the connection goes on";
    }
    close(fd);
  }
  EXPECT_EQ(endpoint.Server().RequestMemoryReserved(), 0);
}

// A Ping whose parameter holds n empty elements: a small body, a large parsed tree.
std::string FloodedPing(int n) {
  std::string flood;
  for (int i = 0; i < n; i++) flood += "<a/>";
  return "<?xml version=\"1.0\"?><methodCall><methodName>Ping</methodName><params><param name=\"x\"><value><struct>" +
         flood + "</struct></value></param></params></methodCall>";
}

// Requests hold the budget until their call is answered: a body of known length whole
// from the start, the parsed call as it grows. A body that does not fit is answered 503
// at once; a parse that outgrows it fails its call; both fit again once it is free.
TEST(EndpointTest, AllConnectionsShareOneBudget) {
  ScopedKestrelSetting budget(linkRequestBudgetSetting, "1048576");
  RunningEndpoint endpoint;
  const std::string slow = endpoint.Post(PaddedPing(800000));
  const int a = endpoint.Connect(false);
  SendAll(a, slow.substr(0, slow.size() - 700000));
  ASSERT_TRUE(Eventually([&] { return endpoint.Server().RequestMemoryReserved() == 800000; }));

  const int b = endpoint.Connect(true);
  const Reply refused = Exchange(b, endpoint.Post(PaddedPing(300000)));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Service busy");
  EXPECT_TRUE(ClosedWithin(b, 5000));
  close(b);
  const int c = endpoint.Connect(false);
  EXPECT_TRUE(Exchange(c, endpoint.Post(kPing)).Has("pong")) << "what fits is served";
  // A body of unknown length takes the budget as its parse grows.
  const std::string big = CallText("Ping", {{"x", std::string(300000, 'x')}});
  const Reply chunked = Exchange(c, endpoint.Post(Chunked(big), {"Content-Type: text/xml", "Transfer-Encoding: chunked",
                                                                 "X-Expected-Entity-Length: 0"}));
  EXPECT_TRUE(chunked.Fault("xXMLParseFailed")) << chunked.body;
  EXPECT_TRUE(chunked.Has("memory limit exceeded")) << chunked.body;
  close(c);

  SendAll(a, slow.substr(slow.size() - 700000));
  EXPECT_TRUE(Exchange(a, "").Has("pong"));
  close(a);
  EXPECT_EQ(endpoint.Server().RequestMemoryReserved(), 0);
  const int d = endpoint.Connect(false);
  EXPECT_TRUE(Exchange(d, endpoint.Post(PaddedPing(300000))).Has("pong"));
  EXPECT_TRUE(Exchange(d, endpoint.Post(Chunked(big), {"Content-Type: text/xml", "Transfer-Encoding: chunked",
                                                       "X-Expected-Entity-Length: 0"}))
                  .Has("pong"));
  close(d);
}

// The budget counts what a parse holds, not only the body: a flood of empty elements
// needs many times its length.
TEST(EndpointTest, AParseOutgrowingTheBudgetFailsItsCall) {
  ScopedKestrelSetting budget(linkRequestBudgetSetting, "1048576");
  RunningEndpoint endpoint;
  const std::string flood = FloodedPing(50000);
  ASSERT_LT(flood.size(), 250000u);
  const int fd = endpoint.Connect(false);
  const Reply reply = Exchange(fd, endpoint.Post(flood));
  EXPECT_TRUE(reply.Fault("xXMLParseFailed")) << reply.body;
  EXPECT_TRUE(reply.Has("memory limit exceeded")) << reply.body;
  EXPECT_TRUE(ClosedWithin(fd, 5000)) << "the rest of the body is not read";
  close(fd);
  const int again = endpoint.Connect(false);
  EXPECT_TRUE(Exchange(again, endpoint.Post(FloodedPing(1000))).Has("pong")) << "a smaller one fits";
  close(again);
  EXPECT_EQ(endpoint.Server().RequestMemoryReserved(), 0);
}

}  // namespace
