// kd-test-labels: gui
// The standalone role in this process: the box when the service port already answers,
// and the service on its own thread beside the monitor (the toolkit step stands in for
// the monitor, which cannot run inside the test's own application).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "link/host/KDService.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "shell/KDStandaloneRole.h"
#include "shell/KDToolkitEntry.h"
#include "tests/support/Eventually.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/TestRoot.h"
#include "tests/support/gui/GuiTest.h"

namespace {

// What a running service answers to "Ping", as often as it is asked.
std::string PingAnswers(int count) {
  std::string list = "[";
  for (int i = 0; i < count; i++) {
    if (i) list += ",";
    list += R"({"status": 200, "headers": ["Content-Type: text/xml"], "body": "<?xml version=\"1.0\"?>)"
            R"(<methodResponse><params><param><value><string>OK</string></value></param></params>)"
            R"(</methodResponse>"})";
  }
  return list + "]";
}

class StandaloneRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service's online check stays on loopback.
    check_.Use();
  }
  void TearDown() override {
    KDService::StopInstance();
    KestrelOnlineCheck::ResetGlobal();
    PingwellClientSingleton::ShutdownIfStarted();
    KestrelHosts::Reset();
  }

  // Runs the role on the port with the box shown in this application; the toolkit step
  // records that it ran and whether the role's own service answered meanwhile.
  int Run(int port) {
    StartupOptions startup;
    startup.role = kRoleStandalone;
    startup.servicePort = port;
    StandaloneRoleSteps steps;
    steps.reportServiceRunning = [](int, char**) { ShowBackgroundProgramRunningBox(); };
    steps.runToolkit = [this, port](int, char**) {
      toolkitRan_ = true;
      serviceAnswered_ =
          KDService::GetInstance() != nullptr && Eventually([port] { return KDService::IsServiceRunning(port); });
      return 7;
    };
    static char name[] = "kestreldiskmonitor";
    static char* argv[] = {name, nullptr};
    return RunStandaloneRole(startup, 1, argv, steps);
  }

  TestRoot root_;
  OnlineCheckStandin check_;
  bool toolkitRan_ = false;
  bool serviceAnswered_ = false;
};

TEST_F(StandaloneRoleTest, APortThatStillAnswersAfterTheBoxEndsTheRoleWithZero) {
  HttpStandin other;
  other.Script(PingAnswers(2));
  int result = -1;
  wxTEST_DIALOG(result = Run(other.Port()),
                ExpectModalShot<BackgroundProgramErrorDialog>(
                    wxID_OK, "shell", "standalone-port-in-use", [](BackgroundProgramErrorDialog& box) {
                      EXPECT_EQ(box.GetTitle().utf8_string(), kBackgroundProgramErrorTitle);
                    }));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(toolkitRan_);
  EXPECT_EQ(KDService::GetInstance(), nullptr);
}

TEST_F(StandaloneRoleTest, APortFreedWhileTheBoxWasOpenGoesOnAsStandalone) {
  auto other = std::make_unique<HttpStandin>();
  other->Script(PingAnswers(1));
  const int port = other->Port();
  int result = -1;
  // The user unloads the background program before closing the box.
  wxTEST_DIALOG(result = Run(port), ExpectModalShot<BackgroundProgramErrorDialog>(
                                        wxID_OK, "shell", "standalone-port-freed",
                                        [&other](BackgroundProgramErrorDialog&) { other.reset(); }));
  EXPECT_EQ(result, 7);
  EXPECT_TRUE(toolkitRan_);
  EXPECT_TRUE(serviceAnswered_);
  EXPECT_EQ(KDService::GetInstance(), nullptr);
  EXPECT_FALSE(KDService::IsServiceRunning(port));
}

TEST_F(StandaloneRoleTest, AFreePortRunsTheServiceBesideTheMonitorWithoutABox) {
  const int port = FreeLoopbackPort();
  // An unexpected box fails the test.
  EXPECT_EQ(Run(port), 7);
  EXPECT_TRUE(toolkitRan_);
  EXPECT_TRUE(serviceAnswered_);
  // The role stopped its service before it returned.
  EXPECT_EQ(KDService::GetInstance(), nullptr);
  EXPECT_FALSE(KDService::IsServiceRunning(port));
  EXPECT_FALSE(std::filesystem::exists(std::string(KDService::StatusFilePath(kRoleStandalone).View())));
}

}  // namespace
