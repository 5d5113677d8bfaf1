// kd-test-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/vocabulary/ActiveOperation.h"
#include "disk/vocabulary/OperationReport.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/text/KestrelNumbers.h"
#include "foundation/xml/KXMLDocument.h"
#include "foundation/xml/KXMLElement.h"
#include "tests/support/CatchKD.h"
#include "tests/support/GuardedThread.h"

namespace {

// Copies the bytes into a std::string, so the result stays valid once the CStr is gone; Serialized
// depends on this, as its CStr is a local.
std::string Text(const CStr& s) { return std::string(s.View()); }

// Reads a report from the text of one XML-RPC value's content.
void ReadInto(OperationReport& report, const std::string& content) {
  KXMLDocument doc;
  const std::string xml = "<value>" + content + "</value>";
  // A failed ASSERT returns from this helper alone and the calling test runs on, so the failing
  // XML is printed here.
  ASSERT_EQ(doc.Parse(xml.c_str(), false), 1) << xml;
  // Deserialize reports a bad form by throwing, and the exception passes through to the caller;
  // the malformed cases catch it there.
  report.Deserialize(*doc.Root());
}

std::string Serialized(const OperationReport& report) {
  CStr out;
  report.Serialize(out);
  return Text(out);
}

TEST(OperationTypes, TableHasThe33RowsInOrder) {
  EXPECT_EQ(sizeof OperationTypeTable / sizeof OperationTypeTable[0], 33u);
  const struct {
    int code;
    const char* name;
    const char* text;
    int flags;
  } rows[] = {
      {CopyFile, "CopyFile", "Copy", 6},
      {Write, "Write", "Upload", 6},
      {GetDirectoryListing, "GetDirectoryListing", "Listing directory contents", 1},
      {None, "None", "None", 1},
      {BackupSearch, "BackupSearch", "Backup Search", 2},
      {DeleteBucket, "DeleteBucket", "Delete Online Disk", 1},
      {CompressBackupDB, "CompressBackupDB", "Compressing backup database", 10},
      {VerifyDB, "VerifyDB", "Verifying backup database", 9},
      {CleanupChunkValidate, "CleanupChunkValidate", "Validating Backup Vault Chunks", 9},
  };
  for (const auto& r : rows) {
    const OperationTypeInfo* info = FindOperationType(r.code);
    // Ends the test before a null row would be dereferenced below.
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, r.name);
    EXPECT_STREQ(info->displayText, r.text);
    EXPECT_EQ(info->flags, r.flags) << r.name;
  }
  // The set drops duplicates, so a size equal to the row count proves that no two rows share a
  // name.
  std::set<std::string> names;
  for (const OperationTypeInfo& info : OperationTypeTable) {
    names.insert(info.name);
    // Items are counted exactly where bytes are not.
    EXPECT_EQ((info.flags & kOpCountsItems) != 0, (info.flags & kOpCountsBytes) == 0) << info.name;
  }
  EXPECT_EQ(names.size(), 33u);
  // The lookup has to answer null for codes just outside the table: -1 lies before the first row,
  // and 33 equals the row count.
  EXPECT_EQ(FindOperationType(-1), nullptr);
  EXPECT_EQ(FindOperationType(33), nullptr);
}

// ---- reports ----

TEST(OperationReportForm, EmptyReportIsAStructWithAnEmptyArray) {
  OperationReport report;
  // Compared as exact text because the form is a wire format. The 64-bit extraSize travels as a
  // string with the prefix _i8: while extraOperations is a plain int, and the entries array is
  // written even when it has no elements.
  EXPECT_EQ(Serialized(report),
            "<struct><member><name>extraOperations</name><value><int>0</int></value></member>"
            "<member><name>extraSize</name><value><string>_i8:0</string></value></member>"
            "<member><name>entries</name><value><array><data></data></array></value></member></struct>");
}

TEST(OperationReportForm, EntriesRoundTrip) {
  OperationReport report;
  // The entries cover the edges: values beyond 32 bits, characters that XML reserves, a null path,
  // a negative progress, the largest int and a two-byte UTF-8 character. The last argument is the
  // one that comes back as totalProgress.
  report.AddEntry(Write, 17, "/a & b/<c>'d'.txt", 6000000000LL, 12, 3000000000LL);
  report.AddEntry(BlockBackupUpload, 0, nullptr, 0, 0, -1);
  report.AddEntry(ChkDsk, 2147483647, "/caf\xc3\xa9", 5, 2147483647, 4);
  report.extraOperations = 3;
  report.extraSize = 1LL << 40;
  const std::string form = Serialized(report);
  // The ampersand, the opening angle bracket and the apostrophes are written as entities, while
  // the closing angle bracket stays as it is.
  EXPECT_NE(form.find("<string>/a &amp; b/&lt;c>&apos;d&apos;.txt</string>"), std::string::npos) << form;
  EXPECT_NE(form.find("<member><name>totalProgress</name><value><string>_i8:3000000000</string>"), std::string::npos);

  OperationReport back;
  ReadInto(back, form);
  EXPECT_EQ(back.extraOperations, 3);
  EXPECT_EQ(back.extraSize, 1LL << 40);
  // Must hold before the loop below: it steps through both lists but tests b alone, so an extra
  // entry in back would leave a null.
  ASSERT_EQ(back.Count(), 3);
  const OperationReportEntry* a = report.First();
  for (const OperationReportEntry* b = back.First(); b; b = OperationReport::Next(b), a = OperationReport::Next(a)) {
    EXPECT_EQ(b->opType, a->opType);
    EXPECT_EQ(b->operationID, a->operationID);
    EXPECT_STREQ(b->path, a->path);
    EXPECT_EQ(b->elapsedTime, a->elapsedTime);
    EXPECT_EQ(b->totalProgress, a->totalProgress);
    EXPECT_EQ(b->maxProgress, a->maxProgress);
  }
  // Reading again appends.
  ReadInto(back, form);
  EXPECT_EQ(back.Count(), 6);
}

