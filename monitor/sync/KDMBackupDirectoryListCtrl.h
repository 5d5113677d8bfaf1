// The check list of folder settings used for backup and sync folders: column 0 the
// remote name, column 1 the local folder (the owner adds the columns). Checked rows are
// the folders in use; the owner flips a row on EVT_CHECKLIST_TOGGLED through
// GetItemForEvent and reads the result with GetDirectories. SyncFoldersList is the same
// list under the name the sync-folder boxes use. User-interface thread.
#pragma once

#include <memory>
#include <string>

#include "monitor/sync/FolderRows.h"
#include "monitor/ui/CheckListCtrl.h"

class KDMBackupDirectoryListCtrl : public CheckListCtrl {
 public:
  // A virtual report list with its own check pictures and no rows.
  KDMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                             const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxBORDER_SIMPLE,
                             const wxValidator& validator = wxDefaultValidator,
                             const wxString& name = wxListCtrlNameStr);

  // Removes every row.
  void Clear();
  // Shows one folder setting: replaces the settings of the row with the same remote name,
  // else inserts a row (unchecked exactly when the local folder is empty).
  void AddDirectory(std::unique_ptr<BackupDirectoryConfig> config);
  // Inserts a row with that label and check state, in basePath order.
  void InsertDirectory(std::unique_ptr<BackupDirectoryConfig> config, const wxString& remoteName, bool unchecked);
  // Replaces the list's contents by copies of the checked rows (see BackupDirectoryRows).
  void GetDirectories(ConfigList<BackupDirectoryConfig>& list) const;
  // The configuration of the first selected row, or null.
  BackupDirectoryConfig* GetSelectedConfig();
  // The row of a list event's index, or null past the end.
  BackupDirectoryItem* GetItemForEvent(const wxListEvent& event);
  // True when some row's local folder equals the folder exactly. Contains is the same.
  bool HasDirectory(const char* localFolder) const;
  bool Contains(const char* localFolder) const { return HasDirectory(localFolder); }
  // The rows, for the sync folder options dialog's conflict checks.
  const BackupDirectoryItems* GetItems() const { return &rows_.Items(); }
  const BackupDirectoryRows& Rows() const { return rows_; }

  static wxString RemoteNameForDisplay(const char* basePath);

  void SortItems() override;

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;

 private:
  BackupDirectoryRows rows_;
};

class SyncFoldersList : public KDMBackupDirectoryListCtrl {
 public:
  using KDMBackupDirectoryListCtrl::KDMBackupDirectoryListCtrl;
};
