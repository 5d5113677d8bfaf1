// kd-test-labels: threads
// The monitor's logger proxy against a real service in process, its endpoint on a free
// port, over a fixture log folder: the documents on the wire byte for byte, what the
// proxy reads back of them, the log names a caller may ask for, a service that is gone,
// and answers the service would not give (from the scriptable stand-in).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "foundation/base/KDException.h"
#include "foundation/files/KFoundFile.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/xmlrpc/KXRMethodCall.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "link/host/KDService.h"
#include "link/logger/KDLoggerProxy.h"
#include "link/session/KDServiceProxy.h"
#include "link/transport/KXRTransport.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "net/services/PingwellClientSingleton.h"
#include "service/manager/KestrelDiskManager.h"
#include "tests/link/host/InProcessService.h"
#include "tests/support/CatchKD.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TestRoot.h"

namespace {

constexpr int64_t kPast32Bits = 4102444800;  // 2100-01-01: beyond a signed 32-bit time

// The fixture's logs: the daily log of one day, the run log of run 7 and the history.
const std::string kDailyName = "daily-20240315.csv";
const std::string kDaily =
    "1,photos,/Users/ann/it's & done.txt,1024,512,1710460800,3,OK,done,\n"
    "2,photos,/a&comma;b,5000000000,4999999999,4102444800,60,FAILED,quota &comma; <full>,\n";
const std::string kRunLog = "3,photos,/x,1,1,1710460800,0,OK,fine,\n";
// The run log of a run whose id is past 32 bits (run ids are start times).
const std::string kLateRunLog = "1,photos,/late,2,2,4102444800,0,OK, ,\n";
const std::string kHistory =
    "7,1710460800,60,photos,10,2048,4,1024,0,COMPLETE,*,\n"
    "8,4102444800,5,o'k & co,1,5000000000,1,5000000001,2,CLEANUP,Docs & 'more',\n";

const std::string kDailyDocument =
    "<operationLog>"
    "<info opType='1' bucket='photos' remotePath='/Users/ann/it&apos;s &amp; done.txt' fileSize='1024' "
    "amountTransferred='512' startTime='1710460800' duration='3' result='OK' details='done' />"
    "<info opType='2' bucket='photos' remotePath='/a,b' fileSize='5000000000' amountTransferred='4999999999' "
    "startTime='4102444800' duration='60' result='FAILED' details='quota , &lt;full>' />"
    "</operationLog>";
const std::string kRunDocument =
    "<operationLog><info opType='3' bucket='photos' remotePath='/x' fileSize='1' amountTransferred='1' "
    "startTime='1710460800' duration='0' result='OK' details='fine' /></operationLog>";
const std::string kHistoryDocument =
    "<backupLog>"
    "<entry backupID='7' startTime='1710460800' duration='60' bucket='photos' totalFileCount='10' "
    "totalBackupSize='2048' backupFileCount='4' backupFileSize='1024' errorCount='0' result='COMPLETE' jobName='' />"
    "<entry backupID='8' startTime='4102444800' duration='5' bucket='o&apos;k &amp; co' totalFileCount='1' "
    "totalBackupSize='5000000000' backupFileCount='1' backupFileSize='5000000001' errorCount='2' result='CLEANUP' "
    "jobName='Docs &amp; &apos;more&apos;' />"
    "</backupLog>";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void SetModified(const std::string& path, int64_t seconds) {
  const struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
  ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

std::string Str(const CStr& s) { return std::string(s.View()); }

std::string Text(const OperationInfo& e) {
  return std::to_string(e.opType) + "|" + e.bucket + "|" + e.remotePath + "|" + std::to_string(e.fileSize) + "|" +
         std::to_string(e.amountTransferred) + "|" + std::to_string(e.startTime) + "|" + std::to_string(e.duration) +
         "|" + e.result + "|" + e.details;
}

std::vector<std::string> Entries(const OperationInfoList& list) {
  std::vector<std::string> out;
  for (const OperationInfo* e = list.First(); e; e = OperationInfoList::Next(e)) out.push_back(Text(*e));
  return out;
}

class LoggerLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { check_ = std::make_unique<OnlineCheckStandin>(); }
  static void TearDownTestSuite() { check_.reset(); }

  void SetUp() override {
    check_->Use();
    StartService();
  }
  void TearDown() override {
    KXRTransport::ResetTransport();
    service_.reset();
    KestrelOnlineCheck::ResetGlobal();
    PingwellClientSingleton::ShutdownIfStarted();
    KestrelHosts::Reset();
  }

  // A configured service whose cache folder holds the fixture logs; the transport points
  // at its endpoint and the test's caller has said Hello.
  void StartService() {
    service_ = StartInProcessService(root_.Path() + "/cache/");
    ASSERT_EQ(service_->StatusCode(), 1);

    std::filesystem::create_directories(Logs());
    WriteFile(Logs() + kDailyName, kDaily);
    WriteFile(Logs() + "backup-7.csv", kRunLog);
    WriteFile(Logs() + "backup-" + std::to_string(kPast32Bits) + ".csv", kLateRunLog);
    WriteFile(Logs() + "backuplog.csv", kHistory);
    SetModified(Logs() + "backuplog.csv", kPast32Bits);
    SetModified(Logs() + kDailyName, kPast32Bits + 1);
    // What a name that leaves the folder would reach.
    WriteFile(root_.Path() + "/cache/x", kDaily);
    WriteFile(root_.Path() + "/secret.csv", kDaily);

    KXRTransport::SetServiceAddress("127.0.0.1", service_->Port());
    SayHello();
  }
  std::string Logs() const { return root_.Path() + "/cache/logs/"; }

  // A logger method's call with the handle and, when given, one more parameter whose
  // value content goes on the wire as it stands.
  void Raw(int handle, const char* method, KXRMethodResponse& response, const char* param = nullptr,
           const std::string& valueXML = "") {
    KXRMethodCall call(method);
    call.AddParam("objectHandle", handle);
    if (param) call.AddParamXML(param, valueXML.c_str());
    call.EndParams();
    KXRTransport::GetTransport()->Send(call, response, 20);
  }
  std::string RawDocument(int handle, const char* method, const char* param = nullptr,
                          const std::string& valueXML = "") {
    KXRMethodResponse response;
    Raw(handle, method, response, param, valueXML);
    CStr text;
    response.GetStringParam("return", text);
    return Str(text);
  }

  TestRoot root_;
  std::unique_ptr<KDService> service_;
  static inline std::unique_ptr<OnlineCheckStandin> check_;
};

TEST_F(LoggerLinkTest, DocumentsOnTheWireAreByteExact) {
  const std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
  const int h = logger->ObjectHandle();
  const auto name = [](const std::string& n) { return "<string>" + n + "</string>"; };
  EXPECT_EQ(RawDocument(h, "logger.LoadOperationLog", "filename", name(kDailyName)), kDailyDocument);
  EXPECT_EQ(RawDocument(h, "logger.LoadOperationLog", "filename", name("backup-7.csv")), kRunDocument);
  EXPECT_EQ(RawDocument(h, "logger.LoadBackupOperationLog", "backupJobID", "<int>7</int>"), kRunDocument);
  EXPECT_EQ(RawDocument(h, "logger.LoadBackupOperationLog", "backupJobID", "<string>_i8:7</string>"), kRunDocument);
  EXPECT_EQ(CatchKD([&] { RawDocument(h, "logger.LoadBackupOperationLog", "backupJobID", "<string>7</string>"); }).code,
            xValueTypeMismatch);
  EXPECT_EQ(RawDocument(h, "logger.LoadBackupLog"), kHistoryDocument);
  // A log that is not there is an empty document, and so is a missing history.
  EXPECT_EQ(RawDocument(h, "logger.LoadOperationLog", "filename", name("daily-20000101.csv")),
            "<operationLog></operationLog>");
  std::remove((Logs() + "backuplog.csv").c_str());
  EXPECT_EQ(RawDocument(h, "logger.LoadBackupLog"), "<backupLog></backupLog>");

  // The listing: one foundFile per daily log, with its 64-bit time.
  const std::string found = RawDocument(h, "logger.EnumerateOperationLogFiles");
  EXPECT_EQ(found.rfind("<foundFiles><foundFile fileName='daily-20240315.csv' fileAttributes=", 0), 0u) << found;
  EXPECT_NE(found.find(" fileSize='" + std::to_string(kDaily.size()) + "' "), std::string::npos) << found;
  EXPECT_NE(found.find(" modifiedTime='" + std::to_string(kPast32Bits + 1) + "' "), std::string::npos) << found;
  EXPECT_EQ(found.find("backup-7"), std::string::npos) << found;
  EXPECT_EQ(found.substr(found.size() - 16), " /></foundFiles>");
}

TEST_F(LoggerLinkTest, TheProxyReadsBackWhatTheLogsHold) {
  const std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();

  const std::vector<std::string> daily = {"1|photos|/Users/ann/it's & done.txt|1024|512|1710460800|3|OK|done",
                                          "2|photos|/a,b|5000000000|4999999999|4102444800|60|FAILED|quota , <full>"};
  EXPECT_EQ(Entries(*logger->LoadOperationLog(kDailyName.c_str())), daily);
  EXPECT_EQ(Entries(*logger->LoadBackupOperationLog(7)),
            std::vector<std::string>{"3|photos|/x|1|1|1710460800|0|OK|fine"});
  EXPECT_EQ(logger->LoadOperationLog("daily-20000101.csv")->Count(), 0);
  EXPECT_EQ(logger->LoadBackupOperationLog(99)->Count(), 0);
  // A run id past 32 bits crosses whole.
  EXPECT_EQ(Entries(*logger->LoadBackupOperationLog(kPast32Bits)),
            std::vector<std::string>{"1|photos|/late|2|2|4102444800|0|OK| "});
  EXPECT_EQ(logger->LoadBackupOperationLog(kPast32Bits + (int64_t(1) << 32))->Count(), 0);

  const BackupLogListPtr history = logger->LoadBackupLog();
  ASSERT_EQ(history->Count(), 2);
  const BackupLog* first = history->First();
  EXPECT_EQ(first->backupID, 7);
  EXPECT_EQ(Str(first->jobName), "");  // "*" in the file
  EXPECT_EQ(first->totalBackupSize, 2048);
  const BackupLog* second = BackupLogList::Next(first);
  EXPECT_EQ(second->startTime, kPast32Bits);
  EXPECT_EQ(Str(second->bucket), "o'k & co");
  EXPECT_EQ(second->totalBackupSize, 5000000000);
  EXPECT_EQ(second->backupFileSize, 5000000001);
  EXPECT_EQ(Str(second->result), "CLEANUP");
  EXPECT_EQ(Str(second->jobName), "Docs & 'more'");

  const FoundFileListPtr files = logger->EnumerateOperationLogFiles();
  ASSERT_EQ(files->Count(), 1);
  EXPECT_STREQ(files->First()->fileName, kDailyName.c_str());
  EXPECT_EQ(files->First()->fileSize, int64_t(kDaily.size()));
  EXPECT_EQ(files->First()->modifiedTime, kPast32Bits + 1);

  EXPECT_EQ(logger->GetLastModifiedTime(), kPast32Bits);

  // Without a history the list is empty, never missing.
  std::remove((Logs() + "backuplog.csv").c_str());
  const BackupLogListPtr none = logger->LoadBackupLog();
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->Count(), 0);
  EXPECT_EQ(logger->GetLastModifiedTime(), 0);
}

