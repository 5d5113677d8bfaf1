/*
 * Builds the monitor's main window and keeps its menus, toolbar, notice rows and backup lines in
 * step with the service. UpdateConfig brings in a configuration, rebuilds the disk menus from it
 * and queues a toolbar rebuild. UpdateStatus takes the shared monitor data and the link state,
 * lets status_ work out what has changed, and applies the answer to the controls. Commands with
 * dynamic ids are looked up in menus_.targets and handed to commandHandler_. The monitor data is
 * shared, so its fields are read here under data.lock.
 */
#include "monitor/main/KDMFrame.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/statbox.h>

#include <algorithm>
#include <climits>

#include "config/GlobalConfig.h"
#include "disk/vocabulary/OperationType.h"
#include "foundation/base/KDErrorCodes.h"
#include "foundation/base/KDException.h"
#include "foundation/port/KestrelDesktop.h"
#include "foundation/port/KestrelLog.h"
#include "foundation/text/KestrelNumbers.h"
#include "link/manager/KDManagerProxy.h"
#include "link/status/KDManagerMonitorData.h"
#include "monitor/main/KDMErrorBox.h"
#include "monitor/main/KDMStatusItem.h"
#include "monitor/main/MainImages.h"
#include "monitor/main/StatusTexts.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"
#include "monitor/ui/GroupBox.h"
#include "monitor/ui/KDMHorizontalRule.h"
#include "monitor/ui/KDStaticText.h"
#include "monitor/ui/NaturalWidth.h"
#include "monitor/ui/wxHyperLink.h"
#include "service/logs/BackupLog.h"

// Queued rather than called directly, so the rebuild runs from the event loop after the code that
// asked for it has returned.
wxDEFINE_EVENT(EVT_REBUILD_TOOLBAR, wxCommandEvent);

namespace {

// The File menu's copies of the toolbar's actions: id, first label, shortcut.
struct ToolMenuItem {
  // The same id as the toolbar's tool, so the menu item and the tool raise the same command.
  int id;
  const char* label;
  const char* shortcut;
};
constexpr ToolMenuItem kToolMenuItems[] = {
    {main_ids::kToolStartStop, "Start Backup", "Ctrl+B"},
    {main_ids::kToolEnableDisable, "Disable Backups", "Ctrl+E"},
    {main_ids::kToolRestore, "Restore Files...", "Ctrl+R"},
    {main_ids::kToolChangeServer, "Change Server...", "Ctrl+Shift+S"},
};

// A tool's label as a menu item: its mnemonic and its shortcut.
wxString ToolMenuLabel(int id, const wxString& label) {
  // WithMnemonics works on a list, so the label goes in as a list of one and comes back as its
  // first element. The shortcut follows a tab, as wx expects: "Stop Backup" for the start/stop
  // tool ends in "\tCtrl+B". An id that is not in the table gets its label back unchanged.
  for (const ToolMenuItem& item : kToolMenuItems)
    if (item.id == id)
      return wxString::FromUTF8(WithMnemonics({MenuEntry::Item(label.utf8_string(), id)})[0].label) + "\t" +
             item.shortcut;
  return label;
}

constexpr int kRoleStandalone = 3;
constexpr int kLastDynamicId = INT_MAX - 1;

}  // namespace

KDMFrame::KDMFrame(IMainFrameHost& host, wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                   const wxSize& size, long style, const wxString& name)
    : wxFrame(parent, id, title, pos, size, style, name), host_(host), now_([] { return GetCurrentTime(); }) {
  // The default way to show a notice; SetNotifier replaces it.
  notify_ = [](const Notification& n) {
    KestrelGrowl::GetInstance().Notify(n.title.c_str(), n.text.c_str(), n.name.c_str(), false);
  };
  // The controls and their minimum sizes have to exist before a stored geometry is applied to the
  // window.
  BuildControls();
  KDMConfiguration* settings = host_.Settings();
  // The host may have no settings. The window then keeps the size it was given, and the save
  // callback below does nothing.
  if (settings) sizeRestored_ = settings->RestoreWindowGeometry(monitor_settings::kMonitorWindow, this);
  // What was told is saved at once: a monitor that ends without its own save keeps it.
  notices_ = std::make_unique<DesktopNotices>(settings, [settings] {
    if (settings) settings->Save(kMonitorSettingsFileName);
  });

  Bind(
      EVT_REBUILD_TOOLBAR,
      [this](wxCommandEvent&) {
        // A missing manager is already dealt with inside RebuildToolbar. Other KDExceptions are
        // logged here so that they do not escape into the event loop.
        try {
          RebuildToolbar();
        } catch (KDException& e) {
          e.AddLocation(__FILE__, __LINE__, "");
          KD_LOG(2, "Error rebuilding the toolbar: %s\n", e.errorDetails.c_str());
        }
      },
      main_ids::kFrame);
  // One handler serves the whole range of dynamic ids, for menu items and for the pending
  // operations' buttons alike. The ids can change with each configuration while these bindings
  // stay.
  Bind(wxEVT_MENU, &KDMFrame::OnDynamicCommand, this, main_ids::kDynamicBase + 1, kLastDynamicId);
  Bind(wxEVT_BUTTON, &KDMFrame::OnDynamicCommand, this, main_ids::kDynamicBase + 1, kLastDynamicId);
  Bind(wxEVT_BUTTON, &KDMFrame::OnCheckNow, this, main_ids::kCheckNow);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent&) { host_.RequestReconnect(); }, main_ids::kReconnect);
  // The main window holds the error list: bringing it up shows the user the failures.
  Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
    event.Skip();
    // Hiding raises this event as well, so IsShown is checked before the failure counts as seen.
    if (event.IsShown() && event.GetEventObject() == this) FailureSeen();
  });
  Bind(wxEVT_CLOSE_WINDOW, &KDMFrame::OnClose, this);
}

