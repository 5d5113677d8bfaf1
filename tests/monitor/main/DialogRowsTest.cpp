// The rules of the log viewer's and the backup preview's lists, without windows: cell
// texts, row order, hiding unchanged files, the preview summary and the cleanup texts.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "monitor/main/BackupPreviewRows.h"
#include "monitor/main/LogViewerRows.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Checks the texts and the ordering behind the log viewer, preview and cleanup lists by calling
// the row functions directly. The log tests pass single records to the cell functions and compare
// the strings. The preview tests share a fixture in which PreviewRows joins a search result with a
// list of deleted entries; SetData fills the rows, and sorting, hiding and reading cells come
// after it.
constexpr int64_t kMB = 1024 * 1024;
constexpr int64_t kGB = 1024 * kMB;

TEST(LogViewerRows, OperationCells) {
  struct Case {
    int opType;
    int64_t size, sent;
    int column;
    const char* text;
  };
  // Column 1 is the operation, 3 the size, and 7 lies past the last column. An unknown operation
  // type such as 99 gives an empty cell, but an unknown column gives a text. A write that sent
  // nothing still shows "(0 bytes)", while a delete of size 0 shows no size at all.
  const Case cases[] = {
      {1, 10 * kMB, 2 * kMB, 3, "10 MB (2 MB)"},  // a partly sent write shows what went out
      {1, 10 * kMB, 10 * kMB, 3, "10 MB"},
      {1, 10 * kMB, 0, 3, "10 MB (0 bytes)"},
      {0, 10 * kMB, 2 * kMB, 3, "10 MB"},  // only writes show the sent amount
      {2, 0, 0, 3, ""},
      {1, 0, 0, 1, "Upload"},
      {2, 0, 0, 1, "Delete File"},
      {99, 0, 0, 1, ""},
      {1, 0, 0, 7, "Unknown col"},
  };
  for (const Case& c : cases) {
    OperationInfoList list;
    // The start time of -1 means unknown and is expected as an empty cell below.
    OperationInfo* line = list.AddEntry(c.opType, "disk", "/a/b", c.size, c.sent, -1, 90061, "OK", "");
    EXPECT_EQ(std::string(OperationCellText(*line, c.column).c_str()), c.text) << c.opType << " " << c.column;
    EXPECT_EQ(std::string(OperationCellText(*line, 4).c_str()), "25:01:01");  // hours not folded into days
    EXPECT_EQ(std::string(OperationCellText(*line, 0).c_str()), "");          // unknown time
  }
}

TEST(LogViewerRows, BackupCells) {
  BackupLog entry;
  entry.duration = 59;
  entry.totalFileCount = 12;
  // A size of zero is shown as an empty cell, while a count of zero is shown as "0"; the expected
  // cells hold both.
  entry.totalBackupSize = 0;
  entry.backupFileSize = 3 * kMB;
  entry.result = "SUCCESS";
  entry.jobName = "Documents";
  std::vector<std::string> cells;
  // Starts at 1 because column 0 is the start time, which this entry does not set.
  for (int c = 1; c < kBackupListColumnCount; c++) cells.push_back(BackupLogCellText(entry, c).c_str());
  EXPECT_THAT(cells, ElementsAre("00:00:59", "12", "", "0", "3 MB", "0", "Success", "Documents"));
}

