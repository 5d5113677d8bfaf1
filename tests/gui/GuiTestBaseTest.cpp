// kd-test-labels: gui
// The GUI test base itself: modal answers, the hook that fails unexpected modals,
// simulated input and screenshots.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
// after wx/stattext.h, which it builds on
#include <wx/generic/stattextg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tests/support/gui/GuiTest.h"
#include "tests/support/gui/LayoutCheck.h"
#include "tests/support/gui/MnemonicCheck.h"
#include "tests/support/gui/WindowTexts.h"

namespace {

class SmallDialog : public wxDialog {
 public:
  SmallDialog() : wxDialog(nullptr, wxID_ANY, "Small dialog") {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    text = new wxTextCtrl(this, wxID_ANY, "start");
    sizer->Add(text, 0, wxEXPAND | wxALL, 10);
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(sizer);
  }
  wxTextCtrl* text;
};

TEST(GuiTestBase, MessageBoxIsAnsweredByItsExpectation) {
  int answer = 0;
  wxTEST_DIALOG(answer = wxMessageBox("Go on?", "Question", wxYES_NO),
                wxExpectModal<wxMessageDialog>(wxYES).Describe("the question"));
  EXPECT_EQ(answer, wxYES);
}

TEST(GuiTestBase, UnexpectedModalFailsTheTestAndIsCancelled) {
  int answer = 0;
  auto showSmall = [&] {
    SmallDialog dialog;
    answer = dialog.ShowModal();
  };
  EXPECT_NONFATAL_FAILURE(showSmall(), "Unexpected modal dialog");
  EXPECT_EQ(answer, wxID_CANCEL);
  // Also inside wxTEST_DIALOG, once its expectations are used up.
  auto twoBoxes = [] {
    wxMessageBox("first", "One", wxOK);
    wxMessageBox("second", "Two", wxOK);
  };
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    wxTEST_DIALOG(twoBoxes(), wxExpectModal<wxMessageDialog>(wxOK));
  }
  // wx's hook reports the second box, ours fails it too and cancels it.
  ASSERT_EQ(failures.size(), 2);
  EXPECT_THAT(failures.GetTestPartResult(0).message(), ::testing::HasSubstr("\"second\" was shown unexpectedly"));
  EXPECT_THAT(failures.GetTestPartResult(1).message(), ::testing::HasSubstr("Unexpected modal dialog"));
}

TEST(GuiTestBase, SimulatedClickAndTyping) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Input", wxPoint(50, 50), wxSize(300, 150));
  auto* panel = new wxPanel(frame);
  auto* button = new wxButton(panel, wxID_ANY, "&Press", wxPoint(10, 10));
  auto* text = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(10, 60), wxSize(200, -1));
  int clicks = 0;
  button->Bind(wxEVT_BUTTON, [&](wxCommandEvent&) { clicks++; });
  frame->Show();
  ProcessPendingEvents();
  TakeScreenshot(frame, "gui", "input-frame");

  wxUIActionSimulator sim;
  sim.MouseMove(button->GetScreenRect().GetPosition() + wxPoint(5, 5));
  ProcessPendingEvents();
  sim.MouseClick();
  ProcessPendingEvents();
  EXPECT_EQ(clicks, 1);

  text->SetFocus();
  ProcessPendingEvents();
  sim.Text("kd");
  ProcessPendingEvents();
  EXPECT_EQ(text->GetValue(), "kd");
  frame->Destroy();
  ProcessPendingEvents();
}

TEST(GuiTestBase, DialogIsPhotographedFromItsExpectation) {
  std::string path;
  int answer = 0;
  auto showSmall = [&] {
    SmallDialog dialog;
    answer = dialog.ShowModal();
  };
  wxTEST_DIALOG(showSmall(), ExpectModalShot<SmallDialog>(wxID_OK, "gui", "small-dialog", [&](SmallDialog& d) {
                  EXPECT_EQ(d.text->GetValue(), "start");
                }));
  EXPECT_EQ(answer, wxID_OK);
  path = ScreenshotFolder("gui") + "/small-dialog.png";
  ASSERT_TRUE(std::filesystem::exists(path));
  wxImage image(path, wxBITMAP_TYPE_PNG);
  ASSERT_TRUE(image.IsOk());
  // Something was drawn: not one colour all over.
  bool varied = false;
  const unsigned char* data = image.GetData();
  for (int i = 3; i < image.GetWidth() * image.GetHeight() * 3 && !varied; i += 3) {
    varied = data[i] != data[0] || data[i + 1] != data[1] || data[i + 2] != data[2];
  }
  EXPECT_TRUE(varied);
  EXPECT_GT(image.GetWidth(), 50);
}

}  // namespace

