// kd-test-labels: gui
// The log viewer, the backup preview and the backup cleanup dialogs on a display, each
// photographed; the log viewer reads through the recording fake.
#include <gmock/gmock.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include <string>
#include <vector>

#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/main/BackupCleanupDialog.h"
#include "monitor/main/BackupPreviewDialog.h"
#include "monitor/main/LogViewerDialog.h"
#include "monitor/settings/GenericConfiguration.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::ElementsAre;

// Opens the three dialogs on a real display, works them with simulated clicks, keys and list
// events, and checks what their lists, labels and buttons show. The log viewer gets its data from
// scripted logger answers, which the fixture sets before a test opens the window; the preview and
// cleanup dialogs are given lists built in the tests. Simulated mouse and key input arrives
// through the event loop, so the tests pump events until the expected state is there. The log
// viewer and the preview also leave their layout in a settings object, which has to outlive the
// window.
constexpr char kArea[] = "monitor-main";
constexpr int64_t kGB = 1024LL * 1024 * 1024;

ScriptedAnswer Document(const char* text) { return ScriptedAnswer::Return(text); }

// GetItemText also works for virtual lists, which produce their cells on request, so one helper
// serves both the log viewer and the preview.
std::vector<std::string> Row(wxListCtrl* list, long row) {
  std::vector<std::string> cells;
  for (int c = 0; c < list->GetColumnCount(); c++) cells.push_back(list->GetItemText(row, c).utf8_string());
  return cells;
}

