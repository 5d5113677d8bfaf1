// Helpers of the wizard tests: a wxTEST_DIALOG expectation that drives a wizard while it
// "runs modally" (it is shown, the test clicks its buttons, the answer is the wizard's
// return code: wxID_OK once it finished, else wxID_CANCEL), an expectation for the error
// dialog that records its message, and readers of the wizard's state. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/testing.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/wizard/KDMWizard.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/support/gui/GuiTest.h"

// Drives the wizard shown "modally": drive gets it shown; the answer is wxID_OK when
// the wizard finished (its Finish hid it), else it is hidden and answers wxID_CANCEL.
template <class W>
class DriveWizard : public wxExpectModalBase<W, DriveWizard<W>> {
 public:
  explicit DriveWizard(std::function<void(W&)> drive) : drive_(std::move(drive)) {}

 protected:
  int OnInvoked(W* wizard) const override {
    wizard->SetReturnCode(0);
    wizard->Show();
    PumpUntil([&] { return wizard->IsShownOnScreen(); });
    drive_(*wizard);
    ProcessPendingEvents();
    if (wizard->GetReturnCode() == wxID_OK && !wizard->IsShown()) return wxID_OK;
    wizard->Hide();
    return wxID_CANCEL;
  }

 private:
  std::function<void(W&)> drive_;
};

// The error dialog of a failure: its message goes to *message; answered OK.
class ExpectErrorDialog : public wxExpectModalBase<wxDialog, ExpectErrorDialog> {
 public:
  explicit ExpectErrorDialog(std::shared_ptr<std::string> message) : message_(std::move(message)) {}

 protected:
  int OnInvoked(wxDialog* dialog) const override {
    std::vector<KDMErrorPanel*> panels = FindAll<KDMErrorPanel>(dialog);
    EXPECT_EQ(panels.size(), 1u) << "not the error dialog";
    if (!panels.empty() && panels[0]->messageLabel) {
      std::string text = panels[0]->messageLabel->GetLabel().utf8_string();
      for (char& c : text)
        if (c == '\n') c = ' ';
      *message_ = text;
    }
    return wxID_OK;
  }

 private:
  std::shared_ptr<std::string> message_;
};

// Clicks the wizard's Next (or Finish) or Back button as the user would.
inline void Click(wxButton* button) {
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->IsEnabled()) << button->GetLabel().utf8_string();
  ClickAt(button, wxPoint(button->GetSize().GetWidth() / 2, button->GetSize().GetHeight() / 2));
}

inline int CurrentPageId(const KDMWizard& wizard) {
  auto* page = dynamic_cast<KDMWizardPage*>(wizard.GetCurrentPage());
  return page ? page->GetPageId() : 0;
}

inline std::vector<int> HistoryIds(const KDMWizard& wizard) {
  std::vector<int> ids;
  for (KDMWizardPage* page : wizard.History()) ids.push_back(page->GetPageId());
  return ids;
}