KDMFrame::~KDMFrame() {
  if (KDMConfiguration* settings = host_.Settings())
    settings->SaveWindowGeometry(monitor_settings::kMonitorWindow, this);
  // Besides the toolbar itself, this frees the alternative tools that are not on it at the moment,
  // which wx would not delete.
  DestroyToolbar();
}

void KDMFrame::BuildControls() {
  // 1. The menu bar with the static menus.
  menuBar_ = new wxMenuBar;
  // GNOME applications keep Quit (Ctrl+Q) in their first menu; the disk menus follow it.
  fileMenu_ = new wxMenu;
  // The toolbar's actions, for the keyboard; their labels follow the tools.
  for (const ToolMenuItem& item : kToolMenuItems) fileMenu_->Append(item.id, ToolMenuLabel(item.id, item.label));
  fileMenu_->AppendSeparator();
  fileMenu_->Append(wxID_EXIT, "&Quit\tCtrl+Q");
  menuBar_->Append(fileMenu_, "&File");
  for (const MenuModel& menu : StaticMenus(host_.Role() == kRoleStandalone))
    menuBar_->Append(MakeMenu(menu.items), wxString::FromUTF8(menu.title));
  MarkMenuTitles();
  SetMenuBar(menuBar_);

  // 2. The frame's sizer and the main panel.
  frameSizer_ = new wxBoxSizer(wxVERTICAL);
  mainPanel_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE, "panel");
  frameSizer_->Add(mainPanel_, 1, wxEXPAND);
  mainSizer_ = new wxBoxSizer(wxVERTICAL);
  mainPanel_->SetSizer(mainSizer_);

  // 3. The error panel.
  errorPanel_ = new wxPanel(mainPanel_, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");

  // 4. The offline row.
  offlineRow_ = new wxBoxSizer(wxHORIZONTAL);
  offlineRow_->Add(
      new wxHyperLink(mainPanel_, main_ids::kOfflineLink, "Offline Mode: No Internet connection detected", ""), 0,
      wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(10));
  offlineRow_->AddSpacer(FromDIP(5));
  offlineRow_->Add(new wxButton(mainPanel_, main_ids::kCheckNow, "Check Now", wxDefaultPosition, wxDefaultSize, 0,
                                wxDefaultValidator, "button"),
                   0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, FromDIP(3));

  // 5. The connecting row.
  connectingRow_ = new wxBoxSizer(wxHORIZONTAL);
  connectingRow_->Add(
      new wxStaticText(mainPanel_, wxID_ANY, "Kestrel Disk Server Edition is connecting to the remote server...",
                       wxDefaultPosition, wxDefaultSize, 0, "staticText"),
      0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(10));

  // 6. The displaced row.
  displacedRow_ = new wxBoxSizer(wxHORIZONTAL);
  displacedRow_->Add(CreateStaticText(mainPanel_, wxID_ANY, DisplacedText(host_.LocalRoad()).c_str(), 11, -1, 0), 0,
                     wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxLEFT, FromDIP(10));
  displacedRow_->AddSpacer(FromDIP(5));
  displacedRow_->Add(new wxButton(mainPanel_, main_ids::kReconnect, "Reconnect", wxDefaultPosition, wxDefaultSize, 0,
                                  wxDefaultValidator, "button"),
                     0, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM, FromDIP(3));

  // 7. The backup lines.
  backupInfoBox_ = new wxBoxSizer(wxVERTICAL);
  lastBackupLabel_ =
      new wxStaticText(mainPanel_, wxID_ANY, "Last backup:", wxDefaultPosition, wxDefaultSize, 0, "staticText");
  nextBackupLabel_ = new wxStaticText(mainPanel_, wxID_ANY, "Next scheduled backup:", wxDefaultPosition, wxDefaultSize,
                                      0, "staticText");
  wxFont labelFont = lastBackupLabel_->GetFont();
  labelFont.SetPointSize(10);
  lastBackupLabel_->SetFont(labelFont);
  nextBackupLabel_->SetFont(labelFont);
  backupInfoBox_->Add(lastBackupLabel_);
  backupInfoBox_->Add(nextBackupLabel_);

  // 8. The stalled row.
  stalledRow_ = new wxBoxSizer(wxHORIZONTAL);
  stalledRow_->Add(new wxStaticText(mainPanel_, wxID_ANY,
                                    "Kestrel Disk Server Edition is not receiving updates from the remote server...",
                                    wxDefaultPosition, wxDefaultSize, 0, "staticText"),
                   0, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(10));
  // The gauge is only pulsed, so its range of 1 measures nothing.
  stalledGauge_ = new wxGauge(mainPanel_, wxID_ANY, 1, wxDefaultPosition, FromDIP(wxSize(-1, 10)), wxGA_HORIZONTAL,
                              wxDefaultValidator, "gauge");
  stalledRow_->Add(stalledGauge_, 1, wxALIGN_CENTER_VERTICAL | wxTOP | wxBOTTOM | wxRIGHT, FromDIP(10));

  // 9. The operations.
  area_ = std::make_unique<OperationArea>(mainPanel_);

  // 10. The error list.
  auto* errorBoxSizer = new GroupBoxSizer(wxVERTICAL, errorPanel_, "Errors && Warnings");
  auto* hint = new wxStaticText(errorBoxSizer->GetStaticBox(), wxID_ANY, "Double-click an item for additional details",
                                wxDefaultPosition, wxDefaultSize, 0, "staticText");
  SetControlFont(hint, 10, 0, 0);
  errorBox_ = new KDMErrorBox(errorBoxSizer->GetStaticBox(), main_ids::kErrorList);
  errorBox_->SetAttentionHandler([] { ::RequestUserAttention(); });
  const int margin = FromDIP(5);
  errorBoxSizer->Add(hint, 0, wxLEFT | wxRIGHT | wxTOP, margin);
  errorBoxSizer->Add(errorBox_, 100, wxEXPAND | wxALL, margin);
  errorPanel_->SetSizer(errorBoxSizer);

  // The widest notice row, measured while its controls are still shown.
  int widest = 0;
  for (wxSizer* row : {offlineRow_, connectingRow_, displacedRow_, stalledRow_})
    widest = std::max(widest, row->CalcMin().x + 20);

  // 11. Everything into the main sizer.
  mainSizer_->Add(offlineRow_);
  mainSizer_->Add(connectingRow_);
  mainSizer_->Add(displacedRow_);
  // A row can be hidden only once it is an item of the sizer, so each is added first and hidden
  // afterwards.
  mainSizer_->Hide(offlineRow_);
  mainSizer_->Hide(connectingRow_);
  mainSizer_->Hide(displacedRow_);
  mainSizer_->Add(stalledRow_, 0, wxEXPAND);
  mainSizer_->Hide(stalledRow_);
  mainSizer_->Add(backupInfoBox_, 0, wxEXPAND | wxALL, FromDIP(5));
  mainSizer_->Add(new KDMHorizontalRule(mainPanel_), 0, wxEXPAND);
  mainSizer_->AddSpacer(FromDIP(5));
  // Proportion 0: the operations get the height that FitOperations works out, and the error panel
  // takes up what is left.
  mainSizer_->Add(area_->OperationsWindow(), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(5));
  area_->OperationsSizer()->SetRelayout([this] { LayoutAll(); });
  // The error list keeps room of its own; operation panels beyond the rest scroll.
  errorPanel_->SetMinSize(wxSize(-1, FromDIP(150)));
  mainPanel_->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    // The operations are fitted before the panel lays itself out. Skip lets that layout follow;
    // without it the sizer would not react to the new size.
    FitOperations();
    event.Skip();
  });
  wxSizerItem* pending = mainSizer_->Add(area_->PendingSizer(), 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));
  pending->Show(false);
  area_->SetPendingItem(pending);
  mainSizer_->Add(errorPanel_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(10));

  // 12. Sizes: at least 600 x 400, and wide enough for every notice row with its button
  // (the fonts here are wider than the layout was drawn for).
  SetSizer(frameSizer_);
  const wxSize least = FromDIP(wxSize(600, 400));
  // The least height of 400 is meant for the whole window, so title bar and menus are taken off
  // for the client area: with 60 pixels of them, 340 remain. At a scale of 1, a widest row of 640
  // makes widest 660, and that wins over 600.
  SetMinClientSize(wxSize(std::max(least.x, widest), least.y - (GetSize().y - GetClientSize().y)));
  // Keeps the width that SetMinClientSize has just led to if it is larger, and sets the full
  // height again.
  SetMinSize(wxSize(std::max(GetMinSize().x, least.x), least.y));
  if (GetSize().x < GetMinSize().x) SetSize(wxSize(GetMinSize().x, GetSize().y));
  Layout();
}

