// The monitor's desktop glue without windows: the update check against the stand-in
// over HTTPS with the test CA, and notifications without a notification service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/port/KestrelLog.h"
#include "net/KestrelHosts.h"
#include "shell/desktop/KDDesktopGlue.h"
#include "shell/desktop/KDUpdateCheck.h"
#include "shell/desktop/KDUserPrompts.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

class RecordingPrompts : public KDUserPrompts {
 public:
  void ShowInformation(const CStr& title, const CStr& text) override {
    shown.push_back(std::string(title.c_str()) + ": " + text.c_str());
  }
  std::vector<std::string> shown;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA;
    HttpStandinOptions options;
    options.tls = ca_;
    feed_ = new HttpStandin(options);
  }
  static void TearDownTestSuite() {
    delete feed_;
    delete ca_;
  }
  void SetUp() override {
    feed_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = ("127.0.0.1:" + std::to_string(feed_->Port())).c_str();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    SetUserPrompts(&prompts_);
    ResetMonitorLogPath();
  }
  void TearDown() override {
    SetUserPrompts(nullptr);
    KestrelHosts::Reset();
    OSXSparkleStop();
    SetDebugLevel(3);
    ResetMonitorLogPath();
  }
  void Answer(int status, const std::string& body) {
    std::string escaped;
    for (char c : body) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    feed_->Script("[{\"status\": " + std::to_string(status) + ", \"body\": \"" + escaped + "\"}]");
  }

  static TestCA* ca_;
  static HttpStandin* feed_;
  TestRoot root_;
  RecordingPrompts prompts_;
};
TestCA* UpdateCheckTest::ca_ = nullptr;
HttpStandin* UpdateCheckTest::feed_ = nullptr;

TEST_F(UpdateCheckTest, QueriesTheFeedAndOnlyInforms) {
  struct Case {
    int status;
    const char* body;
    const char* shown;
  };
  const Case cases[] = {
      {200, "<update versionid='98' version='3.24.0.0'/>",
       "Software Update: Kestrel Disk Server Edition 3.24.0.0 is available. Download it from the Kestrel Disk web "
       "site to install it."},
      {200, "<update versionid='97' version='3.23.0.0'/>", "Software Update: Kestrel Disk Server Edition is up to date."},
      {200, "garbage", "Software Update: Kestrel Disk Server Edition is up to date."},
      {500, "down", "Software Update: The update check failed. Please try again later."},
  };
  for (const Case& c : cases) {
    feed_->Clear();
    prompts_.shown.clear();
    Answer(c.status, c.body);
    OSXSparkleCheckForUpdates();
    ASSERT_EQ(prompts_.shown.size(), 1u) << c.body;
    EXPECT_EQ(prompts_.shown[0], c.shown);
    // One request, to the feed, and nothing else (no download).
    const std::string requests = feed_->RequestsJSON();
    EXPECT_NE(requests.find("\"path\": \"/updatecheck.aspx?productid=14&versionid=97&platformid=2&beta=0&archid=ppc\""),
              std::string::npos)
        << requests;
    EXPECT_EQ(requests.find("\"path\"", requests.find("\"path\"") + 1), std::string::npos) << requests;
  }
  EXPECT_TRUE(UpdaterStarted());
}

// The started updater's automatic check asks the feed once and tells only of a newer
// version.
TEST_F(UpdateCheckTest, TheAutomaticCheckTellsOnlyOfANewerVersion) {
  for (const bool newer : {true, false}) {
    feed_->Clear();
    Answer(200, newer ? "<update versionid='98' version='3.24.0.0'/>" : "<update versionid='97'/>");
    std::vector<std::string> told;
    {
      UpdateAutoCheck check([&](const UpdateCheckResult& r) { told.push_back(UpdateResultText(r).c_str()); });
      check.Start();
      check.Join();
    }
    EXPECT_NE(feed_->RequestsJSON().find("/updatecheck.aspx?productid=14"), std::string::npos);
    if (newer)
      EXPECT_EQ(told, std::vector<std::string>{"Kestrel Disk Server Edition 3.24.0.0 is available. Download it from "
                                               "the Kestrel Disk web site to install it."});
    else
      EXPECT_TRUE(told.empty());
  }
}

TEST_F(UpdateCheckTest, StartLogsTheFeedAtLevelFive) {
  SetDebugLevel(5);
  OSXSparkleStart();
  const std::string log = ReadWholeFile(GetMonitorLogPath().c_str());
  EXPECT_NE(log.find("[OSXSparkleStart] SETFEED INFO: HOST: 127.0.0.1:" + std::to_string(feed_->Port()) +
                     ", PATH: /updatecheck.aspx?productid=%d&versionid=%d&platformid=%d&beta=%d&archid=%s, PRODID: "
                     "14, VERID: 97, DISTID 2, BETA: 0, ARCH: ppc"),
            std::string::npos)
      << log;
}

TEST(DesktopNotificationTest, WithoutTheServiceTheNotificationIsLoggedOnly) {
  TestRoot root;
  TempDir dir;
  root.SetEnv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.File("no-bus")).c_str());
  RecordingEvents events;
  SetApplicationEventsSink(&events);
  EXPECT_FALSE(DesktopNotificationServiceAvailable());
  EXPECT_FALSE(PostUserNotification("Backup finished", "All files saved", "Job A"));
  SetApplicationEventsSink(nullptr);
  const std::vector<std::string> lines = events.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[PostUserNotification] No desktop notification service; not shown: Backup finished\n");
}

}  // namespace
