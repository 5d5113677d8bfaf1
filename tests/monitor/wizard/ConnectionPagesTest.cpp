// kd-test-labels: gui
// The first-time setup wizard's start page and proxy page: the connection test against
// the reachability stand-in (fast, slow, refused answers) with its progress dialog and its
// report, the walk from a failed test to the proxy page and back, and the proxy page's
// fields typed as a user would, applied to the service and retested through tinyproxy and
// dante. Photographs both pages.
#include <gmock/gmock.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/progdlg.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/GlobalConfig.h"
#include "config/SettingsFile.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/xmlrpc/KXRMethodResponse.h"
#include "monitor/ui/KDMDebugDialog.h"
#include "monitor/ui/ProxyFields.h"
#include "monitor/ui/SecretField.h"
#include "monitor/wizard/NetworkTester.h"
#include "monitor/wizard/ProxyConfigurePage.h"
#include "monitor/wizard/SetupStartPage.h"
#include "monitor/wizard/SetupWizards.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/monitor/wizard/WizardTestSupport.h"
#include "tests/support/DantePeer.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TinyproxyPeer.h"
#include "tests/support/monitor/RecordingService.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kArea[] = "monitor-wizard";

// Records, several times a second while the event loop runs, the titles of the progress
// dialogs on screen.
class ProgressWatch : public wxTimer {
 public:
  ProgressWatch() { Start(50); }
  ~ProgressWatch() override { Stop(); }
  void Notify() override {
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* p = dynamic_cast<wxGenericProgressDialog*>(w); p && p->IsShown())
        seen.insert(p->GetTitle().utf8_string());
  }
  std::set<std::string> seen;
};

bool ProgressShownNow() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* p = dynamic_cast<wxGenericProgressDialog*>(w); p && p->IsShown()) return true;
  return false;
}

// The configuration handed to the service, read back from the recorded call.
std::unique_ptr<GlobalConfig> ReconfiguredWith(const RecordedCall& call) {
  return ParseConfigFromLink(CStr(call.String("configuration").c_str()), false);
}

class ConnectionPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCA();
    check_ = new HttpStandin(HttpStandinOptions{.tls = ca_});
  }
  static void TearDownTestSuite() {
    delete check_;
    delete ca_;
  }
  void SetUp() override {
    check_->Clear();
    check_->SetCheckAnswer("OK");
    UseOnlineCheckHost(check_->BaseURL());
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.extraCABundle = ca_->CAFile().c_str();
    KestrelHosts::Set(hosts);
    // A probe that fails in transport sets the process offline, and the global checker's
    // retries start at once: they go to a closed port, so the stand-in counts only the
    // probes of the connection tests.
    KestrelOnlineCheck::Global().SetProxy(CStr::Format("http://127.0.0.1:%d", FreeLoopbackPort()).c_str());
    T().Script("mgr.GetBucketList", ScriptedAnswer::Return("<bucketList></bucketList>"));
  }
  void TearDown() override {
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
  }
  ScriptedTransport& T() { return service_.Transport(); }
  // A first-time wizard whose account was read (as Init does, without the account service).
  KDMFirstTimeServerSetupWizard* FirstTime() {
    auto* w = new KDMFirstTimeServerSetupWizard(nullptr, &service_.Proxy(), nullptr);
    w->initialized = true;
    w->loginKnown = true;  // a login is stored
    return w;
  }
  // The probes the stand-in answered.
  static int Probes() {
    const std::string json = check_->RequestsJSON();
    int n = 0;
    for (size_t at = json.find("/check.txt"); at != std::string::npos; at = json.find("/check.txt", at + 1)) n++;
    return n;
  }

  static inline TestCA* ca_ = nullptr;
  static inline HttpStandin* check_ = nullptr;
  RecordingService service_;
};

