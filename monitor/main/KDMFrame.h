// KDMFrame: the monitor's main window ("Activity Monitor"): the notice rows, the last and
// next backup, the operation panels, the error list, the static and per-disk menus and
// the toolbar. It asks the application for the manager and the link through
// IMainFrameHost; the application calls UpdateStatus once per timer tick with the
// snapshot the polls fill. What a command does is bound by the owner through
// SetCommandHandler (dynamic identifiers) and Bind (static identifiers); the window
// itself handles "Check Now" and "Reconnect". User-interface thread.
#pragma once

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitor/main/DesktopNotices.h"
#include "monitor/main/MainMenuModel.h"
#include "monitor/main/MainWindowStatus.h"
#include "monitor/main/OperationArea.h"

class GlobalConfig;
class KDException;
class KDManagerMonitorData;
class KDManagerProxy;
class KDMConfiguration;
class KDMErrorBox;
class KDMHorizontalRule;
class wxHyperLink;

// What the main window asks of the application.
class IMainFrameHost {
 public:
  virtual ~IMainFrameHost() = default;
  // The manager proxy; null while no session is held.
  virtual KDManagerProxy* Manager() const = 0;
  // 2 monitor, 3 standalone.
  virtual int Role() const = 0;
  // The monitor settings (window geometry); null: none kept.
  virtual KDMConfiguration* Settings() = 0;
  virtual void RequestFastPolling() = 0;
  virtual void RequestReconnect() = 0;
  virtual void RequestQuit() = 0;
  // The status item's state (1 normal, 2 error, 3 active, 4 offline, 5 connecting).
  virtual void SetStatus(int state) = 0;
  // The next poll asks for the newest backup-log entry again.
  virtual void ResetLastLoggerTime() = 0;
  // The menus changed: a status item mirrors them again.
  virtual void MenusChanged() = 0;
  // A status item is showing in a tray that exists (the close box may hide the window).
  virtual bool StatusItemShowing() const = 0;
  // The service is this computer's own (reached without the relay).
  virtual bool LocalRoad() const { return false; }
};

wxDECLARE_EVENT(EVT_REBUILD_TOOLBAR, wxCommandEvent);

class KDMFrame : public wxFrame {
 public:
  static constexpr char kTitle[] = "Kestrel Disk Server Edition Activity Monitor";

  KDMFrame(IMainFrameHost& host, wxWindow* parent, wxWindowID id = main_ids::kFrame, const wxString& title = kTitle,
           const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(600, 400),
           long style = wxDEFAULT_FRAME_STYLE, const wxString& name = "frame");
  ~KDMFrame() override;

  // Once per timer tick: the notice rows, menus, toolbar, operation panels and backup
  // lines from the link and the snapshot.
  void UpdateStatus(KDManagerMonitorData& data, const LinkState& link);
  // The link was lost or taken over: the snapshot is cleared and the panels go.
  void OnServiceConnectionLost(KDManagerMonitorData& data);
  // A new configuration (null: fetched with "mgr.GetActiveConfiguration"); menus, pending
  // area, title and toolbar follow.
  void UpdateConfig(std::unique_ptr<GlobalConfig> configuration);
  // The error list (any thread).
  void AddMessage(int severity, const KDException& exception, const std::string& description);
  void ClearException(int exceptionID);
  // The user has seen the error list or the backup history: the icon's error state ends.
  void FailureSeen();
  bool UnseenFailure() const { return status_.UnseenFailure(); }

  // The service lets this user only watch: the menus keep what an observer may use
  // (ObserverMenus, and Quit), the toolbar and its menu items go, configurations are
  // ignored, and a row at the top shows the notice (UTF-8). For good.
  void ShowAsObserver(const std::string& notice);
  bool Observer() const { return observerRow_ != nullptr; }

  void SetExitDelaySeconds(int seconds) { status_.SetExitDelaySeconds(seconds); }
  void SetPendingRestore(int bucketID) { pendingRestoreBucketID_ = bucketID; }
  // Where the dynamic identifiers lead (menus, pop-ups, "Cancel All").
  void SetCommandHandler(std::function<void(const MenuTarget&)> handler) { commandHandler_ = std::move(handler); }
  // Where the desktop notices go (the desktop notifier by default): a backup's outcome
  // and the errors, each once (DesktopNotices).
  void SetNotifier(std::function<void(const Notification&)> notify);
  // The clock of the idle time and the error notices (seconds).
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

