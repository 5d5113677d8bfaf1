// kd-test-labels: gui
// The shared controls on a display: header clicks sort, Space and clicks on a row's
// image toggle check marks, a label is clicked like a button, the slowly shrinking
// sizer under a manual clock, the multi-line text dialog, and group boxes that keep their
// content inside the frame line.
#include <gmock/gmock.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/imaglist.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "monitor/ui/CheckListCtrl.h"
#include "monitor/ui/EmbeddedImage.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDMHorizontalRule.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/MultilineTextDialog.h"
#include "monitor/ui/ReluctantBoxSizer.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/ManualClock.h"
#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/LayoutCheck.h"

namespace {

constexpr int kColumnWidth = 120;

// Rows of two texts, sorted by the clicked column (the previous column breaks ties).
class FruitList : public CheckListCtrl {
 public:
  explicit FruitList(wxWindow* parent) : CheckListCtrl(parent, 4242, wxDefaultPosition, wxSize(300, 200)) {
    InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, kColumnWidth);
    InsertColumn(1, "Colour", wxLIST_FORMAT_LEFT, kColumnWidth);
    images_.Add(wxBitmap(LoadEmbeddedImage(kImageUnchecked)));
    images_.Add(wxBitmap(LoadEmbeddedImage(kImageChecked)));
    SetImageList(&images_, wxIMAGE_LIST_SMALL);
    rows_ = {{"cherry", "red"}, {"apple", "green"}, {"banana", "yellow"}, {"date", "brown"}, {"elder", "black"}};
    Fill();
  }
  void SortItems() override {
    const int c = sort.sortColumn;
    const int p = sort.previousSortColumn;
    std::stable_sort(rows_.begin(), rows_.end(), [&](const Row& a, const Row& b) {
      auto key = [&](const Row& r, int col) { return col == 0 ? r.first : r.second; };
      if (key(a, c) != key(b, c)) return sort.sortAscending ? key(a, c) < key(b, c) : key(a, c) > key(b, c);
      return p >= 0 && key(a, p) < key(b, p);
    });
    Fill();
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (long i = 0; i < GetItemCount(); i++) names.push_back(GetItemText(i).utf8_string());
    return names;
  }

 private:
  using Row = std::pair<std::string, std::string>;
  void Fill() {
    DeleteAllItems();
    for (size_t i = 0; i < rows_.size(); i++) {
      InsertItem(long(i), rows_[i].first, 0);
      SetItem(long(i), 1, rows_[i].second);
    }
  }
  wxImageList images_{16, 16, true};
  std::vector<Row> rows_;
};

class SharedControls : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "Shared controls", wxPoint(40, 40), wxSize(420, 360));
    panel_ = new wxPanel(frame_);
  }
  void TearDown() override {
    frame_->Destroy();
    ProcessPendingEvents();
  }
  void ShowFrame() {
    frame_->Show();
    frame_->Raise();
    PumpUntil([&] { return frame_->IsShownOnScreen(); });
    ProcessPendingEvents();
  }
  wxFrame* frame_;
  wxPanel* panel_;
};

TEST_F(SharedControls, HeaderClicksSortReverseAndRememberTheColumn) {
  auto* list = new FruitList(panel_);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(list, 1, wxEXPAND | wxALL, 10);
  panel_->SetSizer(sizer);
  frame_->Layout();
  ShowFrame();
  // The header is the top strip of the list. Clicks alternate between two points, so
  // that two clicks in a row are not one double click.
  int offset = 30;
  auto clickHeader = [&](int column) {
    offset = offset == 30 ? 60 : 30;
    ClickAt(list, wxPoint(column * kColumnWidth + offset, 8));
  };

  clickHeader(0);
  EXPECT_TRUE(PumpUntil([&] { return list->sort.sortColumn == 0; }));
  EXPECT_EQ(list->Names(), (std::vector<std::string>{"apple", "banana", "cherry", "date", "elder"}));
  EXPECT_TRUE(list->sort.sortAscending);
  EXPECT_EQ(list->sort.previousSortColumn, -1);
  TakeScreenshot(frame_, "monitor-ui", "sortable-list-by-name");

  clickHeader(0);
  EXPECT_TRUE(PumpUntil([&] { return !list->sort.sortAscending; }));
  EXPECT_EQ(list->Names(), (std::vector<std::string>{"elder", "date", "cherry", "banana", "apple"}));

  clickHeader(1);
  EXPECT_TRUE(PumpUntil([&] { return list->sort.sortColumn == 1; }));
  EXPECT_TRUE(list->sort.sortAscending);
  EXPECT_EQ(list->sort.previousSortColumn, 0);
  EXPECT_EQ(list->Names(), (std::vector<std::string>{"elder", "date", "apple", "cherry", "banana"}));
}