// The test itself: a quick answer shows no progress, a slow one shows it until the answer,
// a refused one (wrong body, error status) leaves the report of the failure.
TEST_F(ConnectionPagesTest, TheConnectionTestShowsProgressOnlyWhenSlowAndReportsFailures) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool connected;
    bool progress;
    const char* detail;  // in the report of a failure
  } cases[] = {
      {"answers at once", [] { check_->SetCheckAnswer("OK"); }, true, false, nullptr},
      {"answers after two seconds", [] { check_->Script(R"([{"status": 200, "body": "OK", "delay_ms": 2500}])"); },
       true, true, nullptr},
      {"wrong body", [] { check_->SetCheckAnswer("maintenance"); }, false, false, "maintenance"},
      {"server error", [] { check_->SetCheckAnswer("OK", 500); }, false, false, "500"},
      {"no answer within the probe's time-out",
       [] { check_->Script(R"([{"status": 200, "body": "OK", "delay_ms": 25000}])"); }, false, true, "timed out"},
  };
  auto* wizard = FirstTime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_->Clear();
    c.arrange();
    CStr details("earlier details");
    ProgressWatch watch;
    const auto start = std::chrono::steady_clock::now();
    const bool connected = RunNetworkTest(wizard, details);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(connected, c.connected);
    // The progress comes after a second; a busy machine may make a quick answer slower.
    if (c.progress || took < std::chrono::milliseconds(900)) {
      EXPECT_EQ(watch.seen.count(NetworkTester::kProgressTitle), c.progress ? 1u : 0u);
    }
    EXPECT_FALSE(ProgressShownNow()) << "the dialog is closed when the test ends";
    EXPECT_EQ(Probes(), 1);
    const std::string text(details.View());
    if (c.connected) {
      EXPECT_EQ(text, "earlier details");
    } else {
      EXPECT_THAT(text, HasSubstr("Informational"));
      EXPECT_THAT(text, HasSubstr("Connection Test Failed"));
      EXPECT_THAT(text, HasSubstr(c.detail));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("earlier details")));
    }
  }
  wizard->Destroy();
  ProcessPendingEvents();
}

// The test is the service's own check (its hosts, which may differ from the monitor's),
// through the wizard's proxy: the service's answer counts, whatever the monitor's hosts say.
TEST_F(ConnectionPagesTest, TheConnectionTestIsTheServicesOwnCheck) {
  auto* wizard = FirstTime();
  wizard->proxyURL = "http://proxy.example:3128";
  const KDException refused = KD_EXCEPTION(xInvalidOnlineCheckResult, "service host refused the check");
  const struct {
    const char* name;
    ScriptedAnswer answer;
    bool connected;
  } cases[] = {
      {"the service is offline", ScriptedAnswer::Value([&](KXRMethodResponse& r) {
         r.AddParam("return", false);
         r.AddParam("lastException", KXRMethodResponse::ExceptionToXML(refused));
       }),
       false},
      {"the service is online", ScriptedAnswer::Value([](KXRMethodResponse& r) {
         r.AddParam("return", true);
         r.AddParam("lastException", "");
       }),
       true},
      {"the service cannot be reached", ScriptedAnswer::Unreachable(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_->Clear();
    check_->SetCheckAnswer(c.connected ? "maintenance" : "OK");  // the monitor's own hosts say otherwise
    T().ClearCalls();
    T().Script("mgr.RunSingleOnlineCheck", c.answer);
    CStr details;
    EXPECT_EQ(RunNetworkTest(wizard, details), c.connected);
    EXPECT_EQ(Probes(), 0) << "the monitor does not probe itself";
    const std::vector<RecordedCall> calls = T().CallsOf("mgr.RunSingleOnlineCheck");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].String("configuration"), "http://proxy.example:3128");
    if (!c.connected) {
      EXPECT_THAT(std::string(details.View()), HasSubstr("Connection Test Failed"));
    }
    if (!c.answer.unreachable && !c.connected) {
      EXPECT_THAT(std::string(details.View()), HasSubstr("service host refused the check"));
    }
  }
  wizard->Destroy();
  ProcessPendingEvents();
}