wxMenu* KDMFrame::MakeMenu(const std::vector<MenuEntry>& items) { return MakeMenuFromModel(items); }

void KDMFrame::MarkMenuTitles() {
  std::vector<std::string> titles;
  // The labels are read with the marks they already carry, in bar order, so the marked list
  // matches the menus by index. This has to be run again after menus are added.
  for (size_t i = 0; i < menuBar_->GetMenuCount(); i++) titles.push_back(menuBar_->GetMenuLabel(i).utf8_string());
  const std::vector<std::string> marked = TitlesWithMnemonics(titles);
  for (size_t i = 0; i < marked.size(); i++)
    if (marked[i] != titles[i]) menuBar_->SetMenuLabel(i, wxString::FromUTF8(marked[i]));
}

void KDMFrame::SetNotifier(std::function<void(const Notification&)> notify) { notify_ = std::move(notify); }

void KDMFrame::Notify(const Notification& n) {
  if (notify_) notify_(n);
}

KDManagerProxy& KDMFrame::GetManager() const {
  KDManagerProxy* manager = host_.Manager();
  // Callers tell a missing manager from real trouble by this code: UpdateConfig, BuildMenus and
  // RebuildToolbar treat it as a normal state and do not report it.
  if (!manager) KD_THROW(xManagerNotAvailable, "The service's manager is not available.");
  return *manager;
}

