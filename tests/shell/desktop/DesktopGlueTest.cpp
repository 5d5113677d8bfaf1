// kd-test-labels: threads
// The monitor's desktop glue without windows: the update check against the stand-in
// over HTTPS with the test CA (and stopped while a server holds its request), and
// notifications without a notification service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "net/http/KestrelHosts.h"
#include "shell/desktop/KDDesktopGlue.h"
#include "shell/desktop/KDUpdateCheck.h"
#include "tests/support/HeldPort.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/RecordingEvents.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRoot.h"

namespace {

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
    ResetMonitorLogPath();
  }
  void TearDown() override {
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
};
TestCA* UpdateCheckTest::ca_ = nullptr;
HttpStandin* UpdateCheckTest::feed_ = nullptr;

// One check, on a thread of its own, asks the feed once and tells every outcome in a
// sentence; a failure also goes to the error list as a sentence, its code under it.
TEST_F(UpdateCheckTest, QueriesTheFeedAndOnlyInforms) {
  struct Case {
    int status;
    const char* body;
    const char* shown;
  };
  const Case cases[] = {
      {200, "<update versionid='98' version='3.24.0.0'/>",
       "Kestrel Disk Server Edition 3.24.0.0 is available. Download it from the Kestrel Disk web site to install it."},
      {200, "<update versionid='97' version='3.23.0.0'/>", "Kestrel Disk Server Edition is up to date."},
      {200, "garbage", "Kestrel Disk Server Edition is up to date."},
      {500, "down", kUpdateCheckFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    feed_->Clear();
    Answer(c.status, c.body);
    RecordingEvents events;
    SetApplicationEventsSink(&events);
    std::vector<std::string> told;
    {
      UpdateCheckThread check(
          [&](const UpdateCheckOutcome& outcome) { told.push_back(UpdateOutcomeText(outcome).c_str()); });
      check.Start();
      check.Join();
    }
    SetApplicationEventsSink(nullptr);
    EXPECT_EQ(told, std::vector<std::string>{c.shown});
    // One request, to the feed, and nothing else (no download).
    const std::string requests = feed_->RequestsJSON();
    EXPECT_NE(requests.find("\"path\": \"/updatecheck.aspx?productid=14&versionid=97&platformid=2&beta=0&archid=ppc\""),
              std::string::npos)
        << requests;
    EXPECT_EQ(requests.find("\"path\"", requests.find("\"path\"") + 1), std::string::npos) << requests;
    const std::vector<RecordingEvents::Report> reports = events.Reports();
    if (c.status == 200) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].message, kUpdateCheckFailedReport);
      EXPECT_EQ(reports[0].code, xHTTPBadResult) << "the code stays with the report's details";
    }
  }
}

// A check stopped while its request hangs (a server that takes the connection and never
// answers) ends without waiting for the request's time limit and tells nothing.
TEST_F(UpdateCheckTest, AStoppedCheckEndsAndTellsNothing) {
  HeldPort held;
  KestrelHostSettings hosts = KestrelHosts::Get();
  hosts.webServicesHost = ("127.0.0.1:" + std::to_string(held.Port())).c_str();
  KestrelHosts::Set(hosts);

  std::atomic<int> told{0};
  {
    UpdateCheckThread check([&](const UpdateCheckOutcome&) { told++; });
    check.Start();
    // The request is under way once its connection waits to be taken.
    ASSERT_TRUE(held.AwaitConnection());
    EXPECT_TRUE(check.IsRunning());
    check.Stop();
    EXPECT_FALSE(check.IsRunning());
  }
  EXPECT_EQ(told.load(), 0);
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
