// The two check lists of the backup selection dialog: the files of the selected folder
// (SelectedFileList) and the file types found below it (FileTypesList). Both are
// virtual report lists over rows kept in SelectionLists.h; check toggles come from
// CheckListCtrl as EVT_CHECKLIST_TOGGLED and go to the dialog. User-interface thread.
#pragma once

#include "monitor/selection/SelectionLists.h"

class ConfigStringArray;
#include "monitor/ui/CheckListCtrl.h"

class SelectedFileList : public CheckListCtrl {
 public:
  SelectedFileList(wxWindow* parent, wxWindowID id);

  void AddFile(const char* name, int64_t size, int checkState);
  void SetFileCheckState(const char* name, int checkState);
  void ClearFileList();
  // The file name of a row; empty past the end.
  std::string RowName(long row) const;
  const selection::SelectedFileRows& Rows() const { return rows_; }

  void SortItems() override;

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;

 private:
  selection::SelectedFileRows rows_;
};

class FileTypesList : public CheckListCtrl {
 public:
  FileTypesList(wxWindow* parent, wxWindowID id);

  void UpdateFileTypeCount(const char* name, int count, int64_t size, const std::vector<std::string>& extensions);
  void UpdateFileTypeChecked(const char* name, int checkState);
  void ClearTypesList();
  void AddGroup(int group, int checkState);
  void ToggleRow(long row);
  // Stores the keys of the unchecked group rows, in row order (the setting changes only
  // when they differ).
  void StoreUncheckedGroups(ConfigStringArray& setting) const;
  std::string GetRowName(long row) const { return rows_.RowName(size_t(row)); }
  // Refreshes the list when its rows changed since the last call; true when it did.
  bool RefreshIfPending();
  const selection::FileTypeRows& Rows() const { return rows_; }

  void SortItems() override;

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;

 private:
  void SyncCount();
  selection::FileTypeRows rows_;
};