const MenuTarget* KDMFrame::FindTarget(int id) const {
  // The pointer leads into menus_.targets and lasts only until ClearMenus or BuildMenus changes
  // the map.
  auto found = menus_.targets.find(id);
  return found == menus_.targets.end() ? nullptr : &found->second;
}

// ---- configuration and menus

void KDMFrame::UpdateConfig(std::unique_ptr<GlobalConfig> configuration) {
  if (Observer()) return;  // an observer's service hands out no configuration
  try {
    // A null argument means that the service is asked. If that throws, the old configuration and
    // its menus are still in place.
    if (!configuration) configuration = GetManager().GetActiveConfiguration();
    configuration_ = std::move(configuration);
    // BuildMenus only adds to the bar and to diskMenus_, so without this step every update would
    // show the disk menus once more.
    ClearMenus();
    BuildMenus();
    EnableMenuItems({main_ids::kConfigure, main_ids::kConsistencyCheck, main_ids::kBackupHistory}, true);
    QueueEvent(new wxCommandEvent(EVT_REBUILD_TOOLBAR, main_ids::kFrame));
    if (pendingRestoreBucketID_ != 0) {
      // 0 means that no restore is waiting. The number is cleared before the handler runs, so a
      // handler that throws or leads back here does not start the same restore twice.
      const int bucketID = pendingRestoreBucketID_;
      pendingRestoreBucketID_ = 0;
      if (commandHandler_) commandHandler_(MenuTarget{0, MainCommand::kRestore, bucketID, 0});
    }
    // New disk menus and the items above stay grey while the service is offline.
    if (!status_.OnlineShown()) EnableAllMenus(false);
    // The service may have given no configuration; the title then stays as it was.
    if (configuration_) {
      SetTitle(wxString::FromUTF8(
          MainWindowTitle(host_.Role() == kRoleStandalone, configuration_->computerName.value.c_str())));
    }
  } catch (KDException& e) {
    if (e.code == xManagerNotAvailable) return;
    e.AddLocation(__FILE__, __LINE__, "");
    KD_LOG(3, "Error during UpdateConfig: %s\n", e.errorDetails.c_str());
  }
}

void KDMFrame::ShowAsObserver(const std::string& notice) {
  if (Observer()) return;
  // Without a configuration RebuildToolbar returns at once, so a rebuild still in the queue cannot
  // bring the toolbar back.
  configuration_.reset();
  // This has to come before the bar is emptied below: it looks up the disk menus in the bar and
  // forgets their pointers, which would otherwise be left dangling.
  ClearMenus();
  // Taken before the toolbar goes and set again at the end, so the window keeps its size through
  // the change.
  const wxSize size = GetSize();
  DestroyToolbar();
  // File keeps Quit; the other menus give way to the observer's.
  for (const ToolMenuItem& item : kToolMenuItems)
    if (fileMenu_->FindItem(item.id)) fileMenu_->Destroy(item.id);
  // With the tool items gone, the separator that stood between them and Quit would be left at the
  // top.
  while (fileMenu_->GetMenuItemCount() > 0 && fileMenu_->FindItemByPosition(0)->IsSeparator())
    fileMenu_->Destroy(fileMenu_->FindItemByPosition(0));
  while (menuBar_->GetMenuCount() > 1) delete menuBar_->Remove(menuBar_->GetMenuCount() - 1);
  for (const MenuModel& menu : ObserverMenus(host_.Role() == kRoleStandalone))
    menuBar_->Append(MakeMenu(menu.items), wxString::FromUTF8(menu.title));
  MarkMenuTitles();

  observerRow_ = new wxBoxSizer(wxHORIZONTAL);
  auto* text = new wxStaticText(mainPanel_, wxID_ANY, wxString::FromUTF8(notice), wxDefaultPosition, wxDefaultSize, 0,
                                "staticText");
  text->Wrap(FromDIP(560));
  observerRow_->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxALL, FromDIP(10));
  mainSizer_->Insert(0, observerRow_, 0, wxEXPAND);
  LayoutAll();
  SetSize(size);
  host_.MenusChanged();
}

void KDMFrame::ClearMenus() {
  // Emptied first, so a command still arriving with an old id finds no target and is ignored.
  menus_.targets.clear();
  for (wxMenu* menu : diskMenus_) {
    for (size_t i = 0; i < menuBar_->GetMenuCount(); i++) {
      if (menuBar_->GetMenu(i) == menu) {
        // Remove only detaches the menu and hands it back, so deleting it is up to the caller. The
        // indexes shift after that, hence the break and a new search for the next menu.
        delete menuBar_->Remove(i);
        break;
      }
    }
  }
  diskMenus_.clear();
  // The popups never stand in the bar; the frame owns them itself.
  startBackupPopup_.reset();
  startRestorePopup_.reset();
  area_->ClearPending();
}

