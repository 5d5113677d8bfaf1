// Screenshots of windows under Xvfb, for review and as CI artifacts:
// <build>/screenshots/<area>/<name>.png. Each shot needs a name of its own; the file is
// written under a temporary name and renamed. Main thread only.
#pragma once

#include <wx/testing.h>

#include <functional>
#include <string>

class wxWindow;

// Shows the window when hidden, waits until it has been drawn (GTK animations are off),
// and writes what the screen shows in its rectangle as PNG. Answers the file's path; a failure to write fails the test,
// and so does a fault of the window's layout (LayoutCheck.h) or a window reaching off its display: every photographed
// window is checked.
std::string TakeScreenshot(wxWindow* window, const std::string& area, const std::string& name);
// Fails the running test unless the top-level window holding `window` lies wholly on its
// display, naming `what`. Every photographed window is checked.
void ExpectOnDisplay(wxWindow* window, const std::string& what);
// The folder the shots of an area go to.
std::string ScreenshotFolder(const std::string& area);

// An expectation for wxTEST_DIALOG that photographs the dialog, lets the test look at it,
// and answers `answer`. For custom dialogs; native message boxes are answered before
// GTK builds them, so their texts are asserted instead.
template <class T>
class ExpectModalShot : public wxExpectModalBase<T, ExpectModalShot<T>> {
 public:
  ExpectModalShot(int answer, std::string area, std::string name, std::function<void(T&)> check = {})
      : answer_(answer), area_(std::move(area)), name_(std::move(name)), check_(std::move(check)) {}

 protected:
  int OnInvoked(T* dialog) const override {
    TakeScreenshot(dialog, area_, name_);
    if (check_) check_(*dialog);
    dialog->Hide();
    return answer_;
  }

 private:
  int answer_;
  std::string area_;
  std::string name_;
  std::function<void(T&)> check_;
};
