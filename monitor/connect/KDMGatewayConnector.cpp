/*
 * The connector window leads from sign-in through a progress display to the list of services. The
 * login panel queues an event that travels up to the frame, which starts the worker; the worker's
 * results come back as queued calls and switch the page. Once connected, the service panel runs a
 * search, refreshes its list on new services and on a one-second timer, and hands the chosen party
 * to a callback. A failed hello leads back into the connect step with the ticket still held.
 * Threads have to be stopped before the windows they post to are destroyed, which StopWork and
 * StopSearch take care of.
 */
#include "monitor/connect/KDMGatewayConnector.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "config/ConfigSections.h"
#include "foundation/crypto/ECCKeyManager.h"
#include "link/relay/KDGatewayConnection.h"
#include "monitor/connect/GatewayNetworkCheck.h"
#include "monitor/settings/GenericConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/settings/WindowPlacement.h"
#include "monitor/ui/ErrorDialogs.h"
#include "monitor/ui/KDMProxyDialog.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/MnemonicTarget.h"
#include "net/http/KestrelOnlineCheck.h"

wxDEFINE_EVENT(EVT_GATEWAY_LOGIN_REQUESTED, wxCommandEvent);

namespace gc = gateway_connector;

namespace {
wxString U(const char* text) { return wxString::FromUTF8(text); }
constexpr int kSeverityError = 2;
}  // namespace

// The buttons have their own ids for login and cancel, so their handlers here can save the fields
// first and then pass the request on as a different event.
KDMLoginPanel::KDMLoginPanel(wxWindow* parent, GenericConfiguration& settings)
    : wxPanel(parent, wxID_ANY), settings_(settings) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(CreateStaticText(this, wxID_ANY, gc::kLoginNote, 0, 0, 0), 0, wxALL, FromDIP(15));
  auto* grid = new wxFlexGridSizer(2, FromDIP(wxSize(10, 10)));
  grid->AddGrowableCol(1);
  grid->Add(new wxStaticText(this, wxID_ANY, U(gc::kLoginNameLabel)), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  userText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(200, -1)));
  userText->SetName("userName");
  grid->Add(userText, 1, wxEXPAND);
  grid->Add(new wxStaticText(this, wxID_ANY, "&Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  passwordText = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
  passwordText->SetName("password");
  grid->Add(passwordText, 1, wxEXPAND);
  column->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
  column->AddStretchSpacer();
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  remember = new wxCheckBox(this, wxID_ANY, wxString::Format("&Remember %s", U(gc::kLoginNameWord)));
  row->Add(remember, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(15));
  row->AddStretchSpacer();
  row->Add(new wxButton(this, gc::kIdLoginCancel, "&Cancel"), 0);
  row->AddSpacer(FromDIP(12));
  loginButton = new wxButton(this, gc::kIdLogin, "&Login");
  row->Add(loginButton, 0);
  column->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM | wxRIGHT, FromDIP(20));
  SetSizer(column);
  Bind(wxEVT_BUTTON, &KDMLoginPanel::OnLogin, this, gc::kIdLogin);
  Bind(wxEVT_BUTTON, &KDMLoginPanel::OnCancel, this, gc::kIdLoginCancel);
}

// The tick box is not stored separately: a stored name means it was ticked. In that case only the
// password is missing, so it gets the focus.
void KDMLoginPanel::Load() {
  const CStr name = settings_.GetValue(monitor_settings::kGatewayUserName, "");
  userText->SetValue(wxString::FromUTF8(name.c_str()));
  remember->SetValue(!name.IsEmpty());
  if (!name.IsEmpty()) passwordText->SetFocus();
}

// Runs on login and on cancel alike. With the box unticked an empty name is stored, which also
// clears a name remembered earlier. The password is kept in memory only and is not written to the
// settings.
void KDMLoginPanel::Save() {
  userName_ = userText->GetValue().utf8_string().c_str();
  password_ = passwordText->GetValue().utf8_string().c_str();
  settings_.SetValue(monitor_settings::kGatewayUserName, remember->GetValue() ? userName_.c_str() : "");
}

void KDMLoginPanel::OnLogin(wxCommandEvent&) {
  Save();
  if (userName_.IsEmpty() || password_.IsEmpty()) {
    ShowErrorDialog(this, gc::kMissingInformation, gc::kMissingInformation, gc::kMissingDetail, nullptr, nullptr,
                    kSeverityError);
    return;
  }
  // The parent is the plain panel between this page and the frame. Command events travel up the
  // window hierarchy, so the frame's Bind receives it.
  wxQueueEvent(GetParent(), new wxCommandEvent(EVT_GATEWAY_LOGIN_REQUESTED, wxID_ANY));
}