void KDMFrame::BuildMenus() {
  if (!configuration_) return;
  // -1 stands for a platform that is not known because there is no manager. The menus are then
  // built with 2, while RebuildPending is given the -1 itself. Any other exception goes on to the
  // caller.
  int platform = -1;
  try {
    platform = GetManager().GetPlatform();
  } catch (KDException& e) {
    if (e.code != xManagerNotAvailable) throw;
  }
  menus_ = BuildMainMenus(*configuration_, platform < 0 ? 2 : platform);
  // Each menu goes in at position 1, just after File, so they are inserted last to first: for A,
  // B, C the bar reads File, C, then File, B, C, then File, A, B, C. The i-- > 0 form also handles
  // an empty list with an unsigned index. diskMenus_ ends up in reverse order, which does not
  // matter because its users look for each menu in the bar.
  for (size_t i = menus_.diskMenus.size(); i-- > 0;) {
    wxMenu* menu = MakeMenu(menus_.diskMenus[i].items);
    menuBar_->Insert(1, menu, wxString::FromUTF8(menus_.diskMenus[i].title));
    diskMenus_.push_back(menu);
  }
  MarkMenuTitles();
  startBackupPopup_.reset(MakeMenu(menus_.startBackupPopup.items));
  startRestorePopup_.reset(MakeMenu(menus_.startRestorePopup.items));
  // Comes after menus_ has been assigned, since that replaces the targets and would drop the ones
  // added here. Through its target a button's click reaches OnDynamicCommand just like a menu
  // item.
  area_->RebuildPending(*configuration_, platform, [this](wxButton* button, int bucketID) {
    menus_.targets[button->GetId()] = MenuTarget{button->GetId(), MainCommand::kCancelAll, bucketID, 0};
  });
  LayoutAll();
  host_.MenusChanged();
}

void KDMFrame::OnDynamicCommand(wxCommandEvent& event) {
  const MenuTarget* target = FindTarget(event.GetId());
  // The range is wider than the ids in use, so an id without a target is simply ignored.
  if (!target) return;
  if (commandHandler_) commandHandler_(*target);
}

void KDMFrame::EnableMenuItems(const std::vector<int>& ids, bool enable) {
  for (int id : ids)
    if (menuBar_->FindItem(id)) menuBar_->Enable(id, enable);
  // The dynamic items follow the same switch whatever ids were passed. The targets also hold ids
  // of the pending operations' buttons, which are not in the menu bar, and wx does not accept
  // Enable for an id it cannot find there.
  for (const auto& [id, target] : menus_.targets)
    if (menuBar_->FindItem(id)) menuBar_->Enable(id, enable);
  host_.MenusChanged();
}

void KDMFrame::EnableAllMenus(bool enable) {
  // This call also switches the items of the disk menus, as every target goes with it; the loop
  // below adds the menu titles.
  EnableMenuItems(
      {main_ids::kConsistencyCheck, main_ids::kBackupHistory, main_ids::kOnlineManual, main_ids::kAccountActivity},
      enable);
  // The disk menus, wherever they stand in the bar: "&File" (with Quit) comes first.
  for (wxMenu* menu : diskMenus_)
    for (size_t i = 0; i < menuBar_->GetMenuCount(); i++)
      if (menuBar_->GetMenu(i) == menu) menuBar_->EnableTop(i, enable);
  host_.MenusChanged();
}

void KDMFrame::EnableFileCommands(bool enable) {
  // Change Server is left out, so it stays usable while the service cannot be reached.
  for (int id : {main_ids::kToolStartStop, main_ids::kToolEnableDisable, main_ids::kToolRestore})
    if (fileMenu_->FindItem(id)) fileMenu_->Enable(id, enable);
  host_.MenusChanged();
}

void KDMFrame::EnableToolbarButtons(bool enable) {
  if (!toolbar_) return;
  // The tool and its File item are switched together so that they agree. Change Server and
  // Configure are not touched.
  for (int id : {main_ids::kToolStartStop, main_ids::kToolEnableDisable, main_ids::kToolRestore}) {
    toolbar_->EnableTool(id, enable);
    if (fileMenu_->FindItem(id)) fileMenu_->Enable(id, enable);
  }
}

std::vector<MenuModel> KDMFrame::MenuBarModel() const {
  // A std::function rather than auto, because the lambda calls itself for submenus.
  std::function<std::vector<MenuEntry>(const wxMenu&)> read = [&](const wxMenu& menu) {
    std::vector<MenuEntry> items;
    for (const wxMenuItem* item : menu.GetMenuItems()) {
      if (item->IsSeparator()) {
        items.push_back(MenuEntry::Separator());
      } else if (item->IsSubMenu()) {
        MenuEntry sub = MenuEntry::Submenu(item->GetItemLabel().utf8_string(), read(*item->GetSubMenu()));
        sub.enabled = item->IsEnabled();
        items.push_back(std::move(sub));
      } else {
        items.push_back(MenuEntry::Item(item->GetItemLabel().utf8_string(), item->GetId(), item->IsEnabled()));
      }
    }
    return items;
  };
  std::vector<MenuModel> bar;
  for (size_t i = 0; i < menuBar_->GetMenuCount(); i++) {
    if (menuBar_->GetMenu(i) == fileMenu_) continue;  // the status item has its own Quit
    MenuModel model{menuBar_->GetMenuLabel(i).utf8_string(), read(*menuBar_->GetMenu(i))};
    // EnableTop greys a title without changing the flags of the items below it, so the state is
    // carried over to the menu's entries here.
    if (!menuBar_->IsEnabledTop(i))
      for (MenuEntry& e : model.items) e.enabled = false;
    bar.push_back(std::move(model));
  }
  return bar;
}