// Selects one row alone; the list reports the selection as for a click.
void Select(wxListCtrl* list, long row) {
  // Clearing every row first makes the selection below a real change, so it is reported even for a
  // row that was selected before.
  for (long i = 0; i < list->GetItemCount(); i++) list->SetItemState(i, 0, wxLIST_STATE_SELECTED);
  list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

// Destroys a top-level window at the end of the scope, also when an assertion ends the test.
struct DestroyLater {
  // Refers to the test's own variable, so a test that closes the window itself sets that variable
  // to null and the destructor leaves the window alone. A copy of the pointer would go stale
  // there.
  wxWindow*& window;
  ~DestroyLater() {
    if (window) window->Destroy();
    // Destroy only schedules the deletion of a top-level window. Pumping here completes it before
    // the objects the window uses go out of scope.
    ProcessPendingEvents();
  }
};

bool HasEntry(const GenericConfiguration& settings, const char* name) {
  for (const KDMKeyValue& e : settings.Entries())
    if (std::string(e.name.c_str()) == name) return true;
  return false;
}

struct LogViewerTest : ::testing::Test {
  LogViewerTest() {
    // The handle 7 identifies the remote logger, and later calls are expected to carry it.
    service.Transport().Script("logger.Create",
                               ScriptedAnswer::Value([](KXRMethodResponse& r) { r.AddParam("objectHandle", 7); }));
    // The first run fills most columns but has a backup size of 0. The second is a cleanup with
    // the unknown start time -1, for the cells that stay empty.
    service.Transport().Script(
        "logger.LoadBackupLog",
        Document("<backupLog>"
                 "<entry backupID='5' startTime='1765800000' duration='90061' bucket='disk' totalFileCount='120' "
                 "totalBackupSize='3145728' backupFileCount='4' backupFileSize='0' errorCount='1' result='SUCCESS' "
                 "jobName='Documents' />"
                 "<entry backupID='6' startTime='-1' duration='61' bucket='disk' totalFileCount='0' "
                 "totalBackupSize='0' backupFileCount='0' backupFileSize='0' errorCount='0' result='CLEANUP' "
                 "jobName='' />"
                 "</backupLog>"));
    // This answer serves whichever run is asked for. A test that needs another one puts ScriptOnce
    // in front of it for a single call.
    service.Transport().Script(
        "logger.LoadBackupOperationLog",
        Document("<operationLog>"
                 "<info opType='18' bucket='disk' remotePath='/' fileSize='0' amountTransferred='0' startTime='-1' "
                 "duration='0' result='OK' details='' />"
                 "<info opType='1' bucket='disk' remotePath='/docs/a.txt' fileSize='10485760' "
                 "amountTransferred='2097152' startTime='1765800004' duration='3' result='OK' details='' />"
                 "<info opType='2' bucket='disk' remotePath='/docs/old.txt' fileSize='0' amountTransferred='0' "
                 "startTime='-1' duration='0' result='Failed' details='not found' />"
                 "</operationLog>"));
  }

  RecordingService service;
  GenericConfiguration settings;
};

TEST_F(LogViewerTest, HistoryAndTheSelectedRunNewestLineFirstThenCloseStoresTheLayout) {
  KDMLogViewerDialog* viewer = OpenLogViewer(nullptr, service.Proxy(), settings);
  ASSERT_NE(viewer, nullptr);
  // The guard refers to a wxWindow pointer variable, and the viewer's own pointer type cannot be
  // bound to that, hence this second variable.
  wxWindow* open = viewer;
  DestroyLater guard{open};
  // The flush comes first, so that log lines the service still holds in memory are in the history
  // it then loads.
  EXPECT_THAT(service.Transport().Methods(), ElementsAre("mgr.FlushLogs", "logger.Create", "logger.LoadBackupLog"));
  EXPECT_EQ(viewer->GetTitle(), "Kestrel Disk Server Edition Backup History");
  EXPECT_TRUE(viewer->IsShown());
  EXPECT_FALSE(viewer->IsModal());
  ASSERT_EQ(viewer->backupList->GetItemCount(), 2);
  EXPECT_EQ(Row(viewer->backupList, 1)[0], "");  // an unknown start time
  EXPECT_NE(Row(viewer->backupList, 0)[0], "");
  // 3145728 bytes are 3 MB, and the backup size of 0 leaves its cell empty. The start time is left
  // open because its text depends on the machine's time zone.
  EXPECT_THAT(Row(viewer->backupList, 0),
              ElementsAre(::testing::_, "25:01:01", "120", "3 MB", "4", "", "1", "Success", "Documents"));
  // Each history row carries its backupID as item data; the load below is expected to ask for 5,
  // the ID of row 0.
  EXPECT_EQ(viewer->backupList->GetItemData(1), 6);

  // Drops the calls made while opening, so that the count below covers the selection alone: one
  // selected row, one load.
  service.Transport().ClearCalls();
  Select(viewer->backupList, 0);
  ASSERT_EQ(viewer->operationsView->GetItemCount(), 3);
  auto loads = service.Transport().CallsOf("logger.LoadBackupOperationLog");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0].Int("objectHandle"), 7);
  EXPECT_EQ(loads[0].Int("backupJobID"), 5);
  // The answer lists the backup, the upload and the delete in that order, and the view turns them
  // round, so the delete comes first. Its unknown time and zero size are empty cells, but its zero
  // duration is still written out.
  EXPECT_THAT(Row(viewer->operationsView, 0),
              ElementsAre("", "Delete File", "/docs/old.txt", "", "00:00:00", "Failed", "not found"));
  EXPECT_THAT(Row(viewer->operationsView, 1),
              ElementsAre(::testing::Not(""), "Upload", "/docs/a.txt", "10 MB (2 MB)", "00:00:03", "OK", ""));
  EXPECT_EQ(Row(viewer->operationsView, 2)[1], "Backup");
  // Nothing saved: every text fits its column, and the history's columns fit the dialog.
  const auto fits = [](wxListCtrl* list, long row, int column) {
    const wxString text = wxString::FromUTF8(Row(list, row)[size_t(column)]);
    return list->GetTextExtent(text).x <= list->GetColumnWidth(column);
  };
  int columns = 0;
  for (int column = 0; column < viewer->backupList->GetColumnCount(); column++) {
    columns += viewer->backupList->GetColumnWidth(column);
    for (long row : {0, 1}) EXPECT_TRUE(fits(viewer->backupList, row, column)) << row << " " << column;
  }
  // A wider sum would need a horizontal scroll bar at the dialog's first size.
  EXPECT_LE(columns, viewer->backupList->GetClientSize().x);
  for (int column : {0, 3}) EXPECT_TRUE(fits(viewer->operationsView, 1, column)) << column;
  viewer->SetSize(900, 600);
  TakeScreenshot(viewer, kArea, "log-viewer");

  // A run without an operation log, and one whose log cannot be loaded: an empty list.
  service.Transport().ScriptOnce("logger.LoadBackupOperationLog", Document("<operationLog></operationLog>"));
  Select(viewer->backupList, 1);
  EXPECT_EQ(viewer->operationsView->GetItemCount(), 0);
  // Fills the list again, so that the empty list after the failed load must come from that load
  // and is not left over from the run before.
  Select(viewer->backupList, 0);
  ASSERT_EQ(viewer->operationsView->GetItemCount(), 3);
  service.Transport().ScriptOnce("logger.LoadBackupOperationLog", ScriptedAnswer::Fault(xFileNotFound, "gone"));
  Select(viewer->backupList, 1);
  EXPECT_EQ(viewer->operationsView->GetItemCount(), 0);

  // Closing also gets rid of the window, so the guard has to let go of it first.
  open = nullptr;
  viewer->Close();
  // The remote logger object must be released exactly once; that may come a little after the
  // window closes, so the test waits for it.
  EXPECT_TRUE(PumpUntil([&] { return service.Transport().Count("logger.Delete") == 1; }));
  for (const char* name :
       {"logviewer.size", "logviewer.position", "logviewer.backupview.cwidths", "logviewer.operationview.cwidths"})
    EXPECT_TRUE(HasEntry(settings, name)) << name;
}

