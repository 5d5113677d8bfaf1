// kd-test-labels: gui
// The relay connector's pages under Xvfb: the network check ("Network Not Found" and the
// proxy, through tinyproxy), sign-in (and "Missing Information"), progress, and the
// service list (grey placeholder, a typed filter, one selected row, "Connect").
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/settings.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigSections.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "link/relay/KDGatewayConnection.h"
#include "monitor/connect/KDMGatewayConnector.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/KDMErrorPanel.h"
#include "monitor/ui/KDMProxyDialog.h"
#include "monitor/ui/KDStaticText.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/link/relay/RelayTestSupport.h"
#include "tests/monitor/ui/GuiHelpers.h"
#include "tests/net/support/NetTestSupport.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/ServiceStandin.h"
#include "tests/support/TinyproxyPeer.h"
#include "tests/support/gui/GuiTest.h"

namespace {

constexpr const char* kArea = "connector";

// Makes parties that differ in name, host name and address. The first address byte is the index
// plus one, so sixty names get 1 to 60; beyond 255 names the byte would wrap and addresses would
// repeat.
std::vector<AvailableParty> Parties(const std::vector<std::string>& names) {
  std::vector<AvailableParty> out;
  for (size_t i = 0; i < names.size(); i++) {
    AvailableParty p;
    p.address.bytes[0] = uint8_t(i + 1);
    p.name = names[i].c_str();
    p.ip = "192.168.1.20";
    p.hostName = (names[i] + ".local").c_str();
    out.push_back(p);
  }
  return out;
}

// A label's text with the line breaks of its wrapping as blanks.
std::string Unwrapped(wxWindow* label) {
  std::string text = label->GetLabel().utf8_string();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// Hands the button event straight to the window and returns when its handlers are done. No mouse
// is involved, so the handler is reached even if the button is disabled, which the service list
// test makes use of.
void Click(wxButton* button) {
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  // An event built by hand has no source, so the button is entered for handlers that ask for it.
  event.SetEventObject(button);
  button->ProcessWindowEvent(event);
}

TEST(GatewayConnector, SignInPageAsksForBothFieldsThenRequestsTheLogin) {
  GenericConfiguration settings;
  settings.SetValue(monitor_settings::kGatewayUserName, "");
  auto* connector = new KDMGatewayConnector(settings);
  int requested = 0;
  // Counts login requests that leave the page; no connection is given to this connector, so only
  // the request itself is tested.
  connector->Bind(EVT_GATEWAY_LOGIN_REQUESTED, [&](wxCommandEvent&) { requested++; });
  connector->Show();
  EXPECT_EQ(connector->GetTitle().utf8_string(), gateway_connector::kTitle);
  EXPECT_FALSE(connector->loginPanel->remember->GetValue());
  TakeScreenshot(connector, kArea, "login-page");

  connector->loginPanel->userText->SetValue("user@example.com");
  // The password is still missing here. The message box is modal and opens inside the click, so
  // the click itself has to run under the macro, which answers with OK.
  wxTEST_DIALOG(Click(connector->loginPanel->loginButton),
                ExpectModalShot<wxDialog>(wxID_OK, kArea, "missing-information", [](wxDialog& d) {
                  EXPECT_EQ(d.GetTitle().utf8_string(), "Missing Information");
                }));
  // A login request queued by mistake would arrive in this pump, before the count is checked to be
  // zero.
  ProcessPendingEvents();
  EXPECT_EQ(requested, 0);

  connector->loginPanel->passwordText->SetValue("secret");
  // With the box ticked, the user name is expected in the settings once the login has been
  // requested.
  connector->loginPanel->remember->SetValue(true);
  Click(connector->loginPanel->loginButton);
  ProcessPendingEvents();
  EXPECT_EQ(requested, 1);
  EXPECT_EQ(std::string(settings.GetValue(monitor_settings::kGatewayUserName, "").View()), "user@example.com");

  // While progress shows, the sign-in fields have to be disabled so that no second login can be
  // entered.
  connector->ShowProgress(gateway_connector::kVerifying);
  EXPECT_FALSE(connector->loginPanel->IsEnabled());
  TakeScreenshot(connector, kArea, "progress-page");
  connector->Destroy();
  ProcessPendingEvents();
}

// Follows two parties through the filter: "ALPHA" matches "alpha-1" whatever the case and leaves
// one row, a single row is selected without a click, and a selected service enables the button. A
// filter without a match brings the placeholder back and undoes all of this.
TEST(GatewayConnector, ServiceListFiltersTypedTextAndConnectsTheSelectedService) {
  GenericConfiguration settings;
  auto* connector = new KDMGatewayConnector(settings);
  KDMGatewayServiceConnectPanel* panel = connector->servicePanel;
  std::string chosen;
  panel->SetConnectHandler([&](const AvailableParty& p) { chosen = std::string(p.name.View()); });
  connector->ShowServices();
  connector->Show();
  // The placeholder is a row of its own, so a list without services still counts one item.
  EXPECT_EQ(panel->list->GetItemCount(), 1);
  EXPECT_EQ(panel->list->GetItemText(0).utf8_string(), "Searching...");
  EXPECT_FALSE(panel->connectButton->IsEnabled());
  TakeScreenshot(connector, kArea, "service-list-searching");

  panel->SetParties(Parties({"alpha-1", "beta"}));
  EXPECT_EQ(panel->list->GetItemCount(), 2);
  // The simulator sends its key strokes to the window that has the focus, so the field must have
  // it before any text is typed.
  panel->search->SetFocus();
  wxUIActionSimulator keys;
  keys.Text("ALPHA");
  ProcessPendingEvents();
  EXPECT_EQ(panel->search->GetValue(), "ALPHA");
  ASSERT_EQ(panel->list->GetItemCount(), 1);
  EXPECT_EQ(panel->list->GetItemText(0).utf8_string(), "alpha-1");
  EXPECT_EQ(panel->list->SelectedRow(), 0);
  EXPECT_TRUE(panel->connectButton->IsEnabled());
  TakeScreenshot(connector, kArea, "service-list-selected");

  // All services filtered out: the placeholder row never enables "Connect".
  panel->search->SetValue("gamma");
  ProcessPendingEvents();
  EXPECT_EQ(panel->list->GetItemText(0).utf8_string(), "Searching...");
  // The placeholder is selected by force; after the pump the list has to have dropped the
  // selection, which leaves row -1.
  panel->list->SelectRow(0, true);
  ProcessPendingEvents();
  EXPECT_FALSE(panel->connectButton->IsEnabled());
  EXPECT_EQ(panel->list->SelectedRow(), -1);
  // The event gets past the disabled state, so this checks that the handler too refuses to connect
  // without a selected service.
  Click(panel->connectButton);
  EXPECT_EQ(chosen, "");

  // One service matches again and is selected by itself, so the next click connects without a row
  // being chosen first.
  panel->search->SetValue("alpha");
  ProcessPendingEvents();
  Click(panel->connectButton);
  EXPECT_EQ(chosen, "alpha-1");
  connector->Destroy();
  ProcessPendingEvents();
}

// The columns share the list's width 60:20:20 at every size, the scroll bar left out
// once the rows need one.
TEST(GatewayConnector, ServiceListColumnsShareTheListsWidth) {
  GenericConfiguration settings;
  auto* connector = new KDMGatewayConnector(settings);
  KDMGatewayServiceListBox* list = connector->servicePanel->list;
  connector->ShowServices();
  connector->Show();
  const int border = std::max(0, wxSystemSettings::GetMetric(wxSYS_BORDER_X, list));
  const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
  // With a bar of zero width, the last check could not tell whether the bar had been left out.
  ASSERT_GT(scrollBar, 0);
  // The columns follow the size event a little later: wait until they fill the width the
  // list has (3 pixels may be lost to the cut fractions).
  std::string last;
  auto columnsFill = [&](int spare) {
    return PumpUntil([&] {
      const int c0 = list->GetColumnWidth(0), c1 = list->GetColumnWidth(1), c2 = list->GetColumnWidth(2);
      // What the columns may share: the client width less a border on both sides, 6 pixels, and
      // the spare width, which is the scroll bar's once there is one.
      const int usable = list->GetClientSize().GetWidth() - 2 * border - 6 - spare;
      // Kept outside the lambda and renewed on each poll, so a failure message shows the last
      // widths that were measured.
      last = std::to_string(c0) + " " + std::to_string(c1) + " " + std::to_string(c2) + " of " + std::to_string(usable);
      // With 403 usable pixels the shares 241.8, 80.6 and 80.6 are cut to 241, 80 and 80. They add
      // up to 401, which lies between 400 and 403, and the first column is 1 pixel away from three
      // times the second.
      return c1 == c2 && std::abs(c0 - 3 * c1) <= 3 && c0 + c1 + c2 <= usable && c0 + c1 + c2 >= usable - 3;
    });
  };
  // The frame grows; once the list's width has settled, it gets the size event of that
  // width (the toolkit may have sent its own for a width on the way).
  auto widen = [&](int wider) {
    const int before = list->GetClientSize().GetWidth();
    connector->SetSize(connector->GetSize() + wxSize(wider, 0));
    ASSERT_TRUE(PumpUntil([&] { return list->GetClientSize().GetWidth() > before; }));
    // Width 0 makes the loop run at least once. It ends when five rounds of pumping, about 50 ms,
    // have left the client width as it was.
    for (int width = 0; width != list->GetClientSize().GetWidth();) {
      width = list->GetClientSize().GetWidth();
      for (int i = 0; i < 5; i++) {
        ProcessPendingEvents();
        wxMilliSleep(10);
      }
    }
    // The event carries the full window size, as the toolkit's own would, and is handled before
    // the call returns.
    wxSizeEvent size(list->GetSize(), list->GetId());
    size.SetEventObject(list);
    list->HandleWindowEvent(size);
  };
  EXPECT_TRUE(columnsFill(0)) << last;
  widen(260);
  EXPECT_TRUE(columnsFill(0)) << last;
  std::vector<std::string> many;
  // Sixty rows are meant to be more than the list can show at once, so that it needs its scroll
  // bar.
  for (int i = 0; i < 60; i++) many.push_back("service-" + std::to_string(i));
  connector->servicePanel->SetParties(Parties(many));
  // Growing the frame once more gives the list a size event with the sixty rows in place.
  widen(20);
  EXPECT_TRUE(columnsFill(scrollBar)) << last;  // the scroll bar is left out
  connector->Destroy();
  ProcessPendingEvents();
}

// The network check before the connector shows: the reachability stand-in answers only
// probes that came through a proxy, so the way out of "Network Not Found" is tinyproxy.
class GatewayNetworkCheckTest : public NetTest {
 protected:
  static void SetUpTestSuite() {
    reachability_ = std::make_unique<HttpStandin>();
    reachability_->SetCheckAnswer("OK", 200, true);
    tinyproxy_ = std::make_unique<TinyproxyPeer>();
  }
  static void TearDownTestSuite() {
    reachability_.reset();
    tinyproxy_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    reachability_->Clear();
    UseOnlineCheckHost(reachability_->BaseURL());
  }
  static std::string TinyproxyURL() { return "http://" + tinyproxy_->Address(); }
  // The probes the stand-in answered: true for each that came through a proxy.
  static std::vector<bool> Probes() {
    std::vector<bool> probes;
    // A proxy adds a "Via" header to what it forwards, so a probe without one came directly.
    for (const SeenRequest& r : SeenRequests(*reachability_))
      if (r.path == "/check.txt") probes.push_back(!r.Header("Via").empty());
    return probes;
  }
  // Counts the probes in tinyproxy's own log. SetUp does not clear that log, so a test notes the
  // count first and then checks by how much it has grown.
  static size_t ProxiedProbes() {
    // A client that talks to a proxy puts the whole URL in the request line and not just the path,
    // so the line is compared in that form.
    const std::string line = "GET " + reachability_->BaseURL() + "/check.txt HTTP/1.1";
    size_t n = 0;
    for (const std::string& request : tinyproxy_->Requests()) n += request == line;
    return n;
  }

  static inline std::unique_ptr<HttpStandin> reachability_;
  static inline std::unique_ptr<TinyproxyPeer> tinyproxy_;
  GenericConfiguration settings_;
  ConfigProxyServer proxy_{"proxyServer"};
};

// The direct probe gets no usable answer, the dialog opens, and the address entered there is
// probed before the check returns true.
TEST_F(GatewayNetworkCheckTest, NetworkNotFoundTakesAProxyThatIsStoredAndProbedThrough) {
  settings_.SetValue(monitor_settings::kGatewayProxy, "");
  auto* connector = new KDMGatewayConnector(settings_, nullptr, nullptr, &proxy_);
  const size_t before = ProxiedProbes();
  bool found = false;
  // The user enters tinyproxy's address and confirms.
  wxTEST_DIALOG(found = connector->RunNetworkCheck(),
                ExpectModalShot<KDMProxyDialog>(wxID_OK, kArea, "network-not-found", [](KDMProxyDialog& d) {
                  EXPECT_EQ(d.GetTitle().utf8_string(), "Network Not Found");
                  d.panel->serverText->SetValue(tinyproxy_->Address());
                  // The expectation ends the dialog with a return code and not with a press of its
                  // button, so the text is moved out of the control here.
                  EXPECT_TRUE(d.TransferDataFromWindow());
                }));
  EXPECT_TRUE(found);
  EXPECT_EQ(Probes(), (std::vector<bool>{false, true}));  // direct, then through the proxy
  EXPECT_EQ(ProxiedProbes(), before + 1);                 // tinyproxy's log has it
  EXPECT_EQ(std::string(settings_.GetValue(monitor_settings::kGatewayProxy, "").View()), TinyproxyURL());
  EXPECT_EQ(std::string(proxy_.GetProxyURL().View()), TinyproxyURL());
  EXPECT_EQ(std::string(KestrelOnlineCheck::Global().GetProxy().View()), TinyproxyURL());

  // The next start takes the stored proxy: no dialog.
  reachability_->Clear();
  // This proxy object has not been told the address; the second connector shares settings_ with
  // the first one.
  ConfigProxyServer fresh("proxyServer");
  auto* next = new KDMGatewayConnector(settings_, nullptr, nullptr, &fresh);
  EXPECT_TRUE(next->RunNetworkCheck());
  // One probe, and already through the proxy: no direct attempt comes before it. Together with the
  // probe from the dialog, tinyproxy has seen two.
  EXPECT_EQ(Probes(), std::vector<bool>{true});
  EXPECT_EQ(ProxiedProbes(), before + 2);
  connector->Destroy();
  next->Destroy();
  ProcessPendingEvents();
}

TEST_F(GatewayNetworkCheckTest, ExitInTheProxyDialogEndsTheCheckAndStoresNothing) {
  settings_.SetValue(monitor_settings::kGatewayProxy, "");
  auto* connector = new KDMGatewayConnector(settings_, nullptr, nullptr, &proxy_);
  // Starts as true, so the false expected below can only come from the check itself.
  bool found = true;
  wxTEST_DIALOG(found = connector->RunNetworkCheck(), wxExpectDismissableModal<KDMProxyDialog>(wxID_CANCEL));
  EXPECT_FALSE(found);
  // Only the direct probe from before the dialog is there; cancelling does not lead to another
  // one.
  EXPECT_EQ(Probes(), std::vector<bool>{false});
  EXPECT_TRUE(settings_.GetValue(monitor_settings::kGatewayProxy, "").IsEmpty());
  EXPECT_TRUE(proxy_.GetProxyURL().IsEmpty());
  connector->Destroy();
  ProcessPendingEvents();
}

// Signing in for real: the account and relay stand-ins.
class GatewayConnectorLogin : public NetTest {
 protected:
  static void SetUpTestSuite() {
    relay_ = std::make_unique<RelayStandin>();
    // Accepts only this user and password, the pair that SignIn is called with in the successful
    // case.
    account_ = NewRelayAccountStandin("user@example.com", "secret");
  }
  static void TearDownTestSuite() {
    relay_.reset();
    account_.reset();
  }
  void SetUp() override {
    NetTest::SetUp();
    TrustTestCA();
    // Set takes the settings as a whole, so the current ones are read first and just the web
    // services host is replaced.
    KestrelHostSettings hosts = KestrelHosts::Get();
    hosts.webServicesHost = account_->Host().c_str();
    KestrelHosts::Set(hosts);
    // The mark for a reported failure is static and outlives the worker. Left over from an earlier
    // test, it would keep a failure in this one silent.
    GatewayConnectorWorker::ResetFailureReported();
  }
  // Lets the window's thread finish its step and the queued result arrive.
  static void Settle(KDMGatewayConnector& connector) {
    // A result that arrives can start the next step: after a sign-in, the login's result leads to
    // the connect, whose own result needs another join and another pump. One round would stop
    // halfway.
    for (int i = 0; i < 3; i++) {
      connector.Worker()->Join();
      ProcessPendingEvents();
    }
  }
  // Returns while the worker may still be busy, so callers go on with Settle before they look at
  // any result.
  void SignIn(KDMGatewayConnector& connector, const char* password) {
    connector.loginPanel->userText->SetValue("user@example.com");
    connector.loginPanel->passwordText->SetValue(password);
    Click(connector.loginPanel->loginButton);
    ProcessPendingEvents();  // "login requested" arrives: the thread starts
  }

  static inline std::unique_ptr<RelayStandin> relay_;
  static inline std::unique_ptr<ServiceStandin> account_;
  GenericConfiguration settings_;
};

TEST_F(GatewayConnectorLogin, WrongPasswordShowsLoginErrorAndTheSignInPageAgain) {
  auto connection = NewRelayConnection(*relay_, "");
  auto* connector = new KDMGatewayConnector(settings_, connection.get(), std::make_shared<ECCKeyManager>());
  connector->Show();
  SignIn(*connector, "wrong");
  // The error box opens when the queued login result is handled, not at the click, so it is Settle
  // that runs under the macro.
  wxTEST_DIALOG(Settle(*connector), ExpectModalShot<wxDialog>(wxID_OK, kArea, "login-error", [](wxDialog& d) {
                  EXPECT_EQ(d.GetTitle().utf8_string(), "Login Error");
                  // The account service's own words are the detail.
                  const std::vector<KDMErrorPanel*> panels = FindAll<KDMErrorPanel>(&d);
                  ASSERT_EQ(panels.size(), 1u);
                  EXPECT_EQ(Unwrapped(panels[0]->messageLabel), "Unable to log in");
                  // The detail label can be absent, so the pointer is checked before its text is
                  // read.
                  ASSERT_NE(panels[0]->detailLabel, nullptr);
                  EXPECT_EQ(Unwrapped(panels[0]->detailLabel), kAccountStandinRefusal);
                }));
  // After the box is closed, the page has to accept another attempt.
  EXPECT_TRUE(connector->loginPanel->IsEnabled());
  EXPECT_FALSE(connector->progressPanel->IsShown());
  connector->Destroy();
  ProcessPendingEvents();
}

TEST_F(GatewayConnectorLogin, SignInConnectsAndShowsTheServicePage) {
  auto connection = NewRelayConnection(*relay_, "");
  auto keys = std::make_shared<ECCKeyManager>();
  auto* connector = new KDMGatewayConnector(settings_, connection.get(), keys);
  std::vector<KDGatewayAddress> channels;
  // The handler is the only way the channel addresses get out of the window; it runs during
  // Settle, on the test's thread.
  connector->SetConnectedHandler([&](const std::vector<KDGatewayAddress>& c) { channels = c; });
  connector->Show();
  SignIn(*connector, "secret");
  Settle(*connector);
  EXPECT_TRUE(connector->servicePanel->IsShown());
  EXPECT_FALSE(connector->loginPanel->IsShown());
  // One channel for each public key that the login put into the shared key manager.
  EXPECT_EQ(channels.size(), size_t(keys->GetPublicKeys()->Count()));
  const auto joined = connection->Channels();
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(std::string(joined[0].name.View()), "acct:" + std::string(keys->GetPublicKeys()->Get(0).View()));
  // The connector was given a plain pointer to the connection, so the window goes first and the
  // connection is stopped and released after it.
  connector->Destroy();
  ProcessPendingEvents();
  connection->Stop();
}

TEST_F(GatewayConnectorLogin, ClosingTheWindowWhileItsThreadWorksJoinsTheThreadFirst) {
  // The host function names a loopback port where nothing is expected to listen, so each connect
  // attempt fails quickly.
  KDGatewayConnection unreachable([](const char*) { return CStr("127.0.0.1:1"); });
  // With a ticket set by hand, the connect step can be started without a login.
  unreachable.SetTicket(RelayStandin::kTicket);
  auto* connector = new KDMGatewayConnector(settings_, &unreachable, std::make_shared<ECCKeyManager>());
  // Five pauses of 50 ms keep the thread at work for about a quarter of a second, long enough for
  // the window to be deleted in the meantime.
  connector->Worker()->SetSleeper([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  connector->Worker()->StartConnect();
  // Destroy would put the deletion off to the event loop, whereas delete runs the destructor here,
  // with the thread still going.
  delete connector;  // the thread is joined here; its failure is never delivered
  // A call still queued for the deleted window would run in this pump.
  ProcessPendingEvents();
}

}  // namespace
