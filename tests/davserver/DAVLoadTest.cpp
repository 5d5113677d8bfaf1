// kd-test-labels: threads
// Ten seconds of wrk on keep-alive connections: every answer a 200, no socket errors
// (under ThreadSanitizer too, where this is the server's race check under load).
#include <gtest/gtest.h>

#include <string>

#include "tests/davserver/EchoServer.h"
#include "tests/support/Eventually.h"

TEST(DAVLoad, TenSecondsOfWrkGetOnlyAnswers) {
  RunningEchoServer s;
  const auto [output, status] =
      RunCommand("wrk -t 2 -c 20 -d 10s --timeout 5s http://127.0.0.1:" + std::to_string(s.Port()) + "/load");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("Socket errors"), std::string::npos) << output;
  EXPECT_EQ(output.find("Non-2xx"), std::string::npos) << output;
  EXPECT_GT(s.Server().RequestsHandled(), 1000) << output;
  EXPECT_TRUE(Eventually([&] { return s.Server().RequestsInProgress() == 0; }));
}