  void EnableMenuItems(const std::vector<int>& ids, bool enable);
  void EnableAllMenus(bool enable);
  void EnableToolbarButtons(bool enable);
  // The first menu's commands that reach the service (start, enable, restore).
  void EnableFileCommands(bool enable);
  void RebuildToolbar();
  // The menu bar as records, with each item's enabled state (the status item mirrors it).
  std::vector<MenuModel> MenuBarModel() const;
  // The manager; "xManagerNotAvailable" while no session is held.
  KDManagerProxy& GetManager() const;

  // Parts, for the owner and tests.
  GlobalConfig* Configuration() const { return configuration_.get(); }
  const MainMenus& Menus() const { return menus_; }
  const MenuTarget* FindTarget(int id) const;
  wxMenu* StartBackupPopup() const { return startBackupPopup_.get(); }
  wxMenu* StartRestorePopup() const { return startRestorePopup_.get(); }
  wxToolBar* Toolbar() const { return toolbar_; }
  KDMErrorBox* ErrorBox() const { return errorBox_; }
  OperationArea& Operations() { return *area_; }
  wxStaticText* LastBackupLabel() const { return lastBackupLabel_; }
  wxStaticText* NextBackupLabel() const { return nextBackupLabel_; }
  wxGauge* StalledGauge() const { return stalledGauge_; }
  // "offline", "connecting", "displaced", "stalled", "observer", "backupInfo"
  bool RowShown(const char* row) const;
  const MainWindowStatus& Status() const { return status_; }

 private:
  void BuildControls();
  void ClearMenus();
  void BuildMenus();
  void UpdateBackupInfo(KDManagerMonitorData& data);
  // The desktop notices of this tick.
  void TellOutcomes(KDManagerMonitorData& data);
  bool LoggingEnabled() const;  // no configuration held, or its logDuration is not 0
  void UpdateOperationPanels(KDManagerMonitorData& data);
  void ApplyRows(const RowVisibility& rows);
  void LayoutAll();
  // Gives the operation panels the height the rest of the main panel leaves.
  void FitOperations();
  void DestroyToolbar();
  void Notify(const Notification& n);
  void OnDynamicCommand(wxCommandEvent& event);
  void OnCheckNow(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);
  wxMenu* MakeMenu(const std::vector<MenuEntry>& items);
  // Gives every menu-bar title a mnemonic of its own.
  void MarkMenuTitles();

  IMainFrameHost& host_;
  std::unique_ptr<GlobalConfig> configuration_;
  std::function<void(const MenuTarget&)> commandHandler_;
  std::function<void(const Notification&)> notify_;
  std::function<int64_t()> now_;
  MainWindowStatus status_;

  wxMenuBar* menuBar_ = nullptr;
  wxMenu* fileMenu_ = nullptr;  // "&File" with Quit, first in the bar (owned by it)
  wxToolBar* toolbar_ = nullptr;
  bool sizeRestored_ = false;  // the window's size came from the settings
  bool commandsHeld_ = false;  // the commands are grey while the link is not usable
  // The five tools of the first two positions; those not on the toolbar are ours.
  wxToolBarToolBase* stopSearchTool_ = nullptr;
  wxToolBarToolBase* stopBackupTool_ = nullptr;
  wxToolBarToolBase* startBackupTool_ = nullptr;
  wxToolBarToolBase* disableTool_ = nullptr;
  wxToolBarToolBase* enableTool_ = nullptr;
  wxPanel* mainPanel_ = nullptr;
  wxBoxSizer* mainSizer_ = nullptr;
  wxBoxSizer* frameSizer_ = nullptr;
  wxBoxSizer* offlineRow_ = nullptr;
  wxBoxSizer* connectingRow_ = nullptr;
  wxBoxSizer* displacedRow_ = nullptr;
  wxBoxSizer* stalledRow_ = nullptr;
  wxBoxSizer* backupInfoBox_ = nullptr;
  wxBoxSizer* observerRow_ = nullptr;  // shown for good once the user only watches
  wxGauge* stalledGauge_ = nullptr;
  wxStaticText* lastBackupLabel_ = nullptr;
  wxStaticText* nextBackupLabel_ = nullptr;
  wxPanel* errorPanel_ = nullptr;
  KDMErrorBox* errorBox_ = nullptr;
  std::unique_ptr<OperationArea> area_;

  MainMenus menus_;
  std::vector<wxMenu*> diskMenus_;  // in the menu bar, which owns them
  std::unique_ptr<wxMenu> startBackupPopup_;
  std::unique_ptr<wxMenu> startRestorePopup_;
  int pendingRestoreBucketID_ = 0;
  bool lastActive_ = false;  // what the last operation-panel update answered
  std::unique_ptr<DesktopNotices> notices_;
};
