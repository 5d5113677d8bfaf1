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

  growl.Notify("Backup complete", "Backup \"Nightly\" finished.", "Backup Complete", false);
  ASSERT_TRUE(desktop.WaitForCount(1));
  growl.enabled = false;
  growl.Notify("Backup complete", "Backup \"Weekly\" finished.", "Backup Complete", false);
  growl.enabled = true;
  growl.Notify("Backup failed", "Backup \"Nightly\" did not finish. The monitor's error list tells why.",
               "Backup Failed", false);
  ASSERT_TRUE(desktop.WaitForCount(2));
  ProcessPendingEvents();
  // The name tells kinds apart; only the title and the text are shown.
  EXPECT_EQ(Lines(desktop.Seen()),
            (std::vector<std::string>{
                "Backup complete: Backup \"Nightly\" finished.",
                "Backup failed: Backup \"Nightly\" did not finish. The monitor's error list tells why."}));
  growl.SetPoster(nullptr);
}

}  // namespace