// Results read as words, never as the service's codes; a code stays under Details.
TEST(LogViewerRows, ResultsAreWordsAndCodesStayInTheDetails) {
  struct Case {
    const char* result;
    const char* details;
    const char* shown;
    const char* shownDetails;
  };
  // A known code becomes its phrase and an unknown one becomes "Failed". The code itself moves to
  // the details, in brackets after the text there or alone if there is none. The service's words
  // in capitals get a readable form, and "*" is shown as nothing, like an empty result.
  const Case cases[] = {
      {"OK", "", "OK", ""},
      {"xConnectFailed", "Connection refused", "Could not connect", "Connection refused (xConnectFailed)"},
      {"xFileNotFound", "", "File not found", "xFileNotFound"},
      {"xSomethingNew", "It broke", "Failed", "It broke (xSomethingNew)"},
      {"COMPLETE", "", "Complete", ""},
      {"COMPLETE WITH ERRORS", "", "Complete with errors", ""},
      {"TIME LIMIT EXCEEDED", "", "Time limit exceeded", ""},
      {"RESTORE CANCELED", "", "Restore canceled", ""},
      {"CLEANUP", "", "Cleanup complete", ""},
      {"*", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    OperationInfoList list;
    OperationInfo* line = list.AddEntry(1, "disk", "/a/b", 0, 0, -1, 1, c.result, c.details);
    EXPECT_STREQ(OperationCellText(*line, 5).c_str(), c.shown);
    EXPECT_STREQ(OperationCellText(*line, 6).c_str(), c.shownDetails);
    BackupLog entry;
    entry.result = c.result;
    // The history's result column has to use the same wording as the operation list, so each case
    // is checked in both.
    EXPECT_STREQ(BackupLogCellText(entry, 7).c_str(), c.shown);
  }
}

// A search result and a deleted-file list with every kind of row.
struct PreviewFixture : ::testing::Test {
  // Six found files and two deleted entries give seven rows, because the companion file is never
  // listed. The folder ending in '/' and the status 9, which has no name, are there for their edge
  // cases.
  PreviewFixture() {
    search.AddFoundFile("/home/u/docs", "docs", "b.txt", 10, 0, 0, kPreviewStatusNew);
    search.AddFoundFile("/home/u/docs", "docs", "A.txt", 3 * kGB, 0, 0, kPreviewStatusUpdated);
    search.AddFoundFile("/home/u/pics", "pics", "c.jpg", 5 * kGB, 0, 0, kPreviewStatusUnchanged);
    search.AddFoundFile("/home/u/pics/", "pics", "z.jpg", 7, 0, 0, kPreviewStatusUnknown);
    search.AddFoundFile("/home/u", "", "fork", 1, 0, 0, kPreviewStatusCompanion);
    search.AddFoundFile("/home/u", "x", "odd", 8, 0, 0, 9);
    deleted.Add("docs/old.txt", false);
    deleted.Add("gone", true);
  }
  // The Remote Path cells of the shown rows, in order.
  std::vector<std::string> Order() const {
    std::vector<std::string> order;
    for (int i = 0; i < rows.Count(); i++) order.push_back(PreviewCellText(*rows.Row(i), 3).c_str());
    return order;
  }

  // The rows are given pointers to these two, which are declared before rows and so outlive it.
  BackupThreadSearchData search;
  DeletedFileList deleted;
  PreviewRows rows;
};

TEST_F(PreviewFixture, SortOrders) {
  struct Case {
    // The previous sort column decides between rows that are equal in the current one.
    int column, previous;
    bool ascending;
    std::vector<std::string> order;
  };
  // Folders are compared before names: "gone" has no remote folder and comes ahead of docs, and by
  // local path /home/u/odd comes before /home/u/docs/A.txt because its folder /home/u is the
  // shorter one. Statuses have an order of their own, neither alphabetical nor that of the codes:
  // deleted, unchanged, updated, new, unknown, then a status without a name. Descending turns the
  // whole list round, ties and deleted entries included.
  const Case cases[] = {
      // the initial order: remote folder, then name, without regard to case
      {3, 2, true, {"gone", "docs/A.txt", "docs/b.txt", "docs/old.txt", "pics/c.jpg", "pics/z.jpg", "x/odd"}},
      {3, 2, false, {"x/odd", "pics/z.jpg", "pics/c.jpg", "docs/old.txt", "docs/b.txt", "docs/A.txt", "gone"}},
      // by size: deleted entries first (ordered by the previous column), 5 GB after 3 GB and 10 bytes
      {1, 3, true, {"gone", "docs/old.txt", "pics/z.jpg", "x/odd", "docs/b.txt", "docs/A.txt", "pics/c.jpg"}},
      // by status, equal statuses by remote path
      {2, 3, true, {"gone", "docs/old.txt", "pics/c.jpg", "docs/A.txt", "docs/b.txt", "pics/z.jpg", "x/odd"}},
      {2, 3, false, {"x/odd", "pics/z.jpg", "docs/b.txt", "docs/A.txt", "pics/c.jpg", "docs/old.txt", "gone"}},
      // by local path: found files first, deleted entries by the previous column
      {0, 3, true, {"x/odd", "docs/A.txt", "docs/b.txt", "pics/c.jpg", "pics/z.jpg", "gone", "docs/old.txt"}},
  };
  for (const Case& c : cases) {
    ListSortState sort{c.column, c.previous, c.ascending};
    rows.SetData(&search, &deleted, sort);
    EXPECT_THAT(Order(), ElementsAreArray(c.order)) << c.column << (c.ascending ? " up" : " down");
  }
}

TEST_F(PreviewFixture, AnUnknownSortColumnIsRefused) {
  rows.SetData(&search, &deleted, ListSortState{3, 2, true});
  try {
    // The preview's columns run from 0 to 3, so 4 is the first one out of range. Sort must throw
    // rather than ignore it.
    rows.Sort(ListSortState{4, 3, true});
    FAIL() << "sorted by column 4";
  } catch (const KDException& e) {
    EXPECT_EQ(e.code, xUnknownColumn);
    EXPECT_STREQ(e.errorDetails.c_str(), "Unexpected sort column");
  }
}

TEST_F(PreviewFixture, CellsAndColours) {
  rows.SetData(&search, &deleted, ListSortState{3, 2, true});
  struct Row {
    std::string local, size, status;
    PreviewColour colour;
  };
  std::vector<Row> shown;
  for (int i = 0; i < rows.Count(); i++) {
    const PreviewRow& r = *rows.Row(i);
    shown.push_back({PreviewCellText(r, 0).c_str(), PreviewCellText(r, 1).c_str(), PreviewCellText(r, 2).c_str(),
                     StatusOfRow(r).colour});
  }
  // A deleted entry has neither a local path nor a size. The status 9 gives an empty text and the
  // same black as "Unknown".
  const std::vector<Row> expected = {
      {"", "", "Deleted", {255, 0, 0}},
      {"/home/u/docs/A.txt", "3 GB", "Updated", {255, 0, 255}},
      {"/home/u/docs/b.txt", "10 bytes", "New", {35, 142, 35}},
      {"", "", "Deleted", {255, 0, 0}},
      {"/home/u/pics/c.jpg", "5 GB", "Unchanged", {128, 128, 128}},
      {"/home/u/pics/z.jpg", "7 bytes", "Unknown", {0, 0, 0}},  // no second '/' after a folder ending in one
      {"/home/u/odd", "8 bytes", "", {0, 0, 0}},
  };
  // This has to stop the test on a mismatch, because the loop uses one index for both vectors.
  ASSERT_EQ(shown.size(), expected.size());
  for (size_t i = 0; i < shown.size(); i++) {
    EXPECT_EQ(shown[i].local, expected[i].local) << i;
    EXPECT_EQ(shown[i].size, expected[i].size) << i;
    EXPECT_EQ(shown[i].status, expected[i].status) << i;
    EXPECT_EQ(shown[i].colour, expected[i].colour) << i;
  }
}

TEST_F(PreviewFixture, HidingUnchangedFilesAndBringingThemBackInTheCurrentOrder) {
  ListSortState sort{3, 2, true};
  rows.SetData(&search, &deleted, sort);
  rows.HideUnchanged(true, sort);
  // The hidden row is pics/c.jpg, which leaves 6 of the 7.
  EXPECT_EQ(rows.HiddenCount(), 1);
  EXPECT_THAT(Order(), ElementsAre("gone", "docs/A.txt", "docs/b.txt", "docs/old.txt", "pics/z.jpg", "x/odd"));
  rows.HideUnchanged(true, sort);  // already hidden: nothing
  EXPECT_EQ(rows.Count(), 6);
  // The click makes size the ascending sort column and keeps the remote path as the tie breaker,
  // which is the {1, 3, true} case of SortOrders.
  sort.Click(1);  // by size while hidden
  rows.Sort(sort);
  // The returning row must take its place in the order given here, not the one it was hidden in:
  // c.jpg, the largest at 5 GB, comes back at the end.
  rows.HideUnchanged(false, sort);
  EXPECT_EQ(rows.HiddenCount(), 0);
  EXPECT_THAT(Order(),
              ElementsAre("gone", "docs/old.txt", "pics/z.jpg", "x/odd", "docs/b.txt", "docs/A.txt", "pics/c.jpg"));
  rows.HideUnchanged(true, sort);
  EXPECT_EQ(rows.Count(), 6);
}

TEST_F(PreviewFixture, SummaryCountsTheSearchNotTheRows) {
  const PreviewSummary s = SummarizePreview(&search, &deleted);
  EXPECT_EQ(s.unchanged, 1);
  // b.txt adds 10 bytes and A.txt 3 GB. The unchanged 5 GB, the unknown 7 bytes, the companion and
  // the status 9 file add nothing, though some of them have rows.
  EXPECT_EQ(s.transferBytes, 3 * kGB + 10);  // new and updated only
  EXPECT_STREQ(PreviewSummaryText(s).c_str(), "2 deleted, 1 new, 1 updated, 3 GB total.");
  // A missing search result or deleted list counts as empty.
  EXPECT_STREQ(PreviewSummaryText(SummarizePreview(nullptr, nullptr)).c_str(),
               "0 deleted, 0 new, 0 updated, 0 bytes total.");
}

TEST(CleanupTexts, CountsAndLines) {
  DeletedFileList list;
  list.Add("a.txt", false);
  list.Add("dir", true);
  list.Add("b.txt", false);
  list.Add("c.txt", false);
  // Files and folders are counted apart, and each noun follows its own count: three files, one
  // folder.
  EXPECT_STREQ(CleanupCountText(list).c_str(), "3 files and 1 folder were found that are no longer present locally.");
  std::vector<std::string> lines;
  for (const CStr& l : CleanupPreviewLines(list)) lines.push_back(l.c_str());
  // The entries keep the order in which they were added; a folder is marked, not moved to a group
  // of its own.
  EXPECT_THAT(lines, ElementsAre("a.txt", "dir (directory)", "b.txt", "c.txt"));
}

}  // namespace
