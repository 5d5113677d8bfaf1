// The monitor's poll: "GetEvents" with the manager's handle brings the events and the
// service's status, which replaces the monitor's status record; and the struct form of
// a backup-history entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/status/KDManagerMonitorData.h"
#include "service/surface/BackupLogStruct.h"
#include "tests/link/events/EventsTestSupport.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/support/CatchKD.h"

namespace {

// 4294967301. Cut to 32 bits it would become 5, so a lost upper half shows up in the comparisons.
constexpr int64_t kPast32Bits = (int64_t(1) << 32) + 5;

// A greeted monitor with the manager's handle, polling over a relay connection.
struct Monitor {
  // Declaration order matters: the proxy is given a pointer to events and the relay a reference to
  // service, so both come after what they use. Destruction runs backwards, which resets the
  // transport before the proxy and the service go.
  SessionService service;
  KXRCaller caller = SessionService::Admin(1000);  // the monitor of an administrator
  EventLine events;
  KDManagerProxy proxy{&events};
  ServiceOverRelay relay{service, caller};
  KDManagerMonitorData data;

  Monitor() {
    // The greeting and the handle request go to the service directly, not over the relay. The
    // proxy needs the handle before the first poll that asks for the status.
    EXPECT_TRUE(service.Hello(&caller).ok);
    proxy.SetObjectHandle(service.Call(&caller, "ManagerRetain").Int("objectHandle"));
  }

  // Fills the status record with values a poll must replace or keep.
  void Stale() {
    // Bucket 9 is one these tests never have the service send, so a pair left over from here is
    // easy to tell from a fresh one.
    data.reports.AddTail(new KDManagerMonitorData::OperationReportPair(9, std::make_unique<OperationReport>()));
    data.pendingReport = std::make_unique<OperationReport>();
    data.nextBackupJobName = "kept";
    data.nextBackupJobTime = 5;
    data.serverTime = 6;
    data.isOnline = true;
    data.isActive = true;
  }
};

void WriteHistory(const std::string& path, const std::string& lines) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  // ASSERT returns from this helper only; the calling test is marked failed but runs on.
  ASSERT_NE(f, nullptr);
  std::fputs(lines.c_str(), f);
  std::fclose(f);
}

TEST(PollEventsTest, AnUnconfiguredServiceSendsItsFlagsOnly) {
  Monitor m;
  m.Stale();
  // Queued on the service side before the poll, which makes the first PollEvents return true.
  m.service.Proxy().OnDebugPrint("hello");
  int64_t loggerTime = 77;
  EXPECT_TRUE(m.proxy.PollEvents(loggerTime, &m.data));
  EXPECT_EQ(m.relay.lastTimeout, KDManagerProxy::kPollTimeoutSeconds);
  // The 64-bit time travels as a string with the prefix "_i8:", so 77 is sent as "_i8:77".
  EXPECT_NE(m.relay.lastRequest.find("<param name=\"lastLoggerModifiedTime\"><value><string>_i8:77</string>"),
            std::string::npos)
      << m.relay.lastRequest;
  // The time is both input and output; with no history entry in the reply it keeps the caller's
  // value.
  EXPECT_EQ(loggerTime, 77);
  EXPECT_FALSE(m.data.isConfigured);
  // Stale set this to true, so false shows that the reply's flag was stored.
  EXPECT_FALSE(m.data.isActive);
  EXPECT_EQ(m.data.reports.Count(), 0) << "the old pairs are deleted";
  EXPECT_EQ(m.data.pendingReport, nullptr);
  EXPECT_EQ(std::string(m.data.nextBackupJobName.View()), "kept") << "left out while unconfigured";
  EXPECT_EQ(m.data.nextBackupJobTime, 5);
  EXPECT_EQ(m.data.serverTime, 6);
  // PollEvents only puts the events into the proxy's received list; ReplayEvents hands them to the
  // sink.
  m.proxy.ReplayEvents();
  EXPECT_EQ(m.events.Lines(), std::vector<std::string>{"debugPrint hello"});

  // Nothing waiting: false.
  EXPECT_FALSE(m.proxy.PollEvents(loggerTime, &m.data));
}

