// kd-test-labels: gui;threads
// A second launch of the monitor: it asks the running one, through the instance socket,
// to raise its windows (the hidden main window shows again) and so keeps its link to
// the service; with nobody listening the question goes unanswered; a socket left by a
// monitor that ended is replaced; another uid's request is not taken.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "shell/app/MonitorAppWindows.h"
#include "shell/app/MonitorInstanceLink.h"
#include "shell/app/MonitorMainFrame.h"
#include "shell/app/MonitorPrompts.h"
#include "tests/link/endpoint/EndpointTestSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/TempDir.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(InstanceLink, ASecondLaunchRaisesTheRunningMonitor) {
  RunningEndpoint endpoint;
  MonitorAppWindows app(LocalEndpoint{CStr(endpoint.SocketPath().c_str()), CStr()});
  app.OnScreenPrompts().SetFirstTimeSetup(&MonitorPrompts::StandInFirstTimeSetup);
  app.Start(ConnectionMode::kAuto, 2);
  ProcessPendingEvents();
  ASSERT_NE(app.MainFrame(), nullptr);
  app.MainFrame()->Hide();  // closed into the status item
  ProcessPendingEvents();

  TempDir dir("kdinstance");
  const std::string door = dir.File("instance.sock");
  std::ofstream(door) << "left by a monitor that ended";
  EXPECT_FALSE(MonitorInstanceLink::AskToRaise(door)) << "nobody listens: the second launch goes on";

  MonitorInstanceLink link;
  std::atomic<int> asked{0};
  ASSERT_TRUE(link.Listen(door, [&] {
    asked++;
    wxTheApp->CallAfter([&] { app.RaiseWindows(); });
  }));
  struct stat info {};
  ASSERT_EQ(stat(door.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode)) << "the stale file was replaced";
  EXPECT_EQ(info.st_mode & 077, 0u) << "only this user may connect";

  EXPECT_TRUE(MonitorInstanceLink::AskToRaise(door));
  EXPECT_TRUE(PumpUntil([&] { return app.MainFrame()->IsShown(); }));
  EXPECT_EQ(asked.load(), 1);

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