TEST_F(LogViewerTest, EscapeClosesTheWindowAndStoresTheLayout) {
  KDMLogViewerDialog* viewer = OpenLogViewer(nullptr, service.Proxy(), settings);
  ASSERT_NE(viewer, nullptr);
  wxWindow* open = viewer;
  DestroyLater guard{open};
  // Simulated input goes to whatever is on the screen, so the window has to be there before the
  // first click.
  ASSERT_TRUE(PumpUntil([&] { return viewer->IsShownOnScreen(); }));
  // A simulated key goes to the window that has the focus. The list is therefore clicked, given
  // the focus and checked for it before Escape is sent.
  ClickAt(viewer->backupList, wxPoint(8, viewer->backupList->GetSize().y - 8));
  viewer->backupList->SetFocus();
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == viewer->backupList; }));
  wxUIActionSimulator keys;
  keys.Char(WXK_ESCAPE);
  // Looks among the open windows instead of asking the viewer, whose pointer may no longer be
  // valid once Escape has worked.
  const auto isOpen = [] {
    for (wxWindow* w : wxTopLevelWindows)
      if (dynamic_cast<KDMLogViewerDialog*>(w) && !w->IsBeingDeleted()) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil([&] { return !isOpen(); }));
  // Cleared only after the window is known to be closed; if the wait above fails, the guard still
  // destroys it.
  open = nullptr;
  EXPECT_TRUE(HasEntry(settings, "logviewer.size"));
}

TEST_F(LogViewerTest, AFailedOpeningIsShownOnlyForTheLinkAndLeavesNoWindow) {
  struct Case {
    ScriptedAnswer answer;
    bool shown;
  };
  // When the service cannot be reached the user is told in a box. A fault reported by the service
  // opens no box, and in both cases the caller gets null.
  const Case cases[] = {{ScriptedAnswer::Unreachable(), true}, {ScriptedAnswer::Fault(xAssertFailed, "broken"), false}};
  for (const Case& c : cases) {
    service.Transport().ScriptOnce("logger.LoadBackupLog", c.answer);
    KDMLogViewerDialog* viewer = nullptr;
    if (c.shown) {
      // The failure box is modal and opens inside OpenLogViewer, so its answer has to be set up
      // around the call.
      wxTEST_DIALOG(viewer = OpenLogViewer(nullptr, service.Proxy(), settings),
                    ExpectModalShot<wxDialog>(wxID_OK, kArea, "log-viewer-link-failure"));
    } else {
      viewer = OpenLogViewer(nullptr, service.Proxy(), settings);
    }
    EXPECT_EQ(viewer, nullptr);
    // A half-built viewer may still be waiting for its deferred deletion, so that is carried out
    // before the search for leftovers.
    ProcessPendingEvents();
    for (wxWindow* w : wxTopLevelWindows) EXPECT_EQ(dynamic_cast<KDMLogViewerDialog*>(w), nullptr);
  }
}

// A search result with new, updated, unchanged and unknown files, and two deleted entries.
struct PreviewData {
  // The last argument is the file's status: 2 new, 3 updated, 4 unchanged, 1 unknown and 0 a
  // companion file. Five of the six files can be listed, which with the two deleted entries makes
  // 7 rows, or 5 while unchanged files are hidden.
  PreviewData() {
    search.AddFoundFile("/home/u/docs", "docs", "report.odt", 48213, 0, 0, 2);
    search.AddFoundFile("/home/u/docs", "docs", "budget.ods", 3 * kGB, 0, 0, 3);
    search.AddFoundFile("/home/u/pics", "pics", "beach.jpg", 5 * kGB, 0, 0, 4);
    search.AddFoundFile("/home/u/pics", "pics", "cliffs.jpg", 912345, 0, 0, 4);
    search.AddFoundFile("/home/u/pics", "pics", "odd.raw", 10, 0, 0, 1);
    search.AddFoundFile("/home/u/pics", "pics", "._odd.raw", 10, 0, 0, 0);
    deleted.Add("docs/draft.odt", false);
    deleted.Add("old", true);
  }
  BackupThreadSearchData search;
  DeletedFileList deleted;
};

