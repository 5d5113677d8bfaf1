// kd-test-labels: threads
// The crash handler and the crash reporter against the crash-report stand-in over HTTPS.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/KestrelNumbers.h"
#include "net/http/KestrelHosts.h"
#include "shell/crash/KDCrashHandler.h"
#include "shell/crash/OSXCrashReporter.h"
#include "shell/desktop/KDUserDefaults.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestChild.h"
#include "tests/support/TestRoot.h"

namespace {

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error code makes a folder that cannot be opened give an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// The number after the first "key": in the JSON text; -1 when there is none.
long long Number(const std::string& json, const std::string& key) {
  // The opening quote is part of the marker, so a search for "length" does not stop at
  // "zip_length" or "head_length".
  const std::string marker = "\"" + key + "\": ";
  const size_t at = json.find(marker);
  if (at == std::string::npos) return -1;
  return std::strtoll(json.c_str() + at + marker.size(), nullptr, 10);
}

// "Kestrel Disk Server Edition_<digits>.crash"
bool IsCrashLogName(const std::string& name) {
  const std::string prefix = "Kestrel Disk Server Edition_";
  const std::string suffix = ".crash";
  // The length test comes first because the subtraction below it would wrap around for a short
  // name. It also demands at least one character between prefix and suffix: 28 and 6 characters
  // make 34, so a name needs 35 or more.
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST(CrashLogParsing, FieldsFromTheKeyValueLines) {
  TempDir dir;
  struct Case {
    const char* log;
    std::vector<std::pair<std::string, std::string>> expected;  // changed fields only
  };
  // In the first row "Event" comes after "Exception Type" and replaces its code, and the version
  // loses its blanks and gains " Mac". In the second, "Thread: 3" does not end the parsing, so the
  // later path counts. In the third, "Thread 0: Crashed" does end it, and the path and version
  // after it are ignored.
  const Case cases[] = {
      {"Path: /opt/kd/monitor\nVersion:  3.24 \t\nException Type: SIGSEGV\nEvent: hang\nException Codes: 0x10\n",
       {{"module", "/opt/kd/monitor"}, {"version", "3.24 Mac"}, {"code", "hang"}, {"address", "0x10"}}},
      {"Codes: 7\nException: X\nThread: 3\nPath: /after/thread\n",
       {{"address", "7"}, {"code", "X"}, {"module", "/after/thread"}}},
      {"Path: /before\nThread 0: Crashed\nPath: /after\nVersion: 9\n", {{"module", "/before"}}},
      {"Path: a: b\nVersion 1\n", {}},  // three parts, and no separator: ignored
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("x.crash");
    WriteWholeFile(path, c.log);
    CrashReportFields fields;
    ASSERT_TRUE(OSXCrashReporter::ParseCrashLog(path.c_str(), "me@example.com", fields));
    // These are the fields of a log that yields nothing. The description keeps the reporter's own
    // version even when the log supplies another for the version field.
    CrashReportFields expected = {{"module", "unknown"},
                                  {"address", "unknown"},
                                  {"code", "unknown"},
                                  {"product", "14"},
                                  {"version", "3.23.0.0"},
                                  {"email", "me@example.com"},
                                  {"desc", "Reported by 3.23.0.0"}};
    for (const auto& [name, value] : c.expected) {
      for (auto& field : expected) {
        if (field.first == name) field.second = value;
      }
    }
    EXPECT_EQ(fields, expected) << c.log;
  }
  CrashReportFields fields;
  EXPECT_FALSE(OSXCrashReporter::ParseCrashLog(dir.File("missing.crash").c_str(), "", fields));
}

// Run in a child process by the test below: installs the handler and crashes.
TEST(CrashHandlerChild, DISABLED_CrashesWithTheHandler) {
  // If the handler cannot be installed, the child returns here without crashing, and the parent
  // notices that no signal ended it. The DISABLED_ prefix keeps this test out of ordinary runs.
  ASSERT_TRUE(InstallCrashHandler());
  raise(SIGSEGV);
}

class CrashReporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The authority has to exist before the service that uses it, and it is deleted after it.
    ca_ = new TestCA;
    HttpStandinOptions options;
    options.tls = ca_;
    service_ = new HttpStandin(options);
  }
  static void TearDownTestSuite() {
    delete service_;
    delete ca_;
  }
  void SetUp() override {
    service_->Clear();
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = ("127.0.0.1:" + std::to_string(service_->Port())).c_str();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    folder_ = GetCrashLogFolder().c_str();
    // The zip's temporary folder is the test's own, so that other programs' files do not count.
    tmp_ = root_.Path() + "/tmp";
    std::filesystem::create_directories(tmp_);
    root_.SetEnv("TMPDIR", tmp_.c_str());
  }
  void TearDown() override {
    // The host settings and the clock are global to the process, so they are put back for the
    // tests that follow.
    KestrelHosts::Reset();
    OSXCrashReporter::SetClockForTests(nullptr);
  }
  // A crash log made by the handler in a crashing child.
  std::string CrashChild() {
    const pid_t child = StartTestChild("CrashHandlerChild.DISABLED_CrashesWithTheHandler", {});
    EXPECT_GT(child, 0);
    // The handler must write its log and still let the signal end the process.
    EXPECT_EQ(AwaitTestChild(child), "signal");
    const std::vector<std::string> files = FilesIn(folder_);
    EXPECT_EQ(files.size(), 1u);
    // GoogleTest's fatal checks cannot be used in a function that returns a value, so an empty
    // list is handled here before the first element is read.
    return files.empty() ? "" : files[0];
  }