void KDMLoginPanel::OnCancel(wxCommandEvent&) {
  Save();
  // Not handled here: it travels up to the connector.
  wxQueueEvent(this, new wxCommandEvent(wxEVT_BUTTON, wxID_CANCEL));
}

// A virtual list: it stores no rows and asks OnGetItemText and OnGetItemAttr for what it draws.
// The item count must therefore follow the model, starting with the one placeholder row.
KDMGatewayServiceListBox::KDMGatewayServiceListBox(wxWindow* parent, wxWindowID id)
    : SortableListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                       wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_SIMPLE) {
  AppendColumn("Client", wxLIST_FORMAT_LEFT, 200);
  AppendColumn("IP Address", wxLIST_FORMAT_LEFT, 100);
  AppendColumn("Host Name", wxLIST_FORMAT_LEFT, 100);
  // The attributes are members because OnGetItemAttr returns pointers to them, which must outlive
  // the call.
  grey_.SetTextColour(wxColour(128, 128, 128));
  black_.SetTextColour(*wxBLACK);
  SetItemCount(model_.ItemCount());
  Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    // Once the list has placed its header and rows for the new size.
    CallAfter([this] { DivideColumns(); });
    // Lets the list's own size handling run as well.
    event.Skip();
  });
}

void KDMGatewayServiceListBox::DivideColumns() {
  // The rows need the scroll bar when they are taller than the part of the list below
  // its header (where the top row begins).
  wxRect top;
  // Example: 20 rows of 18 pixels need 360; in a list 300 high whose top row begins at 24, only
  // 276 are left, so the bar's width is taken off. GetTopItem can be negative, hence the lower
  // bound of 0. The product is formed in 64 bits so that a long list cannot overflow it.
  const bool scrollBar =
      GetItemRect(std::max(0L, GetTopItem()), top) &&
      int64_t(GetItemCount()) * top.GetHeight() > int64_t(GetClientSize().GetHeight() - std::max(0, top.GetY()));
  const std::array<int, 3> widths =
      ServiceListColumnWidths(GetClientSize().GetWidth(), wxSystemSettings::GetMetric(wxSYS_BORDER_X, this),
                              scrollBar ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) : 0);
  for (int column = 0; column < 3; column++) SetColumnWidth(column, widths[size_t(column)]);
}

void KDMGatewayServiceListBox::SetParties(const std::vector<AvailableParty>& parties) {
  if (model_.SetParties(parties)) ShowModel();
}

void KDMGatewayServiceListBox::ApplyFilter(const std::string& filter) {
  if (model_.ApplyFilter(filter)) ShowModel();
}

// A selection is only a row number, and after a change the same number may stand for another
// service. So the old selection is dropped completely, and a row is selected again only if it is
// the sole match.
void KDMGatewayServiceListBox::ShowModel() {
  SetItemCount(model_.ItemCount());
  for (long i = SelectedRow(); i >= 0; i = SelectedRow()) SelectRow(i, false);
  if (model_.AutoSelectedRow() >= 0) SelectRow(model_.AutoSelectedRow(), true);
  SortableListCtrl::Refresh();
}

wxString KDMGatewayServiceListBox::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(model_.ItemText(int(item), int(column)));
}

// Grey applies to the whole list, because the placeholder is never mixed with real services.
wxItemAttr* KDMGatewayServiceListBox::OnGetItemAttr(long) const { return model_.ShowsPlaceholder() ? &grey_ : &black_; }

