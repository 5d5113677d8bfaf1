// The modal window in which the user chooses what one backup job backs up. It holds no
// selection logic: every user action goes to the service's selection controller through
// a BackupSelectionProxy, whose answers come back as view events. A think thread fetches
// them ("backupsel.Think") and a 100 ms timer on the user-interface thread replays them
// on this window's view operations.
//
// Use: construct, Init, optionally set initialPath, ShowModal, and after wxID_OK
// CreateBackupJobConfig. The destructor stops and joins the think thread before anything
// else goes, saves the window's settings and ends the controller ("backupsel.Delete").
//
// Threads: the think thread only calls the proxy's Think and reads the pace; it posts
// nothing. Everything else runs on the user-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/base/KDException.h"
#include "foundation/threads/AsyncThread.h"
#include "foundation/threads/KSemaphore.h"
#include "monitor/selection/CheckTreeCtrl.h"
#include "monitor/selection/SelectionListCtrls.h"
#include "monitor/selection/SelectionPanels.h"
#include "monitor/selection/SelectionRules.h"
#include "service/selection/IBackupSelectionView.h"

class BackupJobConfig;
class BackupSelectionProxy;
class GenericConfiguration;
class GlobalConfig;
class IKDManager;
class wxStaticText;

// What the dialog tells the application when the link fails under it.
struct SelectionLinkHandlers {
  std::function<void()> connectionTakenOver;  // another monitor took the service over
  std::function<void()> dropConnection;       // the service or the relay cannot be reached
};

class KDMBackupSelectionDialog : public wxDialog, public IBackupSelectionView, public AsyncThread {
 public:
  KDMBackupSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                           const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxSize(800, 600),
                           long style = (wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) & ~wxMINIMIZE_BOX,
                           const wxString& name = "dialogBox");
  ~KDMBackupSelectionDialog() override;

  // Builds the window, creates the controller on the service and loads a copy of job
  // into it. bucketID: the job's online disk; global: the whole configuration (null when
  // the disk has none yet) for the mount paths; settings: where geometry and column
  // widths are kept (null keeps none). Failures of the service calls propagate.
  void Init(IKDManager* manager, const BackupJobConfig& job, int bucketID, const GlobalConfig* global,
            GenericConfiguration* settings);
  void SetLinkHandlers(SelectionLinkHandlers handlers) { linkHandlers_ = std::move(handlers); }

  // The folder opened first instead of the remembered group (set before ShowModal).
  std::string initialPath;

  // After wxID_OK: the controller's job with the user's selection (caller owns it).
  std::unique_ptr<BackupJobConfig> CreateBackupJobConfig();

  // The login test of a network share: only a service of platform 0 can make one.
  bool TryAddNetworkShare(const char* path, const char* username, const char* password);

  // IBackupSelectionView
  uint32_t AddFolderTreeNode(uint32_t nodeID, uint32_t parentID, int kind, const char* name, const char* path,
                             bool placeholder, int checkState, int folderType, const char* data) override;
  void AddFile(const char* name, int64_t size, int checkState) override;
  void AddFiles(const KFoundBackupFileList& files) override;
  void ExpandDefaultTreeNode() override;
  void SelectTreeNode(uint32_t nodeID) override;
  void SetBackupView(int view) override;
  void SetBackupOptionsExcludedReason(int checkState) override;
  void SetBackupOptionsIncludeType(int includeType, bool includeSubdirs) override;
  void SetBackupOptionsExcludeFolder(bool excluded) override;
  void SetBackupOptionsNetworkShareLogin(const char* user, const char* password) override;
  void CollapseToPlaceholder(uint32_t nodeID) override;
  void SetFolderTreeNodeCheckState(uint32_t nodeID, int checkState) override;
  void SetFileCheckState(const char* name, int checkState) override;
  void UpdateFileTypeCount(const char* typeName, int fileCount, int64_t totalSize,
                           const KestrelStringArray* members) override;
  void UpdateFileTypeChecked(const char* typeName, int state) override;
  void ClearFileList() override;
  void ClearTypesList() override;
  void DisplayErrorMessage(const char* message, const char* title) override;

  // The timer's work, callable directly.
  void OnTimer(wxTimerEvent& event);

  // For callers that check on the dialog.
  int Platform() const { return platform_; }
  int ThinkInterval() const { return pacer_.Interval(); }
  int ControllerHandle() const;
  bool IsNetworkShareSelected() const;
  FolderTreeNode* FindNode(uint32_t nodeID) const;
  wxTreeItemId GroupItem(int type) const { return type >= 1 && type <= 4 ? groupItems_[type - 1] : wxTreeItemId(); }
  bool FileTypesShown() const { return fileTypesShown_; }
  wxWindow* CurrentPanel() const { return currentPanel_; }

  CheckTreeCtrl* tree = nullptr;
  SelectedFileList* selectedFiles = nullptr;
  FileTypesList* fileTypes = nullptr;
  wxStaticText* fileTypesCaption = nullptr;
  UpdateNetworkSharePanel* loginPanel = nullptr;
  BackupSelectionPanel* optionsPanel = nullptr;
  InformationPanel* infoPanel = nullptr;
  AddNetworkSharePanel* addSharePanel = nullptr;
  ChildFolderPanel* childPanel = nullptr;
  ExcludedFolderPanel* excludedPanel = nullptr;

 protected:
  void Run() override;

 public:
  // Also wakes the think thread's wait.
  void RequestStop() override;

 private:
  void BuildLayout(bool notSimpleJob);
  void ShortenThinkInterval();
  void EndWithLinkFailure(const KDException& e);
  void KeepEditedLogin();
  void RelayoutOptions();
  FolderTreeNode* SelectedNode() const;
  void ShowNetworkError(const char* text);

  void OnItemExpanding(wxTreeEvent& event);
  void OnSelChanged(wxTreeEvent& event);
  void OnSelChanging(wxTreeEvent& event);
  void OnCheckToggled(wxTreeEvent& event);
  void OnFileToggled(wxListEvent& event);
  void OnTypeToggled(wxListEvent& event);
  void OnOptionsChanged(wxCommandEvent& event);
  void OnExcludeChanged(wxCommandEvent& event);
  void OnAdvancedOptions(wxCommandEvent& event);
  void OnAddShare(wxCommandEvent& event);
  void OnTestLogin(wxCommandEvent& event);

  IKDManager* manager_ = nullptr;  // not owned
  int platform_ = 0;
  int bucketID_ = 0;
  int jobType_ = 0;
  std::unique_ptr<BackupSelectionProxy> controller_;
  GenericConfiguration* settings_ = nullptr;  // not owned
  SelectionLinkHandlers linkHandlers_;

  wxBoxSizer* optionsSizer_ = nullptr;
  wxBoxSizer* filesSizer_ = nullptr;
  wxBoxSizer* fileTypesSizer_ = nullptr;
  SelectionPanelBase* currentPanel_ = nullptr;

  wxTimer timer_;
  bool processing_ = false;
  bool fileTypesShown_ = false;
  KSemaphore thinkWake_{0};
  selection::ThinkPacer pacer_;
  wxTreeItemId groupItems_[4];
  std::unordered_map<uint32_t, FolderTreeNode*> folderTreeNodes_;  // indexes; the tree owns the nodes

  std::mutex failureLock_;
  std::unique_ptr<KDException> linkFailure_;  // guarded by failureLock_; set by the think thread
  std::atomic<bool> linkFailed_{false};
};