TEST(BackupPreview, ColouredRowsSummaryHideAndSort) {
  GenericConfiguration settings;
  PreviewData data;
  // Created with new because it is ended through Destroy, which deletes the window itself.
  auto* dialog = new KDMBackupPreviewDialog(nullptr, settings);
  wxWindow* open = dialog;
  DestroyLater guard{open};
  dialog->CreateControls(&data.search, &data.deleted);
  dialog->Show();
  KDMPreviewListBox* list = dialog->list;
  EXPECT_EQ(dialog->GetTitle(), "Backup Preview");
  EXPECT_TRUE(dialog->hideUnchanged->IsShown());
  EXPECT_TRUE(dialog->hideUnchanged->IsChecked());
  EXPECT_EQ(list->GetItemCount(), 5);  // the two unchanged files hidden, the companion never listed
  EXPECT_EQ(dialog->summary->GetLabel(), "2 deleted, 1 new, 1 updated, 3 GB total.");

  // A point near the top left corner hits the box itself rather than the space beside its label.
  ClickAt(dialog->hideUnchanged, wxPoint(8, 8));
  ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 7; }));
  EXPECT_EQ(dialog->summary->GetLabel(), "2 deleted, 1 new, 1 updated, 3 GB total.");  // from the search
  // By remote path: "old" (no folder), then docs, then pics.
  EXPECT_THAT(Row(list, 0), ElementsAre("", "", "Deleted", "old"));
  EXPECT_THAT(Row(list, 1), ElementsAre("/home/u/docs/budget.ods", "3 GB", "Updated", "docs/budget.ods"));
  // In row order: old, budget.ods, draft.odt, report.odt, beach.jpg, cliffs.jpg and odd.raw.
  const std::vector<wxColour> colours = {wxColour(255, 0, 0),   wxColour(255, 0, 255),   wxColour(255, 0, 0),
                                         wxColour(35, 142, 35), wxColour(128, 128, 128), wxColour(128, 128, 128),
                                         wxColour(0, 0, 0)};
  for (long i = 0; i < 7; i++) EXPECT_EQ(list->OnGetItemAttr(i)->GetTextColour(), colours[size_t(i)]) << i;
  dialog->SetSize(760, 360);
  TakeScreenshot(dialog, kArea, "backup-preview");

  // The event goes straight to the list and is handled before the call returns, so the new order
  // can be read without waiting.
  auto clickColumn = [&](int column) {
    wxListEvent event(wxEVT_LIST_COL_CLICK, list->GetId());
    event.SetEventObject(list);
    event.m_col = column;
    list->ProcessWindowEvent(event);
  };
  clickColumn(1);  // by size, ties by remote path
  // Holds the remote paths in size order, not the sizes: two entries without a size, then 10,
  // 48213 and 912345 bytes, 3 GB and 5 GB.
  std::vector<std::string> sizes;
  for (long i = 0; i < 7; i++) sizes.push_back(list->GetItemText(i, 3).utf8_string());
  EXPECT_THAT(sizes, ElementsAre("old", "docs/draft.odt", "pics/odd.raw", "docs/report.odt", "pics/cliffs.jpg",
                                 "docs/budget.ods", "pics/beach.jpg"));
  ClickAt(dialog->hideUnchanged, wxPoint(8, 8));
  ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 5; }));
  ClickAt(dialog->hideUnchanged, wxPoint(8, 8));
  ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 7; }));
  // The two deleted entries, 10 bytes and 48213 bytes fill rows 0 to 3, so the 912345 bytes of
  // cliffs.jpg belong in row 4. In path order that row would be beach.jpg.
  EXPECT_EQ(list->GetItemText(4, 3), "pics/cliffs.jpg");  // back in the size order

  open = nullptr;
  // The dialog is destroyed without being closed first, and its layout must be stored on this path
  // too.
  dialog->Destroy();
  ProcessPendingEvents();
  EXPECT_TRUE(HasEntry(settings, "backuppreview.size"));
  EXPECT_TRUE(HasEntry(settings, "backuppreview.prewviewList.cwidths"));
}