TEST(OperationReportForm, ReadingToleratesMissingAndUnknownMembers) {
  OperationReport report;
  // Members named future and other are skipped. The operation type comes as i4, which is read like
  // int, and what the entry leaves out ends as an empty path or a zero.
  ReadInto(report,
           "<struct><member><name>future</name><value><int>1</int></value></member>"
           "<member><name>entries</name><value><array><data><value><struct>"
           "<member><name>opType</name><value><i4>5</i4></value></member>"
           "<member><name>other</name><value><boolean>1</boolean></value></member>"
           "</struct></value></data></array></value></member></struct>");
  ASSERT_EQ(report.Count(), 1);
  EXPECT_EQ(report.First()->opType, Read);
  EXPECT_STREQ(report.First()->path, "");
  EXPECT_EQ(report.First()->maxProgress, 0);
  EXPECT_EQ(report.extraOperations, 0);
}

TEST(OperationReportForm, MalformedReportsAreRefused) {
  // A good entry to put ahead of a bad element, showing that entries finished before the fault
  // stay in the report.
  const std::string entry =
      "<value><struct><member><name>path</name><value><string>/kept</string></value></member></struct></value>";
  // Broken structure gives xXMLParseFailed; an outer value that is not a struct, or a member of
  // the wrong type, gives xNotSupported. An entry that fails halfway is not added, hence 0 kept
  // for the entry member without value.
  const struct {
    const char* what;
    std::string content;
    int code;
    int kept;  // entries read before the fault
  } cases[] = {
      {"no struct", "<array><data></data></array>", xNotSupported, 0},
      {"member without value", "<struct><member><name>extraSize</name></member></struct>", xXMLParseFailed, 0},
      {"member without name", "<struct><member><value><int>1</int></value></member></struct>", xXMLParseFailed, 0},
      {"entries without array", "<struct><member><name>entries</name><value><int>1</int></value></member></struct>",
       xXMLParseFailed, 0},
      {"element that is not a struct",
       "<struct><member><name>entries</name><value><array><data>" + entry +
           "<value><int>1</int></value></data></array></value></member></struct>",
       xXMLParseFailed, 1},
      {"entry member without value",
       "<struct><member><name>entries</name><value><array><data><value><struct><member><name>path</name>"
       "</member></struct></value></data></array></value></member></struct>",
       xXMLParseFailed, 0},
      {"wrong type", "<struct><member><name>extraOperations</name><value><string>x</string></value></member></struct>",
       xNotSupported, 0},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda so that its entries can still be counted after the exception.
    OperationReport report;
    EXPECT_EQ(CatchKD([&] { ReadInto(report, c.content); }).code, c.code) << c.what;
    EXPECT_EQ(report.Count(), c.kept) << c.what;
  }
}

// ---- running operations ----

TEST(ActiveOperations, ProgressAndPhases) {
  ActiveOperationList list;
  // Taken before the operation exists, so the time since then covers its whole life and bounds its
  // elapsed time from above.
  int64_t began = GetCurrentTime();
  ActiveOperation op(&list, Write, "/f");
  EXPECT_EQ(list.Count(), 1);
  op.SetProgress(10, 100);
  // A maximum of -1 leaves the earlier one in place. The pairs run 10/100, 15/100, then 20/200
  // with a new maximum, and 1/200 after SetProgress replaces the count.
  op.AddProgress(5, -1);
  EXPECT_EQ(op.GetProgress(), 15);
  EXPECT_EQ(op.GetMaxProgress(), 100);
  op.AddProgress(5, 200);
  EXPECT_EQ(op.GetMaxProgress(), 200);
  op.SetProgress(1, -1);
  EXPECT_EQ(op.GetMaxProgress(), 200);
  EXPECT_LE(int64_t(op.GetElapsedTime()), GetCurrentTime() - began);  // counted from its start

  const int firstID = op.GetOperationID();
  // Starts the hasher, so that finding it not started after Restart shows a real reset.
  op.Hasher().Update("abc", 3);
  began = GetCurrentTime();
  // Restart turns the same object into a new phase: new type, higher ID, fresh hasher and start
  // time. The progress is carried over, so it still reads 1 below.
  op.Restart(WriteUpdate);
  EXPECT_EQ(op.GetOpType(), WriteUpdate);
  EXPECT_GT(op.GetOperationID(), firstID);
  EXPECT_FALSE(op.Hasher().IsStarted());
  EXPECT_LE(int64_t(op.GetElapsedTime()), GetCurrentTime() - began);  // counted from the restart
  EXPECT_EQ(op.GetProgress(), 1);
}