TEST_F(SharedControls, SpaceAndImageClicksToggleRows) {
  auto* list = new FruitList(panel_);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(list, 1, wxEXPAND | wxALL, 10);
  panel_->SetSizer(sizer);
  frame_->Layout();
  std::vector<std::pair<long, int>> toggled;  // row, id
  frame_->Bind(EVT_CHECKLIST_TOGGLED, [&](wxListEvent& e) { toggled.emplace_back(e.GetIndex(), e.GetId()); });
  ShowFrame();
  list->SetFocus();
  ProcessPendingEvents();
  wxUIActionSimulator sim;

  // No row selected: Space sends nothing.
  sim.Char(WXK_SPACE);
  ProcessPendingEvents();
  EXPECT_TRUE(toggled.empty());

  for (long row : {4L, 0L, 2L}) list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ProcessPendingEvents();
  sim.Char(WXK_SPACE);
  EXPECT_TRUE(PumpUntil([&] { return toggled.size() >= 3; }));
  ProcessPendingEvents();
  EXPECT_EQ(toggled, (std::vector<std::pair<long, int>>{{0, 4242}, {2, 4242}, {4, 4242}}));
  // Space was consumed: the selection is as it was.
  EXPECT_EQ(list->GetSelectedItemCount(), 3);

  // A click on a row's text selects it and toggles nothing; a click on its image toggles.
  wxRect label;
  ASSERT_TRUE(list->GetSubItemRect(1, 1, label));
  toggled.clear();
  ClickAt(list, label.GetPosition() + wxPoint(20, label.height / 2));
  EXPECT_TRUE(PumpUntil([&] { return list->GetSelectedItemCount() == 1; }));
  EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 1);
  EXPECT_TRUE(toggled.empty());
  wxRect icon;
  ASSERT_TRUE(list->GetSubItemRect(3, 0, icon, wxLIST_RECT_ICON));
  ClickAt(list, icon.GetPosition() + wxPoint(icon.width / 2, icon.height / 2));
  EXPECT_TRUE(PumpUntil([&] { return !toggled.empty(); }));
  EXPECT_EQ(toggled, (std::vector<std::pair<long, int>>{{3, 4242}}));
}

