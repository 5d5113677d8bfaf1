// kd-test-labels: gui
// Report lists that show their cells whole: columns widened to their rows, long paths
// shortened in the middle with the whole path in a tooltip, all passing the layout check.
#include <gmock/gmock.h>
#include <wx/frame.h>
#include <wx/listctrl.h>

#include <string>
#include <vector>

#include "monitor/ui/ListColumns.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/LayoutCheck.h"

namespace {

using ::testing::IsEmpty;

// A virtual list of a path, a status and a size, as the preview and history lists are.
class PathList : public wxListCtrl {
 public:
  explicit PathList(wxWindow* parent)
      : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL, wxDefaultValidator,
                   "paths") {
    AppendColumn("Path", wxLIST_FORMAT_LEFT, 100);
    AppendColumn("Status", wxLIST_FORMAT_LEFT, 40);
    AppendColumn("Size", wxLIST_FORMAT_RIGHT, 300);
    ShowWholePathsInToolTips(this, {0}, [this](long row, int column) { return Whole(row, column); });
  }

  void SetRows(std::vector<std::vector<wxString>> rows) {
    rows_ = std::move(rows);
    SetItemCount(long(rows_.size()));
    Refresh();
  }

  wxString Whole(long row, int column) const { return rows_[size_t(row)][size_t(column)]; }

 protected:
  wxString OnGetItemText(long row, long column) const override {
    return column == 0 ? PathForColumn(this, 0, Whole(row, 0)) : Whole(row, int(column));
  }

 private:
  std::vector<std::vector<wxString>> rows_;
};

class ListColumns : public ::testing::Test {
 protected:
  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "Columns", wxDefaultPosition, wxSize(600, 240));
    list = new PathList(frame);
    frame->Show();
    ProcessPendingEvents();
  }
  void TearDown() override {
    frame->Destroy();
    ProcessPendingEvents();
  }

  wxFrame* frame = nullptr;
  PathList* list = nullptr;
};

const wxString kLongPath = "/home/someone/Documents/Projects/2026/reports/quarterly/the-final-summary.odt";

TEST_F(ListColumns, ColumnsWidenToTheirRowsAndNeverNarrow) {
  list->SetRows({{"/a", "Unchanged", "5 bytes"}, {"/b", "New", "1 byte"}});
  EXPECT_THAT(FindLayoutFaults(frame), ::testing::Not(IsEmpty()));  // "Unchanged" is cut at 40
  FitColumnsToRows(list, {1, 2});
  EXPECT_GE(list->GetColumnWidth(1), list->GetTextExtent("Unchanged").x + 8);
  EXPECT_EQ(list->GetColumnWidth(2), 300);  // wider than its texts: kept
  EXPECT_THAT(FindLayoutFaults(frame), IsEmpty());
  TakeScreenshot(frame, "monitor-ui", "list-columns-fitted");
}

TEST_F(ListColumns, ALongPathShowsItsEndsWithinTheRoomAndWholeInATooltip) {
  list->SetRows({{kLongPath, "New", "5 bytes"}, {"/short.txt", "New", "1 byte"}});
  FitColumnsToRows(list, {1});
  FitPathColumn(list, 0, [this](long row) { return list->Whole(row, 0); });
  // As wide as the room the other columns leave, not as the whole path.
  int others = list->GetColumnWidth(1) + list->GetColumnWidth(2);
  EXPECT_EQ(list->GetColumnWidth(0), list->GetClientSize().x - others);
  EXPECT_LT(list->GetColumnWidth(0), CellWidthOf(list, kLongPath));

  const wxString shown = list->GetItemText(0, 0);
  EXPECT_NE(shown, kLongPath);
  EXPECT_TRUE(shown.StartsWith("/home/")) << shown;
  EXPECT_TRUE(shown.EndsWith(".odt")) << shown;
  EXPECT_EQ(list->GetItemText(1, 0), "/short.txt");
  EXPECT_THAT(FindLayoutFaults(frame), IsEmpty());
  TakeScreenshot(frame, "monitor-ui", "list-columns-long-path");

  // The pointer moved over a cell; the tooltip is read once the list has seen the move.
  auto tipAt = [&](long row, int column) {
    wxRect cell;
    EXPECT_TRUE(list->GetSubItemRect(row, column, cell));
    wxUIActionSimulator().MouseMove(list->ClientToScreen(cell.GetPosition() + wxPoint(4, cell.height / 2)));
  };
  auto tipIs = [&](const wxString& text) { return PumpUntil([&] { return list->GetToolTipText() == text; }); };
  tipAt(0, 0);
  EXPECT_TRUE(tipIs(kLongPath));
  tipAt(1, 0);  // shown whole: no tooltip
  EXPECT_TRUE(tipIs(""));
  tipAt(0, 0);
  EXPECT_TRUE(tipIs(kLongPath));
  tipAt(0, 1);  // not a path column
  EXPECT_TRUE(tipIs(""));

  // A wider column shows more of the path, the whole of it when it fits.
  list->SetColumnWidth(0, CellWidthOf(list, kLongPath));
  EXPECT_EQ(list->GetItemText(0, 0), kLongPath);
}

}  // namespace
