/*
 * Builds the exception for a failed HTTP reply from a table of status codes and bodies, and checks
 * what can be read back from it. The exception gets the reply together with ReadHTTPErrorDetails,
 * which finds the server's code, message and time in the body. Error elements come first, then the
 * title of an HTML page with the status as its code; a body that offers neither leaves the fields
 * empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/base/KDException.h"
#include "foundation/xml/HTTPErrorDetails.h"

namespace {

std::string Str(const CStr& s) { return std::string(s.View()); }

// The storage server's own error, read from the reply body into the exception.
TEST(HTTPErrorDetails, ServerFieldsComeFromTheReplyBody) {
  // The last four fields are what is expected. An empty code also drops the "Error Code:" part of
  // the details: status 500 with only a message gives "GET failed (500)".
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* code;
    const char* message;
    const char* time;
    const char* details;
  } cases[] = {
      {"S3 error without a server time", 403,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
       "<RequestId>4442587FB7D0A2F9</RequestId></Error>",
       "AccessDenied", "Access Denied", "", "GET failed (403) Error Code: AccessDenied"},
      {"clock skew with the server's time", 403,
       "<Error><Code>RequestTimeTooSkewed</Code><Message>The difference is too large.</Message>"
       "<ServerTime>2024-03-01T12:00:00Z</ServerTime></Error>",
       "RequestTimeTooSkewed", "The difference is too large.", "2024-03-01T12:00:00Z",
       "GET failed (403) Error Code: RequestTimeTooSkewed"},
      {"HTML page of a proxy", 503,
       "<html><head><title>503 Service Unavailable</title></head><body><h1>Busy</h1></body></html>", "503",
       "503 Service Unavailable", "", "GET failed (503) Error Code: 503"},
      {"title right below html", 504, "<html><title>Gateway Timeout</title></html>", "504", "Gateway Timeout", "",
       "GET failed (504) Error Code: 504"},
      {"error elements win over a title", 500,
       "<Error><Message>Internal</Message><html><title>x</title></html></Error>", "", "Internal", "",
       "GET failed (500)"},
      {"element names in any case", 404, "<error><code>NoSuchKey</code></error>", "NoSuchKey", "", "",
       "GET failed (404) Error Code: NoSuchKey"},
      {"not XML", 502, "<html><body>Bad Gateway<hr></body></html>", "", "", "", "GET failed (502)"},
      {"empty body", 500, "", "", "", "", "GET failed (500)"},
      {"no error elements", 409, "<Other><Code>X</Code></Other>", "", "", "", "GET failed (409)"},
  };
  for (const Case& c : cases) {
    KDException e(xHTTPBadResult, "S3.cpp", 12, "Get", "xHTTPBadResult", "GET failed",
                  KDHTTPReply{c.status, "HTTP/1.1\r\n", c.body, ReadHTTPErrorDetails});
    EXPECT_EQ(Str(e.serverCode), c.code) << c.name;
    EXPECT_EQ(Str(e.serverMessage), c.message) << c.name;
    EXPECT_EQ(Str(e.serverTime), c.time) << c.name;
    EXPECT_EQ(Str(e.errorDetails), c.details) << c.name;
    // The status and the raw body are kept whatever the reader made of them, so a body that is no
    // XML can still be looked at.
    EXPECT_EQ(e.resultCode, c.status) << c.name;
    EXPECT_EQ(Str(e.body), c.body) << c.name;
  }
}

}  // namespace