TEST_F(SharedControls, ClickOnALabelOrPictureReachesItsHandler) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  KDStaticText* label = CreateStaticText(panel_, 3131, "Click this label", 14, wxFONTWEIGHT_BOLD, 0);
  sizer->Add(label, 0, wxALL, 20);
  sizer->Add(new KDMHorizontalRule(panel_), 0, wxEXPAND | wxLEFT | wxRIGHT, 20);
  auto* picture = new KDStaticBitmap(panel_, 3132, wxBitmap(LoadEmbeddedImage(kImageLogo)));
  sizer->Add(picture, 0, wxALL, 20);
  panel_->SetSizer(sizer);
  frame_->Layout();
  EXPECT_EQ(label->GetName(), "staticText");
  EXPECT_EQ(label->GetFont().GetPointSize(), 14);
  EXPECT_EQ(label->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  std::vector<int> clicks;
  frame_->Bind(wxEVT_BUTTON, [&](wxCommandEvent& e) { clicks.push_back(e.GetId()); });
  ShowFrame();
  const std::string shot = TakeScreenshot(frame_, "monitor-ui", "label-rule-picture");
  // The rule is one grey line at its top.
  wxImage image(shot, wxBITMAP_TYPE_PNG);
  ASSERT_TRUE(image.IsOk());
  KDMHorizontalRule* rule = FindAll<KDMHorizontalRule>(panel_)[0];
  EXPECT_EQ(rule->GetSize().GetHeight(), 1);
  const wxPoint at = frame_->ScreenToClient(rule->GetScreenPosition()) + frame_->GetClientAreaOrigin();
  for (int x : {2, rule->GetSize().GetWidth() / 2, rule->GetSize().GetWidth() - 2}) {
    EXPECT_EQ(wxColour(image.GetRed(at.x + x, at.y), image.GetGreen(at.x + x, at.y), image.GetBlue(at.x + x, at.y)),
              wxColour(100, 100, 100))
        << x;
  }

  ClickAt(label, wxPoint(10, 5));
  EXPECT_TRUE(PumpUntil([&] { return !clicks.empty(); }));
  ClickAt(picture, wxPoint(30, 30));
  EXPECT_TRUE(PumpUntil([&] { return clicks.size() >= 2; }));
  EXPECT_EQ(clicks, (std::vector<int>{3131, 3132}));
}

TEST_F(SharedControls, TransparentStaticTextIsCreatedByName) {
  wxObject* made = wxCreateDynamicObject("wxTransparentStaticText");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(dynamic_cast<wxStaticText*>(made), nullptr);
  delete made;
}

// A reluctant sizer holding panels of a fixed height, the area of an operation list.
class ReluctantArea : public SharedControls {
 protected:
  void SetUp() override {
    SharedControls::SetUp();
    area_ = new ReluctantBoxSizer(wxVERTICAL, 1500);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(area_, 0, wxEXPAND);
    outer->AddStretchSpacer();
    panel_->SetSizer(outer);
    for (int i = 0; i < 3; i++) AddPanel(40 + 20 * i);
    frame_->Layout();
    ShowFrame();
  }
  void AddPanel(int height) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* w = new wxPanel(panel_, wxID_ANY, wxDefaultPosition, wxSize(200, height));
    w->SetBackgroundColour(wxColour(180, 200, 230));
    row->Add(w, 1, wxEXPAND | wxALL, 2);
    area_->Add(row, 0, wxEXPAND);
    rows_.push_back({row, w});
  }
  void RemovePanel(size_t i) {
    wxWindow* w = rows_[i].second;
    area_->Remove(rows_[i].first);
    w->Destroy();
    ProcessPendingEvents();
  }
  int Height() const { return area_->GetSize().GetHeight(); }
  // Moves the clock and waits for the timer to see it.
  void Advance(
      int ms, const std::function<bool()>& until = [] { return true; }) {
    clock_.Advance(ms);
    PumpUntil(until);
    for (int i = 0; i < 5; i++) {
      ProcessPendingEvents();
      wxMilliSleep(2);
    }
  }
  ManualClock clock_;
  ReluctantBoxSizer* area_;
  std::vector<std::pair<wxSizer*, wxWindow*>> rows_;
};

TEST_F(ReluctantArea, KeepsItsExtentThenShrinksEveryThirtyMilliseconds) {
  const int full = Height();  // 3 panels: 44 + 64 + 84
  ASSERT_EQ(full, 192);
  RemovePanel(2);
  frame_->Layout();
  EXPECT_EQ(area_->KeptHeight(), 192);
  EXPECT_EQ(Height(), 192);  // the panel left, the extent stayed
  TakeScreenshot(frame_, "monitor-ui", "reluctant-area-kept");
  Advance(1499);
  EXPECT_EQ(area_->KeptHeight(), 192);
  EXPECT_EQ(Height(), 192);

  // The delay ends: 70 % at once, then 70 % of that every 30 ms.
  Advance(1, [&] { return area_->KeptHeight() != 192; });
  EXPECT_EQ(area_->KeptHeight(), 134);
  EXPECT_EQ(Height(), 134);
  const std::vector<int> steps{93, 65, 45, 31, 21, 14};
  for (int expected : steps) {
    Advance(29);
    Advance(1, [&] { return area_->KeptHeight() == expected; });
    EXPECT_EQ(area_->KeptHeight(), expected);
  }
  // The natural height (108) holds it from here on.
  EXPECT_EQ(Height(), 108);
}