TEST(PollEventsTest, AConfiguredServiceSendsReportsScheduleTimesAndTheNewestBackup) {
  Monitor m;
  m.service.Configure(0, "pw");
  // Run 7 is the expected entry although run 8 is the last row: row 8 starts at 100 and is a
  // restore. The ampersand and the apostrophe in row 7 check that names survive the XML escaping.
  WriteHistory(m.service.Root() + "/cache/logs/backuplog.csv", "7," + std::to_string(kPast32Bits) +
                                                                   ",60,disk & co,10,1000,5,500,1,OK,Night's job,\n"
                                                                   "8,100,60,disk,1,1,1,1,0,RESTORE COMPLETE,*,\n");
  m.Stale();
  // Selects the bucket whose report is to end up in pendingReport. Bucket 0 is the manager-wide
  // one, which the service sends here even without disks.
  m.data.pendingBucketID = 0;
  int64_t loggerTime = 0;
  // The result tells only whether events came. It is false here, yet the status has been read and
  // stored.
  EXPECT_FALSE(m.proxy.PollEvents(loggerTime, &m.data));
  EXPECT_TRUE(m.data.isConfigured);
  EXPECT_FALSE(m.data.isActive);
  ASSERT_EQ(m.data.reports.Count(), 1) << "the manager-wide report, no disks";
  EXPECT_EQ(m.data.reports.First()->bucketID, 0);
  EXPECT_NE(m.data.reports.First()->report, nullptr);
  EXPECT_NE(m.data.pendingReport, nullptr) << "bucket 0 is the selected one";
  EXPECT_FALSE(m.data.nextBackupJobSchedule);
  // Stale left 5 and "kept"; a configured service sends the schedule members even with no job
  // planned, so both are overwritten.
  EXPECT_EQ(m.data.nextBackupJobTime, 0);
  EXPECT_EQ(std::string(m.data.nextBackupJobName.View()), "");
  // Stale left 6, so a value past this bound must come from the reply.
  EXPECT_GT(m.data.serverTime, 1700000000);
  // The history's time replaces the 0 passed in, and the caller sends it back with the next poll.
  EXPECT_NE(loggerTime, 0) << "the history's time";
  ASSERT_NE(m.data.lastBackupLogEntry, nullptr);
  EXPECT_EQ(m.data.lastBackupLogEntry->backupID, 7);
  EXPECT_EQ(m.data.lastBackupLogEntry->startTime, kPast32Bits);
  EXPECT_EQ(std::string(m.data.lastBackupLogEntry->bucket.View()), "disk & co");
  EXPECT_EQ(std::string(m.data.lastBackupLogEntry->jobName.View()), "Night's job");
  EXPECT_EQ(m.data.lastBackupLogEntry->totalBackupSize, 0) << "not carried";
  EXPECT_EQ(m.data.lastBackupLogEntry->backupFileSize, 500);

  // The history unchanged since: no entry, the stored one stays.
  const int64_t before = loggerTime;
  // No report for bucket 3 arrives, so the pendingReport of the first poll has to be cleared, not
  // kept for the wrong bucket.
  m.data.pendingBucketID = 3;
  EXPECT_FALSE(m.proxy.PollEvents(loggerTime, &m.data));
  EXPECT_EQ(loggerTime, before);
  ASSERT_NE(m.data.lastBackupLogEntry, nullptr);
  EXPECT_EQ(m.data.lastBackupLogEntry->backupID, 7);
  EXPECT_EQ(m.data.pendingReport, nullptr) << "no report for a bucket the service did not send";
}

TEST(PollEventsTest, AStaleHandleFailsAndTakesNoEvents) {
  Monitor m;
  // The new handle is dropped on purpose: the proxy goes on using the one from the constructor,
  // which the service no longer accepts.
  EXPECT_TRUE(m.service.Call(&m.caller, "ManagerRetain").ok);  // replaces the monitor's handle
  m.service.Proxy().OnFileSync("/x", 1, 2);
  int64_t loggerTime = 0;
  // The handle has to be checked before the queue is emptied; otherwise the failed poll would lose
  // the record.
  const KDException e = CatchKD([&] { m.proxy.PollEvents(loggerTime, &m.data); });
  EXPECT_EQ(e.code, xBadObjectHandle);
  // The queue is looked up by the caller's identity. ASSERT stops the test here because the next
  // line dereferences the pointer.
  ASSERT_NE(m.service.Proxy().EventsOf(m.caller.Identity()), nullptr);
  EXPECT_EQ(m.service.Proxy().EventsOf(m.caller.Identity())->QueuedCount(), 1u) << "the record waits for a good poll";
  // Without a handle the proxy leaves the parameter out of the request, and the service still
  // hands over the waiting record, hence true.
  m.proxy.SetObjectHandle(KDManagerProxy::kNoHandle);  // no handle: events only
  EXPECT_TRUE(m.proxy.PollEvents(loggerTime, &m.data));
  EXPECT_EQ(m.relay.lastRequest.find("optionalManagerHandle"), std::string::npos);
}

