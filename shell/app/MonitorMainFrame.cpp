/*
 * Joins the main frame to the application: calls from the application go on to KDMFrame or to the
 * menu commands, and the commands reach the application through CommandHost. The constructor
 * builds the command host first and then MainCommands, which works on it. Refresh, called once a
 * tick, keeps the status item in step with its setting and passes the link state to the frame's
 * display.
 */
#include "shell/app/MonitorMainFrame.h"

#include "backup/search/BackupThreadSearchData.h"
#include "backup/search/DeletedFileList.h"
#include "config/GlobalConfig.h"
#include "foundation/port/KestrelLog.h"
#include "link/manager/KDManagerProxy.h"
#include "link/status/KDManagerMonitorData.h"
#include "monitor/main/KDMStatusItem.h"
#include "monitor/restore/RestoreCommand.h"
#include "monitor/settings/KDMConfiguration.h"
#include "monitor/settings/KDMSettingsNames.h"

namespace monitor_frame_detail {

// Defined here, where KDMStatusItem is a complete type, as destroying statusItem_ requires.
FrameHost::~FrameHost() = default;

void FrameHost::MenusChanged() {}  // the status item reads the menu bar when it opens

bool FrameHost::StatusItemShowing() const { return statusItem_ && statusItem_->Showing(); }

}  // namespace monitor_frame_detail

// The application as the commands see it.
class MonitorMainFrame::CommandHost : public IMainCommandHost {
 public:
  CommandHost(IMonitorApp& app, KDMConfiguration* settings) : app_(app), settings_(settings) {}
  void RequestFastPolling() override { app_.RequestFastPolling(); }
  void RequestQuit(bool force) override { app_.RequestQuit(force); }
  void ChangeServer() override { app_.ChangeServer(); }
  void SyncDebugControls() override { app_.SyncDebugControls(); }
  void CheckForUpdates() override { app_.CheckForUpdates(); }
  // A road of kNone answers false as well, so false does not mean that the relay is in use.
  bool LocalRoad() const override { return app_.Road() == ConnectionRoad::kLocal; }
  int Role() const override { return app_.Role(); }
  KDMConfiguration* Settings() override { return settings_; }
  void ClearConfigurationAndRunSetup() override {
    // The wizard runs only if the reset reports success; otherwise the command ends there.
    if (app_.ResetConfiguration()) app_.RunSetupWizard();
  }
  void RunSetupWizard() override { app_.RunSetupWizard(); }
  bool ResetConfiguration() override { return app_.ResetConfiguration(); }

 private:
  // Held by reference, so the application must outlive this host and the frame that owns it.
  IMonitorApp& app_;
  KDMConfiguration* settings_;
};

MonitorMainFrame::MonitorMainFrame(IMonitorApp& app, KDMConfiguration* settings, int id, const wxString& title)
    : FrameHost(app, settings), KDMFrame(*this, nullptr, id, title) {
  SyncStatusItem(app.LinkState().sessionReady);
  // The host must exist before commands_ is made, because MainCommands is given a reference to it.
  commandHost_ = std::make_unique<CommandHost>(app, settings);
  MainCommandSeams seams;
  // Runs when a restore is asked for, not now. It may therefore use commands_, which is set only
  // after this function object is made, and it reads the configuration and service name as they
  // are at that time.
  seams.restoreDialogs = [this](KDManagerProxy& manager, int bucketID) {
    RestoreCommandContext context;
    context.parent = this;
    context.manager = &manager;
    context.configuration = Configuration();
    context.settings = settings_;
    context.serviceName = app_.SelectedServiceName().c_str();
    context.showModal = [this](wxDialog& dialog) { return commands_->ShowModalDialog(dialog); };
    RunRestoreCommand(context, bucketID);
  };
  commands_ = std::make_unique<MainCommands>(*this, *commandHost_, std::move(seams));
}

// Switching the setting off removes the item at once, but switching it on waits for a ready
// session. With the setting at 1 and no session there is no item; the first ready session creates
// it, and losing that session later does not remove it. Missing settings count as off.
void MonitorMainFrame::SyncStatusItem(bool sessionReady) {
  const bool wanted = settings_ && settings_->GetInt(monitor_settings::kShowStatusBar, 0) != 0;
  if (!wanted) {
    statusItem_.reset();
    return;
  }
  if (statusItem_ || !sessionReady) return;
  statusItem_ = std::make_unique<KDMStatusItem>();
  statusItem_->SetMenuSource([this] { return MenuBarModel(); }, this);
  statusItem_->SetActions(
      [this] {
        Show();
        Raise();
      },
      [this] { app_.RequestQuit(true); });
}

MonitorMainFrame::~MonitorMainFrame() = default;

void MonitorMainFrame::SetStatusItemState(int state) {
  // The state is not stored here, so one that is set while there is no item has no effect on an
  // item made later.
  if (statusItem_) statusItem_->SetIconState(state);
}

void MonitorMainFrame::Refresh(KDManagerMonitorData& data, const MonitorLinkState& link) {
  SyncStatusItem(link.sessionReady);  // once a tick: the status item follows "show.statusbar"
  // The five flags are given by position, so their order must match LinkState: two swapped
  // booleans would still compile.
  UpdateStatus(data, LinkState{link.connected, link.everConnected, link.sessionReady, link.takenOver, link.stalled});
}

void MonitorMainFrame::ConnectionStateChanged(const MonitorLinkState& link) {
  // Only a session that is not ready needs work here; Refresh picks up a ready one at its next
  // tick.
  if (!link.sessionReady) OnServiceConnectionLost(app_.MonitorData());
}

void MonitorMainFrame::UpdateConfig(std::unique_ptr<GlobalConfig> configuration) {
  // The base class takes the new configuration first, so that Configuration() below already gives
  // the new one. The pointer passed in is empty after the move. The test is there because
  // commands_ is set last in the constructor.
  KDMFrame::UpdateConfig(std::move(configuration));
  if (commands_) commands_->ConfigurationChanged(Configuration());
}

void MonitorMainFrame::AddException(int type, const KDException& e, const CStr& text) {
  AddMessage(type, e, text.c_str());
}

// The key is the exceptionActivityID of the reported exception, as the event sink uses it for the
// row of a failed mount.
void MonitorMainFrame::ClearException(int reportKey) { KDMFrame::ClearException(reportKey); }

void MonitorMainFrame::OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                                        int backupJobID, int notifyParam) {
  // Ownership of both objects passes on with the call: the event sink frees them only when there
  // is no window.
  commands_->OnBackupFileList(searchData, deletedFiles, bucketID, backupJobID, notifyParam);
}

void MonitorMainFrame::ShowConfiguration() {
  wxCommandEvent configure(wxEVT_MENU, main_ids::kConfigure);
  // The event is queued as a copy, so the local one may go out of scope and this call returns
  // before the settings open. The command then takes the same way as a choice from the menu.
  GetEventHandler()->AddPendingEvent(configure);
}

// The delay must fit in an int, since the cast narrows it from 64 bits.
void MonitorMainFrame::SetExitDelay(int64_t seconds) { SetExitDelaySeconds(static_cast<int>(seconds)); }

void MonitorMainFrame::SetPendingRestore(int bucketID) { KDMFrame::SetPendingRestore(bucketID); }

// The commands decide whether closing is allowed; the frame adds no condition of its own.
bool MonitorMainFrame::CanClose(bool force) { return commands_->CanClose(force); }

void MonitorMainFrame::ShowAsObserver(const CStr& notice) { KDMFrame::ShowAsObserver(notice.c_str()); }
