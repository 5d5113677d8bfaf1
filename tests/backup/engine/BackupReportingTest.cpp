// kd-test-labels: threads
// Backup reports and event notifications against the report and event services'
// stand-in over HTTPS: the event record byte for byte, escaping, query encoding, retries
// and pauses on the clock, stop requests and the zipped run log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "backup/engine/BackupReporting.h"
#include "foundation/base/KestrelSetting.h"
#include "foundation/port/KestrelFileOps.h"
#include "foundation/port/KestrelPortSystem.h"
#include "foundation/text/KestrelEncoding.h"
#include "foundation/text/KestrelJSON.h"
#include "foundation/threads/KSemaphore.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/ManualClock.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingLogTest.h"
#include "tests/support/SteppingClock.h"
#include "tests/support/TempDir.h"

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The text searched is raw JSON, so the blanks in a search string must match those
// of the writer.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The JSON string form the stand-in's request records use for a path or text.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// One HTTPS server and its certificate authority serve the whole suite, while settings, recorded
// requests and the cache folder are renewed for each test. Tests judge a call by the server's
// request record, the recorded log and the files left in the cache folder.
class BackupReporting : public RecordingLogTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<TestCA>();
    // The server is given a pointer to the authority, so the authority is created first and
    // released last.
    server_ = std::make_unique<HttpStandin>(HttpStandinOptions{ca_.get(), false, ""});
  }
  static void TearDownTestSuite() {
    server_.reset();
    ca_.reset();
  }
  void SetUp() override {
    RecordingLogTest::SetUp();
    // The server outlives the single test. Without this, requests of an earlier test would be
    // counted by Posts and Count.
    server_->Clear();
    KestrelHostSettings hosts;
    // The server's certificate is issued by the test authority, which the client has to accept
    // before any HTTPS request can succeed.
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    UseClosedOnlineCheckHost();  // nothing leaves the machine
    // Both overrides last until TearDown resets them. A test may lay another override on top in
    // its own body, which ends before TearDown and so is undone first.
    reportHost_ = std::make_unique<ScopedKestrelSetting>(backupReportHostSetting, Host().c_str());
    eventHost_ = std::make_unique<ScopedKestrelSetting>(backupEventHostSetting, Host().c_str());
  }
  void TearDown() override {
    reportHost_.reset();
    eventHost_.reset();
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
    RecordingLogTest::TearDown();
  }
  static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }
  static std::string Requests() { return server_->RequestsJSON(); }
  // Counts the attempts that reached the server. An attempt on a closed port leaves no trace here,
  // so such tests look at the log instead.
  static int Posts() { return Count(Requests(), "\"method\": \"POST\""); }

  // Every value is fixed so that the record can be compared byte for byte. The product and
  // platform numbers in the expected text are not set here, they come from the formatter.
  static BackupEventInfo SampleEvent() {
    BackupEventInfo info;
    info.loginTicket = "TICKET";
    info.uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    info.bucketName = "my-bucket";
    info.backupGUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    info.backupJobName = "Documents";
    info.retentionPeriod = 95;
    info.backupSchedule = 5;
    info.backupJobConfigCount = 1;
    info.machineID = "0123456789abcdef0123456789abcdef";
    info.computerName = "studio";
    info.timestamp = 1700000000;
    return info;
  }

  // Two new files make a run log worth attaching, so a test that wants the opposite has to set
  // newFiles to 0 and leave errors at 0. The total of 5000000000 bytes does not fit in 32 bits.
  BackupReportSummary SampleReport() {
    BackupReportSummary s;
    s.bucketName = "my-bucket";
    s.jobName = "Documents";
    s.computerName = "studio";
    s.startTime = 1700000000;
    s.duration = 42;
    s.totalFiles = 10;
    s.totalBytes = 5000000000LL;
    s.newFiles = 2;
    s.newBytes = 1234;
    s.errors = 0;
    s.result = "COMPLETE";
    return s;
  }
  // The directory ends with a slash, as the log's path is formed below it. Attaching a log is left
  // to the tests that need one, which must also set runLogId.
  BackupReportTarget Target() {
    BackupReportTarget t;
    t.cacheDirectory = (cache_.Path() + "/").c_str();
    t.loginTicket = "TICKET";
    return t;
  }
  // The id is the only link between a report and its log: runLogId 7 finds logs/backup-7.csv, and
  // its archive adds .zip to that name. The stream is a temporary, so the file is complete and
  // closed before the path is returned.
  std::string WriteRunLog(int id, const std::string& text) {
    CreateDirectoryTree((cache_.Path() + "/logs").c_str());
    const std::string path = cache_.Path() + "/logs/backup-" + std::to_string(id) + ".csv";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Looks only through the reported errors. The event tests search Lines() instead, since a lost
  // event appears as a log line.
  bool LogReported(const char* text) {
    for (const auto& r : events_.Reports()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static inline std::unique_ptr<TestCA> ca_;
  static inline std::unique_ptr<HttpStandin> server_;
  std::unique_ptr<ScopedKestrelSetting> reportHost_;
  std::unique_ptr<ScopedKestrelSetting> eventHost_;
  // Each test has its own fixture object and therefore an empty folder, which lets a test conclude
  // from a missing logs folder that nothing was written.
  TempDir cache_{"reportcache"};
};

// ---- Events

TEST_F(BackupReporting, EventRecordIsByteExact) {
  // The closing brace is left off so that the same text can begin both expected records, with and
  // without a result.
  const std::string start =
      "{\"loginticket\":\"TICKET\",\"uuid\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\"bucket_name\":\"my-bucket\","
      "\"backup_guid\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\",\"backup_job_name\":\"Documents\","
      "\"retention_period\":95,\"backup_schedule\":5,\"backup_job_config_count\":1,"
      "\"machine_id\":\"0123456789abcdef0123456789abcdef\",\"computer_name\":\"studio\",\"product_id\":14,"
      "\"product_version\":97,\"platform_id\":2,\"timestamp\":1700000000";
  // Without a result the record ends with the time stamp.
  EXPECT_EQ(std::string(FormatBackupEvent(SampleEvent(), kEventTagBackup, CStr()).View()), start + "}");

  JSONMemberWriter stats;
  // The writer yields members without braces. FormatBackupEvent adds them, along with a name taken
  // from the tag: backup_result here, restore_result for a restore.
  stats.Int("total_file_count", 10).Int("raw_backup_size", 5000000000LL);
  const CStr record = FormatBackupEvent(SampleEvent(), kEventTagBackup, stats.Text());
  EXPECT_EQ(std::string(record.View()),
            start + ",\"backup_result\":{\"total_file_count\":10,\"raw_backup_size\":5000000000}}");

  SendBackupEvent("", kEventTagBackup, kEventSuccess, record);
  const std::string seen = Requests();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(Count(seen, Quoted("/api/event?tag=backup&message=success")), 1) << seen;
  EXPECT_EQ(Count(seen, "[\"Content-Type\", \"application/json\"]"), 1) << seen;
  EXPECT_EQ(Count(seen, "\"body\": " + Quoted(std::string(Base64Encode(record.c_str(), record.Length()).View()))), 1);
  EXPECT_EQ(Count(seen, "\"event\": {\"loginticket\": \"TICKET\""), 1) << seen;  // the service parsed it
}

TEST_F(BackupReporting, EventStringsAreEscapedAndParseBackIntact) {
  BackupEventInfo info = SampleEvent();
  // Covers a quote, a backslash, a line feed and a two-byte UTF-8 letter. The first three must be
  // escaped in the record, the letter passes through as its own bytes.
  info.backupJobName = "say \"hi\" C:\\x\nsecond line \xc3\xa9";
  info.computerName = "tab\there";
  const KDException failure = KD_EXCEPTION(xHTTPBadResult, "HTTP \"500\" from \\\\server\r\n<html>");
  const CStr record = FormatBackupEvent(info, kEventTagRestore, FormatEventErrorResult(failure));
  // The name of the following member is part of the search, which proves that the string ends
  // where it should and that no quote inside it closed it early.
  EXPECT_NE(Count(std::string(record.View()),
                  "\"backup_job_name\":\"say \\\"hi\\\" C:\\\\x\\nsecond line \xc3\xa9\",\"retention_period\""),
            0)
      << record.c_str();
  EXPECT_NE(Count(std::string(record.View()),
                  ",\"restore_result\":{\"error_code\":\"xHTTPBadResult\",\"error_details\":\"HTTP \\\"500\\\" from "
                  "\\\\\\\\server\\r\\n<html>\"}}"),
            0)
      << record.c_str();

  SendBackupEvent(nullptr, kEventTagRestore, EventMessageForError(failure), record);
  // The service's parse, written back by Python's json module: every text came through.
  const std::string seen = Requests();
  EXPECT_EQ(Count(seen, "\"event_error\""), 0) << seen;
  EXPECT_EQ(Count(seen, "\"backup_job_name\": \"say \\\"hi\\\" C:\\\\x\\nsecond line \\u00e9\""), 1) << seen;
  EXPECT_EQ(Count(seen, "\"computer_name\": \"tab\\there\""), 1) << seen;
  EXPECT_EQ(Count(seen, "\"error_details\": \"HTTP \\\"500\\\" from \\\\\\\\server\\r\\n<html>\""), 1) << seen;
  EXPECT_EQ(Count(seen, Quoted("/api/event?tag=restore&message=failed")), 1) << seen;
}

TEST_F(BackupReporting, EventMessagesOfFailures) {
  // An abort by the user gets a message of its own, so that it is not counted as a failure. The
  // error result below still names the code.
  EXPECT_STREQ(EventMessageForError(KD_EXCEPTION(xOperationAborted, "stopped")), kEventAborted);
  EXPECT_STREQ(EventMessageForError(KD_EXCEPTION(xHTTPBadResult, "500")), kEventFailed);
  EXPECT_STREQ(FormatEventErrorResult(KD_EXCEPTION(xOperationAborted, "stopped")).c_str(),
               "\"error_code\":\"xOperationAborted\",\"error_details\":\"stopped\"");
  // The id is copied because the returned temporary ends with the statement. The buffer has room
  // for 39 characters, so an id longer than the expected 36 would still be noticed.
  char id[40];
  std::snprintf(id, sizeof id, "%s", NewBackupEventId().c_str());
  EXPECT_EQ(std::strlen(id), 36u);
  // Eight digits, a hyphen, four digits and a hyphen come before index 14, which is where a UUID
  // holds its version; 4 is the random kind.
  EXPECT_EQ(id[14], '4');
  EXPECT_STRNE(id, NewBackupEventId().c_str());
}

TEST_F(BackupReporting, LostEventIsLoggedAndNeverThrown) {
  SetDebugLevel(3);
  server_->Script(R"([{"status": 500, "body": "down"}])");
  SendBackupEvent("", kEventTagCleanup, kEventStarted, FormatBackupEvent(SampleEvent(), kEventTagCleanup, CStr()));
  EXPECT_EQ(Posts(), 1);  // one attempt, whatever the answer

  // No one listens on this port, so the connection fails before any answer. Together with the
  // status 500 above, this covers both ways an event can get lost.
  ScopedKestrelSetting closed(backupEventHostSetting, ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
  SendBackupEvent("", kEventTagCleanup, kEventStarted, "{}");
  bool logged = false;
  for (const std::string& line : events_.Lines()) {
    logged = logged || line.find("NotifyBackupEvent: Failed to send notification to server: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// ---- Reports

TEST_F(BackupReporting, ReportQueryEncodesEveryValue) {
  BackupReportSummary s = SampleReport();
  s.jobName = "My Backup";
  s.bucketName = "a/b";
  s.computerName = "Caf\xc3\xa9 & Co's Mac (2)";
  s.newBytes = -1;
  s.result = "COMPLETE WITH ERRORS";
  SubmitBackupReport(s, Target());
  // A blank becomes a plus sign, while the slash, the ampersand and each byte of the accented
  // letter become lower-case hex. The apostrophe and the parentheses stay as they are, and the
  // negative count is sent with its sign.
  const std::string path =
      "/services/submitbackupreport.ashx?loginticket=TICKET&bucketname=a%2fb&jobname=My+Backup"
      "&computername=Caf%c3%a9+%26+Co's+Mac+(2)&starttime=1700000000&duration=42&totalfiles=10"
      "&totalbytes=5000000000&totalnewfiles=2&totalnewbytes=-1&totalerrors=0&result=COMPLETE+WITH+ERRORS";
  const std::string seen = Requests();
  EXPECT_EQ(Count(seen, Quoted(path)), 1) << seen;
  EXPECT_EQ(Count(seen, "\"length\": 0"), 1);  // no log asked for
  EXPECT_EQ(Count(seen, "\"error\""), 0) << seen;

  // Without a computer-name setting the machine's own name is sent.
  server_->Clear();
  s.computerName = "";
  SubmitBackupReport(s, Target());
  // The machine's name differs from host to host, so the expected text is built with the same
  // encoder. The neighbouring parameter names make sure that the whole value is compared.
  EXPECT_EQ(Count(Requests(), "&computername=" + std::string(EncodeReportQueryValue(GetComputerName().c_str()).View()) +
                                  "&starttime="),
            1);
}

TEST_F(BackupReporting, ThreeFailuresThenSuccessMakeFourPosts) {
  SteppingClock clock;
  // Only three answers are scripted, so the fourth request gets the server's normal success. The
  // 404 among them shows that a client error is retried just like a server error.
  server_->Script(R"([{"status": 500}, {"status": 503}, {"status": 404}])");
  SubmitBackupReport(SampleReport(), Target());
  EXPECT_EQ(Posts(), 4);
  // The clock counts milliseconds: 3 pauses of 5000 make 15000.
  EXPECT_EQ(clock.Elapsed(), 15000);  // three pauses of 5 s
  EXPECT_TRUE(events_.Reports().empty());
}

TEST_F(BackupReporting, FourFailuresEndWithOneLoggedError) {
  SteppingClock clock;
  // One failure more than there are attempts, so a fifth attempt would not be hidden by a success
  // and would show up in the count of posts.
  server_->Script(R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}])");
  SubmitBackupReport(SampleReport(), Target());
  EXPECT_EQ(Posts(), 4);
  EXPECT_EQ(clock.Elapsed(), 15000);  // no pause after the last attempt
  // The failures in between are not reported, only the one that ends the last attempt.
  ASSERT_EQ(events_.Reports().size(), 1u);
  EXPECT_EQ(events_.Reports()[0].code, xHTTPBadResult);
  EXPECT_TRUE(LogReported("Error while submitting backup report"));
}

TEST_F(BackupReporting, UnreachableServiceIsRetriedAndOnlyLogged) {
  ScopedKestrelSetting closed(backupReportHostSetting, ("127.0.0.1:" + std::to_string(FreeLoopbackPort())).c_str());
  // No stepping clock is used here, so it is the waiting signal that spares the test three real
  // pauses. Since stopState is not set, the signal only cuts the pauses short and the attempts go
  // on.
  KSemaphore stop(1);  // a stop signal shortens every pause and stays for the caller
  BackupReportTarget target = Target();
  target.stop = &stop;
  SubmitBackupReport(SampleReport(), target);
  ASSERT_EQ(events_.Reports().size(), 1u);
  EXPECT_EQ(events_.Reports()[0].code, xConnectFailed);
  EXPECT_TRUE(stop.TryWait());
  // Exactly one signal is left. Each pause that took it has to give it back once, so it is neither
  // lost nor multiplied over the retries.
  EXPECT_FALSE(stop.TryWait());
}

TEST_F(BackupReporting, StopStateOneSendsNothing) {
  WriteRunLog(7, "a,b,c\n");
  // The state is already 1 before the call, so even the first attempt is left out.
  std::atomic<int> state{1};
  BackupReportTarget target = Target();
  target.attachLog = true;
  target.runLogId = 7;
  target.stopState = &state;
  SubmitBackupReport(SampleReport(), target);
  EXPECT_EQ(Posts(), 0);
  EXPECT_FALSE(FileExists((cache_.Path() + "/logs/backup-7.csv.zip").c_str()));  // the archive is still removed
  // Only the archive is temporary. The log itself belongs to the run and must survive the report.
  EXPECT_TRUE(FileExists((cache_.Path() + "/logs/backup-7.csv").c_str()));
}

// The package's service.conf switches both off with empty hosts: nothing is sent,
// nothing zipped, nothing reported (a backup ends without an error line).
TEST_F(BackupReporting, EmptyHostsSwitchReportsAndEventsOff) {
  // The log exists and could be zipped, so a missing archive shows that the step was skipped and
  // not that it had nothing to work on.
  WriteRunLog(8, "a,b,c\n");
  ScopedKestrelSetting noReports(backupReportHostSetting, "");
  ScopedKestrelSetting noEvents(backupEventHostSetting, "");
  BackupReportTarget target = Target();
  target.attachLog = true;
  target.runLogId = 8;
  SubmitBackupReport(SampleReport(), target);
  SendBackupEvent("", kEventTagCleanup, kEventStarted, FormatBackupEvent(SampleEvent(), kEventTagCleanup, CStr()));
  EXPECT_EQ(Posts(), 0);
  EXPECT_FALSE(FileExists((cache_.Path() + "/logs/backup-8.csv.zip").c_str()));
  EXPECT_TRUE(events_.Reports().empty());
  for (const std::string& line : events_.Lines()) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;
}

TEST_F(BackupReporting, CancelDuringAPauseEndsTheReport) {
  // This clock does not advance by itself, so the pause can end only through the semaphore, as the
  // elapsed time of 0 confirms below.
  ManualClock clock;
  server_->Script(R"([{"status": 500}, {"status": 500}])");
  KSemaphore stop;
  std::atomic<int> state{0};
  BackupReportTarget target = Target();
  target.stop = &stop;
  target.stopState = &state;
  GuardedThread reporter([&] { SubmitBackupReport(SampleReport(), target); });
  ASSERT_TRUE(clock.AwaitWaiters(1));  // pausing after the first failure
  // The state is set before the signal. In the other order the reporter could wake, still read 0
  // and send a second request.
  state = 1;
  stop.Signal(1);
  reporter.join();
  // The second scripted failure stays unused, so the reporter looked at the state again after its
  // pause.
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(clock.Elapsed(), 0);
  EXPECT_TRUE(stop.TryWait());  // the caller still sees its signal
}

TEST_F(BackupReporting, RunLogTravelsZipped) {
  const std::string log = "1,Documents/a.txt,OK,\n2,Documents/b.txt,xFileReadFailed,denied\n";
  const std::string logPath = WriteRunLog(1700000000, log);
  BackupReportTarget target = Target();
  target.attachLog = true;
  target.runLogId = 1700000000;
  // With no new files, the single error alone decides that the log goes along. A test further down
  // sets both to 0 and gets an empty body.
  BackupReportSummary s = SampleReport();
  s.newFiles = 0;
  s.errors = 1;  // an error alone is reason enough
  SubmitBackupReport(s, target);
  const std::string seen = Requests();
  // The request record shows the log as plain text again, so this checks the contents of the
  // archive and not just that something was attached.
  EXPECT_EQ(Count(seen, "\"log\": \"1,Documents/a.txt,OK,\\n2,Documents/b.txt,xFileReadFailed,denied\\n\""), 1) << seen;
  EXPECT_FALSE(FileExists((logPath + ".zip").c_str()));
  EXPECT_TRUE(FileExists(logPath.c_str()));

  // The zip is sent again with every attempt.
  server_->Clear();
  // Installed only now, because the first report needs no pause. The failure scripted next causes
  // one of five seconds, which this clock skips.
  SteppingClock clock;
  server_->Script(R"([{"status": 500}])");
  SubmitBackupReport(s, target);
  // One failed and one successful attempt each carry the log. The archive may therefore be deleted
  // only after the last attempt, not after the first.
  EXPECT_EQ(Count(Requests(), "\"log\": \"1,Documents"), 2);
}

TEST_F(BackupReporting, NothingToReportSendsAnEmptyBody) {
  BackupReportTarget target = Target();
  target.attachLog = true;
  // An id of 0 would fail an assertion if a log were needed, as the next test shows. Here both
  // counts are 0, so that check is not reached.
  target.runLogId = 0;  // not looked at: no file was backed up and nothing failed
  BackupReportSummary s = SampleReport();
  s.newFiles = 0;
  SubmitBackupReport(s, target);
  const std::string seen = Requests();
  EXPECT_EQ(Posts(), 1);
  EXPECT_EQ(Count(seen, "\"length\": 0"), 1) << seen;
  // The folder was never created, so the report neither wrote nor zipped anything on its way.
  EXPECT_FALSE(DirectoryExists((cache_.Path() + "/logs").c_str()));
}

TEST_F(BackupReporting, LogThatCannotBeAttached) {
  BackupReportTarget target = Target();
  target.attachLog = true;
  target.runLogId = 0;
  // Two new files call for a log, and 0 is not a valid id. This error reaches the caller, unlike
  // failed requests and failed compression, which end in the log.
  const KDException e = CatchKD([&] { SubmitBackupReport(SampleReport(), target); });
  EXPECT_EQ(e.code, xAssertFailed);
  EXPECT_STREQ(e.errorDetails.c_str(), "usedBackupID != 0");

  // A log that cannot be zipped suppresses the report.
  target.runLogId = 99;
  SubmitBackupReport(SampleReport(), target);
  // The record was not cleared in between, so this covers the rejected call above as well.
  EXPECT_EQ(Posts(), 0);
  EXPECT_TRUE(LogReported("Error occurred while compressing backup log"));
  EXPECT_FALSE(FileExists((cache_.Path() + "/logs/backup-99.csv.zip").c_str()));
}

}  // namespace