// Every photographed window is read for words a person should not see here.
TEST(GuiTestBase, APhotographedWindowWithAnUntrueWordFailsTheTest) {
  const struct {
    const char* text;
    bool refused;
  } cases[] = {
      {"Show application in: Dock", true},
      {"Status Bar", true},
      {"Upload Finder metadata", true},
      {"Docker volumes", false},
      {"Specifiy a folder", true},
      {"the diskt", true},
      {"before your can start", true},
      {"1 files", true},
      {"Total: 1 folders", true},
      {"11 files", false},
      {"1 file", false},
      {"2.1 files", false},
      {"Add to the tray", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!RefusedWords(c.text).empty(), c.refused) << c.text;

  auto* frame = new wxFrame(nullptr, wxID_ANY, "Words");
  auto* panel = new wxPanel(frame);
  new wxButton(panel, wxID_ANY, "Keep in Dock");
  EXPECT_NONFATAL_FAILURE(TakeScreenshot(frame, "gui", "untrue-word"), "Keep in Dock");
  frame->Destroy();
}

// A list cell whose text is wider than its column is drawn cut: the layout check names the
// list, the first cut row of each column and the column; a wide enough column passes.
TEST(GuiTestBase, ACutListCellIsALayoutFault) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Lists", wxDefaultPosition, wxSize(500, 300));
  auto* list =
      new wxListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT, wxDefaultValidator, "cells");
  list->AppendColumn("Name", wxLIST_FORMAT_LEFT, 200);
  list->AppendColumn("Size", wxLIST_FORMAT_RIGHT, 200);
  list->InsertItem(0, "a.txt");
  list->SetItem(0, 1, "5 bytes");
  list->InsertItem(1, "b.txt");
  list->SetItem(1, 1, "1,234,567,890 bytes");
  frame->Show();
  ProcessPendingEvents();
  EXPECT_THAT(FindLayoutFaults(frame), ::testing::IsEmpty());

  list->SetColumnWidth(1, list->GetTextExtent("5 bytes").x + 8);
  EXPECT_THAT(FindLayoutFaults(frame),
              ::testing::ElementsAre(::testing::AllOf(::testing::HasSubstr("wxListCtrl [cells]"),
                                                      ::testing::HasSubstr("row 1, column 1 \"Size\""),
                                                      ::testing::HasSubstr("\"1,234,567,890 bytes\""))));
  frame->Destroy();
  ProcessPendingEvents();
}

// A control GTK draws on a group box's frame line or over its label is a layout fault,
// whether the box holds it or, old style, it lies within the box as a sibling; controls
// kept inside the line are not. The screenshot of a window runs the check.
TEST(GuiTestBase, AControlOnAGroupBoxFrameIsALayoutFault) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Boxes", wxDefaultPosition, wxSize(420, 360));
  auto* panel = new wxPanel(frame);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* sound = new wxStaticBoxSizer(wxVERTICAL, panel, "Sound");
  sound->Add(new wxButton(sound->GetStaticBox(), wxID_ANY, "&Inside"), 0, wxALL, 10);
  column->Add(sound, 0, wxEXPAND | wxALL, 10);
  // wx lays a box's content as wide as the whole frame and as high as the frame less its
  // label, where GTK keeps a line's width inside: a button in the corner is on the line.
  auto* flush = new wxStaticBoxSizer(wxHORIZONTAL, panel, "Flush");
  flush->AddStretchSpacer();
  auto* corner = new wxButton(flush->GetStaticBox(), wxID_ANY, "&Corner", wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, "corner");
  wxSizerItem* cornerItem = flush->Add(corner);
  column->Add(flush, 0, wxEXPAND | wxALL, 10);
  auto* old = new wxStaticBox(panel, wxID_ANY, "Old style");
  column->Add(old, 1, wxEXPAND | wxALL, 10);
  panel->SetSizer(column);
  auto* sibling =
      new wxCheckBox(panel, wxID_ANY, "&Sibling", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "sibling");
  frame->Show();
  panel->Layout();
  // Within the old box's rectangle, over its label.
  sibling->Move(old->GetPosition() + wxPoint(4, 0));

  EXPECT_NONFATAL_FAILURE(TakeScreenshot(frame, "gui", "group-box-frames"), "on the frame line of wxStaticBox");
  EXPECT_THAT(FindLayoutFaults(frame),
              ::testing::UnorderedElementsAre(
                  ::testing::AllOf(::testing::HasSubstr("wxButton \"&Corner\""),
                                   ::testing::HasSubstr("on the frame line of wxStaticBox \"Flush\"")),
                  ::testing::AllOf(::testing::HasSubstr("wxCheckBox \"&Sibling\""),
                                   ::testing::HasSubstr("over the label of wxStaticBox \"Old style\""))));

  // Kept off the line, and the sibling moved inside the old box, nothing is found.
  cornerItem->SetFlag(wxALL);
  cornerItem->SetBorder(6);
  panel->Layout();
  sibling->Move(old->GetPosition() + wxPoint(12, old->GetSize().y / 2));
  TakeScreenshot(frame, "gui", "group-box-frames-sound");
  EXPECT_THAT(FindLayoutFaults(frame), ::testing::IsEmpty());
  frame->Destroy();
  ProcessPendingEvents();
}

// The mnemonic check finds a labelled control without a mnemonic, a mnemonic two controls
// share and a drawn text that labels a field.
TEST(GuiTestBase, TheMnemonicCheckFindsMissingSharedAndDrawnMnemonics) {
  wxDialog dialog(nullptr, wxID_ANY, "Keys");
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxButton(&dialog, wxID_ANY, "&Start"));
  sizer->Add(new wxCheckBox(&dialog, wxID_ANY, "&Slow"));
  sizer->Add(new wxStaticText(&dialog, wxID_ANY, "Name:"));
  sizer->Add(new wxTextCtrl(&dialog, wxID_ANY));
  sizer->Add(new wxGenericStaticText(&dialog, wxID_ANY, "&Host:"));
  sizer->Add(new wxTextCtrl(&dialog, wxID_ANY));
  sizer->Add(new wxStaticText(&dialog, wxID_ANY, "&Port:"));
  sizer->Add(new wxTextCtrl(&dialog, wxID_ANY));
  sizer->Add(new wxButton(&dialog, wxID_OK));
  dialog.SetSizerAndFit(sizer);
  dialog.Show();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dialog.IsShownOnScreen() && std::chrono::steady_clock::now() < until) ProcessPendingEvents();
  ASSERT_TRUE(dialog.IsShownOnScreen());
  EXPECT_THAT(FindMnemonicFaults(&dialog),
              testing::ElementsAre("Slow: 's' is also Start's", "Name:: no mnemonic",
                                   "Host:: a drawn text labels a field; its mnemonic cannot move the focus"));
  dialog.Hide();
}
