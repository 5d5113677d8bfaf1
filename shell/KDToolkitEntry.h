// The toolkit's entry for the monitor and standalone roles, and the standalone role's
// box for a background program that already answers. Main thread.
#pragma once

#include <wx/dialog.h>

class wxAppConsole;

// The monitor's application object, created by the toolkit entry (the program sets
// KestrelDiskMonitorApp's). While none is set, the entry's own application reads the
// monitor's options and ends with 1.
using MonitorAppFactory = wxAppConsole* (*)();
void SetMonitorAppFactory(MonitorAppFactory factory);

// Runs the toolkit with a new application object until the user interface ends; the
// toolkit's result: -1 when the toolkit or the application's start fails (exit status 255).
int RunToolkitEntry(int argc, char** argv);

// The arguments the toolkit entry was given (the monitor reads them again).
int ToolkitEntryArgc();
char** ToolkitEntryArgv();

// The standalone role's error box, with the toolkit running: "Background Program Error".
constexpr char kBackgroundProgramErrorTitle[] = "Background Program Error";
extern const char* const kBackgroundProgramErrorText;
// The box: the error icon, the text and OK.
class BackgroundProgramErrorDialog : public wxDialog {
 public:
  BackgroundProgramErrorDialog();
  wxString GetMessage() const;
};
void ShowBackgroundProgramRunningBox();
// The same, initialising the toolkit without an application object and ending it after.
void ReportBackgroundProgramRunning(int argc, char** argv);
