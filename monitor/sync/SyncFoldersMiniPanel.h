// The sync-folder box of an online disk: the remote folders under "/sync" together with
// the disk's configured sync folders, each checked when it is synced on this computer,
// with "Add Sync Folder" and "Folder Options" (the sync folder options dialog). The
// embedding page fills it with SetSyncFolders and reads the checked folders back with
// GetSyncFolders; nothing is sent to the service from here. User-interface thread;
// SetSyncFolders makes one blocking service call.
#pragma once

#include <wx/button.h>
#include <wx/panel.h>

#include "config/BackupDirectoryConfig.h"
#include "config/ConfigList.h"
#include "monitor/sync/KDMBackupDirectoryListCtrl.h"

class IKDManager;

constexpr int kIdSyncFolderList = 10143;
constexpr int kIdAddSyncFolder = 10144;
constexpr int kIdSyncFolderOptions = 10145;

class SyncFoldersMiniPanel : public wxPanel {
 public:
  SyncFoldersMiniPanel(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                       const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                       const wxString& name = wxPanelNameStr);

  virtual void OnSyncFolderChecked(wxListEvent& event);
  virtual void OnFolderSelected(wxListEvent& event);
  virtual void OnFolderDeselected(wxListEvent& event);
  virtual void CreateControls();

  // Lists "/sync" of the disk ("mgr.GetDirectoryListing") and merges the configured sync
  // folders; a listing failure is thrown to the caller with the list left empty.
  void SetSyncFolders(IKDManager* manager, int bucketID, const ConfigList<BackupDirectoryConfig>& syncConfig);
  // Replaces the list's contents by copies of the checked rows.
  void GetSyncFolders(ConfigList<BackupDirectoryConfig>& syncConfig) const;

  void OnAddSyncFolder(wxCommandEvent& event);
  void OnFolderOptions(wxCommandEvent& event);

  SyncFoldersList* list = nullptr;
  wxButton* addButton = nullptr;
  wxButton* optionsButton = nullptr;

 private:
  // The options dialog for a configuration; true when it ended with OK.
  bool RunOptionsDialog(BackupDirectoryConfig* config, bool newFolder);

  IKDManager* manager_ = nullptr;
  int bucketID_ = 0;
};