TEST(ActiveOperations, ListReportsAndCancelsRegisteredOperations) {
  ActiveOperationList list;
  // Outlives the inner block, so the entries can be read after the operations are destroyed.
  OperationReport report;
  {
    ActiveOperation a(&list, Read, "/a");
    // With a null list the operation is not registered: it keeps its own progress, but reports,
    // and Cancel with -1, pass it by.
    ActiveOperation untracked(nullptr, Write, "/hidden");
    ActiveOperation b(&list, Write, "/b");
    a.SetProgress(3, 9);
    untracked.AddProgress(7, 7);  // counts all the same
    EXPECT_EQ(untracked.GetProgress(), 7);
    EXPECT_TRUE(list.IsBusy());
    list.AddToReport(report);
    ASSERT_EQ(report.Count(), 2);
    EXPECT_STREQ(report.First()->path, "/a");
    EXPECT_EQ(report.First()->operationID, a.GetOperationID());
    EXPECT_EQ(report.First()->totalProgress, 3);
    EXPECT_EQ(report.First()->maxProgress, 9);
    EXPECT_STREQ(report.Last()->path, "/b");
    EXPECT_EQ(report.Last()->opType, Write);

    // Cancel returns how many listed operations it matched: 1 for this ID, 0 for an unknown one, 2
    // for -1, which means the whole list and counts b again although it is already cancelled.
    EXPECT_EQ(list.Cancel(b.GetOperationID()), 1);
    EXPECT_FALSE(a.IsCancelled());
    EXPECT_TRUE(b.IsCancelled());
    // Cancelling marks the operation, which stays listed; the work stops when its own code calls
    // CheckCancelled and that throws.
    EXPECT_EQ(CatchKD([&] { b.CheckCancelled(); }).code, xOperationAborted);
    EXPECT_EQ(list.Cancel(12345678), 0);
    EXPECT_EQ(list.Cancel(-1), 2);
    EXPECT_TRUE(a.IsCancelled());
    EXPECT_FALSE(untracked.IsCancelled());
  }
  // The entries are copies: the operations are gone, the report stands.
  EXPECT_FALSE(list.IsBusy());
  EXPECT_STREQ(report.Last()->path, "/b");
}

// Four threads keep registering, restarting and removing operations while this thread copies the
// list and cancels, so an entry built from a half-changed or destroyed operation would show up as
// a bad path or progress.
TEST(ActiveOperations, ReportsWhileOperationsStartAndEnd) {
  ActiveOperationList list;
  std::atomic<bool> stop{false};
  std::vector<GuardedThread> workers;
  for (int t = 0; t < 4; t++) {
    // The list and the stop flag are shared by reference and so must outlive the threads; t is
    // copied because the loop goes on changing it.
    workers.emplace_back([&list, &stop, t] {
      const std::string path = "/worker/" + std::to_string(t);
      while (!stop.load()) {
        ActiveOperation op(&list, Read, path.c_str());
        // At most 10 steps of 100 give 1000, the bound checked on the reported entries; Restart
        // adds nothing to it.
        for (int i = 0; i < 10 && !op.IsCancelled(); i++) op.AddProgress(100, 1000);
        if (op.IsCancelled()) op.Restart(Write);
      }
    });
  }
  int reported = 0;
  // Limits the run to 20 seconds, so too few reported entries end in a failed check at the bottom
  // and not in an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; reported < 500 && std::chrono::steady_clock::now() < deadline; i++) {
    // A new report for each pass, since AddToReport appends and older entries would be counted
    // again.
    OperationReport report;
    list.AddToReport(report);
    for (const OperationReportEntry* e = report.First(); e; e = OperationReport::Next(e)) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix. The loop uses EXPECT, as a failed ASSERT would leave the test before the workers
      // are stopped and joined.
      EXPECT_EQ(std::string(e->path).rfind("/worker/", 0), 0u);
      EXPECT_LE(e->totalProgress, 1000);
    }
    reported += report.Count();
    // Cancels everything on passes 0, 10, 20 and so on, which sends workers through the Restart
    // branch while reports are being taken.
    if (i % 10 == 0) list.Cancel(-1);
  }
  // Has to come before the joins, because the workers loop until they see it. Once they are
  // joined, their operations are destroyed and the list must be empty.
  stop = true;
  for (GuardedThread& w : workers) w.join();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_GE(reported, 500);
}

}  // namespace
