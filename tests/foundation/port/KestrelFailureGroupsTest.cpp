// One cause, one row: the failures of one operation grouped by their cause, each group one
// row of the monitor's list (replaced as its count grows) and one journal line at the end.
// A restore into a folder its owner may not make once gave 222 rows and 1,571 journal
// lines for that one cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelFailureGroups.h"
#include "foundation/port/KestrelLog.h"
#include "tests/support/RecordingEvents.h"

namespace {

// What the service host's journal receives.
std::mutex g_journalLock;
std::vector<std::pair<int, std::string>> g_journal;
void RecordJournal(int type, const KDException&, const CStr& message) {
  std::lock_guard<std::mutex> guard(g_journalLock);
  g_journal.emplace_back(type, std::string(message.View()));
}

class FailureGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetApplicationEventsSink(&events_);
    SetServiceExceptionReporter(&RecordJournal);
    std::lock_guard<std::mutex> guard(g_journalLock);
    g_journal.clear();
  }
  void TearDown() override {
    SetServiceExceptionReporter(nullptr);
    SetApplicationEventsSink(nullptr);
  }
  RecordingEvents events_;
};

KDException Refused(const std::string& folder) {
  return KD_EXCEPTION(xAccessDenied, "Unable to make the folder %s: Permission denied (13)", folder.c_str());
}

TEST_F(FailureGroupsTest, ManyFailuresOfOneCauseAreOneRowAndOneJournalLine) {
  {
    KestrelFailureGroups failures("restore", "file", "files", kReportError);
    for (int i = 0; i < 222; i++) {
      const std::string folder = "/srv/restored/dir" + std::to_string(i % 7);
      failures.Add(Refused(folder), CStr((folder + "/file" + std::to_string(i)).c_str()));
    }
    // Another cause: its own row.
    failures.Add(KD_EXCEPTION(xInvalidBlockData, "The block at 0 of chunk 5 of \"a.bin\" cannot be read"),
                 "/srv/restored/a.bin");
    EXPECT_EQ(failures.Causes(), 2);
  }  // the end of the operation
  const std::vector<RecordingEvents::Report> reports = events_.Reports();
  // The refusals: at once, at 10 and 100, and at the end; the other cause at once and at the end.
  ASSERT_EQ(reports.size(), 6u);
  std::vector<int> rows;
  for (const RecordingEvents::Report& r : reports) {
    EXPECT_EQ(r.type, kReportError);
    EXPECT_GT(r.activityId, 0);
    if (std::find(rows.begin(), rows.end(), r.activityId) == rows.end()) rows.push_back(r.activityId);
  }
  EXPECT_EQ(rows.size(), 2u) << "one row per cause";
  EXPECT_EQ(reports[0].message, "Failed to restore file: /srv/restored/dir0/file0");
  EXPECT_EQ(reports[1].message,
            "Failed to restore 10 files: /srv/restored/dir0/file0, /srv/restored/dir1/file1, /srv/restored/dir2/file2 "
            "and 7 more");
  std::vector<std::string> finals;
  for (const RecordingEvents::Report& r : reports) finals.push_back(r.message);
  EXPECT_NE(std::find(finals.begin(), finals.end(),
                      "Failed to restore 222 files: /srv/restored/dir0/file0, /srv/restored/dir1/file1, "
                      "/srv/restored/dir2/file2 and 219 more"),
            finals.end());
  EXPECT_NE(std::find(finals.begin(), finals.end(), "Failed to restore file: /srv/restored/a.bin"), finals.end());
  // The journal: one line per cause, with its count.
  std::lock_guard<std::mutex> guard(g_journalLock);
  ASSERT_EQ(g_journal.size(), 2u);
  for (const auto& [type, message] : g_journal) EXPECT_EQ(type, kReportError | kReportOneLine) << message;
}

TEST_F(FailureGroupsTest, TheCauseLeavesPathsAndQuotedNamesOut) {
  const auto cause = [](const KDException& e) { return KestrelFailureGroups::CauseOf(e); };
  EXPECT_EQ(cause(Refused("/a/b")), cause(Refused("/somewhere/else")));
  EXPECT_EQ(cause(KD_EXCEPTION(xFileExists, "Cannot restore the folder /x/y: a file of that name is in the way")),
            cause(KD_EXCEPTION(xFileExists, "Cannot restore the folder /z: a file of that name is in the way")));
  EXPECT_EQ(cause(KD_EXCEPTION(xInvalidPath, "Refusing an entry named \"..\" into /a")),
            cause(KD_EXCEPTION(xInvalidPath, "Refusing an entry named \"x/y\" into /b")));
  // Another code or another reason is another cause.
  EXPECT_NE(cause(Refused("/a")),
            cause(KD_EXCEPTION(xFileOpenFailed, "Unable to make the folder /a: Permission denied (13)")));
  EXPECT_NE(cause(Refused("/a")),
            cause(KD_EXCEPTION(xAccessDenied, "Unable to make the folder /a: No space left on device (28)")));
}

}  // namespace