// Only the names of daily and run logs are read; any other is refused and nothing is
// read, also where a file of the log form lies at the place the name reaches.
TEST_F(LoggerLinkTest, LoadOperationLogRefusesNamesOtherThanLogNames) {
  const std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
  const std::string absolute = root_.Path() + "/secret.csv";
  for (const std::string& name : {std::string("../x"), absolute, std::string("daily-1.csv/.."),
                                  std::string("daily-20240315.csv/../../x"), std::string("")}) {
    SCOPED_TRACE(name);
    const KDException e = CatchKD([&] { logger->LoadOperationLog(name.c_str()); });
    EXPECT_EQ(e.code, xInvalidFilename);
  }

  // A zero byte inside the name: the request that spells it as a reference does not
  // parse, and the link's own control-byte form has no zero byte (U+FDD0 stays itself);
  // none of them reads the log the name starts with.
  const int h = logger->ObjectHandle();
  for (const std::string& spelling : {std::string("&#0;"), std::string("\xEF\xB7\x90"),  // U+FDD0
                                      std::string("\xEF\xB7\x90\xEF\xB7\x90")}) {
    SCOPED_TRACE(spelling);
    KXRMethodResponse response;
    const std::string value = "<string>" + kDailyName + spelling + "../x</string>";
    const KDException e = CatchKD([&] { Raw(h, "logger.LoadOperationLog", response, "filename", value); });
    EXPECT_TRUE(e.code == xXMLParseFailed || e.code == xInvalidFilename) << e.code << " " << Str(e.errorDetails);
  }
}

