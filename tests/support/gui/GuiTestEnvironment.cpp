/*
 * Runs a GUI test program's tests on an Xvfb display with one wx application, and turns wx asserts
 * and unanswered modal dialogs into test failures. SetUp starts the display, then the toolkit,
 * then the modal hook; TearDown undoes what was reached, even when SetUp stopped part way. The two
 * modal hooks share g_allowedModals: a RealModals hook enters the dialogs it accepts, and the
 * environment's hook lets those through.
 */
#include "tests/support/gui/GuiTestEnvironment.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/window.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/gui/XvfbDisplay.h"

namespace {

std::function<bool()> g_mainLoopExceptionHandler;

class GuiTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
  bool OnExceptionInMainLoop() override {
    if (g_mainLoopExceptionHandler && g_mainLoopExceptionHandler()) return true;
    return wxApp::OnExceptionInMainLoop();
  }
};

// Registered before any wxTEST_DIALOG hook, so it sees only the modals that no
// expectation answered.
// Dialogs a RealModals lets show.
std::vector<wxDialog*> g_allowedModals;

// wx asks the newest hook first and stops at the first answer other than wxID_NONE, so this hook,
// the oldest, has the last word.
class UnexpectedModalHook : public wxModalDialogHook {
 protected:
  int Enter(wxDialog* dialog) override {
    for (wxDialog* allowed : g_allowedModals)
      if (allowed == dialog) return wxID_NONE;
    ADD_FAILURE() << "Unexpected modal dialog of class " << dialog->GetClassInfo()->GetClassName() << " titled \""
                  << dialog->GetTitle().utf8_string() << "\"";
    return wxID_CANCEL;
  }
  void Exit(wxDialog*) override {}
};

UnexpectedModalHook* g_modalHook = nullptr;

void AssertToTestFailure(const wxString& file, int line, const wxString& func, const wxString& cond,
                         const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line)
      << "wx assert in " << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
}

}  // namespace

// Constructor and destructor are defined here because unique_ptr needs the complete XvfbDisplay,
// which the header only declares.
GuiTestEnvironment::GuiTestEnvironment() = default;
GuiTestEnvironment::~GuiTestEnvironment() = default;

// GoogleTest takes ownership of the environment. The bool result lets a global's initializer make
// the call before main.
bool GuiTestEnvironment::Register() {
  ::testing::AddGlobalTestEnvironment(new GuiTestEnvironment);
  return true;
}

void GuiTestEnvironment::SetUp() {
  // The accessibility bridge leaks through dbus; nothing here needs it.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_THEME", "Adwaita", 1);
  display_ = std::make_unique<XvfbDisplay>();
  try {
    // Replaces an inherited DISPLAY before the toolkit reads it in wxEntryStart.
    setenv("DISPLAY", display_->Start().c_str(), 1);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }

  wxSetAssertHandler(AssertToTestFailure);
  // With an instance already set, wxEntryStart uses it instead of creating one; wxEntryCleanup
  // deletes it.
  wxApp::SetInstance(new GuiTestApp);
  static int argc = 1;
  static char name[] = "guitest";
  static char* argv[] = {name, nullptr};
  if (!wxEntryStart(argc, argv)) {
    FAIL() << "the toolkit did not start on display " << display_->Name();
  }
  // Set before CallOnInit, so that TearDown still cleans up the toolkit if that fails.
  started_ = true;
  if (!wxTheApp->CallOnInit()) FAIL() << "the test application did not initialise";
  // SetActiveTarget hands back the previous target, which the caller must delete.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxInitAllImageHandlers();
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  g_modalHook = new UnexpectedModalHook;
  g_modalHook->Register();
}

void GuiTestEnvironment::TearDown() {
  if (g_modalHook) {
    g_modalHook->Unregister();
    delete g_modalHook;
    g_modalHook = nullptr;
  }
  if (started_) {
    // A copy, since destroying windows changes wxTopLevelWindows.
    const std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
    for (wxWindow* w : windows) w->Destroy();
    // Destroy only queues a top-level window; the idle pass in here deletes it while the toolkit
    // is still up.
    ProcessPendingEvents();
    wxEntryCleanup();
    started_ = false;
  }
  wxSetDefaultAssertHandler();
  if (display_) display_->Stop();
}

void SetMainLoopExceptionHandler(std::function<bool()> handler) { g_mainLoopExceptionHandler = std::move(handler); }

void ProcessPendingEvents() {
  if (!wxTheApp) return;
  // Handling one round can raise more work, hence several passes; the fixed count ignores
  // ProcessIdle's request for more.
  for (int i = 0; i < 5; i++) {
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    // Waits until the X server has handled the requests sent so far, so that the events they cause
    // are there to be drained.
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
}

class RealModals::Hook : public wxModalDialogHook {
 public:
  Hook(std::function<bool(wxDialog*)> show, std::function<void()> whileOpen)
      : show_(std::move(show)), whileOpen_(std::move(whileOpen)) {}
  int shown = 0;

 protected:
  int Enter(wxDialog* dialog) override {
    if (!show_(dialog)) return wxID_NONE;
    g_allowedModals.push_back(dialog);
    // A second accepted dialog finds shown at 1 and posts nothing.
    if (shown++ == 0 && whileOpen_) wxTheApp->CallAfter(whileOpen_);
    return wxID_NONE;
  }
  void Exit(wxDialog* dialog) override {
    for (auto it = g_allowedModals.begin(); it != g_allowedModals.end(); ++it)
      if (*it == dialog) {
        // Dropping the pointer keeps a later dialog at the same address from being let through.
        g_allowedModals.erase(it);
        break;
      }
  }

 private:
  std::function<bool(wxDialog*)> show_;
  std::function<void()> whileOpen_;
};

RealModals::RealModals(std::function<bool(wxDialog*)> show, std::function<void()> whileOpen)
    : hook_(std::make_unique<Hook>(std::move(show), std::move(whileOpen))) {
  // Being newer than the environment's hook, this one is asked first and lists the dialog before
  // that hook looks.
  hook_->Register();
}

RealModals::~RealModals() { hook_->Unregister(); }

int RealModals::Shown() const { return hook_->shown; }
