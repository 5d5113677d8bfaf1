// kd-test-labels: gui
// A second launch of the monitor: it asks the running one, through the instance socket,
// to raise its windows (the hidden main window shows again) and so keeps its link to
// the service. The socket's own rules are InstanceSocketTest's.
#include <wx/app.h>
#include <wx/frame.h>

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
  MonitorInstanceLink link;
  ASSERT_TRUE(link.Listen(door, [&] { wxTheApp->CallAfter([&] { app.RaiseWindows(); }); }));
  EXPECT_TRUE(MonitorInstanceLink::AskToRaise(door));
  EXPECT_TRUE(PumpUntil([&] { return app.MainFrame()->IsShown(); }));
  link.Stop();
}

}  // namespace