// Wires the list, the search field and the timer together. Whatever can change the selection or
// the visible rows ends in UpdateConnect, which is the one place that decides on the Connect
// button after it has been created disabled.
KDMGatewayServiceConnectPanel::KDMGatewayServiceConnectPanel(wxWindow* parent)
    : wxPanel(parent, gc::kIdServicePanel), timer_(this, kTimerId) {
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { OnTick(); }, kTimerId);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* selectNote = new wxStaticText(this, wxID_ANY, gc::kSelectNote);
  column->Add(selectNote, 0, wxALL, FromDIP(15));
  list = new KDMGatewayServiceListBox(this, gc::kIdServiceList);
  PointMnemonicAt(selectNote, list);
  list->SetMinSize(FromDIP(wxSize(500, 300)));
  column->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
  column->Add(new wxStaticText(this, wxID_ANY, "&Search:"), 0, wxALL, FromDIP(15));
  search = new wxTextCtrl(this, gc::kIdSearch, "");
  search->SetName("search");
  column->Add(search, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(this, wxID_CANCEL, "&Cancel"), 0);
  row->AddSpacer(FromDIP(12));
  connectButton = new wxButton(this, wxID_OK, "Connect");
  connectButton->Disable();
  row->Add(connectButton, 0);
  column->Add(row, 0, wxALIGN_RIGHT | wxTOP | wxBOTTOM | wxRIGHT, FromDIP(20));
  SetSizer(column);

  list->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) {
    UpdateConnect();
    e.Skip();
  });
  list->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent& e) {
    UpdateConnect();
    e.Skip();
  });
  // A double click or Enter on a row takes the same path as the button. On the placeholder row
  // nothing happens, as OnConnect finds no party there.
  list->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) {
    wxCommandEvent connect;
    OnConnect(connect);
  });
  search->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
    // Filtering comes first, since it may drop the selection or select a sole remaining row, and
    // the button has to reflect the result.
    list->ApplyFilter(search->GetValue().utf8_string());
    UpdateConnect();
  });
  Bind(wxEVT_BUTTON, &KDMGatewayServiceConnectPanel::OnConnect, this, wxID_OK);
}

KDMGatewayServiceConnectPanel::~KDMGatewayServiceConnectPanel() { StopSearch(); }

// The timer goes first, so no tick looks for a search that is ending. Destroying the search
// removes its message handler and joins its thread. Calling this again, or before Start, does no
// harm.
void KDMGatewayServiceConnectPanel::StopSearch() {
  timer_.Stop();
  search_.reset();
}

void KDMGatewayServiceConnectPanel::Start(KDGatewayConnection& connection, std::shared_ptr<ECCKeyManager> keys,
                                          const std::vector<KDGatewayAddress>& channels) {
  // Ends an earlier search, including its thread, before the next one is built. This happens when
  // the connector connects again.
  search_.reset();
  search_ = std::make_unique<GatewayServiceSearch>(
      connection, std::move(keys), channels, [] { return int64_t(std::time(nullptr)); },
      [this](std::function<void()> call) { CallAfter(std::move(call)); },
      [this] {
        // This call was queued and may run after StopSearch has reset the pointer, hence the test.
        if (search_) SetParties(search_->Finder().Services());
      });
  // Has to be set before Begin, because the search thread reads the callback without a lock.
  search_->SetSendFailed([this] {
    if (sendFailed_) sendFailed_();
  });
  search_->Begin();
  timer_.Start(1000);
}

// Does the regular upkeep while channels are left: silent services are dropped and the list is
// brought up to date. When the last channel has gone, the list is emptied, which brings back the
// placeholder, and the user is told.
void KDMGatewayServiceConnectPanel::OnTick() {
  if (!search_) return;
  if (search_->ChannelCount() > 0) {
    search_->Finder().RemoveSilent();
    SetParties(search_->Finder().Services());
    return;
  }
  SetParties({});
  // The message box keeps handling events, so this timer goes on ticking behind it; the notice
  // object stops those ticks from stacking up more boxes.
  channelLost_.Show([] { wxMessageBox(ChannelLostNotice::kText, ChannelLostNotice::kCaption, wxOK | wxCENTRE); });
}

void KDMGatewayServiceConnectPanel::SetParties(const std::vector<AvailableParty>& parties) {
  list->SetParties(parties);
  UpdateConnect();
}

// Takes back a selection on the placeholder row, then reads the selection anew for the button. If
// the deselection event leads back in here, nothing is selected any more and the nested call only
// sets the button.
void KDMGatewayServiceConnectPanel::UpdateConnect() {
  const long selected = list->SelectedRow();
  if (selected >= 0 && !list->Model().ConnectEnabled(int(selected))) list->SelectRow(selected, false);
  connectButton->Enable(list->Model().ConnectEnabled(int(list->SelectedRow())));
}

// With nothing selected the row is -1, for which the model returns null. The party passed on lives
// in the model, so the callback must copy what it needs beyond the next change of the list.
void KDMGatewayServiceConnectPanel::OnConnect(wxCommandEvent&) {
  const AvailableParty* party = list->Model().Party(int(list->SelectedRow()));
  if (party && connect_) connect_(*party);
}