TEST_F(LoggerLinkTest, AServiceThatIsGoneGivesTimeZeroAndTransportErrors) {
  std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
  service_.reset();
  EXPECT_EQ(logger->GetLastModifiedTime(), 0);
  EXPECT_EQ(CatchKD([&] { logger->LoadBackupLog(); }).code, xServiceTransport);
  EXPECT_EQ(CatchKD([&] { logger->LoadOperationLog(kDailyName.c_str()); }).code, xServiceTransport);
  EXPECT_EQ(CatchKD([&] { KDLoggerProxy::Create(); }).code, xServiceTransport);
  logger.reset();  // its "logger.Delete" fails quietly
}

// The destructor deletes the service's logger: its handle is gone afterwards, and a
// fault of a reader reaches the caller as the service threw it.
TEST_F(LoggerLinkTest, TheDestructorDeletesTheServicesLogger) {
  std::unique_ptr<KDLoggerProxy> logger = KDLoggerProxy::Create();
  const int h = logger->ObjectHandle();
  EXPECT_EQ(RawDocument(h, "logger.LoadBackupLog"), kHistoryDocument);
  logger.reset();
  KXRMethodResponse response;
  EXPECT_EQ(CatchKD([&] { Raw(h, "logger.LoadBackupLog", response); }).code, xBadObjectHandle);

  logger = KDLoggerProxy::Create();
  EXPECT_EQ(CatchKD([&] { Raw(logger->ObjectHandle(), "logger.Rename", response); }).code, xMethodNotFound);
}

