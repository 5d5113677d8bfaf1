/*
 * Brings up wxWidgets in two separate ways. RunToolkitEntry checks the command line first, then
 * lets wxEntry create the application object through the factory and run it to its end.
 * ReportBackgroundProgramRunning starts the toolkit only for one modal box and shuts it down
 * again, so the standalone role can call it before RunToolkitEntry. The factory must be set before
 * RunToolkitEntry, which reads it once.
 */
#include "shell/KDToolkitEntry.h"

#include <wx/app.h>
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <cstdio>
#include <string>

#include "shell/KDMonitorCommandLine.h"
#include "shell/KDStartup.h"

namespace {

MonitorAppFactory g_factory = nullptr;
int g_argc = 0;
char** g_argv = nullptr;

// Stands in for the monitor's application object while none is set (the options were
// read before the toolkit started): ends with status 1.
class KDEntryOnlyApp : public wxApp {
 public:
  // Does not call wxApp::OnInit, which would parse the command line by wx's own rules.
  bool OnInit() override { return true; }
  int OnRun() override {
    std::fputs("The monitor's windows are not part of this build.\n", stderr);
    return 1;
  }
};

wxAppConsole* MakeEntryOnlyApp() { return new KDEntryOnlyApp; }

}  // namespace

const char* const kBackgroundProgramErrorText =
    "Kestrel Disk Server Edition is running in standalone mode and has detected that the background program is "
    "already running, or the background program network port is in use.\n\nPlease unload the background program, "
    "or run Kestrel Disk Server Edition in non-standalone mode.";

void SetMonitorAppFactory(MonitorAppFactory factory) { g_factory = factory; }

int ToolkitEntryArgc() { return g_argc; }
char** ToolkitEntryArgv() { return g_argv; }

int RunToolkitEntry(int argc, char** argv) {
  // Only the pointer is kept, so argv must outlive the toolkit's run; the application's OnInit
  // reads it back through ToolkitEntryArgv.
  g_argc = argc;
  g_argv = argv;
  // The usage, the version and option errors need no display: they are told before the
  // toolkit starts, an option error with the status of an application that refused to
  // start.
  MonitorCommandLine options;
  options.role = GetStartupOptions().role;
  options.servicePort = GetStartupOptions().servicePort;
  std::string message;
  if (!ReadMonitorCommandLine(argc, argv, options, message)) {
    std::fputs(message.c_str(), options.informationOnly ? stdout : stderr);
    return options.informationOnly ? 0 : 255;
  }
  // wxEntry calls this function to create the application object and deletes that object itself.
  wxApp::SetInitializerFunction(g_factory ? g_factory : MakeEntryOnlyApp);
  return wxEntry(argc, argv);
}

BackgroundProgramErrorDialog::BackgroundProgramErrorDialog()
    : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(kBackgroundProgramErrorTitle)) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(wxART_ERROR, wxART_MESSAGE_BOX)), 0, wxALL,
           FromDIP(10));
  auto* text = new wxStaticText(this, wxID_ANY, wxString::FromUTF8(kBackgroundProgramErrorText));
  // Wrapped before the sizer is fitted, so the dialog's height allows for the extra lines. FromDIP
  // scales the width: at 150% scaling, 420 becomes 630 pixels.
  text->Wrap(FromDIP(420));
  row->Add(text, 1, wxALL, FromDIP(10));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(row, 1, wxEXPAND);
  column->Add(CreateStdDialogButtonSizer(wxOK), 0, wxEXPAND | wxALL, FromDIP(10));
  SetSizerAndFit(column);
  CentreOnScreen();
}

// Answers the source text, not the label's, into which Wrap has put line breaks.
wxString BackgroundProgramErrorDialog::GetMessage() const { return wxString::FromUTF8(kBackgroundProgramErrorText); }

void ShowBackgroundProgramRunningBox() {
  BackgroundProgramErrorDialog box;
  box.ShowModal();
}

void ReportBackgroundProgramRunning(int argc, char** argv) {
  // Its destructor shuts the toolkit down on return, after the box, a local of the function called
  // below, is gone.
  wxInitializer toolkit(argc, argv);
  // Without a usable display the same text goes to stderr, so the user is still told.
  if (!toolkit.IsOk()) {
    std::fprintf(stderr, "%s\n", kBackgroundProgramErrorText);
    return;
  }
  ShowBackgroundProgramRunningBox();
}
