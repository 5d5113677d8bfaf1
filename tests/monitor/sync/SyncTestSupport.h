// Helpers of the sync windows' GUI tests: message boxes checked and answered, custom
// dialogs filled in and answered as their OK button would, clicks. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <functional>
#include <string>

#include "tests/support/gui/ExpectMessage.h"
#include "tests/support/gui/Screenshot.h"

namespace sync_test {

constexpr char kArea[] = "monitor-sync";
constexpr int kDisk = 7;

using ::ExpectMessage;

// A custom dialog: shown, filled in by the test, photographed, then answered as its OK button
// would: OK only when its validators and checks pass, else Cancel.
template <class T>
class ExpectFilled : public wxExpectModalBase<T, ExpectFilled<T>> {
 public:
  ExpectFilled(std::string name, std::function<void(T&)> fill, bool expectOk = true)
      : name_(std::move(name)), fill_(std::move(fill)), expectOk_(expectOk) {}

 protected:
  int OnInvoked(T* dialog) const override {
    // Shown first: showing a dialog transfers its data to the window again.
    dialog->Show();
    if (fill_) fill_(*dialog);
    TakeScreenshot(dialog, kArea, name_);
    const bool ok = dialog->Validate() && dialog->TransferDataFromWindow();
    EXPECT_EQ(ok, expectOk_) << name_;
    dialog->Hide();
    return ok ? wxID_OK : wxID_CANCEL;
  }

 private:
  std::string name_;
  std::function<void(T&)> fill_;
  bool expectOk_;
};

inline void Click(wxWindow* button) {
  wxCommandEvent click(wxEVT_BUTTON, button->GetId());
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
}

}  // namespace sync_test
