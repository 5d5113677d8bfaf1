// kd-test-labels: gui
// Window geometry and column widths of the monitor's settings store on real windows.
#include <wx/frame.h>
#include <wx/listctrl.h>

#include <string>
#include <vector>

#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/WindowPlacement.h"
#include "tests/support/gui/GuiTest.h"

namespace {

// Xvfb runs without a window manager, which is what maximises windows: this frame
// maximises itself to the screen and back.
class SelfMaximizingFrame : public wxFrame {
 public:
  SelfMaximizingFrame() : wxFrame(nullptr, wxID_ANY, "Geometry", wxPoint(100, 120), wxSize(400, 300)) {}
  bool IsMaximized() const override { return maximized_; }
  void Maximize(bool maximize) override {
    if (maximize == maximized_) return;
    if (maximize) {
      normal_ = GetRect();
      SetSize(0, 0, 1280, 1024);
    } else {
      SetSize(normal_);
    }
    maximized_ = maximize;
  }

 private:
  bool maximized_ = false;
  wxRect normal_;
};

TEST(WindowGeometry, MaximisedWindowStoresItsNormalGeometryAndStaysMaximised) {
  auto* frame = new SelfMaximizingFrame;
  frame->Show();
  ProcessPendingEvents();
  const wxSize normalSize = frame->GetSize();
  frame->Maximize(true);
  ProcessPendingEvents();
  ASSERT_NE(frame->GetSize(), normalSize);

  KDMConfiguration c;
  c.SaveWindowGeometry("monitor", frame);
  EXPECT_EQ(c.GetIntPair("monitor.size", {0, 0}), std::make_pair(normalSize.x, normalSize.y));
  EXPECT_EQ(c.GetIntPair("monitor.position", {0, 0}), std::make_pair(100, 120));
  EXPECT_TRUE(frame->IsMaximized());
  c.SaveWindowGeometry("none", nullptr);
  EXPECT_STREQ(c.GetValue("none.size", "absent").c_str(), "absent");
  frame->Destroy();
  ProcessPendingEvents();
}

TEST(WindowGeometry, RestoreAppliesSizeAndAPositionOnADisplay) {
  // The display is 1280 x 1024; a restored window lies wholly on it.
  struct Case {
    const char* size;
    const char* position;
    wxSize expectedSize;
    wxPoint expectedPosition;
  };
  const Case cases[] = {
      {"500,350", "30,40", wxSize(500, 350), wxPoint(30, 40)},
      {"500", "30,40", wxSize(400, 300), wxPoint(30, 40)},          // no comma: size kept
      {"500,350", "0,0", wxSize(500, 350), wxPoint(100, 120)},      // 0,0 counts as absent
      {"500,350", "5000,40", wxSize(500, 350), wxPoint(100, 120)},  // on no display
      // Stored near the edge, or on a larger display: moved in, shrunk to fit.
      {"500,350", "1100,900", wxSize(500, 350), wxPoint(1280 - 500, 1024 - 350)},
      {"1600,1200", "30,40", wxSize(1280, 1024), wxPoint(0, 0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.size) + " at " + k.position);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Restore", wxPoint(100, 120), wxSize(400, 300));
    KDMConfiguration c;
    c.SetValue("w.size", k.size);
    c.SetValue("w.position", k.position);
    c.RestoreWindowGeometry("w", frame);
    EXPECT_EQ(frame->GetSize(), k.expectedSize);
    EXPECT_EQ(frame->GetPosition(), k.expectedPosition);
    frame->Destroy();
  }
  // A window whose own position is off every display is centred.
  auto* lost = new wxFrame(nullptr, wxID_ANY, "Lost", wxPoint(4000, 3000), wxSize(400, 300));
  KDMConfiguration c;
  c.RestoreWindowGeometry("lost", lost);
  EXPECT_EQ(lost->GetPosition(), wxPoint((1280 - 400) / 2, (1024 - 300) / 2));
  lost->Destroy();
  ProcessPendingEvents();
}

// A window that grew where it stood (a page larger than the last, details opened) is
// moved back onto the display, and one larger than the display shrinks to it.
TEST(WindowGeometry, AGrownWindowIsKeptOnTheDisplay) {
  struct Case {
    wxRect before;
    wxRect after;
  };
  const Case cases[] = {
      {wxRect(291, 267, 530, 495), wxRect(291, 267, 530, 495)},  // inside: left alone
      {wxRect(291, 700, 530, 495), wxRect(291, 1024 - 495, 530, 495)},
      {wxRect(1000, 900, 400, 300), wxRect(880, 724, 400, 300)},
      {wxRect(-50, -20, 400, 300), wxRect(0, 0, 400, 300)},
      {wxRect(10, 10, 1400, 1100), wxRect(0, 0, 1280, 1024)},
  };
  for (const Case& c : cases) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Grown", c.before.GetPosition(), c.before.GetSize());
    ASSERT_EQ(frame->GetRect(), c.before);
    KeepWindowOnDisplay(frame);
    EXPECT_EQ(frame->GetRect(), c.after) << c.before.x << "," << c.before.y;
    frame->Destroy();
  }
  ProcessPendingEvents();
}

TEST(WindowGeometry, ColumnWidthsRoundTripAndPartialRestores) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Columns", wxPoint(50, 50), wxSize(500, 300));
  auto* list = new wxListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
  for (int i = 0; i < 3; i++) list->AppendColumn(wxString::Format("Column %d", i), wxLIST_FORMAT_LEFT, 80);
  frame->Show();
  ProcessPendingEvents();
  TakeScreenshot(frame, "monitor-settings", "columns-list");

  KDMConfiguration c;
  list->SetColumnWidth(0, 61);
  list->SetColumnWidth(1, 72);
  list->SetColumnWidth(2, 83);
  c.SaveColumnWidths("backuppreview.prewviewList", list);
  EXPECT_STREQ(c.GetValue("backuppreview.prewviewList.cwidths").c_str(), "61,72,83");

  struct Case {
    const char* stored;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"120,,80", {120, 50, 50}},  // an empty field ends the restore
      {"0,80", {50, 80, 50}},      // 0 is skipped, the next field applies
      {",90", {50, 50, 50}},       // a leading comma ends it at once
      {"91,92,93,94", {91, 92, 93}}, {"", {50, 50, 50}},
  };
  for (const Case& k : cases) {
    for (int i = 0; i < 3; i++) list->SetColumnWidth(i, 50);
    c.SetValue("l.cwidths", k.stored);
    c.RestoreColumnWidths("l", list);
    for (int i = 0; i < 3; i++) EXPECT_EQ(list->GetColumnWidth(i), k.expected[i]) << k.stored << " column " << i;
  }
  c.SaveColumnWidths("null", nullptr);
  c.RestoreColumnWidths("l", nullptr);
  frame->Destroy();
  ProcessPendingEvents();
}

}  // namespace