// A reply carrying this status struct.
std::string StatusReply(KXRStruct& data) {
  KXRMethodResponse response;
  // One valid event goes ahead of the status, so a test can tell whether events survive a status
  // that fails to parse.
  response.AddParamXML("events", "<event type=\"debugPrint\">x</event>");
  response.AddParam("data", data);
  response.EndParams();
  return std::string(response.Text().View());
}

// Each row builds a status with one defect and presets it as the relay's reply, so the service is
// not asked. PollEvents must then throw the row's code and leave the monitor's record and the
// logger time as they were.
TEST(PollEventsTest, AMalformedStatusChangesNothingAndNamesThePoll) {
  struct Case {
    const char* what;
    std::function<void(KXRStruct&)> fill;
    int code;
    const char* message;
  };
  // The three flags are required. Rows about other members add them first, so that the poll fails
  // at the member under test and not at a missing flag.
  auto flags = [](KXRStruct& s) {
    s.AddBool("isActive", true);
    s.AddBool("isConfigured", true);
    s.AddBool("isOnline", true);
  };
  const Case cases[] = {
      {"isActive an int",
       [](KXRStruct& s) {
         // The message gives the kinds as numbers: a bool was expected and an int was found.
         s.AddInt("isActive", 1);
         s.AddBool("isConfigured", true);
         s.AddBool("isOnline", true);
       },
       xValueTypeMismatch, "Incorrect type - expected=1 actual=2"},
      {"isOnline missing",
       [](KXRStruct& s) {
         s.AddBool("isActive", true);
         s.AddBool("isConfigured", true);
       },
       xKeyNotFound, "Could not find XML struct member: isOnline"},
      {"a report that does not parse",
       [&](KXRStruct& s) {
         flags(s);
         auto* reports = new KXRValueArray();
         auto* element = new KXRStruct();
         element->AddInt("bucketID", 0);
         // The report travels as XML text inside a string. The reply itself is well formed, and
         // only the second parse, of this cut-off text, fails.
         element->AddString("activeOperationReport", "<value><struct>");
         reports->AddStruct(element);
         s.AddMember("operationReports", new KXRValue(reports));
       },
       xXMLParseFailed, nullptr},
      {"serverTime an int",
       [&](KXRStruct& s) {
         flags(s);
         // This member has to be a 64-bit integer; a plain int is refused, unlike the startTime of
         // a history entry, which reads from either.
         s.AddInt("serverTime", 5);
       },
       xValueTypeMismatch, nullptr},
      {"a history entry without its size",
       [&](KXRStruct& s) {
         flags(s);
         // Starts from a complete entry, so the removed size is the only thing wrong with it.
         BackupLog entry;
         KXRStruct* e = BackupLogToStruct(entry);
         KXRStructMember* size = e->Lookup("backupFileSize");
         // Remove only unlinks the member, so it has to be deleted here.
         e->Remove(size);
         delete size;
         s.AddStruct("lastBackupLogEntry", e);
       },
       xKeyNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new monitor for each row gives it a fresh record and an empty received list, and the relay
    // of the previous row has already reset the transport.
    Monitor m;
    m.Stale();
    KXRStruct data;
    c.fill(data);
    m.relay.reply = StatusReply(data);
    int64_t loggerTime = 3;
    const KDException e = CatchKD([&] { m.proxy.PollEvents(loggerTime, &m.data); });
    EXPECT_EQ(e.code, c.code);
    // A null message means that only the code is checked.
    if (c.message) {
      EXPECT_EQ(std::string(e.errorDetails.View()), c.message);
    }
    EXPECT_GE(e.LocationCount(), 2) << "the poll's place appended";
    // The record has to change as a whole or not at all. The last row shows why: its flags are
    // valid and it has no reports, so a status stored member by member could empty the report list
    // before the entry failed.
    EXPECT_TRUE(m.data.isOnline);
    EXPECT_TRUE(m.data.isActive);
    EXPECT_EQ(m.data.reports.Count(), 1);
    EXPECT_NE(m.data.pendingReport, nullptr);
    EXPECT_EQ(loggerTime, 3);
    // The events are not rolled back: the service has already given them up, so dropping them here
    // would lose them.
    EXPECT_EQ(m.proxy.ReceivedCount(), 1u) << "the events were read before the status";
  }
}

TEST(PollEventsTest, BackupHistoryEntriesRoundTripTheirStruct) {
  BackupLog entry;
  entry.backupID = -3;
  entry.startTime = kPast32Bits;
  entry.duration = 61;
  // 130 characters, two more than the struct keeps of a bucket name; the result below is likewise
  // longer than its 64.
  entry.bucket = CStr(std::string_view(std::string(130, 'b')));
  entry.totalFileCount = 10;
  entry.totalBackupSize = 999;
  entry.backupFileCount = 4;
  // 12884901903, which also needs the 64-bit form.
  entry.backupFileSize = kPast32Bits * 3;
  entry.errorCount = 2;
  entry.result = CStr(std::string_view(std::string(70, 'r')));
  entry.jobName = "it's & <it>";
  const std::unique_ptr<KXRStruct> s(BackupLogToStruct(entry));
  CStr text;
  s->Serialize(text);
  KXMLDocument document;
  // Serialize writes the struct without its enclosing value element, which FromXML expects as the
  // root.
  ASSERT_TRUE(document.Parse(("<value>" + std::string(text.View()) + "</value>").c_str(), false));
  const std::unique_ptr<KXRValue> value = KXRValue::FromXML(document.Root());
  // Reads from the struct that value owns, so value must stay alive during the call.
  const std::unique_ptr<BackupLog> back = BackupLogFromStruct(*value->structValue);
  EXPECT_EQ(back->backupID, -3);
  EXPECT_EQ(back->startTime, kPast32Bits);
  EXPECT_EQ(back->duration, 61);
  EXPECT_EQ(std::string(back->bucket.View()), std::string(128, 'b'));  // as the history document keeps it
  EXPECT_EQ(back->totalFileCount, 10);
  // The 999 set above is not part of the struct, so reading gives 0.
  EXPECT_EQ(back->totalBackupSize, 0);
  EXPECT_EQ(back->backupFileCount, 4);
  EXPECT_EQ(back->backupFileSize, kPast32Bits * 3);
  EXPECT_EQ(back->errorCount, 2);
  EXPECT_EQ(std::string(back->result.View()), std::string(64, 'r'));
  EXPECT_EQ(std::string(back->jobName.View()), "it's & <it>");
  // A run id past 32 bits goes as a 64-bit integer; one that fits stays an int, as
  // monitors that read only ints expect.
  EXPECT_TRUE(text.Contains("<name>backupID</name><value><int>-3</int></value>")) << text.c_str();
  // 4294967308, too large for an int.
  entry.backupID = kPast32Bits + 7;
  const std::unique_ptr<KXRStruct> late(BackupLogToStruct(entry));
  EXPECT_EQ(late->GetValue("backupID")->kind, KXRValue::kInt64);
  EXPECT_EQ(BackupLogFromStruct(*late)->backupID, kPast32Bits + 7);
  // A cut never splits a UTF-8 character.
  entry.jobName = CStr(std::string_view(std::string(63, 'j') + "\xC3\xBC"));
  // The name is 63 + 2 = 65 bytes. A plain cut at 64 would keep the byte C3 without its partner,
  // so the whole character is dropped and 63 remain.
  const std::unique_ptr<KXRStruct> cut(BackupLogToStruct(entry));
  EXPECT_EQ(std::string(BackupLogFromStruct(*cut)->jobName.View()), std::string(63, 'j'));

  // A 32-bit start time of an older service reads too; other members keep their kinds.
  KXRStruct older;
  // Sent as a plain int, where BackupLogToStruct writes 64 bits for a time such as kPast32Bits.
  // totalBackupSize is left out because reading does not need it.
  older.AddInt("startTime", 1700000000);
  for (const char* name : {"backupID", "duration", "totalFileCount", "backupFileCount", "errorCount"})
    older.AddInt(name, 1);
  older.AddInt64("backupFileSize", 1);
  for (const char* name : {"bucket", "result", "jobName"}) older.AddString(name, "");
  EXPECT_EQ(BackupLogFromStruct(older)->startTime, 1700000000);
  KXRStruct wrong;
  wrong.AddString("backupID", "1");
  // The other members are missing, so a type error and not a missing-key error shows that backupID
  // is read first.
  EXPECT_EQ(CatchKD([&] { BackupLogFromStruct(wrong); }).code, xValueTypeMismatch);
}

}  // namespace
