// The relay connector window and its pages: the sign-in page (KDMLoginPanel), the
// progress page, and the service page (KDMGatewayServiceConnectPanel with its list,
// KDMGatewayServiceListBox, over GatewayServiceListModel). The thin wx side: the rules
// are in GatewayServiceFinder.h. User-interface thread.
#pragma once

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/CStr.h"
#include "monitor/connect/GatewayConnectorWorker.h"
#include "monitor/connect/GatewayServiceFinder.h"
#include "monitor/connect/GatewayServiceSearch.h"
#include "monitor/ui/SortableListCtrl.h"
#include "monitor/ui/WindowWorker.h"

class ConfigProxyServer;
class ECCKeyManager;
class GenericConfiguration;
class KDGatewayConnection;
class KDStaticText;
class wxButton;
class wxCheckBox;
class wxGauge;
class wxTextCtrl;

// Posted by the sign-in page to its parent once both fields are filled.
wxDECLARE_EVENT(EVT_GATEWAY_LOGIN_REQUESTED, wxCommandEvent);

namespace gateway_connector {
constexpr int kIdLoginCancel = 10006;
constexpr int kIdLogin = 10155;
constexpr int kIdServicePanel = 10151;
constexpr int kIdServiceList = 10153;
constexpr int kIdSearch = 10154;
constexpr char kTitle[] = "Kestrel Disk Server Edition Management";
constexpr char kLoginNote[] = "Please enter your Kestrel Disk Server Edition login information:";
constexpr char kLoginNameLabel[] = "&E-mail Address:";
constexpr char kLoginNameWord[] = "e-mail address";
constexpr char kMissingInformation[] = "Missing Information";
constexpr char kMissingDetail[] = "Please enter all of your account information.";
constexpr char kVerifying[] = "Verifying Account Information...";
constexpr char kConnecting[] = "Connecting to Gateway...";
constexpr char kSelectNote[] = "S&elect a server to connect to:";
constexpr char kLoginError[] = "Login Error";
constexpr char kUnableToLogIn[] = "Unable to log in";
constexpr char kConnectError[] = "Error connecting to gateway";
}  // namespace gateway_connector

class KDMLoginPanel : public wxPanel {
 public:
  KDMLoginPanel(wxWindow* parent, GenericConfiguration& settings);

  // The user name from "gateway.username"; "Remember" checked when it is not empty.
  void Load();
  // Takes the texts; "gateway.username" becomes the user name when "Remember" is checked.
  void Save();
  const CStr& UserName() const { return userName_; }
  const CStr& Password() const { return password_; }

  wxTextCtrl* userText = nullptr;
  wxTextCtrl* passwordText = nullptr;
  wxCheckBox* remember = nullptr;
  wxButton* loginButton = nullptr;

 private:
  void OnLogin(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);

  GenericConfiguration& settings_;
  CStr userName_;
  CStr password_;
};

class KDMGatewayServiceListBox : public SortableListCtrl {
 public:
  KDMGatewayServiceListBox(wxWindow* parent, wxWindowID id);

  void SetParties(const std::vector<AvailableParty>& parties);
  void ApplyFilter(const std::string& filter);
  const GatewayServiceListModel& Model() const { return model_; }
  // Shares the client width out among the columns (ServiceListColumnWidths); on every
  // size change.
  void DivideColumns();
  // The selected row, -1 for none.
  long SelectedRow() const { return GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); }
  void SelectRow(long row, bool on) { SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED); }

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long) const override { return -1; }
  wxItemAttr* OnGetItemAttr(long item) const override;

 private:
  // Shows the model's rows and its automatic selection.
  void ShowModel();
  GatewayServiceListModel model_;
  mutable wxItemAttr grey_;
  mutable wxItemAttr black_;
};

class KDMGatewayServiceConnectPanel : public wxPanel {
 public:
  static constexpr int kTimerId = 10152;

  explicit KDMGatewayServiceConnectPanel(wxWindow* parent);
  // Ends the search (handler removed, thread joined) before the panel goes.
  ~KDMGatewayServiceConnectPanel() override;