// Builds all three pages at once and later only shows or hides them. A proxy object and a key
// manager are created here when the caller gives none; ownProxy_ has to be declared before proxy_,
// which takes its address. The worker exists only if there is a connection, so other methods test
// for it.
KDMGatewayConnector::KDMGatewayConnector(GenericConfiguration& settings, KDGatewayConnection* connection,
                                         std::shared_ptr<ECCKeyManager> keys, ConfigProxyServer* proxy)
    : wxFrame(nullptr, wxID_ANY, U(gc::kTitle), wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~wxMAXIMIZE_BOX, "frame"),
      settings_(settings),
      ownProxy_(proxy ? nullptr : std::make_unique<ConfigProxyServer>("proxyServer")),
      proxy_(proxy ? proxy : ownProxy_.get()),
      connection_(connection),
      keys_(keys ? keys : std::make_shared<ECCKeyManager>()) {
  if (connection) {
    GatewayConnectorWorker::Results results;
    results.loginDone = [this](bool set, const CStr& text) { OnLoginDone(set, text); };
    results.connected = [this](const std::vector<KDGatewayAddress>& c) { OnConnected(c); };
    results.connectFailed = [this](const KDException& e) { OnConnectFailed(e); };
    // Queued on this window: dropped with it, and the thread is joined before it goes.
    worker_ = std::make_unique<GatewayConnectorWorker>(
        *connection, keys_, [this](std::function<void()> call) { CallAfter(std::move(call)); }, std::move(results));
  }
  Bind(EVT_GATEWAY_LOGIN_REQUESTED, &KDMGatewayConnector::OnLoginRequested, this);
  auto* root = new wxPanel(this);
  loginPanel = new KDMLoginPanel(root, settings);
  servicePanel = new KDMGatewayServiceConnectPanel(root);
  progressPanel = new wxPanel(root);
  auto* progress = new wxBoxSizer(wxVERTICAL);
  progress->Add(new wxStaticLine(progressPanel), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(15));
  statusText = CreateStaticText(progressPanel, wxID_ANY, gc::kVerifying, 0, 0, 300);
  progress->Add(statusText, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
  progress->AddSpacer(FromDIP(7));
  gauge = new wxGauge(progressPanel, wxID_ANY, 100);
  progress->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(15));
  progressPanel->SetSizer(progress);

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(loginPanel, 1, wxEXPAND);
  column->Add(servicePanel, 1, wxEXPAND);
  column->Add(progressPanel, 0, wxEXPAND);
  root->SetSizer(column);
  // Hidden before Fit, so that the window's first size and its minimum are those of the sign-in
  // page alone.
  servicePanel->Hide();
  progressPanel->Hide();
  auto* frameSizer = new wxBoxSizer(wxVERTICAL);
  frameSizer->Add(root, 1, wxEXPAND);
  SetSizer(frameSizer);
  loginPanel->loginButton->SetDefault();
  Fit();
  SetMinSize(GetSize());
  CentreOnScreen();
  loginPanel->Load();
  // A failed "hello" on the service page: connect and join again with the ticket held.
  servicePanel->SetSendFailedHandler([this] {
    // One round of hellos can post a failure for several channels. The first report stops the
    // search and starts the connect step; further ones that arrive while the worker runs are
    // dropped here.
    if (!worker_ || worker_->IsRunning()) return;
    servicePanel->StopSearch();
    // Enters the normal flow as if a login had just ended: with a ticket it connects at once,
    // without one the user is back at the sign-in page.
    OnLoginDone(!connection_->GetTicket().IsEmpty(), CStr());
  });
}

// wxWidgets deletes the child windows in the base class destructor, after this body, so
// servicePanel can still be used here.
KDMGatewayConnector::~KDMGatewayConnector() { StopWork(); }

