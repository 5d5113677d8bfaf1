/*
 * Shows BackupDirectoryRows in a virtual wxWidgets list: the rows live in rows_, and the control
 * asks for text and picture by row index when it paints. A change therefore goes to rows_ first,
 * and the item count and a repaint follow. The sort state exists in the control and in rows_;
 * SortItems copies the control's into rows_ before sorting.
 */
#include "monitor/sync/KDMBackupDirectoryListCtrl.h"

#include "monitor/selection/SelectionImages.h"
#include "monitor/ui/ListColumns.h"

KDMBackupDirectoryListCtrl::KDMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                                                       const wxSize& size, long style, const wxValidator& validator,
                                                       const wxString& name)
    : CheckListCtrl(parent, id, pos, size, style | wxLC_REPORT | wxLC_VIRTUAL, validator, name) {
  // The control takes ownership of the image list. The order 1, 5, 6 gives the indexes 0, 1, 2 of
  // FolderRowPicture, which Picture returns.
  AssignImageList(selection::NewCheckImageList({1, 5, 6}), wxIMAGE_LIST_SMALL);
  sort = rows_.sort;
}

void KDMBackupDirectoryListCtrl::Clear() {
  rows_.Clear();
  SetItemCount(0);
  Refresh();
}

void KDMBackupDirectoryListCtrl::AddDirectory(std::unique_ptr<BackupDirectoryConfig> config) {
  const size_t before = rows_.Count();
  rows_.AddDirectory(std::move(config));
  // A replaced setting leaves the count alone and needs just the column fit and the repaint.
  if (rows_.Count() != before) SetItemCount(long(rows_.Count()));
  FitColumnsToRows(this);
  Refresh();
}

void KDMBackupDirectoryListCtrl::InsertDirectory(std::unique_ptr<BackupDirectoryConfig> config,
                                                 const wxString& remoteName, bool unchecked) {
  rows_.InsertDirectory(std::move(config), std::string(remoteName.utf8_str()), unchecked);
  SetItemCount(long(rows_.Count()));
  FitColumnsToRows(this);
  Refresh();
}

void KDMBackupDirectoryListCtrl::GetDirectories(ConfigList<BackupDirectoryConfig>& list) const {
  rows_.GetDirectories(list);
}

BackupDirectoryConfig* KDMBackupDirectoryListCtrl::GetSelectedConfig() {
  const long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
  BackupDirectoryItem* item = row >= 0 ? rows_.At(size_t(row)) : nullptr;
  // The row keeps ownership; the pointer dies when the row is cleared or its setting replaced.
  return item ? item->config.get() : nullptr;
}

BackupDirectoryItem* KDMBackupDirectoryListCtrl::GetItemForEvent(const wxListEvent& event) {
  const long row = event.GetIndex();
  return row >= 0 ? rows_.At(size_t(row)) : nullptr;
}

bool KDMBackupDirectoryListCtrl::HasDirectory(const char* localFolder) const {
  // Null counts as the empty folder, which matches a row without a local folder.
  return rows_.HasDirectory(localFolder ? localFolder : "");
}

wxString KDMBackupDirectoryListCtrl::RemoteNameForDisplay(const char* basePath) {
  // The leading :: reaches the free function; the bare name would find this member instead.
  return wxString::FromUTF8(::RemoteNameForDisplay(basePath ? basePath : ""));
}

void KDMBackupDirectoryListCtrl::SortItems() {
  rows_.sort = sort;
  rows_.Sort();
  Refresh();
}

wxString KDMBackupDirectoryListCtrl::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(rows_.Text(size_t(item), int(column)));
}

int KDMBackupDirectoryListCtrl::OnGetItemImage(long item) const { return rows_.Picture(size_t(item)); }
