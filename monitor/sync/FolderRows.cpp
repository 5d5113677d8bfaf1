/*
 * Keeps the folder settings of a check list as owned rows, and turns them into display text and
 * back into a configuration list. AddDirectory finds a row by its derived remote name and replaces
 * the setting there, or passes a new one to InsertDirectory, which places it by basePath. Sort
 * reorders the same rows by column, and GetDirectories copies out the checked ones and leaves the
 * rows untouched.
 */
#include "monitor/sync/FolderRows.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/KestrelPathText.h"

std::string RemoteNameForDisplay(const std::string& basePath) {
  // The second test includes the slash, so "/syncold" is no sync path and comes back unchanged,
  // while "/sync/docs/" becomes "/sync/docs", then "/docs", then "docs".
  if (basePath != "/sync" && basePath.rfind("/sync/", 0) != 0) return basePath;
  CStr path(basePath.c_str());
  NormalizePath(path, kNormalizeRemoveTrailing, kPathStyleUnix);
  std::string name(path.View());
  name.erase(0, std::min<size_t>(name.size(), 5));  // "/sync"
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

size_t BackupDirectoryRows::AddDirectory(std::unique_ptr<BackupDirectoryConfig> config) {
  // Name and check state are read first, because the moves below leave config null.
  std::string key = RemoteNameForDisplay(std::string(config->basePath.value.View()));
  const bool unchecked = config->directoryName.value.IsEmpty();
  for (size_t i = 0; i < items_.size(); i++) {
    if (items_[i].remoteName != key) continue;
    items_[i].config = std::move(config);
    items_[i].unchecked = unchecked;
    return i;
  }
  return InsertDirectory(std::move(config), std::move(key), unchecked);
}

size_t BackupDirectoryRows::InsertDirectory(std::unique_ptr<BackupDirectoryConfig> config, std::string remoteName,
                                            bool unchecked) {
  items_.push_back({std::move(config), unchecked, std::move(remoteName)});
  size_t i = items_.size() - 1;
  // The strict comparison leaves equal paths in order of arrival. With "/a" and "/c" present, "/b"
  // starts at index 2, swaps once and stops at 1; the walk relies on the rows in front being in
  // basePath order.
  while (i > 0 &&
         std::strcmp(items_[i].config->basePath.value.c_str(), items_[i - 1].config->basePath.value.c_str()) < 0) {
    std::swap(items_[i], items_[i - 1]);
    i--;
  }
  return i;
}

void BackupDirectoryRows::GetDirectories(ConfigList<BackupDirectoryConfig>& list) const {
  // Asked before Clear, because the emptied list no longer shows that it held anything.
  if (list.First()) list.modified = true;
  list.Clear();
  for (const BackupDirectoryItem& item : items_) {
    if (item.unchecked) continue;
    auto copy = std::make_unique<BackupDirectoryConfig>(*item.config, true);
    const CStr& folder = copy->directoryName.value;
    if (folder.EndsWith('/')) {
      // Trimming the slash is no change of the setting, so the flag is carried over the
      // assignment.
      const bool wasModified = copy->directoryName.modified;
      copy->directoryName.value = CStr(folder.View().substr(0, folder.Length() - 1));
      copy->directoryName.modified = wasModified;
    }
    list.Append(copy.release());
  }
}

bool BackupDirectoryRows::HasDirectory(const std::string& localFolder) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const BackupDirectoryItem& i) { return i.config->directoryName.value.View() == localFolder; });
}

int BackupDirectoryRows::Compare(const BackupDirectoryItem& a, const BackupDirectoryItem& b, int column) const {
  int r = 0;
  if (column == 0)
    r = std::strcmp(a.config->basePath.value.c_str(), b.config->basePath.value.c_str());
  else if (column == 1)
    r = std::strcmp(a.config->directoryName.value.c_str(), b.config->directoryName.value.c_str());
  // Only the sign of strcmp has a meaning; as -1, 0 or 1 it can be negated for descending order. A
  // column other than 0 and 1 compares equal.
  r = r < 0 ? -1 : (r > 0 ? 1 : 0);
  return sort.sortAscending ? r : -r;
}

void BackupDirectoryRows::Sort() {
  std::stable_sort(items_.begin(), items_.end(), [&](const BackupDirectoryItem& a, const BackupDirectoryItem& b) {
    int r = Compare(a, b, sort.sortColumn);
    // Both columns share one direction, and rows equal in both keep their order through
    // stable_sort.
    if (r == 0 && sort.previousSortColumn != -1) r = Compare(a, b, sort.previousSortColumn);
    return r < 0;
  });
}

std::string BackupDirectoryRows::Text(size_t row, int column) const {
  const BackupDirectoryItem* item = At(row);
  if (!item) return {};
  if (column == 0) return item->remoteName;
  if (column == 1) return std::string(item->config->directoryName.value.View());
  return {};
}

int BackupDirectoryRows::Picture(size_t row) const {
  const BackupDirectoryItem* item = At(row);
  if (!item) return -1;
  return item->unchecked ? kFolderPicUnchecked : kFolderPicChecked;
}