// Supplies the check with its two window parts: a probe behind a progress box, and the proxy
// dialog. The probe looks like a plain blocking call to the check, although events are still
// handled while it runs.
bool KDMGatewayConnector::RunNetworkCheck() {
  namespace nc = gateway_network_check;
  GatewayNetworkCheck check(*proxy_, settings_);
  return check.Run(
      [this](const CStr& proxyURL) {
        // Closed before the next probe; it hides itself once at 100.
        wxProgressDialog progress(U(nc::kProgressTitle), U(nc::kProgressMessage), 100, this,
                                  wxPD_APP_MODAL | wxPD_AUTO_HIDE);
        progress.Update(10);
        // The probe runs on the window's thread; this one keeps the windows going until
        // its answer is back.
        if (!prober_) prober_ = std::make_unique<WindowWorker>(*this);
        // Both locals are captured by reference by the function that brings back the answer, so
        // this scope must not be left before that function has run.
        bool reachable = false;
        wxGUIEventLoop loop;
        // The proxy text is captured by value, giving the probe its own copy to read. The result
        // is not written by the probe itself but by the function it returns, which also ends the
        // loop.
        prober_->StartWork([&reachable, &loop, proxyURL](const std::function<bool()>& stopped) -> WindowWorker::Then {
          const bool ok = KestrelOnlineCheck::TestConnection(proxyURL.c_str(), nullptr, stopped);
          return [&reachable, &loop, ok] {
            reachable = ok;
            loop.Exit();
          };
        });
        // Waits here, handling events, until the answer calls Exit; reachable is read only after
        // that.
        loop.Run();
        progress.Update(100);
        return reachable;
      },
      [this](CStr& proxyURL) {
        KDMProxyDialog dialog(this, nc::kTitle, nc::kMessage);
        dialog.proxyURL = proxyURL;
        const int answer = dialog.ShowModal();
        // The caller's text changes only on OK, so edits in a dialog that ended otherwise are
        // discarded.
        if (answer == wxID_OK) proxyURL = dialog.proxyURL;
        return answer;
      });
}

// The worker is stopped before the search, so that it hands over no further result while the
// service page is being shut down. Both steps can be repeated, which matters because the
// destructor calls this too.
void KDMGatewayConnector::StopWork() {
  if (worker_) worker_->Stop();
  servicePanel->StopSearch();
}

void KDMGatewayConnector::OnLoginRequested(wxCommandEvent&) {
  // Also disables the login panel, so a second login cannot be requested while the worker's thread
  // is busy; StartLogin requires that it does not run.
  ShowProgress(gc::kVerifying);
  if (worker_) worker_->StartLogin(loginPanel->UserName(), loginPanel->Password(), proxy_);
}

// Reached from the worker after a login and from the failed-hello handler, which passes its own
// view of the ticket. Both need a worker, so it is used here without a test.
void KDMGatewayConnector::OnLoginDone(bool ticketSet, const CStr& errorText) {
  if (!ticketSet) {
    ShowLogin();
    ShowErrorDialog(nullptr, gc::kLoginError, gc::kUnableToLogIn, errorText.c_str(), errorText.c_str(), nullptr,
                    kSeverityError);
    return;
  }
  ShowProgress(gc::kConnecting);
  worker_->StartConnect();
}

// Runs after the first connect and after each later one. Start replaces the previous search, so
// the list is then fed from the new channels.
void KDMGatewayConnector::OnConnected(const std::vector<KDGatewayAddress>& channels) {
  if (connection_) servicePanel->Start(*connection_, keys_, channels);
  ShowServices();
  if (connectedHandler_) connectedHandler_(channels);
}

// Goes back to sign-in even when the service page was showing, as happens when connecting again
// after a failed hello does not succeed.
void KDMGatewayConnector::OnConnectFailed(const KDException& failure) {
  ShowLogin();
  ShowExceptionDialog(kSeverityError, failure, gc::kConnectError, nullptr);
}

void KDMGatewayConnector::Refit() {
  GetSizer()->Layout();
  // The minimum size set earlier belongs to the sign-in page; it is lifted so that Fit can follow
  // the page now shown, whether larger or smaller.
  SetMinSize(wxDefaultSize);
  Fit();
  // The service page is larger than the sign-in page the window was placed for.
  KeepWindowOnDisplay(this);
}

// Adds the progress display below the current page instead of replacing it: the sign-in fields
// stay visible but disabled, and during a reconnect the service page stays in view.
void KDMGatewayConnector::ShowProgress(const char* status) {
  statusText->SetLabel(U(status));
  gauge->Pulse();
  progressPanel->Show();
  loginPanel->Disable();
  Refit();
}

void KDMGatewayConnector::ShowLogin() {
  progressPanel->Hide();
  servicePanel->Hide();
  loginPanel->Show();
  // Undoes the Disable from ShowProgress; without it the user could not correct the password and
  // try again.
  loginPanel->Enable();
  Refit();
}

void KDMGatewayConnector::ShowServices() {
  progressPanel->Hide();
  loginPanel->Hide();
  servicePanel->Show();
  // Moves the default from the now hidden Login button, so that Enter means Connect on this page.
  servicePanel->connectButton->SetDefault();
  Refit();
}
