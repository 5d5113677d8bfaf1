// kd-test-labels: threads
#include <gtest/gtest.h>
#include <unistd.h>
#include "tests/davserver/EchoServer.h"

TEST(DAVServerListener, Placeholder) {
  RunningEchoServer s;
  const int fd = ConnectTo(s.Port());
  SendAll(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(WithoutDate(ReadResponse(fd)), TextAnswer(200, "OK", "path=/a\nquery=-\n"));
  close(fd);
}
