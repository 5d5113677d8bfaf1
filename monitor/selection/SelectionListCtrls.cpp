/*
 * Shows two row models in virtual list controls: a control knows only its item count, and
 * wxWidgets asks OnGetItemText and OnGetItemImage for the rows it paints. The file list brings its
 * count or the changed row up to date at once. The types list lets changes gather behind
 * refreshPending until RefreshIfPending repaints it. Before a sort, the control's sort state is
 * copied into the rows, which do the ordering.
 */
#include "monitor/selection/SelectionListCtrls.h"

#include "config/ConfigItem.h"
#include "foundation/base/KestrelArray.h"
#include "monitor/selection/SelectionImages.h"
#include "monitor/ui/ListColumns.h"

namespace {
constexpr long kListStyle = wxLC_REPORT | wxLC_VIRTUAL | wxBORDER_SIMPLE;
}

SelectedFileList::SelectedFileList(wxWindow* parent, wxWindowID id)
    : CheckListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle) {
  // The control takes ownership of the image list. The order of the states must match FilePicture,
  // as Picture returns 3 for the picture of state 8.
  AssignImageList(selection::NewCheckImageList({1, 5, 7, 8}), wxIMAGE_LIST_SMALL);
  AppendColumn("File name", wxLIST_FORMAT_LEFT, 150);
  AppendColumn("Size", wxLIST_FORMAT_LEFT, 75);
  // Starts the control from the rows' own defaults, so both hold the same sort state before the
  // first sort.
  sort = rows_.sort;
}

void SelectedFileList::AddFile(const char* name, int64_t size, int checkState) {
  rows_.Add(name ? name : "", size, checkState);
  // The row is added before the count grows, so the control can't ask for a row that isn't there
  // yet.
  SetItemCount(long(rows_.Count()));
  WidenColumnsToRow(this, GetItemCount() - 1, {0, 1});
}

void SelectedFileList::SetFileCheckState(const char* name, int checkState) {
  const long row = rows_.SetCheckState(name ? name : "", checkState);
  // An unknown name gives -1 and nothing is repainted.
  if (row >= 0) RefreshItem(row);
}

void SelectedFileList::ClearFileList() {
  // The count drops to zero before the rows go, the reverse of the order used when adding.
  SetItemCount(0);
  Refresh();
  rows_.Clear();
}

std::string SelectedFileList::RowName(long row) const {
  // A row of -1 turns into the largest size_t, for which At returns null, so the name comes back
  // empty.
  const auto* r = rows_.At(size_t(row));
  return r ? r->name : std::string();
}

void SelectedFileList::SortItems() {
  rows_.sort = sort;
  rows_.Sort();
  Refresh();
}

wxString SelectedFileList::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(rows_.Text(size_t(item), int(column)));
}

int SelectedFileList::OnGetItemImage(long item) const { return rows_.Picture(size_t(item)); }

FileTypesList::FileTypesList(wxWindow* parent, wxWindowID id)
    : CheckListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle) {
  // The order must match TypePicture, whose values are used as indexes into this list.
  AssignImageList(selection::NewCheckImageList({1, 5, 6}), wxIMAGE_LIST_SMALL);
  AppendColumn("File Type", wxLIST_FORMAT_LEFT, 100);
  AppendColumn("Count", wxLIST_FORMAT_LEFT, 75);
  AppendColumn("Total Size", wxLIST_FORMAT_LEFT, 75);
  AppendColumn("Extensions", wxLIST_FORMAT_LEFT, 125);
  sort = rows_.sort;
}

void FileTypesList::SyncCount() {
  if (GetItemCount() != long(rows_.Count())) SetItemCount(long(rows_.Count()));
}

void FileTypesList::UpdateFileTypeCount(const char* name, int count, int64_t size,
                                        const std::vector<std::string>& extensions) {
  rows_.UpdateCount(name ? name : "", count, size, extensions);
  // Only the item count follows here; changed cells are repainted when RefreshIfPending next runs.
  SyncCount();
}

void FileTypesList::UpdateFileTypeChecked(const char* name, int checkState) {
  rows_.UpdateChecked(name ? name : "", checkState);
}

void FileTypesList::ClearTypesList() {
  SetItemCount(0);
  rows_.Clear();
  Refresh();
}

void FileTypesList::AddGroup(int group, int checkState) {
  rows_.AddGroup(group, checkState);
  SyncCount();
  FitColumnsToRows(this);
}

void FileTypesList::ToggleRow(long row) { rows_.ToggleRow(size_t(row)); }

void FileTypesList::StoreUncheckedGroups(ConfigStringArray& setting) const {
  KestrelStringArray keys;
  for (const std::string& key : rows_.UncheckedGroups()) keys.Add(key.c_str());
  setting.Set(keys);
}

bool FileTypesList::RefreshIfPending() {
  if (!rows_.refreshPending) return false;
  rows_.refreshPending = false;
  SyncCount();
  FitColumnsToRows(this);
  Refresh();
  return true;
}

void FileTypesList::SortItems() {
  rows_.sort = sort;
  rows_.Sort();
  // Sorting the rows sets refreshPending unless no sort column is chosen, so this call shows the
  // new order.
  RefreshIfPending();
}

wxString FileTypesList::OnGetItemText(long item, long column) const {
  return wxString::FromUTF8(rows_.Text(size_t(item), int(column)));
}

int FileTypesList::OnGetItemImage(long item) const { return rows_.Picture(size_t(item)); }
