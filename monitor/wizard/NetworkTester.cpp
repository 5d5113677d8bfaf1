/*
 * Probes the connection on a worker thread while the user-interface thread polls for the outcome.
 * Test raises request_; Run picks it up, fills result_ and lastException_ and only then sets
 * done_, whose release store pairs with Test's acquire load, so both plain fields need no lock.
 * The waiting loop keeps handling events, which is how the timer can open the progress dialog.
 * RunNetworkTest builds a new tester for each test, so done_ starts out false.
 */
#include "monitor/wizard/NetworkTester.h"

#include <wx/progdlg.h>
#include <wx/utils.h>

#include <chrono>
#include <thread>

#include "foundation/port/KDExceptionReport.h"
#include "monitor/wizard/KDMSetupWizard.h"
#include "net/http/KestrelOnlineCheck.h"

namespace {

constexpr int kPollMs = 50;
constexpr char kConnectionTestFailed[] = "Connection Test Failed";

}  // namespace

wxBEGIN_EVENT_TABLE(NetworkTester, wxEvtHandler) EVT_TIMER(NetworkTester::kTimerId, NetworkTester::OnTimer)
    wxEND_EVENT_TABLE()

        NetworkTester::NetworkTester(KDMSetupWizard* wizard)
    : AsyncThread("NetworkTester"), wizard_(wizard), timer_(this, kTimerId) {}

NetworkTester::~NetworkTester() {
  timer_.Stop();
  Stop();
}

bool NetworkTester::Test() {
  Start();
  request_.store(true, std::memory_order_release);
  timer_.Start(1000, wxTIMER_CONTINUOUS);
  while (!done_.load(std::memory_order_acquire)) {
    // Disables the windows other than the progress dialog while pending events run; before the
    // first tick progress_ is null and no window is exempt.
    wxSafeYield(progress_.get());
    wxMilliSleep(kPollMs);
  }
  progress_.reset();
  timer_.Stop();
  Stop();
  return result_;
}

void NetworkTester::Run() {
  while (!StopRequested()) {
    if (request_.load(std::memory_order_acquire)) {
      request_.store(false, std::memory_order_relaxed);
      done_.store(false, std::memory_order_relaxed);
      lastException_.reset();
      if (IKDManager* manager = wizard_->manager) {
        // The service's own check: its hosts, through the wizard's proxy.
        std::unique_ptr<KDException> failure;
        try {
          result_ = manager->RunSingleOnlineCheck(wizard_->proxyURL.c_str(), &failure);
        } catch (KDException& e) {
          // An exception from the manager's check counts as a failed test and is kept as its
          // reason.
          result_ = false;
          failure = std::make_unique<KDException>(e);
        }
        lastException_ = std::move(failure);
      } else {
        KDException* failure = nullptr;
        result_ = KestrelOnlineCheck::TestConnection(wizard_->proxyURL.c_str(), &failure);
        // TestConnection hands its failure out as a raw pointer; lastException_ becomes its owner.
        lastException_.reset(failure);
      }
      done_.store(true, std::memory_order_release);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void NetworkTester::OnTimer(wxTimerEvent&) {
  if (!progress_)
    progress_ = std::make_unique<wxProgressDialog>(kProgressTitle, kProgressMessage, 10, nullptr,
                                                   wxPD_APP_MODAL | wxPD_AUTO_HIDE);
  progress_->Pulse("");
}

bool RunNetworkTest(KDMSetupWizard* wizard, CStr& details) {
  NetworkTester tester(wizard);
  const bool connected = tester.Test();
  if (const KDException* e = tester.LastException()) details = FormatExceptionReport(0, e, kConnectionTestFailed);
  return connected;
}
