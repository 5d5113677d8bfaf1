// kd-test-labels: threads
// Request reading over raw sockets: the corpus of tests/davserver/corpus/ (sent by
// http_corpus.py), and the connection loop's keeping of pipelined bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/davserver/EchoServer.h"
#include "tests/support/Eventually.h"
#include "tests/support/PeerProcess.h"

namespace {

TEST(DAVRequestCorpus, EveryCaseGetsItsExactAnswerAndCloseOrKeepAlive) {
  RunningEchoServer s;
  const std::string dir = TestSourceDir() + "/tests/davserver";
  const auto [output, status] = RunCommand(PythonProgram() + " " + dir + "/http_corpus.py " + std::to_string(s.Port()) +
                                           " " + dir + "/corpus/http_requests.json");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(" 0 failed"), std::string::npos) << output;
}

TEST(DAVRequestPipelining, TwoRequestsInOneWriteGetTwoAnswers) {
  RunningEchoServer s;
  const int fd = ConnectTo(s.Port());
  SendAll(fd, "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbodyGET /b?q HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(201, "Created", "body"));
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/b\nquery=q\n"));
  // The connection still serves.
  SendAll(fd, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/c\nquery=-\n"));
  close(fd);
}

TEST(DAVRequestPipelining, AHeadThatArrivesInPiecesIsParsedOnceWhole) {
  RunningEchoServer s;
  const int fd = ConnectTo(s.Port());
  // Each piece is read by itself: the next is sent once the server has received it.
  int64_t sent = 0;
  for (const std::string piece : {"GET /pie", "ces HTTP/1.1\r\nHo", "st: h\r\n\r"}) {
    SendAll(fd, piece);
    sent += int64_t(piece.size());
    ASSERT_TRUE(Eventually([&] { return s.Server().BytesReceived() == sent; }));
  }
  EXPECT_EQ(s.Server().RequestsHandled(), 0);
  EXPECT_EQ(s.Server().PendingConnections(), 0) << "an incomplete head waits for a worker";
  SendAll(fd, "\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/pieces\nquery=-\n"));
  EXPECT_EQ(s.Server().RequestsHandled(), 1);
  close(fd);
}

}  // namespace