  // Starts looking for services on the joined account channels: the search and the
  // one-second timer.
  void Start(KDGatewayConnection& connection, std::shared_ptr<ECCKeyManager> keys,
             const std::vector<KDGatewayAddress>& channels);
  // A "hello" could not be sent (the connector connects and joins again).
  void SetSendFailedHandler(std::function<void()> handler) { sendFailed_ = std::move(handler); }
  // The timer's work: silent services dropped, the list refreshed; with no channel left,
  // the list emptied and "Channel lost." shown (one box at a time).
  void OnTick();
  GatewayServiceSearch* Search() const { return search_.get(); }
  // Ends the search now (the timer too).
  void StopSearch();

  // The services found so far (the finder's list).
  void SetParties(const std::vector<AvailableParty>& parties);
  // "Connect" follows the selection: enabled only for a row that holds a service.
  void UpdateConnect();
  // "Connect": the chosen service, else nothing.
  void SetConnectHandler(std::function<void(const AvailableParty&)> connect) { connect_ = std::move(connect); }

  KDMGatewayServiceListBox* list = nullptr;
  wxTextCtrl* search = nullptr;
  wxButton* connectButton = nullptr;

 private:
  void OnConnect(wxCommandEvent& event);
  std::function<void(const AvailableParty&)> connect_;
  std::function<void()> sendFailed_;
  std::unique_ptr<GatewayServiceSearch> search_;
  wxTimer timer_;
  ChannelLostNotice channelLost_;
};

class KDMGatewayConnector : public wxFrame {
 public:
  // Without a relay connection the window only shows its pages (tests of the layout).
  // proxy: the monitor's proxy settings, which the network check sets; without them the
  // window keeps settings of its own.
  explicit KDMGatewayConnector(GenericConfiguration& settings, KDGatewayConnection* connection = nullptr,
                               std::shared_ptr<ECCKeyManager> keys = nullptr, ConfigProxyServer* proxy = nullptr);
  // Stops and joins the thread first, so no step outlives the window.
  ~KDMGatewayConnector() override;
  // Stops and joins the thread and the panel's search now (before a deferred destroy).
  void StopWork();
  // The network check (GatewayNetworkCheck.h) before the window is shown: a progress
  // dialog while each probe runs on a thread of the window's own (the user-interface
  // thread goes on meanwhile), "Network Not Found" (the proxy dialog) while the host
  // cannot be reached. false when the user chose the dialog's cancel id ("Exit"): the
  // application is to end.
  bool RunNetworkCheck();

  // The service page was reached with the joined channels' addresses (the panel starts).
  void SetConnectedHandler(std::function<void(const std::vector<KDGatewayAddress>&)> handler) {
    connectedHandler_ = std::move(handler);
  }
  GatewayConnectorWorker* Worker() const { return worker_.get(); }
  KDGatewayConnection* Connection() const { return connection_; }

  // The progress page with that status text (the sign-in page disabled).
  void ShowProgress(const char* status);
  // Back to the sign-in page.
  void ShowLogin();
  // The service page.
  void ShowServices();

  KDMLoginPanel* loginPanel = nullptr;
  KDMGatewayServiceConnectPanel* servicePanel = nullptr;
  wxPanel* progressPanel = nullptr;
  KDStaticText* statusText = nullptr;
  wxGauge* gauge = nullptr;

 private:
  void Refit();
  void OnLoginRequested(wxCommandEvent& event);
  void OnLoginDone(bool ticketSet, const CStr& errorText);
  void OnConnected(const std::vector<KDGatewayAddress>& channels);
  void OnConnectFailed(const KDException& failure);

  GenericConfiguration& settings_;
  std::unique_ptr<ConfigProxyServer> ownProxy_;  // when none was given
  ConfigProxyServer* proxy_;
  KDGatewayConnection* connection_;
  std::shared_ptr<ECCKeyManager> keys_;
  std::unique_ptr<GatewayConnectorWorker> worker_;
  std::unique_ptr<WindowWorker> prober_;  // the network check's probes
  std::function<void(const std::vector<KDGatewayAddress>&)> connectedHandler_;
};