// Next on the start page tests the connection; a failure leads to the proxy page with the
// report behind its details link. Back runs no test. Once the test passes from the proxy
// page the flow goes on.
TEST_F(ConnectionPagesTest, AFailedTestLeadsToTheProxyPageUntilTheConnectionWorks) {
  check_->SetCheckAnswer("down", 503);
  auto* wizard = FirstTime();
  wxTEST_DIALOG(wizard->RunWizard(), DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                  ASSERT_EQ(CurrentPageId(w), kSetupStartPage);
                  TakeScreenshot(&w, kArea, "start-page");
                  Click(w.NextButton());
                  ASSERT_EQ(CurrentPageId(w), kProxyConfigurePage);
                  EXPECT_FALSE(w.connected);
                  EXPECT_THAT(std::string(w.connectionError.View()), HasSubstr("Connection Test Failed"));
                  EXPECT_EQ(Probes(), 1);

                  // The details open modeless, once per click, and go when closed.
                  auto* link = dynamic_cast<wxHyperlinkCtrlBase*>(w.FindWindow(ProxyConfigurePage::kIdDetailsLink));
                  ASSERT_NE(link, nullptr);
                  for (int i = 0; i < 2; i++) {
                    wxHyperlinkEvent click(link, link->GetId(), "");
                    link->GetEventHandler()->ProcessEvent(click);
                  }
                  std::vector<KDMDebugDialog*> details;
                  for (wxWindow* t : wxTopLevelWindows)
                    if (auto* d = dynamic_cast<KDMDebugDialog*>(t)) details.push_back(d);
                  ASSERT_EQ(details.size(), 2u);
                  for (KDMDebugDialog* d : details) {
                    EXPECT_EQ(d->GetTitle(), "Connection Test Failed");
                    EXPECT_EQ(d->textCtrl->GetValue().utf8_string(), std::string(w.connectionError.View()));
                  }
                  TakeScreenshot(details[0], kArea, "proxy-page-details");
                  for (KDMDebugDialog* d : details) d->Close();
                  ProcessPendingEvents();
                  for (wxWindow* t : wxTopLevelWindows) EXPECT_EQ(dynamic_cast<KDMDebugDialog*>(t), nullptr);

                  Click(w.BackButton());
                  EXPECT_EQ(CurrentPageId(w), kSetupStartPage);
                  EXPECT_EQ(Probes(), 1) << "going back tests nothing";
                  EXPECT_EQ(T().Count("mgr.Reconfigure"), 0);
                  Click(w.NextButton());
                  ASSERT_EQ(CurrentPageId(w), kProxyConfigurePage);
                  Click(w.NextButton());
                  EXPECT_EQ(CurrentPageId(w), kProxyConfigurePage) << "still failing: the page again";
                  EXPECT_EQ(Probes(), 3);
                  EXPECT_EQ(T().Count("mgr.Reconfigure"), 0) << "no proxy before or after: nothing to change";
                  check_->SetCheckAnswer("OK");
                  w.connectionError = "kept";
                  Click(w.NextButton());
                  EXPECT_TRUE(w.connected);
                  EXPECT_EQ(std::string(w.connectionError.View()), "kept");
                  EXPECT_EQ(CurrentPageId(w), kCreateBucketPage);
                }));
  wizard->Destroy();
  ProcessPendingEvents();
}