// ---- toolbar

void KDMFrame::RebuildToolbar() {
  if (!configuration_) return;
  try {
    // Remembered because adding a toolbar can change the frame's size; it is set again at the end,
    // widened if needed.
    wxSize size = GetSize();
    const bool created = !toolbar_;
    if (created) {
      toolbar_ = CreateToolBar(wxTB_FLAT | wxTB_HORZ_TEXT | wxBORDER_NONE, main_ids::kToolbar, "toolbar");
      auto make = [this](int id, const char* label, const EmbeddedImage& image) {
        return toolbar_->CreateTool(id, label, wxBitmap(LoadEmbeddedImage(image)), wxNullBitmap, wxITEM_NORMAL, nullptr,
                                    label);
      };
      // Five tools share the first two places of the bar, and only two of them are on it at a
      // time. Those for the same place have the same id, so the command is the same whichever is
      // showing.
      stopSearchTool_ = make(main_ids::kToolStartStop, "Stop Search", kImageToolStop);
      stopBackupTool_ = make(main_ids::kToolStartStop, "Stop Backup", kImageToolStop);
      startBackupTool_ = make(main_ids::kToolStartStop, "Start Backup", kImageToolStart);
      disableTool_ = make(main_ids::kToolEnableDisable, "Disable Backups", kImageToolDisable);
      enableTool_ = make(main_ids::kToolEnableDisable, "Enable Backups", kImageToolStart);
      toolbar_->AddTool(startBackupTool_);
      toolbar_->AddTool(disableTool_);
      toolbar_->AddTool(main_ids::kToolRestore, "Restore Files", wxBitmap(LoadEmbeddedImage(kImageToolRestore)),
                        "Restore Files");
      toolbar_->AddSeparator();
      toolbar_->AddTool(main_ids::kToolChangeServer, "Change Server",
                        wxBitmap(LoadEmbeddedImage(kImageToolChangeServer)), "Change Server");
      toolbar_->AddTool(main_ids::kToolConfigure, "Configure", wxBitmap(LoadEmbeddedImage(kImageToolConfigure)),
                        "Configure");
    }
    // No backup running gives Start Backup, a running search gives Stop Search, and any other
    // running backup gives Stop Backup.
    wxToolBarToolBase* first = !area_->BackupRunning()                        ? startBackupTool_
                               : area_->BackupOperationType() == BackupSearch ? stopSearchTool_
                                                                              : stopBackupTool_;
    wxToolBarToolBase* second = GetManager().IsAllBackupsEnabled() ? disableTool_ : enableTool_;
    // Compared by pointer, since the id is the same for all three. RemoveTool detaches the tool
    // without deleting it, so it can be put back later. When a search begins, startBackupTool_
    // leaves place 0 and stopSearchTool_ takes it, while place 1 is untouched.
    if (toolbar_->GetToolByPos(0) != first) {
      toolbar_->RemoveTool(main_ids::kToolStartStop);
      toolbar_->InsertTool(0, first);
    }
    if (toolbar_->GetToolByPos(1) != second) {
      toolbar_->RemoveTool(main_ids::kToolEnableDisable);
      toolbar_->InsertTool(1, second);
    }
    // wx needs Realize after tools have been added or removed; the width measured below depends on
    // it.
    toolbar_->Realize();
    fileMenu_->SetLabel(main_ids::kToolStartStop, ToolMenuLabel(main_ids::kToolStartStop, first->GetLabel()));
    fileMenu_->SetLabel(main_ids::kToolEnableDisable, ToolMenuLabel(main_ids::kToolEnableDisable, second->GetLabel()));
    // The window is never narrower than every tool needs (a stored size included), as far
    // as the screen allows: a tool in the overflow menu is one a person does not see.
    const int needed = std::min(NaturalWidth(toolbar_) + (GetSize().x - GetClientSize().x), DisplayWidthOf(this));
    // The minimum only grows here. If 720 pixels are needed, a minimum of 600 becomes 720 and a
    // window 650 wide is widened to 720.
    if (GetMinSize().x < needed) SetMinSize(wxSize(needed, GetMinSize().y));
    if (size.x < needed) size.x = needed;
    SetSize(size);
  } catch (KDException& e) {
    if (e.code == xManagerNotAvailable) return;
    throw;
  }
}

void KDMFrame::DestroyToolbar() {
  if (!toolbar_) return;
  // The tools not on the toolbar are ours; the toolbar deletes its own.
  for (wxToolBarToolBase* tool : {stopSearchTool_, stopBackupTool_, startBackupTool_, disableTool_, enableTool_}) {
    // Of the five, the two on the bar are left to it and the other three are deleted. This has to
    // happen while the toolbar still exists, because it is asked which two it holds.
    if (toolbar_->GetToolByPos(0) != tool && toolbar_->GetToolByPos(1) != tool) delete tool;
  }
  stopSearchTool_ = stopBackupTool_ = startBackupTool_ = disableTool_ = enableTool_ = nullptr;
  // The frame lets go of the toolbar before it is destroyed, so it does not go on laying out a
  // window that is gone. The null pointer below makes the next RebuildToolbar create everything
  // again.
  SetToolBar(nullptr);
  toolbar_->Destroy();
  toolbar_ = nullptr;
}