TEST(BackupPreview, WithoutUnchangedFilesTheHideBoxIsNotShown) {
  GenericConfiguration settings;
  BackupThreadSearchData search;
  search.AddFoundFile("/home/u", "", "new.txt", 5, 0, 0, 2);
  KDMBackupPreviewDialog dialog(nullptr, settings);
  // A null list of deleted entries is allowed and counts as none.
  dialog.CreateControls(&search, nullptr);
  EXPECT_FALSE(dialog.hideUnchanged->IsShown());
  EXPECT_EQ(dialog.list->GetItemCount(), 1);
  EXPECT_EQ(dialog.summary->GetLabel(), "0 deleted, 1 new, 0 updated, 5 bytes total.");
}

TEST(BackupPreview, TheSummaryShowsWholeBesideTheHideBox) {
  GenericConfiguration settings;
  BackupThreadSearchData search;
  // The unchanged file is what brings up the hide box, which then shares its line with the
  // summary.
  search.AddFoundFile("/home/u", "", "kept.txt", 3000, 0, 0, 4);
  search.AddFoundFile("/home/u", "", "new.txt", 1500, 0, 0, 2);
  search.AddFoundFile("/home/u", "", "changed.txt", 500, 0, 0, 3);
  DeletedFileList deleted;
  deleted.Add("gone.txt", false);
  KDMBackupPreviewDialog dialog(nullptr, settings);
  dialog.CreateControls(&search, &deleted);
  dialog.Show();
  ProcessPendingEvents();
  ASSERT_TRUE(dialog.hideUnchanged->IsShown());
  // 1500 and 500 bytes make 2000, and 2000 / 1024 is 1.95 KB; the 3000 unchanged bytes are not
  // counted.
  EXPECT_EQ(dialog.summary->GetLabel(), "1 deleted, 1 new, 1 updated, 1.95 KB total.");
  // The best size is the room the whole label needs; anything narrower would cut the text off.
  EXPECT_GE(dialog.summary->GetSize().x, dialog.summary->GetBestSize().x);
  EXPECT_GE(dialog.GetSize().x, 600);
}

TEST(BackupCleanup, ConfirmationEnablesOkAndThePreviewListsTheEntries) {
  DeletedFileList list;
  list.Add("docs/draft.odt", false);
  list.Add("old", true);
  list.Add("docs/notes.txt", false);
  list.Add("pics/tmp.png", false);
  KDMBackupCleanupDialog dialog(nullptr);
  dialog.CreateControls(list);
  dialog.Show();
  EXPECT_EQ(dialog.GetTitle(), "Backup Cleanup Confirmation");
  EXPECT_THAT(LabelsOf<wxStaticText>(&dialog),
              ::testing::Contains("3 files and 1 folder were found that are no longer present locally."));
  // The dialog starts on No with OK disabled, so entries can be cleaned up only after a deliberate
  // Yes.
  EXPECT_TRUE(dialog.no->GetValue());
  EXPECT_FALSE(dialog.ok->IsEnabled());
  ClickAt(dialog.yes, wxPoint(8, 8));
  EXPECT_TRUE(PumpUntil([&] { return dialog.ok->IsEnabled(); }));
  ClickAt(dialog.no, wxPoint(8, 8));
  EXPECT_TRUE(PumpUntil([&] { return !dialog.ok->IsEnabled(); }));

  std::vector<unsigned> counts;
  for (int i = 0; i < 3; i++) {
    ClickAt(dialog.previewCheck, wxPoint(8, 8));
    // The three clicks leave the box checked, cleared and checked, so it is checked when i is
    // even. Waiting for that keeps the count from being read too early.
    PumpUntil([&] { return dialog.previewCheck->IsChecked() == (i % 2 == 0); });
    counts.push_back(dialog.listBox->GetCount());
  }
  EXPECT_THAT(counts, ElementsAre(4u, 0u, 4u));  // shown, emptied, shown again without duplicates
  EXPECT_EQ(dialog.listBox->GetString(1), "old (directory)");
  // No was the last choice made above, so Yes is chosen again to have OK enabled in the picture.
  ClickAt(dialog.yes, wxPoint(8, 8));
  PumpUntil([&] { return dialog.ok->IsEnabled(); });
  TakeScreenshot(&dialog, kArea, "backup-cleanup");
}

}  // namespace
