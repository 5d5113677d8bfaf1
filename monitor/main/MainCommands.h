// MainCommands: what the main window's menus, toolbar, notice rows and panels do. Each
// command calls the service through the manager proxy (usually after a confirmation),
// reports failures as its row says (CommandReports.h) and asks for fast polling. It also
// runs every modal dialog of the window (ShowModalDialog), answers whether the
// application may close (CanClose), and shows the backup search results the service
// reports (OnBackupFileList).
//
// The owner keeps it alive as long as the window, or longer; a window destroyed inside
// a modal loop ends the process with status 1 once the monitor settings are saved.
// User-interface thread.
#pragma once

#include <wx/event.h>

#include <functional>
#include <memory>
#include <string>

#include "monitor/main/MainMenuModel.h"

class BackupThreadSearchData;
class DeletedFileList;
class KDManagerProxy;
class KDMConfiguration;
class KDMConfigureDialog;
class GlobalConfig;
class KDMFrame;
class wxDialog;

// What the commands ask of the application.
class IMainCommandHost {
 public:
  virtual ~IMainCommandHost() = default;
  virtual void RequestFastPolling() = 0;
  virtual void RequestQuit(bool force) = 0;
  // "Change Server": the link is dropped, the main window goes, the relay connector comes.
  virtual void ChangeServer() = 0;
  // Adjusts and shows the debug-log window.
  virtual void SyncDebugControls() = 0;
  virtual void CheckForUpdates() = 0;
  // True when the service runs on this computer and is reached through its local endpoint.
  virtual bool LocalRoad() const = 0;
  // 2 monitor, 3 standalone.
  virtual int Role() const = 0;
  // The monitor settings, owned by the application (they outlive the window); null: none
  // kept.
  virtual KDMConfiguration* Settings() = 0;
  // The configure prompt's "clear": the service's configuration is reset, the first-time
  // setup runs and the start-up is run again.
  virtual void ClearConfigurationAndRunSetup() = 0;
  virtual void RunSetupWizard() = 0;
  // The configure dialog's "Remove Configuration": the service's configuration is reset;
  // false when that failed (the failure was shown).
  virtual bool ResetConfiguration() { return false; }
};

// Replaceable ways out of the monitor (tests record them).
struct MainCommandSeams {
  std::function<bool(const std::string& url)> openURL;    // the default browser
  std::function<bool(const std::string& path)> openPath;  // the file manager, the path as one argument
  // The configure dialog for the panel kind, disk and job: runs it through
  // ShowModalDialog and applies it on OK; answers its result. Unset: the configure dialog.
  std::function<int(KDManagerProxy& manager, int panelKind, int bucketID, int backupJobID)> configureDialog;
  // The whole restore command of a disk: the vault and root listings, the source choice
  // and the restore dialogs. Unset: the command ends after the two listings.
  std::function<void(KDManagerProxy& manager, int bucketID)> restoreDialogs;
  // Ends the process (std::exit by default).
  std::function<void(int status)> exitProcess;
  // The password typed into the configure prompt: wxID_OK with it, wxID_CANCEL, or 5034
  // (clear). Unset: the credential dialog "Password required to configure".
  std::function<int(wxWindow* parent, std::string& password)> askConfigurePassword;
};

wxDECLARE_EVENT(EVT_BACKUP_CLEANUP_FILES, wxCommandEvent);
wxDECLARE_EVENT(EVT_BACKUP_PREVIEW_FILES, wxCommandEvent);

class MainCommands {
 public:
  // Binds every command of the window. Neither is owned.
  MainCommands(KDMFrame& frame, IMainCommandHost& host, MainCommandSeams seams = {});
  ~MainCommands();
  MainCommands(const MainCommands&) = delete;
  MainCommands& operator=(const MainCommands&) = delete;

  // Runs the dialog modally: 5101 at once while exiting. See the class comment for a
  // window destroyed meanwhile.
  int ShowModalDialog(wxDialog& dialog);
  // A message box through the same rules; answers the toolkit's result (wxID_YES ...).
  int ShowMessage(const std::string& text, const std::string& caption, long style);
  // Ends the open modal dialogs with 5101, the innermost first.
  void EndModalOnExit();
  // Asked by the application before it quits; see CanCloseRules.
  bool CanClose(bool force);
  bool Exiting() const { return exiting_; }

  void ShowConfigureDialog(int panelKind, int bucketID, int backupJobID);
  // The service reported a new configuration: an open configure dialog reloads it (null:
  // it asks the service).
  void ConfigurationChanged(const GlobalConfig* configuration);
  void OnRestore(int bucketID);
  void StopAllBackups();
  // The service's "backupFileList" event: posted to the window; both lists pass with it.
  void OnBackupFileList(BackupThreadSearchData* searchData, DeletedFileList* deletedFiles, int bucketID,
                        int backupJobID, int notifyParam);

 private:
  void BindCommands();
  void OnTarget(const MenuTarget& target);
  void OnStartStop();
  void OnEnableDisable();
  // Where the configuration asks the configure password (securityFlags 8 and a login
  // password): the prompt until the service accepts it; true to go on. Its "clear"
  // resets the configuration and runs the setup (false).
  bool PassConfigurePassword();
  int RunConfigureDialog(int panelKind, int bucketID);
  void OnRestoreTool();
  void OnConsistencyCheck();
  void OnOfflineLink();
  void OnCancelOperation(wxCommandEvent& event);
  void OnAbout();
  void OnSearchResult(wxCommandEvent& event, bool cleanup);
  void OpenURL(const std::string& url);
  // Runs a modal loop under the rules of ShowModalDialog.
  int RunModal(wxDialog* dialog, const std::function<int()>& run);
  void StartSearch(const MenuTarget& target, bool cleanup);
  void ShowNetworkDrive(int bucketID);
  void PopupAtMouse(wxMenu* menu);
  KDManagerProxy& Manager();

  KDMFrame* frame_;  // null once destroyed
  IMainCommandHost& host_;
  MainCommandSeams seams_;
  std::shared_ptr<bool> alive_;  // false once this object is gone; bound handlers check it
  wxDialog* currentModalDialog_ = nullptr;
  bool configureOpen_ = false;
  KDMConfigureDialog* configureDialog_ = nullptr;  // the open configure dialog
  bool exiting_ = false;
};