// ---- refresh

bool KDMFrame::RowShown(const char* row) const {
  const std::string r(row);
  wxSizer* sizer = r == "offline"      ? offlineRow_
                   : r == "connecting" ? connectingRow_
                   : r == "displaced"  ? displacedRow_
                   : r == "stalled"    ? stalledRow_
                   : r == "observer"   ? observerRow_
                                       : backupInfoBox_;
  // observerRow_ is null until ShowAsObserver has made it, and then counts as not shown. A name
  // that is not in the list above asks about the backup lines.
  return sizer && mainSizer_->IsShown(sizer);
}

void KDMFrame::FitOperations() {
  // The least height of everything except the operations. If the sizer needs 500 and the
  // operations' minimum is 200 of that, the others take 300, and a panel 450 high leaves 150 for
  // the operations.
  const int others = mainSizer_->CalcMin().y - area_->OperationsWindow()->GetMinSize().y;
  area_->FitInto(mainPanel_->GetClientSize().y - others);
}

void KDMFrame::LayoutAll() {
  // Fitting comes first because it can change the minimum height that the layouts below work with.
  FitOperations();
  mainSizer_->Layout();
  frameSizer_->Layout();
  mainPanel_->Layout();
}

void KDMFrame::ApplyRows(const RowVisibility& rows) {
  const RowVisibility now{mainSizer_->IsShown(connectingRow_), mainSizer_->IsShown(displacedRow_),
                          mainSizer_->IsShown(stalledRow_), mainSizer_->IsShown(backupInfoBox_)};
  // Runs at each status update, so an unchanged state returns before any layout is done. The
  // offline row is not part of RowVisibility; UpdateStatus shows and hides it itself.
  if (now == rows) return;
  mainSizer_->Show(connectingRow_, rows.connecting);
  mainSizer_->Show(displacedRow_, rows.displaced);
  mainSizer_->Show(stalledRow_, rows.stalled);
  mainSizer_->Show(backupInfoBox_, rows.backupInfo);
  LayoutAll();
}

void KDMFrame::UpdateOperationPanels(KDManagerMonitorData& data) {
  const OperationArea::Result result = area_->Update(data, IsShown());
  // Which start or stop tool is right depends on the running backup, so a change there needs the
  // toolbar again.
  if (result.backupChanged) QueueEvent(new wxCommandEvent(EVT_REBUILD_TOOLBAR, main_ids::kFrame));
  if (result.layoutNeeded) LayoutAll();
  // Kept in a member because UpdateStatus needs a value even at ticks that do not update the
  // panels.
  lastActive_ = result.isActive;
}

void KDMFrame::UpdateStatus(KDManagerMonitorData& data, const LinkState& link) {
  try {
    bool isConfigured, isOnline;
    {
      // Held just long enough to copy the two flags; UpdateBackupInfo and TellOutcomes take the
      // lock again for themselves.
      KScopedLock guard(&data.lock);
      isConfigured = data.isConfigured;
      isOnline = data.isOnline;
    }
    const bool usable = link.connected && link.sessionReady;
    // Goes before status_.Update, which is given the lastActive_ set here.
    if (usable && isConfigured) UpdateOperationPanels(data);
    const MainWindowStatus::Tick tick = status_.Update(link, isConfigured, isOnline, lastActive_, now_());
    ApplyRows(tick.rows);
    if (!tick.linkUsable) {
      if (toolbar_) {
        const wxSize size = GetSize();
        // Nothing in this method builds the toolbar again directly; that takes an
        // EVT_REBUILD_TOOLBAR, such as UpdateConfig queues.
        DestroyToolbar();
        LayoutAll();
        SetSize(size);
      }
      host_.SetStatus(tick.iconState);
      EnableMenuItems({main_ids::kConfigure, main_ids::kConsistencyCheck, main_ids::kBackupHistory}, false);
      // Nothing the commands ask would reach the service (another client holds it, or the
      // link is down): they go grey rather than do nothing, until the link is back.
      if (!commandsHeld_) {
        // The flag limits the greying to the first tick without a link, and tells the first tick
        // after it that there is something to undo.
        commandsHeld_ = true;
        EnableAllMenus(false);
        EnableFileCommands(false);
      }
      return;
    }
    if (commandsHeld_) {
      commandsHeld_ = false;
      // The link being back does not mean that the service is online, so the commands follow the
      // online state last shown.
      EnableAllMenus(status_.OnlineShown());
      EnableFileCommands(status_.OnlineShown());
      EnableMenuItems({main_ids::kConfigure, main_ids::kBackupHistory}, true);
    }
    if (tick.pulseStalledGauge) stalledGauge_->Pulse();
    if (!tick.configured) {
      // Nobody here may set the service up: the observer is told instead of blank lines.
      if (Observer()) {
        if (lastBackupLabel_->GetLabel() != kObserverNotSetUpText) lastBackupLabel_->SetLabel(kObserverNotSetUpText);
        if (!nextBackupLabel_->GetLabel().empty()) nextBackupLabel_->SetLabel(wxEmptyString);
      }
      // Without a setup there are no backups to describe, so the online state, the icon and the
      // notices below are left alone.
      return;
    }
    if (tick.requestFastPolling) host_.RequestFastPolling();
    if (tick.requestQuit) host_.RequestQuit();
    if (tick.showOnline) {
      mainSizer_->Hide(offlineRow_);
      LayoutAll();
      EnableToolbarButtons(true);
      EnableAllMenus(true);
    }
    if (tick.showOffline) {
      mainSizer_->Show(offlineRow_);
      LayoutAll();
      EnableToolbarButtons(false);
      EnableAllMenus(false);
    }
    host_.SetStatus(tick.iconState);
    UpdateBackupInfo(data);
    // Comes after SetStatus, so a failure first noticed here can reach the icon at a later tick at
    // the earliest.
    TellOutcomes(data);
  } catch (KDException& e) {
    // The location is added and the exception passed on; unlike UpdateConfig, this method leaves
    // the handling to its caller.
    e.AddLocation(__FILE__, __LINE__, "");
    throw;
  }
}

