// Every notification from the service's proxy to the monitor's replay: the records as
// "GetEvents" carries them, the parser's defaults and its refusals, and the replay's
// rules (one configuration change per replay, handlers that fail or call back).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/port/KestrelLog.h"
#include "link/events/KDEventRecords.h"
#include "service/surface/SimpleEventQueue.h"
#include "tests/link/events/EventsTestSupport.h"
#include "tests/link/session/SessionTestSupport.h"
#include "tests/support/RecordingEvents.h"

namespace {

// A greeted monitor of a service in miniature.
struct Link {
  SessionService service;
  // Poll passes this same caller again, so the greeting made in the constructor holds for its
  // "GetEvents".
  KXRCaller caller = SessionService::Admin(1000);  // the monitor of an administrator
  EventLine monitor;
  // Keeps a pointer to the monitor, which is therefore declared first and outlives it.
  KDManagerProxy proxy{&monitor};

  // Without this greeting "GetEvents" would be answered with xMethodCallBeforeHello.
  Link() { EXPECT_TRUE(service.Hello(&caller).ok); }

  // One "GetEvents" without a handle, read and replayed; answers the monitor's lines.
  std::vector<std::string> Poll() {
    const CallResult events = service.Call(&caller, "GetEvents");
    EXPECT_TRUE(events.ok) << events.message;
    if (!events.ok) return {};
    // Parsing only queues the events; the monitor's handlers run in ReplayEvents below.
    proxy.ParseEvents(*events.response->FindParam("events"));
    // Drops the lines of an earlier Poll, so the answer holds this replay alone.
    monitor.Clear();
    proxy.ReplayEvents();
    return monitor.Lines();
  }
};

// Quotes, markup characters, two-byte UTF-8 letters, a tab and a line feed: text that is damaged
// if one side escapes, trims or converts it differently from the other.
const char kOdd[] = "it's <a> & \"b\" \xC3\xA9t\xC3\xA9\ttab\nline";

TEST(EventReplayTest, EveryNotificationArrivesAsItWasSent) {
  struct Case {
    const char* what;
    std::function<void(KDServiceProxy&)> send;
    std::string line;
  };
  // Each line is what EventLine writes for the replayed call, with the arguments joined by "|" and
  // flags as 1 or 0. The texts match what was sent, except in the system encoding case: its single
  // byte E9 arrives as the UTF-8 pair C3 A9.
  const Case cases[] = {
      {"configurationChanged", [](KDServiceProxy& p) { p.OnConfigurationChanged(); }, "configurationChanged"},
      {"debugPrint", [](KDServiceProxy& p) { p.OnDebugPrint(kOdd); }, std::string("debugPrint ") + kOdd},
      {"debugPrint of control bytes",
       [](KDServiceProxy& p) {
         // The literal is split because a hex escape takes every hex digit that follows: "\x1Fb"
         // would be read as one escape, not as 1F and the letter b.
         p.OnDebugPrint(
             "a\x01\x1F"
             "b\r");
       },
       "debugPrint a\x01\x1F"
       "b\r"},
      {"debugPrint in the system encoding", [](KDServiceProxy& p) { p.OnDebugPrint("caf\xE9\n"); },
       "debugPrint caf\xC3\xA9\n"},
      {"clearException", [](KDServiceProxy& p) { p.OnClearException(-42); }, "clearException -42"},
      {"mapDrive", [](KDServiceProxy& p) { p.OnMapDrive(kOdd, 65535, "/mnt/o'k & fine", true); },
       std::string("mapDrive ") + kOdd + "|65535|/mnt/o'k & fine|1"},
      {"mapDrive elsewhere", [](KDServiceProxy& p) { p.OnMapDrive("", 0, "", false); }, "mapDrive |0||0"},
      {"unmapDrive", [](KDServiceProxy& p) { p.OnUnmapDrive(kOdd); }, std::string("unmapDrive ") + kOdd},
      {"fileSync", [](KDServiceProxy& p) { p.OnFileSync(kOdd, -1, 7); }, std::string("fileSync ") + kOdd + "|-1|7"},
      {"refreshSyncFolderIcon", [](KDServiceProxy& p) { p.OnRefreshSyncFolderIcon(kOdd); },
       std::string("refreshSyncFolderIcon ") + kOdd},
      {"moveToTrashOrDelete", [](KDServiceProxy& p) { p.OnMoveToTrashOrDelete(kOdd); },
       std::string("moveToTrashOrDelete ") + kOdd},
      {"showConfiguration 0", [](KDServiceProxy& p) { p.OnShowConfiguration(0); }, "showConfiguration 0"},
      {"showConfiguration 3", [](KDServiceProxy& p) { p.OnShowConfiguration(3); }, "showConfiguration 3"},
      {"exception",
       [](KDServiceProxy& p) {
         // The expected line finds this place as its own __LINE__ minus 5, so the number of lines
         // between the two must stay the same. The location added next does not show up in the
         // expected text.
         KDException e = KD_EXCEPTION(xAccessDenied, "no & <way> '%s'", "x");
         e.AddLocation("second.cpp", 12, "");
         p.OnException(2, e, kOdd);
       },
       std::string("exception 2 ") + std::to_string(xAccessDenied) + " xAccessDenied no & <way> 'x' @" + __FILE__ +
           ":" + std::to_string(__LINE__ - 5) + " " + kOdd},
      {"backupFileList without lists", [](KDServiceProxy& p) { p.OnBackupFileList(nullptr, nullptr, 3, 4, 5); },
       "backupFileList 3 4 5 search(0) deleted(3,4)"},
      {"backupFileList with both lists",
       [](KDServiceProxy& p) {
         auto* search = new BackupThreadSearchData();
         // 4294967301 is 2^32 + 5: cut to 32 bits anywhere on the way it would arrive as 5. The
         // first file's size below uses the same number.
         search->totalBackupSize = 4294967301;
         // The expected entry shows the two folders, the name, and the fourth and sixth arguments:
         // 10 and 4294967301 here, 20 and 6 for the second file. The fifth argument, 0 and then 5,
         // is not part of the line.
         search->AddFoundFile("/home/a & b/", "/Backup/a & b/", "it's.txt", 10, 0, 4294967301, kFoundFileOrdinary);
         search->AddFoundFile("/home/a & b/", "/Backup/a & b/", "<second>", 20, 5, 6, kFoundFileOrdinary);
         auto* deleted = new DeletedFileList(3, 4);
         // The flag tells a folder from a file: false is expected back as "file", true as "dir".
         deleted->Add("/Backup/old & gone.txt", false);
         deleted->Add("/Backup/old'dir", true);
         // Both lists are handed over here and not deleted by the test.
         p.OnBackupFileList(search, deleted, 3, 4, -1);
       },
       "backupFileList 3 4 -1 search(4294967301) [/home/a & b/|/Backup/a & b/|it's.txt|10|4294967301] "
       "[/home/a & b/|/Backup/a & b/|<second>|20|6] deleted(3,4) [/Backup/old & gone.txt|file] [/Backup/old'dir|dir]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service and monitor per case, so no case sees events queued by another.
    Link link;
    c.send(link.service.Proxy());
    // Comparing the whole list also catches an additional event, not just a wrong or missing one.
    EXPECT_EQ(link.Poll(), std::vector<std::string>{c.line});
    EXPECT_EQ(link.proxy.ReceivedCount(), 0u) << "replayed events are deleted";
  }
}

TEST(EventReplayTest, ManyRecordsReplayInOrderAndOneConfigurationChangeCountsOnce) {
  Link link;
  KDServiceProxy& p = link.service.Proxy();
  p.OnDebugPrint("one");
  // Nine notifications in all become four lines: the first of these five is replayed in its place
  // after "one", while the other four and the later one behind the file sync are dropped.
  for (int i = 0; i < 5; i++) p.OnConfigurationChanged();
  p.OnFileSync("/f", 1, 1);
  p.OnConfigurationChanged();
  p.OnDebugPrint("two");
  EXPECT_EQ(link.Poll(),
            (std::vector<std::string>{"debugPrint one", "configurationChanged", "fileSync /f|1|1", "debugPrint two"}));
  p.OnConfigurationChanged();
  EXPECT_EQ(link.Poll(), std::vector<std::string>{"configurationChanged"}) << "once per replay, not once ever";
}

TEST(EventReplayTest, TheServicesLogReportsAndWithdrawalsReachTheMonitor) {
  Link link;
  // The sink is global and points into link, so it must be reset before link goes out of scope.
  SetDiskManagerEventsSink(&link.service.Proxy());
  // The debug level is global too; it is kept here and put back below for the tests that follow.
  const int level = DebugLevel();
  SetDebugLevel(3);
  KD_LOG(3, "Service line %d\n", 7);
  KD_REPORT(2, kReportWarning, KD_EXCEPTION(xFailed, "disk full"), "Backup stopped");
  ClearErrorMessages(12);
  SetDebugLevel(level);
  // Reset before Poll, so that nothing logged during the poll itself can join the events under
  // test.
  SetDiskManagerEventsSink(nullptr);
  const std::vector<std::string> lines = link.Poll();
  // Only a lower bound, since the report may come with further log lines. The first and last line
  // have fixed places, and the report is searched for among all of them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Service line 7\n"), std::string::npos) << lines[0];
  bool reported = false;
  // The type, the exception's text and the report's message must all stand in the same line;
  // "exception 1 " must begin it, which is how the warning arrives.
  for (const std::string& line : lines)
    reported |= line.rfind("exception 1 ", 0) == 0 && line.find("disk full") != std::string::npos &&
                line.find("Backup stopped") != std::string::npos;
  EXPECT_TRUE(reported);
  EXPECT_EQ(lines.back(), "clearException 12");
}

TEST(EventReplayTest, MissingFieldsReadTheirDefaults) {
  struct Case {
    const char* what;
    std::string records;
    std::vector<std::string> lines;
  };
  // Missing numbers read as 0 and missing texts as empty, except for sc, whose default is 1. A
  // number is read as far as its digits go: "12abc" gives 12, and "x" gives 0.
  const Case cases[] = {
      {"showConfiguration without sc",
       "<event type=\"showConfiguration\"><configuration /></event>",
       {"showConfiguration 1"}},
      {"showConfiguration without its element", "<event type=\"showConfiguration\" />", {"showConfiguration 1"}},
      {"mapDrive flag 2 is not 1",
       "<event type=\"mapDrive\"><mapping localhostDriveMapping=\"2\" /></event>",
       {"mapDrive |0||0"}},
      {"fileSync with leading digits",
       "<event type=\"fileSync\"><sync path=\"/p\" fse=\"12abc\" /></event>",
       {"fileSync /p|12|0"}},
      {"clearException of no number", "<event type=\"clearException\">x</event>", {"clearException 0"}},
      {"backupFileList without its element",
       "<event type=\"backupFileList\" />",
       {"backupFileList 0 0 0 search(0) deleted(0,0)"}},
      {"backupFileList ids go to an empty deleted list",
       "<event type=\"backupFileList\"><backupFileList bucketId=\"7\" backupJobId=\"8\" /></event>",
       {"backupFileList 7 8 0 search(0) deleted(7,8)"}},
      {"unknown types are skipped",
       "<event type=\"newThing\">x</event><event>y</event><event type=\"unmapDrive\">/m</event>",
       {"unmapDrive /m"}},
      {"any element name", "<record type=\"debugPrint\">z</record>", {"debugPrint z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventLine monitor;
    KDManagerProxy proxy(&monitor);
    // True means that at least one event was queued. Skipped records do not count, but each case
    // here has one that is known, so true is expected throughout.
    EXPECT_EQ(ParseRecords(proxy, c.records), !c.lines.empty());
    proxy.ReplayEvents();
    EXPECT_EQ(monitor.Lines(), c.lines);
  }
}

TEST(EventReplayTest, AnExceptionWithoutOneOfItsPartsEndsTheReply) {
  const std::string exceptionForm = std::string(KDEventRecords::Exception(1, KD_EXCEPTION(xFailed), "d").View());
  const std::string type = "<type>1</type>";
  // The record is the type, the exception and the description in a row. Cutting the 14 characters
  // of "<type>1</type>" from the front and everything from "<description>" on leaves the middle
  // part, from which the cases build payloads lacking one part each.
  const std::string form = exceptionForm.substr(type.size(), exceptionForm.find("<description>") - type.size());
  struct Case {
    const char* missing;
    std::string payload;
  };
  const Case cases[] = {
      {"type", form + "<description>d</description>"},
      {"exception", type + "<description>d</description>"},
      {"description", type + form},
  };
  RecordingEvents log;
  SetApplicationEventsSink(&log);
  const int level = DebugLevel();
  SetDebugLevel(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // One log serves all cases, and exactly one line is expected from each.
    log.Clear();
    EventLine monitor;
    KDManagerProxy proxy(&monitor);
    // Still true, because "before" was queued ahead of the broken record. That record throws
    // nothing, but the parse stops there, so "after" is never queued and the monitor sees one
    // line.
    EXPECT_TRUE(ParseRecords(proxy, "<event type=\"debugPrint\">before</event><event type=\"exception\">" + c.payload +
                                        "</event><event type=\"debugPrint\">after</event>"));
    proxy.ReplayEvents();
    EXPECT_EQ(monitor.Lines(), std::vector<std::string>{"debugPrint before"});
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("Invalid exception from service; ") + c.missing + " missing."),
              std::string::npos)
        << lines[0];
  }
  SetDebugLevel(level);
  // Reset before log is destroyed, as the global sink points to it.
  SetApplicationEventsSink(nullptr);
}

// A monitor whose handlers fail or call back into the replay.
class TroubledMonitor : public EventLine {
 public:
  // Set after construction, because the proxy needs the monitor first.
  KDManagerProxy* proxy = nullptr;
  void OnUnmapDrive(const CStr& path) override {
    // Noted before the throw, so the test can tell that the handler ran.
    EventLine::OnUnmapDrive(path);
    KD_THROW(xFailed, "handler failed");
  }
  void OnShowConfiguration(int sc) override {
    EventLine::OnShowConfiguration(sc);
    // The events still queued are left to the replay that is already running.
    proxy->ReplayEvents();  // returns at once
  }
};

TEST(EventReplayTest, AFailingHandlerIsReportedAndACallBackReturnsAtOnce) {
  TroubledMonitor monitor;
  KDManagerProxy proxy(&monitor);
  monitor.proxy = &proxy;
  RecordingEvents log;
  SetApplicationEventsSink(&log);
  ParseRecords(proxy,
               "<event type=\"unmapDrive\">/a</event><event type=\"showConfiguration\"><configuration sc=\"0\" />"
               "</event><event type=\"debugPrint\">last</event>");
  proxy.ReplayEvents();
  SetApplicationEventsSink(nullptr);
  // The exception from the first handler stays inside the replay: the two later events are still
  // delivered, in order.
  EXPECT_EQ(monitor.Lines(), (std::vector<std::string>{"unmapDrive /a", "showConfiguration 0", "debugPrint last"}));
  const std::vector<RecordingEvents::Report> reports = log.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The thrown text is reported as the details, under the general message "Error".
  EXPECT_EQ(reports[0].message, "Error");
  EXPECT_EQ(reports[0].details, "handler failed");
  // The event whose handler failed is gone as well and would not be replayed again.
  EXPECT_EQ(proxy.ReceivedCount(), 0u);
}

TEST(EventReplayTest, AnInvalidSearchListFailsTheParseAndKeepsTheEventsBeforeIt) {
  EventLine monitor;
  KDManagerProxy proxy(&monitor);
  // Caught by hand to check the code; if ParseRecords returns normally, ADD_FAILURE fails the
  // test.
  try {
    ParseRecords(proxy,
                 "<event type=\"debugPrint\">kept</event><event type=\"backupFileList\"><backupFileList>"
                 "<backupThreadSearchData><fileList><file localPath=\"5\" /></fileList></backupThreadSearchData>"
                 "</backupFileList></event>");
    ADD_FAILURE() << "no exception";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xXMLParseFailed);
  }
  // Unlike an exception record lacking a part, this one throws out of the parse, yet what was
  // queued before it stays in the proxy and can be replayed.
  proxy.ReplayEvents();
  EXPECT_EQ(monitor.Lines(), std::vector<std::string>{"debugPrint kept"});
}

}  // namespace