// The proxy page as a user fills it: the typed fields become the wizard's proxy text and
// the service's proxy settings, and the retest reaches the endpoint only through the proxy
// (which the endpoint tells by the proxy's source address). Each choice of the type box
// stores its own proxy type.
TEST_F(ConnectionPagesTest, TheTypedProxyIsAppliedAndTheRetestGoesThroughIt) {
  TinyproxyPeer tinyproxy(DantePeer::kOutgoingAddress);
  DantePeer dante;
  check_->SetCheckAnswer("OK", 200, false, DantePeer::kOutgoingAddress);
  const struct {
    const char* choice;
    const std::string server;
    const char* user;
    const char* password;
    ProxyType type;
    bool connects;
  } cases[] = {
      {"HTTP/1.1", tinyproxy.Address(), "ann", "s3cret", kProxyHTTP, true},
      {"SOCKS5", dante.Address(), "", "", kProxySOCKS5, true},
      {"SOCKS5 (send hostnames)", dante.Address(), "", "", kProxySOCKS5Hostname, true},
      {"SOCKS4", dante.Address(), "", "", kProxySOCKS4, true},
      {"HTTP/1.0", tinyproxy.Address(), "", "", kProxyHTTP10, true},
      {"SOCKS4A", "127.0.0.1:9", "", "", kProxySOCKS4A, false},  // nobody there
  };
  auto* wizard = FirstTime();
  wizard->connected = false;
  wxTEST_DIALOG(
      wizard->RunWizard(), DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
        Click(w.NextButton());
        ASSERT_EQ(CurrentPageId(w), kProxyConfigurePage) << "direct probes are refused";
        auto* page = dynamic_cast<ProxyConfigurePage*>(w.GetCurrentPage());
        ASSERT_NE(page, nullptr);
        wxUIActionSimulator keys;
        for (const auto& c : cases) {
          SCOPED_TRACE(c.choice);
          T().ClearCalls();
          const int tinyproxyBefore = int(tinyproxy.Requests().size());
          const int danteBefore = int(dante.Connections().size());
          page->typeBox->SetStringSelection(c.choice);
          for (auto [field, text] : {std::pair<wxTextCtrl*, std::string>{page->serverText, c.server},
                                     {page->userNameText, c.user},
                                     {page->passwordField, c.password}}) {
            field->Clear();
            ClickAt(field, wxPoint(10, 10));
            keys.Text(text.c_str());
            ProcessPendingEvents();
            ASSERT_EQ(field->GetValue().utf8_string(), text) << "typed";
          }
          if (c.type == kProxyHTTP) TakeScreenshot(&w, kArea, "proxy-page");
          Click(w.NextButton());

          ConfigProxyServer expected("proxyServer");
          expected.enabled.Set(true);
          expected.proxyServer.Set(c.server.c_str());
          expected.userName.Set(c.user);
          expected.password.Set(c.password);
          expected.proxyType.Set(c.type);
          EXPECT_EQ(std::string(w.proxyURL.View()), std::string(expected.GetProxyURL().View()));
          EXPECT_EQ(std::string(KestrelOnlineCheck::Global().GetProxy().View()), std::string(w.proxyURL.View()));
          ASSERT_EQ(T().Count("mgr.Reconfigure"), 1);
          std::unique_ptr<GlobalConfig> sent = ReconfiguredWith(T().CallsOf("mgr.Reconfigure")[0]);
          ASSERT_NE(sent, nullptr);
          EXPECT_EQ(sent->proxyServer.proxyType.value, c.type);
          EXPECT_EQ(ProxyChoiceFromType(sent->proxyServer.proxyType.value), page->typeBox->FindString(c.choice));
          EXPECT_STREQ(sent->proxyServer.proxyServer.value.c_str(), c.server.c_str());
          EXPECT_TRUE(sent->proxyServer.enabled.value);

          EXPECT_EQ(w.connected, c.connects);
          const bool viaTinyproxy = int(tinyproxy.Requests().size()) > tinyproxyBefore;
          const bool viaDante = int(dante.Connections().size()) > danteBefore;
          EXPECT_EQ(viaTinyproxy, c.connects && c.server == tinyproxy.Address());
          EXPECT_EQ(viaDante, c.connects && c.server == dante.Address());
          if (c.connects) {
            ASSERT_EQ(CurrentPageId(w), kCreateBucketPage);
            Click(w.BackButton());
            ASSERT_EQ(CurrentPageId(w), kProxyConfigurePage);
            // Back on the page: the fields show the proxy text again.
            EXPECT_EQ(page->typeBox->GetStringSelection(), c.choice);
            EXPECT_EQ(page->serverText->GetValue().utf8_string(), c.server);
            EXPECT_EQ(page->userNameText->GetValue().utf8_string(), c.user);
            EXPECT_EQ(page->passwordField->GetValue().utf8_string(), c.password);
          } else {
            EXPECT_EQ(CurrentPageId(w), kProxyConfigurePage);
          }
        }
        const std::vector<std::string> seen = tinyproxy.Requests();
        ASSERT_FALSE(seen.empty());
        EXPECT_THAT(seen.front(), StartsWith("CONNECT 127.0.0.1:" + std::to_string(check_->Port())));
        const std::vector<std::string> tunnels = dante.Connections();
        ASSERT_FALSE(tunnels.empty());
        EXPECT_EQ(tunnels.front(), "127.0.0.1:" + std::to_string(check_->Port()));
      }));
  wizard->Destroy();
  ProcessPendingEvents();
}