// With no configuration, as for an observer, logging is taken to be on. A logDuration of 0 means
// that it is off.
bool KDMFrame::LoggingEnabled() const { return !configuration_ || configuration_->logDuration.value != 0; }

void KDMFrame::UpdateBackupInfo(KDManagerMonitorData& data) {
  // Held throughout, because the texts are made from a log entry and a job name that still belong
  // to the shared data.
  KScopedLock guard(&data.lock);
  const wxString next = wxString::FromUTF8(NextBackupText(data.nextBackupJobSchedule, data.nextBackupJobTime,
                                                          data.serverTime, data.nextBackupJobName.c_str()));
  // The label is set only when the text differs, which spares a repaint at every tick.
  if (nextBackupLabel_->GetLabel() != next) nextBackupLabel_->SetLabel(next);
  const LastBackupText last = MakeLastBackupText(LoggingEnabled(), data.lastBackupLogEntry.get(), data.serverTime);
  if (last.resetLoggerTime) host_.ResetLastLoggerTime();
  const wxString text = wxString::FromUTF8(last.text);
  if (lastBackupLabel_->GetLabel() != text) lastBackupLabel_->SetLabel(text);
}

void KDMFrame::TellOutcomes(KDManagerMonitorData& data) {
  DesktopNotices::Result told;
  {
    // The snapshot points to a log entry owned by the data, so it lives and dies inside the lock.
    // The result is used after the block, so notices are sent without holding the lock.
    KScopedLock guard(&data.lock);
    DesktopNotices::Snapshot snapshot;
    snapshot.backupRunning = area_->BackupRunning();
    snapshot.newest = data.lastBackupLogEntry.get();
    snapshot.loggingEnabled = LoggingEnabled();
    snapshot.serverTime = data.serverTime;
    snapshot.now = now_();
    told = notices_->Tick(snapshot, &errorBox_->Model());
  }
  // A failure not told before shows on the icon until the user has seen it.
  if (told.newFailure) status_.FailureArrived();
  for (const Notification& n : told.notices) Notify(n);
}

void KDMFrame::OnServiceConnectionLost(KDManagerMonitorData& data) {
  data.Clear();
  // UpdateStatus skips the panels while the link is unusable, so they are brought in line with the
  // emptied data here.
  UpdateOperationPanels(data);
}

// ---- commands of the window itself

void KDMFrame::OnCheckNow(wxCommandEvent&) {
  try {
    // The answer is not used; a changed state shows through isOnline in the monitor data, and
    // faster polling brings that sooner.
    GetManager().IsOnline(false, nullptr);
    host_.RequestFastPolling();
  } catch (KDException& e) {
    e.AddLocation(__FILE__, __LINE__, "");
    KD_LOG(2, "Error: %s\n", e.errorDetails.c_str());
  }
}

void KDMFrame::OnClose(wxCloseEvent& event) {
  // The window only goes out of sight; the process goes on. Without a status item to
  // bring it back it is minimised instead of hidden.
  if (event.CanVeto()) {
    // Vetoing keeps wx from going on with the close. A close that cannot be vetoed passes this
    // block and destroys the window, and the destructor then saves its geometry.
    event.Veto();
    if (host_.StatusItemShowing())
      Hide();
    else
      Iconize(true);
    return;
  }
  Destroy();
}

// ---- error list

void KDMFrame::AddMessage(int severity, const KDException& exception, const std::string& description) {
  errorBox_->Model().AddMessage(severity, exception, description);
  // A warning of severity 1 is only listed; from 2 upwards the failure is also marked as unseen
  // until FailureSeen runs.
  if (severity >= 2) status_.FailureArrived();
}

void KDMFrame::FailureSeen() {
  // The window can be shown many times without a new failure, and this return keeps those from
  // asking for faster polling.
  if (!status_.UnseenFailure()) return;
  status_.FailureSeen();
  host_.RequestFastPolling();  // the icon follows at the next tick
}

void KDMFrame::ClearException(int exceptionID) { errorBox_->Model().ClearException(exceptionID); }