// Answers of another party: a document that does not parse is refused with the
// method's message.
TEST_F(LoggerLinkTest, DocumentsThatDoNotParseAreRefusedWithTheMethodsMessage) {
  HttpStandin other;
  KXRTransport::ResetTransport();
  KXRTransport::SetServiceAddress("127.0.0.1", other.Port());
  const auto answer = [](const std::string& value) {
    return R"({"status": 200, "headers": ["Content-Type: text/xml"], "body": "<?xml version=\"1.0\"?>)"
           R"(<methodResponse><params><param name=\"objectHandle\"><value><int>5</int></value></param>)"
           R"(<param name=\"return\"><value><string>)" +
           value + R"(</string></value></param></params></methodResponse>"})";
  };
  struct Case {
    const char* message;  // the start of the refusal's text
    std::function<void(KDLoggerProxy&)> call;
  };
  const std::vector<Case> cases = {
      {"Error parsing operation log: ", [](KDLoggerProxy& p) { p.EnumerateOperationLogFiles(); }},
      {"Error parsing operation log: ", [](KDLoggerProxy& p) { p.LoadOperationLog("daily-20240315.csv"); }},
      {"Error parsing backup operation log: ", [](KDLoggerProxy& p) { p.LoadBackupOperationLog(7); }},
      {"Unable to parse backup log: ", [](KDLoggerProxy& p) { p.LoadBackupLog(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    other.Script("[" + answer("") + "," + answer("&lt;log&gt;&lt;info") + "," + answer("") + "]");
    std::unique_ptr<KDLoggerProxy> proxy = KDLoggerProxy::Create();
    const KDException e = CatchKD([&] { c.call(*proxy); });
    EXPECT_EQ(e.code, xXMLParseFailed);
    EXPECT_EQ(Str(e.errorDetails).rfind(c.message, 0), 0u) << Str(e.errorDetails);
  }
}

// A fault of "logger.Create" reaches the caller as the service threw it, with the
// proxy's place appended.
TEST_F(LoggerLinkTest, AFaultOfCreateCarriesTheProxysPlace) {
  HttpStandin other;
  KXRTransport::ResetTransport();
  KXRTransport::SetServiceAddress("127.0.0.1", other.Port());
  KXRMethodResponse fault;
  fault.SetFaultFromException(KD_EXCEPTION(xAccessDenied, "not yours"));
  std::string body;  // as a JSON string
  for (const char c : Str(fault.Text())) {
    if (c == '"' || c == '\\') body += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      body += escaped;
      continue;
    }
    body += c;
  }
  const std::string answer = R"({"status": 200, "headers": ["Content-Type: text/xml"], "body": ")" + body + "\"}";
  other.Script("[" + answer + "," + answer + "]");

  KXRMethodCall call("logger.Create");
  call.EndParams();
  KXRMethodResponse response;
  const KDException sent = CatchKD([&] { KXRTransport::GetTransport()->Send(call, response, 20); });
  const KDException created = CatchKD([&] { KDLoggerProxy::Create(); });
  EXPECT_EQ(created.code, xAccessDenied);
  EXPECT_EQ(Str(created.errorDetails), "not yours");
  EXPECT_EQ(created.LocationCount(), sent.LocationCount() + 1);
}

}  // namespace