TEST_F(ReluctantArea, ASecondRemovalKeepsTheLargestExtentAndRestartsTheDelay) {
  RemovePanel(2);
  Advance(1000);
  frame_->Layout();
  RemovePanel(1);
  frame_->Layout();
  EXPECT_EQ(area_->KeptHeight(), 192);
  EXPECT_EQ(Height(), 192);
  Advance(1000);  // 2000 ms after the first removal: the delay started over
  EXPECT_EQ(area_->KeptHeight(), 192);
  Advance(500, [&] { return area_->KeptHeight() != 192; });
  EXPECT_EQ(area_->KeptHeight(), 134);
  // Shrinking stops once both kept values are at most 1.
  for (int i = 0; i < 30 && (area_->KeptWidth() > 1 || area_->KeptHeight() > 1); i++) {
    const int before = area_->KeptHeight() + area_->KeptWidth();
    Advance(30, [&] { return area_->KeptHeight() + area_->KeptWidth() != before; });
  }
  EXPECT_LE(area_->KeptWidth(), 1);
  EXPECT_LE(area_->KeptHeight(), 1);
  EXPECT_EQ(Height(), 44);
}

TEST(MultilineTextDialog, OkReturnsTheEditedTextCancelNothing) {
  for (int answer : {wxID_OK, wxID_CANCEL}) {
    std::string result = "unset";
    wxTEST_DIALOG(result = ShowMultilineTextDialog(nullptr, "Backup Script", "Co&mmands to run before each backup:",
                                                   "echo start", wxDefaultPosition, wxSize(420, 300)),
                  ExpectModalShot<KDMMultilineTextDialog>(
                      answer, "monitor-ui", answer == wxID_OK ? "multiline-text-dialog" : "multiline-text-cancelled",
                      [](KDMMultilineTextDialog& d) {
                        EXPECT_EQ(d.textCtrl->GetValue(), "echo start");
                        EXPECT_EQ(d.GetName(), "dialogBox");
                        d.textCtrl->SetValue("echo edited");
                      }));
    EXPECT_EQ(result, answer == wxID_OK ? "echo edited" : "");
  }
}

// Content flush to a group box's edges lies inside its frame line and below its label, in
// either direction, held by the box or (old style) beside it, with a label or without.
TEST(GroupBox, ContentFlushToItsEdgesStaysInsideTheFrameLine) {
  const struct {
    int orient;
    bool held;
    const char* label;
  } cases[] = {
      {wxHORIZONTAL, true, "Horizontal"},
      {wxVERTICAL, true, "Vertical"},
      {wxHORIZONTAL, false, "Old style"},
      {wxVERTICAL, true, ""},
  };
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Group boxes");
  auto* panel = new wxPanel(frame);
  auto* column = new wxBoxSizer(wxVERTICAL);
  for (const auto& c : cases) {
    auto* box = new GroupBoxSizer(c.orient, panel, c.label);
    wxWindow* parent = c.held ? static_cast<wxWindow*>(box->GetStaticBox()) : panel;
    box->Add(new wxGauge(parent, wxID_ANY, 100), 1, wxEXPAND);
    box->Add(new wxTextCtrl(parent, wxID_ANY, c.label), 0, wxEXPAND);
    column->Add(box, 0, wxEXPAND);
  }
  panel->SetSizer(column);
  frame->SetClientSize(column->GetMinSize() + wxSize(100, 0));
  frame->Show();
  TakeScreenshot(frame, "monitor-ui", "group-boxes");
  EXPECT_THAT(FindLayoutFaults(frame), ::testing::IsEmpty());
  frame->Destroy();
  ProcessPendingEvents();
}

}  // namespace
