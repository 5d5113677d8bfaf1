// kd-test-labels: gui
// Activation and hiding of the monitor's windows.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include "shell/desktop/KDDesktopGlue.h"
#include "tests/support/gui/GuiTest.h"

namespace {

TEST(DesktopWindows, HideHidesEveryTopLevelWindowAndActivateFocusesTheTopWindow) {
  auto* main = new wxFrame(nullptr, wxID_ANY, "Main", wxPoint(20, 20), wxSize(300, 200));
  auto* field = new wxTextCtrl(main, wxID_ANY);
  auto* other = new wxFrame(nullptr, wxID_ANY, "Other", wxPoint(400, 20), wxSize(300, 200));
  wxTheApp->SetTopWindow(main);
  main->Show();
  other->Show();
  ProcessPendingEvents();

  // Both frames are on screen at this point, so finding them hidden afterwards is the work of this
  // call.
  HideApplication();
  ProcessPendingEvents();
  EXPECT_FALSE(main->IsShown());
  EXPECT_FALSE(other->IsShown());

  main->Show();
  other->Show();
  // The other frame takes the focus first, so focus in the main frame later can only come from
  // ActivateApplication.
  other->Raise();
  other->SetFocus();
  ProcessPendingEvents();
  ActivateApplication();
  ProcessPendingEvents();
  wxWindow* focus = wxWindow::FindFocus();
  // A frame may hand its focus on to its child control, so either one counts.
  EXPECT_TRUE(focus == main || focus == field) << (focus ? focus->GetName().utf8_string() : "none");
  // The application must not keep a pointer to a frame that is about to be destroyed.
  wxTheApp->SetTopWindow(nullptr);
  main->Destroy();
  other->Destroy();
  ProcessPendingEvents();
}

}  // namespace
