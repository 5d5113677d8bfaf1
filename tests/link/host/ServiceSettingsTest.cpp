// The service's settings file: what it sets, and the files and lines it refuses whole;
// what the monitor takes of it (the hosts only) and which files it leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/base/KDException.h"
#include "foundation/base/KestrelSetting.h"
#include "link/host/KDServiceSettings.h"
#include "net/http/KestrelHosts.h"
#include "tests/support/CatchKD.h"
#include "tests/support/TestRoot.h"

namespace {

// Each test writes a file at the path ServiceSettingsPath gives, applies it with
// ApplyServiceSettings or ApplyServiceHosts, and reads the outcome back from process-wide state:
// the two settings here and KestrelHosts. That state outlives a test, so the fixture resets it
// after each one. A false return means the file was absent or left alone; a KDException means it
// was refused.
KestrelSetting testSetting("serviceSettingsTestValue", "default");
// A second unit's setting of the same name (as "adminGroup" is defined by the port layer
// and by the link's session gate): the file sets both.
KestrelSetting testSettingTwin("serviceSettingsTestValue", "default");

class ServiceSettingsTest : public ::testing::Test {
 protected:
  // Without these resets a value applied by one test would still stand in the next, whose checks
  // compare with the defaults.
  void TearDown() override {
    KestrelHosts::Reset();
    testSetting.Reset();
    testSettingTwin.Reset();
  }
  // Puts a fresh file at the settings path and returns that path. The old entry is removed first,
  // because writing through a leftover link would change its target instead. The mode is set by
  // chmod, since the umask could clear bits such as the group's write bit at creation.
  std::string Write(const std::string& text, mode_t mode = 0600) {
    const std::string path = std::string(ServiceSettingsPath().View());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  TestRoot root_;
};

TEST_F(ServiceSettingsTest, SetsProgramSettingsAndHosts) {
  EXPECT_FALSE(ApplyServiceSettings(ServiceSettingsPath()));  // none: nothing changes
  // The first value holds a second '=', so a line splits at its first one only; the spaces around
  // name and value are dropped.
  const std::string path = Write(
      "# the test peers\n"
      "  serviceSettingsTestValue =  user:pass=word \n"
      "\n"
      "onlineCheckURL=http://127.0.0.1:9/\n"
      "s3Host = 127.0.0.1\n"
      "s3Port = 4569\n"
      "s3UseHTTPS = 0\n"
      "webServicesHost = 127.0.0.1:8443\n");
  EXPECT_TRUE(ApplyServiceSettings(path.c_str()));
  EXPECT_EQ(std::string(testSetting.Get().View()), "user:pass=word");
  EXPECT_EQ(std::string(testSettingTwin.Get().View()), "user:pass=word");
  const KestrelHostSettings hosts = KestrelHosts::Get();
  EXPECT_EQ(std::string(hosts.onlineCheckURL.View()), "http://127.0.0.1:9/");
  EXPECT_EQ(std::string(hosts.s3Host.View()), "127.0.0.1");
  EXPECT_EQ(hosts.s3Port, 4569);
  EXPECT_FALSE(hosts.s3UseHTTPS);
  EXPECT_EQ(std::string(hosts.webServicesHost.View()), "127.0.0.1:8443");
  // A host the file does not name keeps its built-in value.
  EXPECT_EQ(std::string(hosts.notificationHost.View()), std::string(KestrelHostSettings().notificationHost.View()));
}

TEST_F(ServiceSettingsTest, RefusesTheWholeFileAndAppliesNothing) {
  // These valid lines come before the faulty one, so a reader that applied line by line would
  // already have changed both values when it threw.
  const std::string good = "serviceSettingsTestValue = changed\ns3Host = 127.0.0.1\n";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    int code;
  };
  // The first two cases differ from an acceptable file in mode only, the others in text only.
  // "s3host" shows that case counts in names, 70000 lies above the highest port, 65535, and "80x"
  // starts with a valid number but must be read whole.
  const Case cases[] = {
      {"readable by others", good, 0644, xAccessDenied},
      {"writable by the group", good, 0620, xAccessDenied},
      {"a line without '='", good + "relayProxy\n", 0600, xInvalidSettingsData},
      {"an unknown name", good + "s3host = 127.0.0.2\n", 0600, xInvalidSettingsData},
      {"a port out of range", good + "s3Port = 70000\n", 0600, xInvalidSettingsData},
      {"a port that is no number", good + "s3Port = 80x\n", 0600, xInvalidSettingsData},
      {"a flag that is no 0 or 1", good + "s3UseHTTPS = yes\n", 0600, xInvalidSettingsData},
      {"a CA bundle that cannot be read", good + "extraCABundle = /nonexistent.pem\n", 0600, xInvalidSettingsData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Write(c.text, c.mode);
    EXPECT_EQ(CatchKD([&] { ApplyServiceSettings(path.c_str()); }).code, c.code);
    EXPECT_EQ(std::string(testSetting.Get().View()), "default");
    EXPECT_EQ(std::string(KestrelHosts::Get().s3Host.View()), std::string(KestrelHostSettings().s3Host.View()));
  }
}

TEST_F(ServiceSettingsTest, RefusesALinkAndAFileOfAnotherUser) {
  // The target has the caller as owner and mode 0600, so only the link itself can cause the
  // refusal.
  const std::string target = root_.Path() + "/elsewhere.conf";
  std::ofstream(target) << "serviceSettingsTestValue = changed\n";
  chmod(target.c_str(), 0600);
  // Called for the parent folder it creates; the empty file then makes way, as create_symlink
  // fails on an existing path.
  const std::string path = Write("");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(CatchKD([&] { ApplyServiceSettings(path.c_str()); }).code, xAccessDenied);
  // Giving a file to another user needs root, so other callers skip this half.
  if (geteuid() == 0) {
    std::filesystem::remove(path);
    Write("serviceSettingsTestValue = changed\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CatchKD([&] { ApplyServiceSettings(path.c_str()); }).code, xAccessDenied);
  }
  EXPECT_EQ(std::string(testSetting.Get().View()), "default");
}

TEST_F(ServiceSettingsTest, TheMonitorTakesOnlyTheHosts) {
  EXPECT_FALSE(ApplyServiceHosts(ServiceSettingsPath()));  // none: nothing changes
  // The service's own file (0600) and a root file others may read: the hosts apply, the
  // other settings stay the service's.
  for (mode_t mode : {mode_t(0600), mode_t(0644)}) {
    SCOPED_TRACE(mode);
    const std::string path = Write(
        "serviceSettingsTestValue = changed\n"
        "webServicesHost = 127.0.0.1:8443\n"
        "s3Port = 4569\n",
        mode);
    EXPECT_TRUE(ApplyServiceHosts(path.c_str()));
    EXPECT_EQ(std::string(KestrelHosts::Get().webServicesHost.View()), "127.0.0.1:8443");
    EXPECT_EQ(KestrelHosts::Get().s3Port, 4569);
    EXPECT_EQ(std::string(testSetting.Get().View()), "default");
    // Otherwise the second mode would pass on the hosts the first one left.
    KestrelHosts::Reset();
  }
  // A bad host value: nothing applied.
  const std::string bad = Write("webServicesHost = 127.0.0.1:8443\ns3Port = 80x\n");
  // The valid host line comes first, so its unchanged default shows that no value is applied
  // before all are checked.
  EXPECT_EQ(CatchKD([&] { ApplyServiceHosts(bad.c_str()); }).code, xInvalidSettingsData);
  EXPECT_EQ(std::string(KestrelHosts::Get().webServicesHost.View()),
            std::string(KestrelHostSettings().webServicesHost.View()));
}

TEST_F(ServiceSettingsTest, TheMonitorLeavesAFileOthersCouldHavePlanted) {
  const std::string text = "webServicesHost = 127.0.0.1:8443\n";
  const std::string defaultHost(KestrelHostSettings().webServicesHost.View());
  // Writable by the group or by others.
  for (mode_t mode : {mode_t(0620), mode_t(0602)}) {
    // Neither mode lets group or others read, so the write bit alone decides.
    const std::string path = Write(text, mode);
    EXPECT_FALSE(ApplyServiceHosts(path.c_str()));
  }
  // A link to a file of one's own.
  const std::string target = root_.Path() + "/elsewhere.conf";
  std::ofstream(target) << text;
  chmod(target.c_str(), 0600);
  const std::string path = Write("");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(ApplyServiceHosts(path.c_str()));
  // A file of another user (not root).
  if (geteuid() == 0) {
    std::filesystem::remove(path);
    // Mode 0644 is accepted in the test above, which leaves the owner as the only reason to skip
    // this file.
    Write(text, 0644);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(ApplyServiceHosts(path.c_str()));
  }
  // One check covers every attempt, as nothing resets the hosts in between.
  EXPECT_EQ(std::string(KestrelHosts::Get().webServicesHost.View()), defaultHost);
}

}  // namespace
