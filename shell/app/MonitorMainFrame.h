// The application's main window: the monitor's KDMFrame joined to the application object
// (IMonitorMainWindow one way, IMainFrameHost the other), with the status item when the
// monitor setting "show.statusbar" is on. Owned through the toolkit; user-interface
// thread, except AddException and ClearException (any thread).
#pragma once

#include <memory>

#include "monitor/main/KDMFrame.h"
#include "monitor/main/KDMStatusItem.h"
#include "monitor/main/MainCommands.h"
#include "shell/app/IMonitorMainWindow.h"

namespace monitor_frame_detail {
// The application as the frame sees it; a base of MonitorMainFrame ahead of KDMFrame, so
// it is whole while the frame is made and destroyed.
class FrameHost : public IMainFrameHost {
 public:
  FrameHost(IMonitorApp& app, KDMConfiguration* settings) : app_(app), settings_(settings) {}
  ~FrameHost() override;

  KDManagerProxy* Manager() const final { return app_.Manager(); }
  int Role() const final { return app_.Role(); }
  KDMConfiguration* Settings() final { return settings_; }
  void RequestFastPolling() final { app_.RequestFastPolling(); }
  void RequestReconnect() final { app_.RequestReconnect(); }
  void RequestQuit() final { app_.RequestQuit(false); }
  void SetStatus(int state) final { app_.SetStatus(state); }
  void ResetLastLoggerTime() final { app_.ResetLastLoggerTime(); }
  void MenusChanged() final;
  bool StatusItemShowing() const final;
  bool LocalRoad() const final { return app_.Road() == ConnectionRoad::kLocal; }

 protected:
  IMonitorApp& app_;
  KDMConfiguration* settings_;
  std::unique_ptr<KDMStatusItem> statusItem_;
};
}  // namespace monitor_frame_detail

class MonitorMainFrame : private monitor_frame_detail::FrameHost, public KDMFrame, public IMonitorMainWindow {
 public:
  // settings: the monitor settings (geometry, "show.statusbar"); may be null.
  MonitorMainFrame(IMonitorApp& app, KDMConfiguration* settings, int id, const wxString& title);
  ~MonitorMainFrame() override;

  // Makes the status item when "show.statusbar" is on, the manager handle is held and
  // none exists; removes it when the setting is off (every refresh, so once a tick).
  void SyncStatusItem(bool sessionReady);
  // The status item's state (when it has one).
  bool HasStatusItem() const { return statusItem_ != nullptr; }
  void SetStatusItemState(int state);
  KDMStatusItem* StatusItem() const { return statusItem_.get(); }
  MainCommands& Commands() { return *commands_; }

  // ---- IMonitorMainWindow
  wxWindow* Window() override { return this; }
  void Refresh(KDManagerMonitorData& data, const MonitorLinkState& link) override;
  using KDMFrame::Refresh;  // the window's own redraw
  void ConnectionStateChanged(const MonitorLinkState& link) override;
  void UpdateConfig(std::unique_ptr<GlobalConfig> configuration) override;
  void AddException(int type, const KDException& e, const CStr& text) override;
  void ClearException(int reportKey) override;
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam) override;
  void ShowConfiguration() override;
  void SetExitDelay(int64_t seconds) override;
  void SetPendingRestore(int bucketID) override;
  bool CanClose(bool force) override;
  void ShowAsObserver(const CStr& notice) override;

 private:
  class CommandHost;
  std::unique_ptr<CommandHost> commandHost_;
  std::unique_ptr<MainCommands> commands_;  // after its host: destroyed first
};
