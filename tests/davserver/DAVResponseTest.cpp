// kd-test-labels: threads
// Answers of the server as curl receives them, byte for byte (dates aside), and the
// response writer's reason phrases.
#include <gtest/gtest.h>

#include <string>

#include "tests/davserver/EchoServer.h"
#include "tests/support/TempDir.h"

namespace {

// gtest builds a new fixture, and so a new server, for each test, while every Curl call is its own
// curl process and thus a fresh connection. Expected answers are put together by Head or
// TextAnswer and compared as whole strings, so a changed header order or one stray byte fails a
// test.
class DAVResponseTest : public ::testing::Test {
 protected:
  // curl's output of one request with its answer's head (-i), dates as "{date}".
  std::string Curl(const std::string& arguments, const std::string& path = "/") {
    // The URL stands in single quotes to keep "?" from the shell, so a path must hold no single
    // quote. The arguments go in unquoted and callers quote their own values.
    const auto [output, status] = RunCommand("curl -s -S -i --max-time 10 " + arguments +
                                             " 'http://127.0.0.1:" + std::to_string(server_.Port()) + path + "'");
    // Without -f curl exits 0 on an HTTP error such as 405, so this catches only curl's own
    // failures, a timeout after 10 seconds among them.
    EXPECT_EQ(status, 0) << output;
    return WithoutDate(output);
  }

  // Each line in headers must bring its own CRLF, because the last one added here is the blank
  // line that ends the head. A caller appends the body, if there is one.
  static std::string Head(const std::string& statusLine, const std::string& headers) {
    return "HTTP/1.1 " + statusLine + "\r\nServer: Kestrel Disk DAV\r\nDate: {date}\r\n" + headers + "\r\n";
  }

