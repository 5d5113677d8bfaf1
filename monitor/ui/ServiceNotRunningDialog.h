// "Service Not Running": what the monitor says when this computer's service is installed
// but does not answer on its socket. One sentence that it is not running, the command an
// administrator starts it with, and the ways on: "Retry" (also taken by itself as soon as
// the service answers: the dialog asks once a second), "Connect to Another Computer..."
// (the relay, when offered) and "Exit". User-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <functional>
#include <string>

class wxStaticText;

// The unit that runs the service, as the package installs it.
constexpr char kServiceUnitName[] = "kestreldisk.service";
// The command that starts the service now and at every boot.
std::string ServiceStartCommand();
// The dialog's sentence.
std::string ServiceNotRunningText();

class ServiceNotRunningDialog : public wxDialog {
 public:
  static constexpr char kTitle[] = "Service Not Running";
  static constexpr int kProbeMilliseconds = 1000;

  // answers: whether the service answers now (asked once a second while the dialog shows;
  // true ends it with wxID_RETRY). relayOffered: the "Connect to Another Computer..."
  // button (wxID_NO).
  ServiceNotRunningDialog(wxWindow* parent, bool relayOffered, std::function<bool()> answers);

  wxStaticText* text = nullptr;

 private:
  void OnProbe(wxTimerEvent& event);

  std::function<bool()> answers_;
  wxTimer probe_;
};
