// kd-test-labels: threads
// The running monitor's instance socket: a stale file at its path is replaced, only this
// user may connect, a request reaches the listener's callback once, anything else is
// ignored, and the socket goes when the listener stops; with nobody listening a second
// launch's question goes unanswered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "shell/app/MonitorInstanceLink.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace {

TEST(InstanceSocket, TakesOnlyTheRequestOfThisUserAndGoesWithTheListener) {
  TempDir dir("kdinstance");
  const std::string door = dir.File("instance.sock");
  std::ofstream(door) << "left by a monitor that ended";
  EXPECT_FALSE(MonitorInstanceLink::AskToRaise(door)) << "nobody listens: the second launch goes on";

  MonitorInstanceLink link;
  std::atomic<int> asked{0};
  ASSERT_TRUE(link.Listen(door, [&] { asked++; }));
  struct stat info {};
  ASSERT_EQ(stat(door.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode)) << "the stale file was replaced";
  EXPECT_EQ(info.st_mode & 077, 0u) << "only this user may connect";

  EXPECT_TRUE(MonitorInstanceLink::AskToRaise(door));
  EXPECT_TRUE(Eventually([&] { return asked.load() == 1; }));

  // Anything but the request is ignored.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", door.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(write(fd, "quit\n", 5), 5);
  char answer[4] = {};
  EXPECT_LE(read(fd, answer, sizeof answer), 0);
  close(fd);
  EXPECT_EQ(asked.load(), 1);

  link.Stop();
  EXPECT_NE(access(door.c_str(), F_OK), 0) << "the socket goes with the monitor";
  EXPECT_FALSE(MonitorInstanceLink::AskToRaise(door));
}

}  // namespace
