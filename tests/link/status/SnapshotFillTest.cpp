// The snapshot filled by a poll of the recording service's "GetEvents": what a status
// without reports, a member of the wrong type and an answer past the limits do to it.
#include <gtest/gtest.h>

#include <string>

#include "disk/vocabulary/OperationReport.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "foundation/xmlrpc/KXRStruct.h"
#include "foundation/xmlrpc/KXRValue.h"
#include "link/status/KDManagerMonitorData.h"
#include "link/status/SnapshotLimits.h"
#include "tests/support/CatchKD.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

// One element of "operationReports": the disk's active report (entries paths given) and
// an empty pending report.
KXRStruct* ReportElement(int bucketID, int entries, const std::string& path = "/a") {
  auto* element = new KXRStruct();
  element->AddInt("bucketID", bucketID);
  OperationReport active;
  for (int i = 0; i < entries; i++) active.AddEntry(5, i + 1, path.c_str(), 100, 1, 10);
  element->AddXMLObject("activeOperationReport", active);
  element->AddXMLObject("pendingOperationReport", OperationReport());
  return element;
}

struct Status {
  int reports = 0;
  int entries = 1;
  std::string path = "/a";
  std::string jobName = "Nightly";
  bool online = true;
  bool badServerTime = false;
};

ScriptedAnswer StatusAnswer(const Status& s) {
  return ScriptedAnswer::Value([s](KXRMethodResponse& r) {
    r.AddParamXML("events", "<value></value>");
    KXRStruct data;
    data.AddBool("isActive", s.reports > 0);
    data.AddBool("isConfigured", true);
    data.AddBool("isOnline", s.online);
    if (s.reports > 0) {
      auto* list = new KXRValueArray();
      for (int i = 0; i < s.reports; i++) list->AddStruct(ReportElement(i + 1, s.entries, s.path));
      data.AddMember("operationReports", new KXRValue(list));
    }
    data.AddString("nextBackupJobName", s.jobName.c_str());
    if (s.badServerTime)
      data.AddInt("serverTime", 5);
    else
      data.AddInt64("serverTime", 5000000000LL);
    r.AddParam("data", data);
  });
}

struct Poller {
  RecordingService service;
  KDManagerMonitorData data;
  int64_t loggerTime = 0;

  void Poll(const Status& s) {
    service.Transport().ScriptOnce("GetEvents", StatusAnswer(s));
    service.Proxy().PollEvents(loggerTime, &data);
  }
  KDException Refused(const Status& s) {
    return CatchKD([&] { Poll(s); });
  }
  void ExpectKept(int reports) {
    KScopedLock guard(&data.lock);
    EXPECT_EQ(data.reports.Count(), reports);
    EXPECT_TRUE(data.isOnline);
    EXPECT_EQ(std::string(data.nextBackupJobName.View()), "Nightly");
    EXPECT_EQ(data.serverTime, 5000000000LL);
  }
};

TEST(SnapshotFill, AStatusWithoutReportsEmptiesThePairs) {
  Poller p;
  p.Poll(Status{2, 3});
  EXPECT_EQ(p.data.reports.Count(), 2);
  EXPECT_EQ(p.data.reports.First()->report->Count(), 3);
  EXPECT_TRUE(p.data.isActive);
  p.Poll(Status{0});
  EXPECT_EQ(p.data.reports.Count(), 0);
  EXPECT_FALSE(p.data.isActive);
}

// A member of the wrong type fails the poll with the value-type exception; the snapshot
// keeps what the last good poll brought.
TEST(SnapshotFill, AMemberOfTheWrongTypeFailsAndKeepsTheSnapshot) {
  Poller p;
  p.Poll(Status{1});
  Status bad{2};
  bad.online = false;
  bad.badServerTime = true;
  EXPECT_EQ(p.Refused(bad).code, xValueTypeMismatch);
  p.ExpectKept(1);
}

// What the service's status may make the monitor hold is bounded: an answer past a limit
// is refused whole and the previous snapshot stays.
TEST(SnapshotFill, AnOversizedStatusIsRefusedAndThePreviousSnapshotKept) {
  ScopedKestrelSetting reports(monitorMaxOperationReportsSetting, "3");
  ScopedKestrelSetting entries(monitorMaxReportEntriesSetting, "4");
  ScopedKestrelSetting text(monitorMaxTextBytesSetting, "32");
  struct Case {
    const char* what;
    Status status;
    const char* message;
  };
  Status tooManyReports{4, 1};
  Status tooManyEntries{1, 5};
  Status longPath{1, 1, std::string(33, 'p')};
  Status longName{1, 1};
  longName.jobName = std::string(33, 'n');
  const Case cases[] = {
      {"reports", tooManyReports, "The service's status is too large: operation reports 4 (limit 3)"},
      {"entries", tooManyEntries, "The service's status is too large: operations in one report 5 (limit 4)"},
      {"path", longPath, "The service's status is too large: bytes in an operation's path 33 (limit 32)"},
      {"name", longName, "The service's status is too large: bytes in the next job's name 33 (limit 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Poller p;
    p.Poll(Status{2, 4, std::string(32, 'p')});  // at every limit: taken
    const KDException e = p.Refused(c.status);
    EXPECT_EQ(e.code, xXMLParseFailed);
    EXPECT_EQ(std::string(e.errorDetails.View()), c.message);
    p.ExpectKept(2);
  }
}

}  // namespace