  static TestCA* ca_;
  static HttpStandin* service_;
  TestRoot root_;
  std::string folder_;
  std::string tmp_;
};
TestCA* CrashReporterTest::ca_ = nullptr;
HttpStandin* CrashReporterTest::service_ = nullptr;

TEST_F(CrashReporterTest, ACrashLeavesOneLogThatTheScanSendsOnce) {
  const std::string name = CrashChild();
  ASSERT_TRUE(IsCrashLogName(name)) << name;
  // A log of another program lies beside ours, and the scan must neither send nor rename it.
  WriteWholeFile(folder_ + "Other Program_1.crash", "Path: /other\n");

  OSXCrashReporter::ScanAndSubmitCrashReports("", "me@example.com");
  const std::string json = service_->RequestsJSON();
  EXPECT_EQ(json.find("\"error\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"entries\": [\"Kestrel Disk Server Edition.crash\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("[\"email\", \"me@example.com\"]"), std::string::npos) << json;
  EXPECT_NE(json.find("[\"code\", \"EXC_BAD_ACCESS (SIGSEGV)\"]"), std::string::npos) << json;
  EXPECT_GT(Number(json, "zip_length"), 0);
  // The body consists of the head, the zip and a closing part of 37 bytes, with nothing else
  // between them.
  EXPECT_EQ(Number(json, "length"), Number(json, "head_length") + Number(json, "zip_length") + 37);
  EXPECT_EQ(Number(json, "closing_length"), 37);

  // Dropping the 6 characters of ".crash" turns "name_123.crash" into "name_123.reported.crash",
  // the name that marks a log as sent.
  std::string reported = name.substr(0, name.size() - 6) + ".reported.crash";
  EXPECT_EQ(FilesIn(folder_), (std::vector<std::string>{reported, "Other Program_1.crash"}));
  EXPECT_TRUE(ReadUserDefault(kLastCrashReportCheckKey).has_value());

  // Nothing new: nothing sent.
  service_->Clear();
  OSXCrashReporter::ScanAndSubmitCrashReports("", "me@example.com");
  EXPECT_EQ(service_->RequestsJSON().find("crashreport"), std::string::npos);
}

TEST_F(CrashReporterTest, AnAnswerOtherThanOKKeepsTheNameAndTheLastScanDate) {
  const std::string name = CrashChild();
  // The status is 200, so only the body tells the reporter that the report was not accepted.
  service_->Script(R"([{"status": 200, "body": "NOT OK"}])");
  OSXCrashReporter::ScanAndSubmitCrashReports("", "");
  EXPECT_NE(service_->RequestsJSON().find("/crashreport.ashx"), std::string::npos);
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{name});
  // With the date unset and the name unchanged, a later scan can still pick up this log.
  EXPECT_FALSE(ReadUserDefault(kLastCrashReportCheckKey).has_value());
  // No temporary zip is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_));
}

TEST_F(CrashReporterTest, ALogOlderThanFourteenDaysIsNotSentOnTheFirstScan) {
  CrashChild();
  // Fifteen days are 15 * 86400 = 1296000 seconds, one day past the limit. Only the reporter's
  // clock moves; the log keeps its real time.
  const int64_t later = GetCurrentTime() + 15 * 86400;
  OSXCrashReporter::SetClockForTests([later] { return later; });
  OSXCrashReporter::ScanAndSubmitCrashReports("", "");
  EXPECT_EQ(service_->RequestsJSON().find("/crashreport.ashx"), std::string::npos);
  // Skipping an old log still completes the scan, so the date is stored, unlike after a refused
  // upload.
  EXPECT_EQ(ReadUserDefault(kLastCrashReportCheckKey).value_or(""), std::to_string(later));
}

// crashReports = 0 (the package's service.conf): the reporter's thread sends nothing and
// leaves the log as it is.
TEST_F(CrashReporterTest, SwitchedOffTheReporterSendsNothing) {
  const std::string name = CrashChild();
  ScopedKestrelSetting off(crashReportsSetting, "0");
  OSXCrashReporter reporter;
  reporter.Start();
  // The thread must have ended before the checks, or a report sent late would go unnoticed.
  reporter.Join();
  EXPECT_EQ(service_->RequestsJSON().find("/crashreport.ashx"), std::string::npos);
  EXPECT_EQ(FilesIn(folder_), std::vector<std::string>{name});
}

TEST_F(CrashReporterTest, SettersDoNotWaitForARunningUpload) {
  CrashChild();
  // The answer is held back for three seconds, which leaves time to call the setters during the
  // upload.
  service_->Script(R"([{"status": 200, "body": "OK", "delay_ms": 3000}])");
  OSXCrashReporter reporter;
  reporter.SetEmail("first@example.com");
  reporter.Start();
  // Wait until the upload has reached the service, which holds its answer back.
  for (int i = 0; i < 200 && service_->RequestsJSON().find("/crashreport.ashx") == std::string::npos; i++) {
    // At most 200 waits of 25 ms, five seconds in all, before the check below gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_NE(service_->RequestsJSON().find("/crashreport.ashx"), std::string::npos);
  reporter.SetEmail("second@example.com");
  reporter.SetProxyURL("");
  EXPECT_TRUE(reporter.IsRunning());  // the setters came back while the upload still ran
  reporter.Join();
  // The upload under way keeps the address it started with; the later one does not alter it.
  EXPECT_NE(service_->RequestsJSON().find("[\"email\", \"first@example.com\"]"), std::string::npos);
}

}  // namespace
