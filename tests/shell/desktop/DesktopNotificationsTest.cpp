// kd-test-labels: gui
// The desktop notifier reaches the desktop's notification service: the stand-in on a
// private session bus sees each Notify call the monitor's notifications make, and none
// while the setting turns them off.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/port/KestrelDesktop.h"
#include "shell/desktop/KDDesktopGlue.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/NotificationStandin.h"

namespace {

std::vector<std::string> Lines(const std::vector<NotificationStandin::Notice>& seen) {
  std::vector<std::string> lines;
  for (const auto& n : seen) lines.push_back(n.summary + ": " + n.body);
  return lines;
}

TEST(DesktopNotifications, TheNotifierPostsToTheSessionBusWhileTheSettingAsksForIt) {
  NotificationStandin desktop;
  ASSERT_TRUE(desktop.Ready());
  UseDesktopNotifications();
  KestrelGrowl& growl = KestrelGrowl::GetInstance();
  GlobalConfig settings;
  settings.sendGrowlNotifications.Set(true);
  growl.enabled = settings.sendGrowlNotifications.value;  // as the monitor's start-up sets it

  growl.Notify("Kestrel Disk Server Edition", "Backup Started", "Backup Started", false);
  ASSERT_TRUE(desktop.WaitForCount(1));
  growl.enabled = false;
  growl.Notify("Kestrel Disk Server Edition", "Backup Complete", "Backup Complete", false);
  growl.enabled = true;
  growl.Notify("Kestrel Disk Server Edition Error",
               "An error was encountered. Check the monitor window for details.", "Error", false);
  ASSERT_TRUE(desktop.WaitForCount(2));
  ProcessPendingEvents();
  EXPECT_EQ(Lines(desktop.Seen()),
            (std::vector<std::string>{
                "Kestrel Disk Server Edition: Backup Started",
                "Kestrel Disk Server Edition Error: Error\nAn error was encountered. Check the monitor window for "
                "details."}));
  growl.SetPoster(nullptr);
}

}  // namespace
