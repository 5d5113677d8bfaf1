// The setup wizard's connection test: the service probes its reachability endpoint (the
// hosts it was set up with) through the wizard's proxyURL, asked over the link on a thread
// of the monitor's own (without a manager the monitor probes itself), while the user-interface
// thread waits with every other window disabled. A test that takes longer than a second
// shows "Checking Network Connection" until it ends; it cannot be cancelled.
// User-interface thread, except Run (the tester's thread).
#pragma once

#include <wx/event.h>
#include <wx/timer.h>

#include <atomic>
#include <memory>

#include "foundation/base/CStr.h"
#include "foundation/base/KDException.h"
#include "foundation/threads/AsyncThread.h"

class KDMSetupWizard;
class wxProgressDialog;

class NetworkTester : public wxEvtHandler, public AsyncThread {
 public:
  static constexpr int kTimerId = 10076;
  static constexpr char kProgressTitle[] = "Checking Network Connection";
  static constexpr char kProgressMessage[] = "Kestrel Disk Server Edition is checking your network connection...";

  explicit NetworkTester(KDMSetupWizard* wizard);
  ~NetworkTester() override;

  // The whole test: starts the thread, waits for its probe, closes the progress dialog,
  // stops the thread. True when the endpoint answered.
  bool Test();
  // The probe's failure, or null after a success.
  const KDException* LastException() const { return lastException_.get(); }

 protected:
  void Run() override;

 private:
  void OnTimer(wxTimerEvent& event);

  KDMSetupWizard* const wizard_;
  wxTimer timer_;
  std::unique_ptr<wxProgressDialog> progress_;  // from the first timer tick to the end of Test
  std::atomic<bool> request_{false};
  std::atomic<bool> done_{false};
  bool result_ = false;                         // written by the thread before done_
  std::unique_ptr<KDException> lastException_;  // written by the thread before done_

  wxDECLARE_EVENT_TABLE();
};

// Runs one test for the wizard (through its proxyURL). On failure details receives the
// "Informational" report of the probe's failure under "Connection Test Failed"; on success
// it is left as it was.
bool RunNetworkTest(KDMSetupWizard* wizard, CStr& details);