  RunningEchoServer server_;
};

TEST_F(DAVResponseTest, GetPostPropPatchAndUnlock) {
  EXPECT_EQ(Curl("", "/a%20b?x=1"), TextAnswer(200, "OK", "path=/a b\nquery=x=1\n"));
  EXPECT_EQ(Curl("-d 'hello there'", "/form"), TextAnswer(200, "OK", "hello there"));
  EXPECT_EQ(Curl("-X PROPPATCH -H 'Content-Type: text/xml' -d '<a/>'", "/f"), Head("200 OK", "Content-Length: 0\r\n"));
  // A 204 may carry no Content-Length under HTTP, so its head ends after the date, while the empty
  // 200 above states a length of 0.
  EXPECT_EQ(Curl("-X UNLOCK -H 'Lock-Token: <opaquelocktoken:x>'", "/f"), Head("204 No Content", ""));
  EXPECT_EQ(Curl("-X DELETE", "/f"),
            Head("405 Method Not Allowed", "Content-Type: text/plain\r\nContent-Length: 0\r\n"));
}

TEST_F(DAVResponseTest, OptionsNamesTheCapabilitiesInOrder) {
  // The two method lists are separate expectations: Allow leaves out PUT and POST and places
  // SEARCH and MKCOL differently from Public.
  EXPECT_EQ(Curl("-X OPTIONS", "/"),
            Head("200 OK",
                 "Content-Type: text/html\r\n"
                 "Content-Length: 0\r\n"
                 "MS-Author-Via: DAV\r\n"
                 "DASL: <DAV:sql>\r\n"
                 "DAV: 1, 2\r\n"
                 "Public: OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, PROPPATCH, LOCK, "
                 "UNLOCK, SEARCH\r\n"
                 "Allow: OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, SEARCH, MKCOL, LOCK, "
                 "UNLOCK\r\n"));
}

// The only test of this program that locks: the process's first lock is number 1.
TEST_F(DAVResponseTest, LocksCountUpAndAnswerTheOwnerAsHrefOrText) {
  // Builds the whole expected answer to one LOCK. The owner and timeout are pasted in as ready
  // XML, so text must come escaped, and an empty timeout means the element is absent.
  const auto lock = [](int number, const std::string& depth, const std::string& owner, const std::string& timeout,
                       const std::string& type = "write", const std::string& scope = "exclusive") {
    // One digit completes the token's last group of twelve, so this fits the numbers 1 to 9.
    const std::string token = "opaquelocktoken:e71d4fae-5dec-22d6-fea5-00a00000000" + std::to_string(number);
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\"><a:lockdiscovery>"
        "<a:activelock><a:locktype><a:" +
        type + "/></a:locktype><a:lockscope><a:" + scope + "/></a:lockscope><a:depth>" + depth + "</a:depth><a:owner>" +
        owner + "</a:owner>" + timeout + "<a:locktoken><a:href>" + token +
        "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>";
    return Head("200 OK", "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nLock-Token: <" + token + ">\r\n") +
           body;
  };
  // The four calls share one running count, so their order fixes the numbers 1 to 4; a lock added
  // between them shifts the later ones.
  EXPECT_EQ(Curl("-X LOCK", "/f"), lock(1, "Infinity", "<a:href>http://www.kestreldisk.com/</a:href>", ""));
  EXPECT_EQ(
      Curl("-X LOCK -H 'Depth: 0' -H 'Timeout: Second-3600' -H 'Content-Type: text/xml' --data-binary "
           "'<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
           "<D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:ann@example.com</D:href></D:owner>"
           "</D:lockinfo>'",
           "/f"),
      lock(2, "0", "<a:href>mailto:ann@example.com</a:href>", "<a:timeout>Second-3600</a:timeout>", "write", "shared"));
  // With no scope or type in the body, write and exclusive are expected. The ampersand must come
  // back escaped exactly once.
  EXPECT_EQ(Curl("-X LOCK -H 'Content-Type: text/xml' --data-binary '<D:lockinfo xmlns:D=\"DAV:\"><D:owner>Ann &amp; "
                 "Bob</D:owner></D:lockinfo>'",
                 "/f"),
            lock(3, "Infinity", "Ann &amp; Bob", ""));
  // A body that is no XML leaves the defaults.
  EXPECT_EQ(Curl("-X LOCK -H 'Content-Type: text/xml' -d '<unclosed'", "/f"),
            lock(4, "Infinity", "<a:href>http://www.kestreldisk.com/</a:href>", ""));
}

TEST_F(DAVResponseTest, PutWithExpectGetsTheInterimAnswerFirst) {
  TempDir dir;
  WriteWholeFile(dir.File("upload"), "uploaded bytes");
  // curl adds Expect by itself only for larger uploads, so these 14 bytes need the explicit
  // header. With -i it prints both heads, the interim one first.
  EXPECT_EQ(Curl("-H 'Expect: 100-continue' -T " + dir.File("upload"), "/upload"),
            Head("100 Continue", "") + TextAnswer(201, "Created", "uploaded bytes"));
}

TEST_F(DAVResponseTest, EveryCodeHasItsReasonPhraseAndOthersAnUnderscore) {
  // One unknown code goes over the wire to show the underscore in a real status line; the table
  // then asks ReasonPhrase directly, which also covers codes such as 100 that cannot be a final
  // answer.
  EXPECT_EQ(Curl("", "/status/299"), TextAnswer(299, "_", "status"));
  const std::pair<int, const char*> table[] = {{100, "Continue"},
                                               {200, "OK"},
                                               {203, "_"},
                                               {207, "Multi-Status"},
                                               {300, "_"},
                                               {306, "_"},
                                               {307, "Temporary Redirect"},
                                               {408, "Request Time-out"},
                                               {411, "Length Required"},
                                               {416, "Requested range not satisfiable"},
                                               {500, "Internal Server Error"},
                                               {504, "Gateway Time-out"},
                                               {505, "HTTP Version not supported"},
                                               {999, "_"}};
  for (const auto& [code, phrase] : table) EXPECT_STREQ(DAVClient::ReasonPhrase(code), phrase) << code;
}

}  // namespace