// A service that refuses the proxy settings is reported; the test runs all the same and
// the page change goes ahead.
TEST_F(ConnectionPagesTest, AProxyTheServiceRefusesIsReportedAndTheTestStillRuns) {
  check_->SetCheckAnswer("down", 503);
  T().Script("mgr.Reconfigure", ScriptedAnswer::Fault(xInvalidSettingsData, "proxy refused"));
  auto* wizard = FirstTime();
  wxTEST_DIALOG(wizard->RunWizard(), DriveWizard<KDMFirstTimeServerSetupWizard>([&](KDMFirstTimeServerSetupWizard& w) {
                  Click(w.NextButton());
                  ASSERT_EQ(CurrentPageId(w), kProxyConfigurePage);
                  auto* page = dynamic_cast<ProxyConfigurePage*>(w.GetCurrentPage());
                  page->serverText->ChangeValue("127.0.0.1:9");
                  check_->SetCheckAnswer("OK");
                  w.connectionError = "before";
                  auto shown = std::make_shared<std::string>();
                  wxTEST_DIALOG(Click(w.NextButton()), ExpectErrorDialog(shown));
                  EXPECT_THAT(*shown, HasSubstr(ProxyConfigurePage::kConfigureFailed));
                  EXPECT_FALSE(w.connected) << "nobody listens at the proxy";
                  EXPECT_THAT(std::string(w.connectionError.View()), HasSubstr("Connection Test Failed"))
                      << "tested again";
                  EXPECT_EQ(CurrentPageId(w), kProxyConfigurePage);
                }));
  EXPECT_EQ(T().Count("mgr.Reconfigure"), 1);
  wizard->Destroy();
  ProcessPendingEvents();
}

// The password is masked until "Show" is ticked and keeps its value across the switch;
// a password without a user name does not reach the proxy text.
TEST_F(ConnectionPagesTest, TheProxyPasswordIsMaskedAndNeedsAUserName) {
  auto* wizard = FirstTime();
  auto* page = dynamic_cast<ProxyConfigurePage*>(wizard->Page(kProxyConfigurePage));
  ASSERT_NE(page, nullptr);
  EXPECT_FALSE(page->passwordField->ShowsText());
  EXPECT_FALSE(page->passwordField->IsRevealed());
  page->serverText->ChangeValue("proxy.example:3128");
  page->passwordField->ChangeValue("pw");
  page->TransferDataFromWindow();
  EXPECT_STREQ(wizard->proxyURL.c_str(), "http://proxy.example:3128");
  page->showPasswordCheck->SetValue(true);
  wxCommandEvent tick(wxEVT_CHECKBOX, page->showPasswordCheck->GetId());
  tick.SetInt(1);
  tick.SetEventObject(page->showPasswordCheck);
  page->showPasswordCheck->GetEventHandler()->ProcessEvent(tick);
  EXPECT_TRUE(page->passwordField->IsRevealed());
  EXPECT_TRUE(page->passwordField->ShowsText());
  EXPECT_EQ(page->passwordField->GetValue(), "pw");
  page->userNameText->ChangeValue("ann");
  page->TransferDataFromWindow();
  EXPECT_STREQ(wizard->proxyURL.c_str(), "http://ann:pw@proxy.example:3128");
  // Another visit with a text that names no proxy keeps what the fields show.
  wizard->proxyURL = "";
  page->TransferDataToWindow();
  EXPECT_EQ(page->serverText->GetValue(), "proxy.example:3128");
  wizard->Destroy();
  ProcessPendingEvents();
}

}  // namespace
